/*
 * Turns a listing file into a stream of paths: the file is read in fixed-size chunks and cut at
 * newlines, and each line is trimmed, decoded from base64 if asked, checked with stat and passed
 * to the callback. What became of the lines is counted in one ListingStats, which the line handler
 * updates and the reader returns. The set of path digests stands apart: the reader does not
 * consult it, so a repeated name reaches the callback again and the caller decides.
 */
#include "scanner/discovery/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace scanner::listing {

namespace {

constexpr std::string_view LOG_TARGET = "scanner::listing";
constexpr std::size_t READ_BUFFER_BYTES = 8 * 1024;

// Why strict decoding refused the text, in the words of the lenient decoder, which
// knows all but the two strict-only rules.
std::string base64_error_text(std::string_view text) {
    auto lenient = utils::base64::decode_lenient(text);
    if (!lenient) return std::move(lenient.error());
    // Six characters give 6 % 4 = 2, so the padding is blamed; with eight, only the last symbol is
    // left to blame.
    return text.size() % 4 != 0 ? "Invalid padding." : "Invalid last symbol.";
}

bool metadata_readable(const std::string& path) {
    // A NUL byte would cut the C path short and name some other file.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class LineHandler {
public:
    LineHandler(bool encode_b64, const PathCallback& callback, ListingStats& stats)
        : encode_b64_(encode_b64), callback_(callback), stats_(stats) {}

    void handle(std::string_view raw) {
        // Counted before the blank check, so the number in a warning is the line's place in the
        // file, starting at 1.
        const std::uint64_t line_no = ++stats_.lines;
        const std::string_view line = utils::trim_unicode_whitespace(raw);
        if (line.empty()) return;
        std::string path;
        if (encode_b64_) {
            std::optional<std::string> decoded = utils::base64::decode_strict(line);
            if (!decoded) {
                ++stats_.invalid_base64;
                logging::warn(LOG_TARGET, "Skipping invalid base64 on line {}: {}", line_no,
                              base64_error_text(line));
                return;
            }
            // The decoded bytes are the path as they are, UTF-8 or not.
            path = std::move(*decoded);
        } else {
            path.assign(line);
        }
        if (!metadata_readable(path)) {
            ++stats_.missing;
            logging::debug(LOG_TARGET, "Listing file: path does not exist, skipping: {}",
                           utils::decode_utf8_lossy(path));
            return;
        }
        ++stats_.collected;
        callback_(std::move(path));
    }

private:
    bool encode_b64_;
    // Both references point at objects read_listing holds for the whole read; a handler must not
    // outlive them.
    const PathCallback& callback_;
    ListingStats& stats_;
};

}  // namespace

// A trailing slash goes too: "a/" gives "a". "/" stays "/", while "." alone gives an empty string.
std::string normalized_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    if (path.starts_with('/')) out.push_back('/');
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(part);
    }
    return out;
}

bool SeenPaths::first_time(std::string_view path) {
    const auto digest = utils::sha256(normalized_path(path));
    Key key{};
    // The key is the first 16 of the digest's 32 bytes.
    std::memcpy(key.data(), digest.data(), key.size());
    if (keys_.contains(key)) return false;
    // Emptied before the insert, so the new name is remembered even then. With a capacity of 2,
    // the names a, b, c leave only c in the set, and a second a counts as new.
    if (keys_.size() >= capacity_) {
        keys_ = {};
        ++restarts_;
    }
    keys_.insert(key);
    return true;
}

std::expected<ListingStats, utils::Error> read_listing(std::string_view path, bool encode_b64_filenames,
                                                       const PathCallback& callback) {
    const std::string shown = utils::decode_utf8_lossy(path);
    logging::info(LOG_TARGET, "Reading file listing from {}", shown);
    const std::string c_path(path);
    utils::UniqueFd fd;
    if (c_path.find('\0') == std::string::npos) fd.reset(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // With a NUL in the path open was never called, so errno says nothing about it.
        const int err = c_path.find('\0') == std::string::npos ? errno : EINVAL;
        return std::unexpected(
            utils::Error(utils::os_error_text(err)).context(fmt::format("Cannot open listing file: {}", shown)));
    }

    ListingStats stats;
    LineHandler handler(encode_b64_filenames, callback, stats);
    std::array<char, READ_BUFFER_BYTES> buf{};
    std::string partial;  // a line that continues past the buffer
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // Finished lines are already counted, so the failure belongs to the one after them.
            return std::unexpected(utils::Error(utils::os_error_text(err))
                                       .context(fmt::format("Error reading listing file at line {}",
                                                            stats.lines + 1)));
        }
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
            if (partial.empty()) {
                handler.handle(chunk.substr(0, nl));
            } else {
                // The line began in an earlier chunk: "ab" at the end of one read and "c\n" at the
                // start of the next are handled as "abc".
                partial.append(chunk.substr(0, nl));
                handler.handle(partial);
                partial.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
        partial.append(chunk);
    }
    // The last line may lack its newline and still names a path.
    if (!partial.empty()) handler.handle(partial);
    return stats;
}

}  // namespace scanner::listing
