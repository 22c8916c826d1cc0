#pragma once
// cloudscan: the cloud hash lookup, which asks the product's service about the
// SHA-256 of a batch of files before they are scanned locally. Files within the size
// caps are hashed (the larger cap first, then the ELF or the plain cap), the digests
// go out in batches through the back-off client, and the answers come back as one
// result keyed by path.
//
//   std::lock_guard lock(shared.mutex);
//   if (!shared.scanner.backing_off()) {
//       auto answer = scanner::process_files(shared.scanner, entries);   // never fails
//       if (answer.incomplete) ... part of the files got no answer
//   }
//
// A file is read through its own descriptor or by offset (pread) on the entry's open
// handle: the lookup never moves the offset that later stages read from.
//
// Threads: the scanner keeps one SharedCloudScanner; a caller holds its mutex for a
// whole lookup. A CloudScanResult is a plain value owned by its caller.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "cloud/cloudscan/client.hpp"
#include "cloud/cloudscan/config.hpp"
#include "cloud/cloudscan/response.hpp"
#include "utils/error.hpp"

namespace cloudscan {

// What the lookup reads of a discovered file.
struct LookupFile {
    std::string path;
    std::uint64_t size = 0;  // as found at discovery
    int fd = -1;             // borrowed open handle, read by offset only; -1: open the path
};

struct HashedFile {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
    bool is_elf = false;
};
struct TooBig {};
using HashOutcome = std::variant<HashedFile, TooBig, std::error_code>;

// SHA-256 of the file behind `fd` from offset 0, read with pread; at most the larger
// cap plus one byte is read. An ELF file (7F 'E' 'L' 'F') may be up to max_elf_size,
// any other up to max_file_size; beyond its cap the file is too big.
HashOutcome stream_hash_with_caps(int fd, std::uint64_t max_file_size, std::uint64_t max_elf_size);

struct CloudFileInfo {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    bool is_elf = false;
};

struct CloudScanner {
    using Lookup = std::function<response::CloudScanResult(std::span<const LookupFile>)>;

    config::CloudScanConfig config;
    // The network client; absent only in a stage a test builds around a hook.
    std::optional<client::CloudScanClient> client;
    // Keeps the lookup off regardless of the client.
    bool disabled = false;
    // Lets a test answer process_lookup in place of the service (nothing is hashed);
    // empty: the network client.
    Lookup lookup_hook;

    // Fails when the client cannot be built (a URL against the transport rule, or the
    // HTTP set-up).
    static std::expected<CloudScanner, utils::Error> create(config::CloudScanConfig config);

    // Callers skip the lookup while this is true: repeated failures disabled the client.
    bool backing_off() const { return disabled || (client && client->disabled()); }
    // Looks up the files' hashes. Never fails: whatever got no answer is missing from
    // the result's lists, and `incomplete` says when that may be a failure rather than
    // an unknown file. The scanner's file entries go through
    // scanner::process_files (scanner/cloud/cloud_hash_stage.hpp), which this module
    // does not see.
    response::CloudScanResult process_lookup(std::span<const LookupFile> files);

private:
    response::CloudScanResult process_batch(std::span<const CloudFileInfo> batch);
};

struct SharedCloudScanner {
    std::mutex mutex;
    CloudScanner scanner;
};

}  // namespace cloudscan
