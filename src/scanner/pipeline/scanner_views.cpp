#include "scanner/pipeline/scanner_views.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "deobfuscator/helpers/string_ops.hpp"
#include "views/entities.hpp"
#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"
#include "scanner/thread_state.hpp"
#include "utils/text.hpp"
#include "utils/utf8_scan.hpp"
#include "utils/utils.hpp"

namespace scanner {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view OPEN_TAG = "<?php";

// Decided on the raw bytes: the conversion removes the marks it looks for.
bool looks_encoded(std::string_view raw) {
    if (raw.size() < 2) return false;
    if (raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF")) return true;
    if (raw.starts_with(UTF8_BOM)) return true;
    if (raw.size() < 4) return false;
    // The length is given because the literal starts with a NUL: built from the pointer alone, the
    // view would be empty, and every input starts with an empty view.
    if (raw.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return true;
    const auto b0 = raw[0];
    const auto b1 = raw[1];
    const auto b2 = raw[2];
    const auto b3 = raw[3];
    // Without a mark, the zero bytes decide. The text "<?" is 3C 00 3F 00 in UTF-16LE, which fits
    // the first half, and 00 3C 00 3F in UTF-16BE, which fits the second.
    return (b0 != '\0' && b1 == '\0' && b3 == '\0') || (b0 == '\0' && b2 == '\0' && b3 != '\0');
}

using utils::contains;

bool contains_title_tag(std::string_view text) {
    // Only the searched text is lowered in the comparison, so this constant has to stay in lower
    // case.
    constexpr std::string_view TAG = "<title";
    const auto it = std::search(text.begin(), text.end(), TAG.begin(), TAG.end(), [](char a, char b) {
        const auto lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        return lower == b;
    });
    return it != text.end();
}

// An open tag ends up followed by one space when it had none, one or two; a longer
// run is left as it is, so the rewrite never lengthens a run of spaces.
void space_open_tags_into(std::string_view text, std::string& out) {
    // `text` must not point into `out`, which is emptied before `text` is read.
    out.clear();
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (true) {
        const auto tag = text.find(OPEN_TAG, pos);
        if (tag == std::string_view::npos) break;
        const auto after = tag + OPEN_TAG.size();
        out.append(text.substr(pos, after - pos));
        std::size_t spaces = 0;
        while (after + spaces < text.size() && text[after + spaces] == ' ') ++spaces;
        // For "<?phpecho" the count is 0 and a space is inserted; two spaces are skipped and one
        // is written. At three, pos stays on the first space, so the next append copies the whole
        // run.
        if (spaces <= 2) {
            out.push_back(' ');
            pos = after + spaces;
        } else {
            pos = after;
        }
    }
    out.append(text.substr(pos));
}

// strip_multibyte_utf8 borrows when it had nothing to fold; the text is kept then.
std::string fold_multibyte(std::string text) {
    auto folded = views::normalize::strip_multibyte_utf8(text);
    if (folded.is_borrowed()) return text;
    return std::move(folded).into_string();
}

std::string decode_titles_if_present(std::string text) {
    // The tag has six characters, so shorter text cannot hold it.
    if (text.size() > 5 && contains_title_tag(text)) return views::normalize::homoglyph_normalize_titles(text);
    return text;
}

// Into `out`, which ends up holding the view; its old contents and the buffers'
// are garbage.
void php_view(std::string_view bytes, std::string& out, views::ViewBuffers& buffers) {
    // The tokenizer's result goes to `third` because the steps below use `first` and `second` for
    // their own output and scratch.
    views::php_tokenizer::PhpTokenizer::normalize_for_scanning_into(bytes, buffers.third, buffers);
    views::normalize::normalize_php_content_bytes_into(buffers.third, out);
    if (contains(out, OPEN_TAG)) {
        space_open_tags_into(out, buffers.first);
        out.swap(buffers.first);
    }
    // The text in `first` is taken only when the decoder returns true; otherwise `out` stays as it
    // is. Swapping avoids a copy and leaves the old allocation in the buffer for reuse.
    if (contains(out, "&") && views::normalize::decode_html_entities_into(out, buffers.first, buffers.second)) {
        out.swap(buffers.first);
    }
    out = decode_titles_if_present(std::move(out));
    out = fold_multibyte(std::move(out));
}

// The order matters: each test looks at the text the step before it produced, so an ampersand that
// appears only after percent decoding still gets its entities decoded.
std::string html_view(std::string_view bytes) {
    std::string text = views::normalize::decode_chr_calls(utils::decode_utf8_lossy(bytes));
    if (contains(text, "\\")) text = views::normalize::decode_escape_sequences(text);
    if (contains(text, "%")) text = views::normalize::url_decode_content(text);
    if (contains(text, "&")) text = views::normalize::decode_html_entities(text);
    text = decode_titles_if_present(std::move(text));
    text = deobfuscator::helpers::string_ops::concat_strings_in_content(text);
    text = views::normalize::normalize_html_whitespace(text);
    // The copy is complete before `text` is overwritten, so a trimmed result that points into
    // `text` stays valid.
    text = std::string(utils::trim_unicode_whitespace(text));
    return fold_multibyte(std::move(text));
}

// normalize_like_php over the text of `bytes`, into `out`.
void like_php_view(std::string_view bytes, std::string& out, views::ViewBuffers& buffers) {
    if (!utils::decode_utf8_lossy_into(bytes, buffers.third)) {
        views::normalize::normalize_like_php_into(bytes, out, buffers);
        return;
    }
    // The input lives in `buffers.third` while all the buffers are handed over, so the callee has
    // to leave `third` alone.
    views::normalize::normalize_like_php_into(buffers.third, out, buffers);
}

void open_tag_view(std::string_view bytes, std::string& out, views::ViewBuffers& buffers) {
    const auto code = views::php_tokenizer::PhpTokenizer::normalize(bytes);
    like_php_view(code.view(), out, buffers);
}

void view_into(std::string_view content, bool deobfuscated, bool php, bool html, std::string& out,
               views::ViewBuffers& buffers) {
    const bool encoded = looks_encoded(content);

    // `text` owns nothing: it points into `converted`, `unified` or `blanked`, so these must live
    // until the chosen route has finished.
    const auto converted = utils::strip_bom_and_convert(content);
    const auto unified = utils::normalize_line_endings(converted.view());
    std::string_view text = unified.view();

    // Marks left inside the text (files glued together, a decoded U+FEFF) become
    // blanks of the same length, written in place: some standard libraries make even
    // an equal-length replace() move the whole tail, once per mark.
    std::string blanked;
    if (contains(text, UTF8_BOM)) {
        blanked = std::string(text);
        for (auto pos = blanked.find(UTF8_BOM); pos != std::string::npos;
             pos = blanked.find(UTF8_BOM, pos + UTF8_BOM.size())) {
            std::fill_n(blanked.begin() + static_cast<std::ptrdiff_t>(pos), UTF8_BOM.size(), ' ');
        }
        text = blanked;
    }

    if (deobfuscated) {
        out = views::normalize::normalize_deobfuscated_content(text);
    } else if (php || views::normalize::is_likely_php(text)) {
        php_view(text, out, buffers);
    } else if (html || views::normalize::is_likely_html(text)) {
        out = html_view(text);
    } else {
        // Text that neither detection accepted can still hold an open tag; it then goes through
        // the tokenizer first.
        if (contains(text, OPEN_TAG)) {
            open_tag_view(text, out, buffers);
        } else {
            like_php_view(text, out, buffers);
        }
        // The PHP and HTML routes fold by themselves; here folding is limited to input that looked
        // encoded before conversion.
        if (encoded) out = fold_multibyte(std::move(out));
    }
}

}  // namespace

std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php, bool html) {
    std::string out;
    normalize_content_with_hints_into(content, deobfuscated, php, html, out);
    return out;
}

void normalize_content_with_hints_into(std::string_view content, bool deobfuscated, bool php, bool html,
                                       std::string& out) {
    views::ViewBuffers& buffers = view_buffers();
    view_into(content, deobfuscated, php, html, out, buffers);
    buffers.release_oversized();
}

}  // namespace scanner
