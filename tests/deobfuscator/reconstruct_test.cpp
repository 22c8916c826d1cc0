// The source reconstruction: the decoded layer spliced in place of the outer eval
// call, the scaffolding around the call dropped, clean code kept, and the decoded code
// dressed with the file's own tags when the file has no eval call.
#include "deobfuscator/reconstruct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "php_vm/php_vm.hpp"

namespace rec = deobfuscator::reconstruct;

namespace reconstruct_test {

struct SpliceCase {
    std::string source;
    std::string payload;
    std::string expected;
};

TEST(ReconstructTest, WrapPayloadUsesTheSourcesTagStyle) {
    const std::vector<SpliceCase> cases = {
        {"<?php eval(x);", "echo 1;", "<?php echo 1;"},
        {"<?php\neval(x);", "echo 1;", "<?php\necho 1;"},
        {"eval(x);", "echo 1;", "<?php echo 1;"},
        {"<?php eval(x); ?>\n", "echo 1;", "<?php echo 1;\r\n?>"},
        {"<?php eval(x); ?>", "echo 1; ?>", "<?php echo 1; ?>"},
        {"<html><?php eval(x);", "<?php echo 1;", "<?php echo 1;"},
        {"<?php", "", "<?php\n"},
        {"", "", "<?php "},
        {"<?php x", "?>\n<b>", "<?php ?>\n<b>"},
        {"<?php x", " ?> <?php echo 1;", "<?php  <?php echo 1;"},
    };
    for (const auto& c : cases) EXPECT_EQ(rec::wrap_payload(c.payload, c.source), c.expected) << c.source;
}

TEST(ReconstructTest, StripLeadingCloseOpenOnlyOnOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"?> <?php x", "<?php x"},
        {"  ?>\t<?x", "  <?x"},
        {"?>\n<?php", "?>\n<?php"},
        {"?>  \n<?php", "?>  \n<?php"},
        {"?><?php", "?><?php"},
        {"?> x", "?> x"},
        {"?> ", "?> "},
        {"echo", "echo"},
        {"", ""},
    };
    for (const auto& [text, stripped] : cases) EXPECT_EQ(rec::strip_leading_close_open(text), stripped) << text;
}

TEST(ReconstructTest, MaybePrependPhpTagForPayloadsWithTheirOwnTag) {
    EXPECT_EQ(rec::maybe_prepend_php_tag("r", "<?php a", "<html><?php b"), "<html><?php r");
    EXPECT_EQ(rec::maybe_prepend_php_tag("r", "a", "<?php b"), "r");
    EXPECT_EQ(rec::maybe_prepend_php_tag("r", "<?php a", "no tag"), "r");
    EXPECT_EQ(rec::maybe_prepend_php_tag("r", " <?php a", "<?php b"), "r");
}

TEST(ReconstructTest, ReplaceEvalInSplicesOverTheCall) {
    const std::vector<SpliceCase> cases = {
        // The file is the tag and the call: the payload under the tag.
        {"<?php eval(base64_decode('ZWNobyAxOw=='));", "echo 'hi';", "<?php echo 'hi';"},
        // Decoder functions before the call go; ordinary code stays.
        {"<?php function d($s){return base64_decode($s);} eval(d('eA=='));", "echo 1;", "<?php echo 1;"},
        {"<?php $x = 1; eval(gzinflate($y));", "echo 1;", "<?php $x = 1; echo 1;"},
        // A last statement that reads the file itself goes with the decoder.
        {"<?php $a = 1;\n$lines = file(__FILE__);\neval(base64_decode($lines[3]));", "echo 1;",
         "<?php $a = 1;\necho 1;"},
        {"<?php $a = 1; $l = FILE(__FILE__); $z = $l[2];\neval($z);", "echo 1;", "<?php $a = 1; echo 1;"},
        {"<?php /* x */ $l=file(__FILE__);eval($l[1]);", "echo 1;", "<?php /* x */ echo 1;"},
        {"<?php\n$l=file(__FILE__);eval($l[1]);", "echo 1;", "<?php\n$l=file(__FILE__);echo 1;"},
        // What follows the call: kept, or cleaned when the prefix was the decoder's.
        {"<?php $x=1; eval('echo 2;'); echo 3;", "echo 2;", "<?php $x=1; echo 2; echo 3;"},
        {"<?php function d($s){return base64_decode($s);} eval(d('x')); echo 3; // c\n", "echo 2;",
         "<?php echo 2; echo 3; \n"},
        {"<?php function d($s){return base64_decode($s);} eval(d('x'));return 'ok';}", "echo 2;", "<?php echo 2;"},
        // A call before the open tag: the payload alone.
        {"eval(1); <?php x", "echo 1;", "echo 1;"},
        // Payloads that leave PHP.
        {"<?php eval($x);", "  ?> <b>hi</b> ?><?  ", "<b>hi</b> ?>"},
        {"<?php eval($x);", "?><?", ""},
        {"<?php $a=1; eval($x);", "?>\n<b>x</b>", "<?php $a=1; \n<b>x</b>"},
        {"<?php function d(){return base64_decode('x');} eval(d());", "?>\n<b>hi</b>", "<?php ?>\n<b>hi</b>"},
        {"<?php $alpha = 'one';\n$beta = 'two';\n$c = base64_decode($z);\neval($c);", "?>\n<b>hi</b>",
         "<?php $alpha = 'one';\n$beta = 'two';?>\n<b>hi</b>"},
    };
    for (const auto& c : cases) EXPECT_EQ(rec::replace_eval_in(c.source, c.payload), c.expected) << c.source;
}

TEST(ReconstructTest, ReplaceEvalInDressesPayloadsOfFilesWithoutEval) {
    const std::vector<SpliceCase> cases = {
        {"<?php $s = str_rot13('...'); $f($s);", "echo 1;", "<?php echo 1;"},
        {"<?php $f('x');\ndefine('PLUGIN_VERSION', '1.2.3');", "echo 1;",
         "<?php echo 1; define('PLUGIN_VERSION', '1.2.3');"},
        {"<html>\n<?php $f('x');", "<?php echo 1;", "<html>\n<?php <?php echo 1;"},
        {"<?" "?> text", "echo 1;", "<?\necho 1;"},
        // Real code after the closing tag stays after the payload.
        {"<?php $x = $y('abc'); ?>\n<html><body>Hello world</body></html>", "echo 1;",
         "<?php echo 1;?>\n<html><body>Hello world</body></html>"},
        {"<?php $title = 'Hello';\n$y = base64_decode($z); ?>\n<html><body>Hello world</body></html>", "echo 1;",
         "<?php $title = 'Hello';echo 1;?>\n<html><body>Hello world</body></html>"},
        // An exit just before the closing tag stays.
        {"<?php $x = $y('abc'); exit; ?>", "echo 1;", "<?php echo 1;\r\n exit; ?>"},
        {"<?php $x = $y('abc'); ?>", "echo 1;", "<?php echo 1;\r\n?>"},
        {"<?php $x = $y('abc'); ?>", "echo 1; ?>", "<?php echo 1; ?>?>"},
    };
    for (const auto& c : cases) EXPECT_EQ(rec::replace_eval_in(c.source, c.payload), c.expected) << c.source;
}

TEST(ReconstructTest, ClosingBraceOfTheWrapperIsCutOnlyWithoutEval) {
    const std::string_view no_eval = "<?php $f = $g('x'); $f();";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"if ($a) { echo 1; die; }", "<?php if ($a) { echo 1; die; "},
        {"x { exit;\n}\n", "<?php x { exit;\n"},
        {"{ echo '}'; die; }", "<?php { echo '}'; die; "},
        {"{ a(); } { b(); die; }", "<?php { a(); } { b(); die; }"},  // closed before
        {"{ { die; }", "<?php { { die; }"},
        {"{ echo 1; }", "<?php { echo 1; }"},
        {"}", "<?php }"},
    };
    const std::vector<std::string> one;
    for (const auto& [best, expected] : cases) EXPECT_EQ(rec::reconstruct_with(no_eval, best, one), expected) << best;
    EXPECT_EQ(rec::reconstruct_with("<?php eval($x);", "if ($a) { die; }", one), "<?php if ($a) { die; }");
}

TEST(ReconstructTest, SuffixOfAnOuterLayerFollowsThePayload) {
    const std::string_view source = "<?php eval(base64_decode($a));";
    const std::string best = "echo 'decoded';";
    const std::string binary(30, '\x01');
    struct SuffixCase {
        std::vector<std::string> evals;
        std::string expected;
    };
    const std::vector<SuffixCase> cases = {
        {{"eval(base64_decode('eA==')); // tail-comment-x", best}, "<?php echo 'decoded'; // tail-comment-x"},
        {{"$x = 'abcdefghijklmnopq'; # note", best}, "<?php echo 'decoded';# note"},
        // An entry with neither a call nor a comment ends the search ...
        {{best, "no eval and no comment here", "eval(x); echo 'later';"}, "<?php echo 'decoded';"},
        // ... entries too short or too binary to judge do not.
        {{"short", binary, "eval(x); echo 'after';", best}, "<?php echo 'decoded'; echo 'after';"},
        // Rejected candidates: a bare open tag, a further eval, too long a text.
        {{"eval(zzzzzzzzzzzzzzz);<?php   ", "eval(yyyyyyyyyyyyyy);<?php echo 2;", best},
         "<?php echo 'decoded';<?php echo 2;"},
        {{"eval(aaaaaaaaaaaa); eval(y);", "eval(bbbbbbbbbbbbb);" + std::string(200, 'c'), best},
         "<?php echo 'decoded';"},
        {{"eval(base64_decode('eA=='));", best}, "<?php echo 'decoded';"},
    };
    for (const auto& c : cases) EXPECT_EQ(rec::reconstruct_with(source, best, c.evals), c.expected) << c.evals[0];
}

TEST(ReconstructTest, DoubledClosingTagOfALongestResultIsCut) {
    const std::string_view source = "<?php eval(base64_decode($a));?>\n";
    const std::string best = "echo '" + std::string(139, 'x') + "'; ?>";
    ASSERT_EQ(best.size(), 150u);
    const std::vector<std::string> evals = {"abc", "defgh", best};
    EXPECT_EQ(rec::reconstruct_with(source, best, evals), "<?php " + best);
    // Not the longest result, or a single one: the text stays as spliced.
    const std::vector<std::string> longer = {"abc", best, std::string(200, 'y')};
    EXPECT_EQ(rec::reconstruct_with(source, best, longer), "<?php " + best + "?>\n");
    const std::vector<std::string> single = {best};
    EXPECT_EQ(rec::reconstruct_with(source, best, single), "<?php " + best + "?>\n");
}

TEST(ReconstructTest, HostileSourcesAreSplicedInBoundedTime) {
    constexpr std::size_t COUNT = 300'000;
    std::string nested = "<?php ";
    for (std::size_t i = 0; i < COUNT; ++i) nested += "eval(";
    const std::string spliced = rec::reconstruct_with(nested, "echo 1;", std::vector<std::string>{});
    EXPECT_EQ(spliced.substr(0, 13), "<?php echo 1;");
    const std::string comments = "<?php " + std::string(COUNT, '#') + "\n$f();";
    EXPECT_EQ(rec::replace_eval_in(comments, "echo 1;"), "<?php echo 1;");
}

TEST(ReconstructTest, NothingCapturedReconstructsNothing) {
    php_vm::PhpVm vm;
    EXPECT_EQ(rec::reconstruct_source(vm, "<?php eval(base64_decode('ZWNobyAxOw=='));"), std::nullopt);
    EXPECT_EQ(rec::reconstruct_source(vm, ""), std::nullopt);
}

// These read the choice of the decoded result from the run's record.
TEST(ReconstructTest, CapturedLayerReplacesTheOuterCall) {
    php_vm::PhpVm vm;
    vm.eval_results = {"echo 'decoded payload';"};
    EXPECT_EQ(rec::reconstruct_source(vm, "<?php eval(base64_decode('ZWNobyAxOw=='));"),
              "<?php echo 'decoded payload';");
}

TEST(ReconstructTest, InnermostLayerIsSplicedWithTheCodeAround) {
    php_vm::PhpVm vm;
    vm.eval_results = {"eval(gzinflate(base64_decode('S03OyFdIzSvLLy5RyCxWyMxLyUxRSMlMzFPIzEvOKc1NzVPIS8xNVchIzSlRSM9Mz0tVyMnPS1fIzM1MTi0uyclXSMsvyi1JzVPISs1JTi1KSs0rSizNyywqBQA='));",
                       "echo 'inner layer';"};
    EXPECT_EQ(rec::reconstruct_source(
                  vm,
                  "<?php $k = 1;\neval(gzinflate(base64_decode('S03OyFdIzSvLLy5RyCxWyMxLyUxRSMlMzFPIzEvOKc1NzVPIS8xN"
                  "VchIzSlRSM9Mz0tVyMnPS1fIzM1MTi0uyclXSMsvyi1JzVPISs1JTi1KSs0rSizNyywqBQA=')));\necho 'after';"),
              "<?php $k = 1;\necho 'inner layer';\necho 'after';");
}

// A command reached by a name the script builds, or handed to a callback by name, is
// spelled after the file as the direct call its source never writes, arguments as
// written; a call the source spells itself, or of a harmless function, adds nothing.
TEST(ReconstructTest, CallsThroughBuiltNamesAreSpelledDirectly) {
    struct Case {
        std::string label;
        std::string source;
        std::vector<std::string> spelled;  // none: nothing to reconstruct
    };
    const std::vector<Case> cases = {
        {"a name of pieces in a variable", "<?php $f='sys'.'tem'; $f($_GET['c']);", {"system($_GET['c'])"}},
        {"a decoded name", "<?php $s = base64_decode('c3lzdGVt'); $s($_GET['c']);", {"system($_GET['c'])"}},
        {"a name of pieces called at once", "<?php ('sys'.'tem')($_GET['c']);", {"system($_GET['c'])"}},
        {"call_user_func", "<?php call_user_func('system', $_GET['c']);", {"system($_GET['c'])"}},
        {"call_user_func_array", "<?php call_user_func_array('\\PassThru', array($_POST['c'], 1));",
         {"passthru($_POST['c'], 1)"}},
        {"array_map over a list", "<?php array_map('system', array($_GET['c'], $_GET['d']));",
         {"system($_GET['c'])", "system($_GET['d'])"}},
        {"array_map over a variable", "<?php array_map('exec', $_POST);", {"exec($_POST)"}},
        {"usort", "<?php $a = [$_GET['c']]; usort($a, 'system');", {"system($a)"}},
        {"register_shutdown_function", "<?php register_shutdown_function('system', $_GET['c']);",
         {"system($_GET['c'])"}},
        {"filter_var's callback", "<?php filter_var($_GET['c'], FILTER_CALLBACK, ['options' => 'system']);",
         {"system($_GET['c'])"}},
        {"the same call in a loop", "<?php for ($i = 0; $i < 50; $i++) { $f = 'shell_exec'; $f(@$_GET['c']); }",
         {"shell_exec(@$_GET['c'])"}},
        {"a direct call", "<?php system($_GET['c']);", {}},
        {"a harmless built name", "<?php $f = 'str' . 'rev'; echo $f('abc');", {}},
        {"a harmless callback", "<?php array_map('strtoupper', array($_GET['c']));", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        php_vm::PhpVm vm;
        (void)vm.execute(c.source);
        const auto whole = rec::reconstruct_source(vm, c.source);
        if (c.spelled.empty()) {
            EXPECT_EQ(whole, std::nullopt);
            continue;
        }
        std::string expected = c.source + "\n<?php\n";
        for (const auto& call : c.spelled) expected += call + ";\n";
        EXPECT_EQ(whole, expected);
    }
}

// Code that an eval decodes keeps its place; the calls it makes follow.
TEST(ReconstructTest, CallsOfDecodedCodeFollowTheDecodedCode) {
    const std::string source =
        "<?php eval(base64_decode('JGY9J3N5cycuJ3RlbSc7ICRmKCRfR0VUWydjJ10pOw=='));";  // $f='sys'.'tem'; $f($_GET['c']);
    php_vm::PhpVm vm;
    (void)vm.execute(source);
    EXPECT_EQ(rec::reconstruct_source(vm, source),
              "<?php $f='sys'.'tem'; $f($_GET['c']);\n<?php\nsystem($_GET['c']);\n");
}

}  // namespace reconstruct_test
