/*
 * Turns path globs into RE2 patterns and matches whole paths against them. A Translator walks the
 * glob once from left to right and appends regex text to one buffer, while a Dialect value decides
 * which characters are special. The text is then compiled in byte mode: a GlobSet joins its globs
 * into one alternation, a WildcardPattern holds a single one. Malformed globs and patterns that
 * RE2 refuses both come back as an Error value, so callers have one failure path.
 */
#include "filters/glob.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <re2/re2.h>

#include "utils/text.hpp"

namespace filters::glob {

namespace {

// One character: a well-formed UTF-8 sequence or, failing that, one byte. `*` needs
// no such care, since any run of bytes is a run of characters.
constexpr std::string_view ANY_CHAR =
    "(?:[\\xc2-\\xdf][\\x80-\\xbf]|[\\xe0-\\xef][\\x80-\\xbf]{2}|[\\xf0-\\xf4][\\x80-\\xbf]{3}|[\\x00-\\xff])";
// ANY_CHAR without the ASCII bytes. A negated class pairs it with a bracket that covers ASCII
// only.
constexpr std::string_view NON_ASCII_CHAR =
    "(?:[\\xc2-\\xdf][\\x80-\\xbf]|[\\xe0-\\xef][\\x80-\\xbf]{2}|[\\xf0-\\xf4][\\x80-\\xbf]{3}|[\\x80-\\xff])";

// Big sets of ignore templates must still build; RE2's default budget is 8 MiB.
constexpr std::int64_t SET_MAX_MEM = 64LL << 20;

// The switches that separate the two dialects; stars, "?" and square brackets go through the same
// code in both.
struct Dialect {
    bool braces = false;
    bool backslash_escapes = false;
    bool caret_negates = false;
    // "**" that is not a whole component is an error rather than two stars.
    bool strict_recursive = false;
};

constexpr Dialect GLOB_DIALECT{true, true, true, false};
constexpr Dialect WILDCARD_DIALECT{false, false, false, true};

// Literal bytes are written in hex, so regex metacharacters need no list of their own: "." becomes
// \x2e and cannot act as a wildcard.
void append_byte(std::string& out, unsigned char b) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
}

void append_literal(std::string& out, std::string_view bytes) {
    for (const char c : bytes) append_byte(out, static_cast<unsigned char>(c));
}

// Leaves the glob field empty, since the translator does not know which set it works for;
// GlobSet::build fills it in.
std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error{kind, {}, std::nullopt}); }

// Good for one run() only, because the finished pattern is moved out. It keeps a view of the glob,
// which must outlive it.
class Translator {
public:
    Translator(std::string_view in, Dialect dialect) : in_(in), d_(dialect) {}

    std::expected<std::string, Error> run() {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c == '*') {
                if (auto r = stars(); !r) return std::unexpected(r.error());
            } else if (c == '?') {
                out_ += ANY_CHAR;
                ++pos_;
            } else if (c == '[') {
                if (auto r = char_class(); !r) return std::unexpected(r.error());
            } else if (d_.braces && c == '{') {
                out_ += "(?:";
                ++depth_;
                ++pos_;
            } else if (d_.braces && c == ',' && depth_ > 0) {
                // A comma separates alternatives only inside braces: "{a,b}" gives (?:\x61|\x62),
                // while "a,b" keeps its comma as a literal.
                out_ += '|';
                ++pos_;
            } else if (d_.braces && c == '}') {
                if (depth_ == 0) return fail(Error::Kind::UnopenedAlternates);
                out_ += ')';
                --depth_;
                ++pos_;
            } else if (d_.backslash_escapes && c == '\\') {
                ++pos_;
                // The escape needs a character after it; a glob ending in a lone backslash is an
                // error.
                if (pos_ >= in_.size()) return fail(Error::Kind::DanglingEscape);
                literal_char();
            } else if (c == '/') {
                // Written as a bare "/" rather than \x2f, so that stars() can recognise it and
                // take it back. An escaped slash goes through literal_char() and stays \x2f.
                out_ += '/';
                ++pos_;
                slash_end_ = out_.size();
            } else {
                literal_char();
            }
        }
        if (depth_ > 0) return fail(Error::Kind::UnclosedAlternates);
        return std::move(out_);
    }

private:
    // Copies one whole character (or stray byte) from the input as a literal.
    void literal_char() {
        const std::size_t start = pos_;
        utils::next_code_point(in_, pos_);
        append_literal(out_, in_.substr(start, pos_ - start));
    }

    // Consumes the whole run of stars. A single star, and in the lenient dialect a run that is not
    // a whole component, becomes ".*", which crosses "/" as well. The strict dialect refuses "a**"
    // and "***".
    std::expected<void, Error> stars() {
        const std::size_t start = pos_;
        while (pos_ < in_.size() && in_[pos_] == '*') ++pos_;
        const std::size_t run = pos_ - start;
        if (run == 1) {
            out_ += ".*";
            return {};
        }
        // Inside braces "**" does not count as a component, so the slash handling below never
        // reaches into an open group.
        const bool at_component_start = depth_ == 0 && (start == 0 || in_[start - 1] == '/');
        const bool at_end = pos_ == in_.size();
        const bool before_slash = !at_end && in_[pos_] == '/';
        const bool whole_component = run == 2 && at_component_start && (at_end || before_slash);
        if (!whole_component) {
            if (d_.strict_recursive) return fail(Error::Kind::InvalidRecursive);
            out_ += ".*";
            return {};
        }
        const bool after_slash = start > 0 && slash_end_ == out_.size() && out_.ends_with('/');
        if (start == 0 && at_end) {
            out_ += ".*";
        } else if (start == 0) {
            out_ += "(?:/?|.*/)";  // "**/x" also matches "x" and "/x"
            // The slash after the stars is already part of the group just written, so it is
            // skipped here.
            ++pos_;
            slash_end_ = out_.size();
        } else if (!after_slash) {
            out_ += ".*";  // the slash before it was escaped: not a component boundary
        } else if (before_slash) {
            out_.pop_back();
            out_ += "(?:/|/.*/)";  // "a/**/b" also matches "a/b"
            ++pos_;
            slash_end_ = out_.size();
        } else {
            out_.pop_back();
            out_ += "/.*";
        }
        return {};
    }

    // One class member: its raw bytes and code point.
    struct Member {
        std::string_view bytes;
        char32_t cp;
    };

    Member next_member() {
        const std::size_t start = pos_;
        const char32_t cp = utils::next_code_point(in_, pos_);
        return {in_.substr(start, pos_ - start), cp};
    }

    // Splits the members into ASCII, which fits in a regex bracket, and non-ASCII characters,
    // which in byte mode span several bytes and must become alternatives beside it. "[aé]" gives
    // (?:[\x61]|\xc3\xa9).
    std::expected<void, Error> char_class() {
        ++pos_;  // '['
        bool negated = false;
        if (pos_ < in_.size() && (in_[pos_] == '!' || (d_.caret_negates && in_[pos_] == '^'))) {
            negated = true;
            ++pos_;
        }
        std::string ascii;
        std::vector<std::string_view> non_ascii;
        bool first = true;
        for (;;) {
            if (pos_ >= in_.size()) return fail(Error::Kind::UnclosedClass);
            // A "]" in first place, also after the negation sign, is a member: "[]]" matches "]".
            // Thus a class has at least one member, and the bracket of a negated class is never
            // empty.
            if (in_[pos_] == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            const Member lo = next_member();
            // A "-" just before the closing bracket is a plain member, so "[a-]" holds "a" and
            // "-".
            const bool is_range = pos_ + 1 < in_.size() && in_[pos_] == '-' && in_[pos_ + 1] != ']';
            if (is_range) {
                ++pos_;
                const Member hi = next_member();
                if (hi.cp < lo.cp) return fail(Error::Kind::InvalidRange);
                // Length alone would let a stray high byte through, hence the code point tests as
                // well.
                if (lo.bytes.size() != 1 || hi.bytes.size() != 1 || lo.cp > 0x7f || hi.cp > 0x7f) {
                    return fail(Error::Kind::NonAsciiClass);
                }
                append_byte(ascii, static_cast<unsigned char>(lo.bytes[0]));
                ascii += '-';
                append_byte(ascii, static_cast<unsigned char>(hi.bytes[0]));
            } else if (lo.bytes.size() == 1 && static_cast<unsigned char>(lo.bytes[0]) < 0x80) {
                append_byte(ascii, static_cast<unsigned char>(lo.bytes[0]));
            } else {
                non_ascii.push_back(lo.bytes);
            }
        }
        if (negated) {
            if (!non_ascii.empty()) return fail(Error::Kind::NonAsciiClass);
            // High bytes are shut out of the bracket and left to NON_ASCII_CHAR, which can take a
            // multi-byte character whole. "[!a]" also matches "/".
            out_ += "(?:[^";
            out_ += ascii;
            out_ += "\\x80-\\xff]|";
            out_ += NON_ASCII_CHAR;
            out_ += ')';
            return {};
        }
        out_ += "(?:";
        bool any = false;
        if (!ascii.empty()) {
            out_ += '[';
            out_ += ascii;
            out_ += ']';
            any = true;
        }
        for (const auto bytes : non_ascii) {
            if (any) out_ += '|';
            append_literal(out_, bytes);
            any = true;
        }
        out_ += ')';
        return {};
    }

    std::string_view in_;
    Dialect d_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    // out_.size() just after the last literal "/" was written, so "/**" can take it.
    std::size_t slash_end_ = std::string::npos;
    std::string out_;
};

// Latin-1 makes each byte one regex character, which paths that are not UTF-8 need. With dot_nl a
// star also crosses a line feed in a file name. RE2's own logging is off because the error text is
// returned.
std::expected<std::shared_ptr<const re2::RE2>, Error> compile(const std::string& pattern, std::int64_t max_mem) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_case_sensitive(true);
    options.set_dot_nl(true);
    options.set_log_errors(false);
    options.set_max_mem(max_mem);
    auto re = std::make_shared<const re2::RE2>(pattern, options);
    if (!re->ok()) return std::unexpected(Error{Error::Kind::Automaton, re->error(), std::nullopt});
    return re;
}

// For Automaton the view points into the error's own detail, so it must not outlive the error.
std::string_view reason_of(const Error& e) {
    switch (e.kind) {
        case Error::Kind::UnclosedClass: return "unclosed character class";
        case Error::Kind::InvalidRange: return "invalid character range";
        case Error::Kind::UnclosedAlternates: return "unclosed alternate group";
        case Error::Kind::UnopenedAlternates: return "unopened alternate group";
        case Error::Kind::DanglingEscape: return "dangling '\\'";
        case Error::Kind::InvalidRecursive: return "invalid use of **";
        case Error::Kind::NonAsciiClass: return "unsupported non-ASCII class";
        case Error::Kind::Automaton: return e.detail;
    }
    return e.detail;
}

}  // namespace

std::string Error::to_string() const {
    if (glob) return fmt::format("{}: {}", *glob, reason_of(*this));
    return std::string(reason_of(*this));
}

std::expected<std::string, Error> translate_glob(std::string_view glob) {
    return Translator(glob, GLOB_DIALECT).run();
}

std::expected<std::string, Error> translate_wildcard(std::string_view pattern) {
    return Translator(pattern, WILDCARD_DIALECT).run();
}

// Brackets work in both dialects, whereas a backslash is an escape in only one. "a*b" becomes
// "a[*]b", and "]" becomes "[]]", which relies on a leading "]" being a member.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (std::string_view("*?[]{}").find(c) != std::string_view::npos) {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<GlobSet, Error> GlobSet::build(const std::vector<std::string>& globs) {
    GlobSet set;
    // Without this return the empty alternation would compile and match an empty path.
    if (globs.empty()) return set;
    std::string alternation;
    for (const auto& glob : globs) {
        auto re = translate_glob(glob);
        if (!re) {
            re.error().glob = glob;
            return std::unexpected(std::move(re.error()));
        }
        if (!alternation.empty()) alternation += '|';
        // The group is written even for an empty glob, so the text is non-empty after the first
        // one and the "|" separators stay right.
        alternation += "(?:";
        alternation += *re;
        alternation += ')';
    }
    auto compiled = compile(alternation, SET_MAX_MEM);
    // This error carries no glob, since RE2 judged the whole set at once.
    if (!compiled) return std::unexpected(compiled.error());
    set.re_ = std::move(*compiled);
    set.size_ = globs.size();
    return set;
}

bool GlobSet::is_match(std::string_view path) const {
    // An empty set has no automaton, so the pointer is tested first. FullMatch ties the match to
    // both ends of the path.
    return re_ && re2::RE2::FullMatch(path, *re_);
}

std::expected<WildcardPattern, Error> WildcardPattern::create(std::string_view pattern) {
    auto re = translate_wildcard(pattern);
    if (!re) return std::unexpected(re.error());
    auto compiled = compile(*re, re2::RE2::Options::kDefaultMaxMem);
    if (!compiled) return std::unexpected(compiled.error());
    WildcardPattern out;
    // Keeps the pattern as it was given, not its translation.
    out.text_ = std::string(pattern);
    out.re_ = std::move(*compiled);
    return out;
}

bool WildcardPattern::matches(std::string_view path) const {
    return re_ && re2::RE2::FullMatch(path, *re_);
}

}  // namespace filters::glob
