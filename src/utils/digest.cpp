/*
 * Computes CRC-32 through zlib, and MD5, SHA-1 and SHA-256 through OpenSSL, over bytes in memory
 * or over input read in pieces. Every OpenSSL digest runs through StreamDigest: the in-memory
 * functions feed it one block, the streaming ones a 64 KiB buffer at a time until the input or the
 * limit runs out. A failed read comes back as an error value, while an OpenSSL failure ends the
 * process. Calls share only the algorithm handles, which are looked up once.
 */
#include "utils/digest.hpp"

#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "utils/error.hpp"
#include "utils/hex.hpp"
#include "utils/utils.hpp"

namespace utils {

namespace {

// Kept for the life of the process, like OpenSSL's own legacy handles.
const EVP_MD* fetch_once(const char* name, const EVP_MD* legacy) {
    // A fetched handle is owned by the caller; it is deliberately not freed, because the static in
    // each accessor below keeps using it.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    return fetched != nullptr ? fetched : legacy;
}

constexpr std::size_t STREAM_BUFFER_SIZE = 65536;

struct DigestCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class StreamDigest {
public:
    explicit StreamDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        // A failed allocation is caught before the context is used, so both failures end in the
        // same fatal call.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
            fatal("OpenSSL digest initialisation failed");
        }
    }
    void update(const char* data, std::size_t n) {
        if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) fatal("OpenSSL digest update failed");
    }
    // N must be the digest's length in bytes, such as 32 for SHA-256; any other length reported by
    // OpenSSL is fatal. Call it once, after the last update, since finalising ends the context's
    // computation.
    template <std::size_t N>
    std::array<std::uint8_t, N> finish() {
        std::array<std::uint8_t, N> out{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != N) {
            fatal("OpenSSL digest finalisation failed");
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx_;
};

// The digests take no input that can make them fail; an OpenSSL failure here is out
// of memory or a broken installation, so it is fatal rather than an error value.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::string_view bytes) {
    StreamDigest digest(md);
    digest.update(bytes.data(), bytes.size());
    return digest.finish<N>();
}

bool interrupted(const std::error_code& ec) { return ec == std::errc::interrupted; }

// One read, retried while a signal interrupts it.
template <typename Read>
std::expected<std::size_t, std::error_code> read_retrying(Read& read, std::span<char> buf) {
    // Any count, 0 for end of input included, and any error other than an interruption goes back
    // to the caller unchanged.
    for (;;) {
        auto n = read(buf);
        if (n || !interrupted(n.error())) return n;
    }
}

template <typename Read>
std::expected<Sha256Stream, std::error_code> stream_sha256_with(Read&& read,
                                                                std::uint64_t limit) {
    std::vector<char> buffer(STREAM_BUFFER_SIZE);
    StreamDigest sha256(sha256_md());
    std::uint64_t count = 0;
    std::uint64_t allowance = limit;
    // With a limit of 70000 and full reads, the loop asks for 65536 bytes, then 4464, and ends
    // without looking for the end of input. A limit of 0 reads nothing and yields the digest of
    // empty input.
    while (allowance > 0) {
        const std::size_t want =
            allowance < buffer.size() ? static_cast<std::size_t>(allowance) : buffer.size();
        auto n = read_retrying(read, std::span<char>(buffer.data(), want));
        if (!n) return std::unexpected(n.error());
        // Input that ends before the limit is a success; the returned count tells the caller how
        // much there was.
        if (*n == 0) break;
        sha256.update(buffer.data(), *n);
        count += *n;
        allowance -= *n;
    }
    return Sha256Stream{sha256.finish<32>(), count};
}

auto fd_reader(int fd) {
    return [fd](std::span<char> buf) -> std::expected<std::size_t, std::error_code> {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return std::unexpected(errno_code(errno));
        return static_cast<std::size_t>(n);
    };
}

}  // namespace

const EVP_MD* sha256_md() {
    // The static is initialised by the first caller, and C++ makes concurrent callers wait for it,
    // so the fetch runs once.
    static const EVP_MD* const md = fetch_once("SHA256", EVP_sha256());
    return md;
}

const EVP_MD* sha1_md() {
    static const EVP_MD* const md = fetch_once("SHA1", EVP_sha1());
    return md;
}

const EVP_MD* md5_md() {
    static const EVP_MD* const md = fetch_once("MD5", EVP_md5());
    return md;
}

std::uint32_t crc32(std::string_view bytes) {
    // With a null buffer zlib returns the CRC's starting value. The _z variant takes a size_t
    // length, so a large input is not cut to 32 bits.
    const uLong seed = ::crc32_z(0L, Z_NULL, 0);
    return static_cast<std::uint32_t>(
        ::crc32_z(seed, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return one_shot<32>(sha256_md(), bytes); }

std::array<std::uint8_t, 20> sha1(std::string_view bytes) { return one_shot<20>(sha1_md(), bytes); }

std::array<std::uint8_t, 16> md5(std::string_view bytes) { return one_shot<16>(md5_md(), bytes); }

std::expected<Sha256Stream, std::error_code> stream_sha256(UniqueFd file, std::uint64_t limit) {
    // The reader holds only the descriptor's number; the file parameter keeps it open until the
    // digest is done.
    return stream_sha256_with(fd_reader(file.get()), limit);
}

std::expected<Sha256Stream, std::error_code> stream_sha256(const ByteSource& source,
                                                           std::uint64_t limit) {
    // A source that fills more than it was offered would break the limit.
    auto checked = [&source](std::span<char> buf) -> std::expected<std::size_t, std::error_code> {
        auto n = source(buf);
        // Without this check the hash would read past the end of the buffer, and subtracting the
        // count could wrap the unsigned allowance round to a huge value.
        if (n && *n > buf.size()) {
            return std::unexpected(std::make_error_code(std::errc::value_too_large));
        }
        return n;
    };
    return stream_sha256_with(checked, limit);
}

std::expected<Sha256Sha1Stream, std::error_code> stream_sha256_sha1(UniqueFd file) {
    std::vector<char> buffer(STREAM_BUFFER_SIZE);
    StreamDigest sha256(sha256_md());
    StreamDigest sha1(sha1_md());
    std::uint64_t count = 0;
    auto read = fd_reader(file.get());
    for (;;) {
        auto n = read_retrying(read, std::span<char>(buffer));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // Both digests take the same buffer before the next read overwrites it, so they describe
        // the same bytes even if the file changes meanwhile.
        sha256.update(buffer.data(), *n);
        sha1.update(buffer.data(), *n);
        count += *n;
    }
    return Sha256Sha1Stream{hex::encode(sha256.finish<32>()), hex::encode(sha1.finish<20>()),
                            count};
}

std::string sha1_hex(std::string_view bytes) { return hex::encode(sha1(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex::encode(sha256(bytes)); }

std::string sha1_normalized(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // "a b\r\n" is hashed as "ab"; when no byte is kept, the result is the SHA-1 of empty
        // input.
        if (b >= 0x21 && b <= 0x7F) kept += c;
    }
    return sha1_hex(kept);
}

}  // namespace utils
