/*
 * Tests the PCRE2 wrapper: compiled patterns, match contexts with their limits, error values,
 * captures, replacement and the version line. A typical test compiles a pattern, makes a match
 * context and passes both the context and a subject to a matching call. Single matches answer on
 * two levels: the outer result says whether the match ran to an end or hit an error, the inner
 * optional whether something was found. Many cases run once interpreted and once with JIT, since
 * both must agree on results, though they differ in which resource limit stops them. The simulated
 * failures are switched on and off through static functions, so a test that sets one has to reset
 * it before later code relies on JIT again.
 */
#include "pcre2_utils/pcre2_utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostic_allocator.hpp"
#include "utils/text.hpp"

namespace pcre2_utils {
namespace {

using Kind = MatchError::Kind;

// UTF-8 encoding of U+FFFD, the three bytes expected wherever a cut leaves part of a multi-byte
// character in returned text.
const std::string REPLACEMENT_CHAR = "\xEF\xBF\xBD";

// For patterns that are expected to compile. It uses EXPECT because the ASSERT macros need a
// function returning void; the streamed error text is evaluated only when the check fails.
Pcre2Code compile(std::string_view pattern, bool jit = false) {
    auto code = Pcre2Code::create(pattern, false, false, false, jit);
    EXPECT_TRUE(code.has_value()) << pattern << ": " << code.error().to_string();
    return std::move(*code);
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

bool jit_available() { return pcre2_version_info().jit_available; }

TEST(Pcre2Code, EmptyPatternMatchesEmptyAtStart) {
    // Both engines have to treat the empty pattern alike, so the whole body runs once interpreted
    // and once with JIT requested.
    for (bool jit : {false, true}) {
        SCOPED_TRACE(jit);
        auto code = compile("", jit);
        auto ctx = Pcre2MatchContext::for_deobfuscation();
        auto found = code.find_with_captured_groups(ctx, "abc");
        ASSERT_TRUE(found.has_value());
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->start, 0u);
        EXPECT_EQ((*found)->end, 0u);
        EXPECT_TRUE((*found)->groups.empty());
        auto caps = code.captures(ctx, "");
        ASSERT_TRUE(caps.has_value() && caps->has_value());
        // Slot 0 of a group list is the whole match, so a pattern without groups still yields one
        // entry, here an empty string. The list of group numbers checked above leaves slot 0 out
        // and is therefore empty.
        EXPECT_EQ(**caps, GroupList{std::string()});
    }
}

// Both errors are found when the pattern runs out, so the offset equals its length: 1 for "(" and
// 5 for "ab[cd". The first call turns every option on, the second turns them off, and the message
// keeps the same form.
TEST(Pcre2Code, CompileErrorNamesOffsetAndMessage) {
    auto code = Pcre2Code::create("(", true, true, true, true);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().to_string(), "PCRE2 compile error at offset 1: missing closing parenthesis");

    auto later = Pcre2Code::create("ab[cd", false, false, false, false);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().to_string(),
              "PCRE2 compile error at offset 5: missing terminating ] for character class");
}

TEST(Pcre2Code, OptionsAreExactlyTheThreeAskedFor) {
    struct Case {
        std::string_view pattern;
        bool caseless, multiline, dotall;
        std::string_view subject;
        bool matches;
    };
    // The first six rows come in pairs that differ in one flag, so each flag is shown to cause the
    // change. The later rows pin what must stay off: with UTF mode "^.$" would match the two bytes
    // C3 A9 as one character, and with Unicode folding C3 A9 would match C3 89.
    const std::vector<Case> cases = {
        {"abc", false, false, false, "ABC", false},
        {"abc", true, false, false, "ABC", true},
        {"^b", false, false, false, "a\nb", false},
        {"^b", false, true, false, "a\nb", true},
        {"a.b", false, false, false, "a\nb", false},
        {"a.b", false, false, true, "a\nb", true},
        // No UTF mode: a dot is one byte, so a two-byte character takes two dots.
        {"^.$", true, true, true, "\xC3\xA9", false},
        {"^..$", true, true, true, "\xC3\xA9", true},
        // Case folding covers ASCII only.
        {"\xC3\xA9", true, false, false, "\xC3\x89", false},
        // No extended syntax: white space in the pattern is literal.
        {"a b", false, false, false, "ab", false},
    };
    for (const auto& c : cases) {
        for (bool jit : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pattern << " jit=" << jit);
            auto code = Pcre2Code::create(c.pattern, c.caseless, c.multiline, c.dotall, jit);
            ASSERT_TRUE(code.has_value());
            auto ctx = Pcre2MatchContext::for_deobfuscation();
            // Comparing the result object with a plain bool also fails if the match returned an
            // error, so no separate check for a value is needed.
            EXPECT_EQ(code->is_match(ctx, c.subject), c.matches);
        }
    }
}

// A request for JIT is honoured only where the library supports it, so the expected value is the
// library's own answer and not true. The deferred code must report the same although no match has
// been run on it.
TEST(Pcre2Code, JitFlagFollowsRequestAndLibrary) {
    EXPECT_FALSE(compile("a+b", false).jit());
    EXPECT_EQ(compile("a+b", true).jit(), jit_available());
    auto deferred = Pcre2Code::create("a+b", false, false, false, JitCompile::OnFirstMatch);
    ASSERT_TRUE(deferred.has_value());
    EXPECT_EQ(deferred->jit(), jit_available());
}

// Counterpart of compile() for codes whose JIT compilation is put off; the bool taken there can't
// express that third choice. Callers need a fresh code for each test of a first match, because the
// compilation is settled once per code.
Pcre2Code compile_deferred(std::string_view pattern) {
    auto code = Pcre2Code::create(pattern, false, false, false, JitCompile::OnFirstMatch);
    EXPECT_TRUE(code.has_value()) << pattern << ": " << code.error().to_string();
    return std::move(*code);
}

// The outcome of one match, comparable across codes: the error, or the offsets.
std::string outcome(const Pcre2Code& code, Pcre2MatchContext& ctx, std::string_view subject) {
    auto found = code.find_with_captured_groups(ctx, subject);
    if (!found) return found.error().debug();
    if (!*found) return "none";
    return fmt::format("{}..{}", (*found)->start, (*found)->end);
}

// 50,000 "ab" pairs overflow the 1 MiB JIT stack (error -46) where the interpreter
// stops at the deobfuscation depth limit instead, so the error tells which of the two
// ran the match.
const std::string DEEP_SUBJECT = repeat("ab", 50'000) + "c";

// Compares a deferred code with an eager one by their error. If the first match still ran
// interpreted, the deep subject would give DepthLimitExceeded and not Other(-46), so the
// comparison shows that JIT was ready before that match and not just after it.
TEST(Pcre2Code, JitLeftForTheFirstMatchRunsBeforeIt) {
    if (!jit_available()) GTEST_SKIP() << "PCRE2 JIT unavailable";
    auto eager = compile("(a|b)*c", true);
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    ASSERT_EQ(outcome(eager, ctx, DEEP_SUBJECT), "Other(-46)");

    // The first match is tried with a subject that overflows and with one that matches at 2..7.
    // Either way the next match must run as JIT code, so an error in the first match doesn't undo
    // the compilation.
    for (const std::string& first : {DEEP_SUBJECT, std::string("xxababc")}) {
        auto deferred = compile_deferred("(a|b)*c");
        EXPECT_EQ(outcome(deferred, ctx, first), outcome(eager, ctx, first));
        EXPECT_EQ(outcome(deferred, ctx, DEEP_SUBJECT), "Other(-46)");
        EXPECT_TRUE(deferred.jit());
    }
}

TEST(Pcre2Code, FailedJitCompilationLeavesTheInterpreterInCharge) {
    // The switch has to stay on past both compile calls, because the deferred code attempts its
    // JIT compilation only when outcome() first runs it.
    Pcre2Code::simulate_jit_compile_failure_for_tests(true);
    auto deferred = compile_deferred("(a|b)*c");
    auto eager = compile("(a|b)*c", true);
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    // Outcomes are stored as strings and checked after the switch is reset, which keeps the
    // simulated failure confined to these three matches. The deep subject repeats the group
    // 100,000 times against a depth limit of 40,000, hence the interpreter's error.
    const std::string deferred_deep = outcome(deferred, ctx, DEEP_SUBJECT);
    const std::string deferred_short = outcome(deferred, ctx, "xxababc");
    const std::string eager_deep = outcome(eager, ctx, DEEP_SUBJECT);
    Pcre2Code::simulate_jit_compile_failure_for_tests(false);

    EXPECT_FALSE(deferred.jit());
    EXPECT_FALSE(eager.jit());
    EXPECT_EQ(deferred_deep, "DepthLimitExceeded");
    EXPECT_EQ(eager_deep, "DepthLimitExceeded");
    EXPECT_EQ(deferred_short, "2..7");
    // The outcome is final: JIT working again later changes nothing for this code.
    EXPECT_EQ(outcome(deferred, ctx, DEEP_SUBJECT), "DepthLimitExceeded");
    EXPECT_FALSE(deferred.jit());
}

// Many threads make the first match of one shared code at the same moment: one JIT
// compilation, and every thread gets what an eagerly compiled code gives.
TEST(Pcre2Code, ConcurrentFirstMatchesCompileOnceAndAgree) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 20;
    // The mix covers a match after a skipped prefix, a subject with no "c" and so no match, a long
    // run and the JIT stack overflow. A thread that slipped into the interpreter would differ from
    // the others on the last one.
    const std::vector<std::string> subjects = {"xxababc", "abab", std::string(3000, 'a') + "c", DEEP_SUBJECT};
    auto eager = compile("(a|b)*c", true);
    std::vector<std::string> expected;
    {
        // The expected outcomes come from an eager code on one thread, so they hold whether or not
        // the library has JIT.
        auto ctx = Pcre2MatchContext::for_deobfuscation();
        for (const auto& subject : subjects) expected.push_back(outcome(eager, ctx, subject));
    }

    for (int round = 0; round < ROUNDS; ++round) {
        // A code has just one first match, so each round needs a new one to repeat the race. It is
        // shared as const: the deferred compilation has to work through const matching calls.
        const auto shared = std::make_shared<const Pcre2Code>(compile_deferred("(a|b)*c"));
        std::atomic<int> waiting{THREADS};
        // Sized before the threads start. Each thread appends only to its own element, so the
        // outer vector is never resized while in use and needs no lock.
        std::vector<std::vector<std::string>> seen(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The index is captured by value because the loop changes it while earlier threads are
            // running. The other locals are captured by reference and stay alive until the join
            // below.
            threads.emplace_back([&, t] {
                // Each thread makes its own match context; only the compiled code is shared. It is
                // made before the countdown so that its setup doesn't spread out the first
                // matches.
                auto ctx = Pcre2MatchContext::for_deobfuscation();
                waiting.fetch_sub(1);
                // Spins until the counter, which starts at 8, reaches 0. No thread goes on before
                // the last one has arrived, which brings the first matches as close together as
                // possible.
                while (waiting.load() > 0) {
                }
                for (std::size_t i = 0; i < subjects.size(); ++i) {
                    // Each thread starts at a different subject, so first matches differ.
                    const auto& subject = subjects[(i + static_cast<std::size_t>(t)) % subjects.size()];
                    seen[t].push_back(outcome(*shared, ctx, subject));
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < THREADS; ++t) {
            for (std::size_t i = 0; i < subjects.size(); ++i) {
                // Undoes the rotation used in the thread: thread 5 begins at subject 5 % 4 = 1, so
                // its entry 0 is compared with expected[1]. With eight threads and four subjects,
                // two threads begin at each subject.
                EXPECT_EQ(seen[t][i], expected[(i + static_cast<std::size_t>(t)) % subjects.size()])
                    << "round " << round << " thread " << t << " subject " << i;
            }
        }
        EXPECT_EQ(shared->jit(), jit_available());
    }
}

// A budgeted pattern's compiled code and JIT code are charged to the process budget
// while the pattern lives, and given back with it; an untracked one charges nothing.
TEST(Pcre2Code, BudgetedPatternsChargeTheirCodeUntilFreed) {
    using diagnostic_allocator::ALLOCATOR;
    const std::string pattern = "(?:alpha|beta|gamma)\\s*\\(\\s*\\$[a-z_]+\\s*\\)" + repeat("x?", 40);
    // The first budgeted pattern also makes the shared compile context, kept for good.
    (void)Pcre2Code::create("warm-up", false, false, false, JitCompile::Now, MemoryAccount::ProcessBudget);
    struct Case {
        JitCompile jit;
        MemoryAccount account;
    };
    const std::vector<Case> cases = {
        {JitCompile::Off, MemoryAccount::ProcessBudget},
        {JitCompile::Now, MemoryAccount::ProcessBudget},
        {JitCompile::OnFirstMatch, MemoryAccount::ProcessBudget},
        {JitCompile::Now, MemoryAccount::Untracked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "jit " << static_cast<int>(c.jit) << ", account "
                                        << static_cast<int>(c.account));
        // Baseline for one case, read outside the inner block so that the check after the block
        // sees the state once both code objects are destroyed.
        const std::uint64_t before = ALLOCATOR.allocated();
        {
            auto code = Pcre2Code::create(pattern, true, false, false, c.jit, c.account);
            ASSERT_TRUE(code.has_value());
            // Runs a JIT compilation left for the first match.
            const std::size_t jit_bytes = code->jit_memory_bytes();
            // Depends on the JIT mode and the library, not on the account: the untracked case also
            // has JIT memory, it just isn't charged.
            EXPECT_EQ(jit_bytes > 0, c.jit != JitCompile::Off && jit_available());
            // Read after the JIT size was asked for, because a code left for its first match has
            // no JIT memory to charge until then.
            const std::uint64_t charged = ALLOCATOR.allocated() - before;
            if (c.account == MemoryAccount::ProcessBudget) {
                // A lower bound and not an equality, since the charge may include more than the
                // two sizes the code reports.
                EXPECT_GE(charged, code->memory_bytes() + jit_bytes);
            } else {
                EXPECT_EQ(charged, 0u);
            }
            // Moving transfers the charge with the memory: the total must neither drop nor double,
            // and the moved-from object must not give anything back a second time when the block
            // ends.
            Pcre2Code moved = std::move(*code);
            EXPECT_EQ(ALLOCATOR.allocated() - before, charged);
        }
        EXPECT_EQ(ALLOCATOR.allocated(), before);
    }
}

// Two codes, -47 and -53, have kinds of their own. The others tested fall into Other and keep
// their number in both texts, so a rare failure can still be told apart in a log.
TEST(MatchError, KindsAndTexts) {
    struct Case {
        int rc;
        Kind kind;
        std::string_view display;
        std::string_view debug;
    };
    const std::vector<Case> cases = {
        {-47, Kind::MatchLimitExceeded, "PCRE2 match limit exceeded", "MatchLimitExceeded"},
        {-53, Kind::DepthLimitExceeded, "PCRE2 depth limit exceeded", "DepthLimitExceeded"},
        {-46, Kind::Other, "PCRE2 error: -46", "Other(-46)"},
        {-2, Kind::Other, "PCRE2 error: -2", "Other(-2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        auto e = MatchError::from_code(c.rc);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.to_string(), c.display);
        // The fmt formatter must print the same text as to_string(), so either can be used in
        // messages.
        EXPECT_EQ(fmt::format("{}", e), c.display);
        EXPECT_EQ(e.debug(), c.debug);
    }
    EXPECT_EQ(debug_name(Pcre2AllocationError::MatchContextAllocationFailed),
              "MatchContextAllocationFailed");
    EXPECT_EQ(debug_name(Pcre2AllocationError::MatchDataAllocationFailed),
              "MatchDataAllocationFailed");
}

TEST(Pcre2MatchContext, PresetsCarryTheirLimits) {
    auto scanning = Pcre2MatchContext::for_scanning();
    EXPECT_EQ(scanning.match_limit(), 1'000'000u);
    EXPECT_EQ(scanning.depth_limit(), 200'000u);
    auto deobfuscation = Pcre2MatchContext::for_deobfuscation();
    EXPECT_EQ(deobfuscation.match_limit(), 4'000'000u);
    EXPECT_EQ(deobfuscation.depth_limit(), 40'000u);
    if (jit_available()) {
        EXPECT_TRUE(deobfuscation.has_jit_stack());
    }

    // A moved context keeps working; the moved-from one owns nothing.
    Pcre2MatchContext moved = std::move(deobfuscation);
    EXPECT_EQ(compile("b").is_match(moved, "abc"), true);
    // Assigns onto a context that already holds resources, so this exercises replacing them; the
    // new limits must take the place of the old ones.
    moved = Pcre2MatchContext::for_scanning();
    EXPECT_EQ(moved.match_limit(), 1'000'000u);
}

// (a+)+$ over twenty a's and a b needs about 2.6 million interpreter steps.
TEST(Pcre2MatchContext, MatchLimitSeparatesThePresets) {
    // JIT is off because the step count given above is the interpreter's. The final b keeps $ from
    // matching, which forces all splits of the run to be tried; about 2.6 million steps lie
    // between the limits of 1 and 4 million.
    auto code = compile("(a+)+$", false);
    const std::string subject = repeat("a", 20) + "b";

    auto scanning = Pcre2MatchContext::for_scanning();
    auto limited = code.captures(scanning, subject);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().kind, Kind::MatchLimitExceeded);

    auto deobfuscation = Pcre2MatchContext::for_deobfuscation();
    auto finished = code.captures(deobfuscation, subject);
    ASSERT_TRUE(finished.has_value());
    // The search completed and found nothing, which is a result without a match and not an error.
    // Callers have to keep the two apart.
    EXPECT_FALSE(finished->has_value());
}

// The lazy loop over 50,000 "ab" pairs backtracks through about 50,000 frames and
// some 200,000 steps, well inside the scanning match limit.
TEST(Pcre2MatchContext, DepthLimitSeparatesThePresets) {
    auto code = compile("(?:a|b)*?c", false);
    const std::string subject = repeat("ab", 50'000) + "c";

    auto deobfuscation = Pcre2MatchContext::for_deobfuscation();
    auto limited = code.find_with_captured_groups(deobfuscation, subject);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().kind, Kind::DepthLimitExceeded);
    EXPECT_EQ(limited.error().to_string(), "PCRE2 depth limit exceeded");

    auto scanning = Pcre2MatchContext::for_scanning();
    auto finished = code.find_with_captured_groups(scanning, subject);
    ASSERT_TRUE(finished.has_value() && finished->has_value());
    EXPECT_EQ((*finished)->start, 0u);
    // The subject is 100,001 bytes long, and the match takes in all of it, including the c at the
    // end.
    EXPECT_EQ((*finished)->end, subject.size());
}

TEST(Pcre2MatchContext, JitStackBoundsJitMatches) {
    auto code = compile("(a|b)*c", true);
    if (!code.jit()) GTEST_SKIP() << "PCRE2 JIT unavailable";
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    ASSERT_TRUE(ctx.has_jit_stack());

    // 5,000 pairs fit in the context's own stack but not in PCRE2's default one.
    const std::string medium = repeat("ab", 5'000) + "c";
    EXPECT_EQ(code.is_match(ctx, medium), true);

    // The depth limit does not apply to JIT code; the 1 MiB stack does.
    const std::string large = repeat("ab", 50'000) + "c";
    auto overflow = code.is_match(ctx, large);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), (MatchError{Kind::Other, -46}));
    EXPECT_EQ(overflow.error().to_string(), "PCRE2 error: -46");
    EXPECT_EQ(overflow.error().debug(), "Other(-46)");

    // The simulated failure covers only the creation of this one context. try_new() still
    // succeeds, so running without its own JIT stack is a supported state and not an error.
    Pcre2MatchContext::simulate_jit_stack_failure_for_tests(true);
    auto without_stack = Pcre2MatchContext::try_new(DEOBFUSCATION_MATCH_LIMIT,
                                                    DEOBFUSCATION_DEPTH_LIMIT);
    Pcre2MatchContext::simulate_jit_stack_failure_for_tests(false);
    ASSERT_TRUE(without_stack.has_value());
    EXPECT_FALSE(without_stack->has_jit_stack());
    EXPECT_EQ(code.is_match(*without_stack, "ababc"), true);
    // The same 10,001 bytes matched above with the context's own stack. Failing here with -46
    // shows that this stack was really in use there, and that its absence lowers the size of
    // subject JIT code can handle.
    auto small_stack = code.is_match(*without_stack, medium);
    ASSERT_FALSE(small_stack.has_value());
    EXPECT_EQ(small_stack.error().code, -46);
}

// Interpreted code doesn't use the JIT stack, so a context lacking one must keep its limits and
// return captures as usual.
TEST(Pcre2MatchContext, WorksWithoutJitStackForInterpretedCode) {
    Pcre2MatchContext::simulate_jit_stack_failure_for_tests(true);
    auto ctx = Pcre2MatchContext::try_new(SCANNING_MATCH_LIMIT, SCANNING_DEPTH_LIMIT);
    Pcre2MatchContext::simulate_jit_stack_failure_for_tests(false);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_FALSE(ctx->has_jit_stack());
    EXPECT_EQ(ctx->match_limit(), SCANNING_MATCH_LIMIT);
    auto caps = compile("(b+)").captures(*ctx, "abbc");
    ASSERT_TRUE(caps.has_value() && caps->has_value());
    EXPECT_EQ((**caps)[1], "bb");
}

TEST(Pcre2Code, GroupsThatTakeNoPartAreAbsent) {
    for (bool jit : {false, true}) {
        SCOPED_TRACE(jit);
        auto ctx = Pcre2MatchContext::for_deobfuscation();

        // On "abcd" the match is "bc" at 1..3. Groups 1 and 3 take no part but keep their slots,
        // so the index in the list stays the group number; the offsets list uses the same
        // positions.
        auto code = compile("(x)?(b)(y)?(c)", jit);
        auto caps = code.captures_with_offsets_at(ctx, "abcd", 0);
        ASSERT_TRUE(caps.has_value() && caps->has_value());
        const Captures& c = **caps;
        EXPECT_EQ(c.groups, (GroupList{"bc", std::nullopt, "b", std::nullopt, "c"}));
        EXPECT_EQ(c.offsets, (OffsetList{OffsetPair{1, 3}, std::nullopt, OffsetPair{1, 2},
                                         std::nullopt, OffsetPair{2, 3}}));
        auto found = code.find_with_captured_groups(ctx, "abcd");
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->start, 1u);
        EXPECT_EQ((*found)->end, 3u);
        // This call gives the numbers of the groups that took part, not their text, and leaves out
        // the whole match.
        EXPECT_EQ((*found)->groups, (std::vector<std::size_t>{2, 4}));

        // Trailing groups that take no part shorten the list.
        auto trailing = compile("(a)(b)?(c)?", jit).captures(ctx, "a");
        ASSERT_TRUE(trailing.has_value() && trailing->has_value());
        // The pattern has three groups, but the list ends after the last one that took part: two
        // entries, the whole match and group 1. Code that reads a group by number must check the
        // size first.
        EXPECT_EQ(**trailing, (GroupList{"a", "a"}));
    }
}

// The pattern matches only the first byte of a two-byte character. Captured text is made valid by
// replacing that lone byte, whereas offsets still describe the raw subject, here 1..2. Positions
// can therefore not be computed from the length of the returned text.
TEST(Pcre2Code, GroupCuttingACharacterGivesReplacementChar) {
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    auto caps = compile("(\\xC3)").captures(ctx, "x\xC3\xA9y");
    ASSERT_TRUE(caps.has_value() && caps->has_value());
    EXPECT_EQ((**caps)[1], REPLACEMENT_CHAR);
    auto offsets = compile("(\\xC3)").captures_offsets_at(ctx, "x\xC3\xA9y", 0);
    ASSERT_TRUE(offsets.has_value() && offsets->has_value());
    EXPECT_EQ((**offsets)[1], (OffsetPair{1, 2}));
}

TEST(Pcre2Code, SearchFromOffsetSeesTheTextBefore) {
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    auto code = compile("(?<=a)b");
    // The search starts at the b in position 1 and succeeds only if the lookbehind can see the a
    // at 0; passing a shortened subject instead would lose that match. Returned offsets count from
    // the start of the subject, not from the search offset.
    auto caps = code.captures_with_offsets_at(ctx, "abab", 1);
    ASSERT_TRUE(caps.has_value() && caps->has_value());
    EXPECT_EQ((**caps).offsets[0], (OffsetPair{1, 2}));
    auto later = code.captures_offsets_at(ctx, "abab", 2);
    ASSERT_TRUE(later.has_value() && later->has_value());
    EXPECT_EQ((**later)[0], (OffsetPair{3, 4}));
    // An offset equal to the subject's length is allowed and gives no match, not an error.
    auto none = code.captures_offsets_at(ctx, "abab", 4);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// 300 groups overflow the 256 pairs of the match data block: PCRE2 reports 0.
TEST(Pcre2Code, TooManyGroupsGiveEmptyLists) {
    // The whole match takes a pair as well, so 301 pairs would be needed.
    auto code = compile(repeat("(a)", 300));
    const std::string subject = repeat("a", 300);
    auto ctx = Pcre2MatchContext::for_deobfuscation();

    auto caps = code.captures_with_offsets_at(ctx, subject, 0);
    ASSERT_TRUE(caps.has_value() && caps->has_value());
    EXPECT_TRUE((**caps).groups.empty());
    EXPECT_TRUE((**caps).offsets.empty());

    auto found = code.find_with_captured_groups(ctx, subject);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->end, 300u);
    // Of the 256 pairs one is the whole match, which leaves groups 1 to 255. This call still
    // reports the position and those groups, unlike the capture calls above, which return empty
    // lists.
    ASSERT_EQ((*found)->groups.size(), 255u);
    EXPECT_EQ((*found)->groups.front(), 1u);
    EXPECT_EQ((*found)->groups.back(), 255u);

    // The loops stop at such a match: nothing is collected, the function isn't called and the
    // subject comes back unchanged.
    EXPECT_TRUE(code.captures_iter(ctx, subject).empty());
    bool called = false;
    EXPECT_EQ(code.replace_all(ctx, subject,
                               [&](const GroupList&) {
                                   called = true;
                                   return std::string("X");
                               }),
              subject);
    EXPECT_FALSE(called);
}

TEST(Pcre2Code, CapturesIterWalksLeftToRight) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::vector<GroupList> expected;
    };
    // For "a*" on "baa" the walk finds an empty match at 0, steps over the b and takes "aa" from 1
    // to 3. It ends there, without a further empty match at position 3. In the row with two
    // alternatives, the first match drops its unused last group while the second keeps group 1 as
    // an empty slot.
    const std::vector<Case> cases = {
        {"a", "aaa", {{"a"}, {"a"}, {"a"}}},
        {"a", "", {}},
        {"(a)|(b)", "xaby", {{"a", "a"}, {"b", std::nullopt, "b"}}},
        // Empty matches advance by one byte and never start at the end.
        {"", "ab", {{""}, {""}}},
        {"a*", "baa", {{""}, {"aa"}}},
    };
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " / " << c.subject);
        EXPECT_EQ(compile(c.pattern).captures_iter(ctx, c.subject), c.expected);
    }
}

TEST(Pcre2Code, ReplaceAllStrFast) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::string_view replacement;
        std::string_view expected;
    };
    // The replacement is literal, so $1 and \1 are copied as they are. "x*" on "axxb" gives a dash
    // at 0, copies the a, replaces "xx" by a dash, puts another before the b and copies it:
    // "-a--b". No match is tried at the end of the subject.
    const std::vector<Case> cases = {
        {"", "ab", "X", "XaXb"},
        {"b", "abcb", "$1", "a$1c$1"},
        {"(b)", "abcb", "\\1", "a\\1c\\1"},
        {"z", "abc", "X", "abc"},
        {"", "", "X", ""},
        {"x*", "axxb", "-", "-a--b"},
        {"c$", "abc", "", "ab"},
    };
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    for (const auto& c : cases) {
        for (bool jit : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pattern << " / " << c.subject << " jit=" << jit);
            EXPECT_EQ(compile(c.pattern, jit).replace_all_str_fast(ctx, c.subject, c.replacement),
                      c.expected);
        }
    }
}

TEST(Pcre2Code, ReplaceAllHandsGroupsToTheFunction) {
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    auto code = compile("(\\d)(x)?");
    std::vector<GroupList> seen;
    auto out = code.replace_all(ctx, "a1b2xc", [&](const GroupList& g) {
        seen.push_back(g);
        // The size is tested before g[2] is read because the list for "1" has just two entries;
        // the one for "2x" has three.
        return fmt::format("<{}{}>", g[1].value_or("?"), g.size() > 2 && g[2] ? "X" : "");
    });
    EXPECT_EQ(out, "a<1>b<2X>c");
    EXPECT_EQ(seen, (std::vector<GroupList>{{"1", "1"}, {"2x", "2", "x"}}));

    auto empty_matches = compile("").replace_all(ctx, "ab", [](const GroupList&) {
        return std::string("X");
    });
    EXPECT_EQ(empty_matches, "XaXb");
}

// The empty pattern does match an empty subject in a single search, as the first test shows. The
// replace loop differs: it makes no attempt once its position has reached the end, which is
// already so at the start.
TEST(Pcre2Code, ReplaceAllOnEmptySubjectNeverCallsTheFunction) {
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    int calls = 0;
    auto out = compile("").replace_all(ctx, "", [&](const GroupList&) {
        ++calls;
        return std::string("X");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(calls, 0);
}

// The second alternative matches every "a...b" run, but only after the first has
// backtracked through all splits of the run: cheap for "ab", millions of steps for
// the run of 22 a's, which is the third of five matches.
TEST(Pcre2Code, LoopsKeepTheirPartialResultWhenALimitHits) {
    auto code = compile("(?:(?:a+)+c|a+b)", false);
    // Kept apart from the two leading matches because it is the part that must come back
    // untouched. It holds the expensive run as well as two cheap matches after it.
    const std::string tail = repeat("a", 22) + "b-ab-ab";
    const std::string subject = "ab-ab-" + tail;
    auto ctx = Pcre2MatchContext::for_deobfuscation();

    // The third match hits the limit, so two replacements are kept and the rest of the subject is
    // appended unchanged. The later "ab" runs are not tried. No error is returned, so a partial
    // result looks like a complete one to the caller.
    EXPECT_EQ(code.replace_all_str_fast(ctx, subject, "X"), "X-X-" + tail);
    int calls = 0;
    EXPECT_EQ(code.replace_all(ctx, subject,
                               [&](const GroupList&) {
                                   ++calls;
                                   return std::string("Y");
                               }),
              "Y-Y-" + tail);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(code.captures_iter(ctx, subject).size(), 2u);

    // With the effort available the same subject gives all five.
    auto generous = Pcre2MatchContext::try_new(100'000'000, DEOBFUSCATION_DEPTH_LIMIT);
    ASSERT_TRUE(generous.has_value());
    EXPECT_EQ(code.captures_iter(*generous, subject).size(), 5u);
}

TEST(Pcre2Code, ReplaceAllKeepsTextValid) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        std::string expected;
    };
    // In the first row the result is put together as X, C3, X, A9; the two bytes no longer stand
    // side by side, so each becomes a replacement character. Repair depends on the subject having
    // been valid UTF-8, which the last row is not. The split literals keep the letter after \xA9
    // or \xFF from being read as another hex digit.
    const std::vector<Case> cases = {
        // The step after an empty match lands inside the two-byte character.
        {"", "\xC3\xA9", "X" + REPLACEMENT_CHAR + "X" + REPLACEMENT_CHAR},
        // A one-byte pattern takes half of the character.
        {"\\xA9", "a\xC3\xA9", "a" + REPLACEMENT_CHAR + "X"},
        // Matches on character boundaries leave the text as it was.
        {"b", "\xC3\xA9" "b\xC3\xA9", "\xC3\xA9X\xC3\xA9"},
        // A subject that was never text keeps its bytes.
        {"a", "\xFF" "a\xC3", "\xFFX\xC3"},
    };
    auto ctx = Pcre2MatchContext::for_deobfuscation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto code = compile(c.pattern);
        EXPECT_EQ(code.replace_all_str_fast(ctx, c.subject, "X"), c.expected);
        // Both replace functions share one expected value, so their handling of cut characters has
        // to stay the same.
        EXPECT_EQ(code.replace_all(ctx, c.subject, [](const GroupList&) { return std::string("X"); }),
                  c.expected);
    }
}

TEST(Pcre2Version, InfoAndBannerLine) {
    auto info = pcre2_version_info();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It accepts any release of the 10.x series.
    EXPECT_EQ(info.version.rfind("10.", 0), 0u) << info.version;
    EXPECT_EQ(info.jit_target.empty(), !info.jit_available);

    // The line is built from given values and not from the linked library, so the format is
    // checked for JIT on and off on any machine. The target text has brackets of its own, which
    // are kept inside the outer pair.
    EXPECT_EQ(version_line({"10.42 2022-12-11", true, "x86 64bit (little endian + unaligned)"}),
              "PCRE2 10.42 2022-12-11, JIT: enabled (x86 64bit (little endian + unaligned))");
    EXPECT_EQ(version_line({"10.42 2022-12-11", false, ""}), "PCRE2 10.42 2022-12-11, JIT: disabled");
}

}  // namespace
}  // namespace pcre2_utils
