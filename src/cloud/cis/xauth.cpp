/*
 * Loads a token from a file and hands it out only when it has the expected outer form. read()
 * takes the whole file, checks the encoding, trims it and counts the segments, and each step that
 * fails maps to one XAuthError kind. Nothing is kept between calls.
 */
#include "cloud/cis/xauth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace cis::xauth {
namespace {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            // A signal may interrupt the read before any byte arrives; that is no failure, so the
            // same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '=';
}

// Walks from dot to dot and wants text in each piece: "a.b.c" passes, "a..c" fails on its empty
// middle, and "a.b." fails because the piece after the last dot is empty.
bool is_three_segment_token(std::string_view token) {
    int segments = 0;
    for (std::size_t start = 0;;) {
        const auto dot = token.find('.', start);
        const auto segment = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), is_token_char)) return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return segments == 3;
}

}  // namespace

std::string XAuthError::to_string() const {
    switch (kind) {
        case Kind::Unreadable: return fmt::format("cannot read {}: {}", path.string(), detail);
        case Kind::Empty: return fmt::format("{} is empty", path.string());
        case Kind::NotJwt: return fmt::format("{} does not contain a JWT (want 3 base64url segments)", path.string());
    }
    return {};
}

XAuthTokenSource XAuthTokenSource::default_source() { return {std::filesystem::path(DEFAULT_TOKEN_PATH)}; }

std::expected<std::string, XAuthError> XAuthTokenSource::read() const {
    auto content = read_whole_file(path);
    if (!content) return std::unexpected(XAuthError{XAuthError::Kind::Unreadable, path, content.error().message()});
    if (!utils::is_valid_utf8(*content)) {
        return std::unexpected(XAuthError{XAuthError::Kind::Unreadable, path, "stream did not contain valid UTF-8"});
    }
    // Trimming comes before the form check because a final newline is not a token character and
    // would fail it.
    const std::string_view token = utils::trim_unicode_whitespace(*content);
    if (token.empty()) return std::unexpected(XAuthError{XAuthError::Kind::Empty, path, {}});
    if (!is_three_segment_token(token)) return std::unexpected(XAuthError{XAuthError::Kind::NotJwt, path, {}});
    // `token` only views the local `content`, so the caller gets a copy.
    return std::string(token);
}

}  // namespace cis::xauth
