<?php
// Golden outputs of PHP's own string, formatting and encoding functions, for the
// differential test of the sandbox's library (library_strings_golden_test.cpp). Run by
// hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_strings.php > tests/php_vm/golden/strings.txt
// The calls are those of strings_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

// The library's parse_str answers with the array that PHP's writes into its second
// argument.
function lib_parse_str(string $s): array {
    parse_str($s, $out);
    return $out;
}

run_library_cases(__DIR__ . '/strings_cases.txt', ['parse_str' => 'lib_parse_str']);
