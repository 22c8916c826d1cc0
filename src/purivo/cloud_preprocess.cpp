/*
 * Reads each listed path once, groups the paths by content digest, and spreads each service's
 * answer for a digest over all paths that hold it. preprocess_file turns a path into a digest and
 * an ELF flag, or into nothing when the path is not to be asked about. cloud_preprocess then asks
 * CAS first, because its verdicts decide which paths still go to CloudAV. Both rounds write into
 * the same per-path map, and a path that no service answered for has no entry there.
 */
#include "purivo/cloud_preprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <limits>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/logging.hpp"
#include "purivo/file.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace purivo {

namespace {

constexpr std::string_view PREPROCESS_LOG_TARGET = "purivo::cloud_preprocess";
constexpr std::string_view ELF_MAGIC = "\x7f" "ELF";

// Distinct digests in first-seen order, each with the paths that hold it.
struct HashGroups {
    std::unordered_map<std::string, std::vector<std::string>> paths;
    std::vector<std::string> order;

    // try_emplace leaves an existing group alone and reports whether the digest is new, so `order`
    // lists it once however many paths share it. `paths` and `order` must grow together: `order`
    // is what is sent, `paths` is where the answer is looked up.
    void add(const std::string& hash, const std::string& path) {
        auto [it, fresh] = paths.try_emplace(hash);
        if (fresh) order.push_back(hash);
        it->second.push_back(path);
    }

    // Calls fn(path, hash, answer) for every path whose digest was answered.
    template <typename Answers, typename Fn>
    void each_answered(const Answers& answers, Fn fn) const {
        for (const auto& [hash, answer] : answers) {
            const auto group = paths.find(hash);
            // An answer for a digest that is not in this group is dropped, so a reply cannot
            // create a state for content nobody asked about.
            if (group == paths.end()) continue;
            for (const auto& path : group->second) fn(path, hash, answer);
        }
    }
};

}  // namespace

std::optional<PreprocessedFile> preprocess_file(const std::string& path, std::uint64_t max_file_size) {
    if (file::is_crontab_path(path)) return std::nullopt;
    // Reached by the no-follow walk and opened as a path only: a link is never
    // followed, and nothing but a regular file is ever opened for reading (a FIFO or
    // a device under a listed name is not touched). The one read, non-blocking,
    // gives both the digest and the ELF test.
    auto held = file::open_leaf_no_follow(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!held) return std::nullopt;
    struct stat st {};
    // The type is tested on the held descriptor, and the same descriptor is reopened for reading
    // below, so a name swapped in between cannot change which file is read.
    if (::fstat(held->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto fd = file::reopen(held->get(), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    // The extra byte tells a file at the cap from one over it: with a cap of 100, a 100-byte file
    // reads 100 and passes, a 500-byte file stops at 101 and is refused. At the largest value the
    // addition would wrap to 0, so it is left out.
    const std::uint64_t limit =
        max_file_size == std::numeric_limits<std::uint64_t>::max() ? max_file_size : max_file_size + 1;
    std::string head;
    const int raw = fd->get();
    const utils::ByteSource source = [raw, &head](std::span<char> buffer) -> std::expected<std::size_t, std::error_code> {
        const ssize_t n = ::read(raw, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(utils::errno_code(errno));
        const auto got = static_cast<std::size_t>(n);
        // One read may give fewer than four bytes, so the head is gathered across reads: 2 bytes
        // and then 1000 add 2 and 2. A file shorter than the magic leaves a short head, which
        // compares unequal.
        if (head.size() < ELF_MAGIC.size()) head.append(buffer.data(), std::min(got, ELF_MAGIC.size() - head.size()));
        return got;
    };
    auto digest = utils::stream_sha256(source, limit);
    // A read error and an empty file end the same way, with no digest to ask about.
    if (!digest || digest->bytes_read == 0) return std::nullopt;
    if (digest->bytes_read > max_file_size) {
        logging::debug(PREPROCESS_LOG_TARGET, "Not asking the cloud about {}: larger than {} bytes", utils::quoted(path),
                       max_file_size);
        return std::nullopt;
    }
    return PreprocessedFile{utils::hex::encode(digest->digest), head == ELF_MAGIC};
}

CloudStates cloud_preprocess(std::span<const std::string> work_list, std::uint64_t max_file_size,
                             cloud_cas::CasClient* cas, cloud_clean::CloudAvClient* cloudav) {
    CloudStates states;
    if (!cas && !cloudav) return states;
    logging::info(PREPROCESS_LOG_TARGET, "Cloud preprocessing {} files...", work_list.size());

    std::vector<std::pair<std::string, PreprocessedFile>> hashed;  // in list order
    std::unordered_set<std::string> seen;
    HashGroups for_cas;
    for (const auto& path : work_list) {
        // A path listed twice is read once; otherwise it would stand twice in its digest's group.
        if (!seen.insert(path).second) continue;
        auto read = preprocess_file(path, max_file_size);
        if (!read) continue;
        // This must come before the move below, which takes the hash string out of `read`.
        for_cas.add(read->hash, path);
        hashed.emplace_back(path, std::move(*read));
    }

    if (cas) {
        for_cas.each_answered(cas->check_hashes(for_cas.order), [&](const std::string& path, const std::string& hash,
                                                                    const cloud_cas::CasResult& answer) {
            // Creates the state on first use, so only answered paths get one.
            auto& state = states[path];
            state.black = answer.black;
            state.white = answer.white;
            state.vulnerable = answer.vulnerable;
            state.verdict = answer.verdict;
            state.vulnerability_ids = answer.vulnerability_ids;
            state.hash = hash;
        });
        // States count paths and hashes count contents: three copies of one answered file log 3
        // states from 1 hash.
        logging::info(PREPROCESS_LOG_TARGET, "CAS preprocessing: {} states from {} unique hashes", states.size(),
                      for_cas.order.size());
    }

    if (cloudav) {
        HashGroups for_lookup;
        for (const auto& [path, read] : hashed) {
            if (const auto it = states.find(path); it != states.end()) {
                // A white but vulnerable file still goes on to the clean-copy lookup, as does a
                // path CAS gave no state. With no CAS client `states` is empty here and nothing is
                // skipped on a verdict.
                if (it->second.black || (it->second.white && !it->second.vulnerable)) continue;
            }
            // Decided on the bytes hashed: the name is not opened again.
            if (read.elf) continue;
            for_lookup.add(read.hash, path);
        }
        for_lookup.each_answered(cloudav->lookup_clean_hashes(for_lookup.order),
                                 [&](const std::string& path, const std::string& hash,
                                     const cloud_clean::CloudCleanResult& answer) {
                                     // Adds to the state CAS may have made and leaves its flags
                                     // alone. The hash written is the same in both rounds, since
                                     // both take it from the single read.
                                     auto& state = states[path];
                                     state.clean_hash = answer.clean_hash;
                                     state.patch_hash = answer.patch_hash;
                                     state.hash = hash;
                                 });
        logging::info(PREPROCESS_LOG_TARGET, "CloudAV preprocessing: {} total states", states.size());
    }
    return states;
}

}  // namespace purivo
