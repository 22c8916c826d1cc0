#pragma once
// The arms of the hash family that are named functions of their own, for callers
// that reach them without the dispatcher.
//
//   builtin_hash_hmac({s("sha256"), s("data"), s("key")})   -> the hex HMAC
//   builtin_openssl_decrypt({data, s("aes-256-cbc"), key, i(0), iv})
//
// Thread-safe as the library is.

#include "php_vm/builtins.hpp"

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

}  // namespace php_vm::builtins
