#pragma once
// Path globs of our own, in two dialects, matched against the whole path text:
//  - GlobSet: the globs of the file filters. `*` and `?` also match "/", "**" matches
//    any run of path components, braces hold comma-separated (nestable)
//    alternatives, square brackets a class ("!" or "^" negates), a backslash escapes
//    the next character. A set is compiled once into one automaton.
//  - WildcardPattern: the product's watched patterns. `*` and `?` also match "/",
//    square brackets a class ("!" negates), "**" only as a whole path component;
//    braces and backslashes are plain characters.
// Both are case-sensitive and work on bytes: a path need not be UTF-8. `?` takes one
// UTF-8 character (or one stray byte). Classes may list non-ASCII characters but
// may not use them in ranges or negate them; such a glob does not compile.
//
//   auto set = filters::glob::GlobSet::build({"/var/vardexpro/**", "*.{log,tmp}"});
//   set->is_match("/var/vardexpro/x");
//
// Threads: compiled sets and patterns are immutable and may be shared freely; copies
// share the compiled automaton.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/display.hpp"

namespace re2 {
class RE2;
}

namespace filters::glob {

// Why a glob or a set of globs does not compile.
struct Error {
    enum class Kind : std::uint8_t {
        UnclosedClass,       // "unclosed character class"
        InvalidRange,        // "invalid character range"
        UnclosedAlternates,  // "unclosed alternate group"
        UnopenedAlternates,  // "unopened alternate group"
        DanglingEscape,      // "dangling '\\'"
        InvalidRecursive,    // "invalid use of **"
        NonAsciiClass,       // "unsupported non-ASCII class"
        Automaton,           // RE2 refused the translated pattern; `detail` is its text
    };
    Kind kind = Kind::Automaton;
    std::string detail;
    // The glob of a set that did not translate, shown before the reason: "/a[bc:
    // unclosed character class".
    std::optional<std::string> glob;

    std::string to_string() const;
};

// The RE2 pattern (Latin-1, whole-text) a glob stands for, or why it is malformed.
std::expected<std::string, Error> translate_glob(std::string_view glob);
std::expected<std::string, Error> translate_wildcard(std::string_view pattern);

// Surrounds each of * ? [ ] { } with square brackets, so the text matches literally.
std::string escape(std::string_view text);

class GlobSet {
public:
    // The empty set, matching nothing.
    GlobSet() = default;

    // Every glob must translate; the first that does not gives its error, as does an
    // automaton that cannot be built.
    static std::expected<GlobSet, Error> build(const std::vector<std::string>& globs);

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // True when at least one glob matches the whole path.
    bool is_match(std::string_view path) const;

private:
    std::shared_ptr<const re2::RE2> re_;
    std::size_t size_ = 0;
};

class WildcardPattern {
public:
    static std::expected<WildcardPattern, Error> create(std::string_view pattern);

    const std::string& text() const { return text_; }
    bool matches(std::string_view path) const;

private:
    std::string text_;
    std::shared_ptr<const re2::RE2> re_;
};

}  // namespace filters::glob

template <>
struct fmt::formatter<filters::glob::Error> : utils::DisplayFormatter {
    auto format(const filters::glob::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
