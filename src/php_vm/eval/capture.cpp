// eval, assert and create_function, and the harvesting passes after a run.
//
// Every string that reaches eval or assert is recorded on the run before it runs, so
// the driver sees each layer of an onion even when an inner one fails or goes too
// deep. create_function bodies are recorded apart (lambda bodies); a body that closes
// the function early ("}" or ";}" near its start) is code injected into the
// definition, and that code runs at once, as it would in PHP.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

constexpr std::string_view CAPTURE_LOG_TARGET = "php_vm::evaluator";
constexpr std::string_view CODE_PREFIX = "<?php ";
// Characters of a captured string shown in its debug trace.
constexpr std::size_t TRACE_CHARS = 200;
// A body whose function-closing ";}" starts within this many bytes breaks out of the
// definition.
constexpr std::size_t INJECTION_WINDOW = 20;
// Recorded injected code must be longer than this; ordinary bodies at least
// MIN_LAMBDA_BODY bytes long.
constexpr std::size_t MIN_INJECTED_CODE = 10;
constexpr std::size_t MIN_LAMBDA_BODY = 20;
// Eval'd code kept parsed for the rest of the run: this many sources at most, each no
// longer than this (bytes), so the trees held stay small beside the run's own limits.
constexpr std::size_t PARSED_EVAL_CODE_ENTRIES = 64;
constexpr std::size_t PARSED_EVAL_CODE_MAX_SOURCE = 1024;
// Global strings shorter than this are never taken as a payload, nor strings with
// more than a quarter of non-printable bytes.
constexpr std::size_t MIN_SIGNIFICANT_STRING = 200;
// Output beyond this means the script showed its payload itself.
constexpr std::size_t MAX_OUTPUT_FOR_HARVEST = 50;
// The significant-string pass comes after the run, past its deadline as often as not
// and outside its meter, while the run still holds its pool slot: it reads at most
// this many bytes (some hundred milliseconds of marker searches at worst). Each
// string buffer is read once (below), so the strings of a scanner's run, which fit
// its 10 MiB memory limit, are all read.
constexpr std::size_t HARVEST_MAX_BYTES = 16 * 1024 * 1024;
// Buffers remembered as read, so that one string shared by many globals is read once.
// Direct-mapped by address: a script that cycles through more buffers than this meets
// HARVEST_MAX_BYTES instead.
constexpr unsigned HARVEST_SEEN_BITS = 8;

// What marks a left-over global string as code, searched in this order.
constexpr std::array<std::string_view, 25> SIGNIFICANT_MARKERS = {
    "<?php",        "eval(",         "base64_decode",   "gzinflate",        "str_rot13",
    "$_POST",       "$_GET",         "$_REQUEST",       "$_COOKIE",         "$_SERVER",
    "function ",    "preg_replace",  "create_function", "assert(",          "file_put_contents",
    "fwrite(",      "include",       "require",         "shell_exec",       "system(",
    "passthru",     "exec(",         "mail(",           "header(",          "setcookie",
};

// Keeps the run's eval depth raised for as long as evaluated code runs.
struct EvalDepthGuard {
    std::uint32_t& depth;
    ~EvalDepthGuard() { --depth; }
};

// "DBG eval_capture: <n> bytes: "<first characters>"": the code quoted with every
// control byte escaped, so that script text cannot forge trace lines.
void trace_eval_capture(std::string_view code) {
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < TRACE_CHARS && end < code.size(); ++chars) (void)utils::next_code_point(code, end);
    fmt::print(stderr, "DBG eval_capture: {} bytes: {}\n", code.size(), utils::quoted(code.substr(0, end)));
}

// The source to lex for a code string: as it is when it opens with a tag itself.
std::string source_of(std::string_view code) {
    if (code.starts_with("<?")) return std::string(code);
    std::string source;
    source.reserve(CODE_PREFIX.size() + code.size());
    source.append(CODE_PREFIX).append(code);
    return source;
}

// Where the code injected into a function body starts (just after the "}" or ";}"
// that closes the definition), or npos for an ordinary body.
std::size_t injected_code_start(std::string_view trimmed_body) {
    if (trimmed_body.starts_with('}')) return 1;
    const std::size_t close = trimmed_body.substr(0, INJECTION_WINDOW).find(";}");
    return close == std::string_view::npos ? std::string_view::npos : close + 2;
}

// The injected code as it is recorded: without its leading semicolons, surrounding
// blanks and a trailing "//" that would have commented out the rest of the
// definition.
std::string_view recorded_injection(std::string_view tail) {
    while (tail.starts_with(';')) tail.remove_prefix(1);
    tail = utils::trim_unicode_whitespace(tail);
    if (tail.size() >= 2 && tail.ends_with("//")) {
        tail.remove_suffix(2);
        tail = utils::trim_end_unicode_whitespace(tail);
    }
    return tail;
}

// The parameters of a create_function parameter text: comments dropped, split at
// commas, each piece trimmed, "&" marking a by-reference parameter. The name is the
// rest after its "&" and "$" characters, default value and all: no default is set.
std::vector<ast::FuncParam> lambda_params(std::string_view text) {
    std::string without_comments;
    without_comments.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t open = text.find("/*", pos);
        without_comments.append(text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find("*/", open + 2);
        if (close == std::string_view::npos) break;
        pos = close + 2;
    }
    std::vector<ast::FuncParam> params;
    std::string_view rest = without_comments;
    for (;;) {
        const std::size_t comma = rest.find(',');
        std::string_view piece = utils::trim_unicode_whitespace(rest.substr(0, comma));
        if (!piece.empty()) {
            ast::FuncParam param;
            param.by_reference = piece.starts_with('&');
            while (piece.starts_with('&')) piece.remove_prefix(1);
            while (piece.starts_with('$')) piece.remove_prefix(1);
            // The name the lexer gives the same variable in the body, so that the body
            // reads its parameter even when the name is not ASCII.
            param.name = tokenizer::bytes_to_var_name(piece);
            params.push_back(std::move(param));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return params;
}

// Bytes that are not text: below 0x20 except tab, line feed and carriage return, and
// everything from 0x80.
std::size_t count_non_printable(std::string_view bytes) {
    std::size_t count = 0;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) ++count;
    }
    return count;
}

// glibc's memmem rather than string_view::find: the harvest reads the strings a run
// left after its deadline, and on a long string full of a marker's first byte the
// byte-by-byte search costs tens of milliseconds per marker.
bool holds_significant_marker(std::string_view bytes) {
    for (const std::string_view marker : SIGNIFICANT_MARKERS)
        if (::memmem(bytes.data(), bytes.size(), marker.data(), marker.size()) != nullptr) return true;
    return false;
}

// The string buffers the significant-string pass has read, by address (nothing is freed
// during the pass, so an address stands for one buffer).
class SeenBuffers {
public:
    // Whether `data` was recorded already; it is recorded from now on.
    bool check_and_record(const char* data) noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(data);
        const auto slot = static_cast<std::size_t>((address >> 4) * 0x9e3779b97f4a7c15ULL >> (64 - HARVEST_SEEN_BITS));
        if (slots_[slot] == data) return true;
        slots_[slot] = data;
        return false;
    }

private:
    std::array<const char*, std::size_t{1} << HARVEST_SEEN_BITS> slots_{};
};

}  // namespace

Result<PhpValue> Evaluator::eval_eval(const ast::Expr& code_expr) {
    const PhpValue value = EV_VALUE(eval_expr(code_expr));
    const PhpString code = value.to_php_string();
    if (vm_.debug_traces.eval_captures) trace_eval_capture(code.bytes());

    // Recorded before the depth test: a layer refused for depth is still seen.
    EV_TRY(record_eval_string(code.bytes()));

    ++vm_.eval_depth;
    const EvalDepthGuard depth{vm_.eval_depth};
    if (vm_.eval_depth > vm_.max_eval_depth) return std::unexpected(VmError::max_eval_depth(vm_.max_eval_depth));

    auto statements = parsed_eval_code(source_of(code.bytes()));
    if (!statements) {
        if (detail::is_run_ending(statements.error())) return std::unexpected(std::move(statements.error()));
        return PhpValue();
    }
    // Held for the layer: code it evals may not drop the tree it runs from.
    const std::shared_ptr<const std::vector<ast::Stmt>> tree = std::move(*statements);
    auto result = execute_statements(*tree);
    if (result) return std::move(*result);
    // The evaluated code's own errors stay inside it; running out of steps, time or
    // memory ends the whole run.
    if (detail::is_run_ending(result.error())) return std::unexpected(std::move(result.error()));
    return PhpValue();
}

Result<Evaluator::RunCode> Evaluator::parse_run_code(std::string_view source) {
    // The lexer asks for the tokens and the tree before the tokens are made; the tokens
    // go with this call, the tree's charge with the statements.
    tokenizer::Tokenizer lexer{.input = source,
                               .run_bytes_per_token = sizeof(tokenizer::Token) + parser::TREE_BYTES_PER_TOKEN};
    auto tokens = lexer.tokenize_with_deadline(vm_.deadline);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    RunCode code;
    // The tree keeps a copy of the tokens' texts.
    code.tree.set(tokens->size() * parser::TREE_BYTES_PER_TOKEN + lexer.text_bytes);
    EV_TRY(check_memory());
    auto statements = parser::Parser{.tokens = *tokens, .deadline = vm_.deadline, .trace_errors = vm_.debug_traces.parse_errors}.parse();
    if (!statements) return std::unexpected(std::move(statements.error()));
    code.statements = std::move(*statements);
    return code;
}

namespace {

// Frees a shared tree and gives its charge back.
struct TreeRelease {
    run_memory::Charge charge;
    void operator()(const std::vector<ast::Stmt>* tree) noexcept {
        delete tree;
        run_memory::release(charge);
    }
};

}  // namespace

Evaluator::ParsedCode Evaluator::parsed_eval_code(const std::string& source) {
    if (const auto it = parsed_eval_code_.find(source); it != parsed_eval_code_.end()) return it->second;
    auto code = parse_run_code(source);
    ParsedCode parsed =
        code ? ParsedCode(ParsedTree(new std::vector<ast::Stmt>(std::move(code->statements)), TreeRelease{code->tree.take()}))
             : ParsedCode(std::unexpected(std::move(code.error())));
    // A timeout or a refusal belongs to this moment of the run, not to the code.
    const bool keep = (parsed || !detail::is_run_ending(parsed.error())) &&
                      source.size() <= PARSED_EVAL_CODE_MAX_SOURCE &&
                      parsed_eval_code_.size() < PARSED_EVAL_CODE_ENTRIES;
    if (keep) {
        parsed_eval_code_.emplace(source, parsed);
        note_table_entry(source);
    }
    return parsed;
}

Result<PhpValue> Evaluator::eval_create_function(std::span<const PhpValue> args) {
    if (args.size() < 2) return PhpValue();
    const PhpString param_text = args[0].to_php_string();
    const PhpString body_text = args[1].to_php_string();
    const std::string_view body = body_text.bytes();

    auto insert_lambda = [&](std::vector<ast::FuncParam> params, std::vector<ast::Stmt> statements) {
        ++lambda_counter;
        std::string name(1, '\0');
        name += fmt::format("lambda_{}", lambda_counter);
        note_table_entry(name);
        functions.insert_or_assign(name, std::make_shared<const UserFunction>(UserFunction{
                                             ast::share(std::move(params)), ast::share(std::move(statements))}));
        return PhpValue(PhpString(std::move(name)));
    };

    const std::string_view trimmed = utils::trim_start_unicode_whitespace(body);
    if (const std::size_t start = injected_code_start(trimmed); start != std::string_view::npos) {
        const std::string_view tail = trimmed.substr(start);
        if (const std::string_view recorded = recorded_injection(tail); recorded.size() >= MIN_INJECTED_CODE)
            record_lambda_body(recorded);
        // The injected code runs where the definition stands; whatever it does wrong
        // stays with it, and the (empty) function is made all the same. Running out of
        // steps, time or memory ends the whole run.
        std::string source;
        source.reserve(CODE_PREFIX.size() + tail.size());
        source.append(CODE_PREFIX).append(tail);
        auto code = parse_run_code(source);
        if (!code && detail::is_run_ending(code.error())) return std::unexpected(std::move(code.error()));
        if (code) {
            auto ran = execute_statements(code->statements);
            if (!ran && detail::is_run_ending(ran.error())) return std::unexpected(std::move(ran.error()));
        }
        return insert_lambda({}, {});
    }

    std::string source;
    source.reserve(CODE_PREFIX.size() + body.size());
    source.append(CODE_PREFIX).append(body);
    auto code = parse_run_code(source);
    if (!code) {
        if (detail::is_run_ending(code.error())) return std::unexpected(std::move(code.error()));
        return PhpValue();
    }
    if (body.size() >= MIN_LAMBDA_BODY) record_lambda_body(body);
    // The function keeps the tree for the rest of the run, and the run its charge.
    const std::size_t tree_bytes = code->tree.bytes();
    code->tree = run_memory::Held();
    note_table_entry({}, tree_bytes);
    return insert_lambda(lambda_params(param_text.bytes()), std::move(code->statements));
}

void Evaluator::extract_significant_strings() {
    if (!vm_.eval_results.empty() || !vm_.lambda_bodies.empty() || vm_.output.size() > MAX_OUTPUT_FOR_HARVEST) return;
    const PhpString* kept = nullptr;
    SeenBuffers seen;
    std::size_t bytes_read = 0;
    for (const auto& [name, v] : global_scope().vars) {
        if (!v.is_string()) continue;
        const PhpString& s = v.string();
        if (s.size() < MIN_SIGNIFICANT_STRING || (kept != nullptr && s.size() <= kept->size())) continue;
        // The same bytes give the same answer: a shared string that was a candidate is
        // the kept one, and no longer than itself.
        if (seen.check_and_record(s.data())) continue;
        // Nobody waits for the answer any more, or the pass has read its share.
        if (vm_.cancelled() || s.size() > HARVEST_MAX_BYTES - bytes_read) break;
        bytes_read += s.size();
        if (count_non_printable(s.bytes()) * 4 > s.size()) continue;
        if (holds_significant_marker(s.bytes())) kept = &s;
    }
    if (kept == nullptr) return;
    logging::debug(CAPTURE_LOG_TARGET, "VM extracted significant string variable (no eval/fwrite) payload_len={}",
                   kept->size());
    (void)record_eval_string(kept->bytes());
}

void Evaluator::extract_globals_tables() {
    // The copies are the run's like its values: the tables end where its memory does
    // (one string shared by a whole array is copied once per element).
    bool full = false;
    for (const auto& [name, v] : global_scope().vars) {
        if (full || vm_.cancelled()) break;
        if (name.size() < 3 || !name.starts_with('_') || !name.ends_with('_') || !v.is_array()) continue;
        const std::size_t list_bytes = run_memory::heap_block(v.array().size() * sizeof(std::string));
        if (budget_.room() < list_bytes + run_memory::name_entry(name.size())) break;
        tables_held_.add(list_bytes + run_memory::name_entry(name.size()));
        std::vector<std::string> strings;
        strings.reserve(v.array().size());
        for (const auto& [key, element] : v.array().map()) {
            const PhpString s = element.to_php_string();
            if (s.is_empty()) continue;
            const std::size_t copy_bytes = run_memory::string_heap(s.size());
            if (budget_.room() < copy_bytes) {
                full = true;
                break;
            }
            strings.emplace_back(s.bytes());
            tables_held_.add(copy_bytes);
        }
        if (!strings.empty()) vm_.globals_tables.insert_or_assign(name, std::move(strings));
    }
}

}  // namespace php_vm::evaluator
