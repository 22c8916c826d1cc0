<?php
// The runner of a library case file for the generators: one call per line, a function
// name and literal arguments (blank lines and lines starting with '#' skipped); writes
// "<call> => <token>" per call (tokens.php), "E:<class>" where PHP threw.
// $wrappers maps a function name to the function that answers as the library does
// (for names whose PHP form writes a variable instead of returning). Included, never
// run by itself.
require_once __DIR__ . '/tokens.php';

function run_library_cases(string $case_file, array $wrappers = []): void {
    error_reporting(0);
    foreach (file($case_file, FILE_IGNORE_NEW_LINES) as $line) {
        if ($line === '' || $line[0] === '#') continue;
        if (!preg_match('/^(\w+)\((.*)\)$/s', $line, $m)) {
            fwrite(STDERR, "not a call: $line\n");
            exit(1);
        }
        try {
            $args = eval('return [' . $m[2] . '];');
            $r = tok(($wrappers[$m[1]] ?? $m[1])(...$args));
        } catch (Throwable $e) {
            $r = 'E:' . get_class($e);
        }
        echo $line, ' => ', $r, "\n";
    }
}
