<?php
// Golden outputs of PHP's own regular-expression functions, for the differential test
// of the sandbox's library (library_regex_golden_test.cpp). Run by hand with Debian's
// php-cli, never by the tests:
//   php tests/php_vm/golden/gen_regex.php > tests/php_vm/golden/regex.txt
// The calls are those of regex_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

// Given a third argument, what PHP writes into the match variable (0 or false when it
// answers that); without one, PHP's return value.
function lib_preg_match(string $pattern, string $subject, ...$want_matches) {
    $r = preg_match($pattern, $subject, $m);
    return $want_matches && $r ? $m : $r;
}

function lib_preg_match_all(string $pattern, string $subject, ...$want_matches) {
    $r = preg_match_all($pattern, $subject, $m);
    return $want_matches && $r !== false ? $m : $r;
}

run_library_cases(__DIR__ . '/regex_cases.txt',
                  ['preg_match' => 'lib_preg_match', 'preg_match_all' => 'lib_preg_match_all']);
