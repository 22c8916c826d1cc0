#include "pcre2_utils/quick.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/diagnostic_allocator.hpp"

namespace pcre2_utils::quick {
namespace {

// Runs the body on a new thread, so it starts with an empty cache and pool.
template <class F>
void in_fresh_thread(F&& body) {
    std::thread worker(std::forward<F>(body));
    worker.join();
}

TEST(Quick, InvalidPatternGivesNeutralAnswersAndCompilesOnce) {
    in_fresh_thread([] {
        const std::string_view bad = "(";
        EXPECT_EQ(replace_all_str(bad, "a(b", "X"), "a(b");
        EXPECT_EQ(thread_cache_stats().entries, 1u);
        EXPECT_EQ(thread_cache_stats().compilations, 1u);

        bool called = false;
        EXPECT_EQ(replace_all(bad, "a(b",
                              [&](const GroupList&) {
                                  called = true;
                                  return std::string("X");
                              }),
                  "a(b");
        EXPECT_FALSE(called);
        EXPECT_TRUE(captures_iter(bad, "a(b").empty());
        EXPECT_FALSE(captures_with_offsets(bad, "a(b").has_value());
        EXPECT_FALSE(captures(bad, "a(b").has_value());
        EXPECT_FALSE(is_match(bad, "a(b"));

        const auto stats = thread_cache_stats();
        EXPECT_EQ(stats.entries, 1u);
        EXPECT_EQ(stats.compilations, 1u);
        // A recorded failure never reaches the pool.
        EXPECT_EQ(stats.contexts_created, 0u);
    });
}

TEST(Quick, PatternsAreCaselessMultilineDotall) {
    EXPECT_TRUE(is_match("^EVAL.x$", "foo\neval\nx"));
    EXPECT_FALSE(is_match("(?-i)EVAL", "eval"));
    EXPECT_EQ(replace_all_str("b", "aBcb", "X"), "aXcX");
    EXPECT_EQ(captures_iter("\\d+", "a1b22c333").size(), 3u);
}

TEST(Quick, IsMatchIsFalseWhenTheLimitHits) {
    const std::string subject = std::string(30, 'a') + "b";
    EXPECT_FALSE(is_match("(a+)+$", subject));
    EXPECT_FALSE(captures("(a+)+$", subject).has_value());
    EXPECT_FALSE(captures_with_offsets("(a+)+$", subject).has_value());
    EXPECT_TRUE(is_match("(a+)+b$", subject));
}

TEST(Quick, CapturesListsGroupsThatTookPart) {
    EXPECT_FALSE(captures("z(x)", "abc").has_value());

    auto middle_absent = captures("(x)?(b)", "abc");
    ASSERT_TRUE(middle_absent.has_value());
    EXPECT_EQ(*middle_absent, (GroupList{"b", std::nullopt, "b"}));

    auto trailing_absent = captures("(a)(x)?", "abc");
    ASSERT_TRUE(trailing_absent.has_value());
    EXPECT_EQ(*trailing_absent, (GroupList{"a", "a"}));

    auto with_offsets = captures_with_offsets("(x)?(c)", "abc");
    ASSERT_TRUE(with_offsets.has_value());
    EXPECT_EQ(with_offsets->groups, (GroupList{"c", std::nullopt, "c"}));
    EXPECT_EQ(with_offsets->offsets,
              (OffsetList{OffsetPair{2, 3}, std::nullopt, OffsetPair{2, 3}}));
}

TEST(Quick, CacheKeysAreTheExactText) {
    in_fresh_thread([] {
        EXPECT_TRUE(is_match("abc", "xaBcx"));
        EXPECT_TRUE(is_match("ABC", "xaBcx"));
        EXPECT_TRUE(is_match("abc", "ABC"));
        const auto stats = thread_cache_stats();
        EXPECT_EQ(stats.entries, 2u);
        EXPECT_EQ(stats.compilations, 2u);
        // Sequential calls share one context.
        EXPECT_EQ(stats.contexts_created, 1u);
        EXPECT_EQ(stats.pooled_contexts, 1u);
    });
}

TEST(Quick, CacheAndPoolArePerThread) {
    EXPECT_TRUE(is_match("per-thread", "a per-thread text"));
    in_fresh_thread([] {
        EXPECT_EQ(thread_cache_stats().entries, 0u);
        EXPECT_TRUE(is_match("per-thread", "a per-thread text"));
        EXPECT_EQ(thread_cache_stats().compilations, 1u);
    });
}

TEST(Quick, NestedCallsGetTheirOwnContext) {
    in_fresh_thread([] {
        auto out = replace_all("[a-z]+", "one 2 three", [](const GroupList& g) {
            // Runs while the outer replace_all holds the first context.
            return is_match("e$", *g[0]) ? std::string("E") : std::string("-");
        });
        EXPECT_EQ(out, "E 2 E");
        auto stats = thread_cache_stats();
        EXPECT_EQ(stats.contexts_created, 2u);
        EXPECT_EQ(stats.pooled_contexts, 2u);

        // A nested call that compiles a new pattern inserts into the map while the
        // outer call still uses its code.
        int inner = 0;
        out = replace_all("o", "foo", [&](const GroupList&) {
            ++inner;
            return replace_all_str(fmt::format("x{}", inner), "x1x2", "!");
        });
        EXPECT_EQ(out, "f!x2x1!");
        stats = thread_cache_stats();
        EXPECT_EQ(stats.contexts_created, 2u);
        EXPECT_EQ(stats.entries, 5u);
    });
}

// Nesting deeper than the pool holds: every level needs a context, and only four
// stay afterwards.
TEST(Quick, PoolKeepsAtMostFourContexts) {
    in_fresh_thread([] {
        std::function<std::string(int)> nest = [&](int depth) -> std::string {
            if (depth == 0) return "";
            return replace_all("a", "a", [&](const GroupList&) { return "b" + nest(depth - 1); });
        };
        EXPECT_EQ(nest(6), "bbbbbb");
        auto stats = thread_cache_stats();
        EXPECT_EQ(stats.contexts_created, 6u);
        EXPECT_EQ(stats.pooled_contexts, CTX_POOL_CAPACITY);

        EXPECT_EQ(nest(4), "bbbb");
        EXPECT_EQ(thread_cache_stats().contexts_created, 6u);
    });
}

TEST(Quick, Escape) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"a.b*c", "a\\.b\\*c"},
        {"~", "~"},
        {"$()*+.?[\\]^{|}", "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}"},
        {"-/#~ \t\n", "-/#~ \t\n"},
        {"", ""},
        {"\xC3\xA9.", "\xC3\xA9\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape(c.text), c.expected);
    }
    // An escaped text matches itself literally.
    const std::string literal = "f(x)=[a-z]+$1.{2}|^\\";
    EXPECT_EQ(replace_all_str(escape(literal), "<" + literal + ">", "ok"), "<ok>");
}

// Patterns built from scanned text are used once: nothing stays in the cache or on the
// budget after the call. The cache's own patterns are charged for as long as it keeps
// them.
TEST(Quick, OneUsePatternsLeaveNothingBehindAndCachedOnesAreCharged) {
    using diagnostic_allocator::ALLOCATOR;
    in_fresh_thread([] {
        EXPECT_TRUE(is_match_once("warm-up", "warm-up"));  // the pool's context stays
        const std::uint64_t before = ALLOCATOR.allocated();
        for (int i = 0; i < 20; ++i) {
            const std::string label = "L" + std::to_string(i * 7919) + "k";
            const std::string text = "x: " + label + ": goto y;";
            const auto m = captures_once("\\b(\\w+):\\s*" + escape(label) + ":\\s*goto\\s*(\\w+);", text);
            ASSERT_TRUE(m.has_value());
            EXPECT_EQ(m->at(2), "y");
            EXPECT_TRUE(is_match_once("goto\\s*" + escape(label.substr(1)), "goto " + label.substr(1)));
            EXPECT_FALSE(is_match_once("(" + label, text));
            EXPECT_FALSE(captures_once(label + "$", text).has_value());
        }
        EXPECT_EQ(thread_cache_stats().entries, 0u);
        EXPECT_EQ(ALLOCATOR.allocated(), before);

        EXPECT_TRUE(is_match("kept\\d", "kept1"));
        EXPECT_EQ(thread_cache_stats().entries, 1u);
        EXPECT_GT(ALLOCATOR.allocated(), before);
    });
}

// A thread-exit destructor that runs after quick's own per-thread state is gone
// must still get right answers (and must not touch the freed state).
struct UsesQuickAtThreadExit {
    std::string* out = nullptr;
    ~UsesQuickAtThreadExit() {
        if (out != nullptr) *out = replace_all_str("b+", "abbc", "X");
    }
};

TEST(Quick, UsableFromLaterThreadExitDestructors) {
    std::string result;
    in_fresh_thread([&] {
        // Constructed before quick's state, so destroyed after it.
        thread_local UsesQuickAtThreadExit guard;
        guard.out = &result;
        EXPECT_TRUE(is_match("a", "a"));
    });
    EXPECT_EQ(result, "aXc");
}

}  // namespace
}  // namespace pcre2_utils::quick
