/*
 * Turns the body of a scan answer into a CisApiResponse, and that into at most two verdicts.
 * parse() feeds the text to a SAX builder that makes the document and notes repeated names;
 * members() then maps an object or a positional array onto the expected fields, and read_result()
 * fills the result through flag() and string_list(). Failures travel up as short strings in
 * std::expected, and the first one ends the parse. into_verdicts() works on the finished value and
 * gives nothing unless the status is "ok". error_text() stands apart and parses a body on its own.
 */
#include "cloud/cis/response.hpp"

#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace cis::response {

namespace {

using Json = nlohmann::json;

// Builds the document like nlohmann's own parser, but remembers a member name that
// appears twice in one object. Only the top object and its "result" give meaning to
// names, so only there is a repeat an error (checked after the build).
class DuplicateAwareBuilder : public nlohmann::json_sax<Json> {
public:
    Json root;
    bool duplicate_known = false;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        Json* at = place(Json::object());
        // The name set is looked up while the parent is still on top of the stack; after the push
        // the lookup would judge the object by its own frame.
        stack_.push_back(Frame{at, {}, {}, known_names_for_new_object()});
        return true;
    }
    bool key(string_t& name) override {
        Frame& frame = stack_.back();
        // insert().second is false for a name already in the set, so the second "status" of
        // {"status":"ok","status":"no"} sets the mark. The build goes on and the later value wins
        // in place(); parse() turns the mark into an error afterwards.
        if (frame.known != nullptr && frame.known->contains(name) && !frame.seen.insert(name).second) {
            duplicate_known = true;
        }
        frame.key = std::move(name);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Json* at = place(Json::array());
        stack_.push_back(Frame{at, {}, {}, nullptr});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open container. `value` points into the tree under `root` and stays valid because a
    // parent receives no further element while its child is open. `key` is the name waiting for
    // its value; `known` is null where repeats do not matter.
    struct Frame {
        Json* value;
        std::string key;
        std::set<std::string, std::less<>> seen;
        const std::set<std::string, std::less<>>* known;
    };
    std::vector<Frame> stack_;

    const std::set<std::string, std::less<>>* known_names_for_new_object() const {
        static const std::set<std::string, std::less<>> top = {"status", "result"};
        static const std::set<std::string, std::less<>> result = {"white", "black", "verdicts_black", "injection",
                                                                  "verdicts_injection"};
        if (stack_.empty()) return &top;
        // "result" inside the top object, given as an object or as the second item of
        // the top-level array form.
        const Frame& parent = stack_.back();
        if (stack_.size() == 1 && parent.value->is_object() && parent.key == "result") return &result;
        if (stack_.size() == 1 && parent.value->is_array() && parent.value->size() == 1) return &result;
        return nullptr;
    }

    // Stores a value where the parser stands: as the root, at the end of the open array, or under
    // the key read last. The returned address is what start_object() and start_array() keep in
    // their frame.
    Json* place(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame& parent = stack_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(value));
            return &parent.value->back();
        }
        Json& slot = (*parent.value)[parent.key];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
};

// The flag rule: true, or an array with at least one element; anything else is false.
bool flag(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_array()) return !value.empty();
    return false;
}

// One item of the wrong type fails the whole list, so no verdict is made from part of it. An empty
// array gives an empty list.
std::expected<std::vector<std::string>, std::string> string_list(const Json& value, std::string_view name) {
    if (!value.is_array()) return std::unexpected(std::string(name) + " is not an array");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::unexpected(std::string(name) + " holds a non-string item");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The members of an object, or of its array form, in declaration order; absent ones
// are null pointers.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> members(const Json& value,
                                                               const std::array<std::string_view, N>& names,
                                                               std::string_view what) {
    // The pointers refer into `value`, which must outlive them. A member that is present as JSON
    // null gets a real pointer, unlike an absent one, so {"status":null} reaches the type check in
    // parse() and fails there.
    std::array<const Json*, N> out{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            const auto it = value.find(names[i]);
            if (it != value.end()) out[i] = &*it;
        }
        return out;
    }
    if (value.is_array()) {
        // The array form goes by position: ["ok"] fills slot 0 and leaves slot 1 null. Surplus
        // items are an error here, while unknown names in an object are passed over.
        if (value.size() > N) return std::unexpected(std::string(what) + " has too many items");
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
        return out;
    }
    return std::unexpected(std::string(what) + " is not an object");
}

std::expected<CisResult, std::string> read_result(const Json& value) {
    // This order gives the indices 0 to 4 below their meaning and also fixes the positions of the
    // array form, so the three change together.
    static constexpr std::array<std::string_view, 5> names = {"white", "black", "verdicts_black", "injection",
                                                              "verdicts_injection"};
    auto m = members(value, names, "result");
    if (!m) return std::unexpected(m.error());
    CisResult r;
    if ((*m)[0]) r.white = flag(*(*m)[0]);
    if ((*m)[1]) r.black = flag(*(*m)[1]);
    if ((*m)[2]) {
        auto list = string_list(*(*m)[2], "verdicts_black");
        if (!list) return std::unexpected(list.error());
        r.verdicts_black = std::move(*list);
    }
    if ((*m)[3]) r.injection = flag(*(*m)[3]);
    if ((*m)[4]) {
        auto list = string_list(*(*m)[4], "verdicts_injection");
        if (!list) return std::unexpected(list.error());
        r.verdicts_injection = std::move(*list);
    }
    return r;
}

// The result points into `classes` and is null when no name has any text. For {"", "A"} it points
// at "A".
const std::string* first_class(const std::vector<std::string>& classes) {
    for (const auto& c : classes) {
        if (!c.empty()) return &c;
    }
    return nullptr;
}

}  // namespace

std::expected<CisApiResponse, std::string> CisApiResponse::parse(std::string_view body) {
    // The reader stops at a NUL byte as if the body ended there, which would leave
    // whatever follows unread; no JSON text holds one.
    if (body.find('\0') != std::string_view::npos) return std::unexpected(std::string("not a single JSON value"));
    DuplicateAwareBuilder builder;
    bool parsed = false;
    try {
        // The last argument makes the reader strict: more text after the first value, as in "{}
        // {}", is a failure. Syntax errors come back as false through parse_error(); the catch
        // covers what is thrown during the build.
        parsed = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) return std::unexpected(std::string("not a single JSON value"));
    if (builder.duplicate_known) return std::unexpected(std::string("a member is given twice"));

    static constexpr std::array<std::string_view, 2> names = {"status", "result"};
    auto m = members(builder.root, names, "answer");
    if (!m) return std::unexpected(m.error());
    CisApiResponse answer;
    if ((*m)[0]) {
        if (!(*m)[0]->is_string()) return std::unexpected(std::string("status is not a string"));
        answer.status = (*m)[0]->get<std::string>();
    }
    if ((*m)[1]) {
        auto result = read_result(*(*m)[1]);
        if (!result) return std::unexpected(result.error());
        answer.result = std::move(*result);
    }
    return answer;
}

// A raised flag alone is not enough: black with an empty list, or with only empty names, adds no
// verdict. path and sha256 are copied because both verdicts may need them.
std::vector<CisVerdict> CisApiResponse::into_verdicts(std::string path, std::string sha256) && {
    std::vector<CisVerdict> out;
    if (status != "ok") return out;
    if (result.black) {
        if (const std::string* c = first_class(result.verdicts_black)) {
            out.push_back(CisVerdict{path, *c, sha256, CisVerdictType::Black});
        }
    }
    if (result.injection) {
        if (const std::string* c = first_class(result.verdicts_injection)) {
            out.push_back(CisVerdict{path, *c, sha256, CisVerdictType::Injection});
        }
    }
    return out;
}

std::optional<std::string> error_text(std::string_view body) {
    // With exceptions switched off, bad text yields a discarded value, which is not an object and
    // so ends in nullopt.
    const Json j = Json::parse(body.begin(), body.end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find("error");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace cis::response
