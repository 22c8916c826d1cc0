/*
 * Hashes the files that fit the size caps, asks the client about the digests in batches and merges
 * the answers into one result keyed by path. process_lookup filters and hashes the whole list
 * first, then hands slices to process_batch, which maps each request's positions back to paths.
 * The client's state carries over between batches: while its window is open, later batches come
 * back incomplete without a request, and a disabled client ends the loop.
 */
#include "cloud/cloudscan/cloudscan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace cloudscan {

namespace {

constexpr std::string_view TARGET = "cloudscan";
constexpr std::array<unsigned char, 4> ELF_MAGIC = {0x7F, 'E', 'L', 'F'};

}  // namespace

HashOutcome stream_hash_with_caps(int fd, std::uint64_t max_file_size, std::uint64_t max_elf_size) {
    const std::uint64_t cap = std::max(max_file_size, max_elf_size);
    // One byte past the larger cap is enough to tell a file at the cap from one beyond it:
    // 104857600 gives a limit of 104857601. At the type's maximum the addition would wrap to 0, so
    // the cap itself is used.
    const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
    std::array<unsigned char, 4> head{};
    std::uint64_t offset = 0;
    // pread leaves the descriptor's own offset alone, which matters when the handle
    // is the one the later stages read the content through.
    const utils::ByteSource source = [&](std::span<char> into) -> std::expected<std::size_t, std::error_code> {
        for (;;) {
            const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
            const auto got = static_cast<std::size_t>(n);
            // Keeps the first four bytes as they stream past, even when short reads split them: a
            // read of 2 fills head[0] and head[1], and the next one continues at offset 2.
            for (std::size_t i = 0; i < got && offset + i < head.size(); ++i) {
                head[offset + i] = static_cast<unsigned char>(into[i]);
            }
            offset += got;
            return got;
        }
    };
    auto hashed = utils::stream_sha256(source, limit);
    if (!hashed) return hashed.error();
    const std::uint64_t read = hashed->bytes_read;
    if (read > cap) return TooBig{};
    // The kind of file is known only after reading, hence a second size test: a 1 MiB file passes
    // the 100 MiB cap, but without the ELF magic it is too big for a 650 KiB one.
    const bool is_elf = read >= head.size() && head == ELF_MAGIC;
    if (read > (is_elf ? max_elf_size : max_file_size)) return TooBig{};
    return HashedFile{utils::hex::encode(hashed->digest), read, is_elf};
}

std::expected<CloudScanner, utils::Error> CloudScanner::create(config::CloudScanConfig config) {
    // The client gets a copy, because config is moved into the scanner afterwards.
    auto made = client::CloudScanClient::create(config);
    if (!made) return std::unexpected(utils::Error(made.error().to_string()));
    CloudScanner scanner;
    scanner.config = std::move(config);
    scanner.client.emplace(std::move(*made));
    return scanner;
}

response::CloudScanResult CloudScanner::process_lookup(std::span<const LookupFile> files) {
    if (lookup_hook) return lookup_hook(files);
    response::CloudScanResult total;
    if (!client) {
        // Nothing to ask: an empty call is fully answered, any other is not, so that
        // callers never treat an unasked file as known-unknown.
        total.incomplete = !files.empty();
        return total;
    }
    const std::uint64_t larger_cap = std::max(config.max_file_size, config.max_elf_size);
    std::vector<CloudFileInfo> hashed;
    std::uint64_t skipped = 0;
    for (const auto& file : files) {
        // The discovery size only saves opening the file; it may be stale, so the caps are applied
        // again to the bytes actually read.
        if (file.size > larger_cap) {
            ++skipped;
            continue;
        }
        // Declared outside the if so that a descriptor opened here lasts through the hashing and
        // is closed at the end of the iteration. A borrowed file.fd is not put in it and stays
        // open for its owner.
        utils::UniqueFd own;
        int fd = file.fd;
        if (fd < 0) {
            own = utils::UniqueFd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
            if (!own) {
                logging::debug(TARGET, "CloudScan: Failed to open file {}: {}", utils::quoted(file.path),
                               std::strerror(errno));
                continue;
            }
            fd = own.get();
        }
        auto outcome = stream_hash_with_caps(fd, config.max_file_size, config.max_elf_size);
        if (std::holds_alternative<TooBig>(outcome)) {
            ++skipped;
        } else if (const auto* error = std::get_if<std::error_code>(&outcome)) {
            logging::debug(TARGET, "CloudScan: Failed to read file {}: {}", utils::quoted(file.path),
                           error->message());
        } else {
            auto& h = std::get<HashedFile>(outcome);
            hashed.push_back(CloudFileInfo{file.path, std::move(h.sha256), h.size, h.is_elf});
        }
    }
    if (skipped > 0) logging::debug(TARGET, "CloudScan: Skipped {} files exceeding size limits", skipped);
    if (hashed.empty()) {
        logging::debug(TARGET, "CloudScan: No files to check");
        return total;
    }
    const std::size_t per_batch = static_cast<std::size_t>(std::max<std::uint64_t>(config.files_per_batch, 1));
    logging::info(TARGET, "CloudScan: Processing {} files in batches of {}", hashed.size(), per_batch);
    // With 12000 files and batches of 5000 the slices are 5000, 5000 and 2000.
    for (std::size_t first = 0; first < hashed.size(); first += per_batch) {
        const std::size_t n = std::min(per_batch, hashed.size() - first);
        total.merge(process_batch(std::span<const CloudFileInfo>(hashed).subspan(first, n)));
        if (client->disabled()) {
            logging::warn(TARGET, "CloudScan: Client disabled, stopping batch processing");
            // Batches after this one are not asked, so their files must not pass for unknown.
            total.incomplete = true;
            break;
        }
    }
    logging::info(TARGET, "CloudScan: Completed - {} whitelisted, {} detected", total.white.size(),
                  total.black.size() + total.injection.size() + total.vulnerable.size());
    return total;
}

response::CloudScanResult CloudScanner::process_batch(std::span<const CloudFileInfo> batch) {
    // hashes and paths run in step with batch: index i is the same file in all three, which the
    // slicing below relies on.
    std::vector<std::string> hashes;
    std::vector<std::string> paths;
    hashes.reserve(batch.size());
    paths.reserve(batch.size());
    for (const auto& f : batch) {
        hashes.push_back(f.sha256);
        paths.push_back(f.path);
    }
    auto answered = client->check_hashes_batched(hashes);
    // Has to match the split in check_hashes_batched, the lower bound of 1 included. With per at
    // 1000 and 2500 files, request 2 covers files 2000 to 2499, so position 7 in its answer is
    // paths[2007].
    const std::size_t per = static_cast<std::size_t>(std::max<std::uint64_t>(client->settings().hashes_per_request, 1));
    response::CloudScanResult result;
    for (const auto& [r, answer] : answered.answers) {
        const std::size_t first = std::min(r * per, batch.size());
        const std::size_t n = std::min(per, batch.size() - first);
        result.merge(answer.to_result(std::span<const std::string>(paths).subspan(first, n),
                                      std::span<const std::string>(hashes).subspan(first, n)));
    }
    result.incomplete = answered.failed > 0;
    for (const auto& f : batch) {
        if (result.black.contains(f.path) || result.injection.contains(f.path)) result.sizes[f.path] = f.size;
    }
    return result;
}

}  // namespace cloudscan
