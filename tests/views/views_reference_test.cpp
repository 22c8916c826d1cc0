// The single-pass content views against the implementation they replaced
// (reference_views.hpp), byte for byte: on generated text biased towards the bytes
// the views act on, on adversarial shapes and, when MALVEX_VIEWS_CORPUS names a
// directory (scripts/bench-corpus.sh prints one), on every file under it.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "views/byte_scan.hpp"
#include "views/entities.hpp"
#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"
#include "views/reference_views.hpp"
#include "views/view_buffers.hpp"
#include "support/files.hpp"
#include "utils/text.hpp"

namespace {

namespace fast = views::normalize;
namespace fast_tok = views::php_tokenizer;
namespace ref = reference_views::normalize;
namespace ref_tok = reference_views::tokenizer;

// Keeps failure messages readable and unambiguous: bytes from 0x20 to 0x7E stay as they are and
// the rest become \xHH. The backslash is escaped as well, so in the result a backslash can only
// start an escape. The bytes 'a', 0xE9, '\' come out as a\xE9\x5C.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // The cast has to come before the comparisons and shifts. Where char is signed, 0xE9 would
        // be negative and b >> 4 would index HEX before its start.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out.push_back(c);
        } else {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += "\\x";
            // High half first: 0xE9 gives index 14, 'E', and then index 9, '9'.
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        }
    }
    return out;
}

// Every view the rewrite touched, old and new, on one input. Returns false (after
// reporting) at the first difference, so a failing corpus names one file once.
// The _into forms as a scan thread runs them: buffers and output still holding the
// previous input's leftovers.
std::string like_php_reused(std::string_view text) {
    // Function statics live across calls and across tests in the process, and that is how
    // leftovers reach the next call. It also means the function must not be run from two threads
    // at once.
    static views::ViewBuffers buffers;
    static std::string out;
    views::normalize::normalize_like_php_into(text, out, buffers);
    // Returns a copy, so the string held in the comparison table does not change when the next
    // call overwrites the static.
    return out;
}

// Has its own buffers, apart from those of like_php_reused, so what is left over here comes from
// this view's earlier inputs only.
std::string for_scanning_reused(std::string_view bytes) {
    static views::ViewBuffers buffers;
    static std::string out;
    views::php_tokenizer::PhpTokenizer::normalize_for_scanning_into(bytes, out, buffers);
    return out;
}

// Runs old and new code on the same string, either the raw input or its decoded copy, and compares
// the results. Table entries are all computed first, then the token lists and the halt split are
// checked, and the table is compared last in its written order. ADD_FAILURE does not leave the
// function, so each mismatch returns false explicitly, and callers must stop on it to avoid a
// flood of reports.
bool views_agree(std::string_view input) {
    // Several views run twice, once on this decoded copy and once on the raw bytes, because the
    // raw input may hold sequences that are not valid UTF-8.
    const std::string text = utils::decode_utf8_lossy(input);
    // Both results are owned strings. Some views return an object whose text is reached through
    // view(), and that object is a temporary, gone before the loop below compares anything. The
    // yes/no answer of is_likely_php is turned into text so that it fits the same table.
    struct Pair {
        std::string_view view;
        std::string fast;
        std::string ref;
    };
    const Pair pairs[] = {
        {"normalize_like_php(text)", fast::normalize_like_php(text), ref::normalize_like_php(text)},
        {"normalize_like_php(bytes)", fast::normalize_like_php(input), ref::normalize_like_php(input)},
        {"normalize_like_php_into", like_php_reused(text), ref::normalize_like_php(text)},
        {"normalize_regex_based", fast::normalize_regex_based(text), ref::normalize_regex_based(text)},
        {"decode_html_entities(text)", fast::decode_html_entities(text), ref::decode_html_entities(text)},
        {"decode_html_entities(bytes)", fast::decode_html_entities(input),
         ref::decode_html_entities(input)},
        {"collapse_and_normalize", fast::collapse_and_normalize(input), ref::collapse_and_normalize(input)},
        {"normalize_html_whitespace", fast::normalize_html_whitespace(input),
         ref::normalize_html_whitespace(input)},
        {"collapse_whitespace_fast", fast::collapse_whitespace_fast(input),
         ref::collapse_whitespace_fast(input)},
        {"remove_string_concat", fast::remove_string_concat(text), ref::remove_string_concat(text)},
        {"decode_chr_calls", fast::decode_chr_calls(text), ref::decode_chr_calls(text)},
        {"decode_escape_sequences", fast::decode_escape_sequences(text), ref::decode_escape_sequences(text)},
        {"url_decode_content", fast::url_decode_content(text), ref::url_decode_content(text)},
        {"PhpTokenizer::normalize", std::string(fast_tok::PhpTokenizer::normalize(input).view()),
         std::string(ref_tok::normalize(input).view())},
        {"normalize_for_scanning", fast_tok::PhpTokenizer::normalize_for_scanning(input),
         ref_tok::normalize_for_scanning(input)},
        {"normalize_for_scanning_into", for_scanning_reused(input), ref_tok::normalize_for_scanning(input)},
        {"fuse_at_ws_ops", fast_tok::fuse_at_ws_ops(input), ref_tok::fuse_at_ws_ops(input)},
        {"collapse_whitespace", fast_tok::collapse_whitespace(input), ref_tok::collapse_whitespace(input)},
        {"strip_multibyte_utf8(bytes)", std::string(fast::strip_multibyte_utf8(input).view()),
         ref::strip_multibyte_utf8(input)},
        {"strip_multibyte_utf8(text)", std::string(fast::strip_multibyte_utf8(text).view()),
         ref::strip_multibyte_utf8(text)},
        {"normalize_php_content_bytes", fast::normalize_php_content_bytes(input),
         ref::normalize_php_content_bytes(input)},
        {"is_likely_php", fast::is_likely_php(input) ? "yes" : "no", ref::is_likely_php(input) ? "yes" : "no"},
    };
    // Token lists are not strings, so they are compared outside the table, as whole lists. The
    // report shows only the first 400 bytes of the input; substr shortens that by itself for
    // smaller inputs.
    if (fast_tok::PhpTokenizer::tokenize(input) != ref_tok::tokenize(input)) {
        ADD_FAILURE() << "tokenize differs on [" << printable(input.substr(0, 400)) << "]";
        return false;
    }
    const auto fast_split = fast_tok::PhpTokenizer::split_halt_compiler(input);
    const auto ref_split = ref_tok::split_halt_compiler(input);
    // The order of the tests matters: once has_value is known to be equal, a filled fast_split
    // means ref_split is filled too, so both can be dereferenced. When both found a split, it is
    // the length of the first part that must match.
    if (fast_split.has_value() != ref_split.has_value() ||
        (fast_split && fast_split->first.size() != ref_split->first.size())) {
        ADD_FAILURE() << "split_halt_compiler differs on [" << printable(input.substr(0, 400)) << "]";
        return false;
    }
    for (const auto& p : pairs) {
        if (p.fast != p.ref) {
            ADD_FAILURE() << p.view << " differs on [" << printable(input.substr(0, 400)) << "]"
                          << (input.size() > 400 ? "..." : "")
                          << "\n  fast: [" << printable(p.fast.substr(0, 400))
                          << "]\n  ref:  [" << printable(p.ref.substr(0, 400)) << "]";
            return false;
        }
    }
    return true;
}

// Pieces the views act on, whole and cut.
const std::vector<std::string>& pieces() {
    // Built once, on the first call, and shared by the random and the prefix tests. Multi-byte
    // sequences appear whole and also cut short, so a random join can complete, break or overlap
    // them. The literal ending in "dmin" is written in two parts because 'd' is a hex digit and
    // would otherwise be taken into the \xB0 escape before it.
    static const std::vector<std::string> list = {
        "\xE9\x85\x8D", "\xE5\x86\x85", "\xEF\xBB\xBF", "\xE9\x85", "\xEF\xBB", "\xE5",
        " ", "  ", "\t", "\n", "\r\n", "\x0B", "\x0C", "@", "@@", " @ ",
        "\xC2\xA0", "\xC3\xA9", "\xE2\x80\x83", "\xE3\x80\x80", "\xF0\x9F\x98\x80", "\xCE\x9C",
        "\xC2", "\xE0", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\x80", "\xBF", "\xFF", "\xF0\x9F",
        "&", ";", "#", "x", "X", "&amp;", "&amp", "&lt;", "&GT;", "&nbsp;", "&NBSP;", "&#65;", "&#x41;",
        "&#X4a;", "&# 65 ;", "& amp ;", "&Mu;", "&mu;", "&quot;", "&apos;", "&copy;", "&reg;", "&foo;",
        "&#1114112;", "&#xD800;", "&#0;", "&amp;lt;", "&#38;", "&#x26;#65;", "aaaaaaaaaaaaaaaaaaaa",
        "'", "\"", ".", "+", "'.'", "\" . \"", "'+'", "'..'", "\\", "\\x41", "\\X4", "\\101", "\\777", "\\8",
        "%", "%41", "%2541", "%e9", "%g1", "chr(", "CHR (", "chr(65)", "chr( 0x41 )", "chr(65^1)",
        "chr(0101)",
        "chr(300)", "chr(^)", "xchr(1)", ")", "(", "^", "<?php", "<?PHP", "< ? p h p", "<?", "?>", "<? p",
        "<title>", "</title>", "<TITLE a=1>", "\xD0\xB0" "dmin", "<", ">", "=", ",", "{", "}", "$", "!", "_",
        "/*", "*/", "//", "<<<EOT\n", "EOT;\n", "__halt_compiler();", "a", "Z", "0", "9", "f", "eval",
    };
    return list;
}

// Joins between 0 and max_pieces pieces, so the result can be empty and max_pieces limits pieces,
// not bytes. The order and number of draws from rng decide every later input of the run: adding a
// draw or a piece changes the whole sequence.
std::string random_text(std::mt19937_64& rng, std::size_t max_pieces) {
    const auto& list = pieces();
    std::uniform_int_distribution<std::size_t> count(0, max_pieces);
    std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
    // Drawn as int because std::uniform_int_distribution is not defined for character types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 9);
    std::string out;
    for (std::size_t k = count(rng); k > 0; --k) {
        // One draw in ten (kind runs from 0 to 9) adds a raw byte of any value; the other nine
        // take a piece from the list.
        if (kind(rng) == 0) {
            out.push_back(static_cast<char>(byte(rng)));
        } else {
            out += list[pick(rng)];
        }
    }
    return out;
}

TEST(ViewsReference, AgreeOnGeneratedText) {
    // A fixed seed makes a failure repeat on the next run. The engine's numbers are fixed by the
    // standard but the distributions' are not, so another standard library may generate different
    // text.
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 6000; ++round) {
        // Every third round allows up to 200 pieces and the others up to 24, which gives 2000 long
        // and 4000 short limits over the 6000 rounds.
        if (!views_agree(random_text(rng, round % 3 == 0 ? 200 : 24))) return;
    }
}

TEST(ViewsReference, AgreeOnEverySingleByteAndPair) {
    // An int counter, since an unsigned char would wrap to 0 and never reach 256. Each byte is
    // tried alone and in six settings where it interrupts something a view looks for: 256 * 7 =
    // 1792 inputs.
    for (int b = 0; b < 256; ++b) {
        // Built with an explicit length of 1, so that byte 0 gives a one-byte string and not an
        // empty one.
        const std::string one(1, static_cast<char>(b));
        for (const std::string& input : {one, "&" + one + "amp;", "&a" + one + ";", "'" + one + ".'",
                                         "<?" + one + "php", "x" + one + " y", "chr(" + one + "65)"}) {
            if (!views_agree(input)) return;
        }
    }
    // Every ordered triple of these 22 strings, 22 * 22 * 22 = 10648 inputs. Among them are whole
    // sequences such as "\xE9\x85\x8D", the same bytes in the wrong order, and "\xC2\xA0" with a
    // neighbour on either side.
    const std::string_view alphabet[] = {"&", ";", "#", "a", " ", "\t", "@", "'", ".", "+", "<", "?",
                                         "p", "\\", "%", "4", "\xE9", "\x85", "\x8D", "\xC2", "\xA0", "("};
    for (const auto a : alphabet) {
        for (const auto b : alphabet) {
            for (const auto c : alphabet) {
                if (!views_agree(std::string(a) + std::string(b) + std::string(c))) return;
            }
        }
    }
}

TEST(ViewsReference, AgreeOnLongRunsAndCutSequences) {
    std::vector<std::string> inputs;
    for (const std::string_view unit : {" ", "\t\n", "@", "&", "&a", ";", "'.'", "'", ".", "&amp;",
                                        "\xE9\x85\x8D", "\xEF\xBB\xBF", "\xC2\xA0", "<?", "< ? p",
                                        "%25", "\\x", "chr(", "\xFF"}) {
        // Whole units are added until the run holds at least 20000 bytes, so the last one is not
        // cut: a three-byte unit stops at 20001.
        std::string run;
        while (run.size() < 20000) run += unit;
        inputs.push_back(run);
        // The same run with a letter at each end, so that it touches neither the start nor the end
        // of the input.
        inputs.push_back("x" + run + "y");
    }
    // Nested entities deeper than the pass limit, and name runs around the length limits.
    std::string nested = "&lt;";
    // Inserting after the leading "&" adds one layer each time: "&lt;", "&amp;lt;", "&amp;amp;lt;"
    // and so on. A pass that turns one "&amp;" into "&" removes one layer, so getting from 14
    // layers to "<" would take 15 passes.
    for (int k = 0; k < 14; ++k) nested.insert(1, "amp;");
    inputs.push_back(nested);
    // Starts at 0 so that the empty name "&;" is included, and grows by one so that both sides of
    // a length limit in this range are hit.
    for (std::size_t len = 0; len <= 25; ++len) {
        for (const char fill : {'a', ' ', '#'}) {
            inputs.push_back("&" + std::string(len, fill) + ";");
            inputs.push_back("&a" + std::string(len, fill) + ";");
            // A name followed by three fill characters: with len 2 and a space this is "&bb   ;".
            inputs.push_back("&" + std::string(len, 'b') + std::string(3, fill) + ";");
        }
        // Known names padded with spaces up to and past the limits, where a match
        // changes the text.
        for (const std::string_view name : {"amp", "#65", "#x41", "lt", "nbsp"}) {
            // Padding after, before and on both sides of the name. For "amp" and len 2 the inputs
            // are "&amp  ;", "&  amp;" and "& amp   ;", the last with two blanks more than len.
            const std::string pad(len, ' ');
            inputs.push_back("&" + std::string(name) + pad + ";");
            inputs.push_back("&" + pad + std::string(name) + ";");
            inputs.push_back("& " + std::string(name) + pad + " ;");
        }
    }
    // Every proper prefix of every piece at the very end of the input.
    for (const std::string& piece : pieces()) {
        // Starts at 1 and stops short of the full size, so one-byte pieces add nothing, while
        // "&amp;" adds "abc &", "abc &a", "abc &am" and "abc &amp".
        for (std::size_t cut = 1; cut < piece.size(); ++cut) inputs.push_back("abc " + piece.substr(0, cut));
    }
    for (const std::string& input : inputs) {
        if (!views_agree(input)) return;
    }
}

// The scanners read 16 or 64 bytes at a time (the blank squeezing keeps 96 in hand):
// pieces set at every offset around those edges, runs that straddle them, pieces at
// the end, and a lead byte whose announced length swallows a quote.
TEST(ViewsReference, AgreeAroundBlockEdges) {
    const std::string_view edge_pieces[] = {" ", "\t\n ", "@", " @", "@ ", " @ @ ", "\xC2\xA0", " \xC2\xA0\xC2\xA0 ",
                                            "\xC2", "\xA0", "\xC2\xC2\xA0", ", ", " ;", "> <", "'.'", "' . '",
                                            "&#65;", "&#x1f468;", "'", "\"", "/*", "*/", "\xC3'", "\xF0\"",
                                            "\xE2\x80\x83", "\\'", "<?php ", "?>", "#", "//", "__halt_compiler();", "\xE2' x", "\xE2'  x",
                                            "\xE2 ' x", "\xE9\x85\x8D", "\xE9\x85",
                                            "\xEF\xBB\xBF\xE5\x86\x85", "\xC2 @  ,"};
    for (const std::string_view piece : edge_pieces) {
        for (std::size_t at = 0; at <= 150; ++at) {
            // Three endings for each offset: the piece is the last thing in the input, one byte
            // follows it, or the text is filled up to 160 bytes. With "\t\n " at offset 15 the
            // piece covers bytes 15 to 17, across the edge at 16, in inputs of 18, 19 and 160
            // bytes. Where piece and offset already pass 160, the third input equals the first.
            for (const std::size_t total : {at + piece.size(), at + piece.size() + 1, std::size_t{160}}) {
                std::string input(at, 'a');
                // The filler after the piece puts a space at each position divisible by 7, so the
                // tail has single blanks for the whitespace views to keep, not just letters.
                input += piece;
                while (input.size() < total) input.push_back(input.size() % 7 == 0 ? ' ' : 'b');
                if (!views_agree(input)) return;
            }
            // Repeats the piece past the length needed and then cuts at exactly at + 70 bytes. As
            // at grows by one, the cut moves through the piece, so the input ends at each point
            // inside it.
            std::string repeated;
            while (repeated.size() < at + 90) repeated += piece;
            if (!views_agree(repeated.substr(0, at + 70))) return;
            // The same inside code, a string and a comment, around the lexer's 16-byte
            // blocks.
            if (at >= 48) continue;
            for (const std::string_view open : {"<?php ", "<?php '", "<?php \"", "<?php /*", "<?php //"}) {
                std::string input(open);
                input.append(at, 'a');
                input += piece;
                input.append(24, 'b');
                if (!views_agree(input)) return;
                // A line end later on makes the token normalisation rewrite the text.
                if (!views_agree(input + "\n\n")) return;
            }
        }
    }
}

// The SSE2 skips against their portable forms and a byte loop: a byte of each class
// at every offset around the 16- and 64-byte blocks, from starts before, at and
// after it, and a second one further on.
TEST(ViewsReference, ByteSkipsAgreeWithPortableForms) {
    namespace bs = views::byte_scan;
    // Values on both sides of each limit tried below (0x7F and 0x80, 0xBF and 0xC0, 0xDF and
    // 0xE0), and the three bytes the filler search stops at with close neighbours such as 0xE4 and
    // 0xE6, which it has to pass over.
    const unsigned char probes[] = {0x7F, 0x80, 0xBF, 0xC0, 0xDF, 0xE0, 0xE4, 0xE5, 0xE6, 0xE9, 0xEF, 0xF0, 0xFF};
    // The expected answer, worked out one byte at a time: the first index from i on whose byte is
    // greater than limit, or the text size if there is none. A byte equal to the limit is skipped.
    const auto naive_above = [](std::string_view t, std::size_t i, unsigned char limit) {
        while (i < t.size() && static_cast<unsigned char>(t[i]) <= limit) ++i;
        return i;
    };
    // Stops at exactly three byte values, so bytes between them, such as 0xE6, are not a match.
    // Gives the text size when none is left.
    const auto naive_filler = [](std::string_view t, std::size_t i) {
        for (; i < t.size(); ++i) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (c == 0xE5 || c == 0xE9 || c == 0xEF) return i;
        }
        return t.size();
    };
    for (const unsigned char probe : probes) {
        for (std::size_t at = 0; at < 140; ++at) {
            // Here 0 stands for "no second byte". Offsets past the 150 bytes of text are dropped
            // by the size check below, so at + 64 counts only while at is 85 or less.
            for (const std::size_t second : {std::size_t{0}, at + 1, at + 17, at + 64}) {
                std::string text(150, 'a');
                text[at] = static_cast<char>(probe);
                // 0xE9 is above each limit tried and also stops the filler search. A skip that
                // rightly passes the first probe, for example 0xC0 with limit 0xDF, must therefore
                // stop here and not run to the end.
                if (second != 0 && second < text.size()) text[second] = static_cast<char>(0xE9);
                // Starting at at + 1 leaves the probe behind, so the answer is the second byte or
                // the end, 150. The largest start is 140, still inside the text.
                for (const std::size_t from : {std::size_t{0}, at / 2, at, at + 1}) {
                    for (const unsigned char limit : {0x7F, 0xBF, 0xDF}) {
                        const std::size_t want = naive_above(text, from, limit);
                        ASSERT_EQ(bs::next_byte_above(text, from, limit), want) << at << ' ' << from;
                        ASSERT_EQ(bs::next_byte_above_portable(text, from, limit), want) << at << ' ' << from;
                    }
                    const std::size_t want = naive_filler(text, from);
                    ASSERT_EQ(bs::next_filler_lead(text, from), want) << at << ' ' << from;
                    ASSERT_EQ(bs::next_filler_lead_portable(text, from), want) << at << ' ' << from;
                }
            }
        }
    }
}

// The PHP guess reads the first 1024 bytes: each marker ending just inside, at and
// just past that edge, with and without a "$" or "(" elsewhere in the window.
TEST(ViewsReference, PhpGuessAgreesAroundItsWindow) {
    // Full markers stand beside shortened or prefixed forms such as "eval", "unction " and
    // "xeval(", so the two versions must agree on near misses as well as on hits.
    const std::string_view markers[] = {
        "<?", "<?xml", "<?php", "<?xm", "$_GET", "$_POST", "$_REQUEST", "$_COOKIE", "$_SERVER", "$_FILES",
        "$_SESSION", "$_", "$", "(", "eval(", "eval", "base64_decode(", "gzinflate(", "gzuncompress(",
        "str_rot13(", "preg_replace(", "assert(", "create_function(", "call_user_func(", "file_get_contents(",
        "file_put_contents(", "fwrite(", "fopen(", "include(", "require(", "function ", "function",
        "if(isset(", "if (isset(", "if ( isset(", "unction ", "xeval(",
    };
    for (const std::string_view marker : markers) {
        for (const std::string_view lead : {"", "x$y ", "(", "function "}) {
            // end is the offset just past the marker. For "eval(" with lead "(" and end 1024, 1018
            // letters are added and the marker fills bytes 1019 to 1023, the last of the window;
            // with end 1025 its final byte falls outside.
            for (std::size_t end = 1010; end <= 1030; ++end) {
                std::string input(lead);
                // The subtraction is unsigned, so lead and marker together must stay shorter than
                // the smallest end, 1010. A longer one would wrap to a huge count.
                input.append(end - marker.size() - input.size(), 'a');
                input += marker;
                input += "bc";
                // The shortest input is 1012 bytes, so substr(990) stays in range; it would throw
                // if the start lay past the end.
                ASSERT_EQ(fast::is_likely_php(input), ref::is_likely_php(input)) << printable(input.substr(990));
            }
            // The same lead and marker with no padding, so the marker ends the input, and this
            // time through all the views.
            if (!views_agree(std::string(lead) + std::string(marker))) return;
        }
    }
}

TEST(ViewsReference, AgreeOnCorpusFiles) {
    const char* dir = std::getenv("MALVEX_VIEWS_CORPUS");
    // The null test has to come first, as the second test reads through the pointer. An unset and
    // an empty variable both skip the test, and GTEST_SKIP returns from it.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "MALVEX_VIEWS_CORPUS is not set";
    const std::size_t files = support::for_each_corpus_file(dir, [](const auto& path, const std::string& content) {
        // views_agree reports the content but not where it came from; the trace adds the path to a
        // failure raised before this lambda returns.
        SCOPED_TRACE(path.string());
        return views_agree(content);
    });
    std::cout << "compared the views of " << files << " files\n";
}

}  // namespace
