/*
 * Checks how the decoded code is picked from what a run recorded. A leaf is first sought among the
 * eval strings, listed oldest first, by age, content and length. The final choice weighs that leaf
 * against lambda bodies and printed output, from which an eval wrapper is removed. Small builders
 * make strings of exact byte lengths, so that cases can sit just on either side of a limit. The
 * records are filled in by hand; no script is executed.
 */
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deobfuscator/results.hpp"
#include "php_vm/php_vm.hpp"

namespace results = deobfuscator::results;

namespace results_test {

// Plain code of exactly `bytes` bytes (at least 4), distinct per `tag`.
std::string code_of(std::size_t bytes, char tag = 'a') {
    // Three bytes of head and one closing semicolon leave bytes - 4 for filler: 10 bytes give six
    // tags. Below 4 the unsigned count would wrap.
    std::string s = "$" + std::string(1, tag) + "=";
    s += std::string(bytes - s.size() - 1, tag);
    return s + ";";
}

// A literal eval of `inner` of exactly `bytes` bytes: eval('...') padded inside.
std::string quoted_eval_of(std::size_t bytes, std::string_view head = "eval('") {
    // The tail is three bytes, so the default head of six leaves 461 fillers in a 470-byte string.
    // The tail keeps its single quote even when the head opens with a double one.
    std::string s(head);
    s += std::string(bytes - s.size() - 3, 'q');
    return s + "');";
}

// `bytes` bytes with `markers` comment openers ("/*") spread over them.
std::string with_comments(std::size_t bytes, std::size_t markers) {
    std::string s = code_of(bytes, 'n');
    // Openers start at 10, 30, 50 and so on, each overwriting two bytes, so the length stays
    // exact. Ten of them end at byte 192, well inside the first 500.
    for (std::size_t i = 0; i < markers; ++i) s.replace(10 + i * 20, 2, "/*");
    return s;
}

std::optional<std::string> leaf_of(const std::vector<std::string>& results) {
    const auto leaf = results::find_leaf_eval_result(results);
    if (!leaf) return std::nullopt;
    // Copied into a string of its own because callers pass temporary vectors.
    return std::string(*leaf);
}

TEST(ResultsTest, LeafOfTheEvalStrings) {
    const std::string stub = code_of(30, 's');
    // At 200 bytes this would replace the 30-byte stub by length alone, which takes only 101. The
    // stub cases therefore use the 40-byte string, so that just the number of repeats decides
    // them.
    const std::string older = code_of(200, 'o');
    // Short enough not to give way to the 30-byte stub.
    const std::string older_short = code_of(40, 'p');
    // Three "###": six pairs when overlapping pairs count, three when they do not.
    std::string hashes = code_of(300, 'h');
    // Each run of three holds two overlapping pairs, so three runs make six, the count at which a
    // 300-byte string is passed over.
    for (const std::size_t at : {10, 40, 70}) hashes.replace(at, 3, "###");
    struct Case {
        std::string_view name;
        std::vector<std::string> results;
        std::optional<std::string> leaf;
    };
    // The search goes from the newest entry back, passing over strings under 10 bytes, eval and
    // assert calls, stubs seen four times and text dense in comment openers. Six openers in 300
    // bytes and ten in 500 both come to one per 50 bytes. If only eval calls remain, the newest
    // long enough is taken, here the one of 13 bytes and not the last, which has 8.
    const std::vector<Case> cases = {
        {"no strings", {}, std::nullopt},
        {"all shorter than 10 bytes", {"a();", "b=1;", "123456789"}, std::nullopt},
        {"newest plain layer", {code_of(40, 'x'), code_of(40, 'y')}, code_of(40, 'y')},
        {"ten bytes is enough", {code_of(10, 'x'), "short"}, code_of(10, 'x')},
        // Only eval calls: the newest of 10 bytes or more, whatever it holds.
        {"only eval layers", {"eval($a.$b.$c);", " \teval($x);  ", "eval(1);"}, " \teval($x);  "},
        {"assert layers are skipped", {code_of(40, 'x'), "assert($payload_here);"}, code_of(40, 'x')},
        {"vertical tab is not white space", {code_of(40, 'x'), "\veval($payload);"}, "\veval($payload);"},
        {"a stub seen four times", {older_short, stub, stub, stub, stub}, older_short},
        {"a stub seen three times", {older_short, stub, stub, stub}, stub},
        {"six comment openers in 300 bytes", {older, with_comments(300, 6)}, older},
        {"five comment openers in 300 bytes", {older, with_comments(300, 5)}, with_comments(300, 5)},
        {"overlapping pairs all count", {older, hashes}, older},
        {"ten openers in the first 500 of 1000 bytes", {older, with_comments(1000, 10)}, older},
        {"nine openers in the first 500 of 1000 bytes", {older, with_comments(1000, 9)}, with_comments(1000, 9)},
        {"a short unset is skipped", {older, "  unset(" + code_of(142, 'u')}, older},
        {"a long unset is eligible", {older, "unset(" + code_of(244, 'u')}, "unset(" + code_of(244, 'u')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leaf_of(c.results), c.leaf) << c.name;
    }
}

// The limit grows in steps with the leaf. Under 50 bytes the alternative must exceed both 100
// bytes and three times the leaf, so 10 needs 101 and 49 needs 148. The factor is then 5 from 50
// bytes, 8 from 200 and 20 from 500, and a leaf of 1000 gives way only above 200,000.
TEST(ResultsTest, AMuchLongerEntryReplacesTheLeaf) {
    struct Case {
        std::size_t leaf;
        std::size_t beats;      // the shortest alternative that wins
    };
    // Past both the factor and the floor that the leaf's length sets.
    const Case cases[] = {
        {10, 101}, {49, 148}, {50, 251}, {100, 501}, {199, 996}, {200, 1601}, {499, 3993}, {500, 10'001},
        {999, 19'981}, {1000, 200'001},
    };
    for (const auto& c : cases) {
        const std::string leaf = code_of(c.leaf, 'l');
        // One byte under the limit must still keep the leaf, which pins the comparison as strictly
        // greater.
        for (const std::size_t alt : {c.beats - 1, c.beats}) {
            const std::string longer = code_of(alt, 'z');
            const auto chosen = leaf_of({longer, leaf});
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(chosen->size(), alt == c.beats ? alt : c.leaf) << "leaf " << c.leaf << ", alternative " << alt;
        }
    }
    // Eval calls and repeated stubs are no alternative.
    const std::string leaf = code_of(100, 'l');
    // Its 5006 bytes are far past the 501 that beat a 100-byte leaf, so only its being an eval
    // call rules it out.
    const std::string eval_call = "eval(" + code_of(5000, 'e') + ")";
    EXPECT_EQ(leaf_of({eval_call, leaf}), leaf);
    // Four copies reach the repeat count that marks a stub, whatever the length.
    const std::string repeated = code_of(5000, 'r');
    EXPECT_EQ(leaf_of({repeated, repeated, repeated, repeated, leaf}), leaf);
    // Of equally long alternatives the newest.
    const std::string first = code_of(600, 'f');
    const std::string second = code_of(600, 'g');
    EXPECT_EQ(leaf_of({first, second, leaf}), second);
}

TEST(ResultsTest, ALiteralEvalOfNearlyTheSameCodeIsPreferred) {
    const std::string leaf = code_of(400, 'l');
    struct Case {
        std::string before;
        bool preferred;
    };
    // The entry before a 400-byte leaf wins from 401 to 479 bytes, if it opens as an eval of a
    // quoted string. White space may precede eval and follow the parenthesis, but at most one
    // blank may stand between the two.
    const Case cases[] = {
        {quoted_eval_of(470), true},
        {quoted_eval_of(479), true},
        {quoted_eval_of(480), false},  // not below 6 x 400 / 5
        {quoted_eval_of(400), false},  // not longer than the leaf
        {quoted_eval_of(401), true},
        {quoted_eval_of(470, " eval (\n\""), true},
        {quoted_eval_of(470, "eval  ('"), false},  // only one blank between eval and (
        {quoted_eval_of(470, "eval($x.'"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leaf_of({c.before, leaf}), c.preferred ? c.before : leaf) << c.before.substr(0, 12);
    }
    // Only the entry just before the leaf.
    EXPECT_EQ(leaf_of({quoted_eval_of(470), code_of(20, 'm'), leaf}), leaf);
    // The leaf is the oldest entry: nothing before it.
    EXPECT_EQ(leaf_of({leaf, "eval($a);"}), leaf);
}

// The cases fill these fields by position, so their order matters. In both lists the newest entry
// comes last.
struct CapturedRun {
    std::vector<std::string> evals;
    std::vector<std::string> bodies;
    std::string output;
    std::vector<std::string> buffers;
};

// Sets the record directly on a fresh machine. The result is copied before the machine goes out of
// scope.
std::optional<std::string> best_of(const CapturedRun& run) {
    php_vm::PhpVm vm;
    vm.eval_results = run.evals;
    vm.lambda_bodies = run.bodies;
    vm.output = run.output;
    vm.output_buffers = run.buffers;
    const auto best = results::best_deobfuscation_result(vm);
    if (!best) return std::nullopt;
    return std::string(*best);
}

TEST(ResultsTest, BestResultWeighsTheLeafAgainstBodiesAndOutput) {
    const std::string leaf400 = code_of(400, 'l');
    const std::string leaf500 = code_of(500, 'l');
    const std::string output21(21, 'o');
    struct Case {
        std::string_view name;
        CapturedRun run;
        std::optional<std::string> best;
    };
    // A body needs 20 bytes, and beside a leaf it must also be over ten times as long: 4001 beats
    // 400, 4000 does not. A leaf of 500 bytes yields to no body here, not even one of 100,000.
    // Output comes last and needs 21 bytes, measured before unwrapping: the wrapped case prints 28
    // bytes and yields 17.
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt},
        {"a far longer body", {{leaf400}, {code_of(4001, 'b')}, "", {}}, code_of(4001, 'b')},
        {"a body ten times the leaf", {{leaf400}, {code_of(4000, 'b')}, "", {}}, leaf400},
        {"a body beside a leaf of 500 bytes", {{leaf500}, {code_of(100'000, 'b')}, "", {}}, leaf500},
        {"a short body beside a leaf", {{leaf400}, {code_of(19, 'b')}, output21, {}}, leaf400},
        {"a body alone", {{}, {code_of(20, 'b')}, output21, {}}, code_of(20, 'b')},
        {"a body of 19 bytes alone", {{}, {code_of(19, 'b')}, output21, {}}, output21},
        {"of equally long bodies the newest",
         {{}, {code_of(30, 'b'), code_of(30, 'c'), code_of(25, 'd')}, "", {}},
         code_of(30, 'c')},
        {"the leaf before the output", {{leaf400}, {}, output21, {}}, leaf400},
        {"output of 20 bytes", {{}, {}, std::string(20, 'o'), {}}, std::nullopt},
        {"output of 21 bytes", {{}, {}, output21, {}}, output21},
        {"open buffers do not count", {{}, {}, "", {std::string(100, 'b')}}, std::nullopt},
        {"wrapped output", {{}, {}, "{${eval(base64_decode($x))}}", {}}, "base64_decode($x)"},
        {"short eval strings leave it to the output", {{"abc", "eval(1);"}, {}, output21, {}}, output21},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(best_of(c.run), c.best) << c.name;
    }
}

TEST(ResultsTest, OutputEvalWrapperIsUnwrapped) {
    struct Case {
        std::string_view output;
        std::string_view result;
    };
    // The result is the text between the first parenthesis and the last, with its own white space
    // kept. Blanks, tabs, line ends and form feeds may surround the wrapper's parts, but a
    // vertical tab may not. When a part is missing or text stands outside the braces, the output
    // comes back unchanged, outer white space included.
    const Case cases[] = {
        {"{${eval($code)}}", "$code"},
        {" \r\n{${ \teval (\n$code ) } \f} \n", "\n$code "},
        {"{${eval()}}", ""},
        {"{${eval((1))}}", "(1)"},
        // Not a wrapper: the whole output.
        {"", ""},
        {" \n ", " \n "},
        {"{${evaluate($code)}}", "{${evaluate($code)}}"},
        {"{${eval_x($code)}}", "{${eval_x($code)}}"},
        {"{${eval $code)}}", "{${eval $code)}}"},
        {"{${eval", "{${eval"},
        {"{${eval(", "{${eval("},
        {"{${", "{${"},
        {"{$eval($code)}}", "{$eval($code)}}"},
        {"{${eval($code)}", "{${eval($code)}"},
        {"{${eval($code}}", "{${eval($code}}"},
        {"{${eval($code)}}x", "{${eval($code)}}x"},
        {"x{${eval($code)}}", "x{${eval($code)}}"},
        {"\v{${eval($code)}}", "\v{${eval($code)}}"},
        {"{${eval($code)}}\v", "{${eval($code)}}\v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(results::strip_output_eval_wrapper(c.output), c.result) << c.output;
    }
}

}  // namespace results_test
