<?php function f($a, &$b, $c = 2, ...$r) { static $n = 0; $n++; $b .= $a; return $a * $c + count($r); }
$x = ''; echo f(3, $x, 4, 5, 6), $x; function g($n) { return $n <= 0 ? 0 : $n + g($n - 1); } echo g(50);
$k = 'strrev'; echo $k('abc'), call_user_func('str_rot13', 'nop'), call_user_func_array('implode', [',', [1, 2]]);
$c = function ($v) use (&$x) { $x .= $v; return strtoupper($v); }; echo $c('q'), $x;
$m = fn($v) => $v . '!'; echo implode('|', array_map($m, ['a', 'b']));
register_shutdown_function('printf', '%s-%05d', 'end', 42); echo sprintf('%x %b %o %e', 255, 5, 8, 1.5);
