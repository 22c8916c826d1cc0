#pragma once
// support::Json: a parsed JSON document for assertions. The one place the tests parse
// JSON, so no test file pays for nlohmann's headers.
//
//   const auto j = support::Json::parse(text);
//   ASSERT_TRUE(j.valid()) << text;
//   EXPECT_EQ(j["states"]["alpha"]["files_count"].integer(), 1);
//   EXPECT_EQ(j["stage"], "scan");  // fails when there is no "stage"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace support {

class Json {
public:
    // The document; an invalid value when the text is not exactly one JSON value.
    static Json parse(std::string_view text);

    bool valid() const { return node_ != nullptr; }
    bool is_null() const;
    bool is_object() const;
    bool is_array() const;
    bool is_string() const;
    bool is_number() const;

    // An object's member or an array's element; an invalid value when there is none.
    Json operator[](std::string_view key) const;
    Json operator[](std::size_t index) const;
    bool contains(std::string_view key) const;
    // An object's member, or `fallback` when the object has none; an invalid value when
    // this is not an object.
    Json value_or(std::string_view key, Json fallback) const;
    // Members of an object or elements of an array; 0 for anything else.
    std::size_t size() const;
    // An object's keys in document order.
    std::vector<std::string> keys() const;
    // An array's elements in order; none for anything else.
    std::vector<Json> elements() const;

    // The value as a string, number or boolean; empty, 0 or false when it is not one
    // (integer() of a number with a fraction is the smallest int64, never truncated).
    std::string str() const;
    double number() const;
    std::int64_t integer() const;
    bool boolean() const;

    // The value's JSON text, compact (indent < 0) or indented.
    std::string dump(int indent = -1) const;

    // Equal values; the order of object members does not matter. Invalid values
    // equal nothing, not even each other.
    friend bool operator==(const Json& a, const Json& b);
    // A value equal to the scalar: a number of the same value (1 == 1.0), a string of
    // the same text, a boolean. Invalid values equal none. One template for every
    // arithmetic type, so that a string literal never converts to bool instead.
    friend bool operator==(const Json& a, std::string_view b);
    template <typename T>
        requires std::is_arithmetic_v<T>
    friend bool operator==(const Json& a, T b) {
        if constexpr (std::same_as<T, bool>) {
            return a.equals_boolean(b);
        } else if constexpr (std::floating_point<T>) {
            return a.equals_number(static_cast<double>(b));
        } else if constexpr (std::is_signed_v<T>) {
            return a.equals_integer(static_cast<std::int64_t>(b));
        } else {
            return a.equals_unsigned(static_cast<std::uint64_t>(b));
        }
    }
    friend void PrintTo(const Json& j, std::ostream* os);

    struct Document;

private:
    bool equals_boolean(bool b) const;
    bool equals_number(double b) const;
    bool equals_integer(std::int64_t b) const;
    bool equals_unsigned(std::uint64_t b) const;

    std::shared_ptr<const Document> doc_;
    const void* node_ = nullptr;  // a node inside doc_, or null when invalid
};

}  // namespace support
