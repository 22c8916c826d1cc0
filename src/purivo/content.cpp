#include "purivo/content.hpp"

#include <utility>

#include "deobfuscator/extended_deob.hpp"
#include "deobfuscator/goto.hpp"
#include "views/base64_expand.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace purivo::content {

namespace {

// Counts matches that do not overlap and stops at `enough`, so a large file full of matches is not
// scanned to its end. With `enough` at 3, five matches return 3. The needle must not be empty, or
// the search would not advance.
std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t enough) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos && count < enough;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace

DecodeFn extended_decode() {
    return [](std::string_view raw) {
        namespace xdeob = deobfuscator::extended_deob;
        return xdeob::deobfuscate_with_vm_extended(raw, xdeob::ExtendedDeobLimits{},
                                                   xdeob::EXTENDED_DEOB_TIME_BUDGET_SECONDS);
    };
}

ContentObject::ContentObject(std::string raw, bool deobfuscate, DecodeFn decode)
    : raw_(std::move(raw)), deobfuscate_(deobfuscate), decode_(std::move(decode)) {}

// Once set, the cached value is not replaced, so the returned reference stays good while the
// object lives.
const std::string& ContentObject::normalized() const {
    if (!normalized_) {
        normalized_ = utils::decode_utf8_lossy(views::php_tokenizer::PhpTokenizer::normalize_for_scanning(raw_));
    }
    return *normalized_;
}

const std::optional<DecodedContent>& ContentObject::decoded() const {
    // The outer optional says whether the work was done, the inner one whether there is a view.
    // With a single optional, a file that has no decoded form would go through the decoder on
    // every call.
    if (!decoded_) {
        std::optional<DecodedContent> view;
        if (deobfuscate_ && decode_) {
            // No result, an empty one and one equal to the raw text all count as nothing decoded.
            if (auto text = decode_(raw_); text && !text->empty() && *text != raw_) {
                view = DecodedContent{utils::decode_utf8_lossy(*text)};
            }
        }
        decoded_ = std::move(view);
    }
    return *decoded_;
}

const std::optional<std::string>& ContentObject::decoded_normalized() const {
    if (!decoded_normalized_) {
        std::optional<std::string> view;
        if (const auto& d = decoded()) {
            view = utils::decode_utf8_lossy(views::php_tokenizer::PhpTokenizer::normalize_for_scanning(d->text));
        }
        decoded_normalized_ = std::move(view);
    }
    return *decoded_normalized_;
}

const std::optional<std::string>& ContentObject::base64_expanded() const {
    if (!base64_expanded_) {
        std::optional<std::string> view;
        const std::string& norm = normalized();
        // Two plain searches spare most work: the expander runs only when both strings are
        // present.
        if (norm.find("base64_decode") != std::string::npos && norm.find("eval(") != std::string::npos) {
            std::string expanded = utils::decode_utf8_lossy(views::base64_expand::expand_inline_base64_evals(norm));
            if (expanded.size() != norm.size()) view = std::move(expanded);
        }
        base64_expanded_ = std::move(view);
    }
    return *base64_expanded_;
}

const std::optional<std::string>& ContentObject::goto_unwrapped() const {
    if (!goto_unwrapped_) {
        std::optional<std::string> view;
        // The cheap size test runs before the count. A file of exactly 102,400 bytes is still
        // tried, and two "goto " are too few.
        if (deobfuscate_ && raw_.size() <= GOTO_UNWRAP_MAX_RAW &&
            count_occurrences(raw_, "goto ", GOTO_UNWRAP_MIN_GOTOS) >= GOTO_UNWRAP_MIN_GOTOS) {
            const auto stripped = views::php_tokenizer::PhpTokenizer::strip_comments_fast(raw_);
            std::string unwrapped =
                deobfuscator::goto_::unwrap_goto_in_functions(utils::decode_utf8_lossy(stripped.view()));
            // A result needs at least 21 bytes to be kept.
            if (unwrapped.size() > GOTO_UNWRAP_MIN_RESULT && unwrapped != raw_) view = std::move(unwrapped);
        }
        goto_unwrapped_ = std::move(view);
    }
    return *goto_unwrapped_;
}

}  // namespace purivo::content
