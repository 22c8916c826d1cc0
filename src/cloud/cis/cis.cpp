/*
 * Decides whether and where CIS requests may go, and holds the URL parser those decisions rest on.
 * parse_url splits a text into a normalized Url, passing the host through parse_host and the path
 * through normalize_path. The two URL predicates judge the parsed scheme and host, and also put
 * the raw text to checks in the http and cloudonly code. Activation hands both predicates to the
 * cloudonly decision; ESUS routing applies them to the flag's first parameter, then compares
 * serialized URLs. No state is kept between calls, and a refusal comes back as nullopt, false or
 * an Invalid value.
 */
#include "cloud/cis/cis.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/http/http.hpp"
#include "utils/text.hpp"

namespace cis {
namespace {

// The parts of a URL that the rules and the equality test need, as the WHATWG URL
// standard parses an absolute URL without a base. Hosts with non-ASCII characters
// are refused rather than converted to their ASCII form: endpoints are ASCII.
struct Url {
    std::string scheme;
    // Both credentials are stored already percent-encoded; an empty string stands for an absent
    // one.
    std::string username;
    std::string password;
    std::optional<std::string> host;  // IPv6 addresses keep their brackets
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;
    // Empty and absent differ: "/a?" holds an empty query and is written back with its "?", so it
    // does not equal "/a".
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialize() const {
        std::string out = scheme + ":";
        if (host) {
            out += "//";
            if (!username.empty() || !password.empty()) {
                out += username;
                if (!password.empty()) out += ":" + password;
                out += "@";
            }
            out += *host;
            if (port) out += fmt::format(":{}", *port);
        }
        out += path;
        if (query) out += "?" + *query;
        if (fragment) out += "#" + *fragment;
        return out;
    }
};

using utils::is_ascii_alpha;
using utils::is_ascii_digit;
using utils::is_ascii_hex_digit;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" is special but has no default port, so it has to be named apart from the others.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Percent-encodes controls, non-ASCII bytes and the characters of `set`.
std::string percent_encode(std::string_view text, std::string_view set) {
    // "%" is in none of the sets below, so escapes already in the text pass through instead of
    // being encoded twice: "a b%20" becomes "a%20b%20".
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || set.find(c) != std::string_view::npos) {
            out += fmt::format("%{:02X}", b);
        } else {
            out += c;
        }
    }
    return out;
}

constexpr std::string_view PATH_SET = " \"#<>?`{}";
constexpr std::string_view USERINFO_SET = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view QUERY_SET = " \"#<>";
constexpr std::string_view SPECIAL_QUERY_SET = " \"#<>'";
constexpr std::string_view FRAGMENT_SET = " \"<>`";

// One pass only: "%6D" becomes "m", while "%2541" becomes "%41" and is not decoded further. An
// incomplete or non-hex escape such as "%6" or "%zz" stays as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
            unsigned value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> parse_ipv6(std::string_view text) {
    std::array<unsigned char, 16> buf{};
    // inet_pton needs a terminated string, hence the copy. It also takes a dotted IPv4 tail, which
    // is written back below as two hex pieces.
    if (::inet_pton(AF_INET6, std::string(text).c_str(), buf.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{buf[2 * i]} << 8) | buf[2 * i + 1];
    // The first longest run of two or more zero pieces is compressed.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        // Without a run to compress, best_start is still 8 and never matches. For ::1 the run
        // covers pieces 0 to 6: "::" is written, i skips to piece 7, and the ":" check below adds
        // no third colon, giving "[::1]".
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.ends_with('[') && !out.ends_with(':')) out += ':';
        out += fmt::format("{:x}", pieces[i]);
    }
    return out + "]";
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here with nothing left, and it counts as zero. A single "0" never
    // loses its digit, because the octal case needs two characters.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, radix);
    // The whole part must be consumed: "010" is octal 8, but "08" is refused because 8 is no octal
    // digit.
    if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    return value;
}

// Tells whether the host must be read as an IPv4 address, looking at its last label only.
// "1.example" remains a name, while "example.1" goes to parse_ipv4 and is refused there instead of
// passing as a domain.
bool ends_in_a_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), is_ascii_hex_digit);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is allowed, as in "127.0.0.1."; an empty part elsewhere fails in
    // parse_ipv4_number.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        // The length is given explicitly because the set contains a NUL, which would otherwise end
        // it early.
        if (input.find_first_of(std::string_view(" #/:<>?@[\\]^|\0\t\n\r", 17)) != std::string_view::npos) {
            return std::nullopt;
        }
        return percent_encode(input, "");
    }
    // Decoding comes before the checks, so that they see the host's real characters:
    // "ex%61mple.com" is judged as "example.com". A "%" still present afterwards is refused below,
    // which rules out doubly encoded hosts.
    const std::string domain = utils::to_ascii_lowercase(percent_decode(input));
    if (domain.empty()) return std::nullopt;
    for (const char c : domain) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Resolves "." and ".." segments (also written as "%2e") and encodes what a path
// may not hold as it stands.
std::string normalize_path(std::string_view path, bool special) {
    const auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
    const auto is_double_dot = [&](std::string_view s) {
        if (s == "..") return true;
        const std::string lower = utils::to_ascii_lowercase(s);
        return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
    };
    std::vector<std::string> segments;
    if (path.empty()) return special ? "/" : "";
    // The path begins with a separator here: the authority ended at it.
    path.remove_prefix(1);
    for (std::size_t start = 0;;) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
        const auto segment = path.substr(start, end - start);
        const bool last = end >= path.size();
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, so ".." cannot climb above it.
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." becomes "/a/", not "/a".
            if (last) segments.emplace_back();
        } else if (is_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, PATH_SET));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    return out.empty() ? "/" : out;
}

std::optional<Url> parse_url(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host,
    // before anything is split.
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    // rest and the parts cut from it are views into text, which must therefore stay unchanged
    // until the function returns.
    std::string_view rest = text;

    Url url;
    if (rest.empty() || !is_ascii_alpha(rest.front())) return std::nullopt;
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    for (const char c : rest.substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = utils::to_ascii_lowercase(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
    const bool special = is_special(url.scheme);

    const auto take_until = [&rest](std::string_view stops) {
        const auto end = rest.find_first_of(stops);
        const auto part = rest.substr(0, end);
        rest.remove_prefix(part.size());
        return part;
    };

    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//") || (special && (rest.starts_with("\\\\") || rest.starts_with("/\\") ||
                                                      rest.starts_with("\\/")))) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::string_view authority = take_until(special ? "/\\?#" : "/?#");
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto credentials = authority.substr(0, at);
            const auto sep = credentials.find(':');
            url.username = percent_encode(credentials.substr(0, sep), USERINFO_SET);
            if (sep != std::string_view::npos) url.password = percent_encode(credentials.substr(sep + 1), USERINFO_SET);
            authority.remove_prefix(at + 1);
            if (authority.empty()) return std::nullopt;
        }
        // The port starts at the first ":" outside brackets.
        std::size_t port_at = std::string_view::npos;
        // Colons inside an IPv6 address must not be taken for the port separator: "[::1]:8080"
        // splits after the "]".
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                port_at = i;
                break;
            }
        }
        const auto host_text = authority.substr(0, port_at);
        if (port_at != std::string_view::npos) {
            if (url.scheme == "file") return std::nullopt;
            const auto port_text = authority.substr(port_at + 1);
            // A colon with no digits after it is accepted and means no port.
            if (!port_text.empty()) {
                unsigned long value = 0;
                const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
                if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || value > 65535) {
                    return std::nullopt;
                }
                if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
            }
        }
        if (host_text.empty()) {
            if (special && url.scheme != "file") return std::nullopt;
            url.host = std::string();
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::nullopt;
            // For "file", localhost and an empty host mean the same, so both are stored as empty.
            if (url.scheme == "file" && *host == "localhost") host->clear();
            url.host = std::move(*host);
        }
    }

    const std::string_view path = take_until("?#");
    // Without a host, the path of a non-special scheme is opaque: dot segments stay, and only
    // controls and non-ASCII bytes are encoded.
    url.path = special || url.host ? normalize_path(path, special) : percent_encode(path, "");
    if (rest.starts_with('?')) {
        rest.remove_prefix(1);
        url.query = percent_encode(take_until("#"), special ? SPECIAL_QUERY_SET : QUERY_SET);
    }
    if (rest.starts_with('#')) url.fragment = percent_encode(rest.substr(1), FRAGMENT_SET);
    return url;
}

// The host of a parsed URL, when it has a non-empty one.
std::optional<std::string> host_of(std::string_view text) {
    auto url = parse_url(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    return std::move(url->host);
}

// A URL given through a flag has to meet both tests; the first alone would accept any https host.
bool passes_flag_rules(std::string_view url) { return is_usable_cis_url(url) && is_trusted_flag_origin(url); }

}  // namespace

bool is_usable_cis_url(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || !url->host || url->host->empty()) return false;
    // Both readings must pass: ours, and the one the request will be sent by.
    if (!http::is_usable_url(text)) return false;
    if (url->scheme == "https") return true;
    return url->scheme == "http" && http::is_loopback_host(*url->host);
}

bool is_trusted_flag_origin(std::string_view text) {
    // Two conditions must hold: the parsed host is loopback or in cloudonly's domain list, and
    // cloudonly's sending-host check accepts the raw text. Text that does not parse or has no host
    // fails at once.
    const auto host = host_of(text);
    return host && (http::is_loopback_host(*host) || cloudonly::is_trusted_domain_host(*host)) &&
           cloudonly::is_trusted_sending_host(text);
}

CisActivation decide_activation(bool flag_enabled, const std::vector<std::string>& flag_params,
                                const std::optional<std::string>& explicit_url,
                                const std::optional<std::string>& token) {
    // Only the URL tests and the default endpoint are specific to CIS; how flag, explicit URL and
    // token are weighed is left to the cloudonly function.
    static constexpr cloudonly::ActivationRules RULES{.usable = is_usable_cis_url,
                                                      .trusted_flag_origin = is_trusted_flag_origin,
                                                      .default_endpoint = DEFAULT_CIS_URL};
    return cloudonly::decide_activation(RULES, flag_enabled, flag_params, explicit_url, token);
}

// Only the first parameter is read. No parameter at all means the shared client, but a blank one
// is Invalid.
EsusRouting decide_esus_routing(bool flag_enabled, const std::vector<std::string>& flag_params,
                                std::string_view main_url) {
    if (!flag_enabled) return {EsusRouting::Off{}};
    if (flag_params.empty()) return {EsusRouting::SharedClient{}};
    const std::string_view first = utils::trim_unicode_whitespace(flag_params.front());
    if (first.empty()) return {EsusRouting::Invalid{}};
    if (!passes_flag_rules(first)) return {EsusRouting::Invalid{std::string(first)}};
    const auto param_url = parse_url(first);
    const auto main = parse_url(main_url);
    // Comparing serialized forms keeps a mere difference in spelling from causing a second client.
    // A different path still counts as another endpoint: "/a" and "/a/" are not the same.
    const bool same = param_url && main ? param_url->serialize() == main->serialize() : first == main_url;
    if (same) return {EsusRouting::SharedClient{}};
    return {EsusRouting::Dedicated{std::string(first)}};
}

// Only the first parameter counts, and a blank one means the default here, unlike in
// decide_esus_routing. " +5 " gives a cap of 5 and "0" a cap of 0, not the default.
EsusCapDecision decide_esus_cap(bool flag_enabled, const std::vector<std::string>& flag_params) {
    if (!flag_enabled || flag_params.empty()) return {EsusCapDecision::Default{}};
    std::string_view digits = utils::trim_unicode_whitespace(flag_params.front());
    if (digits.empty()) return {EsusCapDecision::Default{}};
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t count = 0;
    // from_chars takes no sign of its own, so "+-1" and a lone "+" fail here too.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Trailing text such as "5x" and numbers beyond 64 bits are refused, not cut short or clamped.
    // The result carries the parameter as given, untrimmed and with its sign.
    if (digits.empty() || !is_ascii_digit(digits.front()) || ec != std::errc{} ||
        ptr != digits.data() + digits.size()) {
        return {EsusCapDecision::Invalid{flag_params.front()}};
    }
    return {EsusCapDecision::Cap{count}};
}

}  // namespace cis
