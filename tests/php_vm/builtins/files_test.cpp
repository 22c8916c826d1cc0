// The fake host's files, streams and array pointers, driven through the registry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/metered_run.hpp"

namespace builtins_files_test {

using namespace builtins_test_support;

// Drives the file, stream and array pointer builtins with calls whose order matters. The source
// text passed to ScriptRun is the content of the one readable file, reached through a path ending
// in /file.php or through the integer handle 1. A run holds the stream position, a flag that a
// seek has happened and the array positions; run_sequences() opens a new run for each sequence, so
// no state crosses over. Array positions belong to an array's storage, so copies share them until
// a write separates the copies. Other tests cover run limits, the cost charged for long reads and
// the reset between runs.
struct Step {
    std::string name;
    std::vector<PhpValue> args;
    std::string expected;
};

// source becomes the text of the run's script, so it decides what the file and stream builtins
// read; label only names the sequence in a failure.
struct Sequence {
    std::string label;
    std::string source;
    std::vector<Step> steps;
};

// Each sequence runs in a fresh run with its own script source; its steps share the
// stream position and seek flag.
void run_sequences(const std::vector<Sequence>& sequences) {
    for (const auto& sequence : sequences) {
        // Opened inside the loop so that it ends before the next sequence starts; one run around
        // the loop would carry the stream position over.
        ScriptRun run(sequence.source);
        for (std::size_t n = 0; n < sequence.steps.size(); ++n) {
            const auto& step = sequence.steps[n];
            EXPECT_EQ(render(call(step.name, step.args)), step.expected)
                << sequence.label << ", step " << n << ": " << step.name;
        }
    }
}

// A path matches if its last part is exactly file.php, in that case, below some directory; which
// directory does not matter, but the bare name does not match. On a miss file() gives an empty
// array where file_get_contents gives false. file() keeps the line feed on its lines, and a final
// one adds no empty entry: "a\n\nb\n" gives three lines.
TEST(BuiltinFiles, TheScriptIsTheOnlyReadableFile) {
    run_sequences({
        {"own path",
         "<?php x",
         {{"file_get_contents", {s("/tmp/file.php")}, R"("<?php x")"},
          {"file_get_contents", {s("/var/www/site/file.php")}, R"("<?php x")"},
          {"filesize", {s("/tmp/file.php")}, "7"},
          {"file_get_contents", {s("file.php")}, "false"},
          {"file_get_contents", {s("/tmp/FILE.PHP")}, "false"},
          {"file_get_contents", {s("/tmp/file.PHP")}, "false"},
          {"file_get_contents", {s("/etc/passwd")}, "false"},
          {"file_get_contents", {s("http://example.com/file.php.txt")}, "false"},
          {"file_get_contents", {}, "false"},
          {"filesize", {s("/etc/passwd")}, "false"},
          {"filesize", {}, "false"}}},
        {"lines",
         "a\nb",
         {{"file", {s("/tmp/file.php")}, R"([0=>"a\x0A", 1=>"b"])"},
          {"file", {s("/etc/passwd")}, "[]"},
          {"file", {}, "[]"}}},
        {"trailing line feed, empty lines",
         "a\n\nb\n",
         {{"file", {s("/tmp/file.php")}, R"([0=>"a\x0A", 1=>"\x0A", 2=>"b\x0A"])"}}},
        {"binary source",
         std::string("\xFF\x00\xC3", 3),
         {{"file_get_contents", {s("/tmp/file.php")}, R"("\xFF\x00\xC3")"}}},
    });
}

// Reading hands out another handle to the stored source instead of a copy, even through a
// different path, so repeated reads of a long script do not duplicate its text.
TEST(BuiltinFiles, ReadingTheScriptSharesTheStoredBytes) {
    ScriptRun run("<?php payload");
    const auto first = call("file_get_contents", {s("/tmp/file.php")});
    const auto second = call("file_get_contents", {s("/x/file.php")});
    ASSERT_TRUE(first && first->is_string() && second && second->is_string());
    EXPECT_TRUE(first->string().shares_storage_with(second->string()));
}

TEST(BuiltinFiles, NothingIsReadableBeforeTheTokenizerStoresTheSource) {
    // The guard opens a run without a source. fread on handle 1 then gives false, not the empty
    // string it gives at the end of a script.
    php_vm::builtins::RunStateGuard guard(std::nullopt, {});
    EXPECT_EQ(render(call("file_get_contents", {s("/tmp/file.php")})), "false");
    EXPECT_EQ(render(call("file", {s("/tmp/file.php")})), "[]");
    EXPECT_EQ(render(call("fread", {i(1), i(10)})), "false");
    EXPECT_EQ(render(call("fseek", {i(1), i(0)})), "-1");
    // Nor does it exist yet; its directory does.
    EXPECT_EQ(render(call("file_exists", {s("/tmp/file.php")})), "false");
    EXPECT_EQ(render(call("is_file", {s("/tmp/file.php")})), "false");
    EXPECT_EQ(render(call("is_dir", {s("/tmp")})), "true");
}

// stream_get_contents reads only after an fseek; fread alone does not enable it. An fread without
// a length, or with a negative one, gives an empty string and leaves the position, so the next
// read still starts at "a". The fixed answers touch nothing: after fclose and file_put_contents an
// fread still returns the whole source.
TEST(BuiltinFiles, TheFakeStreamWalksTheSource) {
    // In the whence rows over "abcdef", -10 from the start is held at 0. Reading "a" moves to 1, 2
    // further is 3, which reads "d", and 2 before the end is 4, which reads "ef". whence 7 answers
    // 0 but does not apply the offset. Sums wrap in 64 bits: INT64_MAX on top of INT64_MAX is -2,
    // and 6 + INT64_MAX is negative as well, so both read from the start.
    run_sequences({
        {"fread to the end",
         "abc",
         {{"fopen", {s("/tmp/file.php"), s("r")}, "1"},
          {"fread", {i(1), i(2)}, R"("ab")"},
          {"fread", {i(1), i(5)}, R"("c")"},
          {"fread", {i(1), i(5)}, R"("")"},
          {"rewind", {i(1)}, "true"},
          {"fread", {i(1), i(5)}, R"("abc")"}}},
        {"only the integer 1 is the handle",
         "abc",
         {{"fread", {s("1"), i(2)}, "false"},
          {"fread", {f(1.0), i(2)}, "false"},
          {"fread", {b(true), i(2)}, "false"},
          {"fread", {}, "false"},
          {"fseek", {s("1"), i(0)}, "-1"},
          {"fseek", {}, "-1"},
          {"stream_get_contents", {s("1")}, R"("")"},
          {"rewind", {}, "true"},
          {"fread", {i(1)}, R"("")"},
          {"fread", {i(1), i(-4)}, R"("")"},
          {"fread", {i(1), i(1)}, R"("a")"}}},
        {"stream_get_contents needs a seek first",
         "abcdef",
         {{"stream_get_contents", {i(1)}, R"("")"},
          {"fread", {i(1), i(2)}, R"("ab")"},
          {"stream_get_contents", {i(1)}, R"("")"},
          {"fseek", {i(1), i(4)}, "0"},
          {"stream_get_contents", {i(1)}, R"("ef")"},
          {"stream_get_contents", {i(1)}, R"("")"},
          {"fopen", {}, "1"},
          {"stream_get_contents", {i(1)}, R"("")"}}},
        {"whence",
         "abcdef",
         {{"fseek", {i(1), i(-10), i(0)}, "0"},
          {"fread", {i(1), i(1)}, R"("a")"},
          {"fseek", {i(1), i(2), i(1)}, "0"},
          {"fread", {i(1), i(1)}, R"("d")"},
          {"fseek", {i(1), i(-2), i(2)}, "0"},
          {"fread", {i(1), i(9)}, R"("ef")"},
          {"fseek", {i(1), i(0), i(2)}, "0"},
          {"stream_get_contents", {i(1)}, R"("")"},
          {"rewind", {i(1)}, "true"},
          {"fseek", {i(1), i(1), i(7)}, "0"},
          {"stream_get_contents", {i(1)}, R"("abcdef")"},
          {"fseek", {i(1), i(100)}, "0"},
          {"fread", {i(1), i(1)}, R"("")"}}},
        {"positions far past the end wrap without a trap",
         "abcdef",
         {{"fseek", {i(1), i(INT64_MAX)}, "0"},
          {"fread", {i(1), i(INT64_MAX)}, R"("")"},
          {"fseek", {i(1), i(INT64_MAX), i(1)}, "0"},
          {"fread", {i(1), i(2)}, R"("ab")"},
          {"fseek", {i(1), i(INT64_MAX), i(2)}, "0"},
          {"fread", {i(1), i(1)}, R"("a")"},
          {"fseek", {i(1), i(INT64_MIN), i(2)}, "0"},
          {"fread", {i(1), i(INT64_MAX)}, R"("abcdef")"}}},
        {"the fixed answers",
         "abc",
         {{"feof", {i(1)}, "false"},
          {"fgets", {i(1)}, "false"},
          {"ftell", {i(1)}, "0"},
          {"fclose", {i(1)}, "true"},
          {"fwrite", {i(1), s("data")}, "0"},
          {"fputs", {i(1), s("data")}, "0"},
          {"file_put_contents", {s("/tmp/file.php"), s("x")}, "0"},
          {"readfile", {s("/tmp/file.php")}, "0"},
          {"fread", {i(1), i(9)}, R"("abc")"}}},
    });
}

TEST(BuiltinFiles, ReadsBeyondTheRunLimitsAreNotHandled) {
    {
        // The source has 5 bytes in 3 lines, one more than each limit allows.
        ScriptRun run("a\nb\nc", {.max_string_len = 4, .max_array_entries = 2});
        EXPECT_EQ(render(call("file", {s("/tmp/file.php")})), "not handled");
        EXPECT_EQ(render(call("fread", {i(1), i(5)})), "not handled");
        // The refused read left the position at 0, so these are the first 4 bytes.
        EXPECT_EQ(render(call("fread", {i(1), i(4)})), R"("a\x0Ab\x0A")");
        EXPECT_EQ(render(call("fseek", {i(1), i(0)})), "0");
        EXPECT_EQ(render(call("stream_get_contents", {i(1)})), "not handled");
        // From position 1 only 4 bytes remain, which is exactly the limit.
        EXPECT_EQ(render(call("fseek", {i(1), i(1)})), "0");
        EXPECT_EQ(render(call("stream_get_contents", {i(1)})), R"("\x0Ab\x0Ac")");
        // The script itself is handed out shared, not built.
        EXPECT_EQ(render(call("file_get_contents", {s("/tmp/file.php")})), R"("a\x0Ab\x0Ac")");
    }
    // Two lines meet the entry limit exactly, so file() answers.
    ScriptRun run("a\nb\n", {.max_string_len = 4, .max_array_entries = 2});
    EXPECT_EQ(render(call("file", {s("/tmp/file.php")})), R"([0=>"a\x0A", 1=>"b\x0A"])");
}

TEST(BuiltinFiles, FixedAnswersOfTheFileSystem) {
    struct Row {
        std::string name;
        std::string expected;
    };
    // The first argument used below is the script's own path, so these answers hold even for the
    // one file that exists: it has no times, owner or permissions to report. The disk sizes are
    // floats of 10 GiB and 1 GiB.
    const std::vector<Row> rows = {
        {"is_link", "false"},     {"is_executable", "false"}, {"is_uploaded_file", "false"},
        {"move_uploaded_file", "false"}, {"chmod", "false"},  {"copy", "false"},
        {"rename", "false"},      {"unlink", "false"},        {"mkdir", "false"},
        {"rmdir", "false"},       {"touch", "false"},         {"link", "false"},
        {"realpath", "false"},    {"chdir", "false"},         {"fileatime", "false"},
        {"filectime", "false"},   {"filemtime", "false"},     {"filegroup", "false"},
        {"fileowner", "false"},   {"fileperms", "false"},     {"readlink", "false"},
        {"symlink", "false"},     {"opendir", "false"},       {"readdir", "false"},
        {"fflush", "0"},          {"flock", "0"},             {"ftruncate", "0"},
        {"closedir", "null"},     {"clearstatcache", "null"}, {"stream_context_create", "null"},
        {"scandir", "[]"},        {"glob", "[]"},
        {"disk_total_space", "10737418240f"}, {"disk_free_space", "1073741824f"},
        {"diskfreespace", "1073741824f"},     {"tempnam", R"("/tmp/php_vm_tmp")"},
        {"sys_get_temp_dir", R"("/tmp")"},    {"getcwd", R"("/tmp")"},
    };
    ScriptRun run("<?php");
    for (const auto& row : rows) {
        EXPECT_EQ(render(call(row.name, {s("/tmp/file.php"), s("/etc/passwd")})), row.expected) << row.name;
        EXPECT_EQ(render(call(row.name)), row.expected) << row.name << " without arguments";
    }
}

// The script and its directory exist as they do on a real host (a script that checks
// for its own file before it unpacks must not find itself missing); nothing else does.
TEST(BuiltinFiles, TheScriptAndItsDirectoryExist) {
    struct Row {
        std::string path;
        // The writable checks have no column because they must give the same answer as
        // is_readable.
        std::string file_exists, is_file, is_dir, is_readable;
    };
    // /tmp accepts one trailing slash but not two, and the root does not exist. Another file in
    // /tmp is missing although its directory exists.
    const std::vector<Row> rows = {
        {"/tmp/file.php", "true", "true", "false", "true"},
        {"/var/www/site/file.php", "true", "true", "false", "true"},
        {"/tmp", "true", "false", "true", "true"},
        {"/tmp/", "true", "false", "true", "true"},
        {"/tmp//", "false", "false", "false", "false"},
        {"/tmpx", "false", "false", "false", "false"},
        {"/tmp/other.php", "false", "false", "false", "false"},
        {"file.php", "false", "false", "false", "false"},
        {"/tmp/FILE.PHP", "false", "false", "false", "false"},
        {"/etc/passwd", "false", "false", "false", "false"},
        {"/", "false", "false", "false", "false"},
        {"", "false", "false", "false", "false"},
    };
    ScriptRun run("<?php");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(render(call("file_exists", {s(row.path)})), row.file_exists);
        EXPECT_EQ(render(call("is_file", {s(row.path)})), row.is_file);
        EXPECT_EQ(render(call("is_dir", {s(row.path)})), row.is_dir);
        EXPECT_EQ(render(call("is_readable", {s(row.path)})), row.is_readable);
        // Writes succeed by doing nothing; a script that asks first is told it may.
        EXPECT_EQ(render(call("is_writable", {s(row.path)})), row.is_readable);
        EXPECT_EQ(render(call("is_writeable", {s(row.path)})), row.is_readable);
    }
    // An absent argument or an integer names no path, and the answer is then false, not "not
    // handled".
    for (const char* name : {"file_exists", "is_file", "is_dir", "is_readable", "is_writable", "is_writeable"}) {
        EXPECT_EQ(render(call(name)), "false") << name << " without arguments";
        EXPECT_EQ(render(call(name, {i(1)})), "false") << name << " of an integer";
    }
}

TEST(BuiltinFiles, PathsAreSplitAtTheLastSeparator) {
    struct Row {
        std::string name;
        std::vector<PhpValue> args;
        std::string expected;
    };
    // The last slash or backslash splits the path, and a separator at the very start stays, so
    // "/a" has the directory "/". Extra arguments have no effect: dirname with 2 levels still goes
    // up one, basename keeps the suffix, and pathinfo returns its whole array. The extension
    // follows the last dot, so ".htaccess" has an empty filename, and a name without a dot has no
    // extension key.
    const std::vector<Row> rows = {
        {"dirname", {s("/var/www/a.php")}, R"("/var/www")"},
        {"dirname", {s("/a")}, R"("/")"},
        {"dirname", {s("\\a")}, R"("\\")"},
        {"dirname", {s("a.php")}, R"(".")"},
        {"dirname", {s("a/b/")}, R"("a/b")"},
        {"dirname", {s("C:\\web\\x.php")}, R"("C:\\web")"},
        {"dirname", {s("/a/b"), i(2)}, R"("/a")"},
        {"dirname", {}, "not handled"},
        {"basename", {s("/var/www/a.php")}, R"("a.php")"},
        {"basename", {s("a/b/")}, R"("")"},
        {"basename", {s("C:\\web\\x.php")}, R"("x.php")"},
        {"basename", {s("/var/a.php"), s(".php")}, R"("a.php")"},
        {"basename", {s("plain")}, R"("plain")"},
        {"basename", {}, "not handled"},
        {"pathinfo", {s("/var/www/archive.tar.gz")},
         R"(["dirname"=>"/var/www", "basename"=>"archive.tar.gz", "extension"=>"gz", "filename"=>"archive.tar"])"},
        {"pathinfo", {s("README")}, R"(["dirname"=>".", "basename"=>"README", "filename"=>"README"])"},
        {"pathinfo", {s(".htaccess")},
         R"(["dirname"=>".", "basename"=>".htaccess", "extension"=>"htaccess", "filename"=>""])"},
        {"pathinfo", {s("/x.php"), i(4)}, R"(["dirname"=>"/", "basename"=>"x.php", "extension"=>"php", "filename"=>"x"])"},
        {"pathinfo", {}, "not handled"},
    };
    for (const auto& row : rows) EXPECT_EQ(render(call(row.name, row.args)), row.expected) << row.name;
}

TEST(BuiltinFiles, ArrayPointersWalkEachArray) {
    // The keys differ from the positions 0, 1 and 2, so a key() answer cannot be confused with a
    // position. Two sequences use this array, yet both start at "a" because each has a new run.
    const PhpValue abc = map({{std::int64_t{5}, s("a")}, {PhpArrayKey::from_bytes("k"), s("b")}, {std::int64_t{7}, s("c")}});
    const PhpValue empty = list({});
    // The position may run past the end and is counted there: from "c" at 2, two calls of next
    // reach 4, so the first prev gives false at 3 and the second returns to "c". At the start prev
    // stays on the first element. each() returns the current element and then advances, so its
    // fourth call on three elements gives false.
    run_sequences({
        {"walk forward and back",
         "",
         {{"current", {abc}, R"("a")"},
          {"key", {abc}, "5"},
          {"prev", {abc}, R"("a")"},
          {"next", {abc}, R"("b")"},
          {"pos", {abc}, R"("b")"},
          {"key", {abc}, R"("k")"},
          {"next", {abc}, R"("c")"},
          {"next", {abc}, "false"},
          {"next", {abc}, "false"},
          {"current", {abc}, "false"},
          {"key", {abc}, "null"},
          {"prev", {abc}, "false"},
          {"prev", {abc}, R"("c")"},
          {"reset", {abc}, R"("a")"},
          {"end", {abc}, R"("c")"},
          {"key", {abc}, "7"}}},
        {"each",
         "",
         {{"each", {abc}, R"([1=>"a", "value"=>"a", 0=>5, "key"=>5])"},
          {"each", {abc}, R"([1=>"b", "value"=>"b", 0=>"k", "key"=>"k"])"},
          {"each", {abc}, R"([1=>"c", "value"=>"c", 0=>7, "key"=>7])"},
          {"each", {abc}, "false"},
          {"current", {abc}, "false"}}},
        {"empty arrays and other values",
         "",
         {{"end", {empty}, "false"},
          {"reset", {empty}, "false"},
          {"current", {empty}, "false"},
          {"each", {empty}, "false"},
          {"key", {empty}, "null"},
          {"reset", {s("x")}, "false"},
          {"current", {i(1)}, "false"},
          {"next", {}, "false"},
          {"key", {s("x")}, "null"},
          {"key", {}, "null"},
          {"each", {null()}, "false"}}},
    });
}

TEST(BuiltinFiles, CopiesShareAPointerUntilOneIsWritten) {
    ScriptRun run("");
    PhpValue first = list({s("a"), s("b"), s("c")});
    // The copy shares its storage with first, so moving the pointer through one moves it for the
    // other.
    const PhpValue second = first;
    EXPECT_EQ(render(call("next", {first})), R"("b")");
    EXPECT_EQ(render(call("current", {second})), R"("b")");

    // Writing gives first its own storage, whose position starts at "a"; second keeps the old
    // storage and its position.
    first.array().as_mut_map().push(s("d"));
    EXPECT_EQ(render(call("current", {first})), R"("a")");
    EXPECT_EQ(render(call("current", {second})), R"("b")");
}

// With a single handle on the storage no position is kept, so each call starts from the first
// element: end gives "c", yet next then gives "b".
TEST(BuiltinFiles, AnArrayOnlyTheCallHoldsKeepsNoPointer) {
    ScriptRun run("");
    std::vector<PhpValue> fresh;
    fresh.push_back(list({s("a"), s("b"), s("c")}));
    // The case depends on a count of one, so the calls below pass the vector itself; a braced list
    // would copy the array handle.
    ASSERT_EQ(fresh[0].array().use_count(), 1U);
    EXPECT_EQ(render(call("end", fresh)), R"("c")");
    EXPECT_EQ(render(call("next", fresh)), R"("b")");
    EXPECT_EQ(render(call("each", fresh)), R"([1=>"a", "value"=>"a", 0=>0, "key"=>0])");
    EXPECT_EQ(render(call("current", fresh)), R"("a")");

    // Once a second handle holds it, the position stays with the storage.
    const PhpValue held = fresh[0];
    EXPECT_EQ(render(call("next", fresh)), R"("b")");
    EXPECT_EQ(render(call("current", {held})), R"("b")");
}

using support::MeteredRun;

// The script's own text is read as the run's work: past the deadline reading a long
// script is not handled, and with time to spare it counts at least a step per 2 KiB.
TEST(BuiltinFiles, ReadingALongScriptIsChargedToTheRun) {
    std::string source;
    // 15 bytes a line make 750,000 bytes, so the bound below is 366 steps and an fread of 1 << 20
    // covers the whole source.
    for (int k = 0; k < 50'000; ++k) source += "$x = 12345678;\n";
    // The last step of a row is the one under test; an earlier one only sets up the stream.
    // expected stays empty because the loop does not read it. The path builtins get the source
    // itself as their path.
    const std::vector<std::vector<Step>> rows = {
        {{"file", {s("/tmp/file.php")}, ""}},
        {{"fopen", {s("/tmp/file.php"), s("r")}, ""}, {"fread", {i(1), i(1 << 20)}, ""}},
        {{"fseek", {i(1), i(0)}, ""}, {"stream_get_contents", {i(1)}, ""}},
        {{"pathinfo", {s(source)}, ""}},
        {{"basename", {s(source)}, ""}},
    };
    for (const auto& steps : rows) {
        const Step& last = steps.back();
        SCOPED_TRACE(last.name);
        const auto run_steps = [&] {
            ScriptRun script(source);
            BuiltinResult result;
            for (const Step& step : steps) result = call(step.name, step.args);
            return result;
        };
        {
            // The deadline has already passed when the steps begin. The block ends this metered
            // run before the next one starts.
            const MeteredRun run(std::chrono::steady_clock::now() - std::chrono::seconds(1));
            EXPECT_EQ(render(run_steps()), "not handled");
        }
        const MeteredRun run(std::nullopt);
        EXPECT_TRUE(run_steps());
        EXPECT_GE(run.steps(), source.size() / 2048);
    }
}

TEST(BuiltinFiles, ANewRunForgetsPointersAndTheStream) {
    // Outlives the first run and keeps its storage, so only the new run can explain its return to
    // "a".
    const PhpValue abc = list({s("a"), s("b"), s("c")});
    {
        ScriptRun run("abcdef");
        EXPECT_EQ(render(call("next", {abc})), R"("b")");
        EXPECT_EQ(render(call("fseek", {i(1), i(3)})), "0");
    }
    ScriptRun run("abcdef");
    EXPECT_EQ(render(call("current", {abc})), R"("a")");
    // Empty because the first run's seek does not count here; the read of "ab" then shows that the
    // position is back at 0, not 3.
    EXPECT_EQ(render(call("stream_get_contents", {i(1)})), R"("")");
    EXPECT_EQ(render(call("fread", {i(1), i(2)})), R"("ab")");
}

}  // namespace builtins_files_test
