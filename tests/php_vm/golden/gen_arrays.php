<?php
// Golden outputs of PHP's own array functions, for the differential test of the
// sandbox's library (library_arrays_golden_test.cpp). Run by hand with Debian's
// php-cli, never by the tests:
//   php tests/php_vm/golden/gen_arrays.php > tests/php_vm/golden/arrays.txt
// The calls are those of arrays_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

// The by-reference functions answer with what PHP's returns; the array passed in is
// a temporary either way.
function lib_array_pop($a) { return array_pop($a); }
function lib_array_shift($a) { return array_shift($a); }
function lib_array_push($a, ...$v) { return array_push($a, ...$v); }
function lib_array_unshift($a, ...$v) { return array_unshift($a, ...$v); }
function lib_array_splice($a, ...$v) { return array_splice($a, ...$v); }

run_library_cases(__DIR__ . '/arrays_cases.txt', [
    'array_pop' => 'lib_array_pop',
    'array_shift' => 'lib_array_shift',
    'array_push' => 'lib_array_push',
    'array_unshift' => 'lib_array_unshift',
    'array_splice' => 'lib_array_splice',
]);
