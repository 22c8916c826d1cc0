// The library's hashes, checksums, compression and cipher family: md5, sha1, sha256
// and their HMACs, crc32, the salt-free crypt, the zlib, raw deflate and gzip
// compressors, and AES-CBC decryption for payloads shipped encrypted.
#include "php_vm/builtins/hashes.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/names.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "utils/digest.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {



template <std::size_t N>
std::string digest_bytes(const std::array<std::uint8_t, N>& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), N);
}

std::string hex_form(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() * 2);
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        out += LOWER_HEX[c >> 4];
        out += LOWER_HEX[c & 15];
    }
    return out;
}

enum class Digest : unsigned char { Md5, Sha1, Sha256 };

std::optional<Digest> digest_named(const PhpValue& name) {
    // Lower-cased but not trimmed: " md5" is no algorithm, as for PHP.
    const std::string lower = ascii_lower(name.to_php_string().bytes());
    if (lower == "md5") return Digest::Md5;
    if (lower == "sha1") return Digest::Sha1;
    if (lower == "sha256") return Digest::Sha256;
    return std::nullopt;
}

std::string raw_digest(Digest digest, std::string_view bytes) {
    switch (digest) {
        case Digest::Md5: return digest_bytes(utils::md5(bytes));
        case Digest::Sha1: return digest_bytes(utils::sha1(bytes));
        case Digest::Sha256: return digest_bytes(utils::sha256(bytes));
    }
    return {};
}

PhpValue digest_result(std::string raw, bool raw_output) {
    return string_result(raw_output ? std::move(raw) : hex_form(raw));
}

BuiltinResult hash(Args args) {
    if (args.size() < 2) return std::nullopt;
    const auto digest = digest_named(args[0]);
    if (!digest) return false_value();
    const bool raw_output = args.size() > 2 && args[2].to_bool();
    return digest_result(raw_digest(*digest, args[1].to_php_string().bytes()), raw_output);
}

// HMAC (RFC 2104) over a 64-byte block, which all three digests share.
std::string hmac(Digest digest, std::string_view data, std::string_view key) {
    constexpr std::size_t BLOCK = 64;
    std::string block = key.size() > BLOCK ? raw_digest(digest, key) : std::string(key);
    block.resize(BLOCK, '\0');
    std::string inner(block);
    std::string outer(block);
    for (std::size_t i = 0; i < BLOCK; ++i) {
        inner[i] = static_cast<char>(inner[i] ^ 0x36);
        outer[i] = static_cast<char>(outer[i] ^ 0x5C);
    }
    inner.append(data);
    outer.append(raw_digest(digest, inner));
    return raw_digest(digest, outer);
}

BuiltinResult hash_hmac(Args args) {
    if (args.size() < 3) return std::nullopt;
    const auto digest = digest_named(args[0]);
    if (!digest) return false_value();
    const bool raw_output = args.size() > 3 && args[3].to_bool();
    return digest_result(hmac(*digest, args[1].to_php_string().bytes(), args[2].to_php_string().bytes()),
                         raw_output);
}

BuiltinResult crc32_of(const PhpString& s) {
    // Signed, as the 32-bit builds of PHP give it: scripts compare against those values.
    const std::uint32_t crc = utils::crc32(s.bytes());
    return PhpValue::from_int(static_cast<std::int32_t>(crc));
}

enum class Stream : unsigned char { Zlib, RawDeflate, Gzip };

struct DeflateEnd {
    void operator()(z_stream* z) const {
        deflateEnd(z);
        delete z;
    }
};

// The whole input through a fresh level-6 compressor. None when the output would pass
// the run's string-length limit or the deadline passes meanwhile: the input is fed in
// slices, so neither a large input nor a tight limit makes it run or grow unchecked.
std::optional<std::string> deflate_bytes(std::string_view input, Stream stream, std::uint64_t limit) {
    auto z = std::unique_ptr<z_stream, DeflateEnd>(new z_stream{});
    const int window_bits = stream == Stream::RawDeflate ? -MAX_WBITS : MAX_WBITS;
    // Memory level 9 as PHP's own zlib calls use, so small inputs give PHP's very bytes.
    if (deflateInit2(z.get(), 6, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    constexpr std::size_t SLICE = 64 * 1024;
    std::string out;
    std::size_t fed = 0;
    for (;;) {
        const std::size_t take = std::min(SLICE, input.size() - fed);
        const bool last = fed + take == input.size();
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
        z->avail_in = static_cast<uInt>(take);
        fed += take;
        int rc = Z_OK;
        do {
            if (out.size() >= limit) {
                // At the limit the stream may still end without another byte: offer one
                // spare byte, and fail only when the compressor wants to write it.
                unsigned char spare = 0;
                z->next_out = &spare;
                z->avail_out = 1;
                rc = deflate(z.get(), last ? Z_FINISH : Z_NO_FLUSH);
                if (rc == Z_STREAM_ERROR || rc == Z_BUF_ERROR || z->avail_out == 0) return std::nullopt;
                continue;
            }
            const std::size_t room = std::min<std::uint64_t>(SLICE, limit - out.size());
            if (!reserve_within(out, room, limit)) return std::nullopt;
            const std::size_t before = out.size();
            out.resize(before + room);
            z->next_out = reinterpret_cast<Bytef*>(out.data() + before);
            z->avail_out = static_cast<uInt>(room);
            rc = deflate(z.get(), last ? Z_FINISH : Z_NO_FLUSH);
            out.resize(before + (room - z->avail_out));
            if (rc == Z_STREAM_ERROR) return std::nullopt;
        } while (rc != Z_STREAM_END && (z->avail_out == 0 || last));
        if (last) break;
        if (deadline_passed()) return std::nullopt;
    }
    return out;
}

void append_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

BuiltinResult compress(const PhpString& s, Stream stream) {
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    if (stream != Stream::Gzip) {
        auto out = deflate_bytes(s.bytes(), stream, limit);
        if (!out) return std::nullopt;
        return string_result(std::move(*out));
    }
    // A fixed header (no time, no name) and "unknown" as the system, so equal inputs
    // give equal members wherever the scan runs.
    static constexpr unsigned char HEADER[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    constexpr std::uint64_t FRAME = sizeof(HEADER) + 8;
    if (limit < FRAME) return std::nullopt;
    auto body = deflate_bytes(s.bytes(), Stream::RawDeflate, limit - FRAME);
    if (!body) return std::nullopt;
    std::string out;
    out.reserve(body->size() + FRAME);
    out.append(reinterpret_cast<const char*>(HEADER), sizeof(HEADER));
    out.append(*body);
    append_le32(out, utils::crc32(s.bytes()));
    append_le32(out, static_cast<std::uint32_t>(s.size() & 0xFFFFFFFFU));
    return string_result(std::move(out));
}

// openssl_decrypt's options: bit 0 raw data, bit 1 no padding removal.
std::int64_t decrypt_options(const PhpValue& v) {
    switch (v.kind()) {
        case PhpValue::Kind::Null: return 0;
        case PhpValue::Kind::Bool: return v.bool_value() ? 1 : 0;
        case PhpValue::Kind::Int: return v.int_value();
        case PhpValue::Kind::Float: return checked_int::float_to_int_saturating(v.float_value());
        case PhpValue::Kind::Array: return v.array().is_empty() ? 0 : 1;
        case PhpValue::Kind::Object:
        case PhpValue::Kind::Closure: return 1;
        case PhpValue::Kind::String: {
            const std::string_view text = v.string().bytes();
            // The constants' names, as scripts write them unquoted and they read as themselves.
            if (text == "OPENSSL_RAW_DATA") return 1;
            if (text == "OPENSSL_ZERO_PADDING") return 2;
            return value::parse_leading_int(text);
        }
    }
    return 0;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Fetched once for the process: the legacy handles look the implementation up again
// under a process-wide lock on every init.
const EVP_CIPHER* aes_cbc(std::size_t key_size) {
    static const EVP_CIPHER* const CBC128 = [] {
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        return c != nullptr ? c : EVP_aes_128_cbc();
    }();
    static const EVP_CIPHER* const CBC192 = [] {
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
        return c != nullptr ? c : EVP_aes_192_cbc();
    }();
    static const EVP_CIPHER* const CBC256 = [] {
        const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return c != nullptr ? c : EVP_aes_256_cbc();
    }();
    return key_size == 32 ? CBC256 : key_size == 24 ? CBC192 : CBC128;
}

// CBC decryption without padding handling: the caller checks the padding itself.
std::optional<std::string> aes_cbc_decrypt(std::string_view ciphertext, const unsigned char* key,
                                           std::size_t key_size, const unsigned char* iv) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aes_cbc(key_size), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return std::nullopt;
    }
    std::string plain(ciphertext.size() + 16, '\0');
    int written = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    constexpr std::size_t CHUNK = 1U << 30;  // EVP lengths are int
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        const std::size_t take = std::min(CHUNK, ciphertext.size() - done);
        int n = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + written, &n,
                              reinterpret_cast<const unsigned char*>(ciphertext.data() + done),
                              static_cast<int>(take)) != 1) {
            return std::nullopt;
        }
        written += n;
        done += take;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) return std::nullopt;
    plain.resize(static_cast<std::size_t>(written + tail));
    return plain;
}

}  // namespace

BuiltinResult builtin_hash_hmac(Args args) { return hash_hmac(args); }

BuiltinResult builtin_openssl_decrypt(Args args) {
    if (args.size() < 3) return std::nullopt;
    const PhpString data = args[0].to_php_string();
    const PhpString passphrase = args[2].to_php_string();
    const std::int64_t options = args.size() > 3 ? decrypt_options(args[3]) : 0;
    const PhpString iv = args.size() > 4 ? args[4].to_php_string() : PhpString();
    const std::string method = ascii_lower(args[1].to_php_string().to_string_lossy());

    std::size_t key_size = 0;
    if (method.find("256") != std::string::npos) {
        key_size = 32;
    } else if (method.find("192") != std::string::npos) {
        key_size = 24;
    } else if (method.find("128") != std::string::npos) {
        key_size = 16;
    } else {
        return false_value();
    }
    if (!method.starts_with("aes") || method.find("cbc") == std::string::npos) return false_value();

    PhpString ciphertext = data;
    if ((options & 1) == 0) {
        // The safe decoders' base64_decode, so the lenient PHP reading is the one the
        // rest of the sandbox uses.
        const PhpValue encoded[] = {PhpValue(data)};
        const BuiltinResult decoded = delegate_to_safe_exec("base64_decode", encoded);
        if (!decoded || !decoded->is_string()) return false_value();
        ciphertext = decoded->string();
    }
    if (ciphertext.is_empty() || ciphertext.size() % 16 != 0) return false_value();

    std::array<unsigned char, 32> key{};
    // copy_n, not memcpy: an empty string has no storage to copy from.
    std::copy_n(passphrase.bytes().begin(), std::min(passphrase.size(), key_size), key.begin());
    std::array<unsigned char, 16> iv_block{};
    std::copy_n(iv.bytes().begin(), std::min(iv.size(), iv_block.size()), iv_block.begin());

    auto plain = aes_cbc_decrypt(ciphertext.bytes(), key.data(), key_size, iv_block.data());
    if (!plain) return false_value();
    if ((options & 2) == 0) {
        const auto pad = static_cast<unsigned char>(plain->back());
        if (pad == 0 || pad > 16 || pad > plain->size()) return false_value();
        for (std::size_t i = plain->size() - pad; i < plain->size(); ++i)
            if (static_cast<unsigned char>((*plain)[i]) != pad) return false_value();
        plain->resize(plain->size() - pad);
    }
    return string_result(std::move(*plain));
}

namespace {

enum class HashArm : unsigned char { Md5, Sha1, Crc32, Hash, HashHmac, Crypt, ZlibStream, Deflate, Gzip, Decrypt };

constexpr names::NamedId<HashArm> HASH_ARMS[] = {
    {"md5", HashArm::Md5},
    {"sha1", HashArm::Sha1},
    {"crc32", HashArm::Crc32},
    {"hash", HashArm::Hash},
    {"hash_hmac", HashArm::HashHmac},
    {"crypt", HashArm::Crypt},
    {"gzcompress", HashArm::ZlibStream},
    {"compress", HashArm::ZlibStream},
    {"gzdeflate", HashArm::Deflate},
    {"gzencode", HashArm::Gzip},
    {"openssl_decrypt", HashArm::Decrypt},
};

}  // namespace

BuiltinResult call_hashes(std::string_view name, Args args) {
    const auto arm = names::find<HASH_ARMS>(name);
    if (!arm || args.empty()) return std::nullopt;
    switch (*arm) {
        case HashArm::Hash: return hash(args);
        case HashArm::HashHmac: return hash_hmac(args);
        case HashArm::Decrypt: return builtin_openssl_decrypt(args);
        default: break;
    }
    const PhpString s = args[0].to_php_string();
    switch (*arm) {
        // The raw-output flag is not read: scripts print or compare the hex form.
        case HashArm::Md5: return string_result(hex_form(digest_bytes(utils::md5(s.bytes()))));
        case HashArm::Sha1: return string_result(hex_form(digest_bytes(utils::sha1(s.bytes()))));
        case HashArm::Crc32: return crc32_of(s);
        // The salt plays no part, so a script that compares crypt results sees them agree.
        case HashArm::Crypt: return string_result("$1$" + hex_form(digest_bytes(utils::md5(s.bytes()))));
        case HashArm::ZlibStream: return compress(s, Stream::Zlib);
        case HashArm::Deflate: return compress(s, Stream::RawDeflate);
        case HashArm::Gzip: return compress(s, Stream::Gzip);
        default: return std::nullopt;
    }
}

}  // namespace php_vm::builtins
