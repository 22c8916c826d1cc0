#pragma once
// Shared small utilities: size texts, atomic file replacement and the byte clean-ups
// applied to file content before normalisation.
// All functions are thread-safe; none keeps state between calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "utils/display.hpp"
#include "utils/unique_fd.hpp"

namespace utils {

enum class SizeParseError : std::uint8_t { Empty, InvalidNumber, Overflow };

// "Empty size string", "Invalid number in size string", "Size value overflow".
std::string_view to_string(SizeParseError e);
// The bare variant name: "Empty", "InvalidNumber", "Overflow".
std::string_view debug_name(SizeParseError e);

// "1G", "650K", "10KB", "+2m", "1048576": bytes. Suffixes K, M, G (powers of 1024),
// optionally followed by B; a bare B means bytes. No fractions, no T, no KiB.
std::expected<std::uint64_t, SizeParseError> parse_size(std::string_view text);

// An unsigned decimal: at most one leading "+", then ASCII digits only, fitting in
// 64 bits. None for anything else (empty, a lone sign, blanks, overflow).
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// A numeric tuning variable's value (null: unset): the caller decides what to say
// about a value it cannot use, since the messages differ per subsystem. Text that is
// not UTF-8 counts as unset (no one writes a number that way). `raw` and `trimmed`
// view the caller's text.
struct EnvU64 {
    enum class Kind : std::uint8_t { Unset, Blank, Zero, Invalid, Positive };
    Kind kind = Kind::Unset;
    std::uint64_t value = 0;   // when Positive
    std::string_view raw;      // the variable as set
    std::string_view trimmed;  // `raw` without surrounding White_Space
};
EnvU64 parse_env_u64(const char* raw);

// Replaces `path` with `bytes` through a fresh ".tmpXXXXXX" file in the same
// directory (mode 0600, created with O_EXCL|O_NOFOLLOW, flushed) and a rename; the
// target ends up with mode 0600, and a symlink at `path` is itself replaced. A bare
// file name means the current directory; an empty path is invalid_argument and a
// path without a file name ("/", "dir/") is_a_directory. On any failure the target is
// left untouched and the error is returned; the temporary file never outlives the call.
// `mode` is the permission bits the replaced file ends up with; files that only
// this process reads keep the default.
// `prefix` followed by `count` random letters and digits: names for temporary files
// that are then created exclusively (a clash is retried by the caller).
std::string random_file_name(std::string_view prefix, int count);

// The extension of a path's final component as a path library sees it (trailing "/"
// and "/." do not count): none for "", ".", "..", a name without a dot or one whose
// only dot leads it; "" for a name ending in a dot. A view into `path`.
std::optional<std::string_view> final_extension(std::string_view path);

// The whole content of a file, read through a 64 KiB buffer; the open or read error
// otherwise (EISDIR for a directory).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// utils::quoted() of a path's bytes, for messages that show a path.
std::string quoted_path(const std::filesystem::path& path);

// The OS error for an errno value.
std::error_code errno_code(int e);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; a write that
// makes no progress is an I/O error rather than a loop.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  std::uint32_t mode = 0600);

// Borrowed-or-owned bytes: a view of the caller's bytes when nothing had to change,
// else a new buffer. The borrowed form lives as long as the caller's bytes.
class CowBytes {
public:
    static CowBytes borrowed(std::string_view v) { return CowBytes(v); }
    static CowBytes owned(std::string s) { return CowBytes(std::move(s)); }

    std::string_view view() const {
        return std::visit([](const auto& v) { return std::string_view(v); }, data_);
    }
    bool is_borrowed() const { return std::holds_alternative<std::string_view>(data_); }
    std::string into_string() && {
        if (auto* s = std::get_if<std::string>(&data_)) return std::move(*s);
        return std::string(std::get<std::string_view>(data_));
    }

private:
    explicit CowBytes(std::string_view v) : data_(v) {}
    explicit CowBytes(std::string s) : data_(std::move(s)) {}
    std::variant<std::string_view, std::string> data_;
};

// Drops a UTF-8 byte-order mark, or converts BOM-marked UTF-16 (LE or BE) to UTF-8.
// Anything else, including UTF-16 with an unpaired surrogate, comes back borrowed.
CowBytes strip_bom_and_convert(std::string_view bytes);

// CR LF and lone CR become LF. Borrowed when there is no CR at all.
CowBytes normalize_line_endings(std::string_view bytes);

}  // namespace utils

template <>
struct fmt::formatter<utils::SizeParseError> : utils::DisplayFormatter {
    auto format(utils::SizeParseError e, format_context& ctx) const {
        return write(utils::to_string(e), ctx);
    }
};
