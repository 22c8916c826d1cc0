<html><?php /* c */ $a = "x{$b}" . 'y'; // line
# hash
$h = <<<EOT
body $a
EOT;
echo <<<'N'
raw
N;
?>tail<?= 0x1F ?><?php __halt_compiler(); binary