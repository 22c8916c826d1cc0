// Files, directories, streams and array pointers of the fake host. The only file a
// script can read is itself (any path ending in "/file.php"), served from the source
// slot; it and its directory are the only paths that exist; one fake read stream
// walks that text; every other file, directory or disk call answers a fixed value and
// does nothing. No path here reaches the system.

#include <algorithm>
#include <cstdint>

#include "php_vm/builtins/files.hpp"
#include "php_vm/builtins/state.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

constexpr std::string_view SCRIPT_SUFFIX = "/file.php";
// The script's directory (the fake __DIR__), which is also the temp and the working
// directory.
constexpr std::string_view SCRIPT_DIR = "/tmp";
// Bytes of the script counted between two charges to the run's work meter
// (run_work.hpp): some microseconds of work.
constexpr std::size_t SCRIPT_WINDOW = 16 * 1024;
constexpr double DISK_TOTAL_BYTES = 10737418240.0;
constexpr double DISK_FREE_BYTES = 1073741824.0;

// Whether the path names the script itself (bytes, case-sensitive).
bool is_script_path(const PhpValue& path) { return path.to_php_string().bytes().ends_with(SCRIPT_SUFFIX); }

// The stream handle is the integer 1 itself: not "1", 1.0 or true.
bool is_handle(Args args) { return !args.empty() && args[0].is_int() && args[0].int_value() == 1; }

// The script source, when the first argument names the script and the slot is full.
std::optional<PhpString> script_at(Args args) {
    if (args.empty() || !is_script_path(args[0])) return std::nullopt;
    return state::script_source();
}

// What the first argument names in the fake host. The script exists wherever it can be
// read, so that a script testing for its own file before it unpacks meets the answer
// of a real host; every other path stays missing.
enum class Entry : std::uint8_t { Missing, Script, ScriptDir };

Entry entry_at(Args args) {
    if (args.empty()) return Entry::Missing;
    const PhpString path = args[0].to_php_string();
    const std::string_view bytes = path.bytes();
    if (bytes.ends_with(SCRIPT_SUFFIX)) return state::script_source() ? Entry::Script : Entry::Missing;
    const bool dir = bytes.starts_with(SCRIPT_DIR) && (bytes.size() == SCRIPT_DIR.size() ||
                                                       (bytes.size() == SCRIPT_DIR.size() + 1 && bytes.back() == '/'));
    return dir ? Entry::ScriptDir : Entry::Missing;
}

PhpValue bytes_value(std::string_view bytes) { return PhpValue::from_bytes(bytes); }

}  // namespace

BuiltinResult builtin_file(Args args) {
    PhpArray lines;
    const auto source = script_at(args);
    if (!source) return PhpValue(std::move(lines));
    const std::string_view text = source->bytes();
    // Counted before any entry is made: more lines than an array may hold is a call
    // the library does not handle.
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += SCRIPT_WINDOW) {
        const std::string_view window = text.substr(at, SCRIPT_WINDOW);
        if (!run_work::charge(window.size())) return std::nullopt;
        count += static_cast<std::uint64_t>(std::count(window.begin(), window.end(), '\n'));
    }
    if (!text.empty() && text.back() != '\n') ++count;
    if (count > vm_builtin_limits().max_array_entries) return std::nullopt;
    auto& map = lines.as_mut_map();
    map.reserve(count);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        // The line's search and copy.
        if (!run_work::charge_entries(1, 2 * (end - start))) return std::nullopt;
        map.push(bytes_value(text.substr(start, end - start)));
        start = end;
    }
    return PhpValue(std::move(lines));
}

BuiltinResult builtin_fread(Args args) {
    if (!is_handle(args)) return PhpValue::from_bool(false);
    const auto source = state::script_source();
    if (!source) return PhpValue::from_bool(false);
    const std::int64_t wanted = args.size() > 1 ? args[1].to_int() : 0;
    const std::uint64_t length = wanted > 0 ? static_cast<std::uint64_t>(wanted) : 0;
    const std::uint64_t position = state::file_pointer();
    const std::uint64_t size = source->size();
    const std::uint64_t end = std::min(position > UINT64_MAX - length ? UINT64_MAX : position + length, size);
    if (end <= position) return PhpValue(PhpString::empty());
    if (end - position > vm_builtin_limits().max_string_len) return std::nullopt;
    if (!run_work::charge(end - position)) return std::nullopt;
    state::set_file_pointer(end);
    return bytes_value(source->bytes().substr(position, end - position));
}

BuiltinResult builtin_fseek(Args args) {
    if (!is_handle(args)) return PhpValue::from_int(-1);
    const auto source = state::script_source();
    if (!source) return PhpValue::from_int(-1);
    const std::int64_t offset = args.size() > 1 ? args[1].to_int() : 0;
    const std::int64_t whence = args.size() > 2 ? args[2].to_int() : 0;
    // Positions come from here only and are never negative, so they fit a signed value.
    const auto current = static_cast<std::int64_t>(state::file_pointer());
    std::int64_t target = current;
    switch (whence) {
        case 0: target = offset; break;
        case 1: target = checked_int::wrapping_add(current, offset); break;
        case 2: target = checked_int::wrapping_add(static_cast<std::int64_t>(source->size()), offset); break;
        default: break;
    }
    state::set_file_pointer(target < 0 ? 0 : static_cast<std::uint64_t>(target));
    state::set_fseek_called(true);
    return PhpValue::from_int(0);
}

BuiltinResult builtin_stream_get_contents(Args args) {
    if (!is_handle(args) || !state::fseek_called()) return PhpValue(PhpString::empty());
    const auto source = state::script_source();
    if (!source) return PhpValue(PhpString::empty());
    const std::uint64_t position = state::file_pointer();
    if (position >= source->size()) return PhpValue(PhpString::empty());
    if (source->size() - position > vm_builtin_limits().max_string_len) return std::nullopt;
    if (!run_work::charge(source->size() - position)) return std::nullopt;
    state::set_file_pointer(source->size());
    return bytes_value(source->bytes().substr(position));
}

namespace {

// The index of the last slash or backslash.
std::size_t last_separator(std::string_view path) { return path.find_last_of("/\\"); }

std::string_view dirname_of(std::string_view path) {
    const auto at = last_separator(path);
    if (at == std::string_view::npos) return ".";
    return at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

std::string_view basename_of(std::string_view path) {
    const auto at = last_separator(path);
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

BuiltinResult builtin_pathinfo(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString path = args[0].to_php_string();
    // The searches for the separators and the dot, and the copies of the parts.
    if (!run_work::charge(4 * std::uint64_t{path.size()})) return std::nullopt;
    const std::string_view base = basename_of(path.bytes());
    PhpArray info;
    auto& map = info.as_mut_map();
    map.insert(PhpArrayKey::from_bytes("dirname"), bytes_value(dirname_of(path.bytes())));
    map.insert(PhpArrayKey::from_bytes("basename"), bytes_value(base));
    const auto dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        map.insert(PhpArrayKey::from_bytes("extension"), bytes_value(base.substr(dot + 1)));
        map.insert(PhpArrayKey::from_bytes("filename"), bytes_value(base.substr(0, dot)));
    } else {
        map.insert(PhpArrayKey::from_bytes("filename"), bytes_value(base));
    }
    return PhpValue(std::move(info));
}

namespace {

// The value at an array's position, or false past its end.
PhpValue value_at(const PhpArray& array, std::uint64_t position) {
    if (position >= array.size()) return PhpValue::from_bool(false);
    return array.map().entry_at(position).second;
}

// The array a pointer function walks: its first argument, when that is one.
const PhpArray* walked_array(Args args) { return args.empty() || !args[0].is_array() ? nullptr : &args[0].array(); }

}  // namespace

BuiltinResult builtin_current(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::from_bool(false);
    return value_at(*array, state::array_position(*array));
}

BuiltinResult builtin_key(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::null();
    const auto position = state::array_position(*array);
    if (position >= array->size()) return PhpValue::null();
    return key_value(array->map().entry_at(position).first);
}

BuiltinResult builtin_next(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::from_bool(false);
    return value_at(*array, state::advance_array_position(*array));
}

BuiltinResult builtin_prev(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::from_bool(false);
    return value_at(*array, state::step_back_array_position(*array));
}

BuiltinResult builtin_end(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::from_bool(false);
    if (array->is_empty()) {
        state::set_array_position(*array, 0);
        return PhpValue::from_bool(false);
    }
    return value_at(*array, state::set_array_position(*array, array->size() - 1));
}

BuiltinResult builtin_reset(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::from_bool(false);
    state::forget_array_position(*array);
    return value_at(*array, 0);
}

BuiltinResult builtin_each(Args args) {
    const PhpArray* array = walked_array(args);
    if (!array) return PhpValue::from_bool(false);
    const auto position = state::array_position(*array);
    if (position >= array->size()) return PhpValue::from_bool(false);
    const auto& [key, item] = array->map().entry_at(position);
    PhpArray pair;
    auto& map = pair.as_mut_map();
    map.insert(std::int64_t{1}, item);
    map.insert(state::value_str(), item);
    map.insert(std::int64_t{0}, key_value(key));
    map.insert(state::key_str(), key_value(key));
    state::advance_array_position(*array);
    return PhpValue(std::move(pair));
}

BuiltinResult builtin_file_get_contents(Args args) {
    if (auto source = script_at(args)) return PhpValue(std::move(*source));
    return PhpValue::from_bool(false);
}

BuiltinResult builtin_filesize(Args args) {
    if (auto source = script_at(args)) return PhpValue::from_int(static_cast<std::int64_t>(source->size()));
    return PhpValue::from_bool(false);
}

BuiltinResult builtin_fopen(Args) {
    state::set_file_pointer(0);
    state::set_fseek_called(false);
    return PhpValue::from_int(1);
}

BuiltinResult builtin_rewind(Args args) {
    if (is_handle(args)) state::set_file_pointer(0);
    return PhpValue::from_bool(true);
}

namespace {

// A part of the path in the first argument.
BuiltinResult path_part(Args args, std::string_view (*part)(std::string_view)) {
    if (args.empty()) return std::nullopt;
    const PhpString path = args[0].to_php_string();
    // The search for the last separator and the copy of a part.
    if (!run_work::charge(2 * std::uint64_t{path.size()})) return std::nullopt;
    return bytes_value(part(path.bytes()));
}

}  // namespace

BuiltinResult builtin_dirname(Args args) { return path_part(args, dirname_of); }
BuiltinResult builtin_basename(Args args) { return path_part(args, basename_of); }

BuiltinResult builtin_file_exists(Args args) { return PhpValue::from_bool(entry_at(args) != Entry::Missing); }
BuiltinResult builtin_is_file(Args args) { return PhpValue::from_bool(entry_at(args) == Entry::Script); }
BuiltinResult builtin_is_dir(Args args) { return PhpValue::from_bool(entry_at(args) == Entry::ScriptDir); }
BuiltinResult builtin_disk_total_space(Args) { return PhpValue::from_float(DISK_TOTAL_BYTES); }
BuiltinResult builtin_disk_free_space(Args) { return PhpValue::from_float(DISK_FREE_BYTES); }
BuiltinResult builtin_tempnam(Args) { return bytes_value("/tmp/php_vm_tmp"); }
BuiltinResult builtin_sys_get_temp_dir(Args) { return bytes_value(SCRIPT_DIR); }

}  // namespace php_vm::builtins
