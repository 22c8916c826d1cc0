/*
 * Checks the bridge from PHP values to the decoders: which calls it takes on, how arguments become
 * byte strings and which of three answers comes back. No result means the call was not handled,
 * PHP false means it was refused, and a string carries the decoded bytes. The tests turn these
 * answers into plain strings to compare them.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deobfuscator/helpers/delegation.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/value.hpp"
#include "support/deflate.hpp"

using php_vm::value::PhpArray;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;
using namespace std::string_literals;

namespace delegation_test {
namespace {

std::optional<PhpValue> delegate(std::string_view name, std::vector<PhpValue> args) {
    return deobfuscator::helpers::delegation::delegate_to_safe_exec(name, args);
}

PhpValue bytes(std::string_view b) { return PhpValue::from_bytes(b); }

// The answer's bytes, "<false>" for PHP false, "<not handled>" for none.
std::string shown(const std::optional<PhpValue>& v) {
    // The empty case has to come first, as the checks after it look inside the value.
    if (!v) return "<not handled>";
    if (v->is_bool()) return "<false>";
    EXPECT_TRUE(v->is_string());
    return std::string(v->to_php_string().bytes());
}

// The destructor clears the deadline and does not bring back an earlier one, so these scopes must
// follow each other and not nest.
struct DeadlineScope {
    explicit DeadlineScope(std::chrono::steady_clock::time_point at) { php_vm::builtins::set_vm_deadline(at); }
    ~DeadlineScope() { php_vm::builtins::set_vm_deadline(std::nullopt); }
};

// The name is judged before the arguments: eval without any is not handled, while str_repeat
// without its count gives false. Other values become PHP strings first, so an array turns into
// Array and is reversed to yarrA, and null has length 0.
TEST(DecoderDelegation, AnswersTheDecodedBytesFalseOrNotHandled) {
    struct Case {
        std::string_view label;
        std::string_view name;
        std::vector<PhpValue> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"off the list", "system", {bytes("id")}, "<not handled>"},
        {"off the list, no arguments", "eval", {}, "<not handled>"},
        {"decoder refuses", "base64_decode", {bytes("Y")}, "<false>"},
        {"too few arguments", "str_repeat", {bytes("a")}, "<false>"},
        {"binary base64", "base64_decode", {bytes("/wDp")}, "\xFF\x00\xE9"s},
        {"array argument", "strrev", {PhpValue(PhpArray())}, "yarrA"},
        {"integer argument", "strrev", {PhpValue::from_int(123)}, "321"},
        {"null argument", "strlen", {PhpValue::null()}, "0"},
        {"invalid UTF-8 kept", "utf8_decode", {bytes("h\xE9")}, "h\xE9"},
        // Valid UTF-8 keeps its bytes too: no reading as characters on the way.
        {"valid UTF-8 kept", "utf8_decode", {bytes("\xC3\xA9")}, "\xC3\xA9"},
        {"reversed bytes", "strrev", {bytes("\xC3\xA9")}, "\xA9\xC3"},
        {"hash of bytes", "md5", {bytes("h\xE9")}, "2612d5c4ab195adf70f23d5f01c66423"},
        {"entity above U+00FF", "html_entity_decode", {bytes("&#x141;")}, "\xC5\x81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shown(delegate(c.name, c.args)), c.expected);
    }
}

TEST(DecoderDelegation, BinaryPayloadsPassUnchanged) {
    // All 256 byte values occur, followed by a valid UTF-8 pair, so a detour through characters
    // would show as a changed result.
    std::string payload;
    for (int b = 0; b < 256; ++b) payload.push_back(static_cast<char>(b));
    payload += "\xC3\xA9 <?php eval($x);";
    const std::string deflated = support::deflate_bytes(payload, {.window_bits = -15});
    EXPECT_EQ(shown(delegate("gzinflate", {bytes(deflated)})), payload);
    const std::string zlib = support::deflate_bytes(payload, {.window_bits = 15});
    EXPECT_EQ(shown(delegate("gzuncompress", {bytes(zlib)})), payload);
    const std::string gzip = support::deflate_bytes(payload, {.window_bits = 31});
    EXPECT_EQ(shown(delegate("gzdecode", {bytes(gzip)})), payload);
    EXPECT_EQ(shown(delegate("gzinflate", {bytes("not deflate")})), "<false>");
}

TEST(DecoderDelegation, APassedDeadlineMeansNotHandled) {
    {
        // Both blocks make the same call, so the deadline alone decides. It must not read as
        // false, which is the answer for bad input.
        const DeadlineScope passed(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        EXPECT_EQ(shown(delegate("base64_decode", {bytes("YQ==")})), "<not handled>");
    }
    {
        const DeadlineScope later(std::chrono::steady_clock::now() + std::chrono::hours(1));
        EXPECT_EQ(shown(delegate("base64_decode", {bytes("YQ==")})), "a");
    }
}

}  // namespace
}  // namespace delegation_test
