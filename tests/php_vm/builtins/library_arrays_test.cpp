// The array family beyond what php-cli can tell us: the run's array-entry limit on
// every builder, the deadline, deep and shared nesting in array_merge_recursive, keys
// that PHP literals cannot spell (the string key "1"), arguments left as they were,
// and calls without their arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/builtins/arrays.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"

namespace arrays_library {

namespace b = php_vm::builtins;
using b::BuiltinResult;
using builtins_test_support::i;
using builtins_test_support::list;
using builtins_test_support::map;
using builtins_test_support::null;
using builtins_test_support::render;
using builtins_test_support::s;
using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpValue;

// Looks the name up in the array family's table alone, so a function of another family, such as
// strlen, comes back empty, which render shows as "not handled".
BuiltinResult arrays_call(std::string_view name, std::vector<PhpValue> args) { return b::call_in<b::ARRAY_FUNCTIONS>(name, args); }

// A list of the integers 0 .. n-1.
PhpValue arrays_iota(std::int64_t n) {
    // Each push appends under the next integer key, so every value equals its own key. The tests
    // count on this when they use the list both as keys and as values.
    ArrayMap m;
    m.reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) m.push(PhpValue::from_int(k));
    return PhpValue(PhpArray(std::move(m)));
}

// Uses EXPECT because an ASSERT cannot return from a function that yields a value. A result that
// is empty or not an array counts as size 0, but the failure is already recorded, so 0 cannot pass
// for an empty array.
std::size_t size_of(const BuiltinResult& r) {
    EXPECT_TRUE(r && r->is_array()) << render(r);
    return r && r->is_array() ? r->array().size() : 0;
}

// Even, so that two lists of half this size add up to exactly the limit.
constexpr std::uint64_t ARRAYS_ENTRIES = 300;

// Sets a small array-entry limit for the scope and puts the old limits back.
class ArraysSmallLimits {
public:
    // The old limits are saved before the new ones are set, and only the entry limit changes: the
    // string limit is carried over as it was.
    ArraysSmallLimits() : saved_(b::vm_builtin_limits()) {
        b::set_vm_builtin_limits({saved_.max_string_len, ARRAYS_ENTRIES});
    }
    // Puts back what the constructor saved, even if the test set other limits in between or left
    // early on a failed ASSERT.
    ~ArraysSmallLimits() { b::set_vm_builtin_limits(saved_); }
    // A copy would put the old limits back when it is destroyed, while the first object's scope is
    // still running.
    ArraysSmallLimits(const ArraysSmallLimits&) = delete;
    ArraysSmallLimits& operator=(const ArraysSmallLimits&) = delete;

private:
    b::BuiltinLimits saved_;
};

// A run on this thread whose deadline has already passed, for the scope: its work
// meter reads the deadline once the library has charged it enough work.
class ArraysPassedDeadline {
public:
    ArraysPassedDeadline() { vm_.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)); }
    // Tells a stop by the deadline from an ordinary "not handled", since both give the caller an
    // empty result.
    bool stopped() const { return meter_.stopped(); }

private:
    // Declared before the meter, which is built from it: members are constructed in this order and
    // destroyed in reverse, so the run outlives its meter.
    php_vm::PhpVm vm_;
    php_vm::run_work::Meter meter_{vm_};
};

// A list of `n` copies of one string.
PhpValue arrays_copies(std::int64_t n, const PhpValue& v) {
    // The value may also be an array. Copies of an array share its storage, so n copies of a list
    // of n entries stay cheap; the array_column case of the deadline test needs this.
    ArrayMap m;
    m.reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) m.push(v);
    return PhpValue(PhpArray(std::move(m)));
}

TEST(LibraryArrays, WithoutArgumentsEveryNameIsNotHandledOrGivesItsFixedAnswer) {
    const std::vector<std::pair<std::string_view, std::string>> expected = {
        {"count", "not handled"}, {"sizeof", "not handled"}, {"range", "not handled"},
        {"in_array", "not handled"}, {"array_key_exists", "not handled"}, {"array_pad", "[]"},
        {"array_pop", "null"}, {"array_push", "null"}, {"array_unshift", "null"},
        {"array_key_first", "null"}, {"array_rand", "null"}, {"array_key_last", "null"},
        {"array_sum", "not handled"}, {"array_product", "0"}, {"array_count_values", "not handled"},
        {"array_fill_keys", "[]"}, {"array_intersect_key", "not handled"}, {"array_map", "not handled"},
        {"extract", "not handled"}, {"array_keys", "not handled"}, {"array_values", "not handled"},
        {"array_flip", "not handled"}, {"array_reverse", "not handled"}, {"array_unique", "not handled"},
        {"array_search", "not handled"}, {"array_shift", "null"}, {"array_slice", "not handled"},
        {"array_splice", "not handled"}, {"array_merge", "[]"}, {"array_merge_recursive", "[]"},
        {"array_replace", "[]"}, {"array_combine", "not handled"}, {"array_fill", "not handled"},
        {"array_chunk", "not handled"}, {"array_column", "[]"}, {"array_diff", "not handled"},
        {"array_diff_key", "not handled"}, {"array_intersect", "not handled"},
    };
    for (const auto& [name, answer] : expected) EXPECT_EQ(render(arrays_call(name, {})), answer) << name;
    EXPECT_EQ(render(arrays_call("strlen", {s("abc")})), "not handled");
    // A usable array does not change the answer, so extract's row above is not just a matter of
    // the missing argument.
    EXPECT_EQ(render(arrays_call("extract", {map({{PhpArrayKey::from_bytes("a"), i(1)}})})), "not handled");
}

TEST(LibraryArrays, RangeStopsAtTheEntryLimitAndAtTheIntegerBounds) {
    struct Case {
        std::vector<PhpValue> args;
        std::size_t size;
        std::string first_and_last;
    };
    const std::int64_t max = php_vm::checked_int::I64_MAX;
    const std::int64_t min = php_vm::checked_int::I64_MIN;
    // Worked through: the full range stops after 100,000 values, at min + 99,999. From max - 1 a
    // step of 5 would pass the largest integer, so only the start remains. A step of min has a
    // magnitude that does not fit 64 signed bits. From min in steps of max come min, -1 and max -
    // 1, and the next value would overflow.
    const std::vector<Case> cases = {
        {{i(0), i(1'000'000)}, 100'000, "0 99999"},
        {{i(min), i(max)}, 100'000, "-9223372036854775808 -9223372036854675809"},
        {{i(max), i(min), i(-1)}, 100'000, "9223372036854775807 9223372036854675808"},
        {{i(max - 1), i(max), i(5)}, 1, "9223372036854775806 9223372036854775806"},
        {{i(min + 1), i(min), i(min)}, 1, "-9223372036854775807 -9223372036854775807"},
        {{i(min), i(max), i(max)}, 3, "-9223372036854775808 9223372036854775806"},
    };
    for (const auto& c : cases) {
        const BuiltinResult r = arrays_call("range", c.args);
        // Has to be an ASSERT: the lines below read the first and last entries, which an empty or
        // failed result does not have.
        ASSERT_EQ(size_of(r), c.size) << render(c.args[0]) << ".." << render(c.args[1]);
        const ArrayMap& m = r->array().map();
        EXPECT_EQ(render(m.entry_at(0).second) + " " + render(m.entry_at(m.size() - 1).second), c.first_and_last);
    }
    const ArraysSmallLimits small;
    // range cuts its result short at the limit, whereas the builders tested further down refuse
    // the whole call.
    EXPECT_EQ(size_of(arrays_call("range", {i(0), i(1'000'000)})), ARRAYS_ENTRIES);
    // The character form makes at most 256 one-byte strings, limit or not.
    EXPECT_EQ(size_of(arrays_call("range", {s(std::string_view("\0", 1)), s("\xff")})), 256U);
    // From 0xFE a step of 255 leaves the byte range in either direction (509 or -1), so only the
    // start is left.
    EXPECT_EQ(render(arrays_call("range", {s("\xfe"), s("\xff"), i(-255)})), "[0=>\"\\xFE\"]");
}

// Each loop charges its work as it goes: a call whose work reaches the meter's next
// reading of the passed deadline stops there and answers not handled, and so does
// every later call of the run, however small.
TEST(LibraryArrays, APassedDeadlineStopsTheLongLoops) {
    // Small enough that no result reaches the default limit of 100,000 entries: the largest, a
    // merge of two such lists, would have 19,998. An empty answer therefore comes from the
    // deadline and not from the limit.
    const std::int64_t n = 9999;
    const PhpValue iota = arrays_iota(n);
    const PhpValue texts = arrays_copies(n, s(std::string(1000, 'a')));
    // Same length as the other texts and different only in the last byte, so neither the length
    // nor the first bytes can settle a comparison.
    const PhpValue other_texts = arrays_copies(n, s(std::string(999, 'a') + "b"));
    // The searches look for values that are not in their lists, so no early match can end a loop
    // before it has charged enough work.
    const std::vector<std::pair<std::string_view, std::vector<PhpValue>>> calls = {
        {"range", {i(0), i(n)}},
        {"in_array", {i(-1), iota}},
        {"array_search", {i(-1), iota}},
        {"in_array", {s(std::string(999, 'a') + "b"), texts}},
        {"array_keys", {iota}},
        {"array_values", {iota}},
        {"array_flip", {iota}},
        {"array_reverse", {iota}},
        {"array_unique", {texts}},
        {"array_count_values", {iota}},
        {"array_fill_keys", {iota, i(0)}},
        {"array_combine", {iota, iota}},
        {"array_fill", {i(0), i(n), i(1)}},
        {"array_pad", {iota, i(n + 1)}},
        {"array_slice", {iota, i(0)}},
        {"array_splice", {iota, i(0), i(n)}},
        {"array_chunk", {iota, i(2)}},
        {"array_column", {arrays_copies(n, iota), i(0)}},
        {"array_merge", {iota, iota}},
        {"array_replace", {iota, iota}},
        {"array_merge_recursive", {iota}},
        {"array_diff", {texts, other_texts}},
        {"array_intersect", {texts, other_texts}},
        {"array_diff_key", {iota, iota}},
        {"array_intersect_key", {iota, iota}},
        {"array_sum", {iota}},
        {"array_product", {iota}},
    };
    for (const auto& [name, args] : calls) {
        // A fresh run for each name: a meter that has stopped stays stopped, so a shared one would
        // make every call after the first pass without testing it.
        const ArraysPassedDeadline passed;
        EXPECT_FALSE(arrays_call(name, args)) << name;
        EXPECT_TRUE(passed.stopped()) << name;
        // 5 is in the list 0 .. 9, so without the stopped meter this would answer true.
        EXPECT_FALSE(arrays_call("in_array", {i(5), arrays_iota(10)})) << "after " << name;
        // The character form is short by construction and charges nothing.
        EXPECT_EQ(size_of(arrays_call("range", {s("a"), s("c")})), 3U) << "after " << name;
    }
    // Outside a run nothing stops them.
    EXPECT_EQ(render(arrays_call("in_array", {s(std::string(999, 'a') + "b"), texts})), "false");
    // None of the texts occurs in the other list, so the full comparison keeps all n entries.
    EXPECT_EQ(size_of(arrays_call("array_diff", {texts, other_texts})), static_cast<std::size_t>(n));
}

TEST(LibraryArrays, BuildersRefuseToPassTheEntryLimitBeforeBuilding) {
    const ArraysSmallLimits small;
    const auto n = static_cast<std::int64_t>(ARRAYS_ENTRIES);
    const PhpValue half = arrays_iota(n / 2);
    const PhpValue full = arrays_iota(n);
    const PhpValue over = arrays_iota(n + 1);
    struct Case {
        std::string_view name;
        std::vector<PhpValue> args;
        bool handled;
    };
    // The cases sit on both sides of the limit. array_merge skips an argument that is not an
    // array, so a full list and a string still fit, while array_merge_recursive adds such a value
    // as an entry and goes from 300 to 301. array_replace with the same keys adds nothing, but the
    // new key "k" is one too many. A pad size of I64_MIN must be refused too, although its
    // magnitude has no signed 64-bit form.
    const std::vector<Case> cases = {
        {"array_fill", {i(0), i(n), s("x")}, true},
        {"array_fill", {i(0), i(n + 1), s("x")}, false},
        {"array_pad", {list({i(1)}), i(n), i(0)}, true},
        {"array_pad", {list({i(1)}), i(n + 1), i(0)}, false},
        {"array_pad", {list({i(1)}), i(-(n + 1)), i(0)}, false},
        {"array_pad", {list({i(1)}), i(php_vm::checked_int::I64_MIN), i(0)}, false},
        {"array_merge", {half, half}, true},
        {"array_merge", {half, half, list({i(1)})}, false},
        {"array_merge", {full, s("skipped")}, true},
        {"array_replace", {full, full}, true},
        {"array_replace", {full, map({{PhpArrayKey::from_bytes("k"), i(1)}})}, false},
        {"array_merge_recursive", {half, half}, true},
        {"array_merge_recursive", {half, half, i(1)}, false},
        {"array_fill_keys", {full, i(0)}, true},
        {"array_fill_keys", {over, i(0)}, false},
    };
    for (const auto& c : cases) {
        const BuiltinResult r = arrays_call(c.name, c.args);
        EXPECT_EQ(r.has_value(), c.handled) << c.name << " " << render(r);
        if (r) {
            // A handled call must also keep within the limit, not merely return something.
            EXPECT_LE(size_of(r), ARRAYS_ENTRIES) << c.name;
        }
    }
    // The default limit: array_pad to 200,000 is refused, array_fill of 100,000 made.
    b::set_vm_builtin_limits({});
    EXPECT_FALSE(arrays_call("array_pad", {list({i(1)}), i(200'000), i(0)}));
    EXPECT_EQ(size_of(arrays_call("array_fill", {i(0), i(100'000), i(0)})), 100'000U);
    EXPECT_FALSE(arrays_call("array_fill", {i(0), i(100'001), i(0)}));
}

// Keys count up from the start and stay at the largest integer once they reach it. From max - 1
// three values go to max - 1, max and max again, which leaves two entries.
TEST(LibraryArrays, ArrayFillSaturatesItsKeysAtTheLargestInteger) {
    const std::int64_t max = php_vm::checked_int::I64_MAX;
    EXPECT_EQ(render(arrays_call("array_fill", {i(max - 1), i(3), s("x")})),
              "[9223372036854775806=>\"x\", 9223372036854775807=>\"x\"]");
    // A large count stops at the last key instead of overwriting it a hundred thousand times.
    EXPECT_EQ(size_of(arrays_call("array_fill", {i(max), i(100'000), i(0)})), 1U);
}

TEST(LibraryArrays, MergeRecursiveTakesDeepNestingWithoutNativeRecursion) {
    // ['k' => ['k' => ... ['k' => 'leaf']]], 100,000 levels, merged with itself: every
    // level collides, so the merge walks the whole depth.
    constexpr int DEPTH = 100'000;
    PhpValue deep = s("leaf");
    // Each pass wraps the value built so far in one more map, so the leaf ends up under exactly
    // DEPTH keys.
    for (int d = 0; d < DEPTH; ++d) deep = map({{PhpArrayKey::from_bytes("k"), deep}});
    // The merged value holds 100,000 "k" entries and two leaves, just more than the default limit
    // of 100,000 entries, so the limit is raised for this one call.
    b::set_vm_builtin_limits({10'485'760, 1'000'000});
    const BuiltinResult r = arrays_call("array_merge_recursive", {deep, deep});
    // Put back before the ASSERT below, which would leave the test on failure and let later tests
    // run with the raised limit.
    b::set_vm_builtin_limits({});
    ASSERT_TRUE(r && r->is_array());
    // Points into r and goes down one level at a time in a loop, so the check itself needs no
    // recursion. It ends at the merged pair of leaves, an array that has no key "k".
    const PhpValue* level = &*r;
    int depth = 0;
    while (level->is_array() && level->array().map().find_str("k")) {
        level = level->array().map().find_str("k");
        ++depth;
    }
    EXPECT_EQ(depth, DEPTH);
    EXPECT_EQ(render(*level), "[0=>\"leaf\", 1=>\"leaf\"]");
}

TEST(LibraryArrays, MergeRecursiveOfSharedNestingIsBoundedByTheEntryLimit) {
    // Each level holds the one below twice: 60 levels unfold to 2^60 leaves, which a
    // merge of the value with itself would walk entry by entry.
    PhpValue shared = list({i(1)});
    for (int d = 0; d < 60; ++d)
        shared = map({{PhpArrayKey::from_bytes("a"), shared}, {PhpArrayKey::from_bytes("b"), shared}});
    // In memory the argument is only about 120 small entries, because both keys of a level share
    // one storage. The size of the arguments therefore says nothing about the work: the merge must
    // count the entries it produces and give up at the limit, or it would in effect never finish.
    EXPECT_FALSE(arrays_call("array_merge_recursive", {shared, shared}));
}

TEST(LibraryArrays, MergeRecursiveAppendsWithoutOverwritingAnEntry) {
    // E's entry count (1) is a key E already uses: the appended value goes after the
    // largest integer key instead of replacing 'x'.
    const PhpValue e = map({{PhpArrayKey::from_bytes("a"), map({{PhpArrayKey(1), s("x")}})}});
    const PhpValue v = map({{PhpArrayKey::from_bytes("a"), s("y")}});
    EXPECT_EQ(render(arrays_call("array_merge_recursive", {e, v})), "[\"a\"=>[1=>\"x\", 2=>\"y\"]]");
    // Here the entry count, 1, is a free key, so the appended value takes it, although 5 is the
    // largest key in use.
    const PhpValue e5 = map({{PhpArrayKey::from_bytes("a"), map({{PhpArrayKey(5), s("x")}})}});
    EXPECT_EQ(render(arrays_call("array_merge_recursive", {e5, v})), "[\"a\"=>[5=>\"x\", 1=>\"y\"]]");
}

TEST(LibraryArrays, StringAndIntegerKeysStayDistinct) {
    // Keys a PHP literal cannot spell: the string "1" beside the integer 1.
    const PhpValue both = map({{PhpArrayKey(1), s("int")}, {PhpArrayKey::from_bytes("1"), s("str")}});
    // Has the integer key only, so the set operations below show which of the two keys in the
    // mixed array is matched.
    const PhpValue int_only = map({{PhpArrayKey(1), s("x")}});
    struct Case {
        std::string_view name;
        std::vector<PhpValue> args;
        std::string answer;
    };
    // Lookups and set operations tell the two kinds of key apart, and array_flip and array_combine
    // take the kind from the value. array_fill_keys and array_count_values make string keys of all
    // their values, so 1 and "1" are counted together. In array_merge integer keys are renumbered
    // while the string "1" is overwritten in place: the first array gives 0 and "1", the second
    // adds only the integer 1.
    const std::vector<Case> cases = {
        {"array_key_exists", {s("1"), map({{PhpArrayKey::from_bytes("1"), null()}})}, "true"},
        {"array_key_exists", {i(1), map({{PhpArrayKey::from_bytes("1"), null()}})}, "false"},
        {"array_key_exists", {s("1"), int_only}, "false"},
        {"array_diff_key", {both, int_only}, "[\"1\"=>\"str\"]"},
        {"array_intersect_key", {both, int_only}, "[1=>\"int\"]"},
        {"array_keys", {both}, "[0=>1, 1=>\"1\"]"},
        {"array_flip", {list({s("1"), i(1)})}, "[\"1\"=>0, 1=>1]"},
        {"array_fill_keys", {list({i(1), s("a")}), i(0)}, "[\"1\"=>0, \"a\"=>0]"},
        {"array_combine", {list({s("1"), i(1)}), list({s("a"), s("b")})}, "[\"1\"=>\"a\", 1=>\"b\"]"},
        {"array_count_values", {list({i(1), s("1")})}, "[\"1\"=>2]"},
        {"array_column", {list({map({{PhpArrayKey(5), s("int")}}), map({{PhpArrayKey::from_bytes("5"), s("str")}})}),
                          s("5")},
         "[0=>\"str\"]"},
        {"array_merge", {both, both}, "[0=>\"int\", \"1\"=>\"str\", 1=>\"int\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(arrays_call(c.name, c.args)), c.answer) << c.name;
}

TEST(LibraryArrays, ResultsShareTheArgumentsAndLeaveThemAsTheyWere) {
    const PhpValue inner = list({s("payload")});
    const PhpValue arg = map({{PhpArrayKey::from_bytes("k"), inner}, {PhpArrayKey(3), s("v")}});
    const std::string before = render(arg);
    const std::vector<std::string_view> names = {
        "array_values", "array_reverse", "array_unique", "array_merge", "array_merge_recursive", "array_replace",
        "array_slice", "array_chunk", "array_pad", "array_shift", "array_pop", "array_sum", "count",
    };
    for (const auto name : names) {
        // The argument list holds a copy that shares storage with arg, so a function that wrote in
        // place without separating first would show up in arg. This matters most for array_shift
        // and array_pop, which in PHP change their argument. The same three arguments serve every
        // name, whether it reads them all or not.
        const BuiltinResult r = arrays_call(name, {arg, i(1), i(1)});
        EXPECT_TRUE(r) << name;
        EXPECT_EQ(render(arg), before) << name;
    }
    // A pad that adds nothing and array_map(null, ...) answer the argument itself.
    const BuiltinResult padded = arrays_call("array_pad", {arg, i(2)});
    // The argument already has two entries, so padding to 2 adds nothing, and the absent pad value
    // is not needed.
    ASSERT_TRUE(padded && padded->is_array());
    EXPECT_TRUE(padded->array().shares_storage_with(arg.array()));
    const BuiltinResult mapped = arrays_call("array_map", {null(), arg});
    ASSERT_TRUE(mapped && mapped->is_array());
    EXPECT_TRUE(mapped->array().shares_storage_with(arg.array()));
    // Nested arrays go into results shared, not copied.
    const BuiltinResult values = arrays_call("array_values", {arg});
    ASSERT_TRUE(values && values->is_array());
    // Entry 0 is the value that stood under "k", so it must still be the storage of inner.
    EXPECT_TRUE(values->array().map().entry_at(0).second.array().shares_storage_with(inner.array()));
}

TEST(LibraryArrays, SetOperationsCompareTheBytesOfStringConversions) {
    struct Case {
        std::string_view name;
        std::vector<PhpValue> args;
        std::string answer;
    };
    // Values are compared by their string form. Two different arrays both convert to "Array", so
    // array_unique keeps only the first. The integer 1 and the float 1.0 both become "1" and are
    // removed by array_diff, while the text "1.0" stays under its key 2. Strings with a NUL byte
    // are built with an explicit length, since a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        // Distinct invalid UTF-8 stays distinct: no lossy text step.
        {"array_unique", {list({s("\xff"), s("\xfe"), s("\xff")})}, "[0=>\"\\xFF\", 1=>\"\\xFE\"]"},
        {"array_count_values", {list({s("\xff"), s("\xfe"), s("\xff")})}, "[\"\\xFF\"=>2, \"\\xFE\"=>1]"},
        {"array_diff", {list({s("\xff"), s("\xfe")}), list({s("\xfe")})}, "[0=>\"\\xFF\"]"},
        {"array_intersect",
         {list({s(std::string_view("a\0b", 3)), s("a")}), list({s(std::string_view("a\0b", 3))})},
         "[0=>\"a\\x00b\"]"},
        {"array_unique", {list({list({i(1)}), list({i(2)})})}, "[0=>[0=>1]]"},
        {"array_diff", {list({i(1), builtins_test_support::f(1.0), s("1.0")}), list({s("1")})}, "[2=>\"1.0\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(arrays_call(c.name, c.args)), c.answer) << c.name;
}

// The two functions treat overflow differently: array_sum wraps around in 64 bits, while
// array_product turns to a float.
TEST(LibraryArrays, ProductAndSumKeepToTheIntegerRange) {
    const std::int64_t max = php_vm::checked_int::I64_MAX;
    const std::int64_t min = php_vm::checked_int::I64_MIN;
    struct Case {
        std::string_view name;
        PhpValue values;
        std::string answer;
    };
    // 2^63 is one more than the largest integer, so that product stays a float, while -2^63 is
    // exactly the smallest integer and comes back as one. The largest integer squared is about
    // 2^126, and NaN has no integer form, so both stay floats, which render marks with a trailing
    // f.
    const std::vector<Case> cases = {
        {"array_sum", list({i(max), i(1)}), std::to_string(min)},
        {"array_sum", list({i(min), i(-1)}), std::to_string(max)},
        {"array_product", list({builtins_test_support::f(9223372036854775808.0)}), "9.223372036854776e+18f"},
        {"array_product", list({builtins_test_support::f(-9223372036854775808.0)}), std::to_string(min)},
        {"array_product", list({i(max), i(max)}), "8.507059173023462e+37f"},
        {"array_product", list({builtins_test_support::f(std::nan(""))}), "nanf"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(arrays_call(c.name, {c.values})), c.answer) << c.name;
}

}  // namespace arrays_library
