#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "views/normalize.hpp"
#include "scanner/thread_state.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"
#include "scanner/pipeline/scanner_views.hpp"

namespace {

using scanner::Scanner;
namespace nz = views::normalize;
using views::php_tokenizer::PhpTokenizer;

std::string view_of(std::string_view content, bool deobfuscated = false, bool php = false, bool html = false) {
    return scanner::normalize_content_with_hints(content, deobfuscated, php, html);
}

// UTF-16LE code units of an ASCII or Latin-1 text, as a file would hold them.
std::string utf16le(std::string_view latin1, bool with_mark) {
    std::string out = with_mark ? std::string("\xFF\xFE") : std::string();
    for (char c : latin1) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Plain words past the 1024 bytes the PHP classifier looks at, so a later open tag
// does not make the text PHP.
const std::string& filler() {
    static const std::string text = [] {
        std::string f;
        while (f.size() < 1100) f += "lorem ipsum dolor ";
        return f;
    }();
    return text;
}

// The filler as every path leaves it: the blank before a following "<" goes.
std::string filler_view() { return filler().substr(0, filler().size() - 1); }

enum class Path { Deobfuscator, Php, Html, OpenTag, Plain };

const char* path_name(Path p) {
    switch (p) {
        case Path::Deobfuscator: return "deobfuscator";
        case Path::Php: return "php";
        case Path::Html: return "html";
        case Path::OpenTag: return "open-tag";
        case Path::Plain: return "plain";
    }
    return "?";
}

struct Sample {
    std::string content;
    std::map<Path, std::string> views;  // what each reachable path makes of the content
};

// Each sample tells its paths apart: the comment goes only where the tokenizer runs,
// "é" is folded only in the PHP and HTML paths, the trailing blank stays only where
// nothing trims, and only the HTML path decodes a \xE9 escape.
std::map<std::string_view, Sample> samples() {
    return {
        {"php",
         {"<?php /* c */ echo  'caf\xC3\xA9';\n",
          {{Path::Deobfuscator, "<?php /* c */ echo 'caf\xC3\xA9';"}, {Path::Php, "<?php echo 'cafe';"}}}},
        {"html",
         {"<div>  caf\xC3\xA9 \\xE9 </div>\n",
          {{Path::Deobfuscator, "<div>caf\xC3\xA9 \xC3\xA9</div>"},
           {Path::Php, "<div>cafe \\xE9</div>"},
           {Path::Html, "<div>cafe e</div>"}}}},
        {"text with open tag",
         {filler() + "<?php /* c */ echo  'caf\xC3\xA9';\n",
          {{Path::Deobfuscator, filler_view() + "<?php /* c */ echo 'caf\xC3\xA9';"},
           {Path::Php, filler_view() + "<?php echo 'cafe';"},
           {Path::Html, filler_view() + "<?php /* c */ echo 'cafe';"},
           {Path::OpenTag, filler_view() + "<?php echo 'caf\xC3\xA9';"}}}},
        {"plain",
         {"just  some   text caf\xC3\xA9\n",
          {{Path::Deobfuscator, "just some text caf\xC3\xA9 "},
           {Path::Php, "just some text cafe "},
           {Path::Html, "just some text cafe"},
           {Path::Plain, "just some text caf\xC3\xA9"}}}},
    };
}

TEST(NormalizeWithHints, SamplesTellPathsApart) {
    for (const auto& [label, sample] : samples()) {
        for (const auto& [a, view_a] : sample.views) {
            for (const auto& [b, view_b] : sample.views) {
                if (a == b) continue;
                SCOPED_TRACE(testing::Message() << label << ": " << path_name(a) << " vs " << path_name(b));
                EXPECT_NE(view_a, view_b);
            }
        }
    }
}

TEST(NormalizeWithHints, HintsAndClassifiersChooseThePath) {
    struct Row {
        std::string_view sample;
        bool deobfuscated, php, html;
        Path expected;
    };
    const std::vector<Row> rows = {
        // The deobfuscated hint wins over everything and classifies nothing.
        {"php", true, false, false, Path::Deobfuscator},
        {"php", true, true, true, Path::Deobfuscator},
        {"html", true, false, true, Path::Deobfuscator},
        {"text with open tag", true, false, false, Path::Deobfuscator},
        {"plain", true, true, false, Path::Deobfuscator},
        // The PHP hint is trusted whatever the content looks like.
        {"php", false, true, false, Path::Php},
        {"html", false, true, false, Path::Php},
        {"html", false, true, true, Path::Php},
        {"text with open tag", false, true, false, Path::Php},
        {"plain", false, true, false, Path::Php},
        // The HTML hint still lets content that classifies as PHP take the PHP path.
        {"php", false, false, true, Path::Php},
        {"html", false, false, true, Path::Html},
        {"text with open tag", false, false, true, Path::Html},
        {"plain", false, false, true, Path::Html},
        // Without hints the classifiers decide.
        {"php", false, false, false, Path::Php},
        {"html", false, false, false, Path::Html},
        {"text with open tag", false, false, false, Path::OpenTag},
        {"plain", false, false, false, Path::Plain},
    };
    const auto all = samples();
    for (const auto& row : rows) {
        const auto& sample = all.at(row.sample);
        SCOPED_TRACE(testing::Message() << row.sample << " d=" << row.deobfuscated << " p=" << row.php
                                        << " h=" << row.html << " -> " << path_name(row.expected));
        EXPECT_EQ(view_of(sample.content, row.deobfuscated, row.php, row.html), sample.views.at(row.expected));
    }
}

TEST(NormalizeWithHints, DeobfuscatedHintRunsOnlyTheDeobfuscatorNormaliser) {
    const std::vector<std::string> contents = {
        "<?php /* c */ eval(base64_decode('ZWNobyAx'));",
        "<html><body>%41 &amp; <title>T</title></body></html>",
        filler() + "<?php echo chr(65);",
        "caf\xC3\xA9 \\x41",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        for (int hints = 0; hints < 4; ++hints) {
            EXPECT_EQ(view_of(content, true, (hints & 1) != 0, (hints & 2) != 0),
                      nz::normalize_deobfuscated_content(content));
        }
    }
}

TEST(NormalizeWithHints, ByteOrderMarkDroppedAtStartAndBlankedInside) {
    // The deobfuscator path keeps a leading blank (" ab" for "   ab"), so a leading
    // mark that was blanked instead of dropped would show.
    EXPECT_EQ(view_of("\xEF\xBB\xBF" "ab", true), "ab");
    EXPECT_EQ(view_of("   ab", true), " ab");

    struct Case {
        bool deobfuscated, php, html;
    };
    for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true},
                         Case{false, false, false}}) {
        SCOPED_TRACE(testing::Message() << "d=" << c.deobfuscated << " p=" << c.php << " h=" << c.html);
        EXPECT_EQ(view_of("ab\xEF\xBB\xBF" "cd", c.deobfuscated, c.php, c.html), "ab cd");
        EXPECT_EQ(view_of("ab\xEF\xBB\xBF\xEF\xBB\xBF" "cd", c.deobfuscated, c.php, c.html), "ab cd");
    }
    // A mark inside PHP code is a blank between the tokens around it.
    EXPECT_EQ(view_of("<?php $a\xEF\xBB\xBF= 1;"), "<?php $a=1;");
}

TEST(NormalizeWithHints, EncodedInputIsFoldedInTheOpenTagAndPlainPaths) {
    // A leading UTF-8 mark makes the input encoded: the plain view then folds "é".
    EXPECT_EQ(view_of("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(view_of("\xEF\xBB\xBF" "caf\xC3\xA9"), "cafe");

    const std::string tail = "<?php /* c */ echo 'caf\xC3\xA9';";
    EXPECT_EQ(view_of(filler() + tail), filler_view() + "<?php echo 'caf\xC3\xA9';");
    EXPECT_EQ(view_of("\xEF\xBB\xBF" + filler() + tail), filler_view() + "<?php echo 'cafe';");
}

TEST(NormalizeWithHints, Utf16WithMarkIsDecodedBeforeAnyPath) {
    // Decoded first, the text classifies as PHP even though its raw bytes do not.
    const std::string php = utf16le("<?php echo  1;", true);
    ASSERT_FALSE(nz::is_likely_php(php));
    EXPECT_EQ(view_of(php), "<?php echo 1;");

    // Plain text from UTF-16 counts as encoded: its "é" is folded.
    EXPECT_EQ(view_of(utf16le("hi  caf\xE9", true)), "hi cafe");
    EXPECT_EQ(view_of(utf16le("hi  caf\xE9", true), true), "hi caf\xC3\xA9");
}

TEST(NormalizeWithHints, Utf16LookingStartWithoutMarkIsEncoded) {
    struct Case {
        std::string_view label;
        std::string content;
        bool encoded;
    };
    const std::vector<Case> cases = {
        {"UTF-16LE start 61 00 62 00", std::string("a\0b\0caf\xC3\xA9", 9), true},
        {"UTF-16BE start 00 61 00 62", std::string("\0a\0bcaf\xC3\xA9", 9), true},
        {"zeros in the wrong places", std::string("ab\0\0caf\xC3\xA9", 9), false},
        {"first byte zero, third not", std::string("\0ab\0caf\xC3\xA9", 9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string plain = nz::normalize_like_php(utils::decode_utf8_lossy(c.content));
        ASSERT_TRUE(plain.ends_with("caf\xC3\xA9"));
        const std::string view = view_of(c.content);
        if (c.encoded) {
            EXPECT_EQ(view, std::string(nz::strip_multibyte_utf8(plain).view()));
            EXPECT_TRUE(view.ends_with("cafe"));
        } else {
            EXPECT_EQ(view, plain);
        }
    }
}

TEST(NormalizeWithHints, OnlyTheLowerCaseOpenTagSelectsTheTokenizer) {
    // The comment tells the two apart: only the tokenizer removes it.
    const std::string lower = filler() + "<?php /* hidden */ echo 1;";
    const std::string upper = filler() + "<?PHP /* hidden */ echo 1;";
    for (const auto& content : {lower, upper}) {
        ASSERT_FALSE(nz::is_likely_php(content));
        ASSERT_FALSE(nz::is_likely_html(content));
    }
    EXPECT_EQ(view_of(lower),
              nz::normalize_like_php(utils::decode_utf8_lossy(PhpTokenizer::normalize(lower).view())));
    EXPECT_EQ(view_of(lower), filler_view() + "<?php echo 1;");
    EXPECT_EQ(view_of(upper), nz::normalize_like_php(upper));
    EXPECT_EQ(view_of(upper), filler_view() + "<?php /* hidden */ echo 1;");
}

TEST(NormalizeWithHints, HtmlPathDecodesOnlyWhatIsPresentButAlwaysJoinsAndSqueezes) {
    struct Case {
        std::string_view label;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no trigger characters", "<div>\n  'a' . 'b'   x\n</div>\n", "<div>'ab' x</div>"},
        {"chr call only", "<div>chr(65)</div>", "<div>'A'</div>"},
        {"percent, escape, entity", "<p>%41 \\x42 &amp; chr(67)</p>", "<p>A B&'C'</p>"},
        {"look-alike in title", "<title>P\xD0\xB0yPal</title>", "<title>PayPal</title>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(view_of(c.content, false, false, true), c.expected);
    }
}

TEST(NormalizeWithHints, OpenTagIsFollowedByExactlyOneSpace) {
    struct Case {
        std::string_view label;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"glued to code", "<?php$a=1;", "<?php $a=1;"},
        {"line feed", "<?php\n$a=1;", "<?php $a=1;"},
        {"one space", "<?php x", "<?php x"},
        {"two spaces", "<?php  x", "<?php x"},
        {"three spaces", "<?php   x", "<?php x"},
        {"escaped spaces in a string", "$s=\"<?php\\x20\\x20x\";", "$s=\"<?php x\";"},
        {"escaped line feed in a string", "$s=\"<?php\\x0ax\";", "$s=\"<?php x\";"},
        {"several tags", "a<?php\n<?php  b<?php", "a<?php <?php b<?php "},
        {"upper case is not touched", "<?php $a='<?PHP';", "<?php $a='<?PHP';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string view = view_of(c.content, false, true, false);
        EXPECT_EQ(view, c.expected);
        EXPECT_EQ(view.find("<?php  "), std::string::npos);
    }
}

TEST(NormalizeWithHints, EmptyAndTinyInputs) {
    for (int hints = 0; hints < 8; ++hints) {
        SCOPED_TRACE(hints);
        EXPECT_EQ(view_of("", (hints & 4) != 0, (hints & 2) != 0, (hints & 1) != 0), "");
        EXPECT_EQ(view_of("\xEF\xBB\xBF", (hints & 4) != 0, (hints & 2) != 0, (hints & 1) != 0), "");
    }
    EXPECT_EQ(view_of("a"), "a");
}

// A scan thread keeps its view buffers and output string from one file to the next:
// what a bigger or different earlier file left in them never shows in a later view,
// and a buffer a big file grew is given back afterwards.
TEST(NormalizeWithHints, ReusedBuffersLeaveNoTraceAndBigOnesAreReleased) {
    std::string big = "<?php\n";
    while (big.size() < views::VIEW_BUFFER_KEEP_BYTES + 4096) big += "$a = 'x' . 'y'; // note &amp; chr(65) %41\n";
    // Not UTF-8: the plain path decodes it into a kept buffer, a long text first.
    std::string latin1;
    while (latin1.size() < 5000) latin1 += "caf\xE9 cr\xE8me  \x80\xFF\xC3 words ";
    const std::vector<std::string> inputs = {
        big,
        latin1,
        "x\xC3 y\xE2\x82",
        "short plain",
        "<?php echo 'a' . 'b';",
        "<html><body> &lt;b&gt; </body></html>",
        "plain  words &amp; more",
        filler() + "<?php $x = 1;",
        "",
    };
    std::vector<std::string> fresh;
    for (const auto& in : inputs) {
        // Fresh buffers for every input: the expected views.
        std::thread([&] { fresh.push_back(view_of(in)); }).join();
    }
    std::string out = "stale output";
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(k);
        scanner::normalize_content_with_hints_into(inputs[k], false, false, false, out);
        EXPECT_EQ(out, fresh[k]);
        const views::ViewBuffers& buffers = scanner::view_buffers();
        for (const std::string* b : {&buffers.first, &buffers.second, &buffers.third, &buffers.output}) {
            EXPECT_LE(b->capacity(), views::VIEW_BUFFER_KEEP_BYTES);
        }
    }
}

}  // namespace
