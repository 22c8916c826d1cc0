// The serialisation family beyond what php-cli can tell us: hostile serialised data
// (declared sizes far beyond the input, deep nesting, random bytes), the run's limits
// and deadline, JSON of deep and of shared values, and the neutral stand-ins.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "builtins_test_support.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/serialisation.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "utils/thread.hpp"
#include "support/metered_run.hpp"

namespace serialisation_tests {

namespace b = php_vm::builtins;
using builtins_test_support::i;
using builtins_test_support::list;
using builtins_test_support::map;
using builtins_test_support::null;
using builtins_test_support::render;
using builtins_test_support::s;
using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpClosure;
using php_vm::value::PhpObject;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

// Goes through the family's function table by name, so the checks cover argument handling as well
// as the parser. An empty result means the call was not handled, while PHP's false for malformed
// data is a held value; render spells the two differently, and many checks below rest on that
// difference.
b::BuiltinResult unserialize(std::string_view text) {
    const std::vector<PhpValue> args{s(text)};
    return b::call_in<b::SERIALISATION_FUNCTIONS>("unserialize", args);
}

// Passes the value alone, without flags, so the checks below pin the encoder's default output.
b::BuiltinResult json(const PhpValue& v) {
    const std::vector<PhpValue> args{v};
    return b::call_in<b::SERIALISATION_FUNCTIONS>("json_encode", args);
}

// Each level is an array of one entry whose key is 0 and whose value is the next level: two levels
// around "i:7;" give a:1:{i:0;a:1:{i:0;i:7;}}. The inner text must be a complete serialised value,
// because the closing braces follow it directly.
std::string nested_arrays(std::size_t levels, std::string_view inner) {
    std::string text;
    for (std::size_t k = 0; k < levels; ++k) text += "a:1:{i:0;";
    text += inner;
    text.append(levels, '}');
    return text;
}

// Sets the limits for the scope and puts the old ones back however the test leaves.
class ScopedLimits {
public:
    // The member initialiser runs before the body, so the old limits are read before the new ones
    // replace them. Scopes may nest: destructors run in reverse order, and each one restores what
    // it found.
    explicit ScopedLimits(b::BuiltinLimits limits) : saved_(b::vm_builtin_limits()) { b::set_vm_builtin_limits(limits); }
    ~ScopedLimits() { b::set_vm_builtin_limits(saved_); }
    // A copy would restore the same saved limits a second time, at the end of a different scope.
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    b::BuiltinLimits saved_;
};

using support::MeteredRun;

// A deadline one second in the past, so the first time a run looks at the clock it finds its time
// used up. The steady clock keeps this true when the wall clock is adjusted.
std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

TEST(Unserialize, DeclaredSizesBeyondTheInputFailWithoutAllocating) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // 18446744073709551615 is the largest unsigned 64-bit number and 18446744073709551616 is one
    // more. As an array count the first is accepted and the one pair present is kept, giving
    // [0=>1]; the second does not fit and gives false. A string length is stricter than a count:
    // the declared bytes must all be there, so the result is false and not a shortened string.
    const Case cases[] = {
        {"s:99999999999:", "false"},
        {"s:99999999999:\"ab\";", "false"},
        // The end of the string would wrap around the address space.
        {"s:18446744073709551615:\"ab\";", "false"},
        {"s:18446744073709551616:\"ab\";", "false"},
        {"S:99999999999:\"\\41\";", "false"},
        {"O:18446744073709551615:\"x\":0:{}", "false"},
        {"O:3:\"abc", "false"},
        {"O:3:\"abc\":", "false"},
        // A count is only an upper bound: the pairs that are there are read.
        {"a:1000000000:{", "[]"},
        {"a:18446744073709551615:{i:0;i:1;", "[0=>1]"},
        {"a:1000000000:{i:0;a:1000000000:{i:1;N;", "[0=>[1=>null]]"},
        {"O:1:\"x\":1000000000:{s:1:\"p\";i:1;", "[\"p\"=>1]"},
        {"a:18446744073709551616:{", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(unserialize(c.input)), c.expected) << c.input;
}

TEST(Unserialize, NestingStopsAtItsDepthLimit) {
    EXPECT_EQ(render(unserialize(nested_arrays(3, "i:7;"))), "[0=>[0=>[0=>7]]]");
    // The deepest value accepted sits 4095 levels below the top.
    const auto deepest = unserialize(nested_arrays(4095, "i:7;"));
    // The outermost array is at depth 0, so 4095 arrays put the inner "i:7;" at depth 4095, the
    // last depth that is read. One more array moves it to 4096, and then the whole call answers
    // false, not the outer levels with a hole inside.
    ASSERT_TRUE(deepest && deepest->is_array());
    const PhpValue* v = &*deepest;
    for (int k = 0; k < 4095; ++k) {
        // Checked before each step down, because entry_at(0) needs an entry to be there. A fatal
        // assertion is used so that the walk stops at the first wrong level.
        ASSERT_TRUE(v->is_array() && v->array().size() == 1);
        // Follows pointers into the one parsed value, so deepest must outlive the walk and no
        // level is copied.
        v = &v->array().map().entry_at(0).second;
    }
    EXPECT_EQ(render(*v), "7");
    EXPECT_EQ(render(unserialize(nested_arrays(4096, "i:7;"))), "false");
    EXPECT_EQ(render(unserialize(nested_arrays(5000, "i:7;"))), "false");
    // Keys are nested values too, and count the same way.
    const auto nested_keys = [](std::size_t levels) {
        std::string text;
        for (std::size_t k = 0; k < levels; ++k) text += "a:1:{";
        text += "i:0;";
        for (std::size_t k = 0; k < levels; ++k) text += "N;}";
        return text;
    };
    // An array used as a key turns into its string form, "Array", so just the outermost level can
    // be seen in the answer however many were parsed below it.
    EXPECT_EQ(render(unserialize(nested_keys(4095))), "[\"Array\"=>null]");
    EXPECT_EQ(render(unserialize(nested_keys(4096))), "false");
    // An input that only opens arrays never ends them.
    std::string opening;
    // A shallow input that is cut short keeps the pairs already read, as the size cases above
    // show. With 100,000 open arrays the depth limit is met long before the input ends, and that
    // makes the whole answer false.
    for (int k = 0; k < 100'000; ++k) opening += "a:1:{i:0;";
    EXPECT_EQ(render(unserialize(opening)), "false");
}

TEST(Unserialize, DeepDataNeedsNoLargeThreadStack) {
    // 4095 levels on a thread with a small stack: the parse continues on fresh stack
    // segments instead of overflowing.
    std::string result;
    // 256 KiB shared by 4095 levels is about 64 bytes a level, too little for an ordinary
    // recursive descent. A parser that relied on the thread's own stack would crash here.
    auto thread = utils::spawn_thread("unserialize-deep", 256 * 1024, [&] {
        // The value is local to the lambda, so taking the deep result apart also happens on the
        // small stack, not just building it. Only a short word leaves the thread.
        const auto deepest = unserialize(nested_arrays(4095, "s:1:\"x\";"));
        result = deepest && deepest->is_array() ? "array" : render(deepest);
    });
    ASSERT_TRUE(thread.has_value());
    // The join has to come before result is read: the lambda writes it through a reference from
    // the other thread.
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_EQ(result, "array");
}

TEST(Unserialize, TheGuardReadsNothingAtTheEndOrTooDeep) {
    // A buffer of exactly the input's size: a read at the end would be outside it.
    const std::string text = "i:5;";
    // A std::string keeps a terminating zero after its bytes, so reading one byte too far in text
    // itself would go unnoticed. The heap copy has no such byte, and a sanitizer build can report
    // the access.
    auto bytes = std::make_unique<char[]>(text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    b::UnserializeState at_end{.input = std::string_view(bytes.get(), text.size()), .cursor = text.size()};
    // At this level a refusal is an empty result; it is the unserialize function that answers
    // false for the same cases. The cursor must not move either, so a caller can tell that nothing
    // was consumed.
    EXPECT_FALSE(b::php_unserialize(at_end, 0));
    EXPECT_EQ(at_end.cursor, text.size());

    b::UnserializeState too_deep{.input = text};
    EXPECT_FALSE(b::php_unserialize(too_deep, b::UNSERIALIZE_MAX_DEPTH));
    EXPECT_EQ(too_deep.cursor, 0U);
    // Uses the same state as the refused call. This works because the refusal left the cursor at
    // 0, and it shows that the largest depth accepted is one below the constant.
    EXPECT_EQ(render(b::php_unserialize(too_deep, b::UNSERIALIZE_MAX_DEPTH - 1)), "5");
    EXPECT_EQ(too_deep.cursor, text.size());

    // The cursor stops after the first complete value.
    b::UnserializeState two{.input = "i:1;i:2;"};
    EXPECT_EQ(render(b::php_unserialize_inner(two, 0)), "1");
    // "i:1;" takes four bytes, so the cursor stands on the second value and the next call with the
    // same state goes on from there. Reading the pairs of an array depends on this.
    EXPECT_EQ(two.cursor, 4U);
    EXPECT_EQ(render(b::php_unserialize_inner(two, 0)), "2");
}

TEST(Unserialize, UnescapesBackslashAndTwoHexDigits) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // A backslash that is not followed by two hex digits stays as it is, and it does not escape
    // another backslash. In the input of two backslashes and 41, the first is kept and the second
    // takes the digits, which leaves a backslash and an A. The zero byte needs an explicit length,
    // since a plain literal would end at it.
    const Case cases[] = {
        {"\\41", "A"},        {"\\4G", "\\4G"},       {"a\\5a", "aZ"},    {"\\00", std::string_view("\0", 1)},
        {"\\ff\\FF", "\xff\xff"}, {"x\\4", "x\\4"},   {"\\", "\\"},       {"\\\\41", "\\A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(b::php_unserialize_unescape(c.in), c.out) << c.in;
    // The declared length counts the escaped input bytes.
    EXPECT_EQ(render(unserialize("S:6:\"\\41\\42\";")), "\"AB\"");
}

// The bytes read and the entries made are charged to the run as the parse goes: past
// the deadline a long input is not handled (not false, as malformed data would be),
// and with time to spare it counts at least a step per 2 KiB read.
TEST(Unserialize, LongInputsAreChargedToTheRun) {
    const std::string body(1 << 20, 'a');
    // The entries share key 0, so the parsed array ends up with a single entry. The size of the
    // result therefore says nothing about the work done, and the charge has to come from the
    // reading itself.
    std::string entries = "a:100000:{";
    for (int k = 0; k < 100'000; ++k) entries += "i:0;i:1;";
    entries += "}";
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"a long string", "s:" + std::to_string(body.size()) + ":\"" + body + "\";"},
        {"a long escaped string", "S:" + std::to_string(body.size()) + ":\"" + body + "\";"},
        {"a long number field", "i:" + std::string(1 << 20, '1') + "x"},
        {"many entries of one key", entries},
    };
    for (const auto& [label, text] : rows) {
        SCOPED_TRACE(label);
        {
            // Lives in its own block, so this run has ended before the one without a deadline
            // starts below.
            const MeteredRun run(passed());
            EXPECT_EQ(render(unserialize(text)), "not handled");
        }
        const MeteredRun run(std::nullopt);
        // Asks whether the call was handled, not whether the value is true: a held false passes
        // too, which matters for the number field that ends in a stray x.
        EXPECT_TRUE(unserialize(text));
        // The floor is 1,048,576 / 2048 = 512 steps. The input of many entries is only about
        // 800,000 bytes long, which at one step per 2 KiB would give about 390, so there the
        // entries have to count as well.
        EXPECT_GE(run.steps(), (1U << 20) / 2048);
    }
}

TEST(Unserialize, ObjectsBecomeArraysOfTheirProperties) {
    // Private and protected names keep their zero bytes; the class name plays no part.
    constexpr char PRIVATE_AND_PROTECTED[] = "O:3:\"Foo\":2:{s:6:\"\0Foo\0a\";i:1;s:4:\"\0*\0b\";N;}";
    // The length comes from sizeof, less the terminator, because the text holds zero bytes and a
    // plain conversion would stop at the first one.
    const std::string text(PRIVATE_AND_PROTECTED, sizeof PRIVATE_AND_PROTECTED - 1);
    const auto r = unserialize(text);
    ASSERT_TRUE(r && r->is_array());
    ASSERT_EQ(r->array().size(), 2U);
    // Six bytes: a zero, Foo, a zero and a. The mark that PHP puts around the class name of a
    // private property remains part of the key, so such a key differs from a plain "a".
    EXPECT_EQ(r->array().map().entry_at(0).first.as_str().bytes(), std::string_view("\0Foo\0a", 6));
    EXPECT_EQ(r->array().map().entry_at(1).first.as_str().bytes(), std::string_view("\0*\0b", 4));
    // The punctuation after the class name is optional for this reader. Here the colon before the
    // count is absent, and in the next check the closing quote is absent too; the declared name
    // length of 1 still tells where the count starts.
    EXPECT_EQ(render(unserialize("O:1:\"x\"1:{s:1:\"a\";i:1;}")), "[\"a\"=>1]");
    EXPECT_EQ(render(unserialize("O:1:\"x1:{s:1:\"a\";i:1;}")), "[\"a\"=>1]");
}

TEST(Unserialize, ArgumentsAndTheRunsLimits) {
    // With no argument there is nothing to parse, which is a different answer from the false given
    // for bad data.
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("unserialize", {})), "not handled");
    // The string form of the argument is parsed: 5 is no serialised value, Array neither.
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("unserialize", std::vector<PhpValue>{i(5)})), "false");
    const std::vector<PhpValue> array_arg{list({i(1)})};
    const auto through_serialize = b::call_in<b::SERIALISATION_FUNCTIONS>("serialize", array_arg);
    ASSERT_TRUE(through_serialize);
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("unserialize", std::vector<PhpValue>{*through_serialize})), "false");
    // Bytes stay bytes.
    const std::string binary("s:4:\"\0\xff\x80\x01\";", 11);
    EXPECT_EQ(render(unserialize(binary)), "\"\\x00\\xFF\\x80\\x01\"");

    // Placed after the checks above so that those run under the usual limits; from here to the end
    // of the test a string may have 4 bytes and an array 2 entries.
    const ScopedLimits small({.max_string_len = 4, .max_array_entries = 2});
    EXPECT_EQ(render(unserialize("a:2:{i:0;N;i:1;N;}")), "[0=>null, 1=>null]");
    EXPECT_EQ(render(unserialize("a:3:{i:0;N;i:1;N;i:2;N;}")), "not handled");
    // A repeated key replaces and adds no entry.
    EXPECT_EQ(render(unserialize("a:3:{i:0;N;i:1;N;i:1;i:5;}")), "[0=>null, 1=>5]");
    // The outer array holds one entry and stays within the limit; the inner one goes over it. That
    // ends the whole call, without a partial outer array.
    EXPECT_EQ(render(unserialize("a:1:{i:0;a:3:{i:0;N;i:1;N;i:2;N;}}")), "not handled");
    EXPECT_EQ(render(unserialize("s:4:\"abcd\";")), "\"abcd\"");
    EXPECT_EQ(render(unserialize("s:5:\"abcde\";")), "not handled");
    // Malformed data stays false under the limits.
    EXPECT_EQ(render(unserialize("a:1:{x}")), "false");
}

// A writer of PHP's serialised format for the fuzz test below.
class RandomValues {
public:
    explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

    PhpValue value(int depth) {
        // Picks 5 and 6 both fall to the array branch, so above depth 4 about two values in seven
        // are arrays. From depth 4 on only scalars are drawn, which bounds the nesting and makes
        // the recursion end.
        switch (pick(depth < 4 ? 7 : 5)) {
            case 0: return null();
            case 1: return PhpValue::from_bool(pick(2) == 1);
            // The difference of two unsigned 32-bit draws, so negative numbers and values beyond
            // 32 bits both turn up.
            case 2: return i(static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_()));
            // A 32-bit integer divided by 64 is exact in a double, and it is never infinite or
            // NaN, so its text reads back as the same number.
            case 3: return PhpValue::from_float(static_cast<double>(static_cast<std::int32_t>(rng_())) / 64.0);
            case 4: {
                std::string bytes;
                // Any byte may appear, quotes, semicolons and zeros included. A reader that
                // searched for the closing quote instead of using the declared length would fail
                // on such strings.
                for (std::uint32_t n = pick(12); n > 0; --n) bytes += static_cast<char>(pick(256));
                return s(bytes);
            }
            default: {
                ArrayMap entries;
                for (std::uint32_t n = pick(5); n > 0; --n) {
                    // Keys come from eight integers and four letters, so repeats are likely and an
                    // array may end up with fewer entries than were drawn. The writer below takes
                    // its count from the finished array.
                    PhpArrayKey key = pick(2) == 0 ? PhpArrayKey(std::int64_t{pick(8)})
                                                   : PhpArrayKey::from_bytes(std::string(1, static_cast<char>('a' + pick(4))));
                    entries.insert(std::move(key), value(depth + 1));
                }
                return PhpValue(PhpArray(std::move(entries)));
            }
        }
    }

    // The argument must not be zero, as it is the divisor. Results run from 0 to n - 1.
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

private:
    std::mt19937 rng_;
};

std::string serialised(const PhpValue& v) {
    switch (v.kind()) {
        case PhpValue::Kind::Null: return "N;";
        case PhpValue::Kind::Bool: return v.bool_value() ? "b:1;" : "b:0;";
        case PhpValue::Kind::Int: return "i:" + std::to_string(v.int_value()) + ";";
        case PhpValue::Kind::Float: {
            char buf[64];
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, which the comparison after the round trip needs. 64 bytes are ample for it.
            const auto r = std::to_chars(buf, buf + sizeof buf, v.float_value());
            return "d:" + std::string(buf, r.ptr) + ";";
        }
        case PhpValue::Kind::String:
            // The declared length is the number of bytes, and the content is written raw with
            // nothing escaped, as the s: form requires.
            return "s:" + std::to_string(v.string().size()) + ":\"" + std::string(v.string().bytes()) + "\";";
        case PhpValue::Kind::Array: {
            std::string out = "a:" + std::to_string(v.array().size()) + ":{";
            // Integer and string keys are written by the same function as values, wrapped in a
            // value first, so each takes its own i: or s: form.
            for (const auto& [key, item] : v.array().map())
                out += (key.is_int() ? serialised(i(key.as_int())) : serialised(PhpValue(key.as_str()))) + serialised(item);
            return out + "}";
        }
        // Reached only for kinds that RandomValues does not draw.
        default: return "?";
    }
}

TEST(Unserialize, RandomValuesReadBackAndRandomDamageNeverBreaksTheReader) {
    // The seed is fixed, so a failing round comes back with the same values on the next run.
    RandomValues random(20240101);
    for (int round = 0; round < 300; ++round) {
        const PhpValue original = random.value(0);
        const std::string text = serialised(original);
        const auto back = unserialize(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(render(*back), render(original)) << text;

        // Damaged copies: cut short, a byte changed, a digit run inserted. Each must
        // answer false or some value, never anything worse (the sanitizer build checks
        // every read).
        for (int damage = 0; damage < 20; ++damage) {
            std::string broken = text;
            // The shortest text the writer makes is "N;", two bytes long, so the size passed to
            // pick is never zero and the position is a valid index.
            const std::size_t at = random.pick(static_cast<std::uint32_t>(broken.size()));
            switch (random.pick(3)) {
                // A position of 0 leaves an empty input, which must also get an answer.
                case 0: broken.resize(at); break;
                case 1: broken[at] = static_cast<char>(random.pick(256)); break;
                // Up to ten random digits are followed by eleven more. Inside a length or a count
                // this can give 21 digits, beyond what 64 bits hold.
                default: broken.insert(at, std::to_string(random.pick(1U << 31)) + "99999999999");
            }
            const auto r = unserialize(broken);
            // Stricter than not crashing: a result that is not handled fails here too, so damage
            // alone must not look like an exhausted limit.
            ASSERT_TRUE(r.has_value()) << broken;
        }
    }
    // Bytes from the format's own alphabet, at random.
    constexpr std::string_view ALPHABET = "aOsSidbNRr:;{}\"0123456789+-.eE";
    for (int round = 0; round < 2000; ++round) {
        std::string noise;
        // Between 0 and 63 characters, so the empty input can turn up here as well.
        for (std::uint32_t n = random.pick(64); n > 0; --n) noise += ALPHABET[random.pick(ALPHABET.size())];
        ASSERT_TRUE(unserialize(noise).has_value()) << noise;
    }
}

TEST(JsonEncode, DeepValuesAreWrittenWithoutNativeRecursion) {
    constexpr int DEPTH = 100'000;
    PhpValue v = i(1);
    // Each step wraps the previous value in a list of one. An encoder that called itself for each
    // level would need 100,000 nested calls.
    for (int k = 0; k < DEPTH; ++k) v = list({v});
    const auto r = json(v);
    ASSERT_TRUE(r && r->is_string());
    const std::string expected = std::string(DEPTH, '[') + "1" + std::string(DEPTH, ']');
    EXPECT_EQ(r->string().bytes(), expected);

    PhpValue o = null();
    for (int k = 0; k < DEPTH; ++k) {
        PhpObject object{.class_name = "C", .properties = {}};
        // The old object is moved into the new one and o is then assigned again, so the chain
        // grows without copying the levels below.
        object.properties.emplace("p", std::move(o));
        o = PhpValue(std::move(object));
    }
    const auto ro = json(o);
    ASSERT_TRUE(ro && ro->is_string());
    // Each object writes {"p": before its value and } after it, six bytes in all, and the
    // innermost null adds four: 600,004 bytes.
    EXPECT_EQ(ro->string().size(), 6U * DEPTH + 4);
    EXPECT_TRUE(ro->string().bytes().starts_with("{\"p\":{\"p\":"));
}

TEST(JsonEncode, TheTextStaysWithinTheStringLimit) {
    // [1,2,3] is 7 bytes.
    {
        const ScopedLimits exact({.max_string_len = 7, .max_array_entries = 100});
        EXPECT_EQ(render(json(list({i(1), i(2), i(3)}))), "\"[1,2,3]\"");
    }
    const ScopedLimits small({.max_string_len = 6, .max_array_entries = 100});
    EXPECT_EQ(render(json(list({i(1), i(2), i(3)}))), "not handled");
    // The quotes are part of the JSON text, so four letters make exactly 6 bytes. The expected
    // string looks escaped twice because render quotes and escapes the JSON once more.
    EXPECT_EQ(render(json(s("abcd"))), "\"\\\"abcd\\\"\"");
    // Escapes count: "a\tb" with its quotes is 6 bytes, "a\t\t" 7.
    EXPECT_EQ(render(json(s("a\tb"))), "\"\\\"a\\\\tb\\\"\"");
    EXPECT_EQ(render(json(s("a\t\t"))), "not handled");

    // Shared sub-arrays: 2^60 copies of [] would be written; the limit stops it early.
    const ScopedLimits normal({.max_string_len = 1 << 20, .max_array_entries = 100});
    PhpValue doubled = list({});
    // Both elements are the same earlier array, so memory grows by one small list a step while the
    // text more than doubles. After k steps it has 5 * 2^k - 3 bytes: 2, 7, 17 and so on. At k =
    // 18 that is already over the limit of 1,048,576, so the encoder has to check the length while
    // it writes.
    for (int k = 0; k < 60; ++k) doubled = list({doubled, doubled});
    EXPECT_EQ(render(json(doubled)), "not handled");
}

TEST(JsonEncode, APassedDeadlineEndsALongWalk) {
    PhpValue big = list({});
    for (int k = 0; k < 20; ++k) big = list({big, big});  // about two million values
    const b::RunStateGuard run(passed(), {});
    {
        const MeteredRun metered(passed());
        EXPECT_EQ(render(json(big)), "not handled");
        // One long string is escaped a window at a time.
        EXPECT_EQ(render(json(s(std::string(1 << 20, '"')))), "not handled");
    }
    // A small value finishes before the clock is read.
    const MeteredRun metered(passed());
    EXPECT_EQ(render(json(list({i(1)}))), "\"[1]\"");
}

TEST(JsonEncode, KindsTheCaseFileCannotSpell) {
    PhpObject object{.class_name = "Foo", .properties = {}};
    object.properties.emplace("a\"b", i(1));
    // The JSON text is {"a\"b":1}: property names are escaped like other strings. The remaining
    // backslashes come from render.
    EXPECT_EQ(render(json(PhpValue(std::move(object)))), "\"{\\\"a\\\\\\\"b\\\":1}\"");
    // An object without properties is written as {}, never as the [] of an empty list.
    EXPECT_EQ(render(json(PhpValue(PhpObject{}))), "\"{}\"");
    EXPECT_EQ(render(json(PhpValue(PhpClosure{}))), "\"null\"");
    EXPECT_EQ(render(json(list({PhpValue(PhpClosure{}), map({{PhpArrayKey::from_bytes("k\n"), null()}})}))),
              "\"[null,{\\\"k\\\\n\\\":null}]\"");
    const std::string zero("a\0b", 3);
    // The zero byte passes through raw. The \x00 is how render shows it; a backslash in the JSON
    // itself would appear doubled.
    EXPECT_EQ(render(json(s(zero))), "\"\\\"a\\x00b\\\"\"");
}

TEST(SerialisationStandIns, KeepTheValueOrItsStringForm) {
    const std::vector<PhpValue> none;
    // serialize alone answers null without an argument; the three functions that follow do not
    // handle the call.
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("serialize", none)), "null");
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("print_r", none)), "not handled");
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("var_export", none)), "not handled");
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("json_encode", none)), "not handled");

    const PhpValue array = map({{PhpArrayKey(std::int64_t{2}), s("x")}, {PhpArrayKey::from_bytes("k"), i(1)}});
    const auto kept = b::call_in<b::SERIALISATION_FUNCTIONS>("serialize", std::vector<PhpValue>{array});
    ASSERT_TRUE(kept && kept->is_array());
    // Comparing storage proves that the array itself is handed back. An equal copy would render
    // the same and hide the difference.
    EXPECT_TRUE(kept->array().shares_storage_with(array.array()));

    struct Case {
        PhpValue arg;
        std::string_view expected;
    };
    const Case cases[] = {
        {array, "\"Array\""},
        {PhpValue(PhpObject{.class_name = "Foo", .properties = {}}), "\"Foo\""},
        {PhpValue(PhpClosure{}), "\"Closure\""},
        {s("a\"b"), "\"a\\\"b\""},
        {PhpValue::from_float(0.5), "\"0.5\""},
    };
    for (const auto& c : cases) {
        // The true asks print_r to return its text. The answers are plain string forms: an array
        // gives "Array" without its entries, and an object gives its class name.
        const std::vector<PhpValue> args{c.arg, PhpValue::from_bool(true)};
        EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("print_r", args)), c.expected) << render(c.arg);
    }
    EXPECT_EQ(render(b::call_in<b::SERIALISATION_FUNCTIONS>("var_dump", std::vector<PhpValue>{i(1)})), "not handled");
}

// The bytes var_export answers (the text PHP would print or return), or "not handled".
std::string exported(const PhpValue& v, bool return_flag = true) {
    const auto r = b::call_in<b::SERIALISATION_FUNCTIONS>("var_export", std::vector<PhpValue>{v, PhpValue::from_bool(return_flag)});
    // These words cannot be confused with an exported string, because var_export puts strings in
    // single quotes.
    if (!r) return "not handled";
    return std::string(r->string().bytes());
}

TEST(SerialisationStandIns, VarExportWritesPhpsText) {
    struct Case {
        PhpValue arg;
        std::string_view expected;
    };
    PhpObject std_object{.class_name = "stdClass", .properties = {}};
    std_object.properties.emplace("p", i(1));
    // Finite floats keep a decimal point so that they read back as floats: 1.0 and not 1. The
    // smallest integer is written as a subtraction, since PHP reads its digits without the sign
    // first and they would not fit. A zero byte cannot stand in single quotes as an escape, so the
    // string is split and joined around "\0". A nested array starts on its own line, after an
    // arrow with a trailing space.
    const Case cases[] = {
        {PhpValue::from_bool(false), "false"},
        {PhpValue::from_bool(true), "true"},
        {null(), "NULL"},
        {i(-5), "-5"},
        {i(INT64_MIN), "-9223372036854775807-1"},
        {PhpValue::from_float(0.5), "0.5"},
        {PhpValue::from_float(1.0), "1.0"},
        {PhpValue::from_float(-0.0), "-0.0"},
        {PhpValue::from_float(0.1), "0.1"},
        {PhpValue::from_float(0.0001), "0.0001"},
        {PhpValue::from_float(0.00001), "1.0E-5"},
        {PhpValue::from_float(1.5e-7), "1.5E-7"},
        {PhpValue::from_float(1e15), "1000000000000000.0"},
        {PhpValue::from_float(1e17), "1.0E+17"},
        {PhpValue::from_float(-1.25e100), "-1.25E+100"},
        {PhpValue::from_float(123456.789), "123456.789"},
        {PhpValue::from_float(INFINITY), "INF"},
        {PhpValue::from_float(-INFINITY), "-INF"},
        {PhpValue::from_float(NAN), "NAN"},
        {s("a'b\\c"), "'a\\'b\\\\c'"},
        {s(std::string_view("a\0b", 3)), "'a' . \"\\0\" . 'b'"},
        {map({{PhpArrayKey(std::int64_t{2}), s("x")}, {PhpArrayKey::from_bytes("k"), i(1)}}),
         "array (\n  2 => 'x',\n  'k' => 1,\n)"},
        {map({{PhpArrayKey::from_bytes("a"), list({i(1), list({})})}}),
         "array (\n  'a' => \n  array (\n    0 => 1,\n    1 => \n    array (\n    ),\n  ),\n)"},
        {list({}), "array (\n)"},
        {PhpValue(PhpObject{.class_name = "Foo", .properties = {}}), "\\Foo::__set_state(array(\n))"},
        {PhpValue(std::move(std_object)), "(object) array(\n   'p' => 1,\n)"},
        {list({PhpValue(PhpClosure{})}), "array (\n  0 => \n  \\Closure::__set_state(array(\n  )),\n)"},
    };
    for (const auto& c : cases) EXPECT_EQ(exported(c.arg), c.expected) << render(c.arg);
    // The text is the answer with the return flag or without: nothing is printed.
    EXPECT_EQ(exported(s("x"), false), "'x'");
}

TEST(SerialisationStandIns, VarExportOfDeepOrLargeValuesStaysWithinTheLimits) {
    // Deep nesting costs no native stack; the indentation makes the text grow with
    // the square of the depth, and past the string limit the call is not handled.
    PhpValue deep = i(1);
    // 200 levels fit the default string limit, so the text itself can be checked at both ends.
    for (int n = 0; n < 200; ++n) deep = list({deep});
    const std::string text = exported(deep);
    EXPECT_TRUE(text.starts_with("array (\n  0 => \n  array (\n")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("  ),\n)")) << text.substr(text.size() - 10);
    // Adds to the 200 levels already there. Each level indents three lines by two spaces a level,
    // so n levels need about 3 * n * n bytes of indentation, some 30 billion here. The text must
    // be given up while it is written.
    for (int n = 0; n < 100'000; ++n) deep = list({deep});
    EXPECT_EQ(exported(deep), "not handled");
    {
        // The limit is the exact size of the first answer: 8 bytes for the opening line, 10 for
        // each of the two entries and 1 for the closing bracket. A third entry makes it 39.
        const b::RunStateGuard guard(std::nullopt, {.max_string_len = 29, .max_array_entries = 100});
        EXPECT_EQ(exported(list({i(1), i(2)})), "array (\n  0 => 1,\n  1 => 2,\n)");
        EXPECT_EQ(exported(list({i(1), i(2), i(3)})), "not handled");
    }
}

TEST(SerialisationStandIns, TheRegistryReachesTheFamily) {
    // Calls by way of the registry instead of the family's own table, and in mixed case, because
    // PHP function names ignore case.
    EXPECT_EQ(render(builtins_test_support::call("UnSerialize", {s("a:1:{s:1:\"k\";b:1;}")})), "[\"k\"=>true]");
    EXPECT_EQ(render(builtins_test_support::call("JSON_ENCODE", {list({i(1), s("a")})})), "\"[1,\\\"a\\\"]\"");
}

}  // namespace serialisation_tests
