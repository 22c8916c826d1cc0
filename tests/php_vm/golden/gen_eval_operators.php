<?php
// Golden outputs of PHP's own operators, assignments and control flow, for the
// differential test of the sandbox's evaluator (tests/php_vm/eval/golden_test.cpp).
// Only snippets on which PHP 7 and PHP 8 agree are listed. Run by hand with Debian's
// php-cli, never by the tests:
//   php tests/php_vm/golden/gen_eval_operators.php > tests/php_vm/golden/eval_operators.txt
//
// One line per snippet: the snippet, a tab, "=> ", and the value the snippet leaves in
// $r, written as a token:
//   N  T  F          null, true, false
//   i<decimal>       integer
//   d<16 hex>        float, its IEEE bits (big-endian)
//   s"<bytes>"       string; bytes outside '!'..'~', '"' and '\' written as \xHH
//   a<n> k v ...     array of n entries, each a key token and a value token
error_reporting(0);

function tok($v): string {
    if ($v === null) return 'N';
    if ($v === true) return 'T';
    if ($v === false) return 'F';
    if (is_int($v)) return 'i' . (string)$v;
    if (is_float($v)) return 'd' . bin2hex(pack('E', $v));
    if (is_string($v)) {
        $out = 's"';
        for ($i = 0; $i < strlen($v); $i++) {
            $c = ord($v[$i]);
            $out .= ($c < 0x21 || $c > 0x7e || $c === 0x22 || $c === 0x5c) ? sprintf('\\x%02x', $c) : $v[$i];
        }
        return $out . '"';
    }
    if (is_array($v)) {
        $out = 'a' . count($v);
        foreach ($v as $k => $e) $out .= ' ' . tok($k) . ' ' . tok($e);
        return $out;
    }
    return '?';
}

// Each snippet runs in a scope of its own and leaves its answer in $r.
function run_snippet(string $code) {
    eval($code);
    return $r;
}

$snippets = [
    // Arithmetic.
    '$r = 7 + 3;', '$r = 7 - 10;', '$r = 6 * 7;', '$r = 7 / 2;', '$r = 8 / 2;', '$r = -7 / 2;',
    '$r = 7 % 3;', '$r = -7 % 3;', '$r = 7 % -3;', '$r = 7.5 % 2;', '$r = PHP_INT_MIN % -1;',
    '$r = PHP_INT_MAX + 1;', '$r = PHP_INT_MIN - 1;', '$r = PHP_INT_MAX * 2;', '$r = -PHP_INT_MAX - 1;',
    '$r = \'5\' + \'3\';', '$r = \'1.5\' + 1;', '$r = \'1e3\' + 1;', '$r = \' 12\' + 1;', '$r = 1.5 + 1.5;',
    '$r = 0.1 + 0.2;', '$r = 10 / 4;', '$r = 2 ** 3 ** 2;', '$r = (-2) ** 2;', '$r = 2 ** 0.5;',
    '$r = 2 ** 63;', '$r = 2 ** -1;', '$r = -2 ** 2;', '$r = 3 * -2;', '$r = null + 5;', '$r = true + true;',
    // Concatenation.
    '$r = \'a\' . 1 . 1.5 . true . null . false;', '$r = 1 . \'\';', '$r = 0.1 + 0.7 . \'\';',
    '$r = -0.0 . \'\';', '$r = 1e15 . \'\';', '$r = 1e14 . \'\';', '$r = 123456789012345.678 . \'\';',
    '$a = \'x\'; $r = $a . $a . $a;',
    // Comparisons.
    '$r = 1 == \'1\';', '$r = \'1\' == \'01\';', '$r = \'10\' == \'1e1\';', '$r = 100 == \'1e2\';',
    '$r = null == false;', '$r = [] == false;', '$r = \'abc\' == \'ABC\';', '$r = 1 < 2;', '$r = \'a\' < \'b\';',
    '$r = \'10\' < \'9\';', '$r = \'abc\' < \'abd\';', '$r = null < 1;', '$r = [1, 2] == [1, 2];',
    '$r = [1, 2] === [1, 2];', '$r = 1 === 1.0;', '$r = \'1\' !== 1;', '$r = 2 >= 2;', '$r = 3 <= 2;',
    '$r = 1.5 > 1;', '$r = \'1\' != \'1.0\';', '$r = true == \'a\';', '$r = null == 0;',
    // Bits and shifts.
    '$r = 6 & 3;', '$r = 6 | 3;', '$r = 6 ^ 3;', '$r = \'ab\' ^ \'  \';', '$r = ~5;', '$r = ~\'A\';',
    '$r = 1 << 3;', '$r = -16 >> 2;', '$r = 1 << 63;', '$r = 1 << 64;', '$r = -1 >> 70;', '$r = \'12\' & 10;',
    // Logic.
    '$r = true && false;', '$r = \'a\' && \'b\';', '$r = 0 || \'x\';', '$r = !0;', '$r = !\'0\';',
    '$r = !\'0.0\';', '$r = true xor true;', '$r = 0 xor 1;', '$r = (false or 5);', '$r = (1 and 0);',
    // Unary.
    '$r = -5;', '$r = -\'5\';', '$r = -\'1.5\';', '$r = +\'1.5\';', '$r = -PHP_INT_MIN;', '$r = -(-0.0);',
    // Increments and decrements.
    '$a = 5; $a++; $r = $a;', '$a = 1.5; $a++; $r = $a;', '$a = null; $a++; $r = $a;',
    '$a = null; $a--; $r = $a;', '$a = \'a\'; $a++; $r = $a;', '$a = \'5\'; $a++; $r = $a;',
    '$a = \'5\'; $a--; $r = $a;', '$a = PHP_INT_MAX; $a++; $r = $a;', '$a = 5; $r = [$a++, $a, ++$a, $a--, --$a];',
    // Casts.
    '$r = (int) \'12abc\';', '$r = (int) 1.9;', '$r = (int) -1.9;', '$r = (float) \'1e3\';', '$r = (string) 1.0;',
    '$r = (string) 0.1;', '$r = (bool) \'0\';', '$r = (bool) \'0.0\';', '$r = (bool) [];', '$r = (array) \'s\';',
    '$r = (array) null;', '$r = (int) true;', '$r = (string) false;', '$r = (int) \'0x1A\';', '$r = (int) \' 42 \';',
    '$r = (float) \'.5\';', '$r = (int) \'-0\';', '$r = (string) -0.0;',
    // Conditionals.
    '$r = null ?: \'x\';', '$r = 0 ?: \'y\';', '$r = \'v\' ?: \'w\';', '$r = $u ?? \'d\';', '$r = true ? \'a\' : \'b\';',
    '$r = false ?? \'n\';', '$a = [\'k\' => null]; $r = $a[\'k\'] ?? \'dflt\';',
    '$n = null; $a = [1]; $r = [isset($u), isset($n), isset($a[0]), isset($a[1]), empty($a), empty($u)];',
    // Assignments.
    '$a = 1; $a += 2; $r = $a;', '$a = 1; $a .= \'x\'; $r = $a;', '$a = 7; $a %= 4; $r = $a;',
    '$a = 5; $a <<= 2; $r = $a;', '$a = 5; $a ^= 3; $r = $a;', '$a = 7; $a /= 2; $r = $a;', '$a = 7; $a -= 9; $r = $a;',
    '$a = 3; $a *= 3; $r = $a;', '$a = 12; $a &= 10; $r = $a;', '$a = 12; $a |= 3; $r = $a;', '$a = -9; $a >>= 1; $r = $a;',
    '$a = 2; $a **= 5; $r = $a;', '$r = ($a = 5) + 1;', '$a = $b = 3; $r = [$a, $b];',
    '$a = \'abc\'; $a[1] = \'X\'; $r = $a;', '$a = \'abc\'; $a[-1] = \'Z\'; $r = $a;', '$a = \'abc\'; $a[5] = \'x\'; $r = $a;',
    '$a = \'abc\'; $r = [$a[0], $a[-1], $a[\'1\']];',
    '$a = [1, 2]; $a[] = 3; $r = $a;', '$a[\'k\'][\'m\'] = 1; $r = $a;', '$a = [5 => 1]; $a[] = 2; $r = $a;',
    '$a = [5 => 1, \'x\' => 2]; $a[] = 3; $r = $a;',
    '$a = [3 => 1]; $a[\'7\'] = 2; $a[] = 3; $r = $a;',
    '$r = [\'1\' => \'a\', \'01\' => \'b\', true => \'d\', null => \'e\'];', '$r = [\' 7\' => 1, \'7 \' => 2];',
    '$r = [5 => \'a\', \'b\', 2 => \'c\', \'d\'];', '$r = [1 => \'a\', 1 => \'b\'];',
    'list($x, $y) = [1, 2]; $r = [$x, $y];', '[$x, [$y, $z]] = [1, [2, 3]]; $r = [$x, $y, $z];',
    '[, $y] = [1, 2]; $r = $y;', '$a = [1]; $b = $a; $b[] = 2; $r = [$a, $b];',
    '$n = \'v\'; $$n = 4; $r = $v;',
    '$c = [\'a\' => 0, \'b\' => 5]; foreach ([\'a\', \'b\', \'a\'] as $k) { $c[$k]++; } $r = $c;',
    '$a = [[5]]; $a[0][0]++; --$a[0][0]; $a[0][0]++; $r = $a;',
    '$i = 0; $a[$i++] = $i; $r = $a;', '$i = 0; $a = [10, 20, 30]; $a[$i++] += 5; $r = [$a, $i];',
    // Control flow.
    '$r = \'\'; for ($i = 0; $i < 3; $i++) { for ($j = 0; $j < 3; $j++) { if ($j == 1) break 2; $r .= $i . $j; } }',
    '$r = \'\'; for ($i = 0; $i < 2; $i++) { for ($j = 0; $j < 3; $j++) { if ($j == 1) continue 2; $r .= $i . $j; } $r .= \'x\'; }',
    '$r = \'\'; $i = 0; while ($i < 5) { $i++; if ($i % 2) continue; $r .= $i; }',
    '$r = 0; do { $r++; } while ($r < 3);',
    '$r = \'\'; foreach ([\'a\' => 1, 5 => \'x\'] as $k => $v) { $r .= $k . \'=\' . $v . \';\'; }',
    '$a = [1, 2]; foreach ($a as $v) { $a[] = $v; } $r = $a;',
    '$r = \'\'; switch (\'1\') { case 0: $r .= \'z\'; case 1: $r .= \'a\'; default: $r .= \'d\'; case 5: $r .= \'f\'; }',
    '$r = \'\'; switch (9) { default: $r .= \'d\'; case 2: $r .= \'two\'; }',
    '$r = \'\'; $s = 0; while (true) { switch ($s) { case 0: $r .= \'a\'; $s = 1; break; case 1: $r .= \'b\'; break 2; } $r .= \'.\'; }',
    '$r = \'\'; for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue 2; } $r .= $i; }',
    '$r = \'\'; for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue; } $r .= $i; }',
    '$r = 1; goto done; $r = 2; done: $r .= \'x\';', '$r = 0; top: $r++; if ($r < 5) goto top;',
    '$r = 0; for ($i = 0; $i < 10; $i++) { $r = $i; if ($i == 2) goto out; } out:',
    'for ($i = 0; $i < 3; $i++) { static $n = 0; $n++; } $r = $n;',
    '$a = [1, 2]; unset($a[0]); $r = $a;', '$b = 1; unset($b); $r = $b;',
    '$r = \'\'; try { $r .= \'t\'; } finally { $r .= \'f\'; }',
];

foreach ($snippets as $code) {
    echo $code, "\t=> ", tok(run_snippet($code)), "\n";
}
