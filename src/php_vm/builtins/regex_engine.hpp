#pragma once
// The sandbox's general regular-expression engine: RE2 behind a small face, for the
// library's pattern functions (preg_match, preg_split, ereg and the like) and the
// evaluator's compiled-expression cache. RE2 does not backtrack, so a hostile pattern
// cannot make a match run away on a short subject, and its memory is capped: a pattern
// whose program would need more than MAX_PROGRAM_BYTES fails to compile.
//
//   auto re = cached_regex("a(b+)", {.caseless = true});
//   if (re) re->for_each_match(subject, deadline, [&](const RegexMatch& m) { ...; return true; });
//
// Offsets are byte offsets into the subject. Patterns and subjects are UTF-8 text by
// default (callers decode lossily first); with `bytes` set both are Latin-1, one
// character per byte, so any byte string works and `.` matches one byte.
//
// Work: compiling and every search are charged to the thread's run (run_work.hpp),
// the bytes a search scans and a few hundred units per call; a run that has stopped
// compiles nothing more, and its iterations end as at a passed deadline. A single
// search cannot be interrupted, and the engine is linear in the subject only for a
// given pattern: a search costs up to the program's size times the bytes it scans
// (a large program on a few megabytes takes minutes). So a search whose worst case
// could not end by the run's deadline is not started: the run stops as at its
// deadline. Searches that could be slow are timed and charged what they took.
//
// Iteration follows PHP: matches do not overlap; after an empty match the search
// goes on one character later, and an empty match right after a non-empty one is
// reported (x* over "abxd" matches at 0, 1, 2-3, 3 and 4). Unlike PCRE, a non-empty
// match that starts where an empty one did is not tried again.
//
// Threads: a GeneralRegex is immutable and may be shared; the cache is per thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace php_vm::builtins {

struct RegexOptions {
    bool caseless = false;
    // `.` matches a line feed too.
    bool dot_all = false;
    // Latin-1 instead of UTF-8 (see above).
    bool bytes = false;
};

struct RegexSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const RegexSpan&, const RegexSpan&) = default;
};

// Group 0 is the whole match; a group that took no part has no span.
struct RegexMatch {
    std::vector<std::optional<RegexSpan>> groups;
    const RegexSpan& whole() const { return *groups[0]; }
};

// Why an iteration ended early: the callback said so (Stopped), or the deadline
// passed or the run stopped on its work (Deadline).
enum class RegexStop { Done, Stopped, Deadline };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class GeneralRegex {
public:
    // The memory cap of a compiled expression, its program and the caches its
    // searches build together: enough for any pattern real code uses. A cached
    // expression is charged this much to the run's memory.
    static constexpr std::int64_t MAX_PROGRAM_BYTES = 1 << 20;
    // What a compiled expression is charged to the run that keeps it, at least: its
    // cap, since its searches fill its caches up to the cap as they go.
    static constexpr std::size_t MEMORY_BYTES = MAX_PROGRAM_BYTES;
    // The worst time of a search per program instruction and byte scanned, groups
    // included, when the engine's state cache cannot hold the states a subject takes it
    // through and it simulates the program instead (measured at 6 to 12 ns; with room
    // for a loaded machine).
    static constexpr std::chrono::nanoseconds WORST_PER_INSTRUCTION_BYTE{16};
    // Searches whose worst case is below this many instruction-bytes (about 1 ms) run
    // without looking at the clock.
    static constexpr std::uint64_t UNTIMED_SEARCH_WORK = std::uint64_t{1} << 16;

    // What compiling `pattern` holds at once (`compiling`), and what the compiled
    // expression holds while it is kept (`kept`). Beside the program
    // (MAX_PROGRAM_BYTES), the engine copies the pattern and parses it whole into a
    // tree it keeps: up to 50 bytes a pattern byte while it parses (an alternation or
    // a repetition per byte), a few inside a character class; what it keeps of a
    // pattern that compiles is its copy and the text of its literals.
    struct Memory {
        std::size_t compiling = 0;
        std::size_t kept = 0;
    };
    static Memory memory_of(std::string_view pattern);

    // None when the pattern does not compile (syntax, or over the memory cap), when
    // the run has not the room to compile it (memory_of(pattern).compiling: the
    // pattern then reads as one that does not compile, and the run goes on), or once
    // the run has stopped.
    static std::shared_ptr<const GeneralRegex> compile(std::string_view pattern, RegexOptions options);

    GeneralRegex(const GeneralRegex&) = delete;
    GeneralRegex& operator=(const GeneralRegex&) = delete;
    ~GeneralRegex();

    // Capturing groups, not counting group 0.
    std::size_t group_count() const;
    // The index of a named group, or none.
    std::optional<std::size_t> group_index(std::string_view name) const;

    // The first match starting at or after `start`; the text before `start` still
    // counts for ^ and \b.
    std::optional<RegexMatch> find_at(std::string_view subject, std::size_t start) const;

    // Calls `on_match` for each match from the left until it returns false. The
    // deadline and the run's meter are read once per match.
    RegexStop for_each_match(std::string_view subject, Deadline deadline,
                             const std::function<bool(const RegexMatch&)>& on_match) const;

    // The pieces between the matches, all of them (empty ones too); none when there
    // would be more than `max_pieces` or the deadline passed.
    std::optional<std::vector<std::string_view>> split(std::string_view subject, std::size_t max_pieces,
                                                       Deadline deadline) const;

    // Every match replaced by `replacement`, in which $n, ${n} and ${name} stand for a
    // group (empty when it took no part or does not exist); any other $ is itself, as
    // in PHP ("$$1" is a dollar sign and group 1). None when the result would pass
    // `max_len` bytes, or the deadline passed or the run stopped.
    std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement,
                                           std::size_t max_len, Deadline deadline) const;

private:
    GeneralRegex(std::unique_ptr<re2::RE2> re, bool bytes);

    std::unique_ptr<re2::RE2> re_;
    bool bytes_;
    std::size_t program_size_;
};

// The engine only knows the (?P<name>...) spelling of a named group; PHP code mostly
// writes (?<name>...). Rewrites the one into the other; escapes, \Q...\E and character
// classes are copied untouched, and (?<= and (?<! stay look-behinds, which the engine
// rejects.
std::string engine_group_names(std::string_view pattern);

// The compiled expression from this thread's cache, compiled and kept on first use;
// none when the pattern does not compile (a failure is not kept). The cache is a
// PatternCache: at most REGEX_CACHE_ENTRIES, charged to the run, kept for that run only.
inline constexpr std::size_t REGEX_CACHE_ENTRIES = 32;
std::shared_ptr<const GeneralRegex> cached_regex(std::string_view pattern, RegexOptions options);
// Entries in this thread's cache (for tests).
std::size_t regex_cache_size();

}  // namespace php_vm::builtins
