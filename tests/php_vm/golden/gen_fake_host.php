<?php
// Golden outputs of PHP's own path and date functions, for the differential test of
// the sandbox's fake host (tests/php_vm/builtins/fake_host_golden_test.cpp). Run by
// hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_fake_host.php > tests/php_vm/golden/fake_host.txt
//
// One line per call: "<name> <argument>... => <result>". Arguments are s<hex bytes>
// or i<decimal>; the result is written as the test renders values: null, true,
// false, integers, "bytes" (\" \\ and \xHH for bytes outside ' '..'~'), and
// [key=>value, ...] for arrays. The fake clock stands at 1704067200, so gmdate is
// asked at that time.
error_reporting(0);

function render($v): string {
    if ($v === null) return 'null';
    if ($v === true) return 'true';
    if ($v === false) return 'false';
    if (is_int($v)) return (string)$v;
    if (is_string($v)) {
        $out = '"';
        for ($i = 0; $i < strlen($v); $i++) {
            $c = ord($v[$i]);
            if ($v[$i] === '"' || $v[$i] === '\\') $out .= '\\' . $v[$i];
            elseif ($c < 0x20 || $c >= 0x7f) $out .= sprintf('\\x%02X', $c);
            else $out .= $v[$i];
        }
        return $out . '"';
    }
    if (is_array($v)) {
        $parts = [];
        foreach ($v as $k => $e) $parts[] = render($k) . '=>' . render($e);
        return '[' . implode(', ', $parts) . ']';
    }
    return '?';
}

function row(string $name, array $args): void {
    $tokens = [];
    foreach ($args as $a) $tokens[] = is_int($a) ? 'i' . $a : 's' . bin2hex($a);
    echo $name, ' ', implode(' ', $tokens), ' => ', render($name(...$args)), "\n";
}

$paths = ['/var/www/a.php', '/a', 'a.php', 'a/b/', 'C:\\web\\x.php', '/', '', 'a//b', '/tmp/file.php',
          "\xff/\xfe", '/var/www/archive.tar.gz', 'README', '.htaccess', 'a/b.', '/a/b/'];
foreach (['dirname', 'basename', 'pathinfo'] as $name)
    foreach ($paths as $path) row($name, [$path]);

$formats = ['Y-m-d', 'H:i:s', 'D, d M Y', 'l A', 'U', 'N j n G g a F t W', 'y h S w z', '\\Y', 'c', 'M jS', ''];
foreach ($formats as $format) row('gmdate', [$format, 1704067200]);

// date() in the fake host's zone, UTC, and gmdate() at other moments: every format
// letter, the calendar's edges (leap days, ISO weeks across the new year, before
// 1970 and the first year), and the escapes.
date_default_timezone_set('UTC');
$letters = 'd D j l N S w z W F m M n t L o Y y a A B g G h H i s u v e I O P T Z U';
$moments = [1704067200, 0, -1, 951782400, 1609459199, 1609545600, 1230595200, 1230768000, -62135596800,
            4102444800, 1718454629, 1735689599];
foreach ($moments as $t) {
    row('date', [$letters, $t]);
    row('gmdate', [$letters, $t]);
    row('date', ['c|r', $t]);
}
foreach ([1, 2, 3, 4, 11, 12, 13, 21, 22, 23, 31] as $day) row('gmdate', ['jS', 1704067200 + 86400 * ($day - 1)]);
foreach (['\\\\', '\\', 'a\\b\\c', '\\Y-\\m', "Y\xffm", 'p X x', 'Y'] as $format) row('date', [$format, 1704067200]);
