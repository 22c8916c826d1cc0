#include "signatures/compiler.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "utils/digest.hpp"

namespace signatures::compiler {

namespace {

constexpr std::string_view LOG_TARGET = "signatures::compiler";
constexpr std::string_view DELIMITERS = "!#%/~";
constexpr std::string_view FLAG_LETTERS = "ADJSUXimnsux";
// "n" is missing on purpose: a pattern ending in it gets the id group after the
// flags, and the compiler then compiles that text whole.
constexpr std::string_view ID_GROUP_FLAG_LETTERS = "ADJSUXimsux";
constexpr std::size_t TRACE_PATTERN_BYTES = 60;

bool is_delimiter(char c) { return DELIMITERS.find(c) != std::string_view::npos; }

bool all_in(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// The position of the closing delimiter, or npos when the text is not a delimited
// pattern whose flags are all in `allowed`.
std::size_t closing_delimiter(std::string_view text, std::string_view allowed) {
    if (text.empty() || !is_delimiter(text[0])) return std::string_view::npos;
    if (text.size() > 1 && text[1] == text[0]) return std::string_view::npos;
    std::size_t last = text.rfind(text[0]);
    if (last == 0) return std::string_view::npos;
    if (!all_in(text.substr(last + 1), allowed)) return std::string_view::npos;
    return last;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most `max_bytes` of the text, cut back to the start of a UTF-8 character that
// would otherwise be split. Bytes that are not UTF-8 are cut where they fall.
std::string_view head_for_log(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t start = max_bytes;
    for (int i = 0; i < 3 && start > 0 && is_continuation_byte(text[start]); ++i) --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start < max_bytes && start + length > max_bytes) return text.substr(0, start);
    return text.substr(0, max_bytes);
}

}  // namespace

std::string CompileError::to_string() const {
    switch (kind) {
        case Kind::EmptyPattern:
            return "Empty pattern";
        case Kind::CompileFailed:
            return fmt::format("Failed to compile pattern: {}", detail);
    }
    return "Empty pattern";
}

std::optional<DelimitedParts> split_delimited(std::string_view text) {
    const std::size_t last = closing_delimiter(text, FLAG_LETTERS);
    if (last == std::string_view::npos) return std::nullopt;
    DelimitedParts parts{.body = text.substr(1, last - 1)};
    const std::string_view flags = text.substr(last + 1);
    if (!flags.empty()) {
        parts.caseless = flags.find('i') != std::string_view::npos;
        parts.multiline = flags.find('m') != std::string_view::npos;
        parts.dotall = flags.find('s') != std::string_view::npos;
    }
    return parts;
}

std::expected<std::shared_ptr<const pcre2_utils::Pcre2Code>, CompileError>
compile_skanvor_pattern_impl(std::string_view pattern) {
    if (pattern.empty()) return std::unexpected(CompileError{CompileError::Kind::EmptyPattern, {}});

    std::string_view to_compile = pattern;
    bool caseless = true;
    bool multiline = true;
    bool dotall = true;
    if (auto parts = split_delimited(pattern)) {
        to_compile = parts->body;
        caseless = parts->caseless;
        multiline = parts->multiline;
        dotall = parts->dotall;
    }

    auto code = pcre2_utils::Pcre2Code::create(to_compile, caseless, multiline, dotall,
                                               pcre2_utils::JitCompile::OnFirstMatch);
    if (!code) {
        return std::unexpected(CompileError{CompileError::Kind::CompileFailed, code.error().to_string()});
    }
    // Asking for the JIT outcome runs the JIT compilation, so only a trace does.
    if (logging::enabled(logging::Level::Trace, LOG_TARGET)) {
        logging::trace(LOG_TARGET, "Compiled pattern with JIT={}: {}", code->jit(),
                       head_for_log(to_compile, TRACE_PATTERN_BYTES));
    }
    return std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
}

std::expected<CompiledSignature, CompileError> compile_signature_with_id(
    std::string_view pattern, std::uint64_t id, std::optional<std::string_view> name,
    std::uint8_t category) {
    const std::string id_group = fmt::format("(?<X{}>)", id);

    std::string to_compile;
    if (std::size_t last = closing_delimiter(pattern, ID_GROUP_FLAG_LETTERS);
        last != std::string_view::npos) {
        // Inside the body, so the delimiters and flags still apply to the whole.
        to_compile.reserve(pattern.size() + id_group.size());
        to_compile.append(pattern.substr(0, last));
        to_compile.append(id_group);
        to_compile.append(pattern.substr(last));
    } else {
        to_compile = std::string(pattern) + id_group;
    }

    auto code = compile_skanvor_pattern_impl(to_compile);
    if (!code) return std::unexpected(std::move(code.error()));

    return CompiledSignature{
        .name = name ? std::string(*name) : std::string("unknown"),
        .pattern = std::string(pattern),
        .group_ids = {},
        .code = std::move(*code),
        .id = id,
        .category = category,
    };
}

std::vector<CompiledSignature> compile_patterns_with_ids(const std::vector<std::string_view>& texts,
                                                         std::uint8_t category) {
    std::vector<CompiledSignature> out;
    out.reserve(texts.size());
    for (std::string_view text : texts) {
        const std::uint32_t id = utils::crc32(text);
        auto sig = compile_signature_with_id(text, id, std::nullopt, category);
        if (!sig) {
            logging::debug(LOG_TARGET, "Failed to compile pattern (id {:08x}): {}", id, sig.error());
            continue;
        }
        out.push_back(std::move(*sig));
    }
    return out;
}

}  // namespace signatures::compiler
