/*
 * Maps harness names to their functions and provides the check through which harnesses report a
 * broken property. A failed check ends the process, so harness code after a require may rely on
 * its condition.
 */
#include <array>
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.hpp"

namespace fuzz {

std::span<const Target> targets() {
    // The size is the sum of the groups below, 17 + 4 + 5 + 4 = 30. Raise the matching term when
    // adding an entry: too many entries do not compile, and too few leave blank targets at the
    // end.
    static constexpr std::array<Target, 17 + 4 + 5 + 4> TARGETS = {{
        {"zip_reader", zip_reader},
        {"deflate64", deflate64},
        {"database", database},
        {"database_cache", database_cache},
        {"signature_cache", signature_cache},
        {"php_tokenizer", php_tokenizer},
        {"normalize", normalize},
        {"html_entities", html_entities},
        {"base64_expand", base64_expand},
        {"listing", listing},
        {"feature_flags", feature_flags},
        {"command_line", command_line},
        {"pattern_merger", pattern_merger},
        {"literal_extractor", literal_extractor},
        {"php_lexer", php_lexer},
        {"php_parser", php_parser},
        {"php_interpreter", php_interpreter},
        // Resident job files and the cleaner's inputs.
        {"job_file", job_file},
        {"cleaner_input", cleaner_input},
        {"clean_database", clean_database},
        {"url_database", url_database},
        // The stored lists, the configuration and the re-scan cache's records.
        {"merged_config", merged_config},
        {"whitelist_db", whitelist_db},
        {"ignore_hashes", ignore_hashes},
        {"ignore_paths", ignore_paths},
        {"rescan_record", rescan_record},
        // The cloud services' answers.
        {"cis_response", cis_response},
        {"cloudonly_frame", cloudonly_frame},
        {"cloud_hash_lookup", cloud_hash_lookup},
        {"cleaner_cloud", cleaner_cloud},
    }};
    // The span points into the static array, so it stays valid after the return.
    return TARGETS;
}

void require(bool holds, std::string_view what) {
    if (holds) return;
    // A string_view need not end in NUL, so its length is passed as the precision.
    std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    // The abort is what a fuzzer records as a crash, and unlike assert it also works with NDEBUG.
    std::abort();
}

}  // namespace fuzz
