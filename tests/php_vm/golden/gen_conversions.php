<?php
// Golden outputs of PHP's own conversions and operators, for the differential test of
// the sandbox's value model (conversions_golden_test.cpp). Run by hand with Debian's
// php-cli, never by the tests:
//   php tests/php_vm/golden/gen_conversions.php > tests/php_vm/golden/conversions.txt
//
// One line per case: "<op> <operand>... => <result>". Values are written as tokens
// without spaces:
//   N  T  F          null, true, false
//   i<decimal>       integer
//   d<var_export>    float (shortest round-trip form: d1.5, d1.0E+25, dINF, d-0.0, dNAN)
//   s"<bytes>"       string; bytes outside '!'..'~', '"' and '\' written as \xHH
//   a<n> k v ...     array of n entries, each a key token (i or s) and a value token
//   o"<class>"<n> ...  object with n properties, each a name (s) and a value token
//   E:<class>        PHP threw (PHP 8 raises where the sandbox's PHP 7 rules answer)
error_reporting(0);

require __DIR__ . '/tokens.php';

function row(string $op, array $args, callable $f): void {
    try {
        $r = tok($f(...$args));
    } catch (Throwable $e) {
        $r = 'E:' . get_class($e);
    }
    static $done = [];
    $case = $op . ' ' . implode(' ', array_map('tok', $args));
    if (isset($done[$case])) return;
    $done[$case] = true;
    echo $case, ' => ', $r, "\n";
}

function obj(array $props) {
    $o = new stdClass();
    foreach ($props as $k => $v) $o->$k = $v;
    return $o;
}

$strings = ['', '0', '1', '00', '0.0', ' ', '  -42abc', '12e3', '1.9', 'abc', '0x1A', '-0x1A', '0xFFFFFFFFFFFFFFFF',
    '99999999999999999999', '1.5abc', '.5', '5.', '1e3x', '1.2.3', '1e', 'e5', '1e999', '-1e999', 'inf', 'nan', ' 42 ',
    '4 2', '1e5', '0x', '-9223372036854775808', '9223372036854775807', '9223372036854775808', '+5', '-', '+', "\v1",
    "\t\n\f\r7", '1e-400', '-0', '12abc', '1e3abc', '0x1Az', ' 0x1Az', "\xff1", "1\xff", '0b101', '1_000', ' 0x10',
    '-1e3', '1E3', '1e+3', '1e-3', '00012', '-.5e1', '1e+', '.', '-.', '0x-1A', '0x+1A', '0x8000000000000000',
    '0x7FFFFFFFFFFFFFFF', ' 1e5 ', "1e5\v", '12 ', '0.1', '-0.0', 'abc1'];
$floats = [0.0, -0.0, 1.0, 1.5, -1.5, 0.1 + 0.2, 1e15, 1e14 + 0.5, 1e-7, 1e21, 2.0 ** 63, -(2.0 ** 63), NAN, INF, -INF,
    123.0, -123.456, 0.1, 999999999999999.0, 1e15 + 1, 123456789012345.678, 1.5e-10];
// Their string forms run to hundreds of digits: the unit tests check those.
$huge = [1e300, -1e300, 1e100, 5e-324];
$others = [null, true, false, 0, 1, -1, 9, 10, -10, PHP_INT_MAX, PHP_INT_MIN, [], [0], ['a' => 1], obj([])];

foreach ($huge as $v) {
    row('bool', [$v], fn($x) => (bool)$x);
    row('int', [$v], fn($x) => (int)$x);
}
foreach (array_merge($others, $floats, $strings) as $v) {
    row('bool', [$v], fn($x) => (bool)$x);
    row('int', [$v], fn($x) => (int)$x);
    row('float', [$v], fn($x) => (float)$x);
    row('string', [$v], fn($x) => (string)$x);
}
foreach ($strings as $v) {
    row('numeric', [$v], fn($x) => is_numeric($x) ? $x * 1 : null);
}

$arith = [
    [PHP_INT_MAX, 1], [PHP_INT_MIN, -1], [PHP_INT_MIN, 1], [2.5, 1], ['5', '5'], [null, 1], [[], 1], [[1], 1],
    [true, true], ['12abc', 1], ['1.5abc', 1], ['1e3abc', 1], ['abc', 1], ['0x1Az', 1], [' 0x1Az', 1], ['0x1A', 1],
    ['', 1], [' ', 1], ['1e', 1], ['1.0', '2'], [PHP_INT_MAX, PHP_INT_MAX], [PHP_INT_MIN, PHP_INT_MIN], [10, 4],
    [10, 5], [10, 0], [10, 0.0], [10, -0.0], [1, 'abc'], [7, 2], [6, 3], ['6', '3'], [PHP_INT_MIN, -1], [-7, 2],
    [7.9, 2], [10, '3abc'], [10, null], [10, false], [10, ''], [10, []], [NAN, 1], [1, NAN], [INF, 0], [1, 3],
    [-9, 3], [0.5, 0.25], ['99999999999999999999', 1], [obj([]), 1], [3, 1.5], [PHP_INT_MAX, -1], [PHP_INT_MAX, 2],
];
foreach ($arith as [$a, $b]) {
    row('add', [$a, $b], fn($x, $y) => $x + $y);
    row('sub', [$a, $b], fn($x, $y) => $x - $y);
    row('mul', [$a, $b], fn($x, $y) => $x * $y);
    row('div', [$a, $b], fn($x, $y) => $x / $y);
    row('mod', [$a, $b], fn($x, $y) => $x % $y);
}

$pairs = [
    ['ab', 'abc'], ['a', 1], ['', ''], ["\x01\x02", "\x03"], [5, 3], ['12', 10], [-1, 1], [1.9, 1], [null, 3],
    [true, '3'], ['abc', 'ABC'], [PHP_INT_MIN, -1], ["\xff\x80", "\x0f\xf0"],
];
foreach ($pairs as [$a, $b]) {
    row('concat', [$a, $b], fn($x, $y) => $x . $y);
    row('xor', [$a, $b], fn($x, $y) => $x ^ $y);
}
foreach ($floats as $f) row('concat', ['', $f], fn($x, $y) => $x . $y);

$cmp = [
    ['abc', 0], ['', 0], ['1e3', 1000], ['0x1A', 26], ['10', '1e1'], ['1', '01'], ['abc', 'ABC'], [null, '0'],
    [[], false], [[], null], [[0], [0]], [0, 'a'], [1.0, '1abc'], ['1.0', '1'], [null, null], [null, false],
    [null, 0], [null, -0.0], [null, ''], [null, []], [null, obj([])], [true, obj([])], [false, []], [true, [0]],
    [true, 'a'], [false, '0'], [false, '0.0'], [1, 1.0], [1, '1 '], [1, ' 1'], [0, ''], [0, null], [0, []], [1, [1]],
    [0.0, []], [0.0, '0abc'], [NAN, NAN], [1.5, '1.5abc'], ['1e3', '1000'], ['abc', 'abc'], ['0.0', '0'],
    [' 1', '1'], ['1 ', '1'], ['0x1A', '26'], ['99999999999999999999', '99999999999999999999.0'], ['a', []],
    [[1, 2], [1, 2]], [[1, 2], [2 => 1]], [['a' => 1, 'b' => 2], ['b' => 2, 'a' => 1]], [[1, 2], [2, 1]],
    [[0], [false]], [['1'], [1]], [[[1]], [[1]]], [[[1]], [[2]]], [[1], ['a' => 1]], [[null], [0 => 0]],
    [obj([]), obj([])], [obj(['a' => 1]), obj(['a' => '1'])], [obj(['a' => 1]), obj(['a' => 2])],
    [obj(['a' => 1]), obj(['b' => 1])], [obj(['a' => [1]]), obj(['a' => [1]])], [obj([]), 1], [obj([]), 'stdClass'],
    [[obj(['x' => 1])], [obj(['x' => 1])]], [PHP_INT_MAX, (float)PHP_INT_MAX], [PHP_INT_MAX, PHP_INT_MAX - 1],
    ['9223372036854775807', '9223372036854775808'], [INF, 'INF'], [0, '-0'], [-0.0, '0'], ['1e1000', '2e1000'],
    ['9007199254740993', '9007199254740992'], [PHP_INT_MAX, '9223372036854775806'],
];
foreach ($cmp as [$a, $b]) {
    row('eq', [$a, $b], fn($x, $y) => $x == $y);
    row('eq', [$b, $a], fn($x, $y) => $x == $y);
}

$lt = [
    [2, 10], ['2', '10'], ['10', '9a'], [null, -1], [null, 0], [0, null], [null, null], [true, 2], [[], 1], ['Z', 'a'],
    ['abc', 1], [1, 'abc'], ['1e3', '999'], [' 5', '10'], ['5 ', '10'], [1.5, '2'], [NAN, 1], [1, NAN], ['a', 'b'],
    ['ab', 'a'], ["\xff", 'a'], [false, true], [-1, false], [null, 'a'], ['', null], [-INF, PHP_INT_MIN],
    [PHP_INT_MAX, (float)PHP_INT_MAX], ['0x10', '9'], [[], []], [[1], [2]], ['abc', 'abd'], [1, '1a'], ['1a', 2],
    [obj([]), 1], [PHP_INT_MAX - 1, PHP_INT_MAX], ['9007199254740992', '9007199254740993'],
    [9007199254740993, '9007199254740992'],
];
foreach ($lt as [$a, $b]) {
    row('lt', [$a, $b], fn($x, $y) => $x < $y);
    row('lt', [$b, $a], fn($x, $y) => $x < $y);
}
