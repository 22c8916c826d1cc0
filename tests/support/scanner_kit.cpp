/*
 * Lays out a scratch directory with the inputs a scanner loads, then builds scanners over it. The
 * constructor writes every input once, from the spec; config() only names the resulting paths.
 * Both scanner() overloads go through build() and turn its error into a test failure and a null
 * pointer.
 */
#include "support/scanner_kit.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/whitelist_db_writer.hpp"
#include "whitelist/whitelist_db.hpp"

namespace support {

namespace {

std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace

// dir_ is declared before ignore_hashes_path_, so the directory exists when the variable is given
// a path in it, and it is removed only after that member is destroyed.
ScannerKit::ScannerKit(ScannerKitSpec spec)
    : with_database_(spec.with_database),
      ignore_hashes_path_("PATH_IGN_SUS", (dir_.path() / "ignore-hashes.txt").string()) {
    std::filesystem::create_directories(root());
    if (spec.with_database) {
        bool any_entry = false;
        for (const auto& list : spec.signatures.lists) any_entry = any_entry || !list.empty();
        // Only pattern lists count as entries: a spec with names or ids but twelve empty lists
        // still gets the placeholder.
        if (!any_entry) spec.signatures.lists[db_line::SUS] = {std::string(PLACEHOLDER_SIGNATURE)};
        support::write_database_file(database_path(), spec.signatures);
    }
    if (spec.hyperscan) {
        support::write_hs_folder(hyperscan_dir(), *spec.hyperscan);
    } else {
        std::filesystem::create_directories(hyperscan_dir());
    }
    // An engaged but empty list still writes a database; only an absent one writes none.
    if (spec.whitelist_sha1) {
        support::write_whitelist_db(dir() / whitelist::WHITELIST_FILE_NAME,
                                    support::make_whitelist_db(*spec.whitelist_sha1));
    }
    if (!spec.ignore_hashes.empty()) support::write_file(dir() / "ignore-hashes.txt", lines_of(spec.ignore_hashes));
    if (spec.feature_flags_json) support::write_file(flags_path(), *spec.feature_flags_json);
}

std::filesystem::path ScannerKit::write_file(std::string_view relative, std::string_view content) const {
    // Pass a relative path: operator/ lets an absolute one replace root().
    auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    support::write_file(path, content);
    return path;
}

scanner::config::ScanConfig ScannerKit::config() const {
    scanner::config::ScanConfig config;
    config.path = root();
    config.paths = {root()};
    if (with_database_) config.signature_db = database_path();
    config.hyperscan_dir = hyperscan_dir();
    config.flags_path = flags_path();
    config.mode = 2;
    return config;
}

std::expected<std::unique_ptr<scanner::Scanner>, utils::Error> ScannerKit::build(scanner::config::ScanConfig config,
                                                                                 scanner::ScannerHooks hooks) const {
    return scanner::Scanner::create(std::move(config), std::move(hooks));
}

std::unique_ptr<scanner::Scanner> ScannerKit::scanner() const { return scanner(config()); }

std::unique_ptr<scanner::Scanner> ScannerKit::scanner(scanner::config::ScanConfig config,
                                                      scanner::ScannerHooks hooks) const {
    auto built = build(std::move(config), std::move(hooks));
    if (!built) {
        // The failure is non-fatal, so the caller runs on and must check for null.
        ADD_FAILURE() << "scanner not built: " << built.error().to_string();
        return nullptr;
    }
    return std::move(*built);
}

}  // namespace support
