#include "utils/digest.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

#include "utils/error.hpp"

namespace utils {

namespace {

struct EvpCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digests take no input that can make them fail; an OpenSSL failure here is out
// of memory or a broken installation, so it is fatal rather than an error value.
template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const EVP_MD* md, std::string_view bytes) {
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) {
        fatal("OpenSSL digest failed");
    }
    return out;
}

// Kept for the life of the process, like OpenSSL's own legacy handles.
const EVP_MD* fetch_once(const char* name, const EVP_MD* legacy) {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    return fetched != nullptr ? fetched : legacy;
}

}  // namespace

const EVP_MD* sha256_md() {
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
    const uLong seed = ::crc32_z(0L, Z_NULL, 0);
    return static_cast<std::uint32_t>(
        ::crc32_z(seed, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    return evp_digest<32>(sha256_md(), bytes);
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    return evp_digest<20>(sha1_md(), bytes);
}

std::array<std::uint8_t, 16> md5(std::string_view bytes) {
    return evp_digest<16>(md5_md(), bytes);
}

}  // namespace utils
