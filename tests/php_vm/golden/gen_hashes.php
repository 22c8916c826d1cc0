<?php
// Golden outputs of PHP's own hash, checksum, compression and cipher functions, for
// the differential test of the sandbox's library (library_hashes_golden_test.cpp). Run
// by hand with Debian's php-cli, never by the tests:
//   php tests/php_vm/golden/gen_hashes.php > tests/php_vm/golden/hashes.txt
// The calls are those of hashes_cases.txt (format in library_cases.php).
require __DIR__ . '/library_cases.php';

// PHP has no compress(); the library's is gzcompress under a second name.
run_library_cases(__DIR__ . '/hashes_cases.txt', ['compress' => 'gzcompress']);
