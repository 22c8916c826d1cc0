<?php
// Golden values of PHP literals for the lexer's tests, from the PHP that runs this:
//   php tests/php_vm/golden/gen_lexer_literals.php > tests/php_vm/golden/lexer_literals.txt
// Each output line is one literal: the hex of its source text, then its value's type
// and the value (int: decimal; float: the 8 bytes of the double, big-endian hex;
// string: the hex of its bytes). The variables below are the fixtures the
// interpolated literals read; the test evaluates its tokens against the same ones.
// Every literal here reads the same in PHP 7.4, the version the sandbox stands in for,
// and in the PHP 8 that generates the file; a literal where they part belongs to the
// test's table of deviations.
error_reporting(0);

$a = [0 => 'A0', 1 => 'A1', 5 => 'A5', -3 => 'AM3', 'key' => 'AK', 'if' => 'AIF',
      '01' => 'A01', '0x1A' => 'AX', '-0' => 'AN0', '1_0' => 'AU', 'k' => ['x' => 'AKX']];
$i = 5;
$b = 'B';
$c = 'C';
$name = 'b';
$o = new stdClass();
$o->b = 'OB';
$o->p = 'OP';

$cases = [
    // Single-quoted strings.
    "'abc'", "'a\\'b'", "'a\\\\b'", "'a\\nb'", "'\\\\\\''", "'\$a {\$b}'", "''",
    // Double-quoted escapes.
    '"\n\t\r\v\e\f\\\\\$\""', '"\x41\x4a\X4A\x4"', '"\x"', '"\xg"', '"\101\0\18\400\777"',
    '"\u{41}\u{e9}\u{1F600}\u{0041}\u{10FFFF}"', '"\u41"', '"\q\'\{\`"', '"a\\\\"', "\"\xC3\xA9\xFF\"",
    '"\u{D800}"',
    // Interpolation.
    '"a$b c"', '"$b"', '"{$b}{$c}"', '"a{$a[1]}c"', '"{$a[\'key\']}"', '"{$a["key"]}"', '"{$a[$i]}"',
    '"{$a[\'k\'][\'x\']}"', '"$a[0]"', '"$a[1] x"', '"$a[key]"', '"$a[if]"', '"$a[$i]"', '"$a[-3]"',
    '"$a[01]"', '"$a[0x1A]"', '"$a[-0]"', '"$a[1_0]"', '"$a[0][1]"', '"$o->b"', '"$o->b->c"', '"$o->p$b"',
    '"${b}"', '"${\'b\'}"', '"${"b"}"', '"${$name}"', '"\$a"', '"$1"', '"$ x"', '"x$"',
    '"{$a[1]}x{$b}"', '"$b{$c}$b"', '"{$o->b}"', '"${a[1]}"',
    // Heredoc and nowdoc.
    "<<<EOT\nabc \$b\n  xyz\nEOT\n",
    "<<<EOT\na\\tb \\x41 \\\" \"q\" {\$a['key']} \$a[1] \$o->b \\\$b \\\\\nEOT\n",
    "<<<\"EOT\"\n\$b\nEOT\n",
    "<<<'EOT'\na\\tb \$b {\$c}\nEOT\n",
    "<<<EOT\r\nline \$b\r\nEOT\r\n",
    "<<<EOT\nEOT\n",
    "<<<EOT\n\nEOT\n",
    "<<<EOT\nEOTX \$b\nEOT\n",
    "<<<EOT\n  a\n   b\n  EOT\n",
    // Numbers.
    '0x1F', '0777', '0b101', '017.5', '012e3', '1.5', '.5', '1e3', '1E-2', '2.5e+1', '0.1', '0',
    '9223372036854775807', '9223372036854775808', '18446744073709551616', '99999999999999999999999',
    '123456789012345678901234567890', '0x7FFFFFFFFFFFFFFF', '0x8000000000000000', '0xFFFFFFFFFFFFFFFFF',
    '0x1234567890ABCDEF1234', '0x1FFFFFFFFFFFFF7FF', '0777777777777777777777', '01000000000000000000000',
    '07777777777777777777777777', '0b' . str_repeat('1', 63), '0b' . str_repeat('1', 64),
    '0b1' . str_repeat('01', 40), '0b1' . str_repeat('0', 63), '01' . str_repeat('01', 30), '1e999', '1e-999', '1.7976931348623157e308', '4.9e-324',
    '0.30000000000000004', '00', '0x0', '0b0',
];

foreach ($cases as $src) {
    try {
        $v = eval('return ' . $src . ';');
    } catch (ParseError $e) {
        fwrite(STDERR, "not a PHP literal: $src\n");
        continue;
    }
    if (is_int($v)) {
        $out = 'int ' . $v;
    } elseif (is_float($v)) {
        $out = 'float ' . bin2hex(pack('E', $v));
    } else {
        $out = 'string ' . bin2hex((string)$v);
    }
    echo bin2hex($src), ' ', $out, "\n";
}
