// pack and unpack under the run's limits, deadline and work, and with offsets and
// counts at the edges of 64 bits: what a hostile format can make them build or read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/packing.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/metered_run.hpp"

namespace builtins_packing_test {

using namespace builtins_test_support;
using php_vm::builtins::builtin_pack;
using php_vm::builtins::builtin_unpack;
using php_vm::builtins::RunStateGuard;

BuiltinResult pack_of(const std::vector<PhpValue>& args) { return builtin_pack(args); }
BuiltinResult unpack_of(const std::vector<PhpValue>& args) { return builtin_unpack(args); }

using support::MeteredRun;

std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

TEST(LibraryPacking, PackStaysWithinTheStringLimit) {
    RunStateGuard guard(std::nullopt, {8, 100});
    struct Row {
        std::vector<PhpValue> args;
        const char* expected;
    };
    const Row rows[] = {
        // One item's width is cut to the limit; a total past it is refused.
        {{s("a99999999999"), s("xy")}, R"("xy\x00\x00\x00\x00\x00\x00")"},
        {{s("A20"), s("")}, R"("        ")"},
        {{s("a5a5"), s("x"), s("y")}, "not handled"},
        {{s("a*a*"), s("abcde"), s("fghi")}, "not handled"},
        {{s("a*a*"), s("abcd"), s("efgh")}, R"("abcdefgh")"},
        {{s("N*"), i(1), i(2), i(3)}, "not handled"},
        {{s("N*"), i(1), i(2)}, R"("\x00\x00\x00\x01\x00\x00\x00\x02")"},
        {{s("H*"), s("00112233445566778899")}, "not handled"},
        {{s("H*"), s("0011223344556677")}, R"("\x00\x11\"3DUfw")"},
        // Skipping codes write nothing, however large their count.
        {{s("x18446744073709551615C"), i(1)}, "not handled"},
        {{s("Z18446744073709551615")}, R"("")"},
    };
    for (const auto& row : rows) EXPECT_EQ(render(pack_of(row.args)), row.expected) << render(row.args[0]);
}

TEST(LibraryPacking, UnpackStaysWithinTheArrayAndStringLimits) {
    RunStateGuard guard(std::nullopt, {16, 4});
    struct Row {
        std::vector<PhpValue> args;
        const char* expected;
    };
    const Row rows[] = {
        {{s("C*"), s("abcd")}, R"([1=>97, 2=>98, 3=>99, 4=>100])"},
        {{s("C*"), s("abcde")}, "not handled"},
        // A key stored again does not count twice.
        {{s("Ca/Ca/Ca/Ca/Ca/Cb"), s("abcdef")}, R"(["a"=>101, "b"=>102])"},
        // The strings made count together: re-reading the data is no way past the limit.
        {{s("a*/X*/a*"), s("abcdefgh")}, R"([1=>"abcdefgh", 2=>"abcdefgh"])"},
        {{s("a*/X*/a*/X*/a*"), s("abcdefgh")}, "not handled"},
        {{s("H*"), s("abcdefgh")}, R"([1=>"6162636465666768"])"},
        {{s("H*"), s("abcdefghi")}, "not handled"},
    };
    for (const auto& row : rows) EXPECT_EQ(render(unpack_of(row.args)), row.expected) << render(row.args[0]);
}

TEST(LibraryPacking, UnpackOffsetsNeverReadOutsideTheData) {
    struct Row {
        std::vector<PhpValue> args;
        const char* expected;
    };
    const Row rows[] = {
        // A negative offset wraps to a huge one: nothing is read, "a" gives "".
        {{s("a2"), s("abcd"), i(-1)}, R"([1=>""])"},
        {{s("N/C/H*"), s("abcd"), i(-4)}, R"([1=>""])"},
        {{s("a2/C"), s("abcd"), i(10)}, R"([1=>""])"},
        // "x" saturates instead of wrapping back into the data.
        {{s("x18446744073709551615/x5/C"), s("abcd")}, "[]"},
        {{s("x18446744073709551615/X18446744073709551614/C"), s("abcd")}, "[1=>98]"},
        {{s("X9/C"), s("ab")}, "[1=>97]"},
        {{s("C/x*/C"), s("ab")}, "[1=>97]"},
        {{s("N"), s("abc")}, "[]"},
        {{s("V2"), s("abcdefg")}, "[1=>1684234849]"},
    };
    for (const auto& row : rows) EXPECT_EQ(render(unpack_of(row.args)), row.expected) << render(row.args[0]);
}

TEST(LibraryPacking, LongFormatsStopAtAPassedDeadline) {
    std::string format;
    std::string skips;
    for (int k = 0; k < 5000; ++k) {
        format += "Z0";
        skips += "x0/";
    }
    {
        RunStateGuard guard(passed(), {});
        {
            const MeteredRun run(passed());
            EXPECT_FALSE(pack_of({s(format)}));
        }
        {
            const MeteredRun run(passed());
            EXPECT_FALSE(unpack_of({s(skips), s("data")}));
        }
        const MeteredRun run(passed());
        EXPECT_TRUE(pack_of({s("C"), i(1)})) << "a short format is done before the clock is read";
    }
    EXPECT_EQ(render(pack_of({s(format)})), R"("")");
}

// What an item converts, copies or skips over is charged with the item: a few items
// over long data stop past the deadline, and count at least a step per 2 KiB.
TEST(LibraryPacking, LongDataIsChargedToTheRun) {
    const std::string hex(1 << 20, 'a');
    const std::string blanks(1 << 20, ' ');
    struct Row {
        const char* label;
        bool unpack;
        std::vector<PhpValue> args;
    };
    const std::vector<Row> rows = {
        {"hex digits packed", false, {s("H*"), s(hex)}},
        {"a long padded field", false, {s("a1048576"), s("x")}},
        {"hex digits unpacked", true, {s("H*"), s(hex)}},
        // Each "A*" trims the blanks it reads to nothing, and "X*" goes back for more.
        {"blanks read again and again", true, {s("A*/X*/A*/X*/A*"), s(blanks)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto call = [&] { return row.unpack ? unpack_of(row.args) : pack_of(row.args); };
        {
            const MeteredRun run(passed());
            EXPECT_EQ(render(call()), "not handled");
        }
        const MeteredRun run(std::nullopt);
        EXPECT_TRUE(call());
        EXPECT_GE(run.steps(), (1U << 20) / 2048);
    }
}

}  // namespace builtins_packing_test
