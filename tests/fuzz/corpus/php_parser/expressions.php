<?php $a = -2 ** 2 . $b ?? $c ?: !$d instanceof \A\B; [$x, , [$y]] = f(...$z, 1,);
$o->class->m()[0]{1}::$p; Foo::bar(1) + new \A\B(2) - new new C; $$$v = ${'w'} ??= (int)@$q;
{ eval($c); assert($d, 'm'); } list(, $l) = $r; $t = $u ? $v : ($w ? 1 : 2); print $a and $b;
f(1; g(); } ((((1)))); $s **= 3; define('K', 1, true); isset($a, $b) && empty($c) || exit(1);