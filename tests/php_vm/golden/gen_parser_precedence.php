<?php
// Golden groupings of PHP operator expressions for the parser's tests, confirmed by the
// PHP that runs this:
//   php tests/php_vm/golden/gen_parser_precedence.php > tests/php_vm/golden/parser_precedence.txt
// Each case pairs an expression with the fully parenthesised grouping the parser
// gives it. PHP evaluates both over the same fresh variables and the output line says
// whether the results (the value and every variable the expression may assign) agree:
//   <hex of the expression> <hex of the grouping> same|differs
// The operands are chosen so that the usual wrong groupings give other values. Rows
// where PHP 7.4, which the sandbox stands in for, groups differently from the PHP 8
// that generates the file say "differs" and sit in the test's table of deviations.
error_reporting(0);

class B {}

$cases = [
    // Arithmetic and the binary levels, left-associative.
    ['1 + 2 * 3', '(1 + (2 * 3))'],
    ['1 - 2 - 3', '((1 - 2) - 3)'],
    ['$a - $b + $c', '(($a - $b) + $c)'],
    ['$a / $b * $c', '(($a / $b) * $c)'],
    ['$a % $b * $c', '(($a % $b) * $c)'],
    ['$a - $b * $c % $d', '($a - (($b * $c) % $d))'],
    ['1 << 2 + 1', '(1 << (2 + 1))'],
    ['$a >> 1 << 2', '(($a >> 1) << 2)'],
    ['$a < $b == $c < $d', '(($a < $b) == ($c < $d))'],
    ['$a == $b && $b != $t', '(($a == $b) && ($b != $t))'],
    ['$a & $b == $b', '($a & ($b == $b))'],
    ['$b ^ $a & $c', '($b ^ ($a & $c))'],
    ['$a | $b ^ $c', '($a | ($b ^ $c))'],
    ['$t || $f && $f', '($t || ($f && $f))'],
    ['$t && $f || $t', '(($t && $f) || $t)'],
    ['$a | $b && $f', '(($a | $b) && $f)'],
    ['$a - $b . $c', '(($a - $b) . $c)'],
    // The concatenation level of PHP 7: . shares precedence with + and -.
    ['$a . $b - $c', '(($a . $b) - $c)'],
    ['$a . $b + $c', '(($a . $b) + $c)'],
    ['$a . $b << 1', '(($a . $b) << 1)'],
    // Power: right-associative, tighter than the prefix operators on its left.
    ['2 ** 3 ** 2', '(2 ** (3 ** 2))'],
    ['-2 ** 2', '(-(2 ** 2))'],
    ['-$a ** 2', '(-($a ** 2))'],
    ['2 ** -1', '(2 ** (-1))'],
    ['2 * 3 ** 2', '(2 * (3 ** 2))'],
    ['2 ** 3 * 2', '((2 ** 3) * 2)'],
    ['~$b ** 2', '(~($b ** 2))'],
    ['(int)$g ** 2', '((int)($g ** 2))'],
    ['2 ** -$c ** 2', '(2 ** (-($c ** 2)))'],
    ['$b **= $c', '($b **= $c)'],
    // Prefix operators and casts.
    ['!$a == $b', '((!$a) == $b)'],
    ['-$a * $b', '((-$a) * $b)'],
    ['(int)$g + $g', '(((int)$g) + $g)'],
    ['(string)$a . $b', '(((string)$a) . $b)'],
    ['!$n instanceof B', '(!($n instanceof B))'],
    ['!!$n instanceof B', '(!(!($n instanceof B)))'],
    ['$o instanceof B && $f', '(($o instanceof B) && $f)'],
    // Conditionals and null coalescing.
    ['$t && $f ? $a : $b', '(($t && $f) ? $a : $b)'],
    ['$a == $b ? $c : $d', '(($a == $b) ? $c : $d)'],
    ['$f ?: $a', '($f ?: $a)'],
    ['$n ?? $f ?: $a', '(($n ?? $f) ?: $a)'],
    ['$n ?? $m ?? $a', '($n ?? ($m ?? $a))'],
    ['$n ?? $a + $b', '($n ?? ($a + $b))'],
    ['$t ? $a : ($f ? $b : $c)', '($t ? $a : ($f ? $b : $c))'],
    ['$t ? $f ? $a : $b : $c', '($t ? ($f ? $a : $b) : $c)'],
    // Assignments.
    ['$x = $y = 3', '($x = ($y = 3))'],
    ['$x = $y += 2', '($x = ($y += 2))'],
    ['$x = $f or $t', '(($x = $f) or $t)'],
    ['$x = $t and $f', '(($x = $t) and $f)'],
    ['$x = $t xor $t', '(($x = $t) xor $t)'],
    ['$t or $f and $f', '($t or ($f and $f))'],
    ['$f xor $t or $t', '(($f xor $t) or $t)'],
    ['$t && $x = 5', '($t && ($x = 5))'],
    ['$t && $x = 5 or 0', '($t && ($x = (5 or 0)))'],
    ['$x ??= $a', '($x = ($x ?? $a))'],
    ['$y ??= $a', '($y = ($y ?? $a))'],
    ['$x = $a ? $b : $c', '($x = ($a ? $b : $c))'],
];

function run_case(string $expr) {
    $code = 'return function () { $a = 7; $b = 3; $c = 2; $d = 5; $g = 2.5; $t = true; $f = false;'
          . ' $n = null; $o = new B; $y = 1;'
          . ' $r = (' . $expr . '); return var_export([$r, $x ?? null, $y], true); };';
    try {
        $fn = eval($code);
        return $fn();
    } catch (Throwable $e) {
        return 'error: ' . get_class($e);
    }
}

foreach ($cases as [$expr, $grouping]) {
    $same = run_case($expr) === run_case($grouping) && strncmp(run_case($expr), 'error', 5) !== 0;
    echo bin2hex($expr), ' ', bin2hex($grouping), ' ', $same ? 'same' : 'differs', "\n";
}
