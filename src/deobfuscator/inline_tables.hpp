#pragma once
// deobfuscator::inline_tables: a readable version of a file that keeps its function
// names in a global string table and calls them through $GLOBALS['_name_'][N], made
// from what a sandbox run stored in those tables.
//
//   (void)vm.execute(file);
//   if (auto text = deobfuscator::inline_tables::resolve_inline_source(vm, file)) scan(*text);
//
// Reads only the interpreter it is given; any thread may call it. The fixed patterns
// are compiled once per process and shared.

#include <optional>
#include <string>
#include <string_view>

namespace php_vm {
class PhpVm;
}  // namespace php_vm

namespace deobfuscator::inline_tables {

// `source` (as UTF-8 text) with base64_decode calls on literals and lookups into the
// run's global string tables replaced by their texts, and the tables' definition
// lines dropped; none when nothing was replaced. The lookups together add at most
// the run's string size limit: those beyond stay as written.
std::optional<std::string> resolve_inline_source(const php_vm::PhpVm& vm, std::string_view source);

}  // namespace deobfuscator::inline_tables
