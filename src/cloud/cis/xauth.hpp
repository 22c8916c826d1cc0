#pragma once
// cis::xauth: the agent identity token sent as the X-Auth header of cloud uploads.
// The host-security agent writes and renews the token file; we only check its form
// (three base64url segments joined by ".") and never decode it. The file is re-read
// on every call, so a renewed or repaired token takes effect at the next upload.
// A source is a plain value: copy it freely, read it from any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cis::xauth {

inline constexpr std::string_view DEFAULT_TOKEN_PATH = "/var/vardexpro/vxid-token";

struct XAuthError {
    enum class Kind { Unreadable, Empty, NotJwt };
    Kind kind = Kind::Unreadable;
    std::filesystem::path path;
    std::string detail;  // Unreadable only: the operating-system or decoding error's text

    // "cannot read {path}: {detail}", "{path} is empty" or
    // "{path} does not contain a JWT (want 3 base64url segments)".
    std::string to_string() const;
};

struct XAuthTokenSource {
    std::filesystem::path path;

    static XAuthTokenSource default_source();
    // The trimmed token, checked anew on every call.
    std::expected<std::string, XAuthError> read() const;
};

}  // namespace cis::xauth
