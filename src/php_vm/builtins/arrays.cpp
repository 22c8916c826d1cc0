// The array family: counting, ranges, searching, padding, sums, key lookups, the
// set-like operations and the merges.
#include "php_vm/builtins/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

using value::ArrayMap;
using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

namespace {

// range never builds more than this, whatever the run's limit.
constexpr std::uint64_t RANGE_MAX_ELEMENTS = 100'000;

// Every loop below charges the run's work meter per entry it visits (run_work.hpp),
// beside the bytes its strings cost, and answers not handled once the meter stops.
bool arrays_visit(std::uint64_t bytes = 0) { return run_work::charge_entries(1, bytes); }

PhpValue array_result(ArrayMap map) { return PhpValue(PhpArray(std::move(map))); }
PhpValue empty_array() { return PhpValue(PhpArray()); }

// Null covers both a missing argument and one that is not an array, so callers test one pointer.
// The pointer looks into args and must not outlive the call's arguments.
const PhpArray* array_arg(Args args, std::size_t i) {
    return i < args.size() && args[i].is_array() ? &args[i].array() : nullptr;
}

std::uint64_t entry_limit() { return vm_builtin_limits().max_array_entries; }


// One value made from each entry, in order, under the keys 0, 1, ...; not handled when
// the run has not the memory for the list.
template <class F>
BuiltinResult renumbered(const PhpArray& array, F make) {
    // The memory question comes before reserve, so a refused list never allocates its storage.
    if (!memory_for_array(array.size())) return std::nullopt;
    ArrayMap out;
    out.reserve(array.size());
    for (const auto& entry : array.map()) {
        if (!arrays_visit()) return std::nullopt;
        out.push(make(entry));
    }
    return array_result(std::move(out));
}

// |x| as an unsigned number, PHP_INT_MIN included.
std::uint64_t magnitude(std::int64_t x) {
    // Negating PHP_INT_MIN directly would overflow. Adding 1 first keeps the negation in range,
    // and the 1 is put back in unsigned arithmetic: -3 becomes -(-2) = 2, then 3, and PHP_INT_MIN
    // becomes 2^63.
    return x < 0 ? static_cast<std::uint64_t>(-(x + 1)) + 1 : static_cast<std::uint64_t>(x);
}

// An array built entry by entry that refuses to pass the run's array-entry limit.
class BoundedBuilder {
public:
    // The expected size is only a hint and is cut to the limit, so a huge estimate cannot reserve
    // more than the builder may hold. The limit is read once, when the builder is made.
    explicit BoundedBuilder(std::uint64_t expected) : limit_(entry_limit()) {
        map_.reserve(static_cast<std::size_t>(std::min(expected, limit_)));
    }
    // False once the result would hold more entries than the limit allows, or the
    // run's work meter has stopped.
    bool insert(PhpArrayKey key, PhpValue v) {
        // The entry goes in before the size is checked, so after a false answer the map may hold
        // one entry too many and the caller must give the builder up. Overwriting a key that is
        // already there does not grow the map and still passes at the limit.
        map_.insert(std::move(key), std::move(v));
        return map_.size() <= limit_ && arrays_visit();
    }
    // Numbers entries from its own counter, which insert does not advance. A caller that mixes the
    // two must not hand insert integer keys that append will also use; array_merge does this by
    // sending integer-keyed entries to append.
    bool append(PhpValue v) { return insert(PhpArrayKey(next_++), std::move(v)); }
    ArrayMap& map() { return map_; }
    // Moves the map out, so this is the last call to make on a builder.
    PhpValue take() { return array_result(std::move(map_)); }

private:
    std::uint64_t limit_;
    ArrayMap map_;
    std::int64_t next_ = 0;
};

// What a value's string costs in a set of strings: its copy, its hash and the
// comparison with an equal entry.
bool arrays_visit_text(const PhpString& text) { return arrays_visit(3 * text.size()); }

// The bytes of every value's string conversion, for the set-like operations; none
// once the run's work meter stops.
std::optional<std::unordered_set<std::string>> string_set(const PhpArray& array) {
    std::unordered_set<std::string> set;
    set.reserve(array.size());
    for (const auto& [key, v] : array.map()) {
        const PhpString text = v.to_php_string();
        if (!arrays_visit_text(text)) return std::nullopt;
        set.emplace(text.bytes());
    }
    return set;
}

// Found keeps the entries of the first array that also occur in the second (intersect); Missing
// keeps the others (diff).
enum class Keep : unsigned char { Found, Missing };

// Turns the second array into a set of strings once, then tests each entry of the first against
// it, instead of comparing every pair. Kept entries retain their keys and order. The diff of [1,
// "1", 2] and ["1"] is [2 => 2], since both 1 and "1" convert to the same text.
BuiltinResult filter_by_strings(Args args, Keep keep) {
    const PhpArray* a = array_arg(args, 0);
    const PhpArray* b = array_arg(args, 1);
    if (args.size() < 2 || !a || !b) return std::nullopt;
    const auto texts = string_set(*b);
    if (!texts) return std::nullopt;
    ArrayMap out;
    for (const auto& [key, v] : a->map()) {
        const PhpString text = v.to_php_string();
        if (!arrays_visit_text(text)) return std::nullopt;
        const bool found = texts->contains(std::string(text.bytes()));
        // Both sides are booleans: with Found an entry stays when the lookup hit, with Missing
        // when it did not.
        if (found == (keep == Keep::Found)) out.insert(key, v);
    }
    return array_result(std::move(out));
}

// Compares keys alone and never looks at the values. The second array's own map answers each
// lookup, so no set has to be built as in filter_by_strings.
BuiltinResult filter_by_keys(Args args, Keep keep) {
    const PhpArray* a = array_arg(args, 0);
    const PhpArray* b = array_arg(args, 1);
    if (args.size() < 2 || !a || !b) return std::nullopt;
    ArrayMap out;
    for (const auto& [key, v] : a->map()) {
        if (!arrays_visit()) return std::nullopt;
        if (b->map().contains(key) == (keep == Keep::Found)) out.insert(key, v);
    }
    return array_result(std::move(out));
}

BuiltinResult array_key_exists(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpArray* array = array_arg(args, 1);
    if (!array) return PhpValue::from_bool(false);
    const PhpValue& k = args[0];
    // Starts empty because the key is made from the value's kind. Each case that breaks out of the
    // switch fills it and the others return, so the dereference after the switch always has a key.
    // Null looks up the empty string; true and false look up 1 and 0.
    std::optional<PhpArrayKey> key;
    switch (k.kind()) {
        case PhpValue::Kind::Null: key = PhpArrayKey(PhpString::empty()); break;
        case PhpValue::Kind::Bool: key = PhpArrayKey(std::int64_t{k.bool_value() ? 1 : 0}); break;
        case PhpValue::Kind::Int: key = PhpArrayKey(k.int_value()); break;
        case PhpValue::Kind::Float: key = PhpArrayKey(checked_int::float_to_int_saturating(k.float_value())); break;
        case PhpValue::Kind::String: key = PhpArrayKey(k.string()); break;
        default: return PhpValue::from_bool(false);
    }
    return PhpValue::from_bool(array->map().contains(*key));
}

// Subtracts 1 for the array argument itself: an array of 2 entries pushed with 2 values has
// args.size() 3 and gives 2 + 3 - 1 = 4. A non-null array means at least one argument, so the
// subtraction cannot wrap below zero.
BuiltinResult array_push_count(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return PhpValue::null();
    // The count the PHP function answers once the values are in; nothing is added.
    return PhpValue::from_int(static_cast<std::int64_t>(array->size() + args.size() - 1));
}

BuiltinResult edge_key(Args args, bool last) {
    const PhpArray* array = array_arg(args, 0);
    // The empty check also protects the index below, where size() - 1 would wrap round to a huge
    // number.
    if (!array || array->is_empty()) return PhpValue::null();
    return key_value(array->map().entry_at(last ? array->size() - 1 : 0).first);
}

// Multiplies as doubles and hands back an integer when the result is whole: [2, 3] gives int 6,
// [0.5, 0.5] gives float 0.25, and an empty array gives int 1 from the starting value.
BuiltinResult array_product(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return PhpValue::from_int(0);
    double product = 1.0;
    for (const auto& [key, v] : array->map()) {
        if (!arrays_visit()) return std::nullopt;
        product *= v.to_float();
    }
    // 2^63 is integral but no 64-bit integer: it stays a float.
    constexpr double TWO_63 = 9223372036854775808.0;
    // The range test must hold before the cast, because converting a double outside the 64-bit
    // range is undefined behaviour. Infinity fails the range and NaN fails each comparison, so
    // both are returned as floats.
    if (product >= -TWO_63 && product < TWO_63 && product == std::trunc(product))
        return PhpValue::from_int(static_cast<std::int64_t>(product));
    return PhpValue::from_float(product);
}

BuiltinResult array_count_values(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return std::nullopt;
    // Keyed by the bytes, so distinct binary strings are counted apart; the order is
    // that of first occurrence, which keeps a run deterministic.
    ArrayMap out;
    for (const auto& [key, v] : array->map()) {
        if (!arrays_visit()) return std::nullopt;
        const PhpString text = v.to_php_string();
        // The map stores only integers made here, so int_value is valid on a hit. The count is
        // changed in place, which leaves the entry at the position of its first occurrence.
        if (PhpValue* count = out.find_str(text.bytes())) {
            *count = PhpValue::from_int(count->int_value() + 1);
        } else {
            out.insert(PhpArrayKey(text), PhpValue::from_int(1));
        }
    }
    return array_result(std::move(out));
}

// Uses the values of the first argument as keys. Values with the same string conversion fall on
// one entry, so the result can be shorter than the input and the reserved size is an upper bound.
// Without a second argument every key gets null.
BuiltinResult array_fill_keys(Args args) {
    const PhpArray* keys = array_arg(args, 0);
    if (!keys) return empty_array();
    // The limit is checked on the input's size, before duplicates fold together, so an oversized
    // input is refused even if few distinct keys would remain.
    if (keys->size() > entry_limit()) return std::nullopt;
    if (!memory_for_array(keys->size())) return std::nullopt;
    const PhpValue fill = args.size() > 1 ? args[1] : PhpValue::null();
    ArrayMap out;
    out.reserve(keys->size());
    for (const auto& [key, v] : keys->map()) {
        if (!arrays_visit()) return std::nullopt;
        out.insert(PhpArrayKey(v.to_php_string()), fill);
    }
    return array_result(std::move(out));
}

// Only the null callback is answered, and then the second argument comes back unchanged. With any
// other callback the call is not handled, since nothing here runs PHP functions.
BuiltinResult array_map_null(Args args) {
    if (args.size() < 2 || !args[0].is_null()) return std::nullopt;
    return args[1];
}

// The searches shared by in_array and array_search: the first entry whose value the
// needle loosely equals; end() when none does; none once the run's work meter stops.
std::optional<ArrayMap::const_iterator> find_loose(const PhpValue& needle, const PhpArray& haystack) {
    const ArrayMap& map = haystack.map();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!arrays_visit()) return std::nullopt;
        if (needle.eq_loose(it->second)) return it;
    }
    return map.end();
}

// One level of array_merge_recursive: the values still to merge into `out`, and where
// its result goes in the level above.
struct MergeLevel {
    // Owned values, not references: a child level is built from an entry of its parent's `out`,
    // and that entry is replaced once the child is done.
    std::vector<PhpValue> sources;
    std::size_t source = 0;
    // Position inside the current source. It survives while a child level runs, so the parent
    // resumes where it stopped.
    std::size_t entry = 0;
    ArrayMap out;
    // The next integer key of this level. Integer keys of the sources are dropped and handed out
    // afresh from here, across all its sources.
    std::int64_t counter = 0;
    // Empty only for the bottom level, whose result is the answer of the whole call.
    std::optional<PhpArrayKey> parent_key;
};

// E (an array) with V appended under the integer key E's entry count, as PHP 7's merge
// did; when E already uses that key, after its largest integer key, so no entry is lost.
PhpValue append_to_copy(const PhpArray& e, PhpValue v) {
    PhpArray copy = e;
    ArrayMap& map = copy.as_mut_map();
    const auto count = static_cast<std::int64_t>(map.size());
    if (!map.contains(PhpArrayKey(count))) {
        map.insert(PhpArrayKey(count), std::move(v));
    } else {
        map.push(std::move(v));
    }
    return PhpValue(std::move(copy));
}

}  // namespace

// Looks at the top level only, so a nested array counts as one entry. Null counts 0 and any other
// value that is not an array counts 1.
BuiltinResult builtin_count(Args args) {
    if (args.empty()) return std::nullopt;
    if (args[0].is_null()) return PhpValue::from_int(0);
    if (args[0].is_array()) return PhpValue::from_int(static_cast<std::int64_t>(args[0].array().size()));
    return PhpValue::from_int(1);
}

// The direction comes from the two bytes and not from the sign of the step: 'a' to 'e' with step 2
// or -2 gives a, c, e, and 'e' to 'a' gives e, c, a. The result never holds more than 256 entries.
PhpValue char_range(unsigned char a, unsigned char b, std::int64_t step) {
    const unsigned stride = static_cast<unsigned>(magnitude(step) & 0xFF);
    ArrayMap out;
    // A step whose low eight bits are zero, such as 256, leaves a stride of 0, and the loops below
    // would never advance.
    if (stride == 0) return array_result(std::move(out));
    auto push = [&](int c) {
        const char byte = static_cast<char>(c);
        out.push(PhpValue::from_bytes(std::string_view(&byte, 1)));
    };
    if (a <= b) {
        // The counter is an int because a byte would wrap from 255 to 0 and never pass an end of
        // 255; going down, it must likewise be able to fall below 0.
        for (int c = a; c <= b; c += static_cast<int>(stride)) push(c);
    } else {
        for (int c = a; c >= b; c -= static_cast<int>(stride)) push(c);
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_range(Args args) {
    if (args.size() < 2) return std::nullopt;
    std::int64_t step = 1;
    if (args.size() > 2) {
        if (args[2].is_null()) return std::nullopt;
        step = args[2].to_int();
        // A zero step would never reach the end and would divide by zero below.
        if (step == 0) return std::nullopt;
    }
    if (args[0].is_string() && args[1].is_string() && args[0].string().size() == 1 && args[1].string().size() == 1)
        return char_range(args[0].string()[0], args[1].string()[0], step);
    const std::int64_t start = args[0].to_int();
    const std::int64_t end = args[1].to_int();
    if (step > 0 ? start > end : start < end) return empty_array();
    // The check above has put start and end in the right order, so the unsigned difference is the
    // true distance even when a signed one would overflow: PHP_INT_MIN to PHP_INT_MAX gives 2^64 -
    // 1.
    const std::uint64_t span = step > 0 ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start)
                                        : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(end);
    const std::uint64_t limit = std::min(RANGE_MAX_ELEMENTS, entry_limit());
    const std::uint64_t steps = span / magnitude(step);
    // One more element than steps: from 0 to 10 by 3 the span is 10, steps is 3 and the four
    // values are 0, 3, 6, 9. Testing steps against the limit first avoids adding 1 to 2^64 - 1,
    // which would wrap to 0. A longer range is cut to the limit, not refused.
    const std::uint64_t count = steps >= limit ? limit : steps + 1;
    if (!memory_for_array(static_cast<std::size_t>(count))) return std::nullopt;
    ArrayMap out;
    out.reserve(static_cast<std::size_t>(count));
    std::int64_t v = start;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (!arrays_visit()) return std::nullopt;
        out.push(PhpValue::from_int(v));
        // The step past the last element may leave the 64-bit range, for instance when the end is
        // PHP_INT_MAX. Each counted element lies between start and end, so leaving the loop here
        // loses none.
        const auto next = checked_int::checked_add(v, step);
        if (!next) break;
        v = *next;
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_in_array(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpArray* haystack = array_arg(args, 1);
    if (!haystack) return PhpValue::from_bool(false);
    const auto found = find_loose(args[0], *haystack);
    // A stopped meter is not the same as "not found": answering false here would claim a search
    // that was never finished.
    if (!found) return std::nullopt;
    return PhpValue::from_bool(*found != haystack->map().end());
}

BuiltinResult builtin_array_search(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpArray* haystack = array_arg(args, 1);
    if (!haystack) return PhpValue::from_bool(false);
    const auto found = find_loose(args[0], *haystack);
    if (!found) return std::nullopt;
    // A missing needle gives false while a hit on the first entry of a list gives the key 0, so
    // the two differ in type.
    if (*found == haystack->map().end()) return PhpValue::from_bool(false);
    return key_value((*found)->first);
}

BuiltinResult builtin_array_pad(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return empty_array();
    if (args.size() < 2) return std::nullopt;
    const std::int64_t size = args[1].to_int();
    const std::uint64_t n = array->size();
    // The magnitude of PHP_INT_MIN is 2^63, one more than a signed 64-bit integer holds, and the
    // target size is cast to signed below.
    const std::uint64_t m = std::min<std::uint64_t>(magnitude(size), static_cast<std::uint64_t>(checked_int::I64_MAX));
    // An array already long enough comes back as it is, keys included, before any limit or memory
    // check.
    if (n >= m) return args[0];
    // The padded result, not only the growth, must fit the limit.
    if (m > entry_limit()) return std::nullopt;
    if (!memory_for_array(static_cast<std::size_t>(m))) return std::nullopt;
    const PhpValue pad = args.size() > 2 ? args[2] : PhpValue::null();
    const auto pads = static_cast<std::int64_t>(m - n);
    ArrayMap out;
    out.reserve(static_cast<std::size_t>(m));
    // The whole result is known: charged at once.
    if (!run_work::charge_entries(m)) return std::nullopt;
    // A negative size pads on the left and renumbers everything: [a, b] padded to -4 has pads on 0
    // and 1, a on 2 and b on 3. A positive size keeps the existing keys and pads on the keys n to
    // m - 1.
    if (size < 0) {
        for (std::int64_t k = 0; k < pads; ++k) out.insert(PhpArrayKey(k), pad);
        std::int64_t k = pads;
        for (const auto& [key, v] : array->map()) out.insert(PhpArrayKey(k++), v);
    } else {
        for (const auto& [key, v] : array->map()) out.insert(key, v);
        // A key already present takes the pad value where it stands.
        for (auto k = static_cast<std::int64_t>(n); k < static_cast<std::int64_t>(m); ++k)
            out.insert(PhpArrayKey(k), pad);
    }
    return array_result(std::move(out));
}

// Answers the value PHP's function would remove, the last in the array's order and not the one
// with the largest key. The argument is read only, so taking the entry out is not done here.
BuiltinResult builtin_array_pop(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array || array->is_empty()) return PhpValue::null();
    return array->map().entry_at(array->size() - 1).second;
}

BuiltinResult builtin_array_sum(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpArray* array = array_arg(args, 0);
    if (!array) return PhpValue::from_int(0);
    // Integers and floats are summed apart and joined once at the end, so the integer part is not
    // rounded along the way: [1, 2.5, 3] keeps 4 and 2.5 and gives 6.5. Without a float value the
    // answer stays an integer.
    std::int64_t int_sum = 0;
    double float_sum = 0.0;
    bool saw_float = false;
    for (const auto& [key, v] : array->map()) {
        if (!arrays_visit()) return std::nullopt;
        if (v.is_float()) {
            float_sum += v.float_value();
            saw_float = true;
        } else {
            int_sum = checked_int::wrapping_add(int_sum, v.to_int());
        }
    }
    if (saw_float) return PhpValue::from_float(static_cast<double>(int_sum) + float_sum);
    return PhpValue::from_int(int_sum);
}

BuiltinResult builtin_array_keys(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return std::nullopt;
    return renumbered(*array, [](const ArrayMap::Entry& e) { return key_value(e.first); });
}

BuiltinResult builtin_array_values(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return std::nullopt;
    return renumbered(*array, [](const ArrayMap::Entry& e) { return e.second; });
}

// Values that are neither integers nor strings cannot become keys and are skipped. When a value
// repeats, the later key wins: ["a" => 1, "b" => 1] gives [1 => "b"].
BuiltinResult builtin_array_flip(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return std::nullopt;
    if (!memory_for_array(array->size())) return std::nullopt;
    ArrayMap out;
    out.reserve(array->size());
    for (const auto& [key, v] : array->map()) {
        if (!arrays_visit()) return std::nullopt;
        if (v.is_int()) {
            out.insert(PhpArrayKey(v.int_value()), key_value(key));
        } else if (v.is_string()) {
            out.insert(PhpArrayKey(v.string()), key_value(key));
        }
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_reverse(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return std::nullopt;
    if (!memory_for_array(array->size())) return std::nullopt;
    ArrayMap out;
    out.reserve(array->size());
    // Counts from size down to 1 and reads i - 1, because an unsigned index that ran down to 0
    // could not go below it to end the loop. All keys are renumbered, string keys included.
    for (std::size_t i = array->size(); i > 0; --i) {
        if (!arrays_visit()) return std::nullopt;
        out.push(array->map().entry_at(i - 1).second);
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_unique(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array) return std::nullopt;
    // Compared by their bytes: strings that differ only in invalid UTF-8 stay apart.
    std::unordered_set<std::string> seen;
    seen.reserve(array->size());
    ArrayMap out;
    for (const auto& [key, v] : array->map()) {
        const PhpString text = v.to_php_string();
        if (!arrays_visit_text(text)) return std::nullopt;
        // emplace reports whether the text was new, so the first entry of each text stays under
        // its own key: [4, "4", 3] keeps 4 on key 0 and 3 on key 2.
        if (seen.emplace(text.bytes()).second) out.insert(key, v);
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_shift(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (!array || array->is_empty()) return PhpValue::null();
    return array->map().entry_at(0).second;
}

BuiltinResult builtin_array_slice(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (args.size() < 2 || !array) return std::nullopt;
    const auto count = static_cast<std::int64_t>(array->size());
    const std::int64_t offset = args[1].to_int();
    // A negative offset counts from the end and is cut to the start: with 5 entries, -2 starts at
    // 3 and -9 at 0. An offset beyond the array becomes count, which leaves nothing to copy.
    const std::int64_t start =
        offset >= 0 ? std::min(offset, count) : std::max<std::int64_t>(checked_int::saturating_add(count, offset), 0);
    std::int64_t end = count;
    if (args.size() > 2) {
        const std::int64_t length = args[2].to_int();
        // A negative length stops that many entries before the end: with 5 entries, offset 1 and
        // length -1, end is 4 and entries 1 to 3 are copied. Saturating addition keeps extreme
        // lengths from overflowing, and an end before start simply skips the loop.
        end = length >= 0 ? std::min(count, checked_int::saturating_add(start, length))
                          : std::max<std::int64_t>(checked_int::saturating_add(count, length), 0);
    }
    ArrayMap out;
    for (std::int64_t i = start; i < end; ++i) {
        if (!arrays_visit()) return std::nullopt;
        out.push(array->map().entry_at(static_cast<std::size_t>(i)).second);
    }
    return array_result(std::move(out));
}

// Answers the entries that are cut out, renumbered from 0. The array argument itself stays as it
// was.
BuiltinResult builtin_array_splice(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (args.size() < 3 || !array) return std::nullopt;
    const auto count = static_cast<std::int64_t>(array->size());
    const std::int64_t offset = args[1].to_int();
    const std::int64_t length = args[2].to_int();
    ArrayMap out;
    if (length == 0 || offset < 0 || offset >= count) return array_result(std::move(out));
    const std::int64_t end = length < 0 ? count : checked_int::piece_end(offset, length, count);
    for (std::int64_t i = offset; i < end; ++i) {
        if (!arrays_visit()) return std::nullopt;
        out.push(array->map().entry_at(static_cast<std::size_t>(i)).second);
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_merge(Args args) {
    std::uint64_t total = 0;
    for (const auto& a : args)
        if (a.is_array()) total += a.array().size();
    // The total is only an upper bound, as string keys shared between arguments fold together. It
    // is therefore capped and not refused here; the builder refuses once the real size passes the
    // limit.
    if (!memory_for_array(static_cast<std::size_t>(std::min(total, entry_limit())))) return std::nullopt;
    BoundedBuilder out(total);
    for (const auto& a : args) {
        if (!a.is_array()) continue;
        for (const auto& [key, v] : a.array().map()) {
            // Integer keys are numbered on across all arguments, while other keys overwrite the
            // earlier value in place: [0 => a, "k" => 1] merged with [0 => b, "k" => 2] gives [0
            // => a, "k" => 2, 1 => b].
            const bool within = key.is_int() ? out.append(v) : out.insert(key, v);
            if (!within) return std::nullopt;
        }
    }
    return out.take();
}

// Merges with an explicit stack of levels instead of recursion, so deeply nested input does not
// use up the call stack. Two arrays under the same string key open a child level, whose result
// then replaces the entry in the parent: ["k" => [1]] and ["k" => [2]] give ["k" => [1, 2]].
BuiltinResult builtin_array_merge_recursive(Args args) {
    const std::uint64_t limit = entry_limit();
    std::uint64_t written = 0;
    // Counts every entry any level writes: merging values that share nested arrays may
    // otherwise walk far more entries than the arguments seem to hold.
    auto wrote = [&](std::uint64_t n) {
        written += n;
        return written <= limit && run_work::charge_entries(n);
    };

    std::vector<MergeLevel> levels;
    levels.push_back(MergeLevel{std::vector<PhpValue>(args.begin(), args.end()), 0, 0, {}, 0, std::nullopt});
    for (;;) {
        // Taken afresh on each pass, because pushing a level may move the whole vector.
        MergeLevel& level = levels.back();
        bool descended = false;
        while (!descended && level.source < level.sources.size()) {
            const PhpValue& src = level.sources[level.source];
            // Only the bottom level can meet a source that is not an array, since a child level is
            // made from two arrays.
            if (!src.is_array()) {
                level.out.insert(PhpArrayKey(level.counter++), src);
                if (!wrote(1)) return std::nullopt;
                ++level.source;
                continue;
            }
            const ArrayMap& entries = src.array().map();
            while (level.entry < entries.size()) {
                // The position moves on before the entry is handled, so a level that resumes after
                // its child goes on with the next entry and does not merge the same one twice.
                const auto& [key, v] = entries.entry_at(level.entry++);
                if (key.is_int()) {
                    level.out.insert(PhpArrayKey(level.counter++), v);
                    if (!wrote(1)) return std::nullopt;
                    continue;
                }
                PhpValue* existing = level.out.find(key);
                if (!existing) {
                    level.out.insert(key, v);
                    if (!wrote(1)) return std::nullopt;
                    continue;
                }
                if (existing->is_array() && v.is_array()) {
                    MergeLevel child{{*existing, v}, 0, 0, {}, 0, key};
                    levels.push_back(std::move(child));  // `level` and `entries` are stale from here
                    descended = true;
                    break;
                }
                PhpValue merged;
                if (existing->is_array()) {
                    // Charged before the copy is built, counting the entries copied plus the new
                    // one, so an oversized merge is refused before the work is done.
                    if (!wrote(existing->array().size() + 1)) return std::nullopt;
                    merged = append_to_copy(existing->array(), v);
                } else {
                    // The earlier value is not an array, so a new list starts with it: "a" and "b"
                    // give ["a", "b"], and "a" with ["x" => b, "y" => c] gives ["a", b, c], the
                    // inner keys being dropped.
                    ArrayMap pair;
                    pair.push(*existing);
                    if (v.is_array()) {
                        if (!wrote(v.array().size() + 1)) return std::nullopt;
                        for (const auto& [k2, v2] : v.array().map()) pair.push(v2);
                    } else {
                        if (!wrote(2)) return std::nullopt;
                        pair.push(v);
                    }
                    merged = array_result(std::move(pair));
                }
                *existing = std::move(merged);
            }
            if (descended) break;
            ++level.source;
            // Reset only when a source is finished; a descent leaves the loop before this point
            // and keeps its position.
            level.entry = 0;
        }
        if (descended) continue;
        if (levels.size() == 1) return array_result(std::move(levels.back().out));
        // The finished level is moved out before the pop, because back() must name the parent when
        // the result is stored. Each level above the bottom was pushed with a key, so parent_key
        // holds one here. The insert replaces the earlier array under that key.
        MergeLevel done = std::move(levels.back());
        levels.pop_back();
        levels.back().out.insert(*done.parent_key, array_result(std::move(done.out)));
    }
}

// Unlike array_merge, integer keys are kept too, so a later array overwrites by position: [a, b]
// with [1 => c] gives [a, c]. Later arguments that are not arrays are skipped.
BuiltinResult builtin_array_replace(Args args) {
    const PhpArray* first = array_arg(args, 0);
    if (!first) return empty_array();
    std::uint64_t total = 0;
    for (const auto& a : args)
        if (a.is_array()) total += a.array().size();
    if (!memory_for_array(static_cast<std::size_t>(std::min(total, entry_limit())))) return std::nullopt;
    BoundedBuilder out(total);
    for (const auto& a : args) {
        if (!a.is_array()) continue;
        for (const auto& [key, v] : a.array().map())
            if (!out.insert(key, v)) return std::nullopt;
    }
    return out.take();
}

BuiltinResult builtin_array_combine(Args args) {
    const PhpArray* keys = array_arg(args, 0);
    const PhpArray* values = array_arg(args, 1);
    if (args.size() < 2 || !keys || !values) return std::nullopt;
    // Pairs are made by position up to the shorter array, which keeps both lookups in range.
    const std::size_t n = std::min(keys->size(), values->size());
    if (!memory_for_array(n)) return std::nullopt;
    ArrayMap out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!arrays_visit()) return std::nullopt;
        const PhpValue& k = keys->map().entry_at(i).second;
        const PhpValue& v = values->map().entry_at(i).second;
        // When two keys coincide, the later value overwrites the earlier one, so the result may
        // hold fewer than n entries.
        out.insert(k.is_int() ? PhpArrayKey(k.int_value()) : PhpArrayKey(k.to_php_string()), v);
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_fill(Args args) {
    if (args.size() < 3) return std::nullopt;
    const std::int64_t start = args[0].to_int();
    const std::int64_t count = args[1].to_int();
    if (count < 0 || static_cast<std::uint64_t>(count) > entry_limit()) return std::nullopt;
    if (!memory_for_array(static_cast<std::size_t>(count))) return std::nullopt;
    ArrayMap out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        if (!arrays_visit()) return std::nullopt;
        // Starting at 5 with a count of 3 gives the keys 5, 6, 7. Near PHP_INT_MAX the sum stops
        // at the largest integer instead of overflowing.
        const std::int64_t key = checked_int::saturating_add(start, i);
        out.insert(PhpArrayKey(key), args[2]);
        // Every later key saturates onto this one: the rest would only overwrite it.
        if (key == checked_int::I64_MAX) break;
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_chunk(Args args) {
    const PhpArray* array = array_arg(args, 0);
    if (args.size() < 2 || !array) return std::nullopt;
    // Sizes below 1 are raised to 1, which also rules out a division by zero below.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(args[1].to_int(), 1));
    // The chunks hold the entries once more, and the outer list one per chunk.
    const std::size_t chunks = static_cast<std::size_t>((array->size() + size - 1) / size);
    if (!memory_for_array(array->size() + chunks) ||
        !run_memory::allow(chunks * value::ArrayMap::storage_bytes_for(0))) return std::nullopt;
    ArrayMap out;
    ArrayMap chunk;
    for (const auto& [key, v] : array->map()) {
        if (!arrays_visit()) return std::nullopt;
        chunk.push(v);
        // The exchange hands over the full chunk and leaves a new, empty one to fill, where a
        // plain move would leave the old map in a state not to be relied on.
        if (chunk.size() == size) out.push(array_result(std::exchange(chunk, ArrayMap())));
    }
    // Holds the remainder. When the size divides the count evenly the chunk is empty here, and no
    // empty chunk is added.
    if (!chunk.empty()) out.push(array_result(std::move(chunk)));
    return array_result(std::move(out));
}

BuiltinResult builtin_array_column(Args args) {
    const PhpArray* rows = array_arg(args, 0);
    if (!rows) return empty_array();
    if (args.size() < 2) return std::nullopt;
    const PhpValue& column = args[1];
    if (!column.is_int() && !column.is_string()) return empty_array();
    const PhpArrayKey key = column.is_int() ? PhpArrayKey(column.int_value()) : PhpArrayKey(column.string());
    ArrayMap out;
    for (const auto& [row_key, row] : rows->map()) {
        if (!arrays_visit()) return std::nullopt;
        if (!row.is_array()) continue;
        // Rows without the column are passed over and the found cells are numbered from 0, so a
        // key of the result need not match the row it came from.
        if (const PhpValue* cell = row.array().map().find(key)) out.push(*cell);
    }
    return array_result(std::move(out));
}

BuiltinResult builtin_array_diff(Args args) { return filter_by_strings(args, Keep::Missing); }
BuiltinResult builtin_array_intersect(Args args) { return filter_by_strings(args, Keep::Found); }
BuiltinResult builtin_array_diff_key(Args args) { return filter_by_keys(args, Keep::Missing); }

// The functions from here on only forward, some with a mode or an end of the array picked; their
// argument checks live in the helpers above.
BuiltinResult builtin_array_intersect_key(Args args) { return filter_by_keys(args, Keep::Found); }
BuiltinResult builtin_array_key_exists(Args args) { return array_key_exists(args); }
BuiltinResult builtin_array_push(Args args) { return array_push_count(args); }
BuiltinResult builtin_array_key_first(Args args) { return edge_key(args, false); }
BuiltinResult builtin_array_key_last(Args args) { return edge_key(args, true); }
BuiltinResult builtin_array_product(Args args) { return array_product(args); }
BuiltinResult builtin_array_count_values(Args args) { return array_count_values(args); }
BuiltinResult builtin_array_fill_keys(Args args) { return array_fill_keys(args); }
BuiltinResult builtin_array_map(Args args) { return array_map_null(args); }

}  // namespace php_vm::builtins
