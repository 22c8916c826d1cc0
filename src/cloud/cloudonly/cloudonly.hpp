#pragma once
// cloudonly: whether cloud-only scanning runs and against which endpoint, and the
// settings of one cloud-only client. The URL rules here read endpoints with a small,
// strict splitter (printable ASCII, lower-case "http://" or "https://") rather than a
// full URL parser: an endpoint the splitter cannot read is simply not usable. Nothing
// here keeps state or logs; callers report the outcomes. Every function is pure and
// thread-safe apart from `resolve_dict_path`, which looks at the file system.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// zstd's prepared compression dictionary; zstd.h stays in the implementation.
struct ZSTD_CDict_s;

namespace cloudonly {

// The product's own domains: endpoints handed over by feature flags must lie on a
// sub-domain of one of them. These are neutral placeholders under the reserved
// ".invalid" top-level domain; a deployment sets the real ones here.
inline constexpr std::array<std::string_view, 2> TRUSTED_DOMAINS = {"vardexpro.invalid", "vardexcloud.invalid"};

// Placeholder for the product's cloud inspection host; a deployment sets the real one.
inline constexpr std::string_view DEFAULT_ENDPOINT = "https://inspect.vardexcloud.invalid:8091";
inline constexpr std::string_view DICT_FILE_NAME = "zstd_dict_mrs_files.dump";
inline constexpr std::string_view DEFAULT_DICT_PATH = "/var/vardexpro/files/sigs/v1/skanvor/zstd_dict_mrs_files.dump";

struct CloudOnlyConfig {
    std::string endpoint{DEFAULT_ENDPOINT};
    std::string dict_path{DEFAULT_DICT_PATH};
    std::optional<std::string> server_id;  // X-Server-ID header
    std::optional<std::string> xauth;      // X-Auth header: the agent identity token
    // Budget of a scan's whole cloud-only stage, not of one job.
    std::chrono::milliseconds deadline{std::chrono::seconds(900)};
    std::chrono::milliseconds poll_floor{500};
};

// Whether a cloud client runs and against which endpoint: the one outcome type of the
// cloud-only decision and of the CIS client's (cis::CisActivation).
struct CloudOnlyActivation {
    // No explicit URL and the client's feature flag is off.
    struct FlagDisabled {
        bool operator==(const FlagDisabled&) const = default;
    };
    // No explicit URL; the flag is on and its first parameter is blank: switched off
    // centrally.
    struct UrlKillSwitch {
        bool operator==(const UrlKillSwitch&) const = default;
    };
    // `value` is the chosen URL, trimmed, that failed the rules.
    struct InvalidUrl {
        std::string value;
        bool operator==(const InvalidUrl&) const = default;
    };
    // A usable URL but no token, where one is required.
    struct MissingToken {
        bool operator==(const MissingToken&) const = default;
    };
    struct Enabled {
        std::string url;
        bool operator==(const Enabled&) const = default;
    };

    std::variant<FlagDisabled, UrlKillSwitch, InvalidUrl, MissingToken, Enabled> outcome;

    bool operator==(const CloudOnlyActivation&) const = default;
    bool enabled() const { return std::holds_alternative<Enabled>(outcome); }
    // FlagDisabled, UrlKillSwitch, MissingToken, InvalidUrl { value: "x" }, Enabled { url: "x" }.
    std::string debug_string() const;
};

// What a client's endpoints are checked against: `usable` for every endpoint, and
// `trusted_flag_origin` as well for one a feature flag hands over.
struct ActivationRules {
    bool (*usable)(std::string_view url);
    bool (*trusted_flag_origin)(std::string_view url);
    std::string_view default_endpoint;  // the flag is on without parameters
    bool token_required = true;
};

// A non-blank `explicit_url` decides alone and needs only the `usable` rule; else the
// flag and its first parameter decide. Only the presence of `token` matters.
CloudOnlyActivation decide_activation(const ActivationRules& rules, bool flag_enabled,
                                      const std::vector<std::string>& flag_params,
                                      const std::optional<std::string>& explicit_url,
                                      const std::optional<std::string>& token);

// `url_override` is --cloud-only-scan-url or CLOUD_ONLY_SCAN_URL; a non-blank one
// decides alone and needs neither the flag nor a trusted host. Only the presence of
// `token` matters; with `token_required` false a usable endpoint is enabled without one.
CloudOnlyActivation decide_cloud_only_activation(bool flag_enabled, const std::vector<std::string>& flag_params,
                                                 const std::optional<std::string>& url_override,
                                                 const std::optional<std::string>& token,
                                                 bool token_required = true);

struct SchemeHost {
    std::string scheme;  // "http" or "https"
    std::string host;    // ASCII lower case; a bracketed address in its normal printed form
    bool operator==(const SchemeHost&) const = default;
};

// Nothing when the text is not a printable-ASCII http(s) URL with a readable
// authority (user information dropped, the port checked but not kept).
std::optional<SchemeHost> split_scheme_host(std::string_view url);

// The host ends with "." and one of TRUSTED_DOMAINS: sub-domains only, never the
// bare domain.
bool is_trusted_domain_host(std::string_view host);

// https to any host, http only to a loopback host, by our reading of the URL and by
// the HTTP client's (http::is_usable_url) alike.
bool is_usable_cloud_only_url(std::string_view url);
// A loopback host or a sub-domain of a trusted domain, by our reading of the URL and
// by the HTTP client's (is_trusted_sending_host) alike; the scheme plays no part.
bool is_trusted_flag_origin(std::string_view url);
// The host the HTTP client reads from `url` is a loopback host or a sub-domain of a
// trusted domain.
bool is_trusted_sending_host(std::string_view url);

// The non-blank override (trimmed), else DICT_FILE_NAME beside the signature
// database when that is a regular file, else DEFAULT_DICT_PATH.
std::filesystem::path resolve_dict_path(const std::optional<std::string>& override_path,
                                        const std::optional<std::filesystem::path>& signatures);

// The level every upload is compressed at.
inline constexpr int DICT_COMPRESSION_LEVEL = 6;

// A dictionary prepared for compression at DICT_COMPRESSION_LEVEL; the file's bytes
// are not kept. Immutable once loaded: share it between threads freely.
struct LoadedDict {
    std::filesystem::path path;
    std::shared_ptr<const ZSTD_CDict_s> prepared;  // never null in a loaded dictionary
    std::uint32_t id = 0;                          // from the header; 0 for raw content
};

struct DictError {
    struct Read {
        std::filesystem::path path;
        std::string error;
    };
    struct Empty {
        std::filesystem::path path;
    };
    std::variant<Read, Empty> kind;

    // "cannot read zstd dictionary {path}: {error}" or "zstd dictionary {path} is empty".
    std::string to_string() const;
};

// Reads the whole file and prepares it. A file zstd refuses to prepare (a damaged
// dictionary header) is a Read error too.
std::expected<LoadedDict, DictError> load_dict(const std::filesystem::path& path);

// One complete zstd frame of `data`, made with the prepared dictionary (so at its
// level) and zstd's default frame settings; the compressor's error text otherwise.
std::expected<std::vector<std::uint8_t>, std::string> compress_with_dict(const ZSTD_CDict_s* dict,
                                                                         std::span<const std::uint8_t> data);

}  // namespace cloudonly
