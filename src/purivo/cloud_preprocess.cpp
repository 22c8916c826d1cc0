#include "purivo/cloud_preprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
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

// Distinct digests in first-seen order, each with the paths that hold it.
struct HashGroups {
    std::unordered_map<std::string, std::vector<std::string>> paths;
    std::vector<std::string> order;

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
            if (group == paths.end()) continue;
            for (const auto& path : group->second) fn(path, hash, answer);
        }
    }
};

}  // namespace

std::optional<std::string> preprocess_hash(const std::string& path, std::uint64_t max_file_size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    if (file::is_crontab_path(path)) return std::nullopt;
    // O_NOFOLLOW: a link swapped in after the check is not followed either; O_NONBLOCK:
    // a FIFO under a listed name must not stall the run.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::uint64_t limit =
        max_file_size == std::numeric_limits<std::uint64_t>::max() ? max_file_size : max_file_size + 1;
    auto digest = utils::stream_sha256(std::move(fd), limit);
    if (!digest || digest->bytes_read == 0) return std::nullopt;
    if (digest->bytes_read > max_file_size) {
        logging::debug(PREPROCESS_LOG_TARGET, "Not asking the cloud about {}: larger than {} bytes", utils::quoted(path),
                       max_file_size);
        return std::nullopt;
    }
    return utils::hex::encode(digest->digest);
}

CloudStates cloud_preprocess(std::span<const std::string> work_list, std::uint64_t max_file_size,
                             cloud_cas::CasClient* cas, cloud_clean::CloudAvClient* cloudav) {
    CloudStates states;
    if (!cas && !cloudav) return states;
    logging::info(PREPROCESS_LOG_TARGET, "Cloud preprocessing {} files...", work_list.size());

    std::vector<std::pair<std::string, std::string>> hashed;  // path, hash, in list order
    std::unordered_map<std::string, std::string> hash_of_path;
    HashGroups for_cas;
    for (const auto& path : work_list) {
        if (hash_of_path.contains(path)) continue;
        auto hash = preprocess_hash(path, max_file_size);
        if (!hash) continue;
        hash_of_path.emplace(path, *hash);
        hashed.emplace_back(path, *hash);
        for_cas.add(*hash, path);
    }

    if (cas) {
        for_cas.each_answered(cas->check_hashes(for_cas.order), [&](const std::string& path, const std::string& hash,
                                                                    const cloud_cas::CasResult& answer) {
            auto& state = states[path];
            state.black = answer.black;
            state.white = answer.white;
            state.vulnerable = answer.vulnerable;
            state.verdict = answer.verdict;
            state.vulnerability_ids = answer.vulnerability_ids;
            state.hash = hash;
        });
        logging::info(PREPROCESS_LOG_TARGET, "CAS preprocessing: {} states from {} unique hashes", states.size(),
                      for_cas.order.size());
    }

    if (cloudav) {
        HashGroups for_lookup;
        for (const auto& [path, hash] : hashed) {
            if (const auto it = states.find(path); it != states.end()) {
                if (it->second.black || (it->second.white && !it->second.vulnerable)) continue;
            }
            if (auto elf = file::RegularFile::is_elf(path); elf && *elf) continue;
            for_lookup.add(hash, path);
        }
        for_lookup.each_answered(cloudav->lookup_clean_hashes(for_lookup.order),
                                 [&](const std::string& path, const std::string& hash,
                                     const cloud_clean::CloudCleanResult& answer) {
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
