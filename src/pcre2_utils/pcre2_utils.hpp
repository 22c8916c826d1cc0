#pragma once
// The PCRE2 layer: compiled patterns (Pcre2Code), match contexts with bounded effort
// (Pcre2MatchContext) and the match operations every other module uses.
//
//   auto code = pcre2_utils::Pcre2Code::create("ev(a)l", true, true, true, true);
//   auto ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();
//   auto m = code->captures(ctx, subject);   // expected<optional<GroupList>, MatchError>
//
// Matching is byte-oriented: no UTF mode, PCRE2_NO_UTF_CHECK on every match, byte
// offsets. Captured text is decoded as UTF-8 with U+FFFD for invalid sequences.
//
// Threads: a Pcre2Code is immutable and may be shared by any number of threads
// (hold it through std::shared_ptr<const Pcre2Code>); a JIT compilation left for the
// first match runs once, under a lock, before any match sees the code. A
// Pcre2MatchContext belongs to one thread at a time; every operation takes it by
// exclusive reference.
//
// Views and spans returned or passed here never outlive the call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/display.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;
struct pcre2_real_match_data_8;

namespace pcre2_utils {

// The only two limit presets the programs use. Scanning favours a deep backtracking
// stack for long signature matches; deobfuscation allows more steps on small inputs
// but a shallow stack, since interpreter threads also carry the PHP evaluator.
inline constexpr std::uint32_t SCANNING_MATCH_LIMIT = 1'000'000;
inline constexpr std::uint32_t SCANNING_DEPTH_LIMIT = 200'000;
inline constexpr std::uint32_t DEOBFUSCATION_MATCH_LIMIT = 4'000'000;
inline constexpr std::uint32_t DEOBFUSCATION_DEPTH_LIMIT = 40'000;
// The backtracking memory one deobfuscation match may take, in KiB: PCRE2's own default
// is some gigabytes, and a pattern of many groups makes every backtracking frame large.
inline constexpr std::uint32_t DEOBFUSCATION_HEAP_LIMIT_KIB = 8 * 1024;

inline constexpr std::size_t JIT_STACK_START_BYTES = 32 * 1024;
inline constexpr std::size_t JIT_STACK_MAX_BYTES = 1024 * 1024;
// Offset pairs of a match data block: the whole match and up to 255 groups.
inline constexpr std::uint32_t MATCH_DATA_PAIRS = 256;

inline constexpr std::string_view ALLOCATION_FAILED_MESSAGE =
    "PCRE2 allocation failed - system may be out of memory";

// A match that failed part-way. PCRE2's "no match" (-1) is never a MatchError.
struct MatchError {
    enum class Kind : std::uint8_t { MatchLimitExceeded, DepthLimitExceeded, Other };
    Kind kind = Kind::Other;
    int code = 0;  // the PCRE2 result; meaningful for Other

    static MatchError from_code(int rc);
    // "PCRE2 match limit exceeded", "PCRE2 depth limit exceeded", "PCRE2 error: -46".
    std::string to_string() const;
    // "MatchLimitExceeded", "DepthLimitExceeded", "Other(-46)".
    std::string debug() const;
    bool operator==(const MatchError&) const = default;
};

// A pattern PCRE2 refused to compile: its error number, the offset in the pattern
// where it gave up, and its text for the error.
struct CompileError {
    enum class Kind : std::uint8_t { CompileFailed };
    Kind kind = Kind::CompileFailed;
    int code = 0;
    std::size_t offset = 0;
    std::string message;

    // "PCRE2 compile error at offset 1: missing closing parenthesis".
    std::string to_string() const;
};

enum class Pcre2AllocationError : std::uint8_t {
    MatchContextAllocationFailed,
    MatchDataAllocationFailed,
};
std::string_view debug_name(Pcre2AllocationError e);

// One entry per offset pair PCRE2 filled: entry 0 the whole match, entry k group k.
// Absent when the group did not take part.
using GroupList = std::vector<std::optional<std::string>>;
using OffsetPair = std::pair<std::size_t, std::size_t>;
using OffsetList = std::vector<std::optional<OffsetPair>>;

struct Captures {
    GroupList groups;
    OffsetList offsets;  // parallel to groups
};

struct MatchWithGroups {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::size_t> groups;  // numbers of the set capture groups, ascending
};

// Given the groups of one match, returns the text that takes the match's place.
using ReplaceFn = std::function<std::string(const GroupList&)>;

class Pcre2MatchContext {
public:
    // A heap limit of 0 keeps PCRE2's default.
    static std::expected<Pcre2MatchContext, Pcre2AllocationError> try_new(std::uint32_t match_limit,
                                                                          std::uint32_t depth_limit,
                                                                          std::uint32_t heap_limit_kib = 0);
    // Presets; an allocation failure here is fatal (ALLOCATION_FAILED_MESSAGE).
    static Pcre2MatchContext for_deobfuscation();
    static Pcre2MatchContext for_scanning();

    Pcre2MatchContext(Pcre2MatchContext&&) noexcept;
    Pcre2MatchContext& operator=(Pcre2MatchContext&&) noexcept;
    Pcre2MatchContext(const Pcre2MatchContext&) = delete;
    Pcre2MatchContext& operator=(const Pcre2MatchContext&) = delete;
    ~Pcre2MatchContext();

    std::uint32_t match_limit() const { return match_limit_; }
    // Changes the match limit of the matches that follow.
    void set_match_limit(std::uint32_t limit);
    std::uint32_t depth_limit() const { return depth_limit_; }
    bool has_jit_stack() const { return jit_stack_ != nullptr; }

    pcre2_real_match_context_8* raw_match_context() const { return match_context_; }
    pcre2_real_match_data_8* raw_match_data() const { return match_data_; }

    // Test hook: makes try_new behave as if the JIT stack could not be created.
    static void simulate_jit_stack_failure_for_tests(bool on);

private:
    Pcre2MatchContext() = default;
    void free_all();

    pcre2_real_match_context_8* match_context_ = nullptr;
    pcre2_real_jit_stack_8* jit_stack_ = nullptr;
    pcre2_real_match_data_8* match_data_ = nullptr;
    std::uint32_t match_limit_ = 0;
    std::uint32_t depth_limit_ = 0;
};

// When a pattern's JIT compilation runs: never, at once, or just before its first
// match. Most signature patterns are never run (cheaper checks rule their files out
// first), so they leave the JIT work for the first match; every match still runs
// through JIT code whenever JIT compilation works.
enum class JitCompile : std::uint8_t { Off, Now, OnFirstMatch };

// Whose memory a compiled pattern takes. Patterns compiled while files are scanned
// (from texts the program builds as it goes) are charged to the process's memory
// budget, their compiled and JIT code alike, until the code is freed; a breach of the
// budget ends the process as any other allocation does. The signature lists keep the
// C library's allocator.
enum class MemoryAccount : std::uint8_t { Untracked, ProcessBudget };

class Pcre2Code {
public:
    // Compiles the pattern bytes with exactly the options asked for (no UTF; every
    // compile setting is PCRE2's default) and, when `jit` is set, tries JIT
    // compilation; a failed JIT compilation is silent and leaves the interpreter in
    // charge. A budgeted pattern the C library finds no memory for reads as one that
    // does not compile.
    static std::expected<Pcre2Code, CompileError> create(std::string_view pattern, bool caseless,
                                                         bool multiline, bool dotall, bool jit);
    static std::expected<Pcre2Code, CompileError> create(std::string_view pattern, bool caseless,
                                                         bool multiline, bool dotall, JitCompile jit,
                                                         MemoryAccount account = MemoryAccount::Untracked);

    Pcre2Code(Pcre2Code&&) noexcept;
    Pcre2Code& operator=(Pcre2Code&&) noexcept;
    Pcre2Code(const Pcre2Code&) = delete;
    Pcre2Code& operator=(const Pcre2Code&) = delete;
    ~Pcre2Code();

    // True when matches run through JIT code. A JIT compilation still left for the
    // first match runs now.
    bool jit() const { return jit_state() == JitState::On; }
    // The compiled pattern, for pattern information only: matching goes through the
    // operations below, which see to a pending JIT compilation.
    pcre2_real_code_8* raw() const { return code_; }
    // The bytes the compiled pattern takes.
    std::size_t memory_bytes() const;
    // The bytes of its JIT code; 0 without JIT (a pending JIT compilation runs now).
    std::size_t jit_memory_bytes() const;

    // One raw match from `start`: PCRE2's result (>= 0 on a match; the pair count,
    // 0 when the match data was too small), -1 for no match, or the error.
    // The offsets are left in the context's match data.
    std::expected<int, MatchError> match_at(Pcre2MatchContext& ctx, std::string_view subject,
                                            std::size_t start) const;

    // First match at or after `start`, with groups and offsets.
    std::expected<std::optional<Captures>, MatchError> captures_with_offsets_at(
        Pcre2MatchContext& ctx, std::string_view subject, std::size_t start) const;
    // First match at or after `start`, offsets only (a pair is unset only when PCRE2
    // left it unset).
    std::expected<std::optional<OffsetList>, MatchError> captures_offsets_at(
        Pcre2MatchContext& ctx, std::string_view subject, std::size_t start) const;
    // First match from offset 0.
    std::expected<std::optional<GroupList>, MatchError> captures(Pcre2MatchContext& ctx,
                                                                 std::string_view subject) const;
    std::expected<std::optional<MatchWithGroups>, MatchError> find_with_captured_groups(
        Pcre2MatchContext& ctx, std::string_view subject) const;
    // True when the pattern matches from offset 0; errors are returned.
    std::expected<bool, MatchError> is_match(Pcre2MatchContext& ctx, std::string_view subject) const;

    // The loops never fail: an error ends the loop like no match and what was built
    // so far stands.
    std::vector<GroupList> captures_iter(Pcre2MatchContext& ctx, std::string_view subject) const;
    // Replace-all: matches left to right, never overlapping; after an empty match the
    // next search starts one byte further. When the subject is valid UTF-8 so is the
    // result: a character cut by a match boundary becomes U+FFFD. Other subjects keep
    // their bytes.
    // The replacement is inserted literally ("$1" stays "$1").
    std::string replace_all_str_fast(Pcre2MatchContext& ctx, std::string_view subject,
                                     std::string_view replacement) const;
    std::string replace_all(Pcre2MatchContext& ctx, std::string_view subject,
                            const ReplaceFn& replacement) const;

    // Test hook: makes every later JIT compilation fail, as on a system without
    // executable memory for it.
    static void simulate_jit_compile_failure_for_tests(bool on);

private:
    enum class JitState : std::uint8_t { Off, On, Pending };

    Pcre2Code(pcre2_real_code_8* code, JitState jit, MemoryAccount account)
        : code_(code), account_(account), jit_state_(jit) {}
    // After a JIT compilation: charges its code to the budget when the account asks.
    void charge_jit() const;
    void free_code() noexcept;
    JitState jit_state() const {
        const auto state = jit_state_.load(std::memory_order_acquire);
        return state == JitState::Pending ? compile_pending_jit() : state;
    }
    JitState compile_pending_jit() const;

    pcre2_real_code_8* code_ = nullptr;
    MemoryAccount account_ = MemoryAccount::Untracked;
    // The JIT code's bytes charged to the budget, given back with the code. Set once,
    // before the JIT state is published.
    mutable std::size_t charged_jit_bytes_ = 0;
    // Pending until the first match; then On or Off for good. PCRE2 must not JIT
    // compile a code while another thread compiles or matches it, so the
    // compilation runs under a lock and the state is published after it.
    mutable std::atomic<JitState> jit_state_{JitState::Off};
};

struct Pcre2VersionInfo {
    std::string version;
    bool jit_available = false;
    std::string jit_target;  // empty without JIT
};

Pcre2VersionInfo pcre2_version_info();
// "PCRE2 {}, JIT: enabled ({})" or "PCRE2 {}, JIT: disabled".
std::string version_line(const Pcre2VersionInfo& info);

}  // namespace pcre2_utils

template <>
struct fmt::formatter<pcre2_utils::MatchError> : utils::DisplayFormatter {
    auto format(const pcre2_utils::MatchError& e, format_context& ctx) const {
        return write(e.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<pcre2_utils::CompileError> : utils::DisplayFormatter {
    auto format(const pcre2_utils::CompileError& e, format_context& ctx) const {
        return write(e.to_string(), ctx);
    }
};
