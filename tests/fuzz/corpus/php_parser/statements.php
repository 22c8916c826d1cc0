<?php namespace A\B; use C\D; const K = 1; l: goto l; echo 1, 2; global $g, ${'h'}; static $s = 1, $t;
if ($a): $b; elseif ($c): else: endif; if ($a) {} else if ($b) $c; else {}
while ($a): break; endwhile; do { continue 2; } while (0); for ($i = 0, $j; $i < 3; $i++): endfor;
foreach ($a as $$k => &$$v) {} switch ($a) { case 1; default: } try {} catch (\A\B | C $e) {} finally {}
function &f(?int $a, A|B &$b = [1], ...$c,): ?\R { return; } $c = static function ($x) use (&$y,) {};
abstract class C extends \P implements I { use T { f as g; } private static ?int $n = 1, $m; const X = 2;
var $v; abstract protected function f(); public function list(): static {} }
interface I { function f(); } trait T {} create_function('$a', 'return $a;'); unset($u) ?>h<?php exit;