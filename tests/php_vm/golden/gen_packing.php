<?php
// Golden outputs of PHP's own pack and unpack, for the differential test of the
// sandbox's library (library_packing_golden_test.cpp). Run by hand with Debian's
// php-cli, never by the tests:
//   php tests/php_vm/golden/gen_packing.php > tests/php_vm/golden/packing.txt
// The calls are those of packing_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

run_library_cases(__DIR__ . '/packing_cases.txt');
