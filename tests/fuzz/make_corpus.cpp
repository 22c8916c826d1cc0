// Writes the seed corpora of the fuzz targets from the test fixtures:
//   fuzz_make_corpus OUT_DIR ARCHIVE_FIXTURES_DIR PHP_FIXTURES_DIR
// makes OUT_DIR/<target>/<seed>. Run by tests/fuzz/make_corpus.sh; the output is
// committed, so seeds change only when this program does.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/zip_reader.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "quickmarkscan/record.hpp"
#include "signatures/cache.hpp"
#include "support/clean_db_writer.hpp"
#include "support/cleaner_list_writer.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/deflate.hpp"
#include "support/fake_cleaner_cloud.hpp"
#include "support/fake_http_server.hpp"
#include "support/job_file_writer.hpp"
#include "support/signature_db_writer.hpp"
#include "support/stored_list_writers.hpp"
#include "support/url_db_writer.hpp"
#include "support/zip_writer.hpp"
#include "utils/base64.hpp"

namespace {

namespace fs = std::filesystem;

// Set once by main before the first seed is written; seed() puts its files below it.
fs::path out_dir;

// Writes one seed, making the target's directory when it is first needed. A seed of the same name
// is replaced, but seeds that are no longer produced stay on disk until someone deletes them. The
// length comes from the view, so NUL bytes inside a seed are kept.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
    const fs::path dir = out_dir / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts the separator between pieces and not after the last, so splitting gives the same list back.
// Empty pieces keep their place: "x", "" and "y" become x, two separators, y. The grouping by
// threes in the merged_config seed depends on that.
std::string joined(const std::vector<std::string>& pieces, char separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// The one specification behind the database seeds. Names and ids line up by position: the cache
// seed in databases() likewise pairs 0x1f with SMW-TST-1-x. The patterns carry doubled backslashes
// only for C++; the database gets single ones.
support::DatabaseSpec fixture_database() {
    support::DatabaseSpec spec;
    spec.lists[support::db_line::FLEX] = {"eval\\(\\$_POST", "eval\\(\\$_GET", "base64_decode\\(\\$_(?:GET|POST)"};
    spec.lists[support::db_line::SUS] = {"shell_exec\\("};
    spec.lists[support::db_line::ADWARE] = {"adserver\\.example"};
    spec.lists[support::db_line::JS] = {"document\\.write\\(unescape"};
    spec.lists[support::db_line::EXCEPT] = {"wp-includes/version\\.php"};
    spec.names = {"SMW-TST-1-x", "SMW-TST-2-x"};
    spec.ids = {"1f", "20"};
    spec.metadata_json = R"({"version":"1.2.3","build_date":"2026-01-01"})";
    return spec;
}

// Builds one archive for each feature of the format, so that a mutation starts close to the branch
// it may reach, and then takes the Deflate64 samples apart for the inflater.
void archives(const fs::path& fixtures) {
    const std::string php(support::samples::PHP_MALWARE);
    std::vector<support::ZipMember> members;
    // One member per compression method, all with the same content. The method number goes into
    // the name, which keeps the names distinct.
    for (const std::uint16_t method : {support::ZIP_STORED, support::ZIP_DEFLATE, support::ZIP_BZIP2,
                                       support::ZIP_LZMA, support::ZIP_ZSTD, support::ZIP_XZ}) {
        members.push_back({.name = "m" + std::to_string(method) + ".php", .content = php, .method = method});
    }
    // The trailing slash is what marks a directory in a ZIP file; it has no content.
    members.push_back({.name = "dir/", .content = ""});
    seed("zip_reader", "methods.zip", support::build_zip(members));
    // With a data descriptor the CRC and sizes follow the member's data, and zip64 widens the size
    // fields. The one-byte comment means that the end record is no longer the last 22 bytes, so a
    // reader has to search backwards for it.
    seed("zip_reader", "descriptor-zip64.zip",
         support::build_zip({{.name = "a.php", .content = php, .method = support::ZIP_DEFLATE,
                              .data_descriptor = true, .zip64 = true}},
                            {.zip64_end = true, .comment = "c"}));
    // Bit 0 of a member's flags marks it as encrypted.
    seed("zip_reader", "encrypted.zip",
         support::build_zip({{.name = "e.php", .content = php, .method = support::ZIP_DEFLATE, .flags = 1}}));
    const std::string nested = support::build_zip({{.name = "inner.zip",
                                                     .content = support::build_zip({{.name = "x.php", .content = php}})}});
    // An end record without a comment is 22 bytes long. Losing 10 leaves its signature and entry
    // counts but removes the central directory's size, its offset and the comment length.
    seed("zip_reader", "truncated.zip", nested.substr(0, nested.size() - 10));

    // The Deflate64 samples, whole for the reader and as bare streams for the
    // inflater (first byte: the harness's chunk size).
    for (const char* name : {"deflate64_mixed.zip", "deflate64_repeat.zip"}) {
        const std::string zip = read_bytes(fixtures / name);
        // Seeded before the archive is opened, so the whole file becomes a seed even when the
        // steps below give up and no bare stream can be cut from it.
        seed("zip_reader", name, zip);
        auto reader = archive::zip::ZipReader::open(archive::zip::Source::from_memory(zip));
        if (!reader || reader->size() == 0) continue;
        auto entry = reader->entry(0);
        if (!entry) continue;
        const std::size_t header = entry->get().local_header_offset;
        // ZIP fields are little-endian: the bytes 05 01 give 5 | 1 << 8 = 261. The casts through
        // unsigned char stop bytes from 0x80 up from being sign-extended.
        const auto le16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
        };
        // The local header has 30 fixed bytes, then the name and the extra field, whose lengths
        // stand at offsets 26 and 28. They must come from this header, as the extra field in the
        // central directory can differ in length. With a 5-byte name and no extra field, data
        // starts 35 bytes after the header.
        const std::size_t data = header + 30 + le16(header + 26) + le16(header + 28);
        const std::string stream = zip.substr(data, entry->get().compressed_size);
        seed("deflate64", std::string(name) + ".stream", std::string(1, '\x3f') + stream);
    }
    // An ordinary Deflate stream for the Deflate64 inflater. Repeating the script three times
    // gives the compressor long matches to refer back to. The leading byte is built with a count,
    // because a "\0" literal would convert to an empty string.
    seed("deflate64", "deflate.stream", std::string(1, '\0') + support::deflate_bytes(php + php + php));
}

// Seeds the same fixture at different depths, since a mutated byte in a compressed or encoded
// layer rarely gets past that layer. The database harness takes the layered file, while
// database_cache starts from the text below the layers.
void databases() {
    const auto spec = fixture_database();
    seed("database", "fixture.db", support::make_database_file(spec));
    seed("database_cache", "fixture.txt", support::database_text(spec));
    // A copy, so that the shorter form with 12 lines and no metadata leaves spec as it was.
    auto short_spec = spec;
    short_spec.line_count = 12;
    short_spec.metadata_json.reset();
    seed("database", "twelve-lines.db", support::make_database_file(short_spec));

    signatures::cache::CacheData data;
    // Patterns in the form the merger produces: delimited by ~ with the flags msi, and holding an
    // empty named group that identifies the entry. The signature_cache harness insists that items
    // it extracts begin with ~. The counts set below agree with the two patterns in list 2 and the
    // one in list 7.
    data.lists[2] = {"~eval\\(\\$_POST(?<X1a2b3c4d>)~msi", "~eval\\(\\$_GET(?<X0badf00d>)~msi"};
    data.lists[7] = {"~shell_exec\\((?<X12345678>)~msi"};
    data.mnemo = {{0x1f, "SMW-TST-1-x"}};
    data.meta = {.version = "1.2.3", .build_date = "2026-01-01"};
    data.count = 2;
    data.count_susp = 1;
    data.hash = std::string(64, 'a');
    const std::string text = signatures::cache::serialize_cache_data(data);
    seed("signature_cache", "fixture.cache", support::make_cache_file(text));
    // The bare text is useful too: the harness also runs its array reader directly on the input
    // bytes, with no base64 or zlib to get through first.
    seed("signature_cache", "fixture.txt", text);
}

void contents() {
    using namespace support::samples;
    const std::string php(PHP_MALWARE);
    seed("php_tokenizer", "malware.php", php);
    // Moves in and out of PHP several times, with three comment styles, an interpolated string, a
    // heredoc and a nowdoc. What follows __halt_compiler is data and need not be readable text.
    seed("php_tokenizer", "mixed.php",
         "<html><?php /* c */ $a = \"x{$b}\" . 'y'; // line\n# hash\n$h = <<<EOT\nbody $a\nEOT;\n"
         "echo <<<'N'\nraw\nN;\n?>tail<?= 0x1F ?><?php __halt_compiler(); binary\x01\x02");
    seed("php_lexer", "malware.php", php);
    // Interpolation in its simple and braced forms, then number edge cases: 0128 has a digit that
    // octal lacks, and 9223372036854775808 is one above the largest signed 64-bit integer. The
    // heredoc closed by an indented Q tests removal of indentation, and the last string never
    // closes.
    seed("php_lexer", "strings.php",
         "<?php $a = \"x{$b['k'][1]}y$c[0] $c[-1] $c[key] $d->e ${f} ${'g'} ${$h[0]} {$i[ 1 ]}\\u{1F600}\\x41\\101\";\n"
         "$s = 'q\\'z'; $t = `ls $x`; $n = 0x1F + 0777 + 0b1 + 1.5e3 + .5 + 0128 + 9223372036854775808;\n"
         "echo <<<EOT\nbody $a[1] {$b} \\t\nEOT;\n$w = <<<'N'\nraw $x\nN;\n$u = <<<\"Q\"\n$q\n  Q\n;"
         "?>html<?= $z ?>tail<? __HALT_COMPILER(); junk \"unterminated");
    // With no opening tag the whole text is plain output. The harness lexes it again behind "<?php
    // ", and then the same bytes are read as code.
    seed("php_lexer", "no_tag.php", "\xEF\xBB\xBF<div> $a = f(1); # c\n /* open </script>\n");
    // The length must be given because the text contains NULs: a 2-byte mark and 11 units of 2
    // bytes make 24. The unit AC 20 is U+20AC, which has no single-byte form in UTF-8 or ASCII.
    seed("php_lexer", "utf16.php", std::string("\xFF\xFE<\0?\0p\0h\0p\0 \0$\0a\0=\0\xAC\x20;\0", 24));
    seed("php_parser", "malware.php", php);
    // Mixes precedence cases with broken code such as an unclosed call and a stray brace, since
    // the parser has to return statements for any token list. The backslash in ?\?= keeps C++ from
    // seeing a trigraph; the seed itself holds the PHP operator.
    seed("php_parser", "expressions.php",
         "<?php $a = -2 ** 2 . $b ?? $c ?: !$d instanceof \\A\\B; [$x, , [$y]] = f(...$z, 1,);\n"
         "$o->class->m()[0]{1}::$p; Foo::bar(1) + new \\A\\B(2) - new new C; $$$v = ${'w'} ?\?= (int)@$q;\n"
         "{ eval($c); assert($d, 'm'); } list(, $l) = $r; $t = $u ? $v : ($w ? 1 : 2); print $a and $b;\n"
         "f(1; g(); } ((((1)))); $s **= 3; define('K', 1, true); isset($a, $b) && empty($c) || exit(1);");
    // Covers both the brace and the colon forms of the control statements, and rarer spellings: a
    // case ended by a semicolon, a method named list, trailing commas in parameter and use lists,
    // and a union of exception types in a catch.
    seed("php_parser", "statements.php",
         "<?php namespace A\\B; use C\\D; const K = 1; l: goto l; echo 1, 2; global $g, ${'h'}; static $s = 1, $t;\n"
         "if ($a): $b; elseif ($c): else: endif; if ($a) {} else if ($b) $c; else {}\n"
         "while ($a): break; endwhile; do { continue 2; } while (0); for ($i = 0, $j; $i < 3; $i++): endfor;\n"
         "foreach ($a as $$k => &$$v) {} switch ($a) { case 1; default: } try {} catch (\\A\\B | C $e) {} finally {}\n"
         "function &f(?int $a, A|B &$b = [1], ...$c,): ?\\R { return; } $c = static function ($x) use (&$y,) {};\n"
         "abstract class C extends \\P implements I { use T { f as g; } private static ?int $n = 1, $m; const X = 2;\n"
         "var $v; abstract protected function f(); public function list(): static {} }\n"
         "interface I { function f(); } trait T {} create_function('$a', 'return $a;'); unset($u) ?>h<?php exit;");
    seed("normalize", "malware.php", php);
    seed("normalize", "suspicious.php", PHP_SUSPICIOUS);
    seed("normalize", "adware.html", HTML_ADWARE);
    seed("normalize", "js.js", JS_MALWARE);
    // The same letters written in several ways: chr() with decimal 101, hexadecimal 0x76 and octal
    // 0141 gives e, v and a, and the two string escapes both give l. URL and HTML encodings
    // follow. The title hides a Cyrillic letter among Latin ones, and a second byte-order mark
    // sits in mid-text.
    seed("normalize", "encodings.php",
         "\xEF\xBB\xBF<?php $f = chr(101).CHR( 0x76 ).chr(0141) . \"\\x6c\\154\"; %65%76 &#101;&amp;v"
         " 'ev'.'al' @ $GLOBALS['x']<title>P\xD0\xB0yPal</title>\xEF\xBB\xBF\r\n<? php\t\t echo 1;");
    // 12 bytes: the 2-byte mark and five UTF-16 units. The explicit length keeps the NULs.
    seed("normalize", "utf16.txt", std::string("\xFF\xFE<\0?\0p\0h\0p\0", 12));
    // Edge cases of entity decoding: 1114112 is 0x110000, one past the last code point, and D800
    // is a surrogate, so neither is a character. Mu and mu differ only in case. The literal is
    // split before "al" because C++ would otherwise read the a as another digit of the \xA1
    // escape.
    seed("html_entities", "entities.html",
         "&#101;&#x76;&amp;&lt;&nbsp;&Mu;&mu;& amp ;&#1114112;&#xD800;&unknown;&#65 ;&&;"
         "<title>\xD0\xA0\xD0\xB0y\xCE\xA1" "al</title>");

    const std::string code = "echo 'payload';";
    // One payload in three wrappers. gzinflate expects raw Deflate data, while gzuncompress
    // expects a zlib header and checksum, which is why the third stream asks for window_bits 15.
    seed("base64_expand", "wrappers.php",
         "<?php eval(base64_decode('" + utils::base64::encode(code) + "'));\n"
         "eval(gzinflate(base64_decode('" + utils::base64::encode(support::deflate_bytes(code)) + "')));\n"
         "eval(gzuncompress(base64_decode(\"" +
             utils::base64::encode(support::deflate_bytes(code, {.window_bits = 15})) + "\")));\n");
    const std::string inner = "eval(base64_decode('" + utils::base64::encode(code) + "'));";
    // Two layers: inflating the outer one gives another eval of base64 text, so the expander has
    // to look again at its own result to reach the payload.
    seed("base64_expand", "nested.php",
         "eval(gzinflate(base64_decode('" + utils::base64::encode(support::deflate_bytes(inner)) + "')));");
}

void inputs() {
    // Lines that differ in how they can go wrong: surrounding spaces, an empty line, a missing
    // file, a relative path, and two bytes that are not valid UTF-8.
    seed("listing", "paths.txt", "/etc/hostname\n  /tmp  \n\n/no/such/file\nrelative/path\n\xff\xfe\n");
    seed("listing", "base64.txt",
         utils::base64::encode("/etc/hostname") + "\n" + utils::base64::encode("/tmp") + "\nnot base64!\n");
    seed("feature_flags", "list.json", R"(["cloud_only_scan", "cis_upload"])");
    // The three seeds give three JSON shapes: a bare array of names, an object with flags and
    // params, and a plain map. The map runs through the JSON value types, so each kind of
    // conversion to a flag has a starting point.
    seed("feature_flags", "flags.json", R"({"flags": ["cloud_only_scan"], "params": {"cis_upload": ["4", "x"]}})");
    seed("feature_flags", "map.json",
         R"({"a": true, "b": 0, "c": "yes", "d": null, "e": [1], "f": {}, "g": 1.5, "params": {"a": []}})");
    const std::vector<std::string> scan = {"--path", "/var/www", "--mode", "smart", "--deobfuscate",
                                           "--with-suspicious", "--max-size", "1000000"};
    // Arguments are joined by NUL, the one byte that a real command-line argument cannot contain,
    // so spaces and line breaks inside an argument would survive.
    seed("command_line", "scan.args", joined(scan, '\0'));
    seed("command_line", "help.args", "--help");
    seed("command_line", "bad.args", joined({"--mode", "x", "--no-such-option"}, '\0'));
}

void patterns() {
    // Entries come before the NUL and subjects after it. Merging must not disturb group numbers:
    // a(b)(c)\2 matches abcc only while \2 still means its own second group, and (?1) has the same
    // need. The quoted, case-sensitive and counted entries test that factoring out a shared prefix
    // does not cut through a construct.
    seed("pattern_merger", "prefixes.txt",
         joined({"eval\\(\\$_POST", "eval\\(\\$_GET", "EVAL\\(base64", "a(b)(c)\\2", "a(b)(d)\\2", "abc{2}y", "abcx",
                 "\\Qa(b\\E1", "(?-i)xAb", "p(a)(?1)x"},
                '\n') +
             '\0' + joined({"eval($_POST", "Eval($_get", "abcc", "abdd", "abccy", "a(b1", "xAb", "paax"}, '\n'));
    // In these three seeds the first line is a pattern and the lines after it are texts it
    // matches. EVAL ($_get) matches only through the i flag and the optional space.
    seed("literal_extractor", "eval.txt", "~\\beval\\s*\\(\\s*\\$_(?:POST|GET)~msi\n@eval($_POST['x'])\nEVAL ($_get)\n");
    seed("literal_extractor", "alternatives.txt",
         "~(?:base64_decode|gzinflate|str_rot13)\\s*\\(~msi\nx=base64_decode($y)\nGZINFLATE (\n");
    // A pattern without the ~ delimiters and flags.
    seed("literal_extractor", "bare.txt", "document\\.write\\(unescape\ndocument.write(unescape('%3C'))\n");
}

// The interpreter's seeds: the layered obfuscation samples, and small scripts that
// reach its statements, calls, classes, captured code and limits.
void scripts(const fs::path& php_fixtures) {
    // Paths are gathered first and written afterwards. The directory's order is unspecified but
    // does not matter, as each sample becomes a file of its own.
    std::vector<fs::path> samples;
    for (const auto& entry : fs::directory_iterator(php_fixtures)) {
        // The generator is not a sample: it writes them.
        if (entry.path().extension() == ".php" && entry.path().filename() != "gen_layers.php") {
            samples.push_back(entry.path());
        }
    }
    // The prefix keeps a fixture called eval.php, for example, from overwriting the hand-written
    // seed of that name below.
    for (const auto& path : samples) seed("php_interpreter", "layer_" + path.filename().string(), read_bytes(path));

    const std::string code = "echo 'payload';";
    // Calls in many forms: by reference, with defaults, variadic, by name, closures and arrow
    // functions. The first call has $a = 3, $c = 4 and two extra arguments, so it returns 3 * 4 +
    // 2 = 14 and appends 3 to $x. g(50) recurses to a moderate depth.
    seed("php_interpreter", "functions.php",
         "<?php function f($a, &$b, $c = 2, ...$r) { static $n = 0; $n++; $b .= $a; return $a * $c + count($r); }\n"
         "$x = ''; echo f(3, $x, 4, 5, 6), $x; function g($n) { return $n <= 0 ? 0 : $n + g($n - 1); } echo g(50);\n"
         "$k = 'strrev'; echo $k('abc'), call_user_func('str_rot13', 'nop'), call_user_func_array('implode', [',', [1, 2]]);\n"
         "$c = function ($v) use (&$x) { $x .= $v; return strtoupper($v); }; echo $c('q'), $x;\n"
         "$m = fn($v) => $v . '!'; echo implode('|', array_map($m, ['a', 'b']));\n"
         "register_shutdown_function('printf', '%s-%05d', 'end', 42); echo sprintf('%x %b %o %e', 255, 5, 8, 1.5);\n");
    // Contrasts self, static and parent, and runs constructors, destructors and __toString.
    // Classes A and B extend each other, so a walk up the parents has no natural end.
    seed("php_interpreter", "classes.php",
         "<?php interface I { function run(); }\n"
         "abstract class Base implements I { const K = 'k'; protected static $count = 0; public $key;\n"
         "  function __construct($key) { $this->key = $key; self::$count++; static::hook(); }\n"
         "  static function hook() {} abstract function run(); function __destruct() { echo 'bye'; } }\n"
         "class Decoder extends Base { private $t = [];\n"
         "  function run() { $this->t[] = base64_decode($this->key); return $this->t[0] . parent::K . static::K; }\n"
         "  static function make($k) { return new static($k); } function __toString() { return 'D'; } }\n"
         "$d = Decoder::make('ZXZhbA=='); echo $d->run(), $d, Decoder::K, get_class($d), $d instanceof I;\n"
         "class A extends B {} class B extends A {} $o = new stdClass; $o->p = [1]; $o->p[] = 2; echo count($o->p);\n");
    // Code that arrives as a string through eval, assert, create_function and the /e modifier. The
    // string in $e evaluates itself, so only a limit ends that recursion. The last eval receives
    // code that does not parse.
    seed("php_interpreter", "eval.php",
         "<?php $s = base64_decode('" + utils::base64::encode(code) + "'); eval($s); eval('$z = 1; eval(\"$z++;\");');\n"
         "eval(gzinflate(base64_decode('" + utils::base64::encode(support::deflate_bytes(code)) + "')));\n"
         "assert('print 1;'); $f = create_function('$a', 'return $a . 1;'); echo $f('x');\n"
         "$e = 'eval($e);'; eval($e);\n"
         "echo preg_replace('/(\\w+)/e', 'strtoupper(\"$1\")', 'ab cd');\n"
         "echo preg_replace_callback('~[a-z]~', function ($m) { return ord($m[0]); }, 'a1b');\n"
         "eval(str_rot13('rpub 1;')); eval('?>' . '<?php echo 2;'); eval('syntax error (');\n");
    // The goto loop leaves $i at 5, and case 5 falls through to print fivesix. The for loop prints
    // 0, 2, 4 and 6, then breaks at 8. The destructuring gives $r = 3 and $s = 1. The final while
    // never ends, so a limit has to stop the script.
    seed("php_interpreter", "control.php",
         "<?php $i = 0; a: $i++; if ($i < 5) goto a; echo $i;\n"
         "for ($j = 0; $j < 10; $j++) { if ($j % 2) continue; if ($j > 6) break; echo $j; }\n"
         "while (true) { do { break 2; } while (0); } switch ($i) { case 5: echo 'five'; case 6: echo 'six'; break; default: }\n"
         "try { throw new Exception('e'); } catch (Exception $e) { echo $e->getMessage(); } finally { echo 'f'; }\n"
         "foreach (['a' => 1, 'b' => [2, 3]] as $k => $v) { echo $k, is_array($v) ? count($v) : $v; }\n"
         "list($p, list(, $q)) = [1, [2, 3]]; [$r, $s] = [$q, $p]; echo $r <=> $s, $p ?? 'n', $u ?? 'u', $p ?: 'e';\n"
         "ob_start(); echo 'buffered'; $b = ob_get_clean(); echo strlen($b); while (1) {}\n");
    // $e holds a reference to itself, so copying or walking it must not follow the cycle forever.
    // The 2000-element array and the 80000-byte string put weight on the memory accounting.
    seed("php_interpreter", "arrays.php",
         "<?php $a = range(1, 20); shuffle($a); sort($a); rsort($a); usort($a, function ($x, $y) { return $x - $y; });\n"
         "$b = array_filter($a, function ($v) { return $v & 1; }); array_walk($b, function (&$v, $k) { $v = $v * 2; });\n"
         "$c = array_merge($a, $b, ['k' => 'v']); ksort($c); echo implode(',', array_keys($c)), json_encode($c);\n"
         "$d = unserialize(serialize(['x' => [1, 2.5, true, null, 'y']])); var_dump($d); print_r(array_flip(['a', 'b']));\n"
         "$e = []; $e[] = &$e; $f = [$e]; $g = array_fill(0, 2000, 'x'); $h = str_repeat('ab', 40000);\n"
         "$s = 'abc'; $s[1] = 'X'; echo $s, $s[-1], $s{0}, substr_count($h, 'ab'), strtr('abc', ['a' => 'b', 'b' => 'a']);\n"
         "$x = [[[[[[1]]]]]]; echo $x[0][0][0][0][0][0], max([1, 5, 3]), array_sum([1, 2]), in_array('2', [1, 2]);\n"
         "echo pack('NnC*', 1, 2, 65, 66), bin2hex(md5('a', true)), crc32('abc'), sha1(''), strrev(chr(200) . \"\\0\");\n");
    // Names built at run time: with $n = 'v', $$n sets $v and ${'x' . $n} sets $xv. Twenty
    // doublings turn one byte into 2^20 = 1048576. The last calls ask for files, environment and
    // time, which belong to the host and not to the script.
    seed("php_interpreter", "globals.php",
         "<?php $GLOBALS['t'] = ['ev', 'al', 'base64_decode']; function w() { global $t; return $GLOBALS['t'][0] . $t[1]; }\n"
         "$n = 'v'; $$n = 'w'; ${'x' . $n} = 3; echo $v, $xv, w(), $_GET['a'], $_SERVER['HTTP_HOST'], __FILE__, __LINE__;\n"
         "extract(['q' => 1]); parse_str('a=1&b[]=2', $out); echo $q, $out['b'][0]; define('C', 'c'); echo C, constant('C');\n"
         "$str = 'x'; for ($i = 0; $i < 20; $i++) { $str .= $str; } echo strlen($str); echo file_get_contents('/etc/passwd');\n"
         "echo sys_get_temp_dir(), getenv('HOME'), time() > 0, mt_rand(1, 1), ini_get('memory_limit'), phpversion();\n");
}

// Resident job files and the cleaner's inputs. The first byte of a job file, list or
// cleaning database seed selects what the harness reads it as.
void jobs_and_lists() {
    // The second path has a space in a directory name, so splitting on blanks would break it.
    const std::vector<std::string> files = {"/var/www/a.php", "/home/u/public_html/wp-content/up loads/b.php"};
    const std::string job = support::job_file_text(files, {"/var/www/a.php.new", "/tmp/b"});
    seed("job_file", "upload.json", std::string(1, '\0') + support::job_file_text(files));
    seed("job_file", "upload-dest.json", std::string(1, '\0') + job);
    seed("job_file", "notify.json", std::string(1, '\1') + support::job_file_text({"/srv/site/index.php"}));
    // Loses its last three bytes, like a file read while it is still being written.
    seed("job_file", "unfinished.json", std::string(1, '\0') + job.substr(0, job.size() - 3));
    // Written by hand to put a list entry that is not base64, and an empty one, beside a good
    // path.
    seed("job_file", "array-form.json",
         std::string(1, '\1') + "[[\"" + utils::base64::encode(files[0]) + "\", \"not base64!\"], [\"\"]]");

    using purivo::input::InputEntry;
    // Paths chosen to trouble list formats: a comma with quotes, a line break and a leading space.
    // They test CSV quoting, JSON escaping and trimming.
    const std::vector<InputEntry> entries = {{"/var/www/a.php", 0},
                                             {"/var/www/js/x.js", 1},
                                             {"/var/www/with,comma \"quoted\".php", 4},
                                             {"/var/www/two\nlines.html", 3},
                                             {" /var/www/lead space.php", 5}};
    // An unencoded list has one path per line and could not carry the path with a line break, so
    // that seed uses simple paths.
    const std::vector<InputEntry> plain = {{"/var/www/a.php", 0}, {"/var/www/b.php", 0}};
    seed("cleaner_input", "plain.txt", std::string(1, '\0') + support::cleaner_plain_list(plain, false) + "\r\n  \n");
    // The base64 seeds use the selector of their format plus 4: 4 for the plain list here and 6
    // for JSON below. The added !! line is not base64.
    seed("cleaner_input", "plain-base64.txt", std::string(1, '\4') + support::cleaner_plain_list(entries, true) + "!!\n");
    seed("cleaner_input", "report.csv", std::string(1, '\1') + support::cleaner_csv_list(entries));
    // Hand-written rows: a comment line, a space after the comma, short kind names, a row with no
    // comma, an unknown kind and a CRLF ending.
    seed("cleaner_input", "kind-path.csv",
         std::string(1, '\1') + "# kind,path\njs_malware, /var/www/x.js\np,/var/www/a.php\ns,/var/www/skip.php\n"
                                "no comma\nunknown,/var/www/c.php\r\n");
    seed("cleaner_input", "report.json", std::string(1, '\2') + support::cleaner_json_list(entries));
    // Objects name their path under fn or f. The list also holds a number where a path belongs and
    // a repeated path.
    seed("cleaner_input", "objects.json",
         std::string(1, '\2') + R"({"p": [{"fn": "/a.php"}, {"f": "/b.php"}, 7, "/a.php"], "j": ["/c.js"], "x": []})");
    seed("cleaner_input", "base64.json", std::string(1, '\6') + support::cleaner_json_list({{utils::base64::encode(
                                                                                                "/var/www/\u00e9.php"),
                                                                                            2}}));
    seed("cleaner_input", "array-root.json", std::string(1, '\2') + "[\"/a.php\"]");

    // A metadata line and five records. Masks appear both as names and as a regular expression.
    // The last two records carry an unusual type, 9, and a pattern whose group never closes, so
    // good and doubtful records stand side by side.
    const std::string clean_text =
        support::clean_db_metadata_line(R"({"version":"4.5.6"})") + "\n" +
        support::clean_db_text({
            {.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(@<v>@\);)",
             .replacement = ""},
            {.id = "JS-INJ-12-js.iframe", .mask = "MENDRA_JS", .type = "1", .pattern = R"(<iframe src=@<id>@>)"},
            {.id = "HTML-SPAM-3-links", .mask = R"(\.(html?|tpl)$)", .type = "3", .pattern = "casino@<d>@"},
            {.id = "PHP-BAD-4-type", .mask = "MENDRA_ANY", .type = "9", .pattern = "x"},
            {.id = "PHP-BAD-5-regex", .mask = "MENDRA_SS", .type = "4", .pattern = "(unclosed"},
        });
    // The same text goes out under selectors 0, 1 and 2; the third is packed as a database file
    // first.
    seed("clean_database", "text.tsv", std::string(1, '\0') + clean_text);
    seed("clean_database", "standard.tsv", std::string(1, '\1') + clean_text);
    seed("clean_database", "file.db", std::string(1, '\2') + support::clean_db_file_bytes(clean_text));
    seed("clean_database", "all-bad.tsv",
         std::string(1, '\0') + support::clean_db_text({{.id = "X", .mask = "(", .pattern = "a"},
                                                        {.id = "Y", .type = "7", .pattern = "b"}}) +
             "\nshort\tline\n");

    // After the written entries come raw lines: an id that is not a number, blanks, a signed id
    // with spaces around it, an id of 11 digits that exceeds 32 bits, and a line with nothing
    // before the hyphen. Entry 9 has a pattern that does not compile.
    seed("url_database", "black.db",
         support::url_db_text({{7, "//bad\\.example"}, {8, "evil\\.test/path"}, {9, "(unclosed"}, {10, "cdn\\.example"}}) +
             "x-y\n\n  +4-b\\.example  \n12345678901-toolong\n-5\n");
}

// The stored lists and configuration: what the writers make, hand-edited and damaged
// forms, and the pieces the harnesses' round trips take apart.
void stored_lists() {
    // The first two sections hold the keys that the harness asks for on every input, so lookups
    // succeed from the start. The note value has a colon and outer spaces, which a plain split and
    // trim would mangle.
    seed("merged_config", "agent.conf",
         support::merged_config_of({{"MALWARE_SCANNING", {{"resident_cloudscan_timeout", "30"}, {"hyperscan", "true"}}},
                                    {"MALWARE_SCAN_INTENSITY", {{"io_pacing", "auto"}, {"note", " a: b "}}}}));
    // What a person might leave behind: a key above any section, CRLF, tabs, a space before the
    // colon, mixed quoting, a key with no colon, and a comment byte that is not UTF-8.
    seed("merged_config", "hand_edited.conf",
         "stray: above\r\nMALWARE_SCANNING:\r\n\tresident_cloudscan_timeout :'45'\r\n# c\xe9\n"
         "MALWARE SCAN:\n  io_pacing: off\nMALWARE_SCAN_INTENSITY:\n  io_pacing\n  io_pacing: \"\"low\"\"\n");
    // The harness reads the pieces as five (section, key, value) entries. A/k occurs twice, and
    // the first value must win. The last two have odd names: B: contains the separator, and the
    // section after it is a single no-break space.
    seed("merged_config", "entries.bin",
         joined({"MALWARE_SCANNING", "resident_cloudscan_timeout", "30", "A", "k", "  spaced: value  ", "A", "k",
                 "second", "B:", "x\ty", "", "\xc2\xa0", "k", "v"},
                '\0'));

    // Digests are filed by their first byte, so a and b share bucket 1 while c goes to bucket
    // 0xfe. Within bucket 1, a sorts before b because its second byte is 01 against ff.
    const std::string a(20, '\x01');
    const std::string b = std::string("\x01") + std::string(19, '\xff');
    const std::string c = std::string("\xfe") + std::string(19, '\x00');
    // The digests are passed out of order, and the extra text is shorter than one 20-byte record.
    seed("whitelist_db", "three.db", support::whitelist_db_of({b, a, c}, "trailing"));
    seed("whitelist_db", "empty.db", support::whitelist_db_of({}));
    std::string unsorted = support::whitelist_db_of({a, b});
    // The header takes 1024 bytes, and a and b are the only records after it. Swapping the two
    // 20-byte ranges puts b first, so bucket 1 is out of order while the sizes in the header still
    // hold.
    std::swap_ranges(unsorted.begin() + 1024, unsorted.begin() + 1044, unsorted.begin() + 1044);
    seed("whitelist_db", "unsorted.db", unsorted);
    std::string past_end = support::whitelist_db_of({a});
    // Sets the low byte of the size of bucket 0xfe, at 4 bytes per bucket. The header then
    // promises 20 + 20 = 40 bytes, but only the 20 of a follow, so the load has to fail.
    past_end[4 * 0xfe] = 20;
    seed("whitelist_db", "past_end.db", past_end);
    // 24 bytes short of the 1024-byte header.
    seed("whitelist_db", "short.db", std::string(1000, '\0'));

    const std::string sha(64, 'a');
    // The first digest is listed twice, and one entry is neither lower case nor of digest length.
    seed("ignore_hashes", "list.txt", support::ignore_hash_list_of({sha, std::string(64, 'b'), "ABCDEF", sha}));
    // A byte-order mark, CRLF, an indented comment, a tab and trailing space around a digest, and
    // a line holding only U+2003, which counts as blank only if Unicode spaces are trimmed.
    seed("ignore_hashes", "hand_edited.txt", "\xef\xbb\xbf" + sha + "\r\n  # note\n\t" + std::string(64, 'c') +
                                                 " \n\xe2\x80\x83\n#x\n");
    // The lone byte E9 is not valid UTF-8, and one such line makes the whole list fail, including
    // the good digest before it.
    seed("ignore_hashes", "latin1.txt", sha + "\ncaf\xe9\n");

    seed("ignore_paths", "list.txt",
         support::ignore_path_list_of({"/home/u/public_html", "/var/www/u/wp-config.php", "/tmp/../etc/./x"}));
    // Paths in plain text, with dot-dot parts, doubled slashes, a trailing dot and the root
    // itself.
    seed("ignore_paths", "plain.txt", "/home/u/public_html\n/no-such-dir/../y\n/proc/self/x\n//a//b/.\n/\n");
    // Base64 faults of different kinds: missing padding, unused bits that are not zero, a
    // character outside the alphabet, and a stray byte before good text. The last line has no line
    // break, and the harness reads the list again with a cap at half its size.
    seed("ignore_paths", "damaged.txt", "# c\n\nL2E\nL2F=\nL2!h\n\xff" + utils::base64::encode("/x") + "\n" +
                                            utils::base64::encode("/cut/by/the/cap"));

    namespace record = quickmarkscan::record;
    // One record is changed step by step, and each seed captures its state at that moment, so
    // moving a line changes the seeds after it.
    record::QuickmarkScanRecord rec;
    // A fixed value and not the clock, so that repeated runs write identical bytes.
    rec.timestamp = 1767225600;
    rec.verdict = quickmarkscan::verdict::Verdict::RX_MALWARE;
    rec.sha256.fill(0xab);
    rec.signature = record::QuickmarkScanRecord::signature_field("SMW-TST-1-x-long");
    rec.snippet = "eval($_POST['x']);";
    rec.identity = record::RecordIdentity{0x1122334455667788ULL, 4242};
    seed("rescan_record", "identity.rec", rec.serialize());
    // Without an identity the trailer is left out, and the value ends with the snippet.
    rec.identity.reset();
    seed("rescan_record", "plain.rec", rec.serialize());
    rec.verdict = quickmarkscan::verdict::Verdict::RX_SUSPICIOUS;
    rec.signature = record::QuickmarkScanRecord::signature_field(record::CLOUD_MARKER);
    rec.snippet.clear();
    rec.identity = record::RecordIdentity{1, 2};
    seed("rescan_record", "cloud.rec", rec.serialize());
    std::string bad_verdict = rec.serialize();
    // Byte 8 is where the harness looks for the verdict. The rest of the record stays intact, so a
    // failure to decode can only come from this byte.
    bad_verdict[8] = 15;
    seed("rescan_record", "bad_verdict.rec", bad_verdict);
    // One byte less than the header, the longest value that is too short.
    seed("rescan_record", "short.rec", rec.serialize().substr(0, record::HEADER_LEN - 1));
}

// The cloud services' answers as the fakes write them, against the request the
// harnesses read them for: four digests of 64 'a', 'b', 'c' and 'd'.
void cloud_answers() {
    seed("cis_response", "black.json", support::cis_answer("SMW-CIS-BLACK"));
    seed("cis_response", "injection.json", support::cis_answer("", "SMW-CIS-INJ"));
    seed("cis_response", "both.json", support::cis_answer("SMW-CIS-BLACK", "SMW-CIS-INJ"));
    seed("cis_response", "clean.json", support::cis_answer(""));

    namespace wire = support::cloudonly_wire;
    // Cuts off the frame header, so that a seed can start at the payload decoders without a valid
    // header in front.
    const auto without_header = [](const std::string& frame) { return frame.substr(cloudonly::protocol::HEADER_LEN); };
    const std::string submitted = wire::submit_resp(wire::make_id(1), 3, {{1, 1}, {4, 3}}, 250);
    const std::string polled = wire::poll_resp(2, {{0, 2, "SMW-CO-BLACK"}, {1, 3, "SMW-CO-INJ"}, {2, 0, ""}, {3, 6, "x"}});
    const std::string failed = wire::error_frame(4, "overloaded, retry later");
    const std::string cancelled = wire::cancel_resp(1, 7);
    seed("cloudonly_frame", "submit_resp.bin", submitted);
    seed("cloudonly_frame", "poll_resp.bin", polled);
    // An answer with no results, beside the one above that carries four.
    seed("cloudonly_frame", "poll_pending.bin", wire::poll_resp(0, {}));
    seed("cloudonly_frame", "error.bin", failed);
    seed("cloudonly_frame", "cancel_resp.bin", cancelled);
    seed("cloudonly_frame", "submit_resp.payload", without_header(submitted));
    seed("cloudonly_frame", "poll_resp.payload", without_header(polled));
    seed("cloudonly_frame", "error.payload", without_header(failed));
    const std::array<std::uint8_t, 32> digest{0xab, 0xcd};
    const std::string php(support::samples::PHP_MALWARE);
    // The view borrows the digest and the script text, so both locals must live until the encoder
    // below has copied them into its output.
    const cloudonly::protocol::FileView file{
        .path = "/w/a.php",
        .sha256 = &digest,
        .content = std::span(reinterpret_cast<const std::uint8_t*>(php.data()), php.size()),
        .size = php.size()};
    // The only request among these frames. It is built in two steps, payload and then frame, with
    // the protocol's own encoder and not with the test writers.
    const auto inner = cloudonly::protocol::encode_scan_submit_inner_borrowed(wire::make_id(9), std::span(&file, 1));
    const auto submission = cloudonly::protocol::frame(cloudonly::protocol::MSG_SCAN_SUBMIT, 0, inner);
    seed("cloudonly_frame", "scan_submit.bin", std::string(submission.begin(), submission.end()));

    // The numbers are positions in the request's four digests, 0 to 3. Each position is used, and
    // 3 appears both as extended white and as vulnerable.
    seed("cloud_hash_lookup", "found.json",
         support::hash_lookup_answer({.white = {0},
                                      .white_extended = {3},
                                      .black = {{1, "SMW-HASH-BLACK"}},
                                      .injection = {{2, "SMW-HASH-INJ"}},
                                      .vulnerable = {{3, {"CVE-2026-0001", "17"}}}}));
    seed("cloud_hash_lookup", "nothing.json", support::hash_lookup_answer({}));
    // Positions 9 and 7 lie outside a request of four digests, next to the valid position 0.
    seed("cloud_hash_lookup", "beyond.json",
         support::hash_lookup_answer({.white = {9}, .black = {{0, "SMW-HASH-BLACK"}, {7, "SMW-HASH-FAR"}}}));

    const std::vector<std::string> digests = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                                              std::string(64, 'd')};
    // The leading character is one selector byte: 0 for a hash check, 1 for a clean lookup. The
    // second digest is listed without a signature name, and the third turns up in two lists, once
    // with no identifiers.
    seed("cleaner_cloud", "hash_check.json",
         '\0' + support::hash_check_reply(digests, {{digests[0], "SMW-CAS-BLACK"}, {digests[1], std::nullopt}},
                                          {digests[2]}, {{digests[3], {"CVE-2026-0002"}}, {digests[2], {}}}));
    seed("cleaner_cloud", "hash_check_empty.json", '\0' + support::hash_check_reply(digests, {}, {}, {}));
    // The first digest appears in both maps with different hashes, the second only in the latter.
    seed("cleaner_cloud", "clean_lookup.json",
         '\1' + support::clean_lookup_reply(digests, {{digests[0], std::string(64, 'f')}},
                                            {{digests[0], std::string(64, 'e')}, {digests[1], std::string(64, '0')}}));
    seed("cleaner_cloud", "clean_lookup_empty.json", '\1' + support::clean_lookup_reply(digests, {}, {}));
}

}  // namespace

// Needs exactly three arguments and returns 2 with a usage line otherwise. The output directory
// must be set before the first group runs, since seed() reads it; the groups themselves do not
// depend on one another.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUT_DIR ARCHIVE_FIXTURES_DIR PHP_FIXTURES_DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    archives(argv[2]);
    databases();
    contents();
    inputs();
    patterns();
    scripts(argv[3]);
    jobs_and_lists();
    stored_lists();
    cloud_answers();
    return 0;
}
