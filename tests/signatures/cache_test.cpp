/*
 * Pins the signature cache's byte format, its file handling and the hashes over its source data.
 * CacheData is serialized to PHP-style text, compressed with zlib and encoded as base64 to form
 * the file; decoding undoes those layers, and extract_php_array then picks one list out of the
 * text by key. sample_cache_data feeds the round-trip and file tests, while decoded_from builds
 * the loader's input for the hash tests. A log check needs its LogCapture created before the call
 * that logs.
 */
#include "signatures/cache.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/signature_db_writer.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/utils.hpp"

namespace {

namespace cache = signatures::cache;
namespace loader = signatures::loader;

using support::read_file;

// Each string is written with its byte length, so a reader can step over the content without
// looking for a closing quote. In the last case the accented letter takes two bytes, which makes
// that item 7 bytes long although it shows six characters.
TEST(CacheSerialize, StringArrays) {
    struct Case {
        std::string key;
        std::vector<std::string> items;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"_JSVirSig", {R"(~\bcoinhive\b~i)"}, R"(s:9:"_JSVirSig";a:1:{i:0;s:15:"~\bcoinhive\b~i";})"},
        {"_DeMapper", {}, R"(s:9:"_DeMapper";a:0:{})"},
        // Lengths count bytes; quotes and semicolons inside are not escaped.
        {"_SusDB", {"~caf\xC3\xA9~", R"(~a";b~)"},
         "s:6:\"_SusDB\";a:2:{i:0;s:7:\"~caf\xC3\xA9~\";i:1;s:6:\"~a\";b~\";}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cache::serialize_string_array(c.key, c.items), c.expected);
    }
}

// The outer array holds 18 entries: 13 lists, _Mnemo, sig_db_meta_info, count, count_susp and
// hash. Lists without items are still written, as a:0:{}, so the 18 does not depend on how many
// lists are filled.
TEST(CacheSerialize, WholeCacheDataByteForByte) {
    cache::CacheData data;
    data.lists[0] = {"~a~msi"};
    data.lists[5] = {R"(~\bcoinhive\b~i)"};
    // The ids are given out of order and expected as 2, 31, 1000. Ordering them as text would put
    // 1000 first, so the expected string tells numeric order from textual order.
    data.mnemo = {{31, "Two"}, {2, "One"}, {1000, "Three"}};
    data.meta = {"1.2", "2024-01-02"};
    data.count = 1;
    data.count_susp = 0;
    data.hash = std::string(64, 'f');
    const std::string expected =
        "a:18:{"
        R"(s:6:"_DBShe";a:1:{i:0;s:6:"~a~msi";})"
        R"(s:7:"X_DBShe";a:0:{})"
        R"(s:10:"_FlexDBShe";a:0:{})"
        R"(s:11:"X_FlexDBShe";a:0:{})"
        R"(s:12:"XX_FlexDBShe";a:0:{})"
        R"(s:9:"_JSVirSig";a:1:{i:0;s:15:"~\bcoinhive\b~i";})"
        R"(s:10:"X_JSVirSig";a:0:{})"
        R"(s:6:"_SusDB";a:0:{})"
        R"(s:7:"_CronDB";a:0:{})"
        R"(s:11:"_ExceptFlex";a:0:{})"
        R"(s:10:"_AdwareSig";a:0:{})"
        R"(s:12:"_PhishingSig";a:0:{})"
        R"(s:9:"_DeMapper";a:0:{})"
        R"(s:6:"_Mnemo";a:3:{i:2;s:3:"One";i:31;s:3:"Two";i:1000;s:5:"Three";})"
        R"(s:16:"sig_db_meta_info";a:2:{s:7:"version";s:3:"1.2";s:10:"build_date";s:10:"2024-01-02";})"
        R"(s:5:"count";i:1;)"
        R"(s:10:"count_susp";i:0;)"
        R"(s:4:"hash";s:64:")" + std::string(64, 'f') + R"(";})";
    EXPECT_EQ(cache::serialize_cache_data(data), expected);

    // The hash is always declared as 64 bytes, whatever the field holds.
    data.hash = "abc";
    const std::string text = cache::serialize_cache_data(data);
    EXPECT_TRUE(text.ends_with(R"(s:4:"hash";s:64:"abc";})")) << text;
}

// A list per key with a different number of items, some awkward.
cache::CacheData sample_cache_data() {
    cache::CacheData data;
    // List k gets k % 3 + 1 items: one, two and three for the first three lists, then one again.
    // The loop stops before the last key, which leaves _DeMapper empty and so puts an a:0:{} entry
    // into the round trip.
    for (std::size_t k = 0; k + 1 < cache::CACHE_LIST_COUNT; ++k) {
        const std::string key(cache::CACHE_LIST_KEYS[k]);
        for (std::size_t j = 0; j <= k % 3; ++j) {
            data.lists[k].push_back("~" + key + std::to_string(j) + "~msi");
        }
    }
    data.lists[2].push_back("~caf\xC3\xA9(?<X0000001F>)~msi");
    // Contains the bytes that end one item and open another. It survives reading back only if the
    // reader follows the declared length and does not stop at the first quote and semicolon.
    data.lists[2].push_back(R"(~a";i:0;s:3:"b~msi)");
    data.mnemo = {{31, "Backdoor.Two"}, {7, "Shell.One"}};
    data.meta = {"2024.1", "2024-02-03"};
    data.count = 12;
    data.count_susp = 2;
    data.hash = cache::compute_mnemo_hash_from_raw("", "");
    return data;
}

TEST(CacheSerialize, EveryListReadsBackWithExtract) {
    const cache::CacheData data = sample_cache_data();
    const std::string text = cache::serialize_cache_data(data);
    for (std::size_t k = 0; k < cache::CACHE_LIST_COUNT; ++k) {
        SCOPED_TRACE(cache::CACHE_LIST_KEYS[k]);
        auto items = cache::extract_php_array(text, cache::CACHE_LIST_KEYS[k]);
        ASSERT_TRUE(items.has_value()) << items.error().to_string();
        EXPECT_EQ(*items, data.lists[k]);
    }
}

TEST(CacheData, FromOptimizedPutsEachLineUnderItsKey) {
    loader::OptimizedPatterns optimized;
    // Line n receives n + 1 identical items carrying its list name. The content shows which name a
    // line went under, and the size shows which line a list came from.
    for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
        for (std::size_t j = 0; j <= line; ++j) {
            optimized.lists[line].push_back(std::string("~") + std::string(loader::LIST_NAMES[line]) + "~");
        }
    }
    const auto data = cache::CacheData::from_optimized(optimized);
    for (std::size_t k = 0; k + 1 < cache::CACHE_LIST_COUNT; ++k) {
        SCOPED_TRACE(cache::CACHE_LIST_KEYS[k]);
        ASSERT_FALSE(data.lists[k].empty());
        EXPECT_EQ(data.lists[k].front(), std::string("~") + std::string(cache::CACHE_LIST_KEYS[k]) + "~");
    }
    EXPECT_TRUE(data.lists[cache::CACHE_LIST_COUNT - 1].empty());
    EXPECT_EQ(data.lists[7].size(), 11u) << "_SusDB is line 10";
}

TEST(CacheFile, WriteThenReadBack) {
    support::TempDir dir;
    const auto path = dir.path() / "sigs.cache.db";
    { std::ofstream(path) << "an older, longer cache that is replaced as a whole\n"; }
    const cache::CacheData data = sample_cache_data();

    support::LogCapture log("signatures::cache=debug");
    auto written = cache::write_cache_file(path, data);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();

    const std::string content = read_file(path);
    ASSERT_FALSE(content.empty());
    EXPECT_NE(content.back(), '\n');
    EXPECT_TRUE(utils::base64::decode_strict(content).has_value());
    auto decoded = cache::decode_cache_bytes(content);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, cache::serialize_cache_data(data));

    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0644));
    // A default-constructed directory_iterator is the end iterator, so this collects the whole
    // directory.
    std::vector<std::filesystem::path> entries(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries, std::vector<std::filesystem::path>{path}) << "no temporary file is left";

    // The 5 equals the size of lists[2], which has three items from the loop and two added
    // afterwards. It is neither data.count, which is 12, nor the 26 items held across the lists.
    EXPECT_NE(log.lines().find("DEBUG signatures::cache: Serialized cache data: " +
                               std::to_string(decoded->size()) + " bytes, 5 patterns\n"),
              std::string::npos)
        << log.lines();
    EXPECT_NE(log.lines().find("DEBUG signatures::cache: Compressed cache: "), std::string::npos);
    EXPECT_NE(log.lines().find("INFO signatures::cache: Cache written to \"" + path.string() + "\": " +
                               std::to_string(content.size()) + " bytes\n"),
              std::string::npos)
        << log.lines();
}

TEST(CacheFile, WriteOverADirectoryFailsAndLeavesNothing) {
    support::TempDir dir;
    const auto path = dir.path() / "sigs.cache.db";
    std::filesystem::create_directory(path);
    auto written = cache::write_cache_file(path, sample_cache_data());
    ASSERT_FALSE(written.has_value());
    // Two layers are checked: the context that names the file, then the operating system's reason.
    // The reason is compared with the text of the error code, so no platform wording is spelled
    // out.
    EXPECT_EQ(written.error().outermost(), "Failed to write cache file " + utils::quoted_path(path));
    EXPECT_EQ(written.error().cause(), std::make_error_code(std::errc::is_a_directory).message())
        << "the system error stays beneath";
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::vector<std::filesystem::path> entries(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries.size(), 1u);
}

TEST(CacheFile, DeleteSilently) {
    support::TempDir dir;
    const auto file = dir.path() / "sigs.cache.db";
    { std::ofstream(file) << "x"; }
    cache::delete_cache_silently(file);
    EXPECT_FALSE(std::filesystem::exists(file));

    support::LogCapture log("signatures::cache=debug");
    cache::delete_cache_silently(file);
    EXPECT_NE(log.lines().find("DEBUG signatures::cache: Failed to delete cache file \"" + file.string() +
                               "\": No such file or directory\n"),
              std::string::npos)
        << log.lines();

    // A directory in the cache's place is left alone.
    std::filesystem::create_directory(file);
    // The directory is empty, so a plain std::filesystem::remove would delete it. Its survival
    // shows that deletion has to be limited to files.
    cache::delete_cache_silently(file);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// The part after the last dot of the file name is replaced, so "a.b.db" keeps "a.b". A dot in a
// directory name or at the start of the file name does not begin an extension: "/x.d/sigs" and
// ".hidden" just gain the suffix. "sigs." loses its bare dot first.
TEST(CachePath, ReplacesTheLastExtension) {
    struct Case {
        std::string database;
        std::string cache;
    };
    const std::vector<Case> cases = {
        {"/x/sigs.db", "/x/sigs.cache.db"},
        {"/x/sigs", "/x/sigs.cache.db"},
        {"/var/sigs/db.avd", "/var/sigs/db.cache.db"},
        {"a.b.db", "a.b.cache.db"},
        {"sigs", "sigs.cache.db"},
        {".hidden", ".hidden.cache.db"},
        {"/x/.hidden.db", "/x/.hidden.cache.db"},
        {"/x.d/sigs", "/x.d/sigs.cache.db"},
        {"sigs.", "sigs.cache.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        EXPECT_EQ(loader::cache_path_for(c.database), std::filesystem::path(c.cache));
    }
}

// Names and ids are cut into lines, trimmed (U+2003 included) and paired by position; a pair with
// an empty side is dropped. The rest is written as a PHP array with the name as a bare key and the
// id as a string, then hashed with SHA-256. In the first case the pairs are a with 1f, b with
// nothing and nothing with 2a, so one remains.
TEST(CacheHash, MnemoHashRule) {
    struct Case {
        std::string names;
        std::string ids;
        std::string hashed_text;
    };
    const std::vector<Case> cases = {
        // Position 1 has an empty id, position 2 an empty name.
        {"a\nb\n", "1f\n\n2a", R"(a:1:{i:a;s:2:"1f";})"},
        {"", "", "a:0:{}"},
        {"a\nb", "", "a:0:{}"},
        {"", "1\n2", "a:0:{}"},
        {" a \xE2\x80\x83\n b", "\t1f\r\n 2 ", R"(a:2:{i:a;s:2:"1f";i:b;s:1:"2";})"},
        // Only the common prefix pairs up.
        {"x\ny\nz", "1\n2", R"(a:2:{i:x;s:1:"1";i:y;s:1:"2";})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hashed_text);
        EXPECT_EQ(cache::compute_mnemo_hash_from_raw(c.names, c.ids), utils::sha256_hex(c.hashed_text));
    }
    EXPECT_EQ(cache::compute_mnemo_hash_from_raw("", ""),
              "35786c7117b4e38d0f169239752ce71158266ae2f6e4aa230fbbb87bd699c0e3");
    EXPECT_EQ(cache::compute_mnemo_hash_from_raw("a\nb\n", "1f\n\n2a"),
              "0325477fafec8e1ebd9c3422ad95d520ce09e813227786ae4ab999d282a19645");
}

// Joins names and ids with a line feed between items and none at the end. The hash takes names and
// ids from these separate fields and the pattern lines from text, so a usable input needs all
// three.
loader::DecodedDatabase decoded_from(const support::DatabaseSpec& spec) {
    loader::DecodedDatabase decoded;
    decoded.text = support::database_text(spec);
    std::string names, ids;
    for (std::size_t i = 0; i < spec.names.size(); ++i) names += (i ? "\n" : "") + spec.names[i];
    for (std::size_t i = 0; i < spec.ids.size(); ++i) ids += (i ? "\n" : "") + spec.ids[i];
    decoded.names_text = names;
    decoded.ids_text = ids;
    return decoded;
}

TEST(CacheHash, CoversPatternLinesNamesAndIds) {
    support::DatabaseSpec base;
    base.lists[2] = {"eval\\(", "assert\\("};
    base.lists[10] = {"base64_decode"};
    base.names = {"Backdoor.One", "Shell.Two"};
    base.ids = {"1f", "2a"};
    base.metadata_json = R"({"version":"1"})";
    const std::string base_hash = cache::compute_cache_hash(decoded_from(base));
    EXPECT_EQ(base_hash.size(), 64u);
    EXPECT_EQ(base_hash, cache::compute_cache_hash(decoded_from(base)));
    EXPECT_NE(base_hash, cache::compute_mnemo_hash_from_raw("Backdoor.One\nShell.Two", "1f\n2a"));

    struct Case {
        std::string what;
        std::function<void(support::DatabaseSpec&)> change;
    };
    const std::vector<Case> changes = {
        {"a pattern changed", [](auto& s) { s.lists[2][1] = "assert\\s*\\("; }},
        {"a pattern added to _CronDB", [](auto& s) { s.lists[11] = {"wget"}; }},
        {"a name changed", [](auto& s) { s.names[1] = "Shell.Three"; }},
        {"an id changed", [](auto& s) { s.ids[0] = "1e"; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        support::DatabaseSpec spec = base;
        c.change(spec);
        EXPECT_NE(cache::compute_cache_hash(decoded_from(spec)), base_hash);
    }

    loader::DecodedDatabase decoded = decoded_from(base);
    loader::DecodedDatabase moved_line = decoded;
    // Only text is altered; names_text and ids_text stay as they were. The difference therefore
    // comes from the position of the pattern lines, not from their content.
    moved_line.text = "\n" + decoded.text;  // every pattern list one line down
    EXPECT_NE(cache::compute_cache_hash(moved_line), base_hash);
}

// A carriage return before a line feed is dropped, and a final line feed ends the last line
// without opening another, so "A\r\nB\n" is the lines A and B. A further line feed does count:
// "A\n\n" is A and an empty line.
TEST(CacheHash, FollowsTheDatabaseLineCut) {
    auto hash_of = [](std::string text) {
        loader::DecodedDatabase decoded;
        decoded.text = std::move(text);
        return cache::compute_cache_hash(decoded);
    };
    // The loader sees the same lines in these texts ...
    EXPECT_EQ(hash_of("A\nB"), hash_of("A\r\nB\n"));
    // ... and different ones in these.
    EXPECT_NE(hash_of("A"), hash_of("A\n\n"));
    EXPECT_NE(hash_of(""), hash_of("\n"));
    EXPECT_NE(hash_of("A\nB"), hash_of("AB"));
    // Lines past the twelve pattern lists are left to the names and ids texts.
    const std::string twelve = "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11";
    EXPECT_EQ(hash_of(twelve + "\nx"), hash_of(twelve + "\ny"));
}

// Decoding goes through base64, then zlib, then a UTF-8 check. An empty file passes base64 as zero
// bytes and fails at zlib. Invalid UTF-8 is reported with the zlib message, so that message does
// not tell the two failures apart.
TEST(CacheDecode, Layers) {
    const std::string text = R"(a:1:{s:4:"hash";s:3:"caf";})";
    // This text must need base64 padding: the missing-padding case cuts at the first equals sign,
    // and without one substr would return the whole valid file.
    const std::string good = support::make_cache_file(text);
    const std::string zlib_bytes = *utils::base64::decode_strict(good);
    struct Case {
        std::string what;
        std::string file;
        std::string error;  // empty: decodes to `text`
    };
    const std::vector<Case> cases = {
        {"valid", good, ""},
        {"trailing line feed", good + "\n", "Cache base64 decode failed"},
        {"leading space", " " + good, "Cache base64 decode failed"},
        {"missing padding", good.substr(0, good.find('=')), "Cache base64 decode failed"},
        {"not zlib", utils::base64::encode("hello, world"), "Cache zlib decompress failed"},
        {"empty", "", "Cache zlib decompress failed"},
        {"truncated stream", utils::base64::encode(zlib_bytes.substr(0, zlib_bytes.size() - 6)),
         "Cache zlib decompress failed"},
        {"invalid UTF-8 inside", support::make_cache_file("s:1:\"\xFF\";"), "Cache zlib decompress failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = cache::decode_cache_bytes(c.file);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, text);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().to_string(), c.error);
        }
    }
}

// The declared count is an upper limit and does not mark where the array ends, so a count that is
// too large reads on into the next array. A bad length, a cut character or an unwanted form costs
// only that item. An array that yields no items is still a success with an empty list.
TEST(CacheExtract, ArrayEdgeCases) {
    struct Case {
        std::string what;
        std::string text;
        std::string key;
        std::vector<std::string> expected;
    };
    // With declared length 9, the content of "~abc~" would run over the "i:" of the next item, yet
    // "~def~" is still found, so a rejected length must not be used to move ahead. An accepted one
    // must be: the 16-byte item in the last case is stepped over whole, and the item-like text
    // inside it is not read again.
    const std::vector<Case> cases = {
        {"count larger than the items runs into the next array",
         R"(s:3:"_Aa";a:5:{i:0;s:4:"~a~i";}s:3:"_Bb";a:3:{i:0;s:2:"xy";i:1;s:4:"~b~m";i:2;s:4:"zzzz";})",
         "_Aa",
         {"~a~i", "~b~m"}},
        {"count smaller than the items stops early",
         R"(s:3:"_Aa";a:1:{i:0;s:4:"~a~i";i:1;s:4:"~b~i";})", "_Aa", {"~a~i"}},
        {"wrong declared length is skipped",
         R"(s:3:"_Aa";a:2:{i:0;s:9:"~abc~";i:1;s:5:"~def~";})", "_Aa", {"~def~"}},
        {"declared length past the end", R"(s:3:"_Aa";a:1:{i:0;s:99:"~abc~";})", "_Aa", {}},
        {"end inside a multi-byte character",
         "s:3:\"_Aa\";a:2:{i:0;s:2:\"~\xC3\xA9\";i:1;s:3:\"~\xC3\xA9\";}", "_Aa", {"~\xC3\xA9"}},
        {"two-byte and non-tilde items are passed over",
         R"(s:3:"_Aa";a:4:{i:0;s:2:"~a";i:1;s:3:"a~b";i:2;s:3:"~ab";i:3;s:0:"";})", "_Aa", {"~ab"}},
        {"an item needs two bytes after it", R"(s:3:"_Aa";a:1:{i:0;s:4:"~ab~")", "_Aa", {}},
        {"count 0", R"(s:3:"_Aa";a:0:{}s:3:"_Bb";a:1:{i:0;s:4:"~b~i";})", "_Aa", {}},
        {"count that does not fit",
         R"(s:3:"_Aa";a:99999999999999999999999:{i:0;s:4:"~a~i";})", "_Aa", {}},
        {"the first array with the key wins",
         R"(s:3:"_Aa";a:1:{i:0;s:4:"~1~i";}s:3:"_Aa";a:1:{i:0;s:4:"~2~i";})", "_Aa", {"~1~i"}},
        {"quotes and semicolons inside an item",
         R"(s:3:"_Aa";a:2:{i:0;s:16:"~a";i:0;s:3:"b~i";i:1;s:4:"~c~i";})", "_Aa", {R"(~a";i:0;s:3:"b~i)", "~c~i"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto items = cache::extract_php_array(c.text, c.key);
        ASSERT_TRUE(items.has_value()) << items.error().to_string();
        EXPECT_EQ(*items, c.expected);
    }
}

// An array counts as missing unless its full header is there: the key with its length and quotes,
// then the count and the opening brace. "X_DBShe" ends in "_DBShe" but does not match it, and a
// text that stops before the brace is rejected too.
TEST(CacheExtract, MissingArray) {
    struct Case {
        std::string text;
        std::string key;
    };
    const std::vector<Case> cases = {
        {R"(s:3:"_Bb";a:1:{i:0;s:4:"~b~i";})", "_Aa"},
        {R"(s:7:"X_DBShe";a:1:{i:0;s:4:"~b~i";})", "_DBShe"},
        // The key is matched literally, not as a pattern.
        {R"(s:3:"axb";a:1:{i:0;s:4:"~b~i";})", "a.b"},
        {R"(s:3:"_Aa";a:1:)", "_Aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto items = cache::extract_php_array(c.text, c.key);
        ASSERT_FALSE(items.has_value());
        EXPECT_EQ(items.error().to_string(), "Array " + c.key + " not found");
    }
}

// The first number logged counts accepted items: "xy" is too short and has no leading tilde, so
// one of the two items present is taken. The 5 comes from the header.
TEST(CacheExtract, LogsTakenAndDeclaredCounts) {
    support::LogCapture log("signatures::cache=debug");
    auto items = cache::extract_php_array(R"(s:3:"_Aa";a:5:{i:0;s:4:"~a~i";i:1;s:2:"xy";})", "_Aa");
    ASSERT_TRUE(items.has_value());
    EXPECT_NE(log.lines().find("DEBUG signatures::cache: Extracted 1 patterns from array _Aa (expected 5)\n"),
              std::string::npos)
        << log.lines();
}

// A scan that stepped one byte after each failed search would take minutes here;
// a regression shows as a hang of this test.
TEST(CacheExtract, MalformedTextWithoutIndexIsRejectedInOneScan) {
    std::string text = R"(s:6:"_DBShe";a:1000000:{)";
    // Each copy looks like an item up to the x, which stands where the opening quote belongs. At
    // 11 bytes a copy, filling two mebibytes takes about 190,000 of them.
    const std::string near_miss = "i:12;s:34:x";
    while (text.size() < 2 * 1024 * 1024) text += near_miss;
    auto items = cache::extract_php_array(text, "_DBShe");
    ASSERT_TRUE(items.has_value());
    EXPECT_TRUE(items->empty());
}

}  // namespace
