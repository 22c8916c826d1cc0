// The library's hash, checksum, compression and cipher family against PHP's own
// answers. golden/hashes_cases.txt lists the calls; golden/gen_hashes.php, run with
// php-cli (PHP 8), wrote golden/hashes.txt. Every call where the sandbox answers
// otherwise on purpose is a row of the deviations table below, with our answer and
// the reason. Any other difference is a bug.
#include <gtest/gtest.h>

#include <string>

#include "deobfuscator/helpers/delegation.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace hashes_golden {

using php_vm::builtins::Args;
using php_vm::builtins::BuiltinResult;

constexpr support::LibraryDeviation DEVIATIONS[] = {
    // The digests' raw-output flag: scripts print or compare the hex form
    {R"(md5('abc', true))", R"(s"900150983cd24fb0d6963f7d28e17f72")", "md5 ignores its raw-output flag"},
    {R"(sha1('abc', true))", R"(s"a9993e364706816aba3e25717850c26c9cd0d89d")", "sha1 ignores its raw-output flag"},
    {R"(hash('sha256', 'abc', []))", R"(s"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")",
     "PHP 8 throws; an empty array is a false raw flag"},
    // Algorithms: md5, sha1 and sha256 only
    {R"(hash('sha512', 'abc'))", "F", "only md5, sha1 and sha256 are known"},
    {R"(hash('crc32b', 'abc'))", "F", "only md5, sha1 and sha256 are known"},
    {R"(hash(' md5', 'abc'))", "F", "PHP 8 throws; an unknown algorithm gives false as in PHP 7"},
    {R"(hash('nope', 'abc'))", "F", "PHP 8 throws; an unknown algorithm gives false as in PHP 7"},
    {R"(hash_hmac('sha512', 'abc', 'k'))", "F", "only md5, sha1 and sha256 are known"},
    {R"(hash_hmac("md5\xff", 'abc', 'k'))", "F", "PHP 8 throws; an unknown algorithm gives false as in PHP 7"},
    // Missing arguments fall through to the safe decoders
    {R"(hash('md5'))", "U", "PHP 8 throws; too few arguments are not handled"},
    {R"(md5())", "U", "PHP 8 throws; too few arguments are not handled"},
    {R"(hash_hmac('md5', 'abc'))", "U", "PHP 8 throws; too few arguments are not handled"},
    {R"(openssl_decrypt('lep6P1cPPbaYMk51EmK/6w==', 'aes-256-cbc'))", "U",
     "PHP 8 throws; too few arguments are not handled"},
    // Checksums and crypt
    {R"(crc32('123456789'))", "i-873187034", "crc32 is signed, as 32-bit PHP gives it"},
    {R"(crc32('a'))", "i-390611389", "crc32 is signed, as 32-bit PHP gives it"},
    {R"(crc32("\x00"))", "i-771559539", "crc32 is signed, as 32-bit PHP gives it"},
    {R"(crypt('abc', 'xy'))", R"(s"$1$900150983cd24fb0d6963f7d28e17f72")",
     "crypt is $1$ and the md5 hex form; the salt plays no part"},
    {R"(crypt('abc', '$1$salt$'))", R"(s"$1$900150983cd24fb0d6963f7d28e17f72")",
     "crypt is $1$ and the md5 hex form; the salt plays no part"},
    {R"(crypt('abc'))", R"(s"$1$900150983cd24fb0d6963f7d28e17f72")",
     "PHP 8 throws without a salt; crypt is $1$ and the md5 hex form"},
    // Compression
    {R"(gzcompress('abc', 9))", R"(s"x\x9cKLJ\x06\x00\x02M\x01'")", "the level argument is ignored: always level 6"},
    {R"(gzencode(''))", R"(s"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00")",
     "the gzip header names no operating system (FF), so members are equal wherever the scan runs"},
    {R"(gzencode('hello hello hello hello hello'))",
     R"(s"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\xcbH\xcd\xc9\xc9W\xc8\xc0N\x02\x00\xf6\xd2S8\x1d\x00\x00\x00")",
     "the gzip header names no operating system (FF), so members are equal wherever the scan runs"},
    // Decryption
    {R"(openssl_decrypt('5i1kO8doS/SFGWGvUtIURg==', 'aes-256-cbc', 'k', 'OPENSSL_RAW_DATA', 'iv'))", "F",
     "PHP 8 throws; the constant's name reads as raw data, and base64 text is no whole block"},
};

TEST(LibraryHashesGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    // openssl_decrypt reads its base64 through the safe decoders, as the program installs them.
    namespace safe_exec = deobfuscator::helpers::safe_exec;
    php_vm::builtins::install_safe_decoders({&safe_exec::convert_to_safe_func, &safe_exec::execute_wrapper_core,
                                             &deobfuscator::helpers::delegation::delegate_to_safe_exec});
    const auto cases = support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/hashes_cases.txt",
                                                   std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/hashes.txt");
    ASSERT_FALSE(cases.empty());
    support::check_library_cases(cases, DEVIATIONS, [](const std::string& name, Args args) -> BuiltinResult {
        return php_vm::builtins::call_in<php_vm::builtins::HASH_FUNCTIONS>(name, args);
    });
}

}  // namespace hashes_golden
