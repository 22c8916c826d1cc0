/*
 * Compiles patterns with PCRE2 and runs searches, captures and replacements over byte strings.
 * Pcre2Code owns a compiled pattern with its JIT state and memory charge; Pcre2MatchContext owns
 * the limits, the JIT stack and the block that receives match offsets. The searches go through
 * match_at, which writes into that block, so results must be read before the next match on the
 * same context, and a context must not serve two threads at once. A code can be shared between
 * threads once it is no longer moved: a pending JIT compilation runs under a lock chosen by the
 * object's address.
 */
#include "pcre2_utils/pcre2_utils.hpp"

#include <pcre2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/diagnostic_allocator.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace pcre2_utils {

namespace {

// The one negative result that match_at hands on as a value; other negative codes become a
// MatchError.
constexpr int PCRE2_NO_MATCH = PCRE2_ERROR_NOMATCH;
constexpr std::size_t COMPILE_MESSAGE_BUFFER = 255;
// pcre2_config is given no buffer length, so this buffer and the next must be larger than the
// longest text PCRE2 writes for them.
constexpr std::size_t VERSION_BUFFER = 64;
constexpr std::size_t JIT_TARGET_BUFFER = 128;

// Switches for tests. They act on the whole process, and relaxed order is enough because no other
// data is published through them.
std::atomic<bool> g_simulate_jit_stack_failure{false};
std::atomic<bool> g_simulate_jit_compile_failure{false};

// Pending JIT compilations lock one of these, chosen by the code's address: codes
// compile in parallel, and one code compiles once.
constexpr std::size_t JIT_LOCK_STRIPES = 64;
std::array<std::mutex, JIT_LOCK_STRIPES> g_jit_locks;

// Dropping the low 6 bits spreads objects by 64-byte steps: address 4096 gives 64 % 64 = stripe 0,
// and 4160 gives 65 % 64 = stripe 1. Codes that share a stripe merely wait for each other. The
// address must stay the same while threads share the code.
std::mutex& jit_lock_for(const void* code) {
    const auto bits = reinterpret_cast<std::uintptr_t>(code);
    return g_jit_locks[(bits >> 6) % JIT_LOCK_STRIPES];
}

// False is not fatal: the pattern stays usable through the interpreter. It also covers a PCRE2
// built without JIT support.
bool jit_compile(pcre2_code* code) {
    if (g_simulate_jit_compile_failure.load(std::memory_order_relaxed)) return false;
    return pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

// PCRE2's memory for budgeted patterns: the compiled code, the compiler's own work
// space and the JIT compiler's, all taken from the process budget.
void* budget_malloc(PCRE2_SIZE size, void* /*data*/) {
    // PCRE2 puts structures of many kinds into these blocks, so they need the alignment malloc
    // would give.
    return diagnostic_allocator::ALLOCATOR.new_block(size, alignof(std::max_align_t));
}
void budget_free(void* block, void* /*data*/) { diagnostic_allocator::ALLOCATOR.delete_block(block); }

// Shared by every thread: PCRE2 only reads a compile context. Null when PCRE2 could
// not make one, and then budgeted patterns read as patterns that do not compile.
pcre2_compile_context* budget_compile_context() {
    // Made once by the first caller while other threads wait. A failure is kept as well, so a null
    // context stays null for the rest of the process. The context itself is not freed.
    static pcre2_compile_context* const context = [] {
        pcre2_general_context* general = pcre2_general_context_create(budget_malloc, budget_free, nullptr);
        if (general == nullptr) return static_cast<pcre2_compile_context*>(nullptr);
        pcre2_compile_context* compile = pcre2_compile_context_create(general);
        // The compile context keeps its own copy of the memory functions.
        pcre2_general_context_free(general);
        return compile;
    }();
    return context;
}

// PCRE2 10.42 rejects a null pointer even with a zero length, and an empty
// string_view may carry one.
PCRE2_SPTR bytes_of(std::string_view s) {
    static constexpr char EMPTY[] = "";
    return reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : EMPTY);
}

// The zero-terminated text of a buffer PCRE2 filled, as UTF-8.
std::string text_of(const char* buffer, std::size_t capacity) {
    // strnlen keeps the read inside the buffer even if no terminating zero was written.
    return utils::decode_utf8_lossy(std::string_view(buffer, ::strnlen(buffer, capacity)));
}

// The group-list rule: unset, reversed (\K) or out-of-subject pairs take no part.
std::optional<OffsetPair> checked_pair(const PCRE2_SIZE* ovector, std::size_t index,
                                       std::size_t subject_len) {
    // The offsets lie in pairs, so group 1 is at positions 2 and 3. For a subject of 5 bytes, the
    // pair (5, 5) is a legal empty match at the end, while (3, 7) is rejected; the substr calls of
    // the users depend on that.
    const PCRE2_SIZE s = ovector[2 * index];
    const PCRE2_SIZE e = ovector[2 * index + 1];
    if (s == PCRE2_UNSET || e == PCRE2_UNSET || e < s || e > subject_len) return std::nullopt;
    return OffsetPair{s, e};
}

// rc must not be negative. PCRE2 returns the highest group that took part plus one: for (a)|(b),
// subject "a" gives 2 and the list stops at group 1, while "b" gives 3 with group 1 empty. An rc
// of 0 means the pattern has more groups than the block holds; both lists are then empty, and the
// loops below stop on that.
Captures build_captures(const Pcre2MatchContext& ctx, std::string_view subject, int rc) {
    Captures out;
    const auto count = static_cast<std::size_t>(rc);
    out.groups.reserve(count);
    out.offsets.reserve(count);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ctx.raw_match_data());
    for (std::size_t i = 0; i < count; ++i) {
        auto pair = checked_pair(ovector, i, subject.size());
        if (pair) {
            // The text is decoded, so it may be longer than the byte range in offsets: a lone
            // invalid byte becomes the three bytes of U+FFFD. Positions must come from offsets,
            // not from text lengths.
            out.groups.emplace_back(
                utils::decode_utf8_lossy(subject.substr(pair->first, pair->second - pair->first)));
        } else {
            out.groups.emplace_back(std::nullopt);
        }
        // Pushed for unset groups too, so that index i means the same group in both lists.
        out.offsets.push_back(pair);
    }
    return out;
}

// Replace-all builds text from byte slices of the subject, and a match boundary
// (a pattern made of one non-ASCII byte, or the one-byte step after an empty
// match) may cut a multi-byte character. When the subject was valid UTF-8 the
// result is text too, so cut characters become U+FFFD; a subject that was never
// UTF-8 keeps its bytes exactly.
std::string keep_text_valid(std::string out, std::string_view subject) {
    // The result is tested first, so a valid one is returned without scanning the subject.
    if (utils::is_valid_utf8(out) || !utils::is_valid_utf8(subject)) return out;
    return utils::decode_utf8_lossy(out);
}

}  // namespace

// The raw code is kept for every kind. Failures without a kind of their own, such as a full JIT
// stack or the heap limit, end up as Other and can be told apart by that code.
MatchError MatchError::from_code(int rc) {
    switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
        return {Kind::MatchLimitExceeded, rc};
    case PCRE2_ERROR_DEPTHLIMIT:
        return {Kind::DepthLimitExceeded, rc};
    default:
        return {Kind::Other, rc};
    }
}

std::string MatchError::to_string() const {
    switch (kind) {
    case Kind::MatchLimitExceeded:
        return "PCRE2 match limit exceeded";
    case Kind::DepthLimitExceeded:
        return "PCRE2 depth limit exceeded";
    // Leaves the switch for the return below. Without a default label, the compiler can warn when
    // a new kind is not handled.
    case Kind::Other:
        break;
    }
    return fmt::format("PCRE2 error: {}", code);
}

std::string MatchError::debug() const {
    switch (kind) {
    case Kind::MatchLimitExceeded:
        return "MatchLimitExceeded";
    case Kind::DepthLimitExceeded:
        return "DepthLimitExceeded";
    case Kind::Other:
        break;
    }
    return fmt::format("Other({})", code);
}

std::string_view debug_name(Pcre2AllocationError e) {
    switch (e) {
    case Pcre2AllocationError::MatchContextAllocationFailed:
        return "MatchContextAllocationFailed";
    case Pcre2AllocationError::MatchDataAllocationFailed:
        return "MatchDataAllocationFailed";
    }
    // Not reached for the two named values; it gives the function a result for a value outside the
    // enum.
    return "MatchContextAllocationFailed";
}

// Builds the three PCRE2 objects in turn. On an early return the destructor of ctx frees those
// already made, so the failure paths need no cleanup of their own. A missing JIT stack is
// tolerated, the other two objects are not.
std::expected<Pcre2MatchContext, Pcre2AllocationError> Pcre2MatchContext::try_new(
    std::uint32_t match_limit, std::uint32_t depth_limit, std::uint32_t heap_limit_kib) {
    Pcre2MatchContext ctx;
    ctx.match_context_ = pcre2_match_context_create(nullptr);
    if (ctx.match_context_ == nullptr) {
        return std::unexpected(Pcre2AllocationError::MatchContextAllocationFailed);
    }
    // Without its own stack a JIT match runs on PCRE2's small default one, which
    // only makes deep matches fail sooner.
    if (!g_simulate_jit_stack_failure.load(std::memory_order_relaxed)) {
        ctx.jit_stack_ =
            pcre2_jit_stack_create(JIT_STACK_START_BYTES, JIT_STACK_MAX_BYTES, nullptr);
    }
    // The block has a fixed number of pairs and is not sized from a pattern, so one context can
    // serve many patterns. A pattern with more groups still matches, but match_at then returns 0.
    ctx.match_data_ = pcre2_match_data_create(MATCH_DATA_PAIRS, nullptr);
    if (ctx.match_data_ == nullptr) {
        return std::unexpected(Pcre2AllocationError::MatchDataAllocationFailed);
    }
    pcre2_set_match_limit(ctx.match_context_, match_limit);
    pcre2_set_depth_limit(ctx.match_context_, depth_limit);
    // Zero keeps PCRE2's own default heap limit; passed on, it would forbid heap use altogether.
    if (heap_limit_kib != 0) pcre2_set_heap_limit(ctx.match_context_, heap_limit_kib);
    if (ctx.jit_stack_ != nullptr) {
        // With a null callback PCRE2 takes the last argument as the stack itself. The context now
        // refers to memory owned by jit_stack_, which must outlive it.
        pcre2_jit_stack_assign(ctx.match_context_, nullptr, ctx.jit_stack_);
    }
    ctx.match_limit_ = match_limit;
    ctx.depth_limit_ = depth_limit;
    return ctx;
}

// Changes both the PCRE2 context and the stored copy, so match_limit_ keeps telling the limit in
// force.
void Pcre2MatchContext::set_match_limit(std::uint32_t limit) {
    pcre2_set_match_limit(match_context_, limit);
    match_limit_ = limit;
}

Pcre2MatchContext Pcre2MatchContext::for_deobfuscation() {
    auto ctx = try_new(DEOBFUSCATION_MATCH_LIMIT, DEOBFUSCATION_DEPTH_LIMIT, DEOBFUSCATION_HEAP_LIMIT_KIB);
    // The dereference below relies on fatal not returning.
    if (!ctx) utils::fatal(ALLOCATION_FAILED_MESSAGE);
    return std::move(*ctx);
}

Pcre2MatchContext Pcre2MatchContext::for_scanning() {
    auto ctx = try_new(SCANNING_MATCH_LIMIT, SCANNING_DEPTH_LIMIT);
    if (!ctx) utils::fatal(ALLOCATION_FAILED_MESSAGE);
    return std::move(*ctx);
}

// Affects contexts made afterwards; existing ones keep the stack they have.
void Pcre2MatchContext::simulate_jit_stack_failure_for_tests(bool on) {
    g_simulate_jit_stack_failure.store(on, std::memory_order_relaxed);
}

// The source is left with null handles, so its destructor frees nothing. PCRE2's objects live on
// the heap, so the link from match context to JIT stack survives the move.
Pcre2MatchContext::Pcre2MatchContext(Pcre2MatchContext&& other) noexcept
    : match_context_(std::exchange(other.match_context_, nullptr)),
      jit_stack_(std::exchange(other.jit_stack_, nullptr)),
      match_data_(std::exchange(other.match_data_, nullptr)),
      match_limit_(other.match_limit_),
      depth_limit_(other.depth_limit_) {}

// Frees its own handles before taking the others. Without the self check, an object assigned to
// itself would lose them.
Pcre2MatchContext& Pcre2MatchContext::operator=(Pcre2MatchContext&& other) noexcept {
    if (this != &other) {
        free_all();
        match_context_ = std::exchange(other.match_context_, nullptr);
        jit_stack_ = std::exchange(other.jit_stack_, nullptr);
        match_data_ = std::exchange(other.match_data_, nullptr);
        match_limit_ = other.match_limit_;
        depth_limit_ = other.depth_limit_;
    }
    return *this;
}

Pcre2MatchContext::~Pcre2MatchContext() { free_all(); }

void Pcre2MatchContext::free_all() {
    // The match context refers to the JIT stack, so it goes first.
    if (match_context_ != nullptr) pcre2_match_context_free(match_context_);
    if (jit_stack_ != nullptr) pcre2_jit_stack_free(jit_stack_);
    if (match_data_ != nullptr) pcre2_match_data_free(match_data_);
    // Cleared so that a second call, for example from the destructor, does nothing.
    match_context_ = nullptr;
    jit_stack_ = nullptr;
    match_data_ = nullptr;
}

std::string CompileError::to_string() const {
    return fmt::format("PCRE2 compile error at offset {}: {}", offset, message);
}

std::expected<Pcre2Code, CompileError> Pcre2Code::create(std::string_view pattern, bool caseless,
                                                          bool multiline, bool dotall, bool jit) {
    return create(pattern, caseless, multiline, dotall, jit ? JitCompile::Now : JitCompile::Off);
}

std::expected<Pcre2Code, CompileError> Pcre2Code::create(std::string_view pattern, bool caseless,
                                                          bool multiline, bool dotall, JitCompile jit,
                                                          MemoryAccount account) {
    // UTF mode is not requested here, so matching works on bytes: "é" in UTF-8 takes two dots, and
    // an offset may fall inside a character.
    std::uint32_t options = 0;
    if (caseless) options |= PCRE2_CASELESS;
    if (multiline) options |= PCRE2_MULTILINE;
    if (dotall) options |= PCRE2_DOTALL;

    // Preset for the case where pcre2_compile is not called at all: a missing budget context is
    // then reported as out of memory at offset 0. A real call overwrites both values.
    int error_code = PCRE2_ERROR_NOMEMORY;
    PCRE2_SIZE error_offset = 0;
    pcre2_compile_context* context = nullptr;
    if (account == MemoryAccount::ProcessBudget) context = budget_compile_context();
    // A budgeted pattern must not reach pcre2_compile with a null context, since PCRE2 would then
    // use its default allocator and the memory would escape the budget.
    pcre2_code* code = account == MemoryAccount::ProcessBudget && context == nullptr
                           ? nullptr
                           : pcre2_compile(bytes_of(pattern), pattern.size(), options, &error_code,
                                           &error_offset, context);
    if (code == nullptr) {
        std::array<char, COMPILE_MESSAGE_BUFFER> buffer{};
        pcre2_get_error_message(error_code, reinterpret_cast<PCRE2_UCHAR*>(buffer.data()),
                                buffer.size());
        return std::unexpected(CompileError{CompileError::Kind::CompileFailed, error_code, error_offset,
                                            text_of(buffer.data(), buffer.size())});
    }
    switch (jit) {
        case JitCompile::Off:
            break;
        case JitCompile::Now: {
            // The wrapper takes ownership before the charge, because charge_jit reads code_ and
            // records the amount in the object. The move on return carries that amount along.
            Pcre2Code compiled(code, jit_compile(code) ? JitState::On : JitState::Off, account);
            if (compiled.jit_state_.load(std::memory_order_relaxed) == JitState::On) compiled.charge_jit();
            return compiled;
        }
        case JitCompile::OnFirstMatch:
            // The first match pays for the JIT compilation, so a pattern that is never matched
            // costs none.
            return Pcre2Code(code, JitState::Pending, account);
    }
    return Pcre2Code(code, JitState::Off, account);
}

// PCRE2 puts JIT code in executable memory of its own, outside the general context's
// functions, so it is charged by its size.
void Pcre2Code::charge_jit() const {
    // Runs after the JIT code exists and at most once for a code, right after the successful
    // compilation. Patterns outside the process budget are not counted.
    if (account_ != MemoryAccount::ProcessBudget) return;
    std::size_t bytes = 0;
    if (pcre2_pattern_info(code_, PCRE2_INFO_JITSIZE, &bytes) != 0 || bytes == 0) return;
    // A refused charge goes to the allocator's out-of-memory exit; it is not reported as a compile
    // error.
    if (!diagnostic_allocator::ALLOCATOR.try_charge(bytes)) diagnostic_allocator::ALLOCATOR.oom_exit(bytes);
    // Remembers the exact amount, so that free_code gives back what was taken.
    charged_jit_bytes_ = bytes;
}

void Pcre2Code::simulate_jit_compile_failure_for_tests(bool on) {
    g_simulate_jit_compile_failure.store(on, std::memory_order_relaxed);
}

// Safe to call from several threads at once in the sense that they compile once: the state is read
// again under the lock, so a thread that waited finds On or Off and returns it. A failed
// compilation is stored as Off and not tried again.
Pcre2Code::JitState Pcre2Code::compile_pending_jit() const {
    std::lock_guard lock(jit_lock_for(this));
    auto state = jit_state_.load(std::memory_order_acquire);
    if (state == JitState::Pending) {
        state = jit_compile(code_) ? JitState::On : JitState::Off;
        if (state == JitState::On) charge_jit();
        // Stored last, with release order: a thread that reads On with acquire order also sees the
        // finished JIT code and the recorded charge. Stored earlier, it could send a match into
        // code still being built.
        jit_state_.store(state, std::memory_order_release);
    }
    return state;
}

// Moves happen while one thread owns the code, before it is shared.
Pcre2Code::Pcre2Code(Pcre2Code&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      account_(other.account_),
      charged_jit_bytes_(std::exchange(other.charged_jit_bytes_, 0)),
      jit_state_(other.jit_state_.load(std::memory_order_relaxed)) {}

// The account moves together with the charged bytes, or the charge would no longer match its
// owner. An atomic cannot be moved, so the state is loaded and stored; relaxed order suffices
// while one thread owns both objects.
Pcre2Code& Pcre2Code::operator=(Pcre2Code&& other) noexcept {
    if (this != &other) {
        free_code();
        code_ = std::exchange(other.code_, nullptr);
        account_ = other.account_;
        charged_jit_bytes_ = std::exchange(other.charged_jit_bytes_, 0);
        jit_state_.store(other.jit_state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
}

Pcre2Code::~Pcre2Code() { free_code(); }

// pcre2_code_free also releases the JIT code, so its charge is returned here. Both fields are
// cleared, which keeps a second call from freeing or uncharging twice.
void Pcre2Code::free_code() noexcept {
    if (code_ != nullptr) pcre2_code_free(code_);
    code_ = nullptr;
    if (charged_jit_bytes_ != 0) diagnostic_allocator::ALLOCATOR.uncharge(charged_jit_bytes_);
    charged_jit_bytes_ = 0;
}

// Size of the compiled pattern without its JIT code; 0 for an object that was moved from.
std::size_t Pcre2Code::memory_bytes() const {
    std::size_t bytes = 0;
    if (code_ != nullptr) pcre2_pattern_info(code_, PCRE2_INFO_SIZE, &bytes);
    return bytes;
}

std::size_t Pcre2Code::jit_memory_bytes() const {
    std::size_t bytes = 0;
    if (code_ != nullptr && jit_state() == JitState::On) pcre2_pattern_info(code_, PCRE2_INFO_JITSIZE, &bytes);
    return bytes;
}

// Returns the group count, 0 when the block had too few pairs, or PCRE2_NO_MATCH. start must not
// lie beyond the subject, because pcre2_jit_match skips the usual argument checks. The whole
// subject is passed with it, so the text before start still counts: from 3 in "foobar",
// (?<=foo)bar matches and ^bar does not.
std::expected<int, MatchError> Pcre2Code::match_at(Pcre2MatchContext& ctx, std::string_view subject,
                                                   std::size_t start) const {
    // A JIT error is final: a fallback would give a hostile subject a second,
    // slower run under different limits.
    const int rc = jit_state() == JitState::On ? pcre2_jit_match(code_, bytes_of(subject), subject.size(), start,
                                          PCRE2_NO_UTF_CHECK, ctx.raw_match_data(),
                                          ctx.raw_match_context())
                        : pcre2_match(code_, bytes_of(subject), subject.size(), start,
                                      PCRE2_NO_UTF_CHECK, ctx.raw_match_data(),
                                      ctx.raw_match_context());
    // No match is an ordinary answer and stays a value, so callers must test for it before they
    // use the result as a count.
    if (rc < 0 && rc != PCRE2_NO_MATCH) return std::unexpected(MatchError::from_code(rc));
    return rc;
}

// Three outcomes: an error, an empty optional for no match, or the groups as text with their
// offsets. The result holds copies and stays valid after the next match on ctx.
std::expected<std::optional<Captures>, MatchError> Pcre2Code::captures_with_offsets_at(
    Pcre2MatchContext& ctx, std::string_view subject, std::size_t start) const {
    auto rc = match_at(ctx, subject, start);
    if (!rc) return std::unexpected(rc.error());
    if (*rc == PCRE2_NO_MATCH) return std::nullopt;
    return build_captures(ctx, subject, *rc);
}

// Builds no text, which saves the decoding when positions are enough. A count of 0 gives a list
// that is present but empty, which is different from no match.
std::expected<std::optional<OffsetList>, MatchError> Pcre2Code::captures_offsets_at(
    Pcre2MatchContext& ctx, std::string_view subject, std::size_t start) const {
    auto rc = match_at(ctx, subject, start);
    if (!rc) return std::unexpected(rc.error());
    if (*rc == PCRE2_NO_MATCH) return std::nullopt;
    const auto count = static_cast<std::size_t>(*rc);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ctx.raw_match_data());
    OffsetList out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const PCRE2_SIZE s = ovector[2 * i];
        const PCRE2_SIZE e = ovector[2 * i + 1];
        // Only unset pairs are left out here. A pair reversed by \K is passed on as it is, unlike
        // in checked_pair, so a caller must compare the two ends before it subtracts them.
        if (s == PCRE2_UNSET || e == PCRE2_UNSET) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(OffsetPair{s, e});
        }
    }
    return out;
}

std::expected<std::optional<GroupList>, MatchError> Pcre2Code::captures(
    Pcre2MatchContext& ctx, std::string_view subject) const {
    auto found = captures_with_offsets_at(ctx, subject, 0);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    // Moves the group texts out; the offsets are dropped with the local result.
    return std::move((*found)->groups);
}

std::expected<std::optional<MatchWithGroups>, MatchError> Pcre2Code::find_with_captured_groups(
    Pcre2MatchContext& ctx, std::string_view subject) const {
    auto rc = match_at(ctx, subject, 0);
    if (!rc) return std::unexpected(rc.error());
    if (*rc == PCRE2_NO_MATCH) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ctx.raw_match_data());
    MatchWithGroups out;
    out.start = ovector[0];
    out.end = ovector[1];
    // A count of 0 means every pair of the block was filled.
    const std::size_t pairs = *rc == 0 ? MATCH_DATA_PAIRS : static_cast<std::size_t>(*rc);
    // Starts at 1 because pair 0 is the whole match. Group numbers are collected, not texts:
    // (a)|(b) on "b" returns 3, group 1 is unset, and the list is {2}.
    for (std::size_t k = 1; k < pairs; ++k) {
        if (ovector[2 * k] != PCRE2_UNSET) out.groups.push_back(k);
    }
    return out;
}

std::expected<bool, MatchError> Pcre2Code::is_match(Pcre2MatchContext& ctx,
                                                    std::string_view subject) const {
    auto rc = match_at(ctx, subject, 0);
    if (!rc) return std::unexpected(rc.error());
    // A count of 0 is still a match, one with more groups than pairs, hence >= and not >.
    return *rc >= 0;
}

// Collects the groups of successive matches from left to right. An empty subject gives none, even
// for a pattern that can match nothing, and no match is tried at the very end. For a* on "baa",
// the empty match at 0 and the match from 1 to 3 give two entries.
std::vector<GroupList> Pcre2Code::captures_iter(Pcre2MatchContext& ctx,
                                                std::string_view subject) const {
    std::vector<GroupList> out;
    std::size_t start = 0;
    while (start < subject.size()) {
        auto found = captures_with_offsets_at(ctx, subject, start);
        // An error ends the walk like a missing match, and the entries found so far are returned.
        if (!found || !*found) break;
        Captures& caps = **found;
        if (caps.offsets.empty() || !caps.offsets[0]) break;
        const auto [s, e] = *caps.offsets[0];
        out.push_back(std::move(caps.groups));
        // An empty match leaves the position where it was, so one byte is stepped over; otherwise
        // the loop would find the same match forever.
        start = s == e ? e + 1 : e;
    }
    return out;
}

// The replacement goes in literally, so "$1" stays as those two characters. For a* replaced by "-"
// in "baa", the empty match at 0 writes "-", the match from 1 to 3 writes the skipped "b" and
// another "-", and the result is "-b-".
std::string Pcre2Code::replace_all_str_fast(Pcre2MatchContext& ctx, std::string_view subject,
                                            std::string_view replacement) const {
    std::string out;
    std::size_t last_end = 0;
    std::size_t start = 0;
    bool replaced = false;
    while (start < subject.size()) {
        auto rc = match_at(ctx, subject, start);
        if (!rc || *rc == PCRE2_NO_MATCH) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(ctx.raw_match_data());
        // Needs pair 0 alone, which PCRE2 fills even when the count is 0, so patterns with many
        // groups are replaced as well.
        auto pair = checked_pair(ovector, 0, subject.size());
        if (!pair) break;
        const auto [s, e] = *pair;
        if (s > last_end) out.append(subject.substr(last_end, s - last_end));
        out.append(replacement);
        replaced = true;
        // After an empty match last_end stays behind start, so the byte stepped over is copied by
        // the next gap or by the tail.
        last_end = e;
        start = s == e ? e + 1 : e;
    }
    // Without a replacement the subject comes back byte for byte, invalid UTF-8 included.
    if (!replaced) return std::string(subject);
    // Also reached when a later match failed: the replacements made so far stay and the rest is
    // copied unchanged.
    if (last_end < subject.size()) out.append(subject.substr(last_end));
    return keep_text_valid(std::move(out), subject);
}

// Same walk as replace_all_str_fast, but the callback makes each replacement from the group texts,
// which costs a decoded copy of every group in the list.
std::string Pcre2Code::replace_all(Pcre2MatchContext& ctx, std::string_view subject,
                                   const ReplaceFn& replacement) const {
    std::string out;
    std::size_t last_end = 0;
    std::size_t start = 0;
    bool replaced = false;
    while (start < subject.size()) {
        auto found = captures_with_offsets_at(ctx, subject, start);
        if (!found || !*found) break;
        const Captures& caps = **found;
        // A count of 0 leaves the offsets empty, and the replacing ends there.
        if (caps.offsets.empty() || !caps.offsets[0]) break;
        const auto [s, e] = *caps.offsets[0];
        if (s > last_end) out.append(subject.substr(last_end, s - last_end));
        // The groups are copies, so the callback does not depend on the match data in ctx. Its
        // result is not searched again, since the walk goes on in the subject.
        out.append(replacement(caps.groups));
        replaced = true;
        last_end = e;
        start = s == e ? e + 1 : e;
    }
    if (!replaced) return std::string(subject);
    if (last_end < subject.size()) out.append(subject.substr(last_end));
    return keep_text_valid(std::move(out), subject);
}

Pcre2VersionInfo pcre2_version_info() {
    Pcre2VersionInfo info;
    // Zero-filled, so a query that writes nothing gives empty text.
    std::array<char, VERSION_BUFFER> version{};
    pcre2_config(PCRE2_CONFIG_VERSION, version.data());
    info.version = text_of(version.data(), version.size());

    std::uint32_t jit = 0;
    pcre2_config(PCRE2_CONFIG_JIT, &jit);
    info.jit_available = jit != 0;
    // PCRE2 has no target name to give without JIT support, so jit_target then stays empty. The
    // flag tells how the library was built, not whether a given pattern was JIT compiled.
    if (info.jit_available) {
        std::array<char, JIT_TARGET_BUFFER> target{};
        pcre2_config(PCRE2_CONFIG_JITTARGET, target.data());
        info.jit_target = text_of(target.data(), target.size());
    }
    return info;
}

// Reads just the struct and does not query PCRE2. The target is shown when JIT is available, as it
// is empty otherwise.
std::string version_line(const Pcre2VersionInfo& info) {
    if (info.jit_available) {
        return fmt::format("PCRE2 {}, JIT: enabled ({})", info.version, info.jit_target);
    }
    return fmt::format("PCRE2 {}, JIT: disabled", info.version);
}

}  // namespace pcre2_utils
