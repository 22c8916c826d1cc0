/*
 * Checks how PHP values store, share, compare and free their data. Copies of strings and arrays
 * are extra handles to one storage until a handle writes and gets its own, while objects and
 * closures copy their properties or captures and share only what lies inside. The tests see this
 * through storage ids, use counts and writes to one copy that must not show in the other. Small
 * builders supply the values, also for chains of up to a million levels and for runs whose work is
 * metered. A live Meter ties the work of plain value calls to a vm, so those tests depend on where
 * it is created.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "php_vm/value.hpp"
#include "support/metered_run.hpp"

namespace value_model_test {

using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpClosure;
using php_vm::value::PhpObject;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

// Takes a view so that a test can pass bytes with a NUL inside: a bare literal ends at its first
// NUL, a view with an explicit length does not. A byte such as 0xFF stays one byte.
PhpString str(std::string_view s) { return PhpString::from_latin1(s); }
PhpValue sval(std::string_view s) { return PhpValue(str(s)); }
PhpValue ival(std::int64_t i) { return PhpValue::from_int(i); }

// Keys come from push, so the items get 0, 1, 2 and so on. The vector is taken by value, which
// lets the loop move out of it without touching the caller's values.
PhpValue list_of(std::vector<PhpValue> items) {
    PhpArray arr;
    for (auto& v : items) arr.as_mut_map().push(std::move(v));
    return PhpValue(std::move(arr));
}

PhpValue object_of(std::string class_name, std::vector<std::pair<std::string, PhpValue>> props) {
    PhpObject o;
    o.class_name = std::move(class_name);
    for (auto& [k, v] : props) o.properties.emplace(k, std::move(v));
    return PhpValue(std::move(o));
}

TEST(PhpString, CopiesShareBytesUntilOneIsWritten) {
    PhpString a = str("payload");
    PhpString b = a;
    EXPECT_TRUE(a.shares_storage_with(b));
    EXPECT_EQ(a.use_count(), 2U);

    // The write must first give b its own bytes. That also drops b's handle on the old ones, which
    // is why a's count falls from 2 to 1 below.
    b.as_mut_vec()[0] = 'P';
    EXPECT_EQ(a.bytes(), "payload");
    EXPECT_EQ(b.bytes(), "Payload");
    EXPECT_FALSE(a.shares_storage_with(b));
    EXPECT_EQ(a.use_count(), 1U);
}

TEST(PhpString, WriteThroughTheOnlyHandleIsInPlace) {
    PhpString a = str("abc");
    // The address can only stay the same if growing from three bytes to four fits the existing
    // capacity; a much longer append could move the bytes even with a single handle.
    const char* before = a.data();
    a.as_mut_vec().push_back('\0');
    a.as_mut_vec()[0] = 'x';
    EXPECT_EQ(a.data(), before);
    EXPECT_EQ(a.bytes(), std::string_view("xbc\0", 4));
}

TEST(PhpString, IntoBytesTakesOverOrCopies) {
    PhpString only = str("only");
    EXPECT_EQ(std::move(only).into_bytes(), "only");

    PhpString a = str("shared");
    PhpString b = a;
    // Here the bytes cannot be taken, because a still needs them. b gives up its handle all the
    // same, so a ends as the only owner.
    EXPECT_EQ(std::move(b).into_bytes(), "shared");
    EXPECT_EQ(a.bytes(), "shared");
    EXPECT_EQ(a.use_count(), 1U);
}

TEST(PhpString, EmptyIsOneCachedStringPerThread) {
    PhpString a = PhpString::empty();
    PhpString b = PhpString::empty();
    EXPECT_TRUE(a.shares_storage_with(b));
    EXPECT_TRUE(a.is_empty());
    // Writing to a handle of the cached string never changes the cache.
    a.as_mut_vec() = "x";
    EXPECT_TRUE(PhpString::empty().is_empty());
    EXPECT_TRUE(PhpString().is_empty());
}

TEST(PhpString, TextFormsWorkOnBytes) {
    // Only ASCII letters change: 0x41 becomes 0x61 and 0x5A becomes 0x7A, while the two bytes of a
    // UTF-8 letter between them stay as they are.
    EXPECT_EQ(str("\x41\xC3\x84\x5A").to_ascii_lowercase().bytes(), "\x61\xC3\x84\x7A");
    // 0xFF is never valid in UTF-8, so the lossy text has U+FFFD (EF BF BD) in its place. The
    // literal is split because the hex escape would otherwise take the b as another digit.
    EXPECT_EQ(str("a\xFF" "b").to_string_lossy(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(str("a\"\n\xFF").debug(), R"(PhpString("a\"\n)" "\xEF\xBF\xBD" R"("))");

    const PhpString joined = PhpString::concat(str(std::string_view("a\0", 2)), str("\xFF"));
    EXPECT_EQ(joined.bytes(), std::string_view("a\0\xFF", 3));
    EXPECT_EQ(PhpString::concat(PhpString(), PhpString()).size(), 0U);
}

TEST(PhpString, EqualityIsByBytes) {
    EXPECT_EQ(str("a"), str("a"));
    EXPECT_NE(str("a"), str("A"));
    EXPECT_EQ(PhpString(), PhpString::empty());
    // A trailing NUL is part of the string, so the two differ in length and must not be equal.
    EXPECT_NE(str(std::string_view("a\0", 2)), str("a"));
}

TEST(PhpArray, CopiesShareEntriesUntilOneIsWritten) {
    PhpArray a;
    a.as_mut_map().push(sval("x"));
    PhpArray b = a;
    EXPECT_TRUE(a.shares_storage_with(b));
    EXPECT_EQ(a.storage_id(), b.storage_id());

    // b leaves the shared storage before the push, so its new entry cannot show up in a.
    b.as_mut_map().push(sval("y"));
    EXPECT_EQ(a.size(), 1U);
    EXPECT_EQ(b.size(), 2U);
    EXPECT_FALSE(a.shares_storage_with(b));
    EXPECT_NE(a.storage_id(), b.storage_id());
    // The copy shares nested strings instead of copying their bytes.
    EXPECT_TRUE(a.map().find(0)->string().shares_storage_with(b.map().find(0)->string()));

    // The only handle writes in place and keeps its identity.
    const void* id = b.storage_id();
    // Key 0 already exists, so this replaces its value, and a keeps "x" because b detached
    // earlier.
    b.as_mut_map().insert(0, sval("z"));
    EXPECT_EQ(b.storage_id(), id);
    EXPECT_EQ(a.map().find(0)->string(), str("x"));
}

TEST(PhpArray, NewArraysHaveStorageOfTheirOwn) {
    PhpArray a, b;
    // An empty array has an identity too: its id is not null and differs from that of any other
    // new array here, unlike empty strings, which share one cached storage.
    EXPECT_NE(a.storage_id(), nullptr);
    EXPECT_NE(a.storage_id(), b.storage_id());
    PhpArray moved = std::move(a);
    EXPECT_TRUE(a.is_empty());  // NOLINT(bugprone-use-after-move): a moved-from array reads as empty
    // A moved-from array must also accept writes again, not just read as empty.
    a.as_mut_map().push(ival(1));
    EXPECT_EQ(a.size(), 1U);
}

TEST(ArrayMap, KeepsInsertionOrderAndReplacesInPlace) {
    ArrayMap m;
    m.insert(PhpArrayKey::from_bytes("b"), ival(1));
    m.insert(5, ival(2));
    m.insert(1, ival(3));
    m.insert(PhpArrayKey::from_bytes("1"), ival(4));  // a different key from the integer 1
    m.insert(5, ival(20));                            // replaced where it stands
    ASSERT_EQ(m.size(), 4U);
    EXPECT_EQ(m.entry_at(0).first, PhpArrayKey::from_bytes("b"));
    EXPECT_EQ(m.entry_at(1).first, PhpArrayKey(5));
    EXPECT_EQ(m.entry_at(1).second.int_value(), 20);
    EXPECT_EQ(m.entry_at(2).first, PhpArrayKey(1));
    EXPECT_EQ(m.entry_at(3).first, PhpArrayKey::from_bytes("1"));
    EXPECT_EQ(m.find(PhpArrayKey::from_bytes("1"))->int_value(), 4);
    // The string lookup sees string keys only: "1" finds 4, the value under the string key, not
    // the 3 under integer 1, and "5" finds nothing although integer 5 exists.
    EXPECT_EQ(m.find_str("1")->int_value(), 4);
    EXPECT_EQ(m.find(1)->int_value(), 3);
    EXPECT_EQ(m.find_str("5"), nullptr);
    EXPECT_EQ(m.find(2), nullptr);

    // The argument is a position, not a key: entry 0 is the one with key "b".
    m.value_at(0) = ival(7);
    m.get_or_insert(PhpArrayKey::from_bytes("new")) = ival(8);
    EXPECT_TRUE(m.erase(5));
    EXPECT_FALSE(m.erase(5));
    std::vector<std::int64_t> order;
    for (const auto& [key, value] : m) order.push_back(value.int_value());
    // "b" was set to 7, key 5 is gone, integer 1 holds 3, string "1" holds 4 and "new" came last
    // with 8. Erasing from the middle must leave the others in order.
    EXPECT_EQ(order, (std::vector<std::int64_t>{7, 3, 4, 8}));
}

TEST(ArrayMap, NextIntegerKey) {
    using I64 = std::numeric_limits<std::int64_t>;
    struct Row {
        const char* what;
        std::vector<std::int64_t> keys;
        std::vector<std::int64_t> erased;
        std::optional<std::int64_t> next;
    };
    // The next key is one more than the largest integer key still present, and never below 0: keys
    // 3, 10, 4 give 11, and 0, 1, 2 without the 2 give 2 again. After the largest 64-bit integer
    // there is no next key, hence nullopt.
    const Row rows[] = {
        {"empty", {}, {}, 0},
        {"negative keys only", {-5, -1}, {}, 0},
        {"largest plus one", {3, 10, 4}, {}, 11},
        {"removed largest no longer counts", {0, 1, 2}, {2}, 2},
        {"removed smaller key changes nothing", {0, 1, 2}, {1}, 3},
        {"every key removed", {0, 1}, {1, 0}, 0},
        {"none after PHP_INT_MAX", {I64::max()}, {}, std::nullopt},
        {"PHP_INT_MIN", {I64::min()}, {}, 0},
    };
    for (const auto& row : rows) {
        ArrayMap m;
        // Every row also holds a string key, which must not influence the next integer key.
        m.insert(PhpArrayKey::from_bytes("s"), ival(0));
        for (auto k : row.keys) m.insert(k, ival(k));
        for (auto k : row.erased) m.erase(k);
        EXPECT_EQ(m.next_int_key(), row.next) << row.what;
    }

    ArrayMap full;
    full.insert(I64::max(), ival(1));
    // One more than the largest integer would overflow, so push refuses with false and adds
    // nothing. Callers have to look at the result.
    EXPECT_FALSE(full.push(ival(2)));
    EXPECT_EQ(full.size(), 1U);

    ArrayMap m;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.push(ival(i)));
    m.erase(2);
    // With 2 erased the largest key is 1, so the push uses key 2 again and the lookup finds 9.
    EXPECT_TRUE(m.push(ival(9)));
    EXPECT_EQ(m.find(2)->int_value(), 9);
    m.clear();
    EXPECT_EQ(m.next_int_key(), 0);
}

TEST(PhpObject, CopyCopiesThePropertiesNestedObjectsIncluded) {
    PhpValue inner = object_of("Inner", {{"n", ival(1)}});
    PhpValue a = object_of("Outer", {{"s", sval("bytes")}, {"inner", inner}, {"list", list_of({ival(1)})}});
    PhpValue b = a;
    b.object().properties["added"] = ival(2);
    // Writes two levels down. If the nested object were shared like a string, a would read 99 here
    // instead of 1.
    b.object().properties.at("inner").object().properties["n"] = ival(99);

    EXPECT_EQ(a.object().properties.size(), 3U);
    EXPECT_EQ(a.object().properties.at("inner").object().properties.at("n").int_value(), 1);
    EXPECT_EQ(b.object().class_name, "Outer");
    // Strings and arrays inside stay shared.
    EXPECT_TRUE(a.object().properties.at("s").string().shares_storage_with(b.object().properties.at("s").string()));
    EXPECT_TRUE(
        a.object().properties.at("list").array().shares_storage_with(b.object().properties.at("list").array()));
}

TEST(PhpClosure, CopySharesTheTreesAndCopiesTheCaptures) {
    // The trees need the syntax tree's types; a token owner stands in for them, so the
    // count of its owners shows how many handles share the trees.
    const auto owner = std::make_shared<int>(0);
    PhpClosure c;
    // This constructor shares the owner's count but stores a null pointer, so nothing in this test
    // may read through params or body.
    c.params = std::shared_ptr<const std::vector<php_vm::ast::FuncParam>>(owner, nullptr);
    c.body = std::shared_ptr<const std::vector<php_vm::ast::Stmt>>(owner, nullptr);
    c.captured.emplace("key", sval("k"));
    c.captured.emplace("obj", object_of("Box", {{"v", ival(1)}}));
    // Moving c hands its two handles on. If they were copied instead, c would still hold them and
    // the count at the end would be 7, not 5.
    PhpValue a(std::move(c));
    PhpValue b = a;
    b.closure().captured["extra"] = ival(1);
    b.closure().captured.at("obj").object().properties["v"] = ival(2);

    EXPECT_EQ(a.closure().captured.size(), 2U);
    EXPECT_EQ(a.closure().captured.at("obj").object().properties.at("v").int_value(), 1);
    EXPECT_EQ(owner.use_count(), 5);  // the owner, and the params and body of both closures
    EXPECT_EQ(b.closure().captured.at("key").string(), str("k"));
}

TEST(PhpValue, MovedFromValuesReadAsEmpty) {
    PhpValue o = object_of("Foo", {{"a", ival(1)}});
    PhpValue taken = std::move(o);
    ASSERT_TRUE(o.is_object());  // NOLINT(bugprone-use-after-move): the kind stays, the payload goes
    EXPECT_TRUE(o.object().properties.empty());
    // std::as_const picks the const accessor, which has to give an empty object as well.
    EXPECT_EQ(std::as_const(o).object().class_name, "");
    // A write to the moved-from object gives it properties of its own; the object in taken must
    // not change.
    o.object().properties["b"] = ival(2);
    EXPECT_EQ(o.object().properties.size(), 1U);
    EXPECT_EQ(taken.object().properties.size(), 1U);
    PhpValue copy = o;
    EXPECT_TRUE(copy.eq_loose(o));
}

TEST(PhpValue, MovesCarryEveryKindOverAnyTarget) {
    PhpClosure c;
    c.captured.emplace("k", ival(7));
    const std::vector<PhpValue> kinds = {PhpValue(),
                                         PhpValue::from_bool(true),
                                         ival(-3),
                                         PhpValue::from_float(2.5),
                                         sval("bytes"),
                                         list_of({ival(1), sval("two")}),
                                         object_of("Foo", {{"a", ival(1)}}),
                                         PhpValue(std::move(c))};
    // The targets include kinds that own storage and kinds that do not, so the assignment has to
    // release an old payload in some cases and none in others. Eight kinds over four targets make
    // 32 assignments.
    const std::vector<PhpValue> targets = {PhpValue(), ival(9), sval("old"), list_of({ival(5)})};
    // Closures equal nothing, loosely: theirs is compared by the captures.
    const auto same = [](const PhpValue& a, const PhpValue& b) {
        if (a.is_closure() && b.is_closure()) return a.closure().captured.at("k").eq_loose(b.closure().captured.at("k"));
        return a.eq_loose(b);
    };
    for (const PhpValue& original : kinds) {
        SCOPED_TRACE(static_cast<int>(original.kind()));
        PhpValue source = original;
        const PhpValue constructed = std::move(source);
        EXPECT_EQ(constructed.kind(), original.kind());
        EXPECT_TRUE(same(constructed, original));
        EXPECT_EQ(source.kind(), original.kind());  // NOLINT(bugprone-use-after-move): the kind stays
        for (const PhpValue& target : targets) {
            PhpValue from = original;
            PhpValue to = target;
            to = std::move(from);
            EXPECT_EQ(to.kind(), original.kind());
            EXPECT_TRUE(same(to, original));
        }
    }
    // A string's bytes are taken, not copied.
    PhpValue s = sval(std::string(4096, 'x'));
    // This second handle is the witness: it shares storage with moved only if the move passed on
    // the same bytes.
    const PhpValue copy = s;
    PhpValue moved = std::move(s);
    EXPECT_TRUE(moved.string().shares_storage_with(copy.string()));
}

TEST(PhpValue, CopyingAStringOrArrayValueOnlyAddsAHandle) {
    const PhpValue s = sval(std::string(1 << 20, 'x'));
    const PhpValue s2 = s;
    EXPECT_TRUE(s.string().shares_storage_with(s2.string()));
    const PhpValue a = list_of({ival(1), sval("two")});
    const PhpValue a2 = a;
    EXPECT_TRUE(a.array().shares_storage_with(a2.array()));
}

TEST(LooseEquality, ArraysAndObjectsCompareTheirEntries) {
    const PhpValue nan = PhpValue::from_float(std::nan(""));
    // Both sides of the first row are handles to one storage, and that makes them equal although
    // NaN equals nothing. The row with two separately built arrays holds the same NaN and is
    // unequal.
    const PhpValue with_nan = list_of({nan});
    struct Row {
        const char* what;
        PhpValue a, b;
        bool equal;
    };
    PhpArray keyed_ab, keyed_ba;
    keyed_ab.as_mut_map().insert(PhpArrayKey::from_bytes("a"), ival(1));
    keyed_ab.as_mut_map().insert(PhpArrayKey::from_bytes("b"), ival(2));
    keyed_ba.as_mut_map().insert(PhpArrayKey::from_bytes("b"), ival(2));
    keyed_ba.as_mut_map().insert(PhpArrayKey::from_bytes("a"), ival(1));
    PhpArray string_key_one;
    // from_bytes keeps "0" a string key, while list_of gives its first item the integer key 0, so
    // the two arrays have no key in common.
    string_key_one.as_mut_map().insert(PhpArrayKey::from_bytes("0"), ival(1));
    // Class names match without regard to case ("Foo" and "foo"), and entries are looked up by
    // key, so their order does not count. Values inside are compared loosely at every level, as
    // with 1 and "1".
    const Row rows[] = {
        {"one array with itself", with_nan, with_nan, true},
        {"equal lists", list_of({ival(0)}), list_of({ival(0)}), true},
        {"values compared loosely", list_of({ival(1)}), list_of({sval("1")}), true},
        {"order of keys does not matter", PhpValue(keyed_ab), PhpValue(keyed_ba), true},
        {"nested arrays", list_of({list_of({ival(1)})}), list_of({list_of({ival(1)})}), true},
        {"nested arrays differ", list_of({list_of({ival(1)})}), list_of({list_of({ival(2)})}), false},
        {"integer key 0 is not string key '0'", list_of({ival(1)}), PhpValue(string_key_one), false},
        {"different sizes", list_of({ival(1)}), list_of({ival(1), ival(2)}), false},
        {"NaN in two arrays", list_of({nan}), list_of({nan}), false},
        {"same class, equal properties", object_of("Foo", {{"a", ival(1)}}), object_of("foo", {{"a", sval("1")}}),
         true},
        {"different class", object_of("Foo", {}), object_of("Bar", {}), false},
        {"different property value", object_of("Foo", {{"a", ival(1)}}), object_of("Foo", {{"a", ival(2)}}), false},
        {"different property name", object_of("Foo", {{"a", ival(1)}}), object_of("Foo", {{"b", ival(1)}}), false},
        {"objects inside arrays", list_of({object_of("Foo", {{"a", list_of({})}})}),
         list_of({object_of("Foo", {{"a", list_of({})}})}), true},
        {"object and array", object_of("Foo", {}), list_of({}), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.a.eq_loose(row.b), row.equal) << row.what;
        // Equality must not depend on which side is asked.
        EXPECT_EQ(row.b.eq_loose(row.a), row.equal) << row.what << " (swapped)";
    }
    const PhpValue object = object_of("Foo", {{"a", ival(1)}});
    EXPECT_TRUE(object.eq_loose(object));
}

// `$a = [$a]` repeated: each level an array holding the previous one.
PhpValue nested_arrays(std::size_t depth, PhpValue innermost) {
    PhpValue v = std::move(innermost);
    for (std::size_t i = 0; i < depth; ++i) {
        PhpArray next;
        // Moving v leaves each level with a single handle, which later lets a test walk down and
        // write in place. Depth 2 around 1 gives [[1]], and depth 0 gives the innermost value
        // itself.
        next.as_mut_map().push(std::move(v));
        v = PhpValue(std::move(next));
    }
    return v;
}

PhpValue nested_objects(std::size_t depth, PhpValue innermost) {
    PhpValue v = std::move(innermost);
    for (std::size_t i = 0; i < depth; ++i) {
        PhpObject next;
        next.class_name = "Node";
        // The names alternate from the inside out: with depth 3 the path from the top is child,
        // next, child.
        next.properties.emplace(i % 2 ? "next" : "child", std::move(v));
        v = PhpValue(std::move(next));
    }
    return v;
}

TEST(DeepValues, AMillionNestedArraysAreCopiedComparedAndFreed) {
    // A function that called itself once per level would be likely to run out of stack at this
    // depth, so comparing and freeing have to work without such recursion.
    constexpr std::size_t DEPTH = 1'000'000;
    PhpValue a = nested_arrays(DEPTH, ival(1));
    PhpValue copy = a;
    copy.array().as_mut_map().push(ival(2));  // copies only the outermost entries
    EXPECT_EQ(a.array().size(), 1U);

    // Integer 1 against string "1" is settled only at the very bottom, so the comparison has to
    // pass all levels to say equal.
    PhpValue same = nested_arrays(DEPTH, sval("1"));
    EXPECT_TRUE(a.eq_loose(same));
    // The outermost arrays already differ in size, 1 against 2.
    EXPECT_FALSE(a.eq_loose(copy));
    // Each level has the only handle to the next, so the walk down writes in place.
    PhpValue* innermost = &same;
    while (innermost->is_array()) innermost = &innermost->array().as_mut_map().value_at(0);
    *innermost = ival(2);
    EXPECT_FALSE(a.eq_loose(same));
    a = PhpValue();  // freed here, one level at a time
    // The outermost array of copy still has a handle to the levels that a shared with it, so the
    // long chain is released by this assignment.
    copy = PhpValue();
}

TEST(DeepValues, DeeplyNestedObjectsAreCopiedComparedAndFreed) {
    constexpr std::size_t DEPTH = 100'000;
    const PhpValue a = nested_objects(DEPTH, ival(1));
    PhpValue copy = a;  // a deep copy: objects are values
    EXPECT_TRUE(a.eq_loose(copy));
    // The only difference is the innermost value, below 100,000 objects.
    EXPECT_FALSE(a.eq_loose(nested_objects(DEPTH, ival(2))));

    // Objects inside a closure's captures inside arrays: the same work lists serve.
    PhpClosure c;
    // Puts 100,000 objects above 100,000 arrays, so freeing the capture has to change from one
    // kind to the other halfway down.
    c.captured.emplace("deep", nested_objects(DEPTH, nested_arrays(DEPTH, ival(3))));
    const PhpValue closure(std::move(c));
    PhpValue closure_copy = closure;
    EXPECT_EQ(closure_copy.closure().captured.size(), 1U);
}

}  // namespace value_model_test

namespace value_model_test {

TEST(PhpClosure, CopyOutlivesItsSourceAndSharesTheBody) {
    namespace ast = php_vm::ast;
    std::vector<ast::Stmt> body;
    body.push_back(ast::Stmt{ast::Stmt::Echo{}});
    std::get<ast::Stmt::Echo>(body.back().node).exprs.push_back(ast::Expr{ast::Expr::Variable{"x"}});
    std::vector<ast::FuncParam> params;
    params.push_back(ast::FuncParam{"x", std::nullopt, false});

    // An optional lets the test destroy the source at a chosen moment while the copy lives on.
    std::optional<PhpValue> source;
    {
        // c ends with this block, so it cannot be what keeps the trees alive after the reset.
        PhpClosure c;
        c.params = ast::share(std::move(params));
        c.body = ast::share(std::move(body));
        source.emplace(std::move(c));
    }
    const PhpValue copy = *source;
    // Comparing the pointers shows that it is one tree; equal contents alone would also fit a
    // copied one.
    EXPECT_EQ(copy.closure().body.get(), source->closure().body.get());
    EXPECT_EQ(copy.closure().params.get(), source->closure().params.get());
    source.reset();
    // From here on the copy alone owns both trees. If it held no share of them, these reads would
    // touch freed memory.
    ASSERT_EQ(copy.closure().body->size(), 1U);
    EXPECT_EQ(ast::debug(std::span<const ast::Stmt>(*copy.closure().body)), R"([Echo([Variable("x")])])");
    EXPECT_EQ((*copy.closure().params)[0].name, "x");
}

}  // namespace value_model_test

namespace value_model_test {

namespace run_work = php_vm::run_work;

using support::units_charged;

TEST(RunWork, LongStringsAndArrayCopiesChargeTheWorkTheyDo) {
    constexpr std::uint64_t MIB = 1 << 20;
    const PhpString a = str(std::string(MIB, 'x'));
    const PhpString same = str(std::string(MIB, 'x'));  // equal bytes in storage of their own
    // Same length as a, but the first byte decides: 'x' sorts before 'y', so a compares as less.
    const PhpString differs_first = str("y" + std::string(MIB - 1, 'x'));
    ArrayMap entries;
    for (std::int64_t i = 0; i < 10'000; ++i) entries.push(ival(i));
    struct Row {
        const char* what;
        std::function<void()> work;
        std::uint64_t at_least;
        std::uint64_t at_most;
    };
    // The bounds leave room for overhead but not for a second full pass over the bytes in most
    // rows. Two handles to one string must cost exactly 0, since no byte needs reading. The rows
    // that write make a second handle first, as a sole one would not have to copy.
    const Row rows[] = {
        {"equal strings compared", [&] { EXPECT_TRUE(a == same); }, MIB, 2 * MIB},
        {"equal strings ordered", [&] { EXPECT_EQ(php_vm::value::compare_bytes(a.bytes(), same.bytes()), 0); }, MIB,
         2 * MIB},
        // Only what is compared counts: the first byte decides here.
        {"strings ordered by their first byte",
         [&] { EXPECT_LT(php_vm::value::compare_bytes(a.bytes(), differs_first.bytes()), 0); }, 0, 4096},
        {"a string shared by two handles compared", [&] { EXPECT_TRUE(a == PhpString(a)); }, 0, 0},
        {"a concatenation", [&] { EXPECT_EQ(PhpString::concat(a, same).size(), 2 * MIB); }, 2 * MIB, 3 * MIB},
        {"a write through a shared handle",
         [&] {
             PhpString copy = a;
             copy.as_mut_vec()[0] = 'y';
         },
         MIB, 2 * MIB},
        {"an append to a shared string",
         [&] {
             PhpString copy = a;
             copy.append("z");
         },
         MIB, 2 * MIB},
        {"a long key stored",
         [&] {
             ArrayMap m;
             m.insert(PhpArrayKey(a), ival(1));
         },
         MIB, 3 * MIB},
        {"an array of 10000 entries copied", [&] { EXPECT_EQ(ArrayMap(entries).size(), 10'000U); },
         10'000 * run_work::ENTRY, 2 * 10'000 * run_work::ENTRY},
    };
    for (const auto& row : rows) {
        const std::uint64_t units = units_charged(row.work);
        // The lower bound allows a shortfall of one step's units; the upper bound allows no
        // excess.
        EXPECT_GE(units + run_work::UNITS_PER_STEP, row.at_least) << row.what;
        EXPECT_LE(units, row.at_most) << row.what;
    }
}

TEST(RunWork, StringsCompareTrulyAfterTheRunHasStopped) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(0);
    run_work::Meter meter(vm);
    // Makes sure the run has really stopped; otherwise the comparisons below would pass without
    // testing anything.
    ASSERT_FALSE(run_work::charge(run_work::UNITS_PER_CHECK));
    // One comparison is bounded by the string limit: it finishes and tells the truth,
    // and the loops that make many of them are the ones that stop.
    const std::string long_text(1 << 20, 'x');
    EXPECT_TRUE(str(long_text) == str(long_text));
    // Equal in length and different only in the last byte, so a comparison that gave up early
    // could not tell them apart.
    EXPECT_FALSE(str(long_text) == str(long_text.substr(1) + "y"));
    EXPECT_GT(php_vm::value::compare_bytes(long_text + "y", long_text + "x"), 0);
    // When one string is the start of the other, the shorter sorts first.
    EXPECT_LT(php_vm::value::compare_bytes(long_text, long_text + "x"), 0);
    EXPECT_EQ(PhpString::concat(str(long_text), str("y")).bytes(), long_text + "y");
}

TEST(LooseEquality, AWalkOverLargeArraysStopsWithTheRun) {
    const PhpValue a = list_of(std::vector<PhpValue>(20'000, ival(7)));
    const PhpValue b = list_of(std::vector<PhpValue>(20'000, sval("7")));
    // Without a meter the full walk finds the arrays equal, so the false further down can only
    // come from the stopped run.
    EXPECT_TRUE(a.eq_loose(b));
    php_vm::PhpVm vm;
    // A deadline already one second in the past makes the stop independent of the machine's speed.
    vm.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    run_work::Meter meter(vm);
    // The walk charges each entry and reads the passed deadline long before its end:
    // a comparison cut short answers "not equal", and the run ends at its next step.
    EXPECT_FALSE(a.eq_loose(b));
    // This tells a cut-short "not equal" from a real one; the result of eq_loose alone does not.
    EXPECT_TRUE(meter.stopped());
}

}  // namespace value_model_test
