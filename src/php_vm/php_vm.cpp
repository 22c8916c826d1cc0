#include "php_vm/php_vm.hpp"

#include <algorithm>
#include <utility>

#include "base/allocator_runtime.hpp"
#include "php_vm/ast.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/run_memory.hpp"

namespace php_vm {

namespace {

// The open-tag forms a run starts from, in the order they are looked for.
constexpr std::string_view OPEN_TAG_FORMS[] = {"<?php", "<? ", "<?\n", "<?\r"};

// Empties a container and gives its storage back (clear() alone keeps the capacity).
template <class Container>
void release(Container& c) {
    Container().swap(c);
}

// The token storage of the thread's runs, kept empty between them. A script's tokens
// take megabytes; fresh pages cost a fault each (after every heap trim, and for every
// large block the allocator maps anew), which for a large script came to more than
// the lexing itself. Beyond TOKEN_STORAGE_KEPT_MAX tokens (6 MiB) the storage is
// given back instead, so that one huge script does not pin its share for good.
constexpr std::size_t TOKEN_STORAGE_KEPT_MAX = std::size_t{1} << 17;
thread_local std::vector<tokenizer::Token> t_token_storage;

}  // namespace

std::string_view cut_to_open_tag(std::string_view source) {
    if (source.size() < 2 || source.starts_with("<?")) return source;
    for (const std::string_view form : OPEN_TAG_FORMS) {
        if (const auto at = source.find(form); at != std::string_view::npos) return source.substr(at);
    }
    return source;
}

void PhpVm::reset() {
    eval_depth = 0;
    instruction_count = 0;
    release(eval_results);
    shortest_eval_ = SIZE_MAX;
    release(lambda_bodies);
    release(spelled_calls);
    release(output);
    release(output_buffers);
    release(globals_tables);
    deadline.reset();
    shared_deadline_.reset();
    cancelled_ = &NEVER_CANCELLED;
    pcre_cache.clear();
    regex_cache.clear();
    // A run may have held megabytes of strings; the next file should not inherit
    // them as the thread's heap. Rate-limited: a scan resets an interpreter for
    // every file it runs.
    if (trim_on_reset_) allocator_runtime::glibc_malloc_trim_rate_limited();
}

void PhpVm::set_trim_on_reset(bool on) { trim_on_reset_ = on; }

void PhpVm::set_instruction_limit(std::uint64_t limit) { max_instructions = limit; }
void PhpVm::set_string_size_limit(std::size_t bytes) { max_string_bytes = bytes; }
void PhpVm::set_array_entry_limit(std::size_t entries) { max_array_entries = entries; }
void PhpVm::set_memory_limit(std::size_t bytes) { memory_limit = bytes; }
void PhpVm::set_eval_depth_limit(std::size_t depth) {
    max_eval_depth = static_cast<std::uint32_t>(std::min<std::size_t>(depth, UINT32_MAX));
}
void PhpVm::set_deadline(std::optional<std::chrono::steady_clock::time_point> at) {
    deadline = at;
    shared_deadline_.reset();
    cancelled_ = &NEVER_CANCELLED;
}
void PhpVm::set_deadline(std::shared_ptr<const RunDeadline> shared) {
    deadline = shared ? std::optional(shared->at()) : std::nullopt;
    cancelled_ = shared ? &shared->cancelled_flag() : &NEVER_CANCELLED;
    shared_deadline_ = std::move(shared);
}

std::expected<value::PhpValue, value::VmError> PhpVm::execute(std::string_view source) {
    return run_stages(source, {}, false);
}

std::expected<value::PhpValue, value::VmError> PhpVm::run(std::string_view source, const RunObserver& observer) {
    return run_stages(source, observer, true);
}

std::expected<value::PhpValue, value::VmError> PhpVm::run_stages(std::string_view source,
                                                                 const RunObserver& observer, bool keep_value) {
    source = cut_to_open_tag(source);

    // The library's per-thread state belongs to this run alone, whatever way it ends
    // (an early lexer or parser failure included); its builders work within the run's
    // own size limits.
    const builtins::RunStateGuard guard(
        deadline, builtins::BuiltinLimits{.max_string_len = max_string_bytes, .max_array_entries = max_array_entries},
        shared_deadline_.get());

    // The evaluator is made first: its memory budget is the run's from the first token
    // on, so a script whose own tokens and tree would pass the run's memory limit ends
    // with the memory error before they are made, as code the run evals does.
    std::vector<ast::Stmt> statements;
    evaluator::Evaluator ev(*this);
    run_memory::Held tree;
    {
        tokenizer::Tokenizer lexer{.input = source,
                                   .storage = &t_token_storage,
                                   .run_bytes_per_token = sizeof(tokenizer::Token) + parser::TREE_BYTES_PER_TOKEN};
        auto tokens = lexer.tokenize_with_deadline(deadline);
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        // The tokens go before the script runs: nothing refers to them any more. Their
        // storage stays with the thread, emptied.
        const auto keep_storage = [&tokens] {
            tokens->clear();
            if (tokens->capacity() <= TOKEN_STORAGE_KEPT_MAX) t_token_storage = std::move(*tokens);
        };
        // The tree keeps a copy of the tokens' texts.
        tree.set(tokens->size() * parser::TREE_BYTES_PER_TOKEN + lexer.text_bytes);
        if (run_memory::exhausted()) {
            keep_storage();
            return std::unexpected(value::VmError::memory_limit(memory_limit));
        }
        if (deadline_passed()) {
            keep_storage();
            return std::unexpected(value::VmError::timeout());
        }
        auto parsed = parser::Parser{.tokens = *tokens, .deadline = deadline, .trace_errors = debug_traces.parse_errors}.parse();
        keep_storage();
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        statements = std::move(*parsed);
    }
    if (deadline_passed()) return std::unexpected(value::VmError::timeout());

    auto result = ev.execute_statements(statements);
    // A last statement cut short by the meter answered with what it had: the run ended
    // on its time or steps all the same.
    if (result) {
        if (auto halted = ev.check_memory(); !halted) result = std::unexpected(std::move(halted.error()));
    }
    // A run cut short by a limit or the deadline still yields what it found.
    ev.extract_significant_strings();
    ev.extract_globals_tables();
    if (observer) observer(ev);
    if (!result || keep_value) return result;
    return value::PhpValue();
}

std::expected<void, value::VmError> PhpVm::tick_limits() const {
    if (instruction_count > max_instructions) return std::unexpected(value::VmError::instruction_limit(max_instructions));
    if (cancelled_->load(std::memory_order_relaxed)) return std::unexpected(value::VmError::timeout());
    if (instruction_count % DEADLINE_CHECK_EVERY == 0 && deadline_passed()) return std::unexpected(value::VmError::timeout());
    return {};
}

bool PhpVm::deadline_passed() const {
    if (cancelled_->load(std::memory_order_relaxed)) return true;
    if (!deadline && !shared_deadline_) return false;
    const auto now = std::chrono::steady_clock::now();
    return (deadline && now > *deadline) || (shared_deadline_ && now > shared_deadline_->at());
}

std::optional<std::chrono::steady_clock::time_point> PhpVm::deadline_at() const {
    if (cancelled_->load(std::memory_order_relaxed)) return std::chrono::steady_clock::now();
    if (!shared_deadline_) return deadline;
    const auto shared = shared_deadline_->at();
    return deadline ? std::min(*deadline, shared) : shared;
}

void PhpVm::write_output(std::string_view bytes) {
    std::string& target = output_buffers.empty() ? output : output_buffers.back();
    if (target.size() >= max_string_bytes) return;
    target.append(bytes.substr(0, max_string_bytes - target.size()));
}

void PhpVm::push_eval_result(std::string code) {
    if (eval_results.size() < MAX_EVAL_RESULTS) {
        eval_results.push_back(std::move(code));
        shortest_eval_ = SIZE_MAX;
        return;
    }
    if (shortest_eval_ >= eval_results.size() || shortest_eval_size_ != eval_results.size()) {
        const auto shortest = std::min_element(eval_results.begin(), eval_results.end(),
                                               [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
        shortest_eval_ = static_cast<std::size_t>(shortest - eval_results.begin());
        shortest_eval_size_ = eval_results.size();
    }
    if (code.size() > eval_results[shortest_eval_].size()) {
        eval_results[shortest_eval_] = std::move(code);
        shortest_eval_ = SIZE_MAX;
    }
}

}  // namespace php_vm
