<?php $i = 0; a: $i++; if ($i < 5) goto a; echo $i;
for ($j = 0; $j < 10; $j++) { if ($j % 2) continue; if ($j > 6) break; echo $j; }
while (true) { do { break 2; } while (0); } switch ($i) { case 5: echo 'five'; case 6: echo 'six'; break; default: }
try { throw new Exception('e'); } catch (Exception $e) { echo $e->getMessage(); } finally { echo 'f'; }
foreach (['a' => 1, 'b' => [2, 3]] as $k => $v) { echo $k, is_array($v) ? count($v) : $v; }
list($p, list(, $q)) = [1, [2, 3]]; [$r, $s] = [$q, $p]; echo $r <=> $s, $p ?? 'n', $u ?? 'u', $p ?: 'e';
ob_start(); echo 'buffered'; $b = ob_get_clean(); echo strlen($b); while (1) {}
