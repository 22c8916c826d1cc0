#pragma once
// A scanner for tests, built from inputs the kit writes into its own scratch
// directory: a signature database, a Hyperscan folder, a whitelist database beside
// the signature database and an ignore-hash list. The kit's configuration reads its
// feature flags from that directory and the ignore-hash list is pointed there too,
// so nothing of the machine's own configuration leaks into a test.
//
//   support::ScannerKitSpec spec;
//   spec.signatures.lists[2] = {"eval\\(\\$_POST"};
//   spec.signatures.names = {"SMW-TST-1-x"};
//   support::ScannerKit kit(std::move(spec));
//   auto scanner = kit.scanner();                  // fails the test when it cannot be built
//   kit.write_file("a.php", "<?php eval($_POST[1]);");
//
// One kit at a time per thread: it sets a process environment variable for its life.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/config.hpp"
#include "scanner/scanner.hpp"
#include "support/env_var.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/error.hpp"

namespace support {

// The signature the kit writes when a spec gives none (the loader refuses a database
// without any): no test file holds its text.
inline constexpr std::string_view PLACEHOLDER_SIGNATURE = "scanner_kit_placeholder_that_no_file_holds";

struct ScannerKitSpec {
    DatabaseSpec signatures;  // no entry at all: PLACEHOLDER_SIGNATURE in _SusDB
    bool with_database = true;               // false: the built-in signature set
    std::optional<HsFolderSpec> hyperscan;   // absent: an empty Hyperscan folder
    std::optional<std::vector<std::string>> whitelist_sha1;  // written as SKANVOR-WHITELIST.db
    std::vector<std::string> ignore_hashes;  // SHA-256 hex lines of the ignore-hash list
    std::optional<std::string> feature_flags_json;  // absent: no flag file
};

class ScannerKit {
public:
    explicit ScannerKit(ScannerKitSpec spec = {});

    const std::filesystem::path& dir() const { return dir_.path(); }
    // The scan root, "files" in the kit's directory.
    std::filesystem::path root() const { return dir() / "files"; }
    std::filesystem::path database_path() const { return dir() / "sigs.db"; }
    std::filesystem::path hyperscan_dir() const { return dir() / "hs"; }
    // The feature-flag file config() names (written only when feature_flags_json is set).
    std::filesystem::path flags_path() const { return dir() / "feature_flags.json"; }
    // Writes a file under the scan root (parents created) and returns its path.
    std::filesystem::path write_file(std::string_view relative, std::string_view content) const;

    // A one-shot configuration over root() with the kit's inputs and flag file,
    // paranoid mode.
    scanner::config::ScanConfig config() const;
    std::expected<std::unique_ptr<scanner::Scanner>, utils::Error> build(scanner::config::ScanConfig config,
                                                                         scanner::ScannerHooks hooks = {}) const;
    // build(config()); a failure fails the test and gives null.
    std::unique_ptr<scanner::Scanner> scanner() const;
    // build(config, hooks); a failure fails the test and gives null.
    std::unique_ptr<scanner::Scanner> scanner(scanner::config::ScanConfig config,
                                              scanner::ScannerHooks hooks = {}) const;

private:
    TempDir dir_;
    bool with_database_;
    EnvVar ignore_hashes_path_;
};

}  // namespace support
