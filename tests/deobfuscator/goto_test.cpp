#include "deobfuscator/goto.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/diagnostic_allocator.hpp"

namespace goto_ = deobfuscator::goto_;

namespace goto_test {
namespace {

// Writes goto spaghetti the way obfuscators emit it: every statement of a straight
// program under a label of its own, the labelled blocks in shuffled order, each
// ending with a jump to the next statement's label, an entry jump to the first one
// and an exit label after all blocks.
struct SpaghettiWriter {
    enum class Labels : std::uint8_t { Ascii, HighBytes };
    std::uint32_t seed = 1;
    Labels labels = Labels::Ascii;

    std::string label(std::size_t i) const {
        if (labels == Labels::Ascii) return fmt::format("L{:x}k{}", seed * 7919 + i * 104729, i);
        // Greek letters only: every byte is above 0x7F, so no PCRE2 word character.
        static constexpr std::string_view GREEK[] = {"\xCE\xB1", "\xCE\xB2", "\xCE\xB3", "\xCE\xB4",
                                                     "\xCE\xB5", "\xCE\xB6", "\xCE\xB7", "\xCE\xB8"};
        std::string out;
        std::size_t n = i + 8;
        while (n > 0) {
            out += GREEK[n % 8];
            n /= 8;
        }
        return out;
    }

    std::string write(const std::vector<std::string>& statements) const {
        std::mt19937 rng(seed);
        std::vector<std::size_t> order(statements.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        const std::string exit_label = label(statements.size());
        static constexpr std::string_view GAPS[] = {" ", "\n", "\n\t", "  \n  "};
        std::string out = fmt::format("goto {};{}", label(0), GAPS[rng() % 4]);
        for (const std::size_t i : order) {
            out += fmt::format("{}:{}{}{}goto {};{}", label(i), GAPS[rng() % 4], statements[i], GAPS[rng() % 4],
                               label(i + 1), GAPS[rng() % 4]);
        }
        out += exit_label + ":\n";
        return out;
    }
};

std::vector<std::string> straight_program(std::size_t n, std::uint32_t seed) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        switch ((i + seed) % 4) {
            case 0: out.push_back(fmt::format("$v{} = \"part{}\";", i, i)); break;
            case 1: out.push_back(fmt::format("$s .= $v{};", i > 0 ? i - 1 : 0)); break;
            case 2: out.push_back(fmt::format("echo strrev($s{});", i)); break;
            default: out.push_back(fmt::format("$f = base64_decode($v{}); eval($f);", i)); break;
        }
    }
    return out;
}

std::string joined_straight(const std::vector<std::string>& statements) {
    std::string out;
    for (const auto& s : statements) out += s + " ";
    return out;
}

TEST(GotoUnwrap, GeneratedSpaghettiComesBackStraight) {
    for (const auto labels : {SpaghettiWriter::Labels::Ascii, SpaghettiWriter::Labels::HighBytes}) {
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            const auto program = straight_program(3 + seed * 3, seed);
            const SpaghettiWriter writer{seed, labels};
            const std::string text = "<?php\n" + writer.write(program);
            SCOPED_TRACE(text);
            const std::string want = "<?php\n" + joined_straight(program);
            EXPECT_EQ(goto_::unwrap_goto(text), want);
            EXPECT_EQ(goto_::unwrap_goto_in_functions(text), want);
        }
    }
}

TEST(GotoUnwrap, FunctionBodiesAreStraightenedInPlace) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        const auto first = straight_program(4 + seed, seed);
        const auto second = straight_program(3 + seed, seed + 1);
        const std::string text = "<?php\nfunction first($p) {\n" + SpaghettiWriter{seed}.write(first) +
                                 "}\n$x = 'a{b}';\nfunction second() {" + SpaghettiWriter{seed + 50}.write(second) +
                                 "}\nfirst(1);\n";
        SCOPED_TRACE(text);
        const std::string want = "<?php\nfunction first($p) {\n" + joined_straight(first) + "}\n$x = 'a{b}';\nfunction second() {\n" +
                                 joined_straight(second) + "}\nfirst(1);\n";
        EXPECT_EQ(goto_::unwrap_goto_in_functions(text), want);
    }
}

TEST(GotoUnwrap, ConditionalJumpsBecomeNegatedIfs) {
    struct Case {
        std::string_view condition;
        std::string_view rewritten;
    };
    const std::vector<Case> cases = {
        {"($x > 0)", "if (!($x > 0)) {"},
        {"(!$x)", "if ($x) {"},
        {"(f($x) && ($y || g()))", "if (!(f($x) && ($y || g()))) {"},
    };
    for (const auto& c : cases) {
        const std::string text = fmt::format(
            "<?php\ngoto a1;\nb2: if {} goto c3; goto d4;\na1: $x = 1; goto b2;\nc3: echo 'yes'; goto e5;\n"
            "d4: echo 'no'; goto e5;\ne5:\n",
            c.condition);
        SCOPED_TRACE(text);
        const std::string out = goto_::unwrap_goto(text);
        EXPECT_TRUE(out.starts_with("<?php\n$x = 1; ")) << out;
        EXPECT_NE(out.find(c.rewritten), std::string::npos) << out;
        EXPECT_EQ(out.find("goto"), std::string::npos) << out;
    }
}

TEST(GotoUnwrap, OutputCleanUp) {
    const std::vector<std::string> program = {
        "$u = \"http://example.test/a\";",
        "$f = pack(\"H*\", \"6576616c\");",
        "$g = hex2bin('73797374656d');",
        "$q = hex2bin(\"27\");",
        "$k = pack(\"N\", \"41\");",
        "$t = \"a\\x41\";",
    };
    const std::string out = goto_::unwrap_goto("<?php\n" + SpaghettiWriter{3}.write(program));
    EXPECT_EQ(out, "<?php\n$u = \"http://example.test/a\"; $f = 'eval'; $g = 'system'; $q = '\\''; "
                   "$k = pack(\"N\", \"41\"); $t = \"aA\"; ");
}

TEST(GotoUnwrap, RefusedTextsComeBackUnchanged) {
    const std::string spaghetti = "<?php\n" + SpaghettiWriter{5}.write(straight_program(6, 5));
    std::string many_gotos = "<?php $a = 1; x:\n";
    for (int i = 0; i < 12'001; ++i) many_gotos += "goto x;\n";
    std::string huge = spaghetti;
    huge.append(goto_::MAX_TEXT_BYTES + 1 - huge.size(), ' ');
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"no variable", "<?php goto a; b: echo 2; goto c; a: echo 1; goto b; c:"},
        {"only :: and := colons", "<?php $a = A::b; goto x; $c := 1; goto y; goto z;"},
        {"undefined label", "<?php goto a; a: $x = 1; goto nowhere; b: echo 1; goto a;"},
        {"no goto at all", "<?php $a = 1; b: echo $a;"},
        {"more than 12,000 gotos", many_gotos},
        {"over 2,000,000 bytes", huge},
        {"one byte", "g"},
        {"empty", ""},
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(goto_::unwrap_goto(text), text);
        EXPECT_EQ(goto_::unwrap_goto_in_functions(text), text);
    }
}

TEST(GotoUnwrap, ThreeGotoWordsAreTheThreshold) {
    const std::string two = "<?php goto a; b: $x = 2; c: a: $y = 1; goto b;";
    EXPECT_EQ(goto_::unwrap_goto_in_functions(two), two);
    const std::string three = "<?php goto a; b: $x = 2; goto c; a: $y = 1; goto b; c:";
    EXPECT_EQ(goto_::unwrap_goto_in_functions(three), "<?php\n$y = 1; $x = 2; ");
    // Upper case counts for count_gotos but not for the exact "goto " threshold.
    const std::string upper = "<?php GOTO a; b: $x = 2; GOTO c; a: $y = 1; GOTO b; c:";
    EXPECT_EQ(goto_::count_gotos(upper), 3U);
    EXPECT_EQ(goto_::unwrap_goto_in_functions(upper), upper);
    EXPECT_EQ(goto_::unwrap_goto(upper), "<?php\n$y = 1; $x = 2; ");
}

TEST(GotoUnwrap, FunctionBodyEdgeCases) {
    // An unclosed body: the rest is copied and later functions are not examined, and
    // the whole text is then unwrapped as one.
    const std::string unclosed = "<?php function f() { $s = \"}\"; goto a; a: $x = 1; goto b; b: goto c; c: ";
    EXPECT_EQ(goto_::unwrap_goto_in_functions(unclosed), goto_::unwrap_goto(unclosed));
    // A body whose rewrite would be shorter than 11 bytes keeps its text.
    const std::string tiny = "function f($a) { goto a; a: $b; goto b; b: goto c; c: }";
    const std::string out = goto_::unwrap_goto_in_functions(tiny);
    EXPECT_EQ(out, goto_::unwrap_goto(tiny));
}

TEST(GotoUnwrap, ABlockClosedBeforeAJumpKeepsItsBrace) {
    // The "}" gets a made-up label of its own, so the block's text runs up to the jump.
    const std::string text = "<?php\ngoto a1;\na1: if ($x) { $y = 1; } goto b2;\nb2: echo $y; goto c3;\nc3:\n";
    EXPECT_EQ(goto_::unwrap_goto(text), "<?php\nif ($x) { $y = 1;  } echo $y; ");
}

// A text of conditional jumps whose every label is drawn from `seed`: each conditional
// is rewritten with queries built from its labels.
std::string conditional_chain(std::uint32_t seed, int conditionals) {
    std::mt19937 rng(seed);
    const auto label = [&rng](std::string_view role, int i) { return fmt::format("{}{:x}_{}", role, rng(), i); };
    std::string text = "<?php\n";
    std::string head = label("h", 0);
    text += fmt::format("goto {};\n", head);
    for (int i = 0; i < conditionals; ++i) {
        const std::string then_label = label("t", i);
        const std::string else_label = label("e", i);
        const std::string next = label("h", i + 1);
        text += fmt::format("{}: if ($x > {}) goto {}; goto {};\n", head, i, then_label, else_label);
        text += fmt::format("{}: echo 'yes{}'; goto {};\n{}: echo 'no{}'; goto {};\n", then_label, i, next, else_label, i,
                            next);
        head = next;
    }
    return text + head + ":\n";
}

// The heap bytes in use, arenas and mapped blocks alike.
std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The queries built from a text's labels are freed with the call: texts with fresh
// labels cost no more memory than the same text again, and every byte the patterns
// charged to the budget has been given back.
TEST(GotoUnwrap, LabelQueriesDoNotPileUpMemory) {
    constexpr int FILES = 50;
    constexpr int CONDITIONALS = 12;
    constexpr std::size_t BOUND = 256u << 10;
    const std::string same = conditional_chain(1, CONDITIONALS);
    const std::string rewritten = goto_::unwrap_goto_in_functions(same);
    ASSERT_NE(rewritten.find("if (!($x > 0)) {"), std::string::npos) << rewritten;
    const std::uint64_t charged = diagnostic_allocator::ALLOCATOR.allocated();

    const std::size_t start = heap_in_use();
    for (int i = 0; i < FILES; ++i) EXPECT_EQ(goto_::unwrap_goto_in_functions(same), rewritten);
    const std::size_t after_same = heap_in_use();
    for (int i = 0; i < FILES; ++i) {
        EXPECT_NE(goto_::unwrap_goto_in_functions(conditional_chain(100 + i, CONDITIONALS)).find("if (!($x > 0)) {"),
                  std::string::npos);
    }
    const std::size_t after_fresh = heap_in_use();
    const auto growth = [](std::size_t from, std::size_t to) { return to > from ? to - from : 0; };
    EXPECT_LT(growth(after_same, after_fresh), growth(start, after_same) + BOUND);
    EXPECT_EQ(diagnostic_allocator::ALLOCATOR.allocated(), charged);
}

TEST(GotoUnwrap, JumpCyclesEndTheWalk) {
    const std::string text = "<?php goto a; a: $x = 1; goto b; b: $y = 2; goto a;";
    EXPECT_EQ(goto_::unwrap_goto(text), "<?php\n$x = 1; $y = 2; ");
}

// Both counters against a test of every position, on texts dense in the bytes they
// look for (either case, the blanks and one byte that is none).
TEST(GotoUnwrap, CountersAgreeWithATestOfEveryPosition) {
    const auto every_position = [](std::string_view text, bool any_case) {
        std::size_t count = 0;
        for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
            std::string word(text.substr(i, 5));
            if (any_case) std::transform(word.begin(), word.begin() + 4, word.begin(), [](char c) { return c | 0x20; });
            const char last = word[4];
            if (word.starts_with("goto") &&
                (any_case ? (last == ' ' || last == '\t' || last == '\n' || last == '\f' || last == '\r') : last == ' ')) {
                ++count;
                if (!any_case) i += 4;  // the exact count takes occurrences that do not overlap
            }
        }
        return count;
    };
    std::mt19937 rng(20261216);
    constexpr std::string_view alphabet = "gGoOtT \t\n\v\r\fx";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<std::size_t>(round % 97), 'x');
        for (char& c : text) c = alphabet[pick(rng)];
        if (round % 3 == 0) text += "goto ";
        SCOPED_TRACE(text);
        EXPECT_EQ(goto_::count_gotos(text), every_position(text, true));
        EXPECT_EQ(goto_::count_goto_words(text), every_position(text, false));
    }
    EXPECT_EQ(goto_::count_goto_words("goto goto goto"), 2U);
    EXPECT_EQ(goto_::count_goto_words(std::string_view()), 0U);
    EXPECT_EQ(goto_::count_gotos(std::string_view()), 0U);
    EXPECT_EQ(goto_::count_gotos("GOTO\rgoto\fGoTo "), 3U);
}

TEST(GotoUnwrap, CountAndCaptureHelpers) {
    EXPECT_EQ(goto_::count_gotos("goto"), 0U);
    EXPECT_EQ(goto_::count_gotos("goto\t"), 1U);
    EXPECT_EQ(goto_::count_gotos("GoTo\nx goto\vy"), 1U);  // vertical tab is no whitespace
    EXPECT_EQ(goto_::get_capture({}), "");
    EXPECT_EQ(goto_::get_capture({std::nullopt, "x"}), "");
    EXPECT_EQ(goto_::get_capture({"whole", "x"}), "whole");
}

}  // namespace
}  // namespace goto_test
