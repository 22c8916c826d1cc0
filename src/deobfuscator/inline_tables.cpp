// A readable version of a file that keeps its function names in a global string table
// and calls them through $GLOBALS['_name_'][N]: literal base64_decode calls decoded in
// place, the lookups replaced by the elements the run stored in its tables, and the
// tables' own definition lines dropped.
#include "deobfuscator/inline_tables.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace deobfuscator::inline_tables {

namespace {

// One or more single-quoted literals joined by ".", as the argument of base64_decode.
constexpr std::string_view INLINE_DECODE_PATTERN = R"(base64_decode\s*\(\s*('[^']*'(?:\s*\.\s*'[^']*')*)\s*\))";
// $GLOBALS['name'][index].
constexpr std::string_view TABLE_LOOKUP_PATTERN = R"(\$GLOBALS\s*\[\s*'([^']+)'\s*\]\s*\[\s*(\d+)\s*\])";

// The fixed patterns, compiled once per process: a compiled pattern is immutable and
// may be shared by every thread. None when PCRE2 refuses one, which only skips its pass.
const pcre2_utils::Pcre2Code* compiled(std::string_view pattern) {
    auto code = pcre2_utils::Pcre2Code::create(pattern, false, false, true, false);
    return code ? new pcre2_utils::Pcre2Code(std::move(*code)) : nullptr;
}

const pcre2_utils::Pcre2Code* inline_decode_code() {
    static const pcre2_utils::Pcre2Code* const code = compiled(INLINE_DECODE_PATTERN);
    return code;
}

const pcre2_utils::Pcre2Code* table_lookup_code() {
    static const pcre2_utils::Pcre2Code* const code = compiled(TABLE_LOOKUP_PATTERN);
    return code;
}

std::string_view group(std::string_view text, const pcre2_utils::OffsetList& offsets, std::size_t i) {
    if (i >= offsets.size() || !offsets[i]) return {};
    return text.substr(offsets[i]->first, offsets[i]->second - offsets[i]->first);
}

// The text in place of one match, or none to keep the match as it stands.
using MatchReplacer = std::function<std::optional<std::string_view>(const pcre2_utils::OffsetList&, std::string&)>;

// Every match of `code` in `text`, left to right, each search starting where the last
// match ended, replaced by what `replace` gives. A failed search (a limit reached) ends
// the pass and the rest is copied as it is.
std::string replace_matches(const pcre2_utils::Pcre2Code& code, pcre2_utils::Pcre2MatchContext& ctx,
                            std::string_view text, const MatchReplacer& replace) {
    std::string out;
    out.reserve(text.size());
    std::string scratch;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto found = code.captures_offsets_at(ctx, text, pos);
        if (!found || !*found || (**found).empty() || !(**found)[0]) break;
        const auto [start, end] = *(**found)[0];
        // Neither pattern can match empty text; an empty match would never advance.
        if (end <= start) break;
        out.append(text.substr(pos, start - pos));
        if (const auto with = replace(**found, scratch)) {
            out.append(*with);
        } else {
            out.append(text.substr(start, end - start));
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

// The text of base64_decode's literal argument: the literals joined (spaces, quotes
// and dots dropped; any other white space stays and fails the decoding) and decoded
// strictly into `scratch`. None unless that gives valid UTF-8.
std::optional<std::string_view> decoded_literals(std::string_view literals, std::string& scratch, bool& changed) {
    std::string joined;
    joined.reserve(literals.size());
    for (const char c : literals) {
        if (c != ' ' && c != '\'' && c != '.') joined += c;
    }
    auto bytes = utils::base64::decode_strict(joined);
    if (!bytes || !utils::is_valid_utf8(*bytes)) return std::nullopt;
    scratch = std::move(*bytes);
    changed = true;
    return scratch;
}

// The element a lookup names, when the run filled that table and it is that long.
std::optional<std::string_view> table_element(const std::map<std::string, std::vector<std::string>>& tables,
                                              std::string_view name, std::string_view digits) {
    std::uint64_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    const auto table = tables.find(std::string(name));
    if (table == tables.end() || index >= table->second.size()) return std::nullopt;
    return table->second[static_cast<std::size_t>(index)];
}

bool is_table_definition(std::string_view line) {
    const auto trimmed = utils::trim_start_unicode_whitespace(line);
    return trimmed.starts_with("$GLOBALS[") && trimmed.find("]=Array(") != std::string_view::npos;
}

// The lines of `text` (line feed ends, a carriage return before one dropped with it,
// no empty line after a final line feed) without the table definitions, joined by
// line feeds.
std::string drop_table_definitions(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (is_table_definition(line)) continue;
        if (!first) out += '\n';
        out.append(line);
        first = false;
    }
    return out;
}

}  // namespace

std::optional<std::string> resolve_inline_source(const php_vm::PhpVm& vm, std::string_view source) {
    if (source.find("base64_decode") == std::string_view::npos && source.find("$GLOBALS[") == std::string_view::npos) {
        return std::nullopt;
    }
    std::string text = utils::decode_utf8_lossy(source);
    bool changed = false;
    auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();

    if (const auto* code = inline_decode_code()) {
        text = replace_matches(*code, ctx, text, [&](const pcre2_utils::OffsetList& groups, std::string& scratch) {
            return decoded_literals(group(text, groups, 1), scratch, changed);
        });
    }
    if (const auto* code = table_lookup_code()) {
        // The elements are the run's strings: the text grows by at most the run's
        // string limit however often a file repeats its lookups.
        std::size_t grown = 0;
        text = replace_matches(*code, ctx, text, [&](const pcre2_utils::OffsetList& groups, std::string&) {
            const auto element = table_element(vm.globals_tables, group(text, groups, 1), group(text, groups, 2));
            if (!element || grown + element->size() > vm.max_string_bytes) return std::optional<std::string_view>();
            grown += element->size();
            changed = true;
            return element;
        });
    }

    if (!changed) return std::nullopt;
    return drop_table_definitions(text);
}

}  // namespace deobfuscator::inline_tables
