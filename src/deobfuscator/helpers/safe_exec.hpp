#pragma once
// deobfuscator::helpers::safe_exec: runs a fixed allow-list of PHP decoding and
// string functions by name on text arguments, with no side effects (no file,
// process, network or code execution) and no error that escapes: every failure,
// bad input or name off the list is an answer of none. What none means is the
// caller's to decide.
//
//   std::array<std::string_view, 1> args{"4a4b"};
//   auto out = safe_exec::execute_wrapper("hex2bin", args);   // "JK"
//
// Arguments and results are UTF-8 texts carrying PHP bytes as described in
// decode_ops.hpp (byte view, Latin-1 text). execute_bytes is the same executor over
// PHP bytes, for callers that hold PHP strings: nothing is converted, so every byte
// comes back as it went in.
//
// All functions are pure and thread-safe; argument views need only live for the call.
// Per-thread values are read, never written here: the decompression limit and the
// string-size limit below, and the sandbox run's deadline. Inside a sandbox run every
// emulation whose work grows with its input charges that work to the run's meter as
// it goes (php_vm/run_work.hpp) and answers none once the run has stopped (str_replace
// copies the rest of its subject unreplaced instead); outside a run nothing is charged.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace deobfuscator::helpers::safe_exec {

// The decompression limit a thread starts with: 100 MiB.
inline constexpr std::uint64_t DEFAULT_MAX_DECOMPRESS_SIZE = 104'857'600;
// The longest string an emulation builds, unless the thread says otherwise: the
// sandbox library's default string limit.
inline constexpr std::uint64_t DEFAULT_MAX_STRING_BYTES = 10'485'760;
// str_repeat's count above this answers none, whatever the text's length.
inline constexpr std::uint64_t MAX_REPEAT_COUNT = 100'000;

// The calling thread's decompression limit (MAX_DECOMPRESS_SIZE): the most bytes any
// decompressor may produce. The scanner sets it from --max-decompress-size on every
// thread that runs the sandbox, at the start of each run.
std::uint64_t max_decompress_size();
void set_max_decompress_size(std::uint64_t bytes);
// The calling thread's limit on every string an emulation builds (repetition,
// padding, chunking, replacement, joining, formatting, decompression): a result that
// would be longer answers none, found before the result is built. The scanner's
// deobfuscation stage sets it to the interpreter's string limit for each run.
std::uint64_t max_string_bytes();
void set_max_string_bytes(std::uint64_t bytes);

// Sets both of the thread's limits for a scope and restores the previous ones.
class LimitsScope {
public:
    LimitsScope(std::uint64_t decompress_bytes, std::uint64_t string_bytes);
    ~LimitsScope();
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;

private:
    std::uint64_t previous_decompress_;
    std::uint64_t previous_string_;
};

// The compressed formats of PHP's decompression functions.
enum class Compression : std::uint8_t {
    RawDeflate,  // gzinflate: RFC 1951, no header or trailer
    Zlib,        // gzuncompress: RFC 1950
    Gzip,        // gzdecode: one RFC 1952 member
    Bzip2,       // bzdecompress: the first bzip2 stream
};

// The decompressed bytes themselves, at most `limit` of them: none when the data is
// corrupt, truncated or checksum-wrong, when the output would pass the limit (logged
// at warning level), and for raw DEFLATE that used up less than a tenth of an input of
// more than 100 bytes (logged at debug level: such input was not DEFLATE data). The
// sandbox run's deadline is read once per 8 KiB of output, and the input read and
// output made are charged to the run; once the deadline has passed or the run has
// stopped the answer is none.
std::optional<std::string> decompress_bytes(Compression format, std::string_view input, std::uint64_t limit);

// PHP's gzinflate, gzuncompress and bzdecompress under the thread's decompression
// limit, and gzdecode under `limit`; the decompressed bytes as Latin-1 text.
std::optional<std::string> gzinflate(std::string_view compressed);
std::optional<std::string> gzuncompress(std::string_view compressed);
std::optional<std::string> gzdecode_bounded(std::string_view compressed, std::uint64_t limit);
std::optional<std::string> bzdecompress(std::string_view compressed);

// The canonical allow-list entry for a PHP function name, or none. The name is
// lower-cased (full Unicode mapping), trimmed of Unicode white space and stripped
// of every leading '@' (PHP's error suppression), then compared exactly. The
// answer views a constant of static storage.
std::optional<std::string_view> convert_to_safe_func(std::string_view name);

// Hands the sandbox's library these decoders: the library sits below this module and
// reaches the allow-listed names only through what is installed. Every program that
// runs the sandbox calls it once as it starts, before its first run; the library
// refuses to run without it.
void install_into_library() noexcept;

// Runs the emulation of an allow-listed name; none for a name off the list, for
// fewer arguments than the function needs, or when the emulation has no answer.
// Arguments beyond those a function reads are ignored.
std::optional<std::string> execute_wrapper_core(std::string_view name,
                                                std::span<const std::string_view> args);

// Runs any name: allow-listed names through execute_wrapper_core, whose none is
// final, every other name through the sandbox's builtin library.
std::optional<std::string> execute_wrapper(std::string_view name,
                                           std::span<const std::string_view> args);

// execute_wrapper with the library replaced, so tests can see which calls reach it.
using LibraryCall =
    std::function<std::optional<std::string>(std::string_view, std::span<const std::string_view>)>;
std::optional<std::string> execute_wrapper_with_library(std::string_view name,
                                                        std::span<const std::string_view> args,
                                                        const LibraryCall& library);

// execute_wrapper_core over PHP bytes: each argument is a PHP string's bytes and the
// answer is the result's bytes. Every function reads its arguments' bytes where the
// text form reads their byte view or their UTF-8 bytes (md5, sha1, crc32,
// base64_encode, strcmp), and answers bytes where the text form answers Latin-1 or
// UTF-8-first text; a decoded character above U+00FF (a numeric HTML entity) comes
// back as its UTF-8 bytes. The functions that work on characters (trim, strlen,
// str_ireplace, ...) take the bytes as they are: strlen counts bytes, str_ireplace
// folds ASCII letters only.
std::optional<std::string> execute_bytes(std::string_view name, std::span<const std::string_view> args);

// PHP's hex2bin: keeps only the ASCII hex digits of the text (so blanks, a "0x"
// prefix and punctuation are dropped), reads them in pairs into bytes and answers
// their Latin-1 text. None for an odd number of digits.
std::optional<std::string> hex_to_bin(std::string_view text);

// PHP's bin2hex over the text's byte view: two lower-case hex digits per character.
std::string bin_to_hex(std::string_view text);

// PHP's stripslashes over the byte view: backslash before a quote, a backslash or '0'
// gives that byte (NUL for '0'); any other backslash stays. Latin-1 text out.
std::string php_stripslashes(std::string_view text);
std::string php_stripslashes_bytes(std::string_view bytes);

// The seven named entities (&amp; first, so "&amp;lt;" ends as '<'), then decimal and
// hexadecimal numeric references; a malformed reference is copied through. Runs on
// bytes as well as on text: decoded characters are written in UTF-8.
std::string html_entity_decode(std::string_view text);

// PHP's convert_uudecode over the byte view, forgiving: begin and end lines and the
// grave-accent line are skipped, a short line gives what its complete groups hold.
// Latin-1 text out; never fails.
std::string uudecode(std::string_view text);
std::string uudecode_bytes(std::string_view bytes);

}  // namespace deobfuscator::helpers::safe_exec
