#include "deobfuscator/extended_deob.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace xdeob = deobfuscator::extended_deob;

namespace xdeob_test {

using xdeob::ExtendedDeobLimits;

std::string read_layer_sample(const std::string& name) {
    std::ifstream in(std::string(MALVEX_PHP_LAYERS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> decode(std::string_view content) {
    return xdeob::deobfuscate_with_vm_extended(content, ExtendedDeobLimits{}, 5);
}

// ---- the layered samples: each peels down to its payload

TEST(ExtendedDeob, PeelsLayeredSamplesToThePayload) {
    for (const char* name : {"eval_base64.php", "eval_gzinflate.php", "eval_rot13.php", "eval_three_layers.php",
                             "eval_by_variable.php", "eval_call_user_func.php"}) {
        SCOPED_TRACE(name);
        const std::string sample = read_layer_sample(name);
        ASSERT_FALSE(sample.empty());
        const auto out = decode(sample);
        ASSERT_TRUE(out);
        EXPECT_NE(out->find("PAYLOAD-MARKER"), std::string::npos) << *out;
        EXPECT_EQ(out->find("base64_decode"), std::string::npos) << *out;
        EXPECT_EQ(out->find("str_rot13"), std::string::npos) << *out;
    }
}

TEST(ExtendedDeob, PlainCodeHasNoDecodedForm) {
    EXPECT_FALSE(decode("<?php echo 'hello';"));
    EXPECT_FALSE(decode(""));
}

// ---- where the peeling stops

TEST(ExtendedDeob, StopsAtAnEvalOfRequestInput) {
    // The inner layer evals $_POST: its payload is not in the file, the layer found is the result.
    const auto out = decode("<?php eval(base64_decode('ZXZhbCgkX1BPU1RbJ3gnXSk7'));");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("$_POST"), std::string::npos) << *out;
    EXPECT_EQ(out->find("base64_decode"), std::string::npos) << *out;
}

TEST(ExtendedDeob, LeavesAnEvalInsideAFunctionBody) {
    // Decoded to a function declaration whose body holds the next layer: the function is
    // never called, so the layer stays as written.
    const auto out = decode(R"(<?php eval('function f() { eval(str_rot13(\'rpub "CNLYBNQ-ZNEXRE";\')); }');)");
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("function f()"), std::string::npos) << *out;
    EXPECT_EQ(out->find("PAYLOAD-MARKER"), std::string::npos) << *out;
}

TEST(ExtendedDeob, AnEndlessLoopEndsWithTheBudget) {
    // A spent budget stops the run at its first deadline test: nothing was decoded.
    EXPECT_FALSE(xdeob::deobfuscate_with_vm_extended("<?php while (true) { $i++; }", ExtendedDeobLimits{}, 0));
}

TEST(ExtendedDeob, TheRunsLimitsApply) {
    // The step limit ends the run in the loop, before the payload is built.
    const char* source =
        "<?php for ($i = 0; $i < 5000; $i++) { $n = $i; }\n$p = str_rot13('rpub \"CNLYBNQ-ZNEXRE\";'); eval($p);";
    ExtendedDeobLimits tight;
    tight.max_instructions = 1000;
    const auto cut = xdeob::deobfuscate_with_vm_extended(source, tight, 5);
    if (cut) {
        EXPECT_EQ(cut->find("PAYLOAD-MARKER"), std::string::npos) << *cut;
    }
    const auto usual = decode(source);
    ASSERT_TRUE(usual);
    EXPECT_NE(usual->find("PAYLOAD-MARKER"), std::string::npos) << *usual;
}

// ---- wrapping and rebuilding

TEST(ExtendedDeob, WrapRawPayload) {
    struct Case {
        const char* payload;
        bool close;
        const char* expected;
    };
    const Case cases[] = {
        {"", false, "<?php "},
        {"", true, "<?php ?>"},
        {"echo 1;", false, "<?php echo 1;"},
        {"echo 1;", true, "<?php echo 1;?>"},
        {"echo 1; ?>  ", true, "<?php echo 1; ?>  "},
        {"echo 1;\n", true, "<?php echo 1;\n?>"},
        {"<?php echo 1;", false, "<?php echo 1;"},
        {"<? echo 1;", false, "<? echo 1;"},
        {"?><?php echo 1;", false, "<?php echo 1;"},
        {"  ?>\n<?php echo 1;", false, "<?php \n<?php echo 1;"},
        {"?>", false, "<?php ?>"},
        {"?> hello", false, "<?php ?> hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(xdeob::wrap_raw_payload(c.payload, c.close), c.expected);
    }
}

TEST(ExtendedDeob, InsertBeforeCloseTag) {
    struct Case {
        const char* code;
        const char* insertion;
        const char* expected;
    };
    const Case cases[] = {
        {"<?php a(); ?>", "die();", "<?php a(); die();?>"},
        {"<?php a(); ?> \n", "die();", "<?php a(); die();?> \n"},
        {"<?php a();", " // c", "<?php a(); // c"},
        {"", "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(xdeob::insert_before_close_tag(c.code, c.insertion), c.expected);
    }
}

}  // namespace xdeob_test
