#include "deobfuscator/helpers/delegation.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/run_work.hpp"

namespace deobfuscator::helpers::delegation {

namespace {

// Read at the two ends of a delegated call; the decoders' loops charge the run's work
// meter (php_vm/run_work.hpp), which reads the deadline for them.
bool run_stopped() {
    if (php_vm::run_work::stopped()) return true;
    const auto deadline = php_vm::builtins::vm_deadline();
    return deadline && std::chrono::steady_clock::now() > *deadline;
}

}  // namespace

std::optional<php_vm::value::PhpValue> delegate_to_safe_exec(std::string_view name,
                                                             std::span<const php_vm::value::PhpValue> args) {
    using php_vm::value::PhpString;
    using php_vm::value::PhpValue;
    // The name first: most names asked about are none of the decoders', and need no
    // clock read to be turned away.
    if (!safe_exec::convert_to_safe_func(name)) return std::nullopt;
    if (run_stopped()) return std::nullopt;

    // The strings are held for the call; the executor reads their bytes in place.
    std::vector<PhpString> strings;
    strings.reserve(args.size());
    for (const PhpValue& arg : args) strings.push_back(arg.to_php_string());
    std::vector<std::string_view> views;
    views.reserve(strings.size());
    for (const PhpString& s : strings) views.push_back(s.bytes());

    auto result = safe_exec::execute_bytes(name, views);
    // A decoder that the run stopped, or that ran past the deadline, answers not
    // handled, whatever it made of its work.
    if (run_stopped()) return std::nullopt;
    if (!result) return PhpValue::from_bool(false);
    return PhpValue(PhpString(std::move(*result)));
}

}  // namespace deobfuscator::helpers::delegation
