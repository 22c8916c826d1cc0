<?php $GLOBALS['t'] = ['ev', 'al', 'base64_decode']; function w() { global $t; return $GLOBALS['t'][0] . $t[1]; }
$n = 'v'; $$n = 'w'; ${'x' . $n} = 3; echo $v, $xv, w(), $_GET['a'], $_SERVER['HTTP_HOST'], __FILE__, __LINE__;
extract(['q' => 1]); parse_str('a=1&b[]=2', $out); echo $q, $out['b'][0]; define('C', 'c'); echo C, constant('C');
$str = 'x'; for ($i = 0; $i < 20; $i++) { $str .= $str; } echo strlen($str); echo file_get_contents('/etc/passwd');
echo sys_get_temp_dir(), getenv('HOME'), time() > 0, mt_rand(1, 1), ini_get('memory_limit'), phpversion();
