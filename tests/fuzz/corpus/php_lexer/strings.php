<?php $a = "x{$b['k'][1]}y$c[0] $c[-1] $c[key] $d->e ${f} ${'g'} ${$h[0]} {$i[ 1 ]}\u{1F600}\x41\101";
$s = 'q\'z'; $t = `ls $x`; $n = 0x1F + 0777 + 0b1 + 1.5e3 + .5 + 0128 + 9223372036854775808;
echo <<<EOT
body $a[1] {$b} \t
EOT;
$w = <<<'N'
raw $x
N;
$u = <<<"Q"
$q
  Q
;?>html<?= $z ?>tail<? __HALT_COMPILER(); junk "unterminated