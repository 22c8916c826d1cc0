// No single library call or operator runs far past the run's deadline, however its
// arguments are made: each hostile call below would take seconds to minutes if it ran
// to its end, and each run must end on its deadline within a small slack. Library
// work counts as steps of the run too, and a run cancelled from another thread ends
// inside the call it was in.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "php_vm/php_vm.hpp"
#include "php_vm/run_deadline.hpp"
#include "support/cpu_time.hpp"
#include "support/php_run.hpp"

extern "C" void __asan_init() __attribute__((weak));

namespace eval_call_deadline_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds DEADLINE{100};

bool under_address_sanitizer() { return &__asan_init != nullptr; }

// What a run may take past its deadline, in processor time: the call's own stride
// between two clock readings is far below a millisecond, the rest is the unwinding of
// the run, a busy machine's slower processors (a sibling hardware thread or a
// contended memory bus make the same work cost more processor time), and
// AddressSanitizer's slower memory. Each hostile call takes seconds of processor time
// when it ignores the deadline, so the margin still tells the two apart.
milliseconds slack() { return milliseconds(under_address_sanitizer() ? 800 : 400); }

// The processor time this thread has used. A run is timed by what it used rather than
// by the wall clock: on a loaded machine a run that keeps to its deadline may wait for
// a processor far past it, but never uses more time than passed, while a call that
// ignores the deadline uses all the time its work takes.
milliseconds thread_cpu_time() { return std::chrono::duration_cast<milliseconds>(support::thread_cpu_time()); }

// As the scanner's deobfuscation stage limits a run, but with steps to spare: the
// deadline is what must end these runs.
support::PhpRunLimits limits(std::chrono::steady_clock::duration timeout) {
    return {.steps = 1'000'000'000,
            .string_bytes = 2 * 1024 * 1024,
            .array_entries = 10'000,
            .memory_bytes = 10 * 1024 * 1024,
            .eval_depth = 20,
            .timeout = timeout};
}

struct HogCase {
    const char* what;
    const char* script;
};

// Shared set-ups: arrays of many entries that share one long string (cheap in memory,
// dear to walk), and long strings.
#define BIG_ARRAY "$a = array_fill(0, 9999, str_repeat('a', 1000000)); "
#define BIG_ARRAY_COPY "$b = array_fill(0, 9999, str_repeat('a', 1000000)); "
#define BIG "$x = str_repeat('ab', 1000000); "
#define LOOP "for ($i = 0; $i < 100000000; $i++) "
// A megabyte of a and b in no order a search engine's state cache could hold.
#define RANDOM_AB "$y = str_shuffle(str_repeat('ab', 640000)); "

const HogCase HOG_CASES[] = {
    // Replacements and searches.
    {"str_replace with thousands of searches over several subjects",
     "$s = range(10000, 19999); $subj = array_fill(0, 10, str_repeat('x', 200000)); $r = str_replace($s, 'y', $subj);"},
    {"str_replace with thousands of searches, one subject",
     "$s = range(10000, 19999); $r = str_replace($s, 'y', str_repeat('x', 2000000));"},
    {"str_ireplace in a loop", BIG LOOP "$y = str_ireplace('zz', 'y', $x);"},
    {"str_ireplace with thousands of searches",
     "$s = range(10000, 19999); $r = str_ireplace($s, 'y', str_repeat('x', 2000000));"},
    {"strtr with thousands of pairs",
     "$p = []; for ($i = 0; $i < 9999; $i++) { $p['k' . $i] = 'v'; } $r = strtr(str_repeat('k', 2000000), $p);"},
    {"stripos of a long needle in a loop", BIG LOOP "$y = stripos($x, str_repeat('ab', 500000) . 'c');"},
    {"strtr in a loop", BIG LOOP "$y = strtr($x, 'ab', 'ba');"},
    {"substr_count in a loop", BIG LOOP "$n = substr_count($x, 'ba');"},
    {"stripos in a loop", BIG LOOP "$n = stripos($x, 'zz');"},
    {"strrpos in a loop", BIG LOOP "$n = strrpos($x, 'zz');"},
    {"preg_replace in a loop", BIG LOOP "$y = preg_replace('/b/', 'c', $x);"},
    {"preg_match_all in a loop", BIG LOOP "$n = preg_match_all('/a/', $x, $m);"},
    {"preg_split in a loop", BIG LOOP "$p = preg_split('/z/', $x);"},
    {"preg_replace with a replacement of many references",
     "$r = str_repeat('$9', 1000000); $x = str_repeat('a', 10000); " LOOP "$y = preg_replace('/a/', $r, $x);"},
    {"ereg_replace with a replacement of unclosed braces",
     "$r = str_repeat('${', 1000000); " LOOP "$y = ereg_replace('a', $r, 'a');"},
    {"preg_match compiling long patterns", "$p = str_repeat('a', 2000000); " LOOP "$y = preg_match('/' . $p . $i . '/', 'x');"},
    {"preg_replace_callback over many matches",
     BIG LOOP "$y = preg_replace_callback('/a/', function ($m) { return 'c'; }, $x);"},
    // One search of the linear engine cannot be stopped, and costs up to its program's
    // size times the subject's length: seconds for these.
    {"preg_match of a long program over a long subject", RANDOM_AB "$r = preg_match('/a(a|b){200}c/', $y);"},
    {"preg_split of a program whose states overflow the cache", RANDOM_AB "$r = preg_split('/(a|b)*a(a|b){20}c/', $y);"},
    // Comparisons and sorts of arrays.
    {"loose == of two large arrays", BIG_ARRAY BIG_ARRAY_COPY LOOP "$r = ($a == $b);"},
    {"loose == of two arrays of large arrays, one comparison",
     "$a = array_fill(0, 9999, array_fill(0, 9999, str_repeat('a', 100000))); "
     "$b = array_fill(0, 9999, array_fill(0, 9999, str_repeat('a', 100000))); $r = ($a == $b);"},
    {"loose == of two objects of many properties",
     "$o = new stdClass; $q = new stdClass; for ($i = 0; $i < 9999; $i++) { $o->{'p' . $i} = str_repeat('a', 1000); "
     "$q->{'p' . $i} = str_repeat('a', 1000); } " LOOP "$r = ($o == $q);"},
    {"< of two long strings", BIG "$y = str_repeat('ab', 1000000); " LOOP "$r = ($x < $y);"},
    {"< of two large arrays", BIG_ARRAY BIG_ARRAY_COPY LOOP "$r = ($a < $b);"},
    {"in_array over a large array", BIG_ARRAY "$n = str_repeat('a', 999999) . 'b'; " LOOP "$r = in_array($n, $a);"},
    {"array_search over a large array", BIG_ARRAY "$n = str_repeat('a', 999999) . 'b'; " LOOP "$r = array_search($n, $a);"},
    {"array_keys with a search value", BIG_ARRAY "$n = str_repeat('a', 999999) . 'b'; " LOOP "$r = array_keys($a, $n);"},
    {"sort of long equal strings", BIG_ARRAY "sort($a);"},
    {"rsort of long equal strings", BIG_ARRAY "rsort($a);"},
    {"asort of long equal strings", BIG_ARRAY "asort($a);"},
    // Building and sorting the keys once takes about the deadline on a quiet machine,
    // so the sort is repeated: the run must not end before its deadline.
    {"ksort of long keys",
     "$a = []; for ($i = 0; $i < 9999; $i++) { $a[str_repeat('k', 500) . $i] = $i; } " LOOP "ksort($a);"},
    {"usort with a library comparator", "$a = range(0, 9999); usort($a, 'strcmp');"},
    {"array_unique of long equal strings", BIG_ARRAY LOOP "$u = array_unique($a);"},
    {"array_diff of two large arrays", BIG_ARRAY BIG_ARRAY_COPY LOOP "$d = array_diff($a, $b);"},
    {"array_intersect of two large arrays", BIG_ARRAY BIG_ARRAY_COPY LOOP "$d = array_intersect($a, $b);"},
    {"array_count_values", "$a = range(1, 9999); " LOOP "$c = array_count_values($a);"},
    {"array_flip in a loop", "$a = range(1, 9999); " LOOP "$c = array_flip($a);"},
    {"max of a large array", BIG_ARRAY LOOP "$m = max($a);"},
    {"array_sum of a large array", BIG_ARRAY LOOP "$m = array_sum($a);"},
    // Joins and splits.
    {"implode in a loop", "$a = array_fill(0, 9999, str_repeat('a', 200)); " LOOP "$s = implode(',', $a);"},
    {"explode in a loop", BIG LOOP "$p = explode(',', $x);"},
    {"str_split in a loop", "$x = str_repeat('ab', 10000); " LOOP "$p = str_split($x);"},
    {"concatenation of long strings in a loop", BIG LOOP "$y = $x . $x;"},
    {"appending to a copy of a long string in a loop", BIG LOOP "{ $y = $x; $y .= 'a'; }"},
    {"^ of long strings in a loop", BIG LOOP "$r = $x ^ $x;"},
    {"a long string as an array key in a loop", BIG "$k = []; " LOOP "$k[$x] = 1;"},
    {"writes to copies of a large array", "$a = array_fill(0, 9999, str_repeat('a', 1000)); " LOOP "{ $b = $a; $b[0] = 1; }"},
    {"function_exists of a long name", BIG LOOP "$r = function_exists($x);"},
    {"sprintf of many conversions", "$f = str_repeat('%d', 1000000); " LOOP "$y = sprintf($f, 1);"},
    {"chunk_split into single bytes", "$x = str_repeat('ab', 600000); " LOOP "$y = chunk_split($x, 1, '');"},
    // Conversions and encodings.
    {"base_convert of a long digit string", "$d = str_repeat('1', 2000000); " LOOP "$r = base_convert($d, 2, 36);"},
    {"bin2hex in a loop", BIG LOOP "$y = bin2hex($x);"},
    {"base64_encode in a loop", BIG LOOP "$y = base64_encode($x);"},
    {"base64_decode in a loop", BIG LOOP "$y = base64_decode($x);"},
    {"urlencode in a loop", BIG LOOP "$y = urlencode($x);"},
    {"htmlspecialchars in a loop", BIG LOOP "$y = htmlspecialchars($x);"},
    {"strtoupper in a loop", BIG LOOP "$y = strtoupper($x);"},
    {"strrev in a loop", BIG LOOP "$y = strrev($x);"},
    {"str_rot13 in a loop", BIG LOOP "$y = str_rot13($x);"},
    {"sprintf in a loop", BIG LOOP "$y = sprintf('%s%s', $x, $x);"},
    {"base_convert of blanks", "$d = str_repeat(' ', 2000000); " LOOP "$r = base_convert($d, 10, 2);"},
    {"base_convert of Unicode blanks", "$d = str_repeat(\"\\xc2\\xa0\", 1000000); " LOOP "$r = base_convert($d, 10, 2);"},
    {"stripslashes in a loop", "$x = str_repeat('\\\\', 2000000); " LOOP "$y = stripslashes($x);"},
    {"utf8_decode in a loop", BIG LOOP "$y = utf8_decode($x);"},
    {"parse_str of many pieces", "$q = str_repeat('a=b&', 500000); " LOOP "parse_str($q, $r);"},
    {"parse_str of empty pieces", "$q = str_repeat('&', 2000000); " LOOP "parse_str($q, $r);"},
    {"a number after long blanks", "$d = str_repeat(' ', 1999990) . 'x'; " LOOP "$r = $d + 1;"},
    {"intval of a long digit string in base 16", "$d = str_repeat('7', 2000000); " LOOP "$r = intval($d, 16);"},
    {"bindec of a long digit string", "$d = str_repeat('1', 2000000); " LOOP "$r = bindec($d);"},
    {"numeric string conversions in a loop", "$d = str_repeat('7', 2000000); " LOOP "$r = $d + 1;"},
    // Serialisation.
    {"serialize of a large array", "$a = array_fill(0, 9999, str_repeat('a', 100)); " LOOP "$s = serialize($a);"},
    {"unserialize in a loop",
     "$s = serialize(array_fill(0, 9999, str_repeat('a', 100))); " LOOP "$a = unserialize($s);"},
    {"json_encode of a large array", "$a = array_fill(0, 9999, str_repeat('a', 100)); " LOOP "$s = json_encode($a);"},
    {"json_decode in a loop",
     "$s = json_encode(array_fill(0, 9999, str_repeat('a', 100))); " LOOP "$a = json_decode($s, true);"},
    {"var_export of a large array",
     "$a = array_fill(0, 9999, str_repeat('a', 100)); " LOOP "$s = var_export($a, true);"},
    {"print_r of a large array", "$a = array_fill(0, 9999, str_repeat('a', 100)); " LOOP "$s = print_r($a, true);"},
    // Hashing and compression.
    {"md5 in a loop", BIG LOOP "$h = md5($x);"},
    {"sha1 in a loop", BIG LOOP "$h = sha1($x);"},
    {"crc32 in a loop", BIG LOOP "$h = crc32($x);"},
    {"hash sha512 in a loop", BIG LOOP "$h = hash('sha512', $x);"},
    {"hash_hmac in a loop", BIG LOOP "$h = hash_hmac('sha256', $x, 'k');"},
    {"gzcompress in a loop", BIG LOOP "$z = gzcompress($x, 9);"},
    {"gzdeflate in a loop", BIG LOOP "$z = gzdeflate($x, 9);"},
    {"gzinflate in a loop", BIG "$z = gzdeflate($x); " LOOP "$y = gzinflate($z);"},
    {"pack in a loop", BIG LOOP "$y = pack('H*', $x);"},
    {"unpack of many items", "$x = str_repeat(' ', 2000000); $f = str_repeat('X*A*', 100000); " LOOP "$y = unpack($f, $x);"},
    {"gzdeflate of shuffled bytes", "$x = str_shuffle(str_repeat('abcd', 500000)); " LOOP "$z = gzdeflate($x);"},
    {"openssl_decrypt in a loop", BIG LOOP "$y = openssl_decrypt($x, 'aes-256-cbc', 'k', 1, 'iv');"},
    {"hash_hmac with a long key", BIG LOOP "$h = hash_hmac('sha256', 'a', $x);"},
    {"unserialize of an escaped string",
     "$s = 'S:1999990:\"' . str_repeat('\\\\41', 666663) . 'a\";'; " LOOP "$y = unserialize($s);"},
};

#undef BIG_ARRAY
#undef BIG_ARRAY_COPY
#undef BIG
#undef LOOP
#undef RANDOM_AB

TEST(CallDeadlineTest, EveryHostileCallEndsNearTheDeadline) {
    for (const auto& c : HOG_CASES) {
        const auto timed_run = [&c] {
            const auto start = thread_cpu_time();
            const auto run = support::run_php(c.script, limits(DEADLINE));
            EXPECT_EQ(run.error_text(), "wall-clock timeout exceeded") << c.what;
            return thread_cpu_time() - start;
        };
        // A run that took too long once is timed once more: a busy machine may hold a
        // thread off its core for a while, a call that ignores the deadline always
        // takes too long.
        milliseconds took = timed_run();
        if (took > DEADLINE + slack()) took = std::min(took, timed_run());
        EXPECT_LE(took, DEADLINE + slack()) << c.what;
    }
}

// Work that follows the run's deadline: the harvest of what the script left in its
// globals, and a call whose loop the meter stopped part-way. Each would take many
// seconds here (minutes at the scale a hostile file can reach), and the run must be
// over within a second of processor time past its deadline, keeping what the harvest
// finds.
struct PostRunCase {
    const char* what;
    const char* script;
    std::vector<std::string> recorded;
    milliseconds deadline = DEADLINE;
    // When set, the deadline passes only once the run has used this much processor
    // time, however long a loaded machine keeps it waiting for a processor: the
    // script is then in its endless loop, past the payload it must keep.
    std::optional<milliseconds> deadline_after_work;
};

// Names that share one 2 MB string: each would be converted and looked up in turn.
#define SHARED_NAMES "$n = array_fill(0, 9999, str_repeat('a', 2000000)); "

const PostRunCase POST_RUN_CASES[] = {
    {"the harvest of 2,000 globals that share one 2 MB string, beside a payload",
     "$s = str_repeat('a', 2000000); for ($i = 0; $i < 2000; $i++) { ${'v' . $i} = $s; } "
     "$p = 'eval($_POST[1]);' . str_repeat(' ', 200); while (true) {}",
     {"eval($_POST[1]);" + std::string(200, ' ')},
     DEADLINE,
     milliseconds{300}},
    {"compact of shared 2 MB names", SHARED_NAMES "$r = compact($n, $n, $n, $n, $n, $n, $n, $n, $n, $n);", {}},
    {"compact of shared 2 MB names through call_user_func_array",
     SHARED_NAMES "$r = call_user_func_array('compact', array_fill(0, 10, $n));", {}},
};

#undef SHARED_NAMES

TEST(CallDeadlineTest, WorkAfterTheDeadlineEndsWithinASecond) {
    static constexpr milliseconds PAST_THE_DEADLINE{1000};
    for (const auto& c : POST_RUN_CASES) {
        const pthread_t runner = pthread_self();
        auto run_limits = limits(c.deadline);
        std::shared_ptr<php_vm::RunDeadline> deadline;
        std::thread teller;
        std::atomic<bool> finished{false};
        std::optional<std::chrono::nanoseconds> used_when_told;
        const auto start = support::thread_cpu_time();
        if (c.deadline_after_work) {
            deadline = std::make_shared<php_vm::RunDeadline>(Clock::now() + std::chrono::hours(1));
            run_limits.deadline = deadline;
            // Waits for the runner's work, not for a time: a sleep here only spaces the looks.
            teller = std::thread([&, work = *c.deadline_after_work] {
                while (!finished.load() && support::thread_cpu_time(runner) - start < work) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
                if (finished.load()) return;
                deadline->bring_forward(Clock::now());
                used_when_told = support::thread_cpu_time(runner);
            });
        }
        const auto run = support::run_php(c.script, run_limits);
        const auto end = support::thread_cpu_time();
        finished = true;
        if (teller.joinable()) teller.join();
        EXPECT_EQ(run.error_text(), "wall-clock timeout exceeded") << c.what;
        EXPECT_EQ(run.eval_strings, c.recorded) << c.what;
        if (c.deadline_after_work) {
            ASSERT_TRUE(used_when_told.has_value()) << c.what << ": the run ended before its deadline";
            EXPECT_LE(std::chrono::duration_cast<milliseconds>(end - *used_when_told), PAST_THE_DEADLINE) << c.what;
        } else {
            EXPECT_LE(std::chrono::duration_cast<milliseconds>(end - start), c.deadline + PAST_THE_DEADLINE) << c.what;
        }
    }
}

// A backtracking search cannot look at the clock either: it is given only the steps
// the run's time left allows, not the whole match limit (about a tenth of a second
// here), and the run ends on its deadline when they run out.
TEST(CallDeadlineTest, ABacktrackingSearchGetsOnlyTheStepsTheTimeLeftAllows) {
    static constexpr milliseconds SHORT_DEADLINE{5};
    static constexpr milliseconds BOUND{35};
    const auto timed_run = [] {
        const auto start = thread_cpu_time();
        const auto run = support::run_php("$y = preg_replace('/^(x+)x*\\1y/', '', str_repeat('x', 1000000));",
                                          limits(SHORT_DEADLINE));
        EXPECT_EQ(run.error_text(), "wall-clock timeout exceeded");
        return thread_cpu_time() - start;
    };
    // Timed once more when a busy machine held the first run off its core.
    milliseconds took = timed_run();
    if (took > BOUND) took = std::min(took, timed_run());
    EXPECT_LE(took, BOUND);
}

// Library work is work of the run: a loop of calls that each look like one step, over
// a long string, passes a small step limit long before the loop would by its own steps.
TEST(CallDeadlineTest, LibraryWorkCountsAgainstTheStepLimit) {
    auto far = limits(std::chrono::hours(1));
    far.steps = 100'000;
    const auto run =
        support::run_php("$x = str_repeat('ab', 1000000); for ($i = 0; $i < 100000; $i++) { $h = md5($x); }", far);
    EXPECT_EQ(run.error_text(), "instruction limit exceeded (100000)");
    // Some ten steps of the loop per call would allow ten thousand calls.
    EXPECT_LT(run.global("i").to_int(), 1000);
}

// A run that nobody waits for any more ends inside the call it is in, not when the
// call would have ended.
TEST(CallDeadlineTest, ARunCancelledInsideACallEndsThere) {
    constexpr milliseconds CANCEL_AFTER{50};
    const auto budget = limits(std::chrono::hours(1));
    php_vm::PhpVm vm;
    vm.reset();
    vm.set_instruction_limit(budget.steps);
    vm.set_string_size_limit(budget.string_bytes);
    vm.set_array_entry_limit(budget.array_entries);
    vm.set_memory_limit(budget.memory_bytes);
    auto deadline = std::make_shared<php_vm::RunDeadline>(Clock::now() + std::chrono::hours(1));
    vm.set_deadline(std::shared_ptr<const php_vm::RunDeadline>(deadline));
    // What the run used once cancelled is read from the run's own clock, as the
    // canceller saw it right after cancelling: a busy machine may delay either thread,
    // never make a run that stops at once use much more.
    const pthread_t runner = pthread_self();
    std::chrono::nanoseconds used_at_cancel{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(CANCEL_AFTER);  // lets the run get into the call; not an order
        deadline->cancel();
        used_at_cancel = support::thread_cpu_time(runner);
    });
    const auto result =
        vm.execute("<?php $r = str_replace(range(10000, 19999), 'y', array_fill(0, 10, str_repeat('x', 2000000)));");
    const auto used_at_end = support::thread_cpu_time();
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), php_vm::value::VmError::timeout());
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(used_at_end - used_at_cancel), slack());
}

}  // namespace eval_call_deadline_test
