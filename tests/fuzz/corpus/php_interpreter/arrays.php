<?php $a = range(1, 20); shuffle($a); sort($a); rsort($a); usort($a, function ($x, $y) { return $x - $y; });
$b = array_filter($a, function ($v) { return $v & 1; }); array_walk($b, function (&$v, $k) { $v = $v * 2; });
$c = array_merge($a, $b, ['k' => 'v']); ksort($c); echo implode(',', array_keys($c)), json_encode($c);
$d = unserialize(serialize(['x' => [1, 2.5, true, null, 'y']])); var_dump($d); print_r(array_flip(['a', 'b']));
$e = []; $e[] = &$e; $f = [$e]; $g = array_fill(0, 2000, 'x'); $h = str_repeat('ab', 40000);
$s = 'abc'; $s[1] = 'X'; echo $s, $s[-1], $s{0}, substr_count($h, 'ab'), strtr('abc', ['a' => 'b', 'b' => 'a']);
$x = [[[[[[1]]]]]]; echo $x[0][0][0][0][0][0], max([1, 5, 3]), array_sum([1, 2]), in_array('2', [1, 2]);
echo pack('NnC*', 1, 2, 65, 66), bin2hex(md5('a', true)), crc32('abc'), sha1(''), strrev(chr(200) . "\0");
