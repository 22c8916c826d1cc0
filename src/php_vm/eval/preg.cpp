// The evaluator's own pattern replacement: preg_replace (with the e modifier),
// preg_replace_callback and str_replace / str_ireplace over arrays, and the run's cache
// of compiled PCRE2 patterns.
//
// Subjects, replacements and captures stay bytes from end to end: a capture is the
// slice of the subject its offsets give, never a decoded copy, so a binary payload
// comes out of a replacement byte-identical.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pcre2.h>

#include "base/allocator_runtime.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_memory.hpp"
#include "php_vm/run_work.hpp"
#include "pcre2_utils/pcre2_utils.hpp"

namespace php_vm::evaluator {

namespace {

// Matches of one call beyond these are left unreplaced.
constexpr std::size_t PREG_MAX_MATCHES = 10'000;
constexpr std::size_t PREG_MAX_EVAL_MATCHES = 1'000;
// What one PCRE2 search costs beside the bytes it scans: its set-up and the offsets
// it fills, some hundreds of nanoseconds.
constexpr std::uint64_t PCRE_SEARCH_UNITS = 256;
// What compiling costs per byte of pattern, beside the search units.
constexpr std::uint64_t PCRE_COMPILE_UNITS_PER_BYTE = 8;
// What compiling takes at once beside the pattern: PCRE2 parses the whole pattern
// into a vector of four bytes a byte first (measured), and the compiled program is
// never larger than its link size allows (64 KiB).
constexpr std::size_t PCRE_PARSE_BYTES_PER_BYTE = 5;
constexpr std::size_t PCRE_PROGRAM_MAX_BYTES = 64 * 1024;
// What finding one back-reference costs beside the bytes passed: a search call.
constexpr std::uint64_t REFERENCE_UNITS = 2 * run_work::ENTRY;
// What one step of PCRE2's match limit may take (about 26 ns measured, with room for a
// loaded machine): a search cannot look at the clock, so its limit is what the run's
// time left allows.
constexpr std::chrono::nanoseconds WORST_PER_MATCH_STEP{32};

struct PregModifiers {
    bool caseless = false;
    bool multiline = false;
    bool dot_all = false;
    bool eval = false;
};

PregModifiers read_preg_modifiers(std::string_view text) {
    return {.caseless = text.find('i') != std::string_view::npos,
            .multiline = text.find('m') != std::string_view::npos,
            .dot_all = text.find('s') != std::string_view::npos,
            .eval = text.find('e') != std::string_view::npos};
}

struct CompiledPreg {
    std::shared_ptr<const pcre2_utils::Pcre2Code> code;
    PregModifiers modifiers;
};

// The compiled pattern of a pattern literal; none when the text is no literal or the
// pattern does not compile.
std::optional<CompiledPreg> compile_preg(PhpVm& vm, const PhpString& literal) {
    const auto parts = strip_php_regex(literal.bytes());
    if (!parts) return std::nullopt;
    const PregModifiers mods = read_preg_modifiers(parts->second);
    auto code = vm.get_pcre(parts->first, mods.caseless, mods.multiline, mods.dot_all);
    if (!code) return std::nullopt;
    return CompiledPreg{std::move(code), mods};
}

Result<pcre2_utils::Pcre2MatchContext> preg_match_context() {
    auto ctx = pcre2_utils::Pcre2MatchContext::try_new(pcre2_utils::DEOBFUSCATION_MATCH_LIMIT,
                                                       pcre2_utils::DEOBFUSCATION_DEPTH_LIMIT,
                                                       pcre2_utils::DEOBFUSCATION_HEAP_LIMIT_KIB);
    // Out of memory on the host ends this call, not the process.
    if (!ctx) return std::unexpected(VmError::runtime_error(std::string(pcre2_utils::ALLOCATION_FAILED_MESSAGE)));
    return std::move(*ctx);
}

std::string_view preg_group_bytes(std::string_view subject, const pcre2_utils::OffsetList& offsets, std::size_t n) {
    if (n >= offsets.size() || !offsets[n]) return {};
    const auto [start, end] = *offsets[n];
    if (start > end || end > subject.size()) return {};
    return subject.substr(start, end - start);
}

// The text of every match in turn replaced by what `produce` gives for its offsets
// (a Result of an optional text: none stops the replacing there). Whatever stops the
// loop (no further match, a matching error such as the match limit, the cap, a result
// that would pass the string size limit) leaves the rest of the subject as it is; the
// whole result is never longer than that limit. The step limit and the deadline end
// the call with their error; every search and every byte written is charged to the
// run's work, which the step after each match reads.
template <class Produce>
Result<PhpValue> replace_each_match(Evaluator& ev, const pcre2_utils::Pcre2Code& code, std::string_view subject,
                                    std::size_t max_matches, bool step_between_matches, Produce&& produce) {
    auto ctx = EV_VALUE(preg_match_context());
    const std::size_t limit = ev.vm().max_string_bytes;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t count = 0;; ++count) {
        // The whole match limit when the run has the time for it, else what it has.
        std::uint32_t match_limit = pcre2_utils::DEOBFUSCATION_MATCH_LIMIT;
        if (const auto left = run_work::time_left()) {
            const auto affordable = (*left + run_work::AFFORD_SLACK) / WORST_PER_MATCH_STEP;
            match_limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(affordable, 1, match_limit));
        }
        ctx.set_match_limit(match_limit);
        auto found = code.captures_offsets_at(ctx, subject, pos);
        if (!found && found.error().kind == pcre2_utils::MatchError::Kind::MatchLimitExceeded) {
            // The steps it took; a limit cut short by the time left ends the run there.
            (void)run_work::charge(match_limit * static_cast<std::uint64_t>(WORST_PER_MATCH_STEP.count()));
            if (match_limit < pcre2_utils::DEOBFUSCATION_MATCH_LIMIT) run_work::stop();
        }
        if (!found || !*found) {
            // The search went to the end of the subject, or as far as its limit let it.
            (void)run_work::charge(PCRE_SEARCH_UNITS + (subject.size() - pos));
            break;
        }
        if (count >= max_matches) break;
        const pcre2_utils::OffsetList& offsets = **found;
        if (!offsets.empty() && offsets[0] && offsets[0]->second >= pos)
            (void)run_work::charge(PCRE_SEARCH_UNITS + (offsets[0]->second - pos));
        EV_TRY(ev.tick());
        // One match may cost PCRE2's whole match limit: read the clock on every one.
        if (ev.vm().deadline_passed()) return std::unexpected(VmError::timeout());
        if (offsets.empty() || !offsets[0]) break;
        const auto [start, end] = *offsets[0];
        // A \K match may end before it starts or start behind the search position.
        if (start < pos || end < start || end > subject.size()) break;
        std::optional<std::string> piece = EV_VALUE(produce(offsets));
        if (!piece || out.size() + (start - pos) + piece->size() > limit) break;
        (void)run_work::charge((start - pos) + piece->size());
        EV_TRY(detail::grow_buffer(out, (start - pos) + piece->size() + 1));
        out.append(subject.substr(pos, start - pos));
        out.append(*piece);
        pos = end;
        if (start == end) {
            if (start >= subject.size()) break;
            out.push_back(subject[start]);
            pos = start + 1;
        }
        if (pos >= subject.size()) break;
        if (step_between_matches) EV_TRY(ev.tick());
    }
    // A search the time left could not afford ends the call, not just the loop.
    if (run_work::stopped()) EV_TRY(ev.tick());
    if (pos < subject.size()) {
        (void)run_work::charge(subject.size() - pos);
        EV_TRY(detail::grow_buffer(out, subject.size() - pos));
        out.append(subject.substr(pos));
    }
    if (out.size() > limit) out.resize(limit);
    return PhpValue(PhpString(std::move(out)));
}

// The code of an e-modifier replacement run in the current scope: the value of the
// last statement run, as bytes. Code that does not parse gives the empty string.
Result<std::string> run_preg_eval_code(Evaluator& ev, std::string_view expanded) {
    std::string code = "<?php ";
    code.append(expanded);
    auto parsed = ev.parse_run_code(code);
    if (!parsed) {
        // A run that has not the memory for the code ends; other errors leave it unrun.
        if (detail::is_run_ending(parsed.error())) return std::unexpected(std::move(parsed.error()));
        return std::string();
    }
    PhpValue last;
    for (const ast::Stmt& stmt : parsed->statements) {
        StmtResult r = EV_VALUE(ev.exec_stmt(stmt));
        last = std::move(r.value);
        if (!r.flow.is_normal()) break;
    }
    return std::string(last.to_php_string().bytes());
}

// The callback of preg_replace_callback: a closure, else a function by its name.
Result<PhpValue> call_preg_callback(Evaluator& ev, const PhpValue& callback, PhpValue matches) {
    std::vector<PhpValue> args;
    args.push_back(std::move(matches));
    if (callback.is_closure()) {
        const value::PhpClosure& c = callback.closure();
        return ev.call_closure(c.params, c.body, VarMap(c.captured.begin(), c.captured.end()), std::move(args),
                               c.references);
    }
    const PhpString name = callback.to_php_string();
    // Its bytes as they are, lowered here, again by the call and by the library's
    // lookup: asked first, as a name may be long.
    EV_TRY(ev.charge_memory(3 * run_memory::string_heap(name.size())));
    return ev.call_function_by_name(detail::ascii_lower(name.bytes()), std::move(args));
}

}  // namespace

Result<PhpValue> Evaluator::eval_preg_replace(std::span<const PhpValue> args) {
    if (args.size() < 3) return PhpValue();
    const PhpString pattern = args[0].to_php_string();
    const PhpString replacement = args[1].to_php_string();
    const PhpString subject = args[2].to_php_string();
    const auto compiled = compile_preg(vm_, pattern);
    if (!compiled) return PhpValue(subject);
    const pcre2_utils::Pcre2Code& code = *compiled->code;

    const std::string_view bytes = subject.bytes();
    const std::size_t limit = vm_.max_string_bytes;
    std::vector<std::string_view> captures;
    auto expand = [&](const pcre2_utils::OffsetList& offsets) {
        captures.clear();
        for (std::size_t n = 0; n < offsets.size(); ++n) captures.push_back(preg_group_bytes(bytes, offsets, n));
        return expand_backreferences(replacement.bytes(), captures, limit);
    };
    if (!compiled->modifiers.eval) {
        return replace_each_match(*this, code, bytes, PREG_MAX_MATCHES, true,
                                  [&](const pcre2_utils::OffsetList& offsets) -> Result<std::optional<std::string>> {
                                      return expand(offsets);
                                  });
    }
    return replace_each_match(*this, code, bytes, PREG_MAX_EVAL_MATCHES, true,
                              [&](const pcre2_utils::OffsetList& offsets) -> Result<std::optional<std::string>> {
                                  auto expanded = expand(offsets);
                                  if (!expanded) return std::optional<std::string>();
                                  return std::optional<std::string>(EV_VALUE(run_preg_eval_code(*this, *expanded)));
                              });
}

Result<PhpValue> Evaluator::eval_preg_replace_callback(std::span<const PhpValue> args) {
    if (args.size() < 3) return PhpValue();
    const PhpString pattern = args[0].to_php_string();
    const PhpString subject = args[2].to_php_string();
    const auto compiled = compile_preg(vm_, pattern);
    if (!compiled) return PhpValue(subject);
    const pcre2_utils::Pcre2Code& code = *compiled->code;

    const std::string_view bytes = subject.bytes();
    const PhpValue& callback = args[1];
    return replace_each_match(
        *this, code, bytes, PREG_MAX_MATCHES, false,
        [&](const pcre2_utils::OffsetList& offsets) -> Result<std::optional<std::string>> {
            value::ArrayMap groups;
            groups.reserve(offsets.size());
            for (std::size_t n = 0; n < offsets.size(); ++n)
                groups.insert(static_cast<std::int64_t>(n), PhpValue::from_bytes(preg_group_bytes(bytes, offsets, n)));
            const PhpValue result = EV_VALUE(call_preg_callback(*this, callback, PhpValue(PhpArray(std::move(groups)))));
            return std::optional<std::string>(std::string(result.to_php_string().bytes()));
        });
}

PhpValue Evaluator::eval_str_replace_arrays(std::string_view lower_name, std::span<const PhpValue> args) {
    if (args.size() < 3) return PhpValue();
    // The library's str_replace: a result that would pass the string size limit is
    // not built, and the call answers null; so does a call the run's work meter
    // stopped, as the run ends at its next step.
    auto out = builtins::str_replace_values(args[0], args[1], args[2], lower_name == "str_ireplace", nullptr,
                                            vm_.max_string_bytes);
    if (!out || run_work::stopped()) return PhpValue();
    return std::move(*out);
}

std::optional<std::pair<std::string, std::string>> strip_php_regex(std::string_view pattern) {
    if (pattern.empty()) return std::nullopt;
    char close = 0;
    switch (pattern.front()) {
    case '!': case '#': case '%': case '/': case '@': case '_': case '~':
        close = pattern.front();
        break;
    case '(':
        close = ')';
        break;
    case '{':
        close = '}';
        break;
    case '[':
        close = ']';
        break;
    default:
        return std::nullopt;
    }
    const std::string_view rest = pattern.substr(1);
    const std::size_t end = rest.rfind(close);
    if (end == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(rest.substr(0, end)), std::string(rest.substr(end + 1))};
}

// Each pass is charged to the run's work: once the run has stopped the answer is
// none, as at the limit.
std::optional<std::string> expand_backreferences(std::string_view replacement,
                                                 std::span<const std::string_view> captures, std::size_t max_bytes) {
    if (replacement.size() > max_bytes) return std::nullopt;
    if (!run_work::charge(replacement.size())) return std::nullopt;
    // Most replacements hold no reference: spare them the twenty passes.
    if (replacement.find_first_of("$\\") == std::string_view::npos) return std::string(replacement);
    std::string text(replacement);
    std::string next;
    for (int n = 9; n >= 0; --n) {
        const std::string_view capture =
            static_cast<std::size_t>(n) < captures.size() ? captures[static_cast<std::size_t>(n)] : std::string_view();
        for (const char marker : {'$', '\\'}) {
            const char reference[2] = {marker, static_cast<char>('0' + n)};
            const std::string_view ref(reference, 2);
            // A capture holding references is expanded again for the lower groups:
            // measure the result before building it, so that nesting cannot grow it
            // past the limit.
            std::size_t hits = 0;
            builtins::WalkCharge counting;
            if (!counting.at(0)) return std::nullopt;
            for (std::size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, at + 2)) {
                ++hits;
                if (!counting.at(at + hits * REFERENCE_UNITS)) return std::nullopt;
            }
            (void)run_work::charge(text.size());
            if (hits == 0) continue;
            if (capture.size() > 2 && (capture.size() - 2) > (max_bytes - text.size()) / hits) return std::nullopt;
            next.clear();
            next.reserve(text.size() - 2 * hits + hits * capture.size());
            builtins::WalkCharge building;
            std::size_t pos = 0;
            std::size_t done = 0;
            for (std::size_t at = text.find(ref); at != std::string::npos; at = text.find(ref, pos)) {
                if (!building.at(pos + next.size() + ++done * REFERENCE_UNITS)) return std::nullopt;
                next.append(text, pos, at - pos);
                next.append(capture);
                pos = at + 2;
            }
            next.append(text, pos);
            text.swap(next);
        }
    }
    return text;
}

}  // namespace php_vm::evaluator

namespace php_vm {

std::shared_ptr<const pcre2_utils::Pcre2Code> PhpVm::get_pcre(std::string_view pattern, bool caseless, bool multiline,
                                                              bool dot_all) {
    // The flags follow a NUL byte: the last NUL of a key separates them, so the
    // pattern "ai" and the caseless pattern "a" never share an entry.
    std::string key(pattern);
    key.push_back('\0');
    if (caseless) key.push_back('i');
    if (multiline) key.push_back('m');
    if (dot_all) key.push_back('s');
    if (auto hit = pcre_cache.find(key)) return hit;
    // PCRE2 compiles in one go: charged before it starts, so a run that has stopped
    // compiles nothing more (the pattern reads as one that does not compile).
    if (!run_work::charge(evaluator::PCRE_SEARCH_UNITS + evaluator::PCRE_COMPILE_UNITS_PER_BYTE * pattern.size()))
        return nullptr;
    // The memory it takes is looked for before it starts, the cache making room for
    // it first; a pattern the run has no room to compile reads as one that does not
    // compile, and the run goes on.
    const std::size_t compile_bytes =
        evaluator::PCRE_PARSE_BYTES_PER_BYTE * pattern.size() + evaluator::PCRE_PROGRAM_MAX_BYTES;
    pcre_cache.make_room(key.size(), compile_bytes);
    if (compile_bytes > run_memory::room()) return nullptr;
    auto compiled = pcre2_utils::Pcre2Code::create(pattern, caseless, multiline, dot_all, false);
    if (!compiled) return nullptr;
    if (pcre_cache.size() >= decltype(pcre_cache)::MAX_ENTRIES) {
        pcre_cache.clear();
        allocator_runtime::glibc_malloc_trim_rate_limited();
    }
    auto shared = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*compiled));
    // The program, and its machine code when it has any.
    std::size_t jit_bytes = 0;
    if (pcre2_pattern_info(shared->raw(), PCRE2_INFO_JITSIZE, &jit_bytes) != 0) jit_bytes = 0;
    (void)pcre_cache.keep(std::move(key), shared, shared->memory_bytes() + jit_bytes);
    return shared;
}

}  // namespace php_vm
