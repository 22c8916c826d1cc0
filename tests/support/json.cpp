/*
 * Wraps nlohmann's parser in small handles, each made of a shared owner of the whole document and
 * a pointer to one node in it. A lookup copies the owner and moves the pointer, so an element
 * stays usable after the Json it came from is gone. A failed parse or lookup gives a handle with a
 * null node, which further lookups pass on, so a chain of them ends in an invalid value instead of
 * an exception.
 */
#include "support/json.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

namespace support {

// The ordered type keeps members as they stood in the text, which keys() and dump() rely on.
struct Json::Document {
    nlohmann::ordered_json value;
};

namespace {

using Node = nlohmann::ordered_json;

// The header stores nodes as void pointers to stay free of nlohmann types; the cast is valid
// because only Node addresses are ever stored.
const Node* node_of(const void* p) { return static_cast<const Node*>(p); }

}  // namespace

Json Json::parse(std::string_view text) {
    Json j;
    auto doc = std::make_shared<Document>();
    // The last argument turns exceptions off, so bad text yields a discarded value.
    doc->value = Node::parse(text.begin(), text.end(), nullptr, false);
    if (doc->value.is_discarded()) return j;
    // The address survives the move below, since moving the shared_ptr does not move the document.
    j.node_ = &doc->value;
    j.doc_ = std::move(doc);
    return j;
}

bool Json::is_null() const { return valid() && node_of(node_)->is_null(); }
bool Json::is_object() const { return valid() && node_of(node_)->is_object(); }
bool Json::is_array() const { return valid() && node_of(node_)->is_array(); }
bool Json::is_string() const { return valid() && node_of(node_)->is_string(); }
bool Json::is_number() const { return valid() && node_of(node_)->is_number(); }

Json Json::operator[](std::string_view key) const {
    Json j;
    if (!is_object()) return j;
    const Node& n = *node_of(node_);
    const auto it = n.find(std::string(key));
    if (it == n.end()) return j;
    j.doc_ = doc_;
    j.node_ = &*it;
    return j;
}

Json Json::operator[](std::size_t index) const {
    Json j;
    if (!is_array() || index >= node_of(node_)->size()) return j;
    j.doc_ = doc_;
    j.node_ = &(*node_of(node_))[index];
    return j;
}

// A member holding JSON null counts as present: valid() tests the node pointer, not the value.
// value_or likewise returns that null, not the fallback.
bool Json::contains(std::string_view key) const { return (*this)[key].valid(); }

Json Json::value_or(std::string_view key, Json fallback) const {
    if (!is_object()) return Json();
    Json member = (*this)[key];
    return member.valid() ? member : fallback;
}

std::size_t Json::size() const { return is_object() || is_array() ? node_of(node_)->size() : 0; }

std::vector<std::string> Json::keys() const {
    std::vector<std::string> out;
    if (!is_object()) return out;
    for (const auto& [key, value] : node_of(node_)->items()) out.push_back(key);
    return out;
}

std::vector<Json> Json::elements() const {
    std::vector<Json> out;
    for (std::size_t i = 0; i < (is_array() ? size() : 0); ++i) out.push_back((*this)[i]);
    return out;
}

std::string Json::str() const { return is_string() ? node_of(node_)->get<std::string>() : std::string(); }
double Json::number() const { return is_number() ? node_of(node_)->get<double>() : 0.0; }
std::int64_t Json::integer() const {
    if (!is_number()) return 0;
    const Node& n = *node_of(node_);
    if (n.is_number_float()) {
        // 3.0 passes and gives 3, while 2.5 gives the smallest int64.
        const double d = n.get<double>();
        // A fraction must not pass for the integer below it.
        if (d != std::trunc(d)) return std::numeric_limits<std::int64_t>::min();
    }
    return n.get<std::int64_t>();
}
bool Json::boolean() const { return valid() && node_of(node_)->is_boolean() && node_of(node_)->get<bool>(); }

std::string Json::dump(int indent) const {
    // Never throws on a string that is not UTF-8: a failing test still prints.
    return valid() ? node_of(node_)->dump(indent, ' ', false, Node::error_handler_t::replace) : "<invalid JSON>";
}

bool operator==(const Json& a, const Json& b) {
    if (!a.valid() || !b.valid()) return false;
    // The unordered form compares objects as maps.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

namespace {

bool node_equals(const void* node, const Node& b) { return node != nullptr && *node_of(node) == b; }

}  // namespace

bool operator==(const Json& a, std::string_view b) { return node_equals(a.node_, Node(std::string(b))); }
bool Json::equals_boolean(bool b) const { return node_equals(node_, Node(b)); }
bool Json::equals_number(double b) const { return node_equals(node_, Node(b)); }
// nlohmann compares a signed with an unsigned number after a cast, so the largest
// unsigned number would equal -1; these compare the values themselves.
bool Json::equals_integer(std::int64_t b) const {
    // The parser stores non-negative integers as unsigned. For 18446744073709551615 against -1,
    // the test b >= 0 fails before any cast could make them equal.
    if (!valid() || !node_of(node_)->is_number_unsigned()) return node_equals(node_, Node(b));
    return b >= 0 && node_of(node_)->get<std::uint64_t>() == static_cast<std::uint64_t>(b);
}
bool Json::equals_unsigned(std::uint64_t b) const {
    // is_number_integer() is also true for unsigned nodes, so they are excluded separately; only
    // signed nodes reach the check below, where a stored -1 never equals the largest unsigned
    // number.
    if (!valid() || !node_of(node_)->is_number_integer() || node_of(node_)->is_number_unsigned()) {
        return node_equals(node_, Node(b));
    }
    const auto v = node_of(node_)->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == b;
}

void PrintTo(const Json& j, std::ostream* os) { *os << j.dump(); }

}  // namespace support
