/*
 * Decides for one file at a time whether an earlier judgement still holds, and stores judgements
 * for later lookups. A check finds the file's record by key and identity, compares times and, when
 * those do not settle it, compares content digests; determine_action turns that into an action
 * counted in stats_. The batch read_ahead does the store reads and the hashing of that path
 * beforehand without touching stats_, and the check then consumes its result. record_result and
 * preserve_cached both end in storage_.put. finish consumes the object, so it has to be the last
 * call.
 */
#include "quickmarkscan/quickmarkscan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "quickmarkscan/key.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace quickmarkscan {

namespace {

constexpr std::string_view TARGET = "quickmarkscan";

std::uint64_t now_unix_seconds() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time, which would
    // make the record look newer than every change.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Error os_error(std::string_view path, int err) {
    const std::error_code ec(err, std::generic_category());
    return Error::make(ErrorKind::Io, fmt::format("{}: {}", utils::quoted(path), ec.message()), ec);
}

// Follows symbolic links, so the inode and times are those of the target. The copy into a
// std::string supplies the terminating NUL that a string_view does not promise.
std::expected<struct stat, Error> stat_following(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(os_error(path, errno));
    return st;
}

record::RecordIdentity identity_of(std::string_view path, std::uint64_t inode) {
    return record::RecordIdentity{key::path_hash(path), inode};
}

// The file's content digest, reading at most `cap` + 1 bytes.
std::expected<ContentDigest, Error> hash_content(std::string_view path, std::uint64_t cap) {
    utils::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(path, errno));
    // The one extra byte shows that a file is longer than the cap: with cap 100, a file of 100
    // bytes gives bytes_read 100 and one of 150 gives 101. UINT64_MAX is kept as it is because
    // adding 1 would wrap to 0.
    const std::uint64_t limit = cap == UINT64_MAX ? UINT64_MAX : cap + 1;
    const auto digest = utils::stream_sha256(std::move(fd), limit);
    if (!digest) {
        return std::unexpected(Error::make(
            ErrorKind::Io, fmt::format("{}: {}", utils::quoted(path), digest.error().message()), digest.error()));
    }
    return ContentDigest{digest->digest, digest->bytes_read};
}

// The record get_old picks from `values`, with nothing logged or counted.
std::optional<record::QuickmarkScanRecord> record_in(const storage::StoredValues& values,
                                                     const record::RecordIdentity& expected) {
    // The recovered value is tried before the current one. A value that does not decode, or that
    // carries another file's identity, falls through to the next; a record without an identity is
    // accepted.
    for (const auto* value : {&values.recovered, &values.current}) {
        if (!*value) continue;
        auto rec = record::QuickmarkScanRecord::deserialize(**value);
        if (rec && !(rec->identity && *rec->identity != expected)) return std::move(*rec);
    }
    return std::nullopt;
}

}  // namespace

std::expected<QuickmarkAccountScan, Error> QuickmarkAccountScan::open(config::QuickmarkScanConfig config) {
    if (auto valid = storage::validate_db_path(config.db_dir); !valid) return std::unexpected(std::move(valid.error()));
    auto store = storage::QuickmarkScanStorage::open(config);
    if (!store) return std::unexpected(std::move(store.error()));
    logging::info(TARGET, "QuickmarkScan initialized: db={}, mode={}, has_current={}, has_recovered={}",
                  utils::quoted(config.db_dir.native()), config::to_string(config.mode), store->has_current(),
                  store->has_recovered());
    // The log line above still reads config, so it is moved only here.
    return QuickmarkAccountScan(std::move(*store), std::move(config));
}

std::expected<CheckOutcome, Error> QuickmarkAccountScan::check_file_with_meta(std::string_view path,
                                                                              std::uint64_t inode,
                                                                              std::uint64_t latest_change,
                                                                              std::uint64_t size,
                                                                              std::optional<std::int64_t> status_change,
                                                                              const ReadAhead* ahead) {
    const std::int64_t k = ahead ? ahead->key : key::compute_key(path, inode);
    // Values read ahead also go through get_old with this file's identity, so a record of another
    // file under the same key is told apart on both routes.
    auto cached = ahead ? storage_.get_old(k, identity_of(path, inode), ahead->values)
                        : storage_.get_old(k, identity_of(path, inode));

    if (latest_change > 0 && cached) {
        // The given time comes from mtime, which anyone who can write the file can set
        // back; the inode change time moves with every such change and cannot be set.
        // Without it the fast path is not taken.
        if (!status_change) {
            // When this stat fails, status_change stays empty and the check goes on to the size
            // test and the hash, where a file that cannot be opened is reported.
            if (const auto st = stat_following(path)) status_change = static_cast<std::int64_t>(st->st_ctime);
        }
        if (status_change) {
            // The later of the two times counts. With latest_change 100, status_change 250 and a
            // record stamped 200, updated is 250 and the file is hashed, although its mtime alone
            // would have passed.
            const std::int64_t updated = std::max(static_cast<std::int64_t>(latest_change), *status_change);
            // Times are whole seconds: a change in the very second the record was
            // written may have come after it, so only an earlier second is trusted.
            if (updated < static_cast<std::int64_t>(cached->timestamp)) {
                // The record's own digest stands in for the file's, so the decision is the one for
                // unchanged content, made without opening the file. It can still be something
                // other than Skip, which is why needs_scan is taken from the action.
                const auto [action, reason] = actions::determine_action(cached, cached->sha256, config_);
                stats_.record(action, reason);
                // Every file of a rescan passes here: its quoted path is only made when shown.
                if (logging::enabled(logging::Level::Debug, TARGET)) {
                    logging::debug(TARGET,
                                   "QuickmarkScan check (fast-path, mtime-skip): path={}, key={}, updated_ts={}, "
                                   "scanned_ts={}, action={}, reason={}",
                                   utils::quoted(path), k, updated, cached->timestamp, action, reason);
                }
                // cached is given away only here, after the log line has read its timestamp.
                return CheckOutcome{action != actions::Action::Skip, std::move(cached)};
            }
        }
    }

    const std::uint64_t cap = config_.max_hash_size;
    // This exit and the one for a file that grew return before stats_.record, so such files appear
    // in neither skipped nor rescanned of the summary. The old record is still handed back with
    // needs_scan set.
    if (size > cap) {
        logging::debug(TARGET, "QuickmarkScan check (size-skip, no hash): path={}, key={}, size={}, cap={}",
                       utils::quoted(path), k, size, cap);
        return CheckOutcome{true, std::move(cached)};
    }

    // Hashed ahead with the store reads, when it was.
    const auto digest = ahead && ahead->content ? *ahead->content : hash_content(path, cap);
    // A failure met while hashing ahead surfaces here, just as if the file had been read now.
    if (!digest) return std::unexpected(digest.error());
    // The caller's size may be out of date by the time the file is read. Past the cap the digest
    // covers only the first cap + 1 bytes, so it must not be compared with a record's digest.
    if (digest->bytes_read > cap) {
        logging::debug(TARGET, "QuickmarkScan check (grew past cap during hash, no record): path={}, key={}, cap={}",
                       utils::quoted(path), k, cap);
        return CheckOutcome{true, std::move(cached)};
    }

    // Unlike on the fast path, cached may be empty here, and the digest is that of the content
    // just read.
    const auto [action, reason] = actions::determine_action(cached, digest->digest, config_);
    stats_.record(action, reason);
    logging::debug(TARGET, "QuickmarkScan check (slow-path, hash-verified): path={}, key={}, action={}, reason={}",
                   utils::quoted(path), k, action, reason);
    return CheckOutcome{action != actions::Action::Skip, std::move(cached)};
}

// Leaves content empty, so the check hashes the file itself if it needs to.
ReadAhead QuickmarkAccountScan::read_ahead(std::string_view path, std::uint64_t inode) const {
    const std::int64_t k = key::compute_key(path, inode);
    return ReadAhead{k, storage_.read_values(k)};
}

void QuickmarkAccountScan::read_ahead(std::span<const FileRef> files, std::span<ReadAhead> out) const {
    // keys, values and out run parallel to files: entry i belongs to files[i] in each of them,
    // whatever order the store reads in.
    std::vector<std::int64_t> keys(files.size());
    std::vector<storage::StoredValues> values(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) keys[i] = key::compute_key(files[i].path, files[i].inode);
    storage_.read_values(keys, values);
    for (std::size_t i = 0; i < files.size(); ++i) {
        out[i] = ReadAhead{keys[i], std::move(values[i]), std::nullopt};
        const auto& check = files[i].check;
        // What check_file_with_meta decides before it hashes. Without the inode change
        // time the check reads it first: such a file is left to the check.
        if (!check || check->size > config_.max_hash_size) continue;
        // A latest_change of 0 rules out the fast path, so such a file goes straight to the hash.
        if (check->latest_change > 0) {
            if (!check->status_change) continue;
            // record_in is used here instead of get_old so that a lookup is not counted twice,
            // once ahead and once in the check.
            const auto cached = record_in(out[i].values, identity_of(files[i].path, files[i].inode));
            const std::int64_t updated = std::max(static_cast<std::int64_t>(check->latest_change), *check->status_change);
            // The same strict comparison as in the check: for a record stamped 200, a change at
            // 199 is not hashed and one at 200 is. If the two tests drifted apart the answers
            // would stay right, since the check hashes whatever has no content and ignores content
            // it does not need; only time would be lost.
            if (cached && updated < static_cast<std::int64_t>(cached->timestamp)) continue;
        }
        out[i].content = hash_content(files[i].path, config_.max_hash_size);
    }
}

std::expected<void, Error> QuickmarkAccountScan::record_result(std::string_view path, verdict::Verdict verdict,
                                                               const record::Sha256& sha256,
                                                               std::string_view signature, std::string_view snippet) {
    // The inode is read anew because the key and the identity are both built from it, and a later
    // check finds the record only with the same path and inode.
    const auto st = stat_following(path);
    if (!st) return std::unexpected(st.error());
    const auto inode = static_cast<std::uint64_t>(st->st_ino);
    const std::int64_t k = key::compute_key(path, inode);

    record::QuickmarkScanRecord rec;
    rec.timestamp = now_unix_seconds();
    rec.verdict = verdict;
    rec.sha256 = sha256;
    // The signature is cut to its fixed field, while the snippet is kept whole.
    rec.signature = record::QuickmarkScanRecord::signature_field(signature);
    rec.snippet.assign(snippet);
    rec.identity = identity_of(path, inode);
    if (auto put = storage_.put(k, rec); !put) return put;
    logging::debug(TARGET, "QuickmarkScan recorded: path={}, key={}, verdict={}", utils::quoted(path), k, verdict);
    return {};
}

std::expected<void, Error> QuickmarkAccountScan::preserve_cached(std::string_view path,
                                                                 const record::QuickmarkScanRecord& record) {
    const auto st = stat_following(path);
    if (!st) return std::unexpected(st.error());
    return preserve_cached(path, static_cast<std::uint64_t>(st->st_ino), record);
}

// The identity goes to put beside the record, which is const and keeps its own fields, the
// timestamp included.
std::expected<void, Error> QuickmarkAccountScan::preserve_cached(std::string_view path, std::uint64_t inode,
                                                                 const record::QuickmarkScanRecord& record) {
    // A record of the plain form gains this file's identity on the way.
    return storage_.put(key::compute_key(path, inode), record, identity_of(path, inode));
}

std::expected<QuickmarkScanSummary, Error> QuickmarkAccountScan::finish() && {
    // The storage is used up by this call even when it fails; the counts in stats_ are then not
    // reported.
    auto counters = std::move(storage_).finish();
    if (!counters) return std::unexpected(std::move(counters.error()));
    QuickmarkScanSummary summary;
    summary.skipped = stats_.skip;
    summary.rescanned = stats_.rescan + stats_.recalc;
    // Moved only after skip, rescan and recalc have been read from it above.
    summary.stats = std::move(stats_);
    summary.lookups = counters->lookups;
    summary.writes = counters->writes;
    summary.hits = counters->hits;
    summary.misses = counters->misses;
    summary.recovered_hits = counters->recovered_hits;
    return summary;
}

}  // namespace quickmarkscan
