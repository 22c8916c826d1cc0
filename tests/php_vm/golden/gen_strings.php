<?php
// Golden outputs of PHP's own string, formatting and encoding functions, for the
// differential test of the sandbox's library (library_strings_golden_test.cpp). Run by
// hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_strings.php > tests/php_vm/golden/strings.txt
//
// Reads strings_cases.txt beside this script: one call per line, a function name and
// literal arguments (blank lines and lines starting with '#' skipped). Writes, per
// call, "<call> => <token>", the token as in gen_conversions.php:
//   N  T  F          null, true, false
//   i<decimal>       integer
//   d<var_export>    float
//   s"<bytes>"       string; bytes outside '!'..'~', '"' and '\' written as \xHH
//   a<n> k v ...     array of n entries, each a key token (i or s) and a value token
//   E:<class>        PHP threw (PHP 8 raises where the sandbox's PHP 7 rules answer)
error_reporting(0);

require __DIR__ . '/tokens.php';

// The sandbox's parse_str and parse_url answer with arrays and never write variables;
// PHP's parse_str fills its second argument, which is what the library returns.
function lib_parse_str(string $s): array {
    parse_str($s, $out);
    return $out;
}

$lines = file(__DIR__ . '/strings_cases.txt', FILE_IGNORE_NEW_LINES);
foreach ($lines as $line) {
    if ($line === '' || $line[0] === '#') continue;
    if (!preg_match('/^(\w+)\((.*)\)$/s', $line, $m)) {
        fwrite(STDERR, "not a call: $line\n");
        exit(1);
    }
    try {
        $args = eval('return [' . $m[2] . '];');
        $f = $m[1] === 'parse_str' ? 'lib_parse_str' : $m[1];
        $r = tok($f(...$args));
    } catch (Throwable $e) {
        $r = 'E:' . get_class($e);
    }
    echo $line, ' => ', $r, "\n";
}
