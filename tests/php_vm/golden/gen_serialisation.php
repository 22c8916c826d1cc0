<?php
// Golden outputs of PHP's own unserialize, json_encode and dumping functions, for the
// differential test of the sandbox's library (library_serialisation_golden_test.cpp).
// Run by hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_serialisation.php > tests/php_vm/golden/serialisation.txt
// The calls are those of serialisation_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

// The library never instantiates: an object comes back as the array of its
// properties, under their serialised names.
function lib_objects_as_arrays($v) {
    if (is_object($v)) $v = (array)$v;
    if (is_array($v)) {
        foreach ($v as $k => $e) $v[$k] = lib_objects_as_arrays($e);
    }
    return $v;
}

function lib_unserialize(string $s) {
    return lib_objects_as_arrays(unserialize($s));
}

// The library's dumping functions answer the text that PHP's would print.
function lib_print_r($v) {
    return print_r($v, true);
}

function lib_var_export($v) {
    return var_export($v, true);
}

run_library_cases(__DIR__ . '/serialisation_cases.txt', [
    'unserialize' => 'lib_unserialize',
    'print_r' => 'lib_print_r',
    'var_export' => 'lib_var_export',
]);
