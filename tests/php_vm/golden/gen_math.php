<?php
// Golden outputs of PHP's own math, number conversion and type functions, for the
// differential test of the sandbox's library (library_math_golden_test.cpp). Run by
// hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_math.php > tests/php_vm/golden/math.txt
// The calls are those of math_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

run_library_cases(__DIR__ . '/math_cases.txt');
