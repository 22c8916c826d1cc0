#pragma once
// Compilation of signature patterns written in the delimited form of PHP's regex
// functions: an opening delimiter (one of ! # % / ~), the expression, the same
// delimiter, then option letters of which only i, m and s take effect.
//
//   auto code = signatures::compiler::compile_skanvor_pattern_impl("~eval\\s*\\(~msi");
//   auto sig = signatures::compiler::compile_signature_with_id("~eval~msi", 42, {}, 0);
//
// A text that is not well-formed in that form is compiled whole rather than refused,
// so the only parse error is an empty text.
//
// Threads: both functions are pure and may run on any thread. A CompiledSignature is
// immutable once built and shares its compiled pattern read-only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/display.hpp"

#include "pcre2_utils/pcre2_utils.hpp"

namespace signatures::compiler {

struct CompiledSignature {
    // Name from the database's names map; "unknown" when compiled without one.
    std::string name;
    // The delimited text as given, delimiters and flags included.
    std::string pattern;
    // Id groups of the body as (capture-group number, id), in order of appearance.
    std::vector<std::pair<std::size_t, std::uint64_t>> group_ids;
    // The compiled body, shared by every copy of the signature.
    std::shared_ptr<const pcre2_utils::Pcre2Code> code;
    // Id of the first id group, or the entry's index within its list when it has none.
    std::uint64_t id = 0;
    // Family of the list it came from: 0 PHP, 1 JavaScript, 2 phishing, 3 adware,
    // 4 suspicious.
    std::uint8_t category = 0;
};

struct CompileError {
    enum class Kind : std::uint8_t { EmptyPattern, CompileFailed };
    Kind kind = Kind::EmptyPattern;
    std::string detail;  // PCRE2's compile error text for CompileFailed, else empty

    // "Empty pattern" or "Failed to compile pattern: {detail}".
    std::string to_string() const;
    bool operator==(const CompileError&) const = default;
};

// The parts of a text written in the delimited form: the body between the delimiters
// and the options its flags ask for. Empty flags ask for all three; otherwise each of
// i, m, s asks for its own, and the other accepted letters (A D J S U X n u x) are
// ignored. None when the text is not in that form: it does not start with one of the
// five delimiters, the delimiter is doubled at the start or occurs only once, or a
// character after its last occurrence is not an accepted letter. The views point
// into the argument.
struct DelimitedParts {
    std::string_view body;
    bool caseless = true;
    bool multiline = true;
    bool dotall = true;
};
std::optional<DelimitedParts> split_delimited(std::string_view text);

// Compiles a delimited pattern text, its JIT compilation left for its first match.
// Empty flags turn on caseless, multi-line and dot-all; otherwise each of i, m, s
// turns on its option and the other accepted letters (A D J S U X n u x) are
// ignored. A text without a recognised delimiter pair, or with any other character
// after the closing delimiter, is compiled whole with all three options on.
std::expected<std::shared_ptr<const pcre2_utils::Pcre2Code>, CompileError>
compile_skanvor_pattern_impl(std::string_view pattern);

// Compiles one pattern into a signature, first appending the empty capture group
// "(?<X{id}>)" (id in decimal) to its body, or to the whole text when it is not
// delimited, so that a match shows which pattern matched. `pattern` in the result is
// the text as given; `group_ids` stays empty, since the decimal group is not an id
// group of the database form.
std::expected<CompiledSignature, CompileError> compile_signature_with_id(
    std::string_view pattern, std::uint64_t id, std::optional<std::string_view> name,
    std::uint8_t category);

// Compiles each text with compile_signature_with_id, its id being the CRC-32 of the
// text and no name given. Texts that fail are logged at debug level and left out; the
// others keep their input order.
std::vector<CompiledSignature> compile_patterns_with_ids(const std::vector<std::string_view>& texts,
                                                         std::uint8_t category);

}  // namespace signatures::compiler

template <>
struct fmt::formatter<signatures::compiler::CompileError> : utils::DisplayFormatter {
    auto format(const signatures::compiler::CompileError& e, format_context& ctx) const {
        return write(e.to_string(), ctx);
    }
};
