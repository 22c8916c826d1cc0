#include "pcre2_utils/quick.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pcre2_utils::quick {

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// nullptr records a pattern text that failed to compile, so it is never tried again.
using CodeMap = std::unordered_map<std::string, std::shared_ptr<const Pcre2Code>, TextHash,
                                   std::equal_to<>>;

// Trivially destructible, so it can still be read by thread-exit destructors that run
// after ThreadState's (another thread_local whose destructor uses quick).
thread_local bool t_state_destroyed = false;

struct ThreadState {
    CodeMap cache;
    std::vector<Pcre2MatchContext> ctx_pool;  // LIFO: the last returned is reused first
    std::size_t compilations = 0;
    std::size_t contexts_created = 0;

    ThreadState() = default;
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    ~ThreadState() { t_state_destroyed = true; }
};

// None once this thread's state is gone; callers then compile and match without it.
ThreadState* thread_state() {
    if (t_state_destroyed) return nullptr;
    thread_local ThreadState state;
    return &state;
}

std::optional<Pcre2Code> compile_code(std::string_view pattern) {
    auto code = Pcre2Code::create(pattern, true, true, true, JitCompile::Now, MemoryAccount::ProcessBudget);
    if (!code) return std::nullopt;
    return std::move(*code);
}

std::shared_ptr<const Pcre2Code> compile(std::string_view pattern) {
    auto code = compile_code(pattern);
    if (!code) return nullptr;
    return std::make_shared<const Pcre2Code>(std::move(*code));
}

// The map is only touched inside this function; the handle handed out stays valid
// even if a nested call rehashes the map while the caller matches.
std::shared_ptr<const Pcre2Code> code_for(std::string_view pattern) {
    ThreadState* state = thread_state();
    if (state == nullptr) return compile(pattern);
    if (auto it = state->cache.find(pattern); it != state->cache.end()) return it->second;
    ++state->compilations;
    auto code = compile(pattern);
    state->cache.emplace(std::string(pattern), code);
    return code;
}

// A context taken from the pool for one operation. The context is owned by the lease
// (moved out of the pool), so nested operations may grow or shrink the pool freely.
class PooledContext {
public:
    PooledContext() : ctx_(take()) {}
    PooledContext(const PooledContext&) = delete;
    PooledContext& operator=(const PooledContext&) = delete;
    ~PooledContext() {
        ThreadState* state = thread_state();
        if (state != nullptr && state->ctx_pool.size() < CTX_POOL_CAPACITY) {
            state->ctx_pool.push_back(std::move(ctx_));
        }
    }

    Pcre2MatchContext& get() { return ctx_; }

private:
    static Pcre2MatchContext take() {
        ThreadState* state = thread_state();
        if (state != nullptr && !state->ctx_pool.empty()) {
            Pcre2MatchContext ctx = std::move(state->ctx_pool.back());
            state->ctx_pool.pop_back();
            return ctx;
        }
        if (state != nullptr) ++state->contexts_created;
        return Pcre2MatchContext::for_deobfuscation();
    }

    Pcre2MatchContext ctx_;
};

}  // namespace

std::string replace_all(std::string_view pattern, std::string_view subject,
                        const ReplaceFn& replacement) {
    auto code = code_for(pattern);
    if (!code) return std::string(subject);
    PooledContext ctx;
    return code->replace_all(ctx.get(), subject, replacement);
}

std::string replace_all_str(std::string_view pattern, std::string_view subject,
                            std::string_view replacement) {
    auto code = code_for(pattern);
    if (!code) return std::string(subject);
    PooledContext ctx;
    return code->replace_all_str_fast(ctx.get(), subject, replacement);
}

std::vector<GroupList> captures_iter(std::string_view pattern, std::string_view subject) {
    auto code = code_for(pattern);
    if (!code) return {};
    PooledContext ctx;
    return code->captures_iter(ctx.get(), subject);
}

std::optional<Captures> captures_with_offsets(std::string_view pattern, std::string_view subject) {
    auto code = code_for(pattern);
    if (!code) return std::nullopt;
    PooledContext ctx;
    auto found = code->captures_with_offsets_at(ctx.get(), subject, 0);
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::optional<GroupList> captures(std::string_view pattern, std::string_view subject) {
    auto code = code_for(pattern);
    if (!code) return std::nullopt;
    PooledContext ctx;
    auto found = code->captures(ctx.get(), subject);
    if (!found) return std::nullopt;
    return std::move(*found);
}

bool is_match(std::string_view pattern, std::string_view subject) {
    auto code = code_for(pattern);
    if (!code) return false;
    PooledContext ctx;
    auto found = code->is_match(ctx.get(), subject);
    return found && *found;
}

std::optional<GroupList> captures_once(std::string_view pattern, std::string_view subject) {
    const auto code = compile_code(pattern);
    if (!code) return std::nullopt;
    PooledContext ctx;
    auto found = code->captures(ctx.get(), subject);
    if (!found) return std::nullopt;
    return std::move(*found);
}

bool is_match_once(std::string_view pattern, std::string_view subject) {
    const auto code = compile_code(pattern);
    if (!code) return false;
    PooledContext ctx;
    auto found = code->is_match(ctx.get(), subject);
    return found && *found;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '$': case '(': case ')': case '*': case '+': case '.': case '?':
        case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
            out.push_back('\\');
            break;
        default:
            break;
        }
        out.push_back(c);
    }
    return out;
}

ThreadCacheStats thread_cache_stats() {
    ThreadState* state = thread_state();
    if (state == nullptr) return {};
    return {state->cache.size(), state->compilations, state->contexts_created,
            state->ctx_pool.size()};
}

}  // namespace pcre2_utils::quick
