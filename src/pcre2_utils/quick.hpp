#pragma once
// pcre2_utils::quick: one-call matching for patterns given as text. Each thread
// compiles a pattern text once (caseless, multi-line, dot-all, JIT requested) and
// keeps it, or the fact that it failed to compile, for the thread's life: meant for
// the program's fixed patterns, of which there are few. A pattern built from the text
// being scanned (a label of the file, say) goes through the `_once` forms instead,
// which compile it for the one call and free it after, so no file can grow the cache.
// Compiled and JIT code take their memory from the process budget. Match
// contexts (deobfuscation limits) come from a per-thread pool of up to four, so a
// replacement function may itself call into quick.
//
// Nothing here reports an error: a pattern that does not compile, or a match that
// fails part-way, gives the neutral answer (unchanged text, none, false, empty).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"

namespace pcre2_utils::quick {

inline constexpr std::size_t CTX_POOL_CAPACITY = 4;

std::string replace_all(std::string_view pattern, std::string_view subject, const ReplaceFn& replacement);
std::string replace_all_str(std::string_view pattern, std::string_view subject,
                            std::string_view replacement);
std::vector<GroupList> captures_iter(std::string_view pattern, std::string_view subject);
std::optional<Captures> captures_with_offsets(std::string_view pattern, std::string_view subject);
std::optional<GroupList> captures(std::string_view pattern, std::string_view subject);
bool is_match(std::string_view pattern, std::string_view subject);

// As captures and is_match, for a pattern used once: never kept, nothing cached.
std::optional<GroupList> captures_once(std::string_view pattern, std::string_view subject);
bool is_match_once(std::string_view pattern, std::string_view subject);

// Puts a backslash before each of $ ( ) * + . ? [ \ ] ^ { | }.
std::string escape(std::string_view text);

// This thread's cache and pool, for tests.
struct ThreadCacheStats {
    std::size_t entries = 0;           // distinct pattern texts seen
    std::size_t compilations = 0;      // compile attempts
    std::size_t contexts_created = 0;  // pool misses
    std::size_t pooled_contexts = 0;   // contexts waiting in the pool
};
ThreadCacheStats thread_cache_stats();

}  // namespace pcre2_utils::quick
