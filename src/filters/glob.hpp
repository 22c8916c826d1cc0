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

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace filters::glob {

// The RE2 pattern (Latin-1, whole-text) a glob stands for, or why it is malformed:
// "unclosed character class", "invalid character range", "unclosed alternate group",
// "unopened alternate group", "dangling '\\'", "invalid use of **", "unsupported
// non-ASCII class".
std::expected<std::string, std::string> translate_glob(std::string_view glob);
std::expected<std::string, std::string> translate_wildcard(std::string_view pattern);

// Surrounds each of * ? [ ] { } with square brackets, so the text matches literally.
std::string escape(std::string_view text);

class GlobSet {
public:
    // The empty set, matching nothing.
    GlobSet() = default;

    // Every glob must translate; the first that does not gives its error, as does an
    // automaton that cannot be built.
    static std::expected<GlobSet, std::string> build(const std::vector<std::string>& globs);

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
    static std::expected<WildcardPattern, std::string> create(std::string_view pattern);

    const std::string& text() const { return text_; }
    bool matches(std::string_view path) const;

private:
    std::string text_;
    std::shared_ptr<const re2::RE2> re_;
};

}  // namespace filters::glob
