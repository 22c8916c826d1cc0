/*
 * Runs a snippet in a fresh interpreter and copies out what tests examine, then renders values as
 * stable text. run_php() applies the limits before the run, collects globals and declared names in
 * a callback that is given the evaluator, and takes output and counters from the interpreter
 * afterwards, whether the run succeeded or failed. php_global_after() chains the run, the lookup
 * of one global and render().
 */
#include "support/php_run.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "php_vm/conversions.hpp"
#include "php_vm/eval/evaluator.hpp"

namespace support {

using php_vm::value::PhpValue;

PhpValue PhpRunResult::global(std::string_view name) const {
    const auto it = globals.find(std::string(name));
    return it == globals.end() ? PhpValue() : it->second;
}

std::string PhpRunResult::error_text() const { return result ? std::string() : result.error().to_string(); }

PhpRunResult run_php(std::string_view code, const PhpRunLimits& limits) {
    std::string source(code);
    // Any "<?" counts, even inside a string literal: a snippet such as echo '<?'; gets no tag and
    // must bring its own.
    if (source.find("<?") == std::string::npos) source = "<?php " + source;

    php_vm::PhpVm vm;
    vm.reset();
    vm.set_instruction_limit(limits.steps);
    vm.set_string_size_limit(limits.string_bytes);
    vm.set_array_entry_limit(limits.array_entries);
    vm.set_memory_limit(limits.memory_bytes);
    vm.set_eval_depth_limit(limits.eval_depth);
    // The shared deadline wins when both are given. The timeout becomes a fixed point in time
    // here, just before the run starts.
    if (limits.deadline) {
        vm.set_deadline(limits.deadline);
    } else if (limits.timeout) {
        vm.set_deadline(std::chrono::steady_clock::now() + *limits.timeout);
    }

    PhpRunResult run{.result = PhpValue()};
    run.result = vm.run(source, [&](const php_vm::evaluator::Evaluator& ev) {
        for (auto& [name, v] : php_vm::evaluator::global_variables(ev)) run.globals.emplace(std::move(name), std::move(v));
        run.functions = php_vm::evaluator::function_names(ev);
        run.classes = php_vm::evaluator::class_names(ev);
        // Sorted so that expectations do not depend on the order in which the names are listed.
        std::sort(run.functions.begin(), run.functions.end());
        std::sort(run.classes.begin(), run.classes.end());
    });
    // Copied because the interpreter is destroyed on return. A failed run keeps its output and
    // step count too.
    run.output = vm.output;
    run.output_buffers = vm.output_buffers;
    run.eval_strings = vm.eval_results;
    run.lambda_bodies = vm.lambda_bodies;
    run.globals_tables = vm.globals_tables;
    run.steps = vm.instruction_count;
    return run;
}

std::string php_global_after(std::string_view code, std::string_view name, const PhpRunLimits& limits) {
    const auto run = run_php(code, limits);
    if (!run.result) return "error: " + run.error_text();
    // A global that was never set renders as null, the same as one holding null.
    return render(run.global(name));
}

namespace {

// Escapes bytes, not characters: a two-byte UTF-8 "é" shows as \xc3\xa9. Spaces stay as they are,
// while quotes and backslashes get a backslash.
std::string render_bytes(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string render_at(const PhpValue& v, int depth) {
    // The outermost value has depth 0 and each array or object adds one, so depth 32 is still
    // shown. The cut also bounds the recursion.
    if (depth > 32) return "...";
    switch (v.kind()) {
    case PhpValue::Kind::Null: return "null";
    case PhpValue::Kind::Bool: return v.bool_value() ? "true" : "false";
    case PhpValue::Kind::Int: return std::to_string(v.int_value());
    case PhpValue::Kind::Float: return "float(" + php_vm::value::float_to_php_string(v.float_value()) + ")";
    case PhpValue::Kind::String: return render_bytes(v.string().bytes());
    case PhpValue::Kind::Array: {
        std::string out = "[";
        bool first = true;
        for (const auto& [key, element] : v.array().map()) {
            if (!first) out += ", ";
            first = false;
            out += key.is_int() ? std::to_string(key.as_int()) : render_bytes(key.as_str().bytes());
            out += " => " + render_at(element, depth + 1);
        }
        return out + "]";
    }
    case PhpValue::Kind::Object: {
        // Properties are listed by name, whatever order the object holds them in, whereas array
        // entries keep their order because it is part of the value. The map holds pointers into v,
        // so the values are not copied.
        std::map<std::string, const PhpValue*> sorted;
        for (const auto& [name, p] : v.object().properties) sorted.emplace(name, &p);
        std::string out = "Object(" + v.object().class_name + "){";
        bool first = true;
        for (const auto& [name, p] : sorted) {
            if (!first) out += ", ";
            first = false;
            out += render_bytes(name) + " => " + render_at(*p, depth + 1);
        }
        return out + "}";
    }
    case PhpValue::Kind::Closure: return "Closure";
    }
    return {};
}

}  // namespace

std::string render(const PhpValue& v) { return render_at(v, 0); }

}  // namespace support
