<?php
// Golden output of small scripts made of echo statements and inline HTML, for the
// lexer's tests of open and close tags:
//   php tests/php_vm/golden/gen_lexer_output.php > tests/php_vm/golden/lexer_output.txt
// Each output line is one script: the hex of its source, then the hex of what PHP
// prints when it runs it (an empty output is written as "-"). Every script here gives
// the same output in PHP 7.4 and in the PHP 8 that generates the file.
error_reporting(0);

$scripts = [
    "<?php echo 1; ?>hello<?php echo 2;",
    "<?php echo 1 ?>\nx",
    "<?php echo 1 ?>\r\nx",
    "<?php echo 1;?>\n",
    "<?php echo 1 ?>\n\nx",
    "lead<?php echo 1;",
    "<?= 'a' ?>b<?= 'c';",
    "<?php echo 'a'; ?>b<?= 'c' ?>",
    "<?php echo 1; // c ?>x",
    "<?php echo 1; # c ?>y",
    "<?php echo 1; /* ?> */ echo 2;",
    "<?php echo 'a' ?>",
    "<?php echo <<<EOT\nx\nEOT;\n?>y",
    "<?php echo 'a', 'b' . 'c', 3; ?><?php echo 4;",
    "<?php ?>a<?php ?>b",
];

foreach ($scripts as $src) {
    ob_start();
    try {
        eval('?>' . $src);
    } catch (ParseError $e) {
        ob_end_clean();
        fwrite(STDERR, "not a PHP script: $src\n");
        continue;
    }
    $out = ob_get_clean();
    echo bin2hex($src), ' ', $out === '' ? '-' : bin2hex($out), "\n";
}
