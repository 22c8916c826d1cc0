<?php
// Golden outputs of PHP's own operators, assignments and control flow, for the
// differential test of the sandbox's evaluator (tests/php_vm/eval/golden_test.cpp).
// The sandbox plays PHP 7.4: where PHP 8 answers otherwise, the golden test lists the
// 7.4 answer as a deviation. Run by hand with Debian's php-cli, never by the tests:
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
date_default_timezone_set('UTC');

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
    // Sorts (PHP 7.4 sorts unstably and compares an integer with a non-numeric string
    // as numbers: those rows are deviations of PHP 8's answer).
    '$a = [10, 9, 2, 1.5, \'8\']; sort($a); $r = $a;', '$a = [10, 9, 2]; rsort($a); $r = $a;',
    '$a = [\'b\' => 2, \'a\' => 3, \'c\' => 1]; asort($a); $r = $a;',
    '$a = [\'b\' => 2, \'a\' => 3, \'c\' => 1]; arsort($a); $r = $a;',
    '$a = [\'b\' => 1, \'a\' => 2, 10 => 3, 9 => 4]; ksort($a); $r = $a;',
    '$a = [\'b\' => 1, \'a\' => 2, 10 => 3, 9 => 4]; krsort($a); $r = $a;',
    '$a = [\'10\', \'9\', \'abc\', \'2\', \'1.5\']; sort($a); $r = $a;',
    '$a = [10, 9, 2]; sort($a, SORT_STRING); $r = $a;', '$a = [\'1e1\', \'9\', \'0x1A\']; sort($a, SORT_NUMERIC); $r = $a;',
    '$a = [\'x\' => 2, \'y\' => 1, \'z\' => 1]; asort($a); $r = $a;', '$a = [1, \'a\', 0]; sort($a); $r = $a;',
    '$a = [[1, 2], [3], [0, 5]]; sort($a); $r = $a;',
    '$a = []; for ($i = 0; $i < 50; $i++) { $a[] = ($i * 37) % 50; } sort($a); $r = implode(\',\', $a);',
    '$a = []; for ($i = 0; $i < 50; $i++) { $a[\'k\' . $i] = ($i * 37) % 50; } arsort($a); $r = implode(\',\', array_keys($a));',
    // User sorts, and the order in which they call the callback.
    '$a = [3, 1, 2]; usort($a, function ($x, $y) { return $x - $y; }); $r = $a;',
    '$a = [\'x\' => 3, \'y\' => 1, \'z\' => 2]; uasort($a, function ($x, $y) { return $x - $y; }); $r = $a;',
    '$a = [\'b\' => 1, \'c\' => 2, \'a\' => 3]; uksort($a, \'strcmp\'); $r = $a;',
    '$a = [\'b\', \'a\']; $r = [usort($a, \'strcmp\'), $a];',
    '$log = \'\'; $a = [5, 2, 8, 0, 9, 1, 7, 3, 6, 4];'
        . ' usort($a, function ($x, $y) use (&$log) { $log .= $x . $y . \' \'; return $x - $y; }); $r = [$log, $a];',
    '$log = \'\'; $a = []; for ($i = 0; $i < 20; $i++) { $a[] = ($i * 7) % 20; }'
        . ' usort($a, function ($x, $y) use (&$log) { $log .= $x . \'<\' . $y . \' \'; return $x - $y; }); $r = [$log, $a];',
    // str_replace over arrays, and its count.
    '$r = str_replace(\'a\', \'b\', [\'x\' => \'aa\', 1 => \'ba\']);',
    '$r = str_replace([\'a\', \'b\'], [\'b\', \'c\'], [\'ab\', \'k\' => \'ba\'], $n); $r[] = $n;',
    '$r = str_replace(\'a\', \'xy\', \'banana\', $n) . $n;',
    '$r = str_ireplace(\'A\', \'x\', [\'aA\', \'b\'], $c); $r[] = $c;',
    '$r = str_replace(\'1\', \'x\', [11, [1]]);', '$r = call_user_func(\'str_replace\', \'a\', \'b\', [\'aa\']);',
    // String increments and decrements.
    '$a = \'z\'; $a++; $r = $a;', '$a = \'Az\'; $a++; $r = $a;', '$a = \'zz\'; $a++; $r = $a;', '$a = \'A9\'; $a++; $r = $a;',
    '$a = \'Zz\'; $a++; $r = $a;', '$a = \'a9\'; $a++; $r = $a;', '$a = \'9z\'; $a++; $r = $a;', '$a = \'a-\'; $a++; $r = $a;',
    '$a = \'\'; $a++; $r = $a;', '$a = \'\'; $a--; $r = $a;', '$a = \'b\'; $a--; $r = $a;', '$a = \'5 \'; $a++; $r = $a;',
    '$a = \' 5\'; $a++; $r = $a;', '$a = \'1e2\'; $a++; $r = $a;', '$a = \'0x1A\'; $a++; $r = $a;', '$a = true; $a++; $r = $a;',
    '$a = [\'k\' => \'y\']; $a[\'k\']++; $r = $a;', '$s = \'a\'; for ($i = 0; $i < 27; $i++) { $s++; } $r = $s;',
    // var_export, date and the version constants of the host.
    '$r = var_export(false, true);', '$r = var_export([1, \'a\' => [true, null]], true);', '$r = var_export(1.5, true);',
    '$r = date(\'Y-m-d H:i:s\', 86400 * 365);', '$r = date(\'D, d M Y\', 0);',
    '$r = PHP_VERSION;', '$r = [PHP_MAJOR_VERSION, PHP_MINOR_VERSION, PHP_RELEASE_VERSION, PHP_EXTRA_VERSION];',
    '$r = PHP_VERSION_ID >= 70000;', '$r = PHP_VERSION === phpversion();', '$r = version_compare(PHP_VERSION, \'7.0.0\', \'>=\');',
    // Objects: classes named by values, properties named by values, static members,
    // inherited constants; closures that capture by reference.
    'class GnA { public $v; function __construct($v = \'d\') { $this->v = $v; } } $c = \'gna\'; $o = new $c(\'x\'); $p = new $o; $q = \'\\GnA\'; $s = new $q; $r = [$o->v, $p->v, $s->v];',
    'class GnB { public $k; function __construct($k) { $this->k = $k; } } $t = [\'c\' => \'GnB\']; $h = new GnB(\'GnB\'); $r = [(new $t[\'c\'](\'e\'))->k, (new $h->k(\'p\'))->k];',
    'class GpA { public $p = \'lit\'; public $q = \'q0\'; } $o = new GpA; $p = \'q\'; $o->$p = \'dyn\'; $o->{\'n\' . \'ew\'} = \'made\'; $o->$p .= \'!\'; $r = [$o->p, $o->$p, $o->{\'q\'}, $o->new, isset($o->$p), isset($o->{\'zz\'})];',
    'class GpB { public $a = 1; public $b = 2; public $n = 0; } $o = new GpB; $k = \'a\'; $m = \'n\'; unset($o->$k); $o->$m++; $o->{$m} += 5; $r = [isset($o->a), isset($o->b), $o->n];',
    'class GsA { public static $v = \'d\'; public static $t = []; static function put($x) { self::$v = $x; static::$t[] = $x; } } GsA::put(\'a\'); GsA::put(\'b\'); GsA::$v .= \'!\'; $r = [GsA::$v, GsA::$t];',
    'class GsB { public static $n = 0; } class GsC extends GsB { static function inc() { parent::$n++; self::$n += 10; return static::$n; } } GsC::inc(); $r = [GsC::inc(), GsB::$n];',
    'class GkA { const A = \'pa\'; const B = self::A . \'b\'; } class GkB extends GkA { const C = parent::A . \'c\'; function f() { return [self::A, static::B, parent::A, self::C]; } } $o = new GkB; $r = [GkB::A, GkB::B, $o->f()];',
    '$s = \'\'; $f = function ($c) use (&$s) { $s .= $c; }; $f(\'a\'); $f(\'b\'); $k = 1; $g = function () use (&$k) { return $k; }; $k = 7; $r = [$s, $g()];',
    '$fact = function ($n) use (&$fact) { return $n < 2 ? 1 : $n * $fact($n - 1); }; $o = \'\'; $a = [104, 105]; array_walk($a, function ($v) use (&$o) { $o .= chr($v); }); $r = [$fact(5), $o];',
    '$t = 0; $outer = function () use (&$t) { $inner = function () use (&$t) { $t += 10; }; $inner(); $t++; }; $outer(); $outer(); $r = $t;',
];

foreach ($snippets as $code) {
    echo $code, "\t=> ", tok(run_snippet($code)), "\n";
}
