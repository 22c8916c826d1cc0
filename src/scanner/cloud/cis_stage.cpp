// The cloud instant scan (CIS) stage: which files of a result go to the CIS client,
// how they are read for upload, and how the verdicts of a resident job become
// cloud-hash detections.

#include "scanner/cloud/cis_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

#include "cloud/cis/client.hpp"
#include "cloud/cis/xauth.hpp"
#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/config.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace scanner {

namespace {

constexpr std::uint64_t MAX_UPLOAD_CONCURRENCY = 16;
// An asynchronous client drops files once its queue is full; this many beyond its
// workers in flight means the file would be dropped, so it is not even read.
constexpr std::uint64_t IN_FLIGHT_SLACK = 9;
constexpr std::chrono::milliseconds RESIDENT_DRAIN_LIMIT{5000};

using cis::client::CisClient;
using cis::response::CisVerdict;
using detection::Detection;
using detection::DetectionCategory;

struct UploadContent {
    std::string bytes;
    std::uint32_t owner_uid = 0;
};

// Opens without following a final symbolic link and takes size and owner from the
// opened descriptor, so a link or other file swapped in after the scan is never read.
// Every refusal counts the file in the client's `skipped`.
std::optional<UploadContent> read_for_upload(const std::string& path, CisClient& client) {
    const auto skip = [&client] {
        client.skipped.fetch_add(1);
        return std::nullopt;
    };
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check below
    // then turns such a file away.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        logging::debug(LOG_TARGET, "[CIS] Failed to open file for upload {}: {}", utils::quoted(path),
                       utils::os_error_text(errno));
        return skip();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        logging::debug(LOG_TARGET, "[CIS] Failed to stat file for upload {}: {}", utils::quoted(path),
                       utils::os_error_text(errno));
        return skip();
    }
    if (!S_ISREG(st.st_mode)) {
        logging::debug(LOG_TARGET, "[CIS] Not a regular file, skipping {}", utils::quoted(path));
        return skip();
    }
    // Empty files are skipped along with oversized ones, which also covers pseudo files that
    // report a size of 0 although reading them would give data.
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > cis::client::MAX_UPLOAD_BYTES) return skip();

    // One byte past the cap tells a file that grew since fstat.
    constexpr std::size_t read_limit = cis::client::MAX_UPLOAD_BYTES + 1;
    // The spare byte lets an unchanged file finish without growing the buffer: for a size of 100
    // the first read can fill 100 of 101 bytes, and the next one returns 0 and ends the loop. Only
    // a file that has grown fills the last byte too.
    std::string buffer(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < read_limit) {
        // Growing straight to the limit keeps the count passed to read above zero; with a full
        // buffer, read would be asked for 0 bytes, return 0 and pass for the end of the file.
        if (got == buffer.size()) buffer.resize(read_limit);
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            logging::debug(LOG_TARGET, "[CIS] Failed to read file for upload {}: {}", utils::quoted(path),
                           utils::os_error_text(errno));
            return skip();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > cis::client::MAX_UPLOAD_BYTES) {
        logging::debug(LOG_TARGET, "[CIS] File grew past upload cap, skipping {}", utils::quoted(path));
        return skip();
    }
    if (got == 0) return skip();
    // Cuts off the unused zero bytes, which would otherwise be uploaded and change the SHA-256
    // computed by the caller.
    buffer.resize(got);
    return UploadContent{std::move(buffer), static_cast<std::uint32_t>(st.st_uid)};
}

// Takes one unit of the allowance; false once it is used up, also by other workers.
bool take_esus_allowance(std::atomic<std::uint64_t>& remaining) {
    std::uint64_t current = remaining.load();
    while (current > 0) {
        // A failed exchange stores the counter's present value in `current`, so the loop tests it
        // afresh. If two workers both see 1, one swaps it to 0 and the other then reads 0 and
        // returns false; a plain decrement could wrap the unsigned counter to a huge allowance.
        if (remaining.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

// Later verdicts for the same (path, type) replace earlier ones in place.
std::vector<CisVerdict> dedup_verdicts(std::vector<CisVerdict> verdicts) {
    std::vector<CisVerdict> unique;
    std::map<std::pair<std::string, cis::response::CisVerdictType>, std::size_t> index;
    for (auto& v : verdicts) {
        // The key copies path and type, so moving the verdict afterwards leaves the index intact.
        // The size is taken before the push and is thus the position the new verdict gets: A, B,
        // then a newer A leave the newer A at position 0 and B at 1.
        auto [it, inserted] = index.try_emplace({v.path, v.verdict_type}, unique.size());
        if (inserted) {
            unique.push_back(std::move(v));
        } else {
            unique[it->second] = std::move(v);
        }
    }
    return unique;
}

Detection verdict_detection(const CisVerdict& verdict) {
    Detection d;
    d.path = verdict.path;
    d.signature_name = verdict.class_name;
    d.sha256 = verdict.sha256;
    d.hash = verdict.sha256;
    d.category = DetectionCategory::CloudHash;
    // The file may be gone by now; the verdict still stands, with no metadata.
    struct stat st {};
    if (::stat(verdict.path.c_str(), &st) == 0) {
        d.size = static_cast<std::uint64_t>(st.st_size);
        d.mtime = st.st_mtime > 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
    }
    return d;
}

}  // namespace

// Only the first parameter counts, with surrounding whitespace and one leading plus sign allowed:
// " +8 " gives 8, while "8x", "0" and "++4" give 1.
std::size_t parse_cis_upload_concurrency(bool flag_on, const std::vector<std::string>& params, bool resident) {
    if (!flag_on || params.empty()) return 1;
    std::string_view text = utils::trim_unicode_whitespace(params.front());
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    // A number too large for 64 bits sets `ec` and so falls back to 1, whereas 40 parses and is
    // clamped to 16 below. Comparing `end` with the end of the text rejects trailing characters.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign for unsigned values, so a remaining "+" or "-" fails here.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) return 1;
    const std::uint64_t clamped = std::min(value, MAX_UPLOAD_CONCURRENCY);
    if (clamped >= 2) {
        if (resident) {
            logging::info(LOG_TARGET, "CIS upload concurrency set to {} ({} feature flag, resident).", clamped,
                          CIS_UPLOAD_CONCURRENCY_FLAG);
        } else {
            logging::info(LOG_TARGET, "CIS upload concurrency set to {} ({} feature flag).", clamped,
                          CIS_UPLOAD_CONCURRENCY_FLAG);
        }
    }
    return static_cast<std::size_t>(clamped);
}

std::vector<const Detection*> select_cis_submissions(CisClient& primary, CisClient* esus_client,
                                                     std::span<const Detection> detections, bool include_esus,
                                                     std::atomic<std::uint64_t>& esus_remaining,
                                                     std::atomic<std::uint64_t>& esus_skipped) {
    if (detections.empty()) return {};
    const auto candidate = [include_esus](const Detection& d) {
        return d.category == DetectionCategory::Suspicious ||
               (include_esus && d.category == DetectionCategory::ExtendedSuspicious);
    };
    // Gives up only when neither client is usable; with one of them still enabled,
    // submit_detections_to_cis checks the client of each file. Paths are counted once each: three
    // candidate detections on two paths add 2 to `skipped`.
    if (primary.is_disabled() && (esus_client == nullptr || esus_client->is_disabled())) {
        std::unordered_set<std::string_view> paths;
        for (const auto& d : detections) {
            if (candidate(d)) paths.insert(d.path);
        }
        primary.skipped.fetch_add(paths.size());
        return {};
    }

    std::vector<const Detection*> chosen;
    std::unordered_set<std::string_view> chosen_paths;
    // Suspicious detections go first, so a path that is also extended-suspicious is uploaded as
    // suspicious and uses no ESUS allowance.
    for (const auto& d : detections) {
        if (d.category == DetectionCategory::Suspicious && chosen_paths.insert(d.path).second) chosen.push_back(&d);
    }
    if (!include_esus) return chosen;
    std::unordered_set<std::string_view> capped_paths;
    for (const auto& d : detections) {
        if (d.category != DetectionCategory::ExtendedSuspicious || chosen_paths.contains(d.path)) continue;
        // Just a look at the counter, which saves reading files once it is at 0. The unit itself
        // is taken in submit_detections_to_cis, so with 1 left and five such paths all five are
        // chosen here, and those that find the allowance used up are skipped there.
        if (esus_remaining.load() == 0) {
            if (capped_paths.insert(d.path).second) {
                esus_skipped.fetch_add(1);
                logging::trace(LOG_TARGET, "[CIS] per-scan ESUS submission cap reached, skipping {}",
                               utils::quoted(d.path));
            }
            continue;
        }
        chosen_paths.insert(d.path);
        chosen.push_back(&d);
    }
    return chosen;
}

std::uint64_t submit_detections_to_cis(const Scanner& scanner, CisClient& primary, CisClient* esus_client,
                                       std::span<const Detection> detections, bool include_esus,
                                       std::atomic<std::uint64_t>& esus_remaining,
                                       std::atomic<std::uint64_t>& esus_skipped,
                                       const std::function<bool()>& interrupted,
                                       std::vector<std::pair<std::string, std::string>>* submitted) {
    std::uint64_t handed = 0;
    for (const Detection* d :
         select_cis_submissions(primary, esus_client, detections, include_esus, esus_remaining, esus_skipped)) {
        // Files already handed over stay counted in the return value; the remaining ones are left
        // without adding to `skipped`.
        if (interrupted && interrupted()) break;
        const bool esus = d->category == DetectionCategory::ExtendedSuspicious;
        CisClient& client = esus && esus_client != nullptr ? *esus_client : primary;
        if (client.is_disabled()) {
            client.skipped.fetch_add(1);
            continue;
        }
        // With 4 workers, files are skipped from 13 in flight onwards. Other threads can submit
        // between this check and the submit below, so the bound is approximate.
        if (!client.synchronous && client.in_flight.load() >= client.workers + IN_FLIGHT_SLACK) {
            client.skipped.fetch_add(1);
            continue;
        }
        auto content = read_for_upload(d->path, client);
        if (!content) continue;
        // The unit is taken only after a successful read, so unreadable or oversized files do not
        // use up the scan's allowance.
        if (esus && !take_esus_allowance(esus_remaining)) {
            esus_skipped.fetch_add(1);
            continue;
        }
        // Hashing and recording must come before the submit, which moves both the bytes and the
        // hex string away.
        std::string sha256_hex = utils::hex::encode(utils::sha256(content->bytes));
        if (submitted != nullptr) submitted->emplace_back(d->path, sha256_hex);
        if (const auto& submit = scanner.hooks.cis.submit) {
            submit(client, d->path, std::move(content->bytes), content->owner_uid, std::move(sha256_hex));
        } else {
            client.submit(d->path, std::move(content->bytes), content->owner_uid, std::move(sha256_hex));
        }
        ++handed;
    }
    return handed;
}

bool job_has_suspicious(const result::ScanResult& result) {
    // The category is checked because a non-empty list alone does not prove that there is
    // something to upload.
    return std::ranges::any_of(result.suspicious,
                               [](const Detection& d) { return d.category == DetectionCategory::Suspicious; });
}

std::shared_ptr<CisClient> build_resident_cis_client(const Scanner& scanner, const std::string& url) {
    const auto& flags = scanner.config->flags_path;
    std::optional<std::filesystem::path> xauth;
    if (feature_flags::read_flag_from(flags, CIS_XAUTH_FLAG, false)) xauth = cis::xauth::DEFAULT_TOKEN_PATH;
    const auto [concurrency_on, concurrency_params] =
        feature_flags::read_flag_with_params_from(flags, CIS_UPLOAD_CONCURRENCY_FLAG, false);
    const std::size_t concurrency = parse_cis_upload_concurrency(concurrency_on, concurrency_params, true);
    const std::string token = scanner.config->cloud_token.value_or(std::string());
    const auto& new_client = scanner.hooks.cis.new_client;
    auto built = new_client ? new_client(url, token, false, std::move(xauth), concurrency)
                            : CisClient::create(url, token, false, std::move(xauth), concurrency);
    // Creation can fail in two ways, with an error or with a success that holds a null pointer;
    // the error is read only in the first case, since a successful result has none.
    if (!built || !*built) {
        const std::string why = built ? std::string("no client") : built.error().to_string();
        logging::warn(LOG_TARGET, "Failed to initialize CIS client: {}. Continuing without CIS.", why);
        return nullptr;
    }
    logging::info(LOG_TARGET, "Cloud Instant Scan enabled for resident jobs: {}", url);
    return std::move(*built);
}

void apply_cis_stage(const Scanner& scanner, CisClient& client, result::ScanResult& result,
                     const std::function<bool()>& interrupted) {
    const bool has_suspicious = job_has_suspicious(result);
    client.rearm_notices();

    const auto& hooks = scanner.hooks.cis;
    const auto drain_buffered = [&] {
        return hooks.drain_verdicts ? hooks.drain_verdicts(client) : client.drain_verdicts();
    };
    std::vector<std::pair<std::string, std::string>> submitted;
    std::vector<CisVerdict> verdicts;
    if (has_suspicious) {
        std::atomic<std::uint64_t> esus_remaining{0};
        std::atomic<std::uint64_t> esus_skipped{0};
        const std::uint64_t handed = submit_detections_to_cis(scanner, client, nullptr, result.suspicious, false,
                                                              esus_remaining, esus_skipped, interrupted, &submitted);
        // Waiting is worthwhile only if this job has an answer to expect. Otherwise just the
        // buffered verdicts are taken, and as `submitted` is then empty, the filter below drops
        // them all.
        if (handed > 0) {
            verdicts = hooks.drain_pending ? hooks.drain_pending(client, RESIDENT_DRAIN_LIMIT, interrupted)
                                           : client.drain_pending(RESIDENT_DRAIN_LIMIT, interrupted);
        } else {
            verdicts = drain_buffered();
        }
    } else {
        verdicts = drain_buffered();
    }

    // Verdicts still buffered from earlier jobs (late answers) are about files this
    // job never reported; applying them would put another job's files in this report.
    const std::set<std::pair<std::string, std::string>> own(submitted.begin(), submitted.end());
    std::erase_if(verdicts, [&own](const CisVerdict& v) {
        if (own.contains({v.path, v.sha256})) return false;
        logging::debug(LOG_TARGET, "[CIS] Dropping verdict for {} not submitted by this job", utils::quoted(v.path));
        return true;
    });

    // Has to run after the filter; before it, a late verdict on older content of a file could
    // replace the one on this job's upload and then be dropped, leaving no detection.
    const auto unique = dedup_verdicts(std::move(verdicts));
    for (const auto& verdict : unique) result.add_detection(verdict_detection(verdict));
    if (!unique.empty()) {
        logging::info(LOG_TARGET, "CIS: {} verdict(s) applied to notify-job report", unique.size());
    }
}

}  // namespace scanner
