/*
 * Parses sizes and numeric settings, reads and replaces files, and normalises text bytes.
 * parse_env_u64 and parse_size trim their input and share one strict decimal parser. atomic_write
 * fills a randomly named temporary file in the target's directory and renames it over the target,
 * so a reader opening the path finds either the old contents or the complete new ones. The byte
 * conversions borrow their input when no new bytes had to be built, so the input must outlive such
 * a result.
 */
#include "utils/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "utils/error.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace utils {

std::string_view to_string(SizeParseError e) {
    switch (e) {
        case SizeParseError::Empty: return "Empty size string";
        case SizeParseError::InvalidNumber: return "Invalid number in size string";
        case SizeParseError::Overflow: return "Size value overflow";
    }
    return "Invalid number in size string";
}

std::string_view debug_name(SizeParseError e) {
    switch (e) {
        case SizeParseError::Empty: return "Empty";
        case SizeParseError::InvalidNumber: return "InvalidNumber";
        case SizeParseError::Overflow: return "Overflow";
    }
    return "InvalidNumber";
}

namespace {

// 0 for a character that is not a size letter.
std::uint64_t letter_multiplier(char c) {
    switch (c) {
        case 'K': case 'k': return std::uint64_t{1} << 10;
        case 'M': case 'm': return std::uint64_t{1} << 20;
        case 'G': case 'g': return std::uint64_t{1} << 30;
        default: return 0;
    }
}

}  // namespace

// Takes one optional '+' and then ASCII digits only: "+42" gives 42, while "", "+", "-1" and "4 2"
// give nullopt. A value above 2^64 - 1 gives nullopt too, so callers cannot tell overflow from a
// bad character.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// A null pointer and invalid UTF-8 both give the default EnvU64, so callers cannot tell them
// apart. Otherwise " 8 " is Positive with value 8, "0" is Zero, and "-1" or "1K" is Invalid; value
// is assigned for Positive alone.
EnvU64 parse_env_u64(const char* raw) {
    if (raw == nullptr) return {};
    EnvU64 out;
    out.raw = raw;
    if (!is_valid_utf8(out.raw)) return {};
    out.trimmed = trim_unicode_whitespace(out.raw);
    if (out.trimmed.empty()) {
        out.kind = EnvU64::Kind::Blank;
    } else if (const auto parsed = parse_u64_decimal(out.trimmed); !parsed) {
        out.kind = EnvU64::Kind::Invalid;
    } else if (*parsed == 0) {
        out.kind = EnvU64::Kind::Zero;
    } else {
        out.kind = EnvU64::Kind::Positive;
        out.value = *parsed;
    }
    return out;
}

// The suffix may be K, M or G, the same followed by B, or B alone, in either case. Letters are
// powers of 1024, so "10KB" and "10k" both give 10240, and "10B" gives 10. Only outer white space
// is trimmed: "10 K" leaves "10 " as the number and fails.
std::expected<std::uint64_t, SizeParseError> parse_size(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);
    if (t.empty()) return std::unexpected(SizeParseError::Empty);

    // The suffix letters are ASCII, so looking at bytes is the same as looking at
    // characters: a UTF-8 continuation byte never equals one of them.
    std::uint64_t multiplier = 1;
    std::string_view number = t;
    const char last = t.back();
    if (const std::uint64_t m = letter_multiplier(last)) {
        multiplier = m;
        number = t.substr(0, t.size() - 1);
    } else if (last == 'B' || last == 'b') {
        // A lone "B" has no number, and returning here also keeps t.size() - 2 from wrapping
        // around below.
        if (t.size() == 1) return std::unexpected(SizeParseError::InvalidNumber);
        if (const std::uint64_t m2 = letter_multiplier(t[t.size() - 2])) {
            multiplier = m2;
            number = t.substr(0, t.size() - 2);
        } else {
            number = t.substr(0, t.size() - 1);
        }
    }

    const auto value = parse_u64_decimal(number);
    // Digits too large for 64 bits end here as InvalidNumber. Overflow is reported only for the
    // multiplication, as for "17179869184G", which is 2^34 * 2^30.
    if (!value) return std::unexpected(SizeParseError::InvalidNumber);
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(*value, multiplier, &product)) {
        return std::unexpected(SizeParseError::Overflow);
    }
    return product;
}

std::string quoted_path(const std::filesystem::path& path) { return utils::quoted(std::string_view(path.native())); }

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// write may accept fewer bytes than offered, so the view shrinks by the accepted count until it is
// empty. After an error, some of the bytes may already have been written.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        // Zero bytes accepted sets no errno; without this exit the loop could spin for ever.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

constexpr int TEMP_NAME_TRIES = 128;

std::expected<void, std::error_code> fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
    return {};
}

// Writes, flushes and closes the temporary file; the caller removes it on failure.
std::expected<void, std::error_code> fill_temp(UniqueFd fd, std::string_view bytes,
                                               std::uint32_t mode) {
    // The creation mode is narrowed by the umask; the file must end up exactly `mode`.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(errno_code(errno));
    if (auto r = write_all(fd.get(), bytes); !r) return r;
    // The flush comes before the caller's rename, so the final name is not given to data still
    // waiting to reach the disk.
    if (auto r = fsync_retrying(fd.get()); !r) return r;
    // Linux closes the descriptor even when close reports EINTR; never retry it.
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return std::unexpected(errno_code(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes, std::uint32_t mode) {
    if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // A path ending in a slash, such as "out/", has no filename part.
    if (!path.has_filename()) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    const std::string file_name = path.filename().string();

    // Every step works relative to one handle on the directory, so the temporary
    // file and the rename stay in the same place even if the path changes meanwhile.
    UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno_code(errno));

    std::string temp_name;
    UniqueFd temp;
    // O_EXCL makes creation fail when the name exists, so no other file is overwritten. Only
    // EEXIST earns another random name; any other error ends the attempt. The file stays at mode
    // 0600 until fill_temp sets the requested one.
    for (int attempt = 0; attempt < TEMP_NAME_TRIES && !temp; ++attempt) {
        temp_name = random_file_name(".tmp", 6);
        temp.reset(::openat(dir.get(), temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!temp && errno != EEXIST) return std::unexpected(errno_code(errno));
    }
    if (!temp) return std::unexpected(std::make_error_code(std::errc::file_exists));

    auto filled = fill_temp(std::move(temp), bytes, mode);
    if (filled && ::renameat(dir.get(), temp_name.c_str(), dir.get(), file_name.c_str()) != 0) {
        filled = std::unexpected(errno_code(errno));
    }
    // A failed fill or rename leaves the target as it was. The result of the unlink is ignored so
    // that the first error is the one reported.
    if (!filled) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return filled;
    }
    return {};
}

namespace {

// UTF-16 code units after a two-byte mark, as UTF-8; none on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::string_view units, bool big_endian) {
    const auto unit_at = [&](std::size_t i) -> char16_t {
        const auto b0 = static_cast<unsigned char>(units[2 * i]);
        const auto b1 = static_cast<unsigned char>(units[2 * i + 1]);
        return static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    };
    const std::size_t count = units.size() / 2;
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = unit_at(i);
        // A high surrogate must be followed by a low one, each supplying ten bits: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++i steps over the low half.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == count) return std::nullopt;
            const char16_t low = unit_at(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                 (static_cast<char32_t>(low) - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

bool starts_with_bytes(std::string_view s, unsigned char a, unsigned char b) {
    return s.size() >= 2 && static_cast<unsigned char>(s[0]) == a &&
           static_cast<unsigned char>(s[1]) == b;
}

}  // namespace

// A UTF-8 mark is dropped by borrowing the bytes after it; marked UTF-16 becomes an owned UTF-8
// string. UTF-16 that is malformed, has an odd length or holds nothing after the mark comes back
// unchanged, mark included.
CowBytes strip_bom_and_convert(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
        return CowBytes::borrowed(bytes.substr(3));
    }
    const bool utf16_shape = bytes.size() >= 4 && bytes.size() % 2 == 0;
    if (utf16_shape && starts_with_bytes(bytes, 0xFF, 0xFE)) {
        if (auto text = utf16_to_utf8(bytes.substr(2), false)) {
            return CowBytes::owned(std::move(*text));
        }
    }
    if (utf16_shape && starts_with_bytes(bytes, 0xFE, 0xFF)) {
        if (auto text = utf16_to_utf8(bytes.substr(2), true)) {
            return CowBytes::owned(std::move(*text));
        }
    }
    return CowBytes::borrowed(bytes);
}

// CR LF and lone CR both become LF, so "a\r\nb\rc" turns into "a\nb\nc"; existing LFs stay.
CowBytes normalize_line_endings(std::string_view bytes) {
    const std::size_t first_cr = bytes.find('\r');
    if (first_cr == std::string_view::npos) return CowBytes::borrowed(bytes);
    // Whole lines are copied between the CRs; the output is never longer.
    std::string out;
    // bytes.size() is enough room because one byte is written for each CR or CR LF consumed. The
    // returned count becomes the string's final length.
    out.resize_and_overwrite(bytes.size(), [bytes, first_cr](char* begin, std::size_t) {
        char* to = begin;
        std::size_t from = 0;
        for (std::size_t cr = first_cr; cr != std::string_view::npos; cr = bytes.find('\r', from)) {
            std::memcpy(to, bytes.data() + from, cr - from);
            to += cr - from;
            *to++ = '\n';
            from = cr + 1;
            if (from < bytes.size() && bytes[from] == '\n') ++from;
        }
        std::memcpy(to, bytes.data() + from, bytes.size() - from);
        to += bytes.size() - from;
        return static_cast<std::size_t>(to - begin);
    });
    return CowBytes::owned(std::move(out));
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
    std::string bytes;
    struct stat st {};
    // The size is only a reservation hint. The loop below reads to end of file, so a file that
    // grows, or a pipe that reports no size, is still read to its end.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        bytes.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Names can repeat, so a caller must create the file exclusively, as atomic_write does. Each
// thread seeds its own generator on first use, so no lock is needed.
std::string random_file_name(std::string_view prefix, int count) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
    std::string name(prefix);
    for (int i = 0; i < count; ++i) name += ALPHABET[pick(rng)];
    return name;
}

// The result views path and leaves out the dot: "a/b.tar.gz" gives "gz", and "name." gives an
// empty view, not nullopt. A leading dot starts no extension, so ".profile" gives nullopt.
std::optional<std::string_view> final_extension(std::string_view path) {
    // Trailing slashes and "." components are peeled off in turn: "src.d/./" becomes "src.d/." and
    // then "src.d", whose extension is "d".
    for (;;) {
        if (path.ends_with('/')) {
            path.remove_suffix(1);
        } else if (path.ends_with("/.")) {
            path.remove_suffix(2);
        } else {
            break;
        }
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace utils
