// The cleaner's decision for one listed file and the deletions and rewrites it leads
// to. Every change is made through the safe file layer after a backup copy; the
// report entries and counters say what happened.
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "purivo/backup.hpp"
#include "purivo/encoding.hpp"
#include "purivo/memory.hpp"
#include "purivo/purivo.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace purivo {

namespace {

constexpr std::string_view PER_FILE_LOG_TARGET = "purivo";
constexpr std::string_view CLOUD_COPY_REASON = "SMW-CLOUD-AV";
constexpr std::string_view ELF_REASON = "SMW-HEUR-ELF";
constexpr std::string_view BACKUP_FAILED_REASON = "backup failed: ";
constexpr std::string_view HARD_LINKED_REASON = "not cleaned: file has other hard links";
constexpr std::string_view CHANGED_REASON = "not cleaned: changed during cleaning";
// This reason and the next end in a space because the ids of the signatures concerned are appended
// to them.
constexpr std::string_view MATCH_LIMIT_REASON = "not evaluated: match limit in ";
constexpr std::string_view STILL_MATCHES_REASON = "not fully cleaned: still matches ";

// Decides whether a file is blank once black URLs are gone. Any other byte, a vertical tab or NUL
// included, keeps the file from being deleted as empty.
bool is_cleaner_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string vulnerability_text(const file::FileState& state) {
    if (state.vulnerability_ids.empty()) return "UNKNOWN";
    return fmt::format("{}", fmt::join(state.vulnerability_ids, ","));
}

// The deletion code a signature that emptied the file stands for.
std::uint8_t deletion_code(signatures::SigType sig_type) {
    // Raw and normalized detections have codes of their own, 2 and 3; the edit types share 1,
    // which also serves for any value the switch does not name.
    switch (sig_type) {
        case signatures::SigType::DetectRaw: return 2;
        case signatures::SigType::DetectNormalized: return 3;
        case signatures::SigType::Edit:
        case signatures::SigType::Edit4:
        case signatures::SigType::Edit5: return 1;
    }
    return 1;
}

// Small files are never a danger; for larger ones what is left is asked each time.
bool fits_in_memory(std::uint64_t size) {
    // 1 << 20 is 1,048,576 bytes; files below that skip the system reads that headroom_bytes
    // makes.
    constexpr std::uint64_t ALWAYS_FITS = 1u << 20;
    if (size < ALWAYS_FITS) return true;
    const auto room = memory::headroom_bytes();
    // The room is divided instead of the size multiplied, so a huge size cannot overflow: with
    // 50,000,000 bytes left and a factor of 10, files up to 5,000,000 bytes pass. Unknown room
    // counts as enough.
    return !room || size <= *room / memory::CLEANING_BYTES_PER_FILE_BYTE;
}

}  // namespace

// Clears every field that process_file_elevated copies from the cloud state, so that none of them
// can steer the later steps once the content is known to differ.
void Purivo::drop_verdict(file::FileState& state, const std::string& path) {
    state.black = false;
    state.white = false;
    state.vulnerable = false;
    state.verdict.reset();
    state.vulnerability_ids.clear();
    state.clean_hash.reset();
    state.patch_hash.reset();
    // The force-clean list names paths, not contents: it still holds.
    if (!cas_ && force_clean_.contains(path)) state.black = true;
}

// Gives the SHA-256 of the file's present content in hex, or none when it cannot be opened or
// read, is empty or exceeds the size cap. verdict_still_applies takes none as a changed file.
std::optional<std::string> Purivo::current_content_hash(file::FileHandle& target) const {
    auto* regular = std::get_if<file::RegularFile>(&target.target);
    // A crontab is never asked about, so no verdict is ever about one.
    if (regular == nullptr) return std::nullopt;
    // Through the opened file: the verdict must be about the bytes that will change.
    auto fd = regular->open_for_reading();
    if (!fd) return std::nullopt;
    const std::uint64_t cap = config_.max_file_size;
    // Reading one byte past the cap tells a file that exceeds it from one exactly at it: with a
    // cap of 100, 101 bytes read means too large. The largest 64-bit cap is passed unchanged,
    // since adding one would wrap to zero.
    auto digest = utils::stream_sha256(std::move(*fd), cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1);
    if (!digest || digest->bytes_read == 0 || digest->bytes_read > cap) return std::nullopt;
    return utils::hex::encode(digest->digest);
}

// Compares the content with the hash the cloud answer was given for. A false result has a side
// effect: the verdict fields in the target's state are reset, so callers must not use values such
// as clean_hash or patch_hash from it afterwards.
bool Purivo::verdict_still_applies(file::FileHandle& target, const std::string& path) {
    const auto it = cloud_states_.find(path);
    // Without a recorded hash there is nothing to compare, so whatever marked the file stands.
    if (it == cloud_states_.end() || it->second.hash.empty()) return true;
    const auto now = current_content_hash(target);
    if (now && *now == it->second.hash) return true;
    logging::warn(PER_FILE_LOG_TARGET, "{} changed after the cloud check; cleaning it by its content", utils::quoted(path));
    drop_verdict(target.state(), path);
    return false;
}

// The modification time is given as both before and after because nothing was changed, and the
// hashes stay empty because no content was read.
void Purivo::report_unreadable(const std::string& path, const file::FileState& state, const utils::Error& error) {
    logging::warn(PER_FILE_LOG_TARGET, "Read failed for {}: {}", utils::quoted(path), error.to_string());
    auto failed = entry(path, 2, {});
    populate_report_stats(failed, state.mtime, state.mtime, std::string(), std::string());
    report_.add_entry(std::move(failed));
    ++stats_.errored;
}

// Runs one change between the two hooks. An error returned by before_change becomes the result and
// the change itself is not called; after_change runs in either case, so a caller cannot tell an
// injected failure from a real one.
template <typename Change>
auto Purivo::hooked_change(file::FileHandle& target, Change&& change) -> decltype(change()) {
    using Result = decltype(change());
    // Taken once before the change, so both hooks get the same path whatever the change does to
    // the target.
    const std::string path = target.path().string();
    std::optional<file::ChangeError> injected;
    if (hooks_.before_change) injected = hooks_.before_change(path);
    Result result = injected ? Result(std::unexpected(std::move(*injected))) : change();
    if (hooks_.after_change) hooks_.after_change(path);
    return result;
}

// Without a backup store a null pointer is passed on. Both this and replace_content go through
// hooked_change, so a new way of changing files should do the same or the hooks will miss it.
file::RemoveResult Purivo::remove_content(file::FileHandle& target, bool force_remove) {
    return hooked_change(target, [&] {
        return backup::remove_backed_up(backup_ ? &*backup_ : nullptr, target, config_.soft, force_remove);
    });
}

file::ChangeResult Purivo::replace_content(file::FileHandle& target, std::string_view bytes) {
    return hooked_change(target, [&] { return backup::rewrite_backed_up(backup_ ? &*backup_ : nullptr, target, bytes); });
}

// Hash for a report entry after a change that did not go through. None means hashes are not
// reported at all; the fallback, normally the hash before the change, serves for a crontab or when
// the held file cannot be digested.
std::optional<std::string> Purivo::current_hash(const file::FileHandle& target, std::string fallback) const {
    if (!config_.report_hashes) return std::nullopt;
    const auto* regular = std::get_if<file::RegularFile>(&target.target);
    if (regular == nullptr) return fallback;
    auto digest = regular->held_digest(config_.max_file_size);
    return digest ? std::move(*digest) : std::move(fallback);
}

// Counterpart of current_hash for the modification time, but tied to the extended report and not
// to the hash option.
std::optional<std::int64_t> Purivo::current_mtime(const file::FileHandle& target, std::int64_t fallback) const {
    if (!config_.extended_report) return std::nullopt;
    const auto* regular = std::get_if<file::RegularFile>(&target.target);
    if (regular == nullptr) return fallback;
    const auto seen = regular->held_status();
    return seen ? seen->mtime.tv_sec : fallback;
}

// Reports and counts a change that was refused for a known reason. True means the file is settled
// and the caller must return without adding an entry or raising a counter of its own.
bool Purivo::report_refused_change(file::FileHandle& target, const std::string& path, const file::ChangeError& error) {
    const file::FileState& state = target.state();
    std::string reason;
    switch (error.kind) {
        case file::ChangeFailure::Failed:
            // A plain failure is left to the caller, which knows the reason text its own entry
            // should carry.
            return false;
        case file::ChangeFailure::HardLinked:
            // Replacing the listed name would leave the content at the others: the
            // file is still to be cleaned, by hand.
            logging::warn(PER_FILE_LOG_TARGET, "Not cleaning {}: its other hard links may lie outside the list ({})",
                          utils::quoted(path), error.to_string());
            reason = HARD_LINKED_REASON;
            break;
        case file::ChangeFailure::ChangedMeanwhile:
            logging::warn(PER_FILE_LOG_TARGET, "Not cleaning {}: it changed while it was being cleaned ({})",
                          utils::quoted(path), error.to_string());
            reason = CHANGED_REASON;
            break;
        case file::ChangeFailure::BackupFailed:
            logging::warn(PER_FILE_LOG_TARGET, "{}", error.to_string());
            reason = fmt::format("{}{}", BACKUP_FAILED_REASON, error.error.root_message());
            break;
    }
    // A failed backup or other hard links give code 3 and count as errors. A file that changed
    // meanwhile gives code 6 and counts as skipped.
    const bool failed = error.kind == file::ChangeFailure::BackupFailed || error.kind == file::ChangeFailure::HardLinked;
    auto refused = entry(path, failed ? 3 : 6, std::move(reason));
    // The hash and time after are read afresh, because the file may no longer be what it was when
    // its state was filled in.
    populate_report_stats(refused, state.mtime, current_mtime(target, state.mtime), state.hash,
                          current_hash(target, state.hash));
    report_.add_entry(std::move(refused));
    if (failed)
        ++stats_.errored;
    else
        ++stats_.skipped;
    return true;
}

// Takes one file through the decisions in a fixed order: cloud verdicts, ELF check, size and
// memory limits, then signatures. The first step that settles the file ends the run. An error is
// returned only when the signatures cannot be loaded; every outcome of the file itself goes to the
// report or the counters and returns success.
std::expected<void, utils::Error> Purivo::process_file_elevated(file::FileHandle& target, const std::string& path) {
    file::FileState& state = target.state();
    // The cloud answer is copied into the file's state, so that drop_verdict can later reset the
    // copy while the recorded hash stays available for comparison.
    if (const auto it = cloud_states_.find(path); it != cloud_states_.end()) {
        const CloudFileState& cloud = it->second;
        state.black = cloud.black;
        state.white = cloud.white;
        state.vulnerable = cloud.vulnerable;
        state.verdict = cloud.verdict;
        state.vulnerability_ids = cloud.vulnerability_ids;
        state.clean_hash = cloud.clean_hash;
        state.patch_hash = cloud.patch_hash;
    }
    // The force-clean list can mark a file black only when cas_ is off, the same condition
    // drop_verdict uses.
    if (!cas_ && !state.black && force_clean_.contains(path)) state.black = true;
    auto* regular = std::get_if<file::RegularFile>(&target.target);
    // Deletion by verdict and replacement by a cloud copy both act without reaching the read
    // further down, so the digest of the content as found has to be taken here, before any change.
    if (config_.report_hashes && (state.black || state.clean_hash) && regular)
        (void)regular->compute_hash(config_.max_file_size);

    // Patching is a mode of its own: with it on, no file is deleted or cleaned by the steps below.
    if (config_.patch_vulnerabilities) return patch_file(target, path);

    // When the content has changed, the check resets the verdict and the file goes on to the later
    // steps instead of being skipped as white.
    if (state.white && verdict_still_applies(target, path)) {
        if (config_.forcibly_cleanup) report_.add_entry(entry(path, 4, "not_cleanedup"));
        ++stats_.skipped;
        return {};
    }
    // Tried before the deletion below, so a black file with a usable clean copy is restored and
    // not removed. A false result leaves the file untouched and lets the next steps decide.
    if (state.clean_hash && cloud_clean_file(target, path)) return {};
    if (state.black && verdict_still_applies(target, path)) {
        delete_file(target, path, 6, state.verdict.value_or("cld"));
        return {};
    }
    if (regular) {
        // No answer from the check counts as not ELF, and the file goes on.
        const auto elf = regular->is_elf();
        if (elf && *elf) {
            // The earlier digest covered only files that were black or had a clean copy, so an ELF
            // file found here may still lack one.
            if (config_.report_hashes) (void)regular->compute_hash(config_.max_file_size);
            delete_file(target, path, 7, std::string(ELF_REASON));
            return {};
        }
    }
    // A file exactly at the cap is still cleaned. The ELF check comes first, so an ELF file above
    // the cap is deleted all the same.
    if (state.size > config_.max_file_size) {
        auto capped = entry(path, 1, {});
        populate_report_stats(capped, state.mtime, state.mtime, std::string(), std::string());
        report_.add_entry(std::move(capped));
        ++stats_.skipped;
        return {};
    }
    // Asked before the read, since the read itself already takes memory for the whole content.
    if (!fits_in_memory(state.size)) {
        logging::warn(PER_FILE_LOG_TARGET, "Not enough memory to clean {} ({} bytes); left unchanged",
                      utils::quoted(path), state.size);
        report_.add_entry(entry(path, 2, std::string(OUT_OF_MEMORY_REASON)));
        ++stats_.errored;
        return {};
    }
    auto content = target.read(config_.max_file_size);
    if (!content) {
        report_unreadable(path, state, content.error());
        return {};
    }
    // Hashed from the very bytes that will be cleaned, so the hash before the change matches what
    // the signatures saw.
    if (config_.report_hashes) state.hash = utils::sha256_hex(*content);
    // An empty file has nothing to clean and is counted as an error with code 2.
    if (content->empty()) {
        report_.add_entry(entry(path, 2, {}));
        ++stats_.errored;
        return {};
    }
    return clean_with_signatures(target, path, std::move(*content));
}

// Replaces a vulnerable file with the patched copy named by patch_hash. The file is written only
// after the copy has been downloaded and the verdict confirmed; a missing patch hash, a failed
// download and a failed write each get their own reason prefix in the report.
std::expected<void, utils::Error> Purivo::patch_file(file::FileHandle& target, const std::string& path) {
    file::FileState& state = target.state();
    if (!state.vulnerable) {
        ++stats_.skipped;
        return {};
    }
    const std::string ids = vulnerability_text(state);
    if (!state.patch_hash) {
        report_.add_entry(entry(path, 4, "patch_unavailable::" + ids));
        ++stats_.skipped;
        return {};
    }
    const std::string reason = "VULN-ESUS-" + ids;
    const std::string patch_hash = *state.patch_hash;
    std::optional<std::string> patched;
    // Without a cloud client the patch stays unset and is reported like a failed download. The
    // download also takes place in test mode; only the write is left out there.
    if (cloudav_) patched = cloudav_->download_file(patch_hash);
    if (!patched) {
        report_.add_entry(entry(path, 2, "patch_download_error::" + reason));
        ++stats_.errored;
        return {};
    }
    // The patch was made for the content the service was asked about; for any other
    // content it would replace the owner's newer file.
    if (!verdict_still_applies(target, path)) {
        // A file that changed since the check is only counted as skipped, with no report entry.
        ++stats_.skipped;
        return {};
    }
    if (!config_.test) {
        if (auto written = replace_content(target, *patched); !written) {
            if (report_refused_change(target, path, written.error())) return {};
            logging::debug(PER_FILE_LOG_TARGET, "Patch write failed for {}: {}", utils::quoted(path),
                           written.error().to_string());
            report_.add_entry(entry(path, 3, "patch_write_error::" + reason));
            ++stats_.errored;
            return {};
        }
    }
    auto done = entry(path, 0, reason);
    // 10 sets a patched file apart from an edited one (0) and from the deletion codes 1, 2, 3, 6
    // and 7.
    done.d = 10;
    done.ph = patch_hash;
    populate_report_stats(done, state.mtime, std::nullopt, state.hash, std::nullopt);
    report_.add_entry(std::move(done));
    ++stats_.cleaned;
    return {};
}

// Replaces the file with the clean copy named by clean_hash, which must be set. True means the
// file is settled, a failed write included; false means nothing was written and the caller should
// go on.
bool Purivo::cloud_clean_file(file::FileHandle& target, const std::string& path) {
    file::FileState& state = target.state();
    if (!cloudav_) return false;
    auto copy = cloudav_->download_file(*state.clean_hash);
    if (!copy) return false;
    // Checked after the download, so that a change made while it ran is noticed before the file is
    // overwritten.
    if (!verdict_still_applies(target, path)) return false;
    if (!config_.test) {
        if (auto written = replace_content(target, *copy); !written) {
            if (report_refused_change(target, path, written.error())) return true;
            logging::debug(PER_FILE_LOG_TARGET, "Cloud clean write failed for {}: {}", utils::quoted(path),
                           written.error().to_string());
            report_.add_entry(entry(path, 3, std::string(CLOUD_COPY_REASON)));
            ++stats_.errored;
            return true;
        }
    }
    auto done = entry(path, 0, std::string(CLOUD_COPY_REASON));
    // An empty clean copy amounts to a deletion and gets the code used for deletion by verdict,
    // though the file still counts as cleaned.
    done.d = copy->empty() ? 6 : 0;
    populate_report_stats(done, state.mtime, std::nullopt, state.hash, std::nullopt);
    report_.add_entry(std::move(done));
    ++stats_.cleaned;
    return true;
}

// Cleans the content as UTF-8 text, then acts on what is left: no match skips the file, blank or
// absent text deletes it, anything else is converted back and written. The original content is
// kept to the end because the conversion back needs it.
std::expected<void, utils::Error> Purivo::clean_with_signatures(file::FileHandle& target, const std::string& path,
                                                                std::string content) {
    file::FileState& state = target.state();
    // Cron reads a crontab as bytes: a "\xff\xfe" or a zero byte in it is no encoding,
    // and the crontab is cleaned and installed as the bytes it is.
    encoding::TextEncoding text_encoding =
        target.is_crontab() ? encoding::TextEncoding::Utf8 : encoding::detect_encoding(content);
    std::string text;
    if (text_encoding != encoding::TextEncoding::Utf8) {
        if (auto converted = encoding::to_utf8(content, text_encoding)) {
            text = std::move(*converted);
        } else {
            // Cleaned as the bytes they are, and written back as bytes: re-encoding
            // them would corrupt everything the signatures did not touch.
            logging::debug(PER_FILE_LOG_TARGET, "Encoding of {} could not be converted; cleaning its bytes", utils::quoted(path));
            // Marking the text as UTF-8 makes the write step below use the cleaned bytes directly
            // instead of converting them.
            text_encoding = encoding::TextEncoding::Utf8;
            text = content;
        }
    } else {
        text = content;
    }

    // Loaded here so that files settled by earlier steps never need the signatures. This is the
    // one failure passed up to the caller.
    if (auto loaded = ensure_signatures(); !loaded) return std::unexpected(std::move(loaded.error()));
    clean::CleanLimits limits;
    limits.decode = content::extended_decode();
    clean::CleanOutcome outcome =
        clean::clean_content(text, path, signatures_.signatures, config_.deobfuscate, target.is_crontab(), limits);
    if (outcome.mapping_timed_out)
        logging::warn(PER_FILE_LOG_TARGET, "Locating matches in {} ran out of time; those matches were left in place",
                      utils::quoted(path));

    // Black URLs are looked for in the text the signatures have already cleaned, so a URL removed
    // along with a match is not reported a second time.
    if (black_urls_ && outcome.content) {
        std::string without_urls = *outcome.content;
        auto removed = black_urls::remove_black_urls(without_urls, *black_urls_, white_urls_ ? &*white_urls_ : nullptr);
        if (!removed.empty()) {
            // Removed URLs join the matches, so a file in which no signature matched is still
            // rewritten and reported when a URL was taken out.
            outcome.matched.insert(outcome.matched.end(), removed.begin(), removed.end());
            // Worked out again because removing a URL can leave only blanks, which turns the
            // rewrite into a deletion.
            outcome.whitespace_only = std::ranges::all_of(without_urls, is_cleaner_blank);
            outcome.content = std::move(without_urls);
        }
    }
    // Recorded before anything is written, so matches also count in test mode and when the write
    // fails.
    for (const auto& matched : outcome.matched) stats_.record_match(matched.id);

    if (!outcome.unevaluated.empty()) {
        const std::string ids = fmt::format("{}", fmt::join(outcome.unevaluated, ", "));
        logging::warn(PER_FILE_LOG_TARGET, "Signatures {} could not be evaluated on {}: the match limit was reached",
                      ids, utils::quoted(path));
        // With no match to act on, the file cannot be called clean and counts as an error. If
        // something did match, cleaning goes on and the unevaluated signatures are reported after
        // the write.
        if (outcome.matched.empty()) {
            report_.add_entry(entry(path, 4, fmt::format("{}{}", MATCH_LIMIT_REASON, ids)));
            ++stats_.errored;
            return {};
        }
    }
    if (outcome.matched.empty()) {
        // Code 6 records that a signature matched without changing the text. A file with no match
        // at all gets an entry only under forcibly_cleanup.
        if (outcome.matched_unchanged)
            report_.add_entry(entry(path, 6, {}));
        else if (config_.forcibly_cleanup)
            report_.add_entry(entry(path, 4, "not_cleanedup"));
        ++stats_.skipped;
        return {};
    }
    // Must come before the conversion below, which dereferences the content.
    if (outcome.whitespace_only || !outcome.content) {
        delete_file_with_signatures(target, path, outcome.matched);
        return {};
    }

    // UTF-8 text was cleaned as it was read, byte-order mark included: only other
    // encodings are converted back.
    const std::string bytes = text_encoding == encoding::TextEncoding::Utf8
                                  ? std::move(*outcome.content)
                                  : encoding::from_utf8(*outcome.content, text_encoding, content);
    // Both stay unset in test mode, since no new content exists to describe.
    std::optional<std::string> hash_after;
    std::optional<std::int64_t> mtime_after;
    if (!config_.test) {
        if (auto written = replace_content(target, bytes); !written) {
            if (report_refused_change(target, path, written.error())) return {};
            logging::warn(PER_FILE_LOG_TARGET, "Write failed for {}: {}", utils::quoted(path),
                          written.error().to_string());
            // One entry stands for the whole failed write, under the first matched id. The list
            // cannot be empty here, as that case returned above.
            auto failed = entry(path, 3, outcome.matched.front().id);
            populate_report_stats(failed, state.mtime, current_mtime(target, state.mtime), state.hash,
                                  current_hash(target, state.hash));
            report_.add_entry(std::move(failed));
            ++stats_.errored;
            return {};
        }
        // The bytes just written, and the time of the file that holds them as its own
        // descriptor showed it; the time only in a report that carries the hashes too.
        if (config_.report_hashes) {
            hash_after = utils::sha256_hex(bytes);
            const auto* regular = std::get_if<file::RegularFile>(&target.target);
            if (config_.extended_report && regular != nullptr && regular->opened && regular->opened->replaced)
                mtime_after = regular->opened->replaced->mtime.tv_sec;
        }
    }
    // Each match gets its own entry, but all carry the same hashes and times because the file was
    // written once: three matches give three entries and one cleaned file.
    for (const auto& matched : outcome.matched) {
        auto edited = entry(path, 0, matched.id);
        edited.d = 0;
        edited.t = signatures::sig_type_number(matched.sig_type);
        populate_report_stats(edited, state.mtime, mtime_after, state.hash, hash_after);
        report_.add_entry(std::move(edited));
    }
    // What was removed stays removed (the copy holds the file as found), but a file a
    // signature still matches, or one a signature could not be evaluated on, is not
    // clean.
    if (outcome.still_matching.empty() && outcome.unevaluated.empty()) {
        ++stats_.cleaned;
        return {};
    }
    // These entries come in addition to the code 0 ones above, so one file can be reported both as
    // edited and as not fully cleaned.
    if (!outcome.unevaluated.empty()) {
        const std::string ids = fmt::format("{}", fmt::join(outcome.unevaluated, ", "));
        report_.add_entry(entry(path, 4, fmt::format("{}{}", MATCH_LIMIT_REASON, ids)));
    }
    if (!outcome.still_matching.empty()) {
        const std::string ids = fmt::format("{}", fmt::join(outcome.still_matching, ", "));
        logging::warn(PER_FILE_LOG_TARGET, "Signatures {} still match {} after cleaning: not fully cleaned", ids,
                      utils::quoted(path));
        report_.add_entry(entry(path, 4, fmt::format("{}{}", STILL_MATCHES_REASON, ids)));
    }
    // Raised once for the file, even when both lists gave an entry.
    ++stats_.errored;
    return {};
}

// Deletes for a single reason, a verdict or the ELF check, where code goes into the entry's d
// field. When the operation gives none, the failure has already been reported and counted.
void Purivo::delete_file(file::FileHandle& target, const std::string& path, std::uint8_t code,
                         const std::string& reason) {
    const auto removed = execute_delete_operation(target, path, code, reason);
    if (!removed) return;
    auto [hash_after, mtime_after] = post_delete_hash_and_mtime(target, *removed);
    auto done = entry(path, 0, reason);
    done.d = code;
    populate_report_stats(done, target.state().mtime, mtime_after, target.state().hash, std::move(hash_after));
    report_.add_entry(std::move(done));
    ++stats_.deleted;
}

// Performs the deletion for both delete paths. It returns how the content was removed, or none
// after reporting the failure itself, so callers write only the success entries.
std::optional<file::Removed> Purivo::execute_delete_operation(file::FileHandle& target, const std::string& path,
                                                             std::uint8_t code, const std::string& reason) {
    // Test mode hands back a default value, so callers go on to report and count the deletion as
    // they would a real one.
    if (config_.test) return file::Removed{};
    // Code 7 is passed only for ELF files, so they alone ask for a forced removal; other deletions
    // follow the soft setting.
    auto removed = remove_content(target, code == 7);
    if (removed) return *removed;
    if (report_refused_change(target, path, removed.error())) return std::nullopt;
    logging::debug(PER_FILE_LOG_TARGET, "Delete/truncate failed for {}: {}", utils::quoted(path),
                   removed.error().to_string());
    const file::FileState& state = target.state();
    auto failed = entry(path, 3, reason);
    populate_report_stats(failed, state.mtime, current_mtime(target, state.mtime), state.hash,
                          current_hash(target, state.hash));
    report_.add_entry(std::move(failed));
    ++stats_.errored;
    return std::nullopt;
}

// Gives the hash and time to report after a deletion, each left unset when its option is off.
// There are three cases: test mode, a file unlinked, and a file emptied but kept.
std::pair<std::optional<std::string>, std::optional<std::int64_t>> Purivo::post_delete_hash_and_mtime(
    const file::FileHandle& target, const file::Removed& removed) const {
    std::optional<std::string> hash;
    std::optional<std::int64_t> mtime;
    const file::FileState& state = target.state();
    if (config_.test) {
        // Nothing was changed in test mode, so the values from before are reported as the values
        // after.
        if (config_.report_hashes) hash = state.hash;
        if (config_.extended_report) mtime = state.mtime;
    } else if (removed.how == file::Removal::Unlinked) {
        // No file remains, which the report shows as an empty hash and a time of 0.
        if (config_.report_hashes) hash = std::string();
        if (config_.extended_report) mtime = 0;
    } else {
        // Emptied through its descriptor, whatever its name holds by now: the digest of
        // no bytes, and the time the truncation gave it (as with `--soft`).
        if (config_.report_hashes) hash = utils::sha256_hex({});
        if (config_.extended_report) mtime = removed.after.mtime.tv_sec;
    }
    return {std::move(hash), mtime};
}

// Deletes a file that cleaning left blank and decides which matches get the credit. The matched
// list must not be empty, since its first id names the file if the deletion fails.
void Purivo::delete_file_with_signatures(file::FileHandle& target, const std::string& path,
                                         const std::vector<clean::MatchedSignature>& matched) {
    std::vector<clean::MatchedSignature> deciding = matched;
    const auto alone = std::ranges::find_if(matched, [](const clean::MatchedSignature& m) {
        return m.emptied && signatures::is_detect(m.sig_type);
    });
    // A detection that emptied the file is enough by itself, so only it is reported: an edit
    // followed by a raw detection that emptied the file gives one entry, with d = 2.
    if (alone != matched.end()) deciding = {*alone};
    std::uint8_t code = 1;
    // The code comes from the first signature that emptied the file. It stays 1 when none did so
    // alone, as when several edits together left only blanks.
    if (const auto first = std::ranges::find_if(deciding, &clean::MatchedSignature::emptied); first != deciding.end())
        code = deletion_code(first->sig_type);

    const auto removed = execute_delete_operation(target, path, code, matched.front().id);
    if (!removed) return;
    auto [hash_after, mtime_after] = post_delete_hash_and_mtime(target, *removed);
    const file::FileState& state = target.state();
    for (const auto& signature : deciding) {
        auto done = entry(path, 0, signature.id);
        // A signature that emptied the file carries its deletion code; one that only removed a
        // part is listed as an edit, with d = 0 and its type number.
        if (signature.emptied) {
            done.d = deletion_code(signature.sig_type);
        } else {
            done.d = 0;
            done.t = signatures::sig_type_number(signature.sig_type);
        }
        populate_report_stats(done, state.mtime, mtime_after, state.hash, hash_after);
        report_.add_entry(std::move(done));
    }
    // Counted once per file, however many entries the loop added.
    ++stats_.deleted;
}

}  // namespace purivo
