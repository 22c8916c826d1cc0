<?php
// Golden outputs of PHP's PCRE functions for the differential test of the sandbox's
// general regular-expression engine (tests/php_vm/builtins/regex_engine_test.cpp).
// Run by hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_regex_engine.php > tests/php_vm/golden/regex_engine.txt
//
// One line per case: "<kind> <flags> <hex pattern> <hex subject> [<hex replacement>] => <result>".
// Flags: any of i (caseless), s (dot matches line feed), b (bytes; otherwise UTF-8,
// PHP's u modifier), or "-". Results: for "match", every match as start-end with its
// groups in brackets ("-" for a group that took no part); for "split", the pieces as
// hex joined by ","; for "replace", the result as hex.
error_reporting(0);

function pattern_of(string $pattern, string $flags): string {
    $modifiers = str_replace(['b', '-'], '', $flags);
    if (strpos($flags, 'b') === false) $modifiers .= 'u';
    return "\x01" . $pattern . "\x01" . $modifiers;
}

function head(string $kind, string $flags, string $pattern, string $subject): string {
    return $kind . ' ' . $flags . ' ' . bin2hex($pattern) . ' ' . bin2hex($subject);
}

function match_row(string $pattern, string $flags, string $subject): void {
    preg_match_all(pattern_of($pattern, $flags), $subject, $sets,
                   PREG_SET_ORDER | PREG_OFFSET_CAPTURE | PREG_UNMATCHED_AS_NULL);
    $out = [];
    foreach ($sets as $set) {
        $text = $set[0][1] . '-' . ($set[0][1] + strlen($set[0][0]));
        if (count($set) > 1) {
            $groups = [];
            for ($g = 1; $g < count($set); $g++) $groups[] = $set[$g][0] === null ? '-' : $set[$g][0];
            $text .= '[' . implode(',', $groups) . ']';
        }
        $out[] = $text;
    }
    echo head('match', $flags, $pattern, $subject), ' => ', implode(' ', $out), "\n";
}

function split_row(string $pattern, string $subject): void {
    $pieces = preg_split(pattern_of($pattern, '-'), $subject);
    echo head('split', '-', $pattern, $subject), ' => ', implode(',', array_map('bin2hex', $pieces)), "\n";
}

function replace_row(string $pattern, string $subject, string $replacement): void {
    $out = preg_replace(pattern_of($pattern, '-'), $replacement, $subject);
    echo head('replace', '-', $pattern, $subject), ' ', bin2hex($replacement), ' => ', bin2hex($out), "\n";
}

foreach ([
    ['a(b+)', '-', 'xabbab'], ['A', '-', 'aA'], ['A', 'i', 'aA'], ['a.b', '-', "a\nb"], ['a.b', 's', "a\nb"],
    ['x*', '-', 'abxd'], ['a*', '-', 'baaa'], ['', '-', ''], ['(a)|(b)', '-', 'ab'], ['^a', '-', 'aa'],
    ['\\bw', '-', 'w w'], ['', '-', "\xc3\xa9"], ['', 'b', "\xc3\xa9"], ['.', '-', "\xc3\xa9"],
    ['.', 'b', "\xc3\xa9"], ['a$', '-', "a\n"], ['(|a)', '-', 'a'], ['\\d+', '-', 'a12b345'],
    ['(?i)abc', '-', 'ABC'], ['[[:alpha:]]+', '-', 'ab1c'], ['(a)(x)?', '-', 'a'],
] as [$pattern, $flags, $subject]) match_row($pattern, $flags, $subject);

foreach ([[',', 'a,b,,c'], [',', ''], ['', 'abc'], ['\\s+', "a  b\tc"], ['x*', 'axb']] as [$pattern, $subject])
    split_row($pattern, $subject);

foreach ([
    ['(a)(b)', 'xaby', '[$2$1]'], ['(a)(b)', 'ab', '${1}1'], ['a', 'a', '$0$0'], ['x*', 'ab', '-'],
    ['(a)', 'a', '$9|${9}'], ['a', 'a', '$$1'], ['(a)', 'a', '\\1'],
] as [$pattern, $subject, $replacement]) replace_row($pattern, $subject, $replacement);
