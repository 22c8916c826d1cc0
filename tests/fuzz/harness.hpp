#pragma once
// Fuzz harnesses: one function per parser of outside input, fed arbitrary bytes.
//
// Each harness runs its parser on the bytes and checks what can be checked cheaply
// besides "no crash" (a round trip gives back what went in, merged patterns match
// like the separate ones...). A broken property aborts the process through
// fuzz::require, which both libFuzzer and the replay test report as a failure.
//
// The same functions are linked into the libFuzzer binaries (clang, one per target)
// and into the replay test of the normal suite, which feeds them every file of
// tests/fuzz/corpus/<name>/ and tests/fuzz/regressions/<name>/.
//
// Threads: a harness may keep a scratch file of its own process; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace fuzz {

using Harness = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;  // folder name under corpus/ and regressions/
    Harness run;
};

// Every harness, in the order the README lists them.
std::span<const Target> targets();

// Aborts with `what` on stderr when `holds` is false.
void require(bool holds, std::string_view what);

// The bytes as a view, for harnesses that take text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Writes `bytes` to the file `name` in the process's scratch directory (made on first
// use, removed at exit), for readers that take a path, and returns its path. The name
// lets a reader that looks at the file's name see the one it expects.
std::filesystem::path scratch_file(std::string_view name, std::string_view bytes);

int zip_reader(const std::uint8_t* data, std::size_t size);
int deflate64(const std::uint8_t* data, std::size_t size);
int database(const std::uint8_t* data, std::size_t size);
int database_cache(const std::uint8_t* data, std::size_t size);
int signature_cache(const std::uint8_t* data, std::size_t size);
int php_tokenizer(const std::uint8_t* data, std::size_t size);
int normalize(const std::uint8_t* data, std::size_t size);
int html_entities(const std::uint8_t* data, std::size_t size);
int base64_expand(const std::uint8_t* data, std::size_t size);
int listing(const std::uint8_t* data, std::size_t size);
int feature_flags(const std::uint8_t* data, std::size_t size);
int command_line(const std::uint8_t* data, std::size_t size);
int pattern_merger(const std::uint8_t* data, std::size_t size);
int literal_extractor(const std::uint8_t* data, std::size_t size);
int php_lexer(const std::uint8_t* data, std::size_t size);
int php_parser(const std::uint8_t* data, std::size_t size);
int php_interpreter(const std::uint8_t* data, std::size_t size);
// The stored lists and configuration an operator's agent or an earlier scan leaves.
int merged_config(const std::uint8_t* data, std::size_t size);
int whitelist_db(const std::uint8_t* data, std::size_t size);
int ignore_hashes(const std::uint8_t* data, std::size_t size);
int ignore_paths(const std::uint8_t* data, std::size_t size);
int rescan_record(const std::uint8_t* data, std::size_t size);

// Resident job files and the cleaner's inputs: jobs_and_lists.cpp.
int job_file(const std::uint8_t* data, std::size_t size);
int cleaner_input(const std::uint8_t* data, std::size_t size);
int clean_database(const std::uint8_t* data, std::size_t size);
int url_database(const std::uint8_t* data, std::size_t size);
// The cloud services' answers (cloud_answers.cpp).
int cis_response(const std::uint8_t* data, std::size_t size);
int cloudonly_frame(const std::uint8_t* data, std::size_t size);
int cloud_hash_lookup(const std::uint8_t* data, std::size_t size);
int cleaner_cloud(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
