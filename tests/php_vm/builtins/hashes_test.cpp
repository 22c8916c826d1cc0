// The hash family beyond the differential rows: published digest, HMAC and AES
// vectors, compression that reads back, and the run's limits, deadline and work.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/hashes.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/hex_bytes.hpp"
#include "support/metered_run.hpp"
#include "utils/digest.hpp"

namespace builtins_hashes_test {

using namespace builtins_test_support;
using php_vm::builtins::BuiltinLimits;
using php_vm::builtins::RunStateGuard;

// Checks the hash, HMAC, compression and AES decryption builtins against fixed vectors and against
// zlib, OpenSSL and the utils digests computed on the spot. Most calls go by name through the
// HASH_FUNCTIONS table here; the vector and padding tests for decryption call
// builtin_openssl_decrypt directly. An empty result means the call was not handled, which is
// different from a PHP false. The limit and deadline tests work through guard and run objects that
// must be alive during the call, so their scopes are part of the test.
BuiltinResult hashes_call(std::string_view name, const std::vector<PhpValue>& args) { return php_vm::builtins::call_in<php_vm::builtins::HASH_FUNCTIONS>(name, args); }

using support::MeteredRun;

// A deadline one second back has already gone by at the first clock read, so the tests need no
// sleep. The steady clock does not step backwards, so it stays in the past.
std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

// A wrong kind of result is recorded as a failure and turned into an empty string, so the caller
// can go on comparing. A test that expects an empty string still fails, because the failure is
// already recorded here.
std::string string_of(const BuiltinResult& r) {
    if (!r || !r->is_string()) {
        // ADD_FAILURE rather than FAIL: FAIL returns from the function without a value, which does
        // not compile in a function that returns a string.
        ADD_FAILURE() << "not a string: " << render(r);
        return {};
    }
    // Builds an owned string, since callers often pass a temporary result that is gone after the
    // full expression.
    return std::string(r->string().bytes());
}

struct DigestVector {
    // The arguments stand in PHP's order, so for hash_hmac they are algorithm, data, key. The
    // expected hex must be lower case, because the comparison is exact.
    const char* name;
    std::vector<PhpValue> args;
    const char* hex;
};

TEST(LibraryHashes, PublishedDigestAndHmacVectors) {
    // 56 bytes, or 448 bits. With the 0x80 marker and the 8-byte length that makes 65 bytes, one
    // more than a 64-byte block, so the padding spills into a second block.
    const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // This is the data, not the key. The keys used with it are 80 or 131 bytes of 0xaa, longer
    // than the 64-byte block of MD5, SHA-1 and SHA-256, so they are hashed before use.
    const std::string big_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::vector<DigestVector> vectors = {
        // RFC 1321
        {"md5", {s("")}, "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", {s("abc")}, "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", {s("message digest")}, "f96b697d7cb7938d525a2f31aaf161d0"},
        // FIPS 180-4 examples
        {"sha1", {s("abc")}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", {s(abc448)}, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"hash", {s("sha256"), s("abc")}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"hash", {s("SHA256"), s(abc448)}, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // RFC 2202
        {"hash_hmac", {s("md5"), s("Hi There"), s(std::string(16, '\x0b'))}, "9294727a3638bb1c13f48ef8158bfc9d"},
        {"hash_hmac", {s("md5"), s("what do ya want for nothing?"), s("Jefe")}, "750c783e6ab0b503eaa86e310a5db738"},
        {"hash_hmac", {s("md5"), s(big_key_text), s(std::string(80, '\xaa'))}, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"hash_hmac", {s("sha1"), s("Hi There"), s(std::string(20, '\x0b'))},
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"hash_hmac", {s("sha1"), s("what do ya want for nothing?"), s("Jefe")},
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"hash_hmac", {s("sha1"), s(big_key_text), s(std::string(80, '\xaa'))},
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // RFC 4231
        {"hash_hmac", {s("sha256"), s("Hi There"), s(std::string(20, '\x0b'))},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"hash_hmac", {s("sha256"), s("what do ya want for nothing?"), s("Jefe")},
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hash_hmac", {s("sha256"), s(big_key_text), s(std::string(131, '\xaa'))},
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // The last argument identifies a failing row: it is the data for a plain digest and the key
    // for an HMAC.
    for (const auto& v : vectors)
        EXPECT_EQ(string_of(hashes_call(v.name, v.args)), v.hex) << v.name << " " << render(v.args.back());
}

TEST(LibraryHashes, Crc32OfTheCheckStringIsTheSignedCheckValue) {
    // 0xCBF43926, the CRC-32 check value, read as a signed 32-bit number.
    const auto r = hashes_call("crc32", {s("123456789")});
    // Ends the test on a missing or non-integer result, so int_value is read only from an integer.
    ASSERT_TRUE(r && r->is_int());
    // The top bit is set, so the sign matters: the unsigned value 3421780262 becomes 3421780262 -
    // 4294967296 = -873187034.
    EXPECT_EQ(r->int_value(), static_cast<std::int32_t>(0xCBF43926U));
}

TEST(LibraryHashes, HmacKeysAtTheBlockSize) {
    // 64 bytes are used as they are, 65 are hashed first, and an empty key is all zeros:
    // each must equal the HMAC computed with the key the rule says is used.
    const std::string key64(64, 'k');
    const std::string key65(65, 'k');
    // Algorithm and data are fixed, so two results can differ only through the key.
    const auto hmac = [](const std::string& key) {
        return string_of(hashes_call("hash_hmac", {s("md5"), s("data"), s(key)}));
    };
    // A literal value anchors the test: the comparisons below only set one call against another
    // and would miss an error common to both.
    EXPECT_EQ(hmac(key64), "e0525f930df7e5415f8beed9da4e1f3c");
    // The key that replaces a long one is the raw 16-byte digest, so the 32 hex digits from md5
    // are turned back into bytes first.
    const std::string hashed_key = support::bytes_from_hex(string_of(hashes_call("md5", {s(key65)})));
    EXPECT_EQ(hmac(key65), hmac(hashed_key));
    EXPECT_EQ(hmac(""), hmac(std::string(64, '\0')));
    // The fourth argument asks for raw output: 16 bytes for MD5 instead of 32 hex digits.
    EXPECT_EQ(string_of(hashes_call("hash_hmac", {s("md5"), s("data"), s(key64), b(true)})).size(), 16U);
}

// The values are zlib window bits. 15 is a 32 KiB window with the zlib wrapper, a negative value
// means no wrapper, and adding 16 selects gzip, so 15 + 16 = 31. Reading with the wrong kind
// fails, so the choice also checks the wrapper.
enum class Unpacker { Zlib = 15, Raw = -15, Gzip = 31 };

// Decompresses through a fixed buffer until zlib stops returning Z_OK, then requires a complete
// stream with nothing after it. The failures are non-fatal, so the caller still gets whatever was
// unpacked.
std::string inflate_all(std::string_view in, Unpacker kind) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, static_cast<int>(kind)), Z_OK);
    std::string out;
    // next_in is declared without const by default, but inflate only reads from it, so casting the
    // const away does not change the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char buf[16384];
    // The buffer is offered afresh on each round, so 300000 bytes take at least 19 rounds of
    // 16384. A truncated stream cannot loop forever: with no progress possible inflate returns
    // Z_BUF_ERROR.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is the space left over, so the difference is what this round wrote; the last
        // round usually fills only part of the buffer.
        out.append(buf, sizeof buf - z.avail_out);
    }
    // For the zlib and gzip wrappers this code also means that the checksum in the trailer matched
    // the unpacked bytes.
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0U) << "bytes after the stream";
    inflateEnd(&z);
    return out;
}

// Gives the same bytes on every run, so a failure can be repeated, and a shorter result is a
// prefix of a longer one. The 32-bit unsigned arithmetic wraps by definition.
std::string noise(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1103515245U + 12345U;
        // Takes the top byte because the low bits of such a generator repeat after short periods,
        // and the compressor could exploit that.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

TEST(LibraryHashes, CompressedStreamsReadBack) {
    // Nothing at all, a single byte, one long run, data that hardly compresses, and bytes with
    // zeros in them. The last needs its explicit length 3, or the literal would end at its first
    // zero byte.
    const std::vector<std::string> inputs = {"", "a", std::string(300000, 'x'), noise(200000),
                                             std::string("\x00\xff\x00", 3)};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        EXPECT_EQ(inflate_all(string_of(hashes_call("gzcompress", {s(input)})), Unpacker::Zlib), input);
        EXPECT_EQ(inflate_all(string_of(hashes_call("compress", {s(input)})), Unpacker::Zlib), input);
        EXPECT_EQ(inflate_all(string_of(hashes_call("gzdeflate", {s(input), i(9)})), Unpacker::Raw), input);
        const std::string member = string_of(hashes_call("gzencode", {s(input)}));
        EXPECT_EQ(inflate_all(member, Unpacker::Gzip), input);
        // Fixed header: no time, no name, system unknown.
        EXPECT_EQ(member.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    }
    // The whole member for empty input: 10 header bytes, the 2-byte empty deflate block 03 00,
    // then a 4-byte CRC and a 4-byte length, both zero.
    EXPECT_EQ(string_of(hashes_call("gzencode", {s("")})),
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
}

// The raw deflate stream of the whole input from one call of a level-6, memory-level-9
// compressor, as PHP's zlib makes it.
std::string deflate_in_one_call(std::string_view in) {
    // Zeroed fields leave the allocator callbacks null, which makes zlib use its own defaults.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is the worst case for this stream's settings, so it is asked for after
    // deflateInit2. With that much room a single Z_FINISH call must reach Z_STREAM_END.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused part of the bound; without this the comparison would include trailing
    // zero bytes.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

std::string hex_of(std::string_view raw) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : raw) {
        // The cast to unsigned char comes before the shift, since a negative char would give a
        // negative index. The byte 0xaf gives 10 and 15, so "af".
        out += DIGITS[static_cast<unsigned char>(c) >> 4];
        out += DIGITS[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& digest) {
    // N is passed as the length, so zero bytes inside a digest are kept.
    return hex_of(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}

// Long inputs are hashed, and compressed, a block at a time: the results are those
// of one pass over the whole input, on both sides of every power-of-two block size.
TEST(LibraryHashes, LongInputsGiveTheResultsOfOnePass) {
    // The first three sizes lie just below, on and just above 64 KiB. 300001 is odd, so it leaves
    // a partial last block for any power-of-two block size above one.
    for (const std::size_t size : {65535U, 65536U, 65537U, 300001U}) {
        SCOPED_TRACE(size);
        const std::string input = noise(size);
        EXPECT_EQ(string_of(hashes_call("md5", {s(input)})), hex_of(utils::md5(input)));
        EXPECT_EQ(string_of(hashes_call("sha1", {s(input)})), hex_of(utils::sha1(input)));
        EXPECT_EQ(string_of(hashes_call("hash", {s("sha256"), s(input)})), hex_of(utils::sha256(input)));
        const auto crc = hashes_call("crc32", {s(input)});
        ASSERT_TRUE(crc && crc->is_int());
        // crc32 gives a signed 32-bit reading, so the reference value goes through the same
        // conversion before the comparison.
        EXPECT_EQ(crc->int_value(), static_cast<std::int32_t>(utils::crc32(input)));

        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_size = 0;
        // HMAC returns null on failure, and the buffer would then hold no digest to compare with.
        // On success mac_size is 32, and only that part of the buffer is used.
        ASSERT_NE(HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       mac, &mac_size),
                  nullptr);
        EXPECT_EQ(string_of(hashes_call("hash_hmac", {s("sha256"), s(input), s("key")})),
                  hex_of(std::string_view(reinterpret_cast<const char*>(mac), mac_size)));

        // A stretch of noise followed by a long run exercises both poor and very long matches. Its
        // length is size + 1000, so the input also ends at a different place in a block.
        const std::string repetitive = input.substr(0, 1000) + std::string(size, 'r');
        // Equality of the compressed bytes is stricter than reading back: a flush between blocks
        // would still unpack correctly but would add bytes to the stream.
        for (const std::string* data : {&input, &repetitive})
            EXPECT_EQ(string_of(hashes_call("gzdeflate", {s(*data)})), deflate_in_one_call(*data));
    }
}

TEST(LibraryHashes, CompressionStaysWithinTheStringLimit) {
    const std::string input = noise(100000);  // incompressible: the output is a little longer
    for (const char* name : {"gzcompress", "gzdeflate", "gzencode"}) {
        SCOPED_TRACE(name);
        std::size_t full = 0;
        {
            // No deadline and default limits, to measure the natural output size. The braces end
            // this guard before the next one is made.
            RunStateGuard guard(std::nullopt, {});
            full = string_of(hashes_call(name, {s(input)})).size();
        }
        // Makes the later steps meaningful: with the output longer than the input, a limit of full
        // - 1 still has room for the input, so only the output can break it.
        ASSERT_GT(full, input.size());
        {
            // A limit equal to the output size must still pass; the bound is inclusive.
            RunStateGuard guard(std::nullopt, {full, 100});
            EXPECT_EQ(string_of(hashes_call(name, {s(input)})).size(), full);
        }
        {
            RunStateGuard guard(std::nullopt, {full - 1, 100});
            EXPECT_FALSE(hashes_call(name, {s(input)})) << "one byte over the limit";
        }
        {
            // Even empty input needs more than one byte: 2 for raw deflate, 8 with the zlib
            // wrapper and 20 as gzip.
            RunStateGuard guard(std::nullopt, {1, 100});
            EXPECT_FALSE(hashes_call(name, {s("")}));
        }
    }
}

TEST(LibraryHashes, CompressionStopsAtAPassedDeadline) {
    RunStateGuard guard(passed(), {});
    {
        // This run ends with the braces, so the short call below is measured under a run of its
        // own.
        const MeteredRun run(passed());
        EXPECT_FALSE(hashes_call("gzdeflate", {s(std::string(1 << 20, 'z'))}));
    }
    // A short input is done before the clock is read.
    const MeteredRun run(passed());
    EXPECT_TRUE(hashes_call("gzdeflate", {s("short")}));
}

// Every call whose work grows with its input charges the run as it goes: past the
// deadline a long input leaves it not handled, and with time to spare it counts at
// least a step for every 2 KiB it hashes, ciphers or compresses.
TEST(LibraryHashes, LongInputsAreChargedToTheRun) {
    const std::string long_input(1 << 20, 'z');
    struct Row {
        const char* name;
        std::vector<PhpValue> args;
    };
    const std::vector<Row> rows = {
        {"md5", {s(long_input)}},
        {"sha1", {s(long_input)}},
        {"crc32", {s(long_input)}},
        {"crypt", {s(long_input)}},
        {"hash", {s("sha256"), s(long_input)}},
        {"hash_hmac", {s("sha1"), s(long_input), s("key")}},
        {"hash_hmac", {s("md5"), s("data"), s(long_input)}},
        {"gzcompress", {s(long_input)}},
        {"gzencode", {s(long_input)}},
        {"openssl_decrypt", {s(long_input), s("aes-128-cbc"), s("key"), i(1), s("iv")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The block ends this run before the one without a deadline begins.
            const MeteredRun run(passed());
            EXPECT_EQ(render(hashes_call(row.name, row.args)), "not handled");
        }
        const MeteredRun run(std::nullopt);
        // Asks only whether the call was handled. A PHP false would pass too, which matters for
        // the decryption row, whose input is not a real ciphertext.
        EXPECT_TRUE(hashes_call(row.name, row.args));
        // For 1 MiB this is 1048576 / 2048 = 512 steps.
        EXPECT_GE(run.steps(), long_input.size() / 2048);
    }
}

// NIST SP 800-38A, F.2: the four blocks of the CBC examples (no padding).
struct CbcVector {
    // The rows spell the method in lower case, in upper case and without dashes, and all three
    // spellings must be accepted.
    const char* method;
    // In hex; 32, 48 and 64 digits give the 16, 24 and 32 key bytes that the method's size calls
    // for.
    const char* key;
    const char* ciphertext;
};

constexpr const char* NIST_IV = "000102030405060708090a0b0c0d0e0f";
// Adjacent literals join into 128 hex digits, which is 64 bytes or four AES blocks.
constexpr const char* NIST_PLAIN =
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";

TEST(LibraryHashes, DecryptsTheNistCbcVectors) {
    const CbcVector vectors[] = {
        {"aes-128-cbc", "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"AES-192-CBC", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {"aes256cbc", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.method);
        // Options 3 is 1 + 2: the input is raw bytes rather than base64, and no padding is
        // removed, so all 64 bytes come back.
        const auto plain = php_vm::builtins::builtin_openssl_decrypt(
            std::vector<PhpValue>{s(support::bytes_from_hex(v.ciphertext)), s(v.method),
                                  s(support::bytes_from_hex(v.key)), i(3), s(support::bytes_from_hex(NIST_IV))});
        EXPECT_EQ(string_of(plain), support::bytes_from_hex(NIST_PLAIN));
    }
    // The vectors carry no padding: removing it finds a bad last block.
    const auto padded = php_vm::builtins::builtin_openssl_decrypt(
        std::vector<PhpValue>{s(support::bytes_from_hex(vectors[0].ciphertext)), s("aes-128-cbc"),
                              s(support::bytes_from_hex(vectors[0].key)), i(1), s(support::bytes_from_hex(NIST_IV))});
    // The last plaintext byte is 0x10, a valid padding length of 16, but the other 15 bytes of
    // that block are not 0x10. Checking the last byte alone would wrongly accept this and return
    // 48 bytes.
    EXPECT_EQ(render(padded), "false");
}

// One block encrypted without padding, so the test picks the last plaintext byte.
std::string encrypt_block(std::string_view plain16, std::string_view key32) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Two blocks of room, since an update may write up to a block less one byte beyond its input.
    std::string out(32, '\0');
    int n = 0;
    int tail = 0;
    // The key must hold 32 bytes, because OpenSSL reads that many whatever the view's length. The
    // all-zero vector is the one decryption has to assume when no vector is passed.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key32.data()),
                                 reinterpret_cast<const unsigned char*>(std::string(16, '\0').data())),
              1);
    // Must come before the final call: with padding on, that call would add a 16-byte block of its
    // own, and the last byte would no longer be the one the test chose.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain16.data()), static_cast<int>(plain16.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    // For a 16-byte block n is 16 and tail is 0, so the result is one ciphertext block.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

TEST(LibraryHashes, DecryptionPaddingKeyAndVector) {
    const std::string key = "abcde";  // used as abcde and 27 zero bytes
    std::string key32 = key;
    key32.resize(32, '\0');
    struct Row {
        std::string plain;
        std::int64_t options;
        const char* expected;
    };
    // With options 1 the last byte gives the padding length, from 1 to 16, and that many bytes
    // must all equal it. Four bytes of 0x04 leave 12 characters and sixteen of 0x10 leave none;
    // 0x00 and 0x11 (17) are out of range, and 03 02 03 has a wrong byte in the middle. With
    // options 3 the same bad endings come back untouched.
    const Row rows[] = {
        {std::string("0123456789ab\x04\x04\x04\x04", 16), 1, "\"0123456789ab\""},
        {std::string("0123456789abcde\x01", 16), 1, "\"0123456789abcde\""},
        {std::string(16, '\x10'), 1, "\"\""},
        {std::string("0123456789abcde\x00", 16), 1, "false"},
        {std::string("0123456789abcde\x11", 16), 1, "false"},
        {std::string("0123456789abc\x03\x02\x03", 16), 1, "false"},
        {std::string("0123456789abcde\x00", 16), 3, "\"0123456789abcde\\x00\""},
        {std::string("0123456789abcde\x11", 16), 3, "\"0123456789abcde\\x11\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(render(s(row.plain)));
        // Passes the 5-byte key and no vector, so the result is right only if the key is filled
        // with zeros to 32 bytes and the vector is taken as 16 zero bytes.
        const auto r = php_vm::builtins::builtin_openssl_decrypt(
            std::vector<PhpValue>{s(encrypt_block(row.plain, key32)), s("aes-256-cbc"), s(key), i(row.options)});
        EXPECT_EQ(render(r), row.expected);
    }
    const std::string block = encrypt_block(std::string("0123456789ab\x04\x04\x04\x04", 16), key32);
    // A method naming two sizes takes the first of 256, 192, 128; the options may be
    // the constant's name or a number in a string; a longer passphrase is cut.
    for (const auto& args : std::vector<std::vector<PhpValue>>{
             {s(block), s("aes-128-cbc-256"), s(key), i(1)},
             {s(block), s("aes-256-cbc"), s(key), s("OPENSSL_RAW_DATA")},
             {s(block), s("aes-256-cbc"), s(key), s("1")},
             {s(block), s("aes-256-cbc"), s(key32 + "ignored"), f(1.9)},
             {s(block), s("aes-256-cbc"), s(key), b(true), s(std::string(16, '\0') + "ignored")},
         }) {
        // All five argument lists must come to the same key, vector and options: 1.9 is cut to 1,
        // true counts as 1, and bytes past the 32nd of the key or the 16th of the vector are
        // dropped.
        EXPECT_EQ(render(php_vm::builtins::builtin_openssl_decrypt(args)), "\"0123456789ab\"") << render(args[3]);
    }
    // The passphrase has no default, so a call without it is left unhandled instead of giving
    // false.
    EXPECT_EQ(render(php_vm::builtins::builtin_openssl_decrypt(std::vector<PhpValue>{s(block), s("aes-256-cbc")})),
              "not handled");
}

}  // namespace builtins_hashes_test
