#pragma once
// The library's hashes, checksums, compression and ciphers (hashes.cpp).
//
//   builtin_hash_hmac({s("sha256"), s("data"), s("key")})   -> the hex HMAC
//   builtin_openssl_decrypt({data, s("aes-256-cbc"), key, i(0), iv})
//
// Every digest, cipher and compressor here charges the calling thread's run for its
// input block by block (run_work.hpp) and answers none, or not handled, once the run
// has stopped. Thread-safe as the library is.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// (algorithm, data, key, raw): HMAC with md5, sha1 or sha256, any letter case; false
// for any other algorithm; not handled with fewer than three arguments.
BuiltinResult builtin_hash_hmac(Args args);

// (data, method, passphrase, options, iv): AES-CBC decryption with a 128-, 192- or
// 256-bit key taken from the passphrase as it is (zero-padded or cut, no derivation).
// The data is base64 unless bit 0 of the options is set; PKCS#7 padding is removed
// unless bit 1 is. False for every refusal; not handled with fewer than three
// arguments.
BuiltinResult builtin_openssl_decrypt(Args args);

// (algorithm, data, raw): md5, sha1 or sha256 of the data; false for any other.
BuiltinResult builtin_hash(Args args);
BuiltinResult builtin_md5(Args args);
BuiltinResult builtin_sha1(Args args);
// Signed, as the 32-bit builds of PHP give it.
BuiltinResult builtin_crc32(Args args);
BuiltinResult builtin_crypt(Args args);
BuiltinResult builtin_gzcompress(Args args);
BuiltinResult builtin_gzdeflate(Args args);
BuiltinResult builtin_gzencode(Args args);

inline constexpr BuiltinFunction HASH_FUNCTIONS[] = {
    {"md5", builtin_md5},
    {"sha1", builtin_sha1},
    {"crc32", builtin_crc32},
    {"hash", builtin_hash},
    {"hash_hmac", builtin_hash_hmac},
    {"crypt", builtin_crypt},
    {"gzcompress", builtin_gzcompress},
    {"compress", builtin_gzcompress},
    {"gzdeflate", builtin_gzdeflate},
    {"gzencode", builtin_gzencode},
    {"openssl_decrypt", builtin_openssl_decrypt},
};

}  // namespace php_vm::builtins
