/*
 * Decides whether a cloud client may run and against which URL, then covers the zstd side of an
 * upload: finding the dictionary, preparing it and compressing with it. A candidate URL passes
 * from decide_activation to the rule functions, which split it, look at scheme and host, and
 * compare their reading with the HTTP client's. The path from resolve_dict_path suits load_dict,
 * whose prepared dictionary is what compress_with_dict takes. Refusals and failures come back as
 * return values, so callers must look at the outcome before using it.
 */
#include "cloud/cloudonly/cloudonly.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <zstd.h>

#include "cloud/http/http.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace cloudonly {
namespace {

// Decimal 0..65535 with an optional "+", nothing else.
bool valid_port(std::string_view port) {
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    // Five digits at most keep the sum below 100000, so it cannot overflow: "65535" passes,
    // "65536" fails the final range check, and "123456" is refused here unread. A lone "+" is
    // empty by now.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

}  // namespace

std::optional<SchemeHost> split_scheme_host(std::string_view url) {
    // Only bytes 0x21 to 0x7E get through, so the steps below never meet spaces, control
    // characters, NUL or non-ASCII text.
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b >= 0x7F) return std::nullopt;
    }
    SchemeHost out;
    if (url.starts_with("https://")) {
        out.scheme = "https";
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        out.scheme = "http";
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
    // The host begins after the last "@". Empty user information, or a second "@" inside it, makes
    // the whole URL unreadable rather than leaving a choice of hosts.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        if (userinfo.empty() || userinfo.find('@') != std::string_view::npos) return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        const std::string address(authority.substr(1, close - 1));
        std::array<unsigned char, 16> buf{};
        std::array<char, INET6_ADDRSTRLEN> printed{};
        int family = AF_INET6;
        // Parsing and printing the address again gives one spelling per address, so later host
        // comparisons work on text: "[0:0:0:0:0:0:0:1]" becomes "[::1]". An IPv4 address in
        // brackets is accepted as well and keeps its brackets; the 16-byte buffer holds either
        // family.
        if (::inet_pton(AF_INET6, address.c_str(), buf.data()) != 1) {
            if (::inet_pton(AF_INET, address.c_str(), buf.data()) != 1) return std::nullopt;
            family = AF_INET;
        }
        if (::inet_ntop(family, buf.data(), printed.data(), printed.size()) == nullptr) return std::nullopt;
        const auto rest = authority.substr(close + 1);
        // After the bracket only the end or a valid ":port" may follow, so "[::1]x" and "[::1]:"
        // are both refused.
        if (!rest.empty() && !(rest.front() == ':' && valid_port(rest.substr(1)))) return std::nullopt;
        out.host = fmt::format("[{}]", printed.data());
        return out;
    }
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        // The split was at the first colon, so another one in the port means something like an
        // IPv6 address without brackets, which is refused. "host:" fails too, its port being
        // empty.
        if (port.find(':') != std::string_view::npos || !valid_port(port)) return std::nullopt;
    }
    if (host.empty() || host.find_first_of(" @[]") != std::string_view::npos) return std::nullopt;
    out.host = utils::to_ascii_lowercase(host);
    return out;
}

bool is_trusted_domain_host(std::string_view host) {
    return std::any_of(TRUSTED_DOMAINS.begin(), TRUSTED_DOMAINS.end(), [host](std::string_view domain) {
        // The strict size comparison comes first because it keeps the index in range. For
        // "a.vardexpro.invalid" (19 characters against 17) index 1 holds the dot;
        // "notvardexpro.invalid" has "t" at index 2 and is refused. The comparison is
        // case-sensitive, so the host must already be in lower case.
        return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
    });
}

bool is_usable_cloud_only_url(std::string_view url) {
    const auto split = split_scheme_host(url);
    if (!split) return false;
    // Both readings must pass: ours, and the one the request will be sent by.
    return (split->scheme == "https" || http::is_loopback_host(split->host)) && http::is_usable_url(url);
}

bool is_trusted_flag_origin(std::string_view url) {
    const auto split = split_scheme_host(url);
    // Both host readings have to be trusted: if two parsers disagreed about a URL, checking one
    // alone could approve a host other than the one contacted.
    return split && (http::is_loopback_host(split->host) || is_trusted_domain_host(split->host)) &&
           is_trusted_sending_host(url);
}

bool is_trusted_sending_host(std::string_view url) {
    const auto host = http::url_host(url);
    return host && (http::is_loopback_host(*host) || is_trusted_domain_host(*host));
}

std::string CloudOnlyActivation::debug_string() const {
    if (std::holds_alternative<FlagDisabled>(outcome)) return "FlagDisabled";
    if (std::holds_alternative<UrlKillSwitch>(outcome)) return "UrlKillSwitch";
    if (std::holds_alternative<MissingToken>(outcome)) return "MissingToken";
    if (const auto* invalid = std::get_if<InvalidUrl>(&outcome)) {
        return fmt::format("InvalidUrl {{ value: {} }}", utils::quoted(invalid->value));
    }
    // The four other alternatives have returned by now. A new alternative needs its own branch
    // above, or std::get throws here.
    return fmt::format("Enabled {{ url: {} }}", utils::quoted(std::get<Enabled>(outcome).url));
}

CloudOnlyActivation decide_activation(const ActivationRules& rules, bool flag_enabled,
                                      const std::vector<std::string>& flag_params,
                                      const std::optional<std::string>& explicit_url,
                                      const std::optional<std::string>& token) {
    // The token is looked at last, once an endpoint has been chosen, so a bad URL is reported as
    // InvalidUrl even when the token is missing too. The endpoint is copied because it may be a
    // view into the caller's strings.
    const auto with_endpoint = [&](std::string_view endpoint) -> CloudOnlyActivation {
        if (!token && rules.token_required) return {CloudOnlyActivation::MissingToken{}};
        return {CloudOnlyActivation::Enabled{std::string(endpoint)}};
    };
    if (explicit_url) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(*explicit_url);
        // A blank explicit URL counts as not given and falls through to the flag; an unusable one
        // ends the decision, without falling back to the default endpoint.
        if (!trimmed.empty()) {
            if (!rules.usable(trimmed)) return {CloudOnlyActivation::InvalidUrl{std::string(trimmed)}};
            return with_endpoint(trimmed);
        }
    }
    if (!flag_enabled) return {CloudOnlyActivation::FlagDisabled{}};
    // No parameters and a blank first parameter mean different things: an empty list selects the
    // default endpoint, which is not checked against the rules, while a list holding " " is the
    // kill switch. Parameters after the first are ignored.
    if (flag_params.empty()) return with_endpoint(rules.default_endpoint);
    const std::string_view first = utils::trim_unicode_whitespace(flag_params.front());
    if (first.empty()) return {CloudOnlyActivation::UrlKillSwitch{}};
    if (!rules.usable(first) || !rules.trusted_flag_origin(first)) {
        return {CloudOnlyActivation::InvalidUrl{std::string(first)}};
    }
    return with_endpoint(first);
}

CloudOnlyActivation decide_cloud_only_activation(bool flag_enabled, const std::vector<std::string>& flag_params,
                                                 const std::optional<std::string>& url_override,
                                                 const std::optional<std::string>& token, bool token_required) {
    const ActivationRules rules{.usable = is_usable_cloud_only_url,
                                .trusted_flag_origin = is_trusted_flag_origin,
                                .default_endpoint = DEFAULT_ENDPOINT,
                                .token_required = token_required};
    return decide_activation(rules, flag_enabled, flag_params, url_override, token);
}

std::filesystem::path resolve_dict_path(const std::optional<std::string>& override_path,
                                        const std::optional<std::filesystem::path>& signatures) {
    if (override_path) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(*override_path);
        if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
    // The root and the empty path have no parent directory to look in.
    if (signatures && signatures->has_relative_path()) {
        const auto candidate = signatures->parent_path() / DICT_FILE_NAME;
        std::error_code ec;
        // With the error_code overload a failed lookup answers false instead of throwing, so the
        // default path is used. Neither the override nor the default is checked for existence
        // here; load_dict reports a path it cannot read.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::filesystem::path(DEFAULT_DICT_PATH);
}

std::string DictError::to_string() const {
    if (const auto* read = std::get_if<Read>(&kind)) {
        return fmt::format("cannot read zstd dictionary {}: {}", read->path.string(), read->error);
    }
    return fmt::format("zstd dictionary {} is empty", std::get<Empty>(kind).path.string());
}

std::expected<LoadedDict, DictError> load_dict(const std::filesystem::path& path) {
    auto bytes = utils::read_file(path);
    if (!bytes) return std::unexpected(DictError{DictError::Read{path, utils::os_error_text(bytes.error())}});
    // Checked before zstd sees the data, since zstd accepts an empty buffer as a dictionary.
    if (bytes->empty()) return std::unexpected(DictError{DictError::Empty{path}});
    // zstd copies the content into the prepared dictionary, so the file's bytes may go when this
    // function returns.
    ZSTD_CDict* prepared = ZSTD_createCDict(bytes->data(), bytes->size(), DICT_COMPRESSION_LEVEL);
    if (prepared == nullptr) {
        return std::unexpected(DictError{DictError::Read{path, "zstd cannot prepare it as a dictionary"}});
    }
    LoadedDict dict;
    dict.path = path;
    // The shared pointer owns the dictionary and frees it with its last copy. The const_cast is
    // needed because ZSTD_freeCDict takes a non-const pointer.
    dict.prepared = std::shared_ptr<const ZSTD_CDict_s>(
        prepared, [](const ZSTD_CDict_s* cdict) { ZSTD_freeCDict(const_cast<ZSTD_CDict_s*>(cdict)); });
    dict.id = ZSTD_getDictID_fromDict(bytes->data(), bytes->size());
    return dict;
}

std::expected<std::vector<std::uint8_t>, std::string> compress_with_dict(const ZSTD_CDict_s* dict,
                                                                         std::span<const std::uint8_t> data) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!cctx) return std::unexpected(std::string("cannot create the zstd encoder"));
    // The context only refers to the dictionary, so the caller must keep it alive throughout the
    // call. The compression level comes from the dictionary too.
    if (const auto ref = ZSTD_CCtx_refCDict(cctx.get(), dict); ZSTD_isError(ref)) {
        return std::unexpected(std::string(ZSTD_getErrorName(ref)));
    }
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer sink{out.data(), out.size(), 0};
    for (;;) {
        // With ZSTD_e_end the result is an error, 0 once the frame is complete, or a lower bound
        // on the bytes still to be flushed.
        const std::size_t left = ZSTD_compressStream2(cctx.get(), &sink, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) return std::unexpected(std::string(ZSTD_getErrorName(left)));
        if (left == 0) break;
        // compressBound is an upper limit, but the frame's epilogue may still need room.
        out.resize(out.size() + left);
        // Resizing may move the buffer, so the pointer and size are set again. sink.pos stays, and
        // output continues where it stopped: with 100 of 100 bytes written and 4 left, the next
        // round writes from offset 100 of 104.
        sink.dst = out.data();
        sink.size = out.size();
    }
    out.resize(sink.pos);
    return out;
}

}  // namespace cloudonly
