/*
 * Turns the service's JSON answer into typed lists and then into a result keyed by file path.
 * parse_answer walks the document through small converters that throw ParseError at the first
 * value of the wrong kind; it catches that and returns the text, so one bad value refuses the
 * whole answer. to_result resolves the positions against the paths of one request, dropping those
 * past the end, and merge joins the results of several requests.
 */
#include "cloud/cloudscan/response.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

#include "utils/json.hpp"

namespace cloudscan::response {

// to_result puts both white lists into white, so an extended match settles a path too. A path in
// none of these may be unknown or simply unanswered; incomplete is not consulted here.
bool CloudScanResult::settles(std::string_view path) const {
    const std::string key(path);
    return black.contains(key) || injection.contains(key) || vulnerable.contains(key) || white.contains(key);
}

// For a path in both maps, the value from other replaces the one held, while the counts are added:
// a path that is black in both results keeps one entry but is counted twice.
void CloudScanResult::merge(CloudScanResult other) {
    white.merge(other.white);
    for (auto& [path, name] : other.black) black.insert_or_assign(path, std::move(name));
    for (auto& [path, name] : other.injection) injection.insert_or_assign(path, std::move(name));
    for (auto& [path, ids] : other.vulnerable) vulnerable.insert_or_assign(path, std::move(ids));
    for (auto& [path, hash] : other.hashes) hashes.insert_or_assign(path, std::move(hash));
    for (auto& [path, size] : other.sizes) sizes.insert_or_assign(path, size);
    white_count += other.white_count;
    white_extended_count += other.white_extended_count;
    black_count += other.black_count;
    injection_count += other.injection_count;
    incomplete = incomplete || other.incomplete;
}

namespace {

std::uint64_t count_below(const std::vector<std::uint64_t>& positions, std::size_t n) {
    std::uint64_t count = 0;
    for (const auto p : positions) count += p < n ? 1 : 0;
    return count;
}

void add_named(const std::vector<std::uint64_t>& positions, const std::vector<std::string>& names,
               std::string_view default_name, std::span<const std::string> paths,
               std::span<const std::string> hashes, std::map<std::string, std::string>& into,
               std::map<std::string, std::string>& hashes_into) {
    // k pairs a position with its name, p picks the path. Positions {3, 0} with the single name
    // "X" give paths[3] the name "X" and paths[0] the default. An out-of-range p is skipped while
    // k still advances, so later names stay aligned.
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const auto p = positions[k];
        if (p >= paths.size()) continue;
        into.insert_or_assign(paths[p], k < names.size() ? names[k] : std::string(default_name));
        if (p < hashes.size()) hashes_into.insert_or_assign(paths[p], hashes[p]);
    }
}

using nlohmann::json;

struct ParseError {
    std::string message;
};

std::uint64_t position_of(const json& v) {
    // The second test admits non-negative values stored as signed integers. Both -1 and 1.0 are
    // refused, the latter because it is a floating-point value.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        throw ParseError{fmt::format("invalid value {}, expected a non-negative integer position", v.dump())};
    }
    return v.get<std::uint64_t>();
}

template <class T, class F>
std::vector<T> list_of(const json& v, F&& element, std::string_view what) {
    if (!v.is_array()) throw ParseError{fmt::format("invalid type {}, expected a sequence of {}", v.type_name(), what)};
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(element(e));
    return out;
}

std::string text_of(const json& v) {
    if (!v.is_string()) throw ParseError{fmt::format("invalid type {}, expected a string", v.type_name())};
    return v.get<std::string>();
}

std::string vuln_id_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Unsigned is tested first, because is_number_integer is true for it as well and a signed read
    // would turn values above the int64 maximum negative.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    throw ParseError{fmt::format("invalid value {}, expected an integer or string vulnerability ID", v.dump())};
}

std::vector<std::uint64_t> positions(const json& v) {
    return list_of<std::uint64_t>(v, position_of, "positions");
}
std::vector<std::string> texts(const json& v) { return list_of<std::string>(v, text_of, "strings"); }

// Calls `field(index, value)` for each member, by name for an object and by place for
// an array of the values in declaration order.
template <class F>
void each_member(const json& v, std::span<const std::string_view> names, std::string_view what, F&& field) {
    // Unknown names are ignored, and a missing one leaves the field's default. An array may be
    // shorter than names but not longer: ["ok"] for the wrapper sets status alone.
    if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (key == names[i]) field(i, value);
            }
        }
    } else if (v.is_array()) {
        if (v.size() > names.size()) {
            throw ParseError{fmt::format("invalid length {}, expected {} with at most {} elements", v.size(), what,
                                         names.size())};
        }
        for (std::size_t i = 0; i < v.size(); ++i) field(i, v[i]);
    } else {
        throw ParseError{fmt::format("invalid type {}, expected {}", v.type_name(), what)};
    }
}

// An entry's index is both its case number in response_of and its place in the array form, so
// moving one changes what is read in both.
constexpr std::string_view RESPONSE_FIELDS[] = {"white",     "white_extended",     "black",
                                                "verdicts_black", "injection", "verdicts_injection",
                                                "vulnerable", "vulnerable_paths",  "vulnerable_vulnerability_ids"};
constexpr std::string_view WRAPPER_FIELDS[] = {"status", "result", "error"};

CloudApiResponse response_of(const json& v) {
    CloudApiResponse r;
    each_member(v, RESPONSE_FIELDS, "struct CloudApiResponse", [&](std::size_t i, const json& value) {
        switch (i) {
            case 0: r.white = positions(value); break;
            case 1: r.white_extended = positions(value); break;
            case 2: r.black = positions(value); break;
            case 3: r.verdicts_black = texts(value); break;
            case 4: r.injection = positions(value); break;
            case 5: r.verdicts_injection = texts(value); break;
            case 6: r.vulnerable = positions(value); break;
            case 7: r.vulnerable_paths = list_of<std::vector<std::string>>(value, texts, "path lists"); break;
            // Index 8, the ID lists: each_member passes only indices below the length of
            // RESPONSE_FIELDS. Numeric IDs become strings, so 41 and "41" end up the same.
            default:
                r.vulnerable_vulnerability_ids = list_of<std::vector<std::string>>(
                    value, [](const json& ids) { return list_of<std::string>(ids, vuln_id_of, "ids"); }, "id lists");
                break;
        }
    });
    return r;
}

}  // namespace

CloudScanResult CloudApiResponse::to_result(std::span<const std::string> paths,
                                            std::span<const std::string> hash_list) const {
    CloudScanResult out;
    const std::size_t n = paths.size();
    // Counts positions, not distinct paths: white {0, 0, 9} against 5 paths gives a white_count of
    // 2 but a single entry in white.
    out.white_count = count_below(white, n);
    out.white_extended_count = count_below(white_extended, n);
    out.black_count = count_below(black, n);
    out.injection_count = count_below(injection, n);
    for (const auto* list : {&white, &white_extended}) {
        for (const auto p : *list) {
            if (p < n) out.white.insert(paths[p]);
        }
    }
    add_named(black, verdicts_black, DEFAULT_BLACK_VERDICT, paths, hash_list, out.black, out.hashes);
    add_named(injection, verdicts_injection, DEFAULT_INJECTION_VERDICT, paths, hash_list, out.injection, out.hashes);
    for (std::size_t k = 0; k < vulnerable.size(); ++k) {
        const auto p = vulnerable[k];
        // A vulnerable position without any ID gets no entry, so it does not settle its path. The
        // size test has to come before the [k] access.
        if (p >= n || k >= vulnerable_vulnerability_ids.size() || vulnerable_vulnerability_ids[k].empty()) continue;
        out.vulnerable.insert_or_assign(paths[p], vulnerable_vulnerability_ids[k]);
    }
    return out;
}

std::expected<CloudApiResponseWrapper, std::string> parse_answer(std::string_view body) {
    auto parsed = utils::parse_json_unique_keys(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json doc = std::move(*parsed);
    try {
        CloudApiResponseWrapper w;
        // A null error means no error, whereas a null result is refused by each_member as a wrong
        // type.
        each_member(doc, WRAPPER_FIELDS, "struct CloudApiResponseWrapper", [&](std::size_t i, const json& value) {
            if (i == 0) {
                w.status = text_of(value);
            } else if (i == 1) {
                w.result = response_of(value);
            } else if (!value.is_null()) {
                w.error = text_of(value);
            }
        });
        return w;
    } catch (const ParseError& e) {
        return std::unexpected(e.message);
    } catch (const json::exception& e) {
        // Covers what the JSON library itself throws, for instance from get or dump inside the
        // converters.
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace cloudscan::response
