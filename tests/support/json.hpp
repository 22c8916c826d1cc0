#pragma once
// support::Json: a parsed JSON document for assertions. The one place the tests parse
// JSON, so no test file pays for nlohmann's headers.
//
//   const auto j = support::Json::parse(text);
//   ASSERT_TRUE(j.valid()) << text;
//   EXPECT_EQ(j["states"]["alpha"]["files_count"].integer(), 1);

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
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
    // Members of an object or elements of an array; 0 for anything else.
    std::size_t size() const;
    // An object's keys in document order.
    std::vector<std::string> keys() const;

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
    friend void PrintTo(const Json& j, std::ostream* os);

    struct Document;

private:
    std::shared_ptr<const Document> doc_;
    const void* node_ = nullptr;  // a node inside doc_, or null when invalid
};

}  // namespace support
