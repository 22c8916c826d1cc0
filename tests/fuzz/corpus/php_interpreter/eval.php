<?php $s = base64_decode('ZWNobyAncGF5bG9hZCc7'); eval($s); eval('$z = 1; eval("$z++;");');
eval(gzinflate(base64_decode('S03OyFdQL0iszMlPTFG3BgA=')));
assert('print 1;'); $f = create_function('$a', 'return $a . 1;'); echo $f('x');
$e = 'eval($e);'; eval($e);
echo preg_replace('/(\w+)/e', 'strtoupper("$1")', 'ab cd');
echo preg_replace_callback('~[a-z]~', function ($m) { return ord($m[0]); }, 'a1b');
eval(str_rot13('rpub 1;')); eval('?>' . '<?php echo 2;'); eval('syntax error (');
