#pragma once
// The library's per-thread run state beyond what builtins.hpp offers callers: the
// fake read stream and the internal pointers of arrays, used by the file and array
// pointer arms. set_vm_deadline empties all of it.
//
// Every access is short and complete before any other library function runs: the
// library is re-entered on one thread, so no reference into this state is held
// across a call.
//
// Threads: every item exists once per thread.

#include <cstdint>
#include <optional>

#include "php_vm/value.hpp"

namespace php_vm::builtins::state {

// The script source as a PHP string: made from the source slot on first use in a
// run and shared by every read after it; none while the slot is empty.
std::optional<value::PhpString> script_source();

// The read position of the fake stream over the script source.
std::uint64_t file_pointer() noexcept;
void set_file_pointer(std::uint64_t position) noexcept;
// Whether fseek succeeded on the fake stream since it was last opened.
bool fseek_called() noexcept;
void set_fseek_called(bool called) noexcept;

// The internal pointer of an array, keyed by its shared storage: every handle that
// shares the storage shares the pointer, and a copy made by a write starts at 0.
// An array that has no entry reads 0; reading never creates one. The writers answer
// the new position, and keep none for an array no other handle shares: it cannot be
// seen again once the call returns.
std::uint64_t array_position(const value::PhpArray& array);
std::uint64_t set_array_position(const value::PhpArray& array, std::uint64_t position);
// Adds 1 (no upper bound).
std::uint64_t advance_array_position(const value::PhpArray& array);
// Subtracts 1 unless the position is 0.
std::uint64_t step_back_array_position(const value::PhpArray& array);
// Removes the entry: the position reads 0 again.
void forget_array_position(const value::PhpArray& array);

// The strings "key" and "value" that `each` puts in every result, made once per thread.
const value::PhpString& key_str();
const value::PhpString& value_str();

}  // namespace php_vm::builtins::state
