// The library's hashes, checksums, compression and cipher family: md5, sha1, sha256
// and their HMACs, crc32, the salt-free crypt, the zlib, raw deflate and gzip
// compressors, and AES-CBC decryption for payloads shipped encrypted.
#include "php_vm/builtins/hashes.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "php_vm/run_work.hpp"
#include "utils/digest.hpp"
#include "utils/error.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {

enum class DigestKind : unsigned char { Md5, Sha1, Sha256 };

// Bytes hashed or ciphered between two charges to the run's work meter: some tens of
// microseconds of work.
constexpr std::size_t HASH_BLOCK = 32 * 1024;
// Bytes fed to the compressor at a time, and what each of them is charged: deflate's
// search for matches costs tens of times what a copy of the byte does, more still on
// data that repeats at short distances, so the meter reads the clock a few times per
// millisecond of compression.
constexpr std::size_t DEFLATE_SLICE = 4 * 1024;
constexpr std::uint64_t DEFLATE_UNITS_PER_BYTE = 16;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* evp_md_of(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return utils::md5_md();
        case DigestKind::Sha1: return utils::sha1_md();
        case DigestKind::Sha256: return utils::sha256_md();
    }
    return utils::md5_md();
}

// The raw digest of the pieces one after the other, each fed in blocks that are
// charged to the run; none once the run has stopped.
std::optional<std::string> digest_of(DigestKind kind, std::initializer_list<std::string_view> pieces) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digests take no input that can make them fail: a failure is out of memory
    // or a broken installation, as for the one-shot digests.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), evp_md_of(kind), nullptr) != 1) utils::fatal("OpenSSL digest failed");
    for (const std::string_view piece : pieces) {
        for (std::size_t at = 0; at < piece.size(); at += HASH_BLOCK) {
            const std::size_t take = std::min(HASH_BLOCK, piece.size() - at);
            if (!run_work::charge(take)) return std::nullopt;
            if (EVP_DigestUpdate(ctx.get(), piece.data() + at, take) != 1) utils::fatal("OpenSSL digest failed");
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1) utils::fatal("OpenSSL digest failed");
    return std::string(reinterpret_cast<const char*>(out.data()), length);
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

// The raw digest of the bytes (16, 20 or 32 bytes); none once the thread's run has
// stopped. Outside a run it always answers.
std::optional<std::string> metered_digest(DigestKind kind, std::string_view bytes) { return digest_of(kind, {bytes}); }

// CRC-32 with zlib's polynomial and bit order, unsigned; none once the run has stopped.
std::optional<std::uint32_t> metered_crc32(std::string_view bytes) {
    uLong crc = ::crc32_z(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < bytes.size(); at += HASH_BLOCK) {
        const std::size_t take = std::min(HASH_BLOCK, bytes.size() - at);
        if (!run_work::charge(take)) return std::nullopt;
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), take);
    }
    return static_cast<std::uint32_t>(crc);
}

std::optional<DigestKind> digest_named(const PhpValue& name) {
    const PhpString text = name.to_php_string();
    // A name longer than "sha256" is none of the three, and is not lowered.
    if (text.size() > 6) return std::nullopt;
    // Lower-cased but not trimmed: " md5" is no algorithm, as for PHP.
    const std::string lower = ascii_lower(text.bytes());
    if (lower == "md5") return DigestKind::Md5;
    if (lower == "sha1") return DigestKind::Sha1;
    if (lower == "sha256") return DigestKind::Sha256;
    return std::nullopt;
}

BuiltinResult digest_result(std::optional<std::string> raw, bool raw_output) {
    if (!raw) return std::nullopt;
    return string_result(raw_output ? std::move(*raw) : hex_form(*raw));
}

BuiltinResult hash(Args args) {
    if (args.size() < 2) return std::nullopt;
    const auto digest = digest_named(args[0]);
    if (!digest) return false_value();
    const bool raw_output = args.size() > 2 && args[2].to_bool();
    return digest_result(metered_digest(*digest, args[1].to_php_string().bytes()), raw_output);
}

// HMAC (RFC 2104) over a 64-byte block, which all three digests share; none once the
// run has stopped.
std::optional<std::string> hmac(DigestKind digest, std::string_view data, std::string_view key) {
    constexpr std::size_t BLOCK = 64;
    std::string block;
    if (key.size() > BLOCK) {
        auto short_key = metered_digest(digest, key);
        if (!short_key) return std::nullopt;
        block = std::move(*short_key);
    } else {
        block = std::string(key);
    }
    block.resize(BLOCK, '\0');
    std::string inner(block);
    std::string outer(block);
    for (std::size_t i = 0; i < BLOCK; ++i) {
        inner[i] = static_cast<char>(inner[i] ^ 0x36);
        outer[i] = static_cast<char>(outer[i] ^ 0x5C);
    }
    // The padded key and the data hashed one after the other, without a copy of the data.
    const auto inner_digest = digest_of(digest, {inner, data});
    if (!inner_digest) return std::nullopt;
    return digest_of(digest, {outer, *inner_digest});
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
    const auto crc = metered_crc32(s.bytes());
    if (!crc) return std::nullopt;
    // Signed, as the 32-bit builds of PHP give it: scripts compare against those values.
    return PhpValue::from_int(static_cast<std::int32_t>(*crc));
}

enum class Stream : unsigned char { Zlib, RawDeflate, Gzip };

struct DeflateEnd {
    void operator()(z_stream* z) const {
        deflateEnd(z);
        delete z;
    }
};

// The whole input through a fresh level-6 compressor. None when the output would pass
// the run's string-length limit or the run stops meanwhile: the input is fed in
// slices, each charged to the run before it is compressed, so neither a large input
// nor a tight limit makes it run or grow unchecked. How the input is sliced changes
// nothing in the output.
std::optional<std::string> deflate_bytes(std::string_view input, Stream stream, std::uint64_t limit) {
    auto z = std::unique_ptr<z_stream, DeflateEnd>(new z_stream{});
    const int window_bits = stream == Stream::RawDeflate ? -MAX_WBITS : MAX_WBITS;
    // Memory level 9 as PHP's own zlib calls use, so small inputs give PHP's very bytes.
    if (deflateInit2(z.get(), 6, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // The most output one deflate call is given room for.
    constexpr std::size_t ROOM = 16 * 1024;
    std::string out;
    std::size_t fed = 0;
    for (;;) {
        const std::size_t take = std::min(DEFLATE_SLICE, input.size() - fed);
        const bool last = fed + take == input.size();
        if (!run_work::charge(take * DEFLATE_UNITS_PER_BYTE)) return std::nullopt;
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
            const std::size_t room = std::min<std::uint64_t>(ROOM, limit - out.size());
            if (!reserve_within(out, room, limit)) return std::nullopt;
            const std::size_t before = out.size();
            out.resize(before + room);
            z->next_out = reinterpret_cast<Bytef*>(out.data() + before);
            z->avail_out = static_cast<uInt>(room);
            rc = deflate(z.get(), last ? Z_FINISH : Z_NO_FLUSH);
            out.resize(before + (room - z->avail_out));
            if (rc == Z_STREAM_ERROR) return std::nullopt;
            // The bytes written; the final flush of a long input writes many.
            if (!run_work::charge(room - z->avail_out)) return std::nullopt;
        } while (rc != Z_STREAM_END && (z->avail_out == 0 || last));
        if (last) break;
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
    const auto crc = metered_crc32(s.bytes());
    if (!crc) return std::nullopt;
    append_le32(out, *crc);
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
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        const std::size_t take = std::min(HASH_BLOCK, ciphertext.size() - done);
        if (!run_work::charge(take)) return std::nullopt;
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
    const PhpString method_name = args[1].to_php_string();
    // The method's text is read, lowered and searched a few times over.
    if (!run_work::charge(4 * std::uint64_t{method_name.size()})) return std::nullopt;
    const std::string method = ascii_lower(method_name.to_string_lossy());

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
        if (run_work::stopped()) return std::nullopt;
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
    if (run_work::stopped()) return std::nullopt;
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

BuiltinResult builtin_hash(Args args) { return hash(args); }

// The raw-output flag is not read: scripts print or compare the hex form.
BuiltinResult builtin_md5(Args args) {
    if (args.empty()) return std::nullopt;
    return digest_result(metered_digest(DigestKind::Md5, args[0].to_php_string().bytes()), false);
}

BuiltinResult builtin_sha1(Args args) {
    if (args.empty()) return std::nullopt;
    return digest_result(metered_digest(DigestKind::Sha1, args[0].to_php_string().bytes()), false);
}

BuiltinResult builtin_crc32(Args args) {
    if (args.empty()) return std::nullopt;
    return crc32_of(args[0].to_php_string());
}

// The salt plays no part, so a script that compares crypt results sees them agree.
BuiltinResult builtin_crypt(Args args) {
    if (args.empty()) return std::nullopt;
    const auto digest = metered_digest(DigestKind::Md5, args[0].to_php_string().bytes());
    if (!digest) return std::nullopt;
    return string_result("$1$" + hex_form(*digest));
}

BuiltinResult builtin_gzcompress(Args args) {
    if (args.empty()) return std::nullopt;
    return compress(args[0].to_php_string(), Stream::Zlib);
}

BuiltinResult builtin_gzdeflate(Args args) {
    if (args.empty()) return std::nullopt;
    return compress(args[0].to_php_string(), Stream::RawDeflate);
}

BuiltinResult builtin_gzencode(Args args) {
    if (args.empty()) return std::nullopt;
    return compress(args[0].to_php_string(), Stream::Gzip);
}

}  // namespace php_vm::builtins
