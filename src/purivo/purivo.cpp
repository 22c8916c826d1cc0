/*
 * Takes a list of paths through one cleanup run and turns the outcome into reports, counts and a
 * result. create() settles the signature source, the backup directory and the cloud clients first,
 * so a failed setup gives an error and no instance. run() puts forced paths before listed ones,
 * asks the cloud clients, loads signatures if some path needs them, and hands one entry at a time
 * to process_one(). What that step adds to report_ is then completed with rescan values and
 * streamed. The free functions at the end read the cloud token, decode option output, switch the
 * user and word the closing line.
 */
#include "purivo/purivo.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "filters/filters.hpp"
#include "base/logging.hpp"
#include "purivo/input.hpp"
#include "purivo/progress.hpp"
#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo {

namespace {

constexpr std::string_view LOG_TARGET = "purivo";

// The cleaner's blanks: tab, line feed, form feed, carriage return and space.
std::string_view trim_blanks(std::string_view text) {
    // A vertical tab or a Unicode space is not in this set and stays in the text. The result is a
    // view into the argument, so the callers copy it into a string before they return it.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<Purivo, utils::Error> Purivo::create(config::PurivoConfig config, PurivoHooks test_hooks) {
    std::filesystem::path signature_path;
    // A base64 set in the configuration replaces both kinds of database path, so nothing is
    // resolved for it. An external path is taken as it stands; whether it loads shows only in
    // ensure_signatures().
    if (!config.signature_b64) {
        if (config.db_location != "external") {
            auto internal = signatures::resolve_internal_db_path(config.environment.build_path);
            if (!internal) return std::unexpected(std::move(internal.error()));
            signature_path = std::move(*internal);
        } else {
            signature_path = config.db_path;
        }
    }
    std::optional<backup::BackupManager> backups;
    // A dry run makes no backup directory, nor touches an existing one.
    if (!config.nobackup && !config.test) {
        auto made = backup::BackupManager::create(config.backup_dir);
        if (!made) return std::unexpected(std::move(made.error()));
        backups = std::move(*made);
    }
    std::optional<cloud_cas::CasClient> cas;
    if (config.cas_enabled) cas = cloud_cas::CasClient::create(config.debug_ca.value_or(std::string(cloud_cas::DEFAULT_BASE_URL)));
    std::optional<cloud_clean::CloudAvClient> cloudav;
    if (config.cloudav_enabled) {
        auto token = config.token ? config.token : read_cloud_token(config.environment.cloud_token);
        // Without a token cloudav stays empty, and the run goes on without this client instead of
        // failing.
        if (token) {
            // A refused download reads the token again, the same way.
            cloud_clean::CloudAvHooks hooks{.read_token = [env_token = config.environment.cloud_token] {
                return read_cloud_token(env_token);
            }};
            cloudav = cloud_clean::CloudAvClient::create(
                config.debug_ca.value_or(std::string(cloud_clean::DEFAULT_BASE_URL)), std::move(*token),
                std::move(hooks));
        }
    }
    // Whatever reads config has to stand above this line, which moves it away. The token hook can
    // still run later because it captured its own copy of the environment token.
    Purivo cleaner(std::move(config), std::move(signature_path));
    cleaner.backup_ = std::move(backups);
    cleaner.cas_ = std::move(cas);
    cleaner.cloudav_ = std::move(cloudav);
    cleaner.hooks_ = std::move(test_hooks);
    return cleaner;
}

// Loads the set at most once per instance. Success and failure are both remembered, so later calls
// return at once with the same verdict, and run() reads signatures_failed_ to tell an unusable set
// from trouble with a single file.
std::expected<void, utils::Error> Purivo::ensure_signatures() {
    if (signatures_loaded_) return {};
    if (signatures_failed_) return std::unexpected(utils::Error("the signature set is unavailable: an earlier load failed"));
    const auto fail = [this](utils::Error error) -> std::expected<void, utils::Error> {
        signatures_failed_ = true;
        logging::error(LOG_TARGET, "Failed to load the signature set from {}: {}", utils::quoted_path(signature_path_),
                       error.to_string());
        return std::unexpected(std::move(error));
    };
    auto set = config_.signature_b64 ? signatures::load_from_base64(*config_.signature_b64, config_.standard_only)
                                     : signatures::load_signatures(signature_path_, config_.standard_only);
    if (!set) return fail(std::move(set.error()));
    signatures_ = std::move(*set);
    report_.set_db_version(signatures_.version);
    // The patterns come from the same source as the set, because rescan_value() looks up a
    // pattern's key in signatures_. If they cannot be loaded, the whole load counts as failed,
    // even though signatures_ is already filled.
    if (config_.rescan) {
        auto patterns = config_.signature_b64 ? signatures::load_rescan_patterns_from_base64(*config_.signature_b64)
                                              : signatures::load_rescan_patterns(signature_path_);
        if (!patterns) return fail(std::move(patterns.error()));
        rescan_patterns_ = std::move(*patterns);
    }
    std::tie(black_urls_, white_urls_) = black_urls::load_url_dbs_from_avdb_dir(signature_path_);
    // Set last, so that the flag is true only when every step above has gone through.
    signatures_loaded_ = true;
    return {};
}

// Turns the optional black list into work entries and fills force_clean_ with the same paths,
// which run() uses to drop listed duplicates. No configured list gives an empty vector; a list
// that cannot be read gives an error, which ends the run.
std::expected<std::vector<input::InputEntry>, utils::Error> Purivo::load_force_clean() {
    std::vector<input::InputEntry> entries;
    if (!config_.black_list) return entries;
    const std::string& list_path = *config_.black_list;
    auto text = utils::read_file(list_path);
    if (!text)
        return std::unexpected(utils::Error(utils::os_error_text(text.error()))
                                   .context(fmt::format("Failed to read blacklist file: {}", utils::quoted(list_path))));
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // The npos case needs its own branch: npos + 1 wraps to 0, which would leave rest
        // unchanged and the loop without an end. For "/a\n/b" the lines are "/a" and "/b", the
        // second one without a newline.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utils::trim_unicode_whitespace(line);
        if (line.empty()) continue;
        std::string path;
        if (config_.input_b64_encoded) {
            auto decoded = utils::base64::decode_strict(line);
            // Each line is decoded by itself, so a bad one is dropped without affecting its
            // neighbours.
            if (!decoded || !utils::is_valid_utf8(*decoded)) continue;
            path = std::move(*decoded);
        } else {
            if (!utils::is_valid_utf8(line)) continue;
            path = std::string(line);
        }
        // Decoded bytes may contain a NUL, at which C calls would stop reading and so act on a
        // shorter, different path.
        if (path.empty() || path.find('\0') != std::string::npos) continue;
        // Whether the name is there, looked up without following anything: what it
        // is, and whether it may be cleaned, is decided when it is taken up.
        if (!config_.forcibly_cleanup) {
            auto seen = file::stat_leaf_no_follow(path);
            // Only a name that is certainly absent is dropped. Any other lookup error, such as a
            // denied permission, keeps the entry, and process_entry() settles its outcome. Under
            // forcibly_cleanup missing names stay as well, since they get report entries there.
            if (!seen && seen.error().code == std::errc::no_such_file_or_directory) continue;
        }
        // The set takes a copy, so path can still be moved on the next line. A repeated path keeps
        // its first place in the list.
        if (!force_clean_.insert(path).second) continue;
        entries.push_back({std::move(path), 0});
    }
    logging::info(LOG_TARGET, "Loaded {} blacklisted files from {}", entries.size(), utils::quoted(list_path));
    return entries;
}

std::expected<PurivoResult, utils::Error> Purivo::run() {
    const auto started = std::chrono::steady_clock::now();
    // The mask belongs to the whole process and applies to files created from here on, the reports
    // among them.
    if (!config_.do_not_use_umask) ::umask(RUN_UMASK);

    // Read before the input, so that force_clean_ is complete when listed duplicates are filtered
    // out below.
    auto forced = load_force_clean();
    if (!forced) return std::unexpected(std::move(forced.error()));

    logging::info(LOG_TARGET, "Loading file list...");
    auto listed = input::load_input(config_.input_path, config_.input_format, config_.input_b64_encoded);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<input::InputEntry> work = std::move(*forced);
    if (!work.empty()) {
        logging::info(LOG_TARGET, "Prepending {} blacklisted files", work.size());
        for (auto& item : *listed) {
            // Forced /a and /b with listed /b and /c give /a, /b, /c. A path repeated within the
            // input is not looked for here; process_entry() catches it by the file's identity key.
            if (!force_clean_.contains(item.path)) work.push_back(std::move(item));
        }
    } else {
        work = std::move(*listed);
    }
    logging::info(LOG_TARGET, "Loaded {} files to process", work.size());
    progress::ProgressWriter progress(config_.progress_path, work.size());

    if (cas_ || cloudav_) {
        std::vector<std::string> paths;
        paths.reserve(work.size());
        for (const auto& item : work) paths.push_back(item.path);
        // The whole list is looked up in one call before any file is cleaned. A client that is not
        // in use is passed as a null pointer.
        cloud_states_ = cloud_preprocess(paths, config_.max_file_size, cas_ ? &*cas_ : nullptr,
                                         cloudav_ ? &*cloudav_ : nullptr);
    }
    if (!cas_) {
        // Has to follow the lookup above, which assigns the whole map and would wipe marks made
        // earlier. The subscript creates a state for a path that has none yet.
        for (const auto& path : force_clean_) cloud_states_[path].black = true;
    }

    // Loaded before the first file that needs them rather than on it, so that a
    // broken set ends the run before anything is touched.
    const bool needs_signatures = std::ranges::any_of(work, [this](const input::InputEntry& item) {
        if (force_clean_.contains(item.path)) return false;
        const auto it = cloud_states_.find(item.path);
        // A path with no state, or with a state that is neither black nor clean, has to be judged
        // by the local signatures. If one path is black and the other has a clean hash, nothing is
        // loaded; a third path without a state makes the load necessary.
        return it == cloud_states_.end() || (!it->second.black && !it->second.clean_hash);
    });
    if (needs_signatures) {
        if (auto loaded = ensure_signatures(); !loaded) return std::unexpected(std::move(loaded.error()));
    }

    // Opened ahead of the loop, so a CSV path that cannot be opened stops the run before the first
    // file is processed.
    if (config_.csv_result) {
        if (auto opened = report_.open_csv_stream(*config_.csv_result); !opened)
            return std::unexpected(std::move(opened.error()));
    }

    std::uint64_t position = 0;
    for (const auto& item : work) {
        ++position;
        ++stats_.processed;
        // Marks where this path's entries will begin. With 5 entries before and 7 after, indexes 5
        // and 6 belong to the path; a duplicate adds none, and the block below is then skipped.
        const std::size_t first_entry = report_.entries().size();
        progress.update(item.path, position, stats_.cleaned, stats_.skipped, stats_.skipped_system_owned);
        if (auto done = process_one(item); !done) {
            // Without signatures the files that follow could not be judged either, so this failure
            // ends the run. Any other error counts against the one file, and the loop goes on.
            if (signatures_failed_) return std::unexpected(utils::Error("cleanup aborted: no signature set"));
            logging::debug(LOG_TARGET, "Error processing {}: {}", utils::quoted(item.path), done.error().to_string());
            ++stats_.errored;
        }
        if (report_.entries().size() > first_entry) {
            // Comes before streaming, because rows sent out earlier would lack their r values.
            set_rescan_values(first_entry, item.path);
            if (auto streamed = report_.stream_pending(); !streamed)
                logging::warn(LOG_TARGET, "Failed to append to the CSV report: {}", streamed.error().to_string());
        }
    }

    // Taken before the reports and the archive are written, so the JSON report and the log line
    // give the same time, and neither includes that work.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Every change is made by now: a report that cannot be written still fails the
    // run, but only after the archive of the copies exists.
    std::optional<utils::Error> report_failure;
    if (config_.json_result) {
        if (auto written = report_.write_json(*config_.json_result, elapsed); !written)
            report_failure = std::move(written.error());
    }
    // Skipped after a JSON failure, so the error returned at the end is the first one met.
    if (config_.csv_result && !report_failure) {
        if (auto written = report_.write_csv(*config_.csv_result); !written)
            report_failure = std::move(written.error());
    }
    // An archive that cannot be made is only logged, and the run can still succeed. In a dry run
    // backup_ is empty, since create() makes no manager then.
    if (backup_ && !backup_->backed_up.empty()) {
        if (auto zipped = backup_->create_zip(); !zipped)
            logging::warn(LOG_TARGET, "Failed to create backup ZIP: {}", zipped.error().to_string());
    }
    // Returning here leaves the progress file in place; it is removed only when the reports were
    // written.
    if (report_failure) return std::unexpected(std::move(*report_failure));
    progress.cleanup();
    stats_.print_summary();
    logging::info(LOG_TARGET, "Cleanup completed in {:.2f}s", elapsed);

    PurivoResult result;
    result.cleaned = stats_.cleaned;
    result.deleted = stats_.deleted;
    result.errors = stats_.errored;
    result.skipped = stats_.skipped;
    result.skipped_system_owned = stats_.skipped_system_owned;
    // Counts work entries rather than distinct files, so duplicates and skipped paths are
    // included.
    result.total_files = work.size();
    return result;
}

std::expected<void, utils::Error> Purivo::process_one(const input::InputEntry& item) {
    try {
        return process_entry(item);
    } catch (const std::bad_alloc&) {
        // One file too large to clean in the memory there is must not end the run;
        // unwinding has freed what its cleaning held.
        logging::warn(LOG_TARGET, "Not enough memory to clean {}; left unchanged", utils::quoted(item.path));
        report_.add_entry(entry(item.path, 2, std::string(OUT_OF_MEMORY_REASON)));
        // The error is counted here and success is returned. An error result would make run()
        // count the same file a second time.
        ++stats_.errored;
        return {};
    }
}

// Runs the checks from the cheapest to those that need an open file: the name, existence,
// ownership, then identity. A file reaches process_opened() only after passing all of them, and
// the ones turned away have been counted by the time an empty result is returned, or are counted
// by run() when an error is.
std::expected<void, utils::Error> Purivo::process_entry(const input::InputEntry& item) {
    const std::string& p = item.path;
    if (file::has_parent_component(p)) {
        report_parent_component(p);
        return {};
    }
    auto target = file::FileHandle::create(p);
    // One cap for every read of a crontab, its backup's included, whether or not it is
    // read for cleaning.
    if (auto* cron = std::get_if<file::CrontabFile>(&target.target))
        cron->read_cap = std::max(config_.max_file_size, file::CRONTAB_MIN_READ_CAP);
    // Without following anything: a name that is a symbolic link is missing.
    if (!target.exists()) {
        // Without forcibly_cleanup a missing name only raises the skip count. With it, a crontab
        // is reported with code 4 and any other path with code 5, which set_rescan_values() treats
        // differently.
        if (config_.forcibly_cleanup && target.is_crontab()) {
            report_.add_entry(entry(p, 4, "not_cleanedup"));
        } else if (config_.forcibly_cleanup) {
            auto missing = entry(p, 5, "not_exists");
            // What the name itself shows, a link's own time: nothing of a link's target.
            std::int64_t mtime = 0;
            // Looked up only for an extended report, the one case in which populate_report_stats()
            // keeps the times. If the lookup fails, the time stays 0.
            if (config_.extended_report) {
                if (auto seen = file::stat_leaf_no_follow(p)) mtime = seen->mtime.tv_sec;
            }
            populate_report_stats(missing, mtime, mtime, std::string(), std::string());
            report_.add_entry(std::move(missing));
        }
        ++stats_.skipped;
        return {};
    }

    // Bound before collect_stat() runs, so the uid and mtime read further down are the ones that
    // call fills in.
    const file::FileState& state = target.state();
    if (auto stated = target.collect_stat(); !stated) {
        report_unreadable(p, state, stated.error());
        return {};
    }
    if (filters::is_system_owned_for_cleanup(p, state.uid, config_.uid_min)) {
        logging::warn(LOG_TARGET, "Refusing to clean system-owned file (uid {} < UID_MIN {}): {}", state.uid,
                      config_.uid_min, utils::quoted(p));
        auto refused = entry(p, 7, "system_owner");
        // Nothing has been changed, so the same time serves as before and after.
        populate_report_stats(refused, state.mtime, state.mtime, std::string(), std::string());
        report_.add_entry(std::move(refused));
        ++stats_.skipped;
        // Such a file raises both counters: it is part of skipped, not an addition to it, and
        // completion_line() words it that way.
        ++stats_.skipped_system_owned;
        return {};
    }
    // Opened once, without following links and checked against what the owner rule
    // saw: everything after this reads and changes that file and no other.
    if (auto opened = target.open(); !opened) {
        report_unreadable(p, state, opened.error());
        return {};
    }
    auto key = target.identity_key();
    // An error returned from here on the way to cleaning is logged and counted by run(), without
    // an entry being added to the report at this point.
    if (!key) return std::unexpected(std::move(key.error()));
    // The key is recorded before cleaning starts. A second name that leads to the same key is
    // therefore skipped even when the first attempt failed, and a file is not cleaned twice in one
    // run.
    if (!handled_.insert(std::move(*key)).second) {
        logging::info(LOG_TARGET, "{} names a file already handled in this run; skipped", utils::quoted(p));
        ++stats_.skipped;
        return {};
    }
    if (auto stated = target.collect_dir_stat(); !stated) return std::unexpected(std::move(stated.error()));
    return process_opened(target, p);
}

void Purivo::report_parent_component(const std::string& path) {
    logging::warn(LOG_TARGET, "Refusing to clean {}: the path has a \"..\" component, which is never followed",
                  utils::quoted(path));
    auto refused = entry(path, 2, std::string(PARENT_COMPONENT_REASON));
    // The path was refused on its text alone, without any lookup, so there is no real time to give
    // and 0 stands for both.
    populate_report_stats(refused, 0, 0, std::string(), std::string());
    report_.add_entry(std::move(refused));
    ++stats_.errored;
}

// Finishes setting up the open handle. The hooks and the mode flag must be in place before
// process_file_elevated(), which works on this same handle.
std::expected<void, utils::Error> Purivo::process_opened(file::FileHandle& target, const std::string& path) {
    // No mode is raised here: the file layer raises what one operation needs, where
    // the running user lacks it, for that operation alone. A dry run raises nothing,
    // not even for a moment.
    if (auto* regular = std::get_if<file::RegularFile>(&target.target)) regular->hooks = file_hooks_;
    if (config_.test) target.state().keep_modes = true;
    return process_file_elevated(target, path);
}

// Fills r in the entries one path added, from first_entry to the end. It has to run after the
// cleaning, because the rescan judges the file as it was left.
void Purivo::set_rescan_values(std::size_t first_entry, const std::string& path) {
    const std::span<report::CleanupEntry> added = report_.entries_since(first_entry);
    if (config_.report_hashes) {
        // This -1 remains where no rescan follows, as in a dry run; otherwise the code below
        // overwrites it.
        for (auto& e : added) e.r = -1;
    }
    // When every entry is a refusal with code 7, the file is not read again.
    const bool any_but_refusal = std::ranges::any_of(added, [](const report::CleanupEntry& e) { return e.e != 7; });
    if (any_but_refusal && config_.rescan && !config_.test) {
        const bool replaced = std::ranges::any_of(
            added, [](const report::CleanupEntry& e) { return e.e == 0 && e.d && *e.d != 0; });
        // An entry with code 0 and a nonzero d settles the value as 0 without a rescan. The
        // entry's own code can still override v: beside such an entry, one with code 3 and s "cld"
        // gets 1, while code 4 gets the 0.
        const std::int32_t v = replaced ? 0 : rescan_value(path);
        for (auto& e : added) {
            if (e.e == 1 || e.e == 2 || e.e == 7)
                e.r = 1;
            else if (e.e == 5)
                e.r = 0;
            else if (e.e == 3)
                e.r = e.s == "cld" || e.s == "SMW-HEUR-ELF" ? 1 : v;
            else
                e.r = v;
        }
    }
    // Repeats the value for code 7 because the block above is passed over for a path with refusals
    // alone and for a dry run, where the entry would otherwise keep -1 or no value.
    if (config_.report_hashes || (config_.rescan && !config_.test)) {
        for (auto& e : added) {
            if (e.e == 7) e.r = 1;
        }
    }
}

// Gives 0 when no pattern matches, 2 when the matching pattern's key is in skipped_advanced, and 1
// for any other match. A file that cannot be judged, because the signatures are unavailable or it
// is missing or unreadable, also gives 1, so it is not taken for a file without matches.
std::int32_t Purivo::rescan_value(const std::string& path) {
    if (!ensure_signatures()) return 1;
    auto target = file::FileHandle::create(path);
    if (!target.exists()) return 1;
    auto content = target.read(config_.max_file_size);
    if (!content) return 1;
    if (!rescan_patterns_) return 0;
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    // Returns the first pattern that matches, so where several match, their order decides between
    // 1 and 2. A match attempt that ends in an error counts as no match, and the next pattern is
    // tried.
    const auto first_match = [&](std::string_view subject) -> const signatures::RescanPattern* {
        for (const auto& pattern : *rescan_patterns_) {
            auto hit = pattern.pattern->is_match(ctx, subject);
            if (hit && *hit) return &pattern;
        }
        return nullptr;
    };
    const std::string view = views::php_tokenizer::PhpTokenizer::normalize_for_scanning(*content);
    const signatures::RescanPattern* found = first_match(view);
    // The raw content gets a pass of its own only if normalizing changed it; otherwise the same
    // bytes would be scanned twice.
    if (!found && view != *content) found = first_match(*content);
    if (!found) return 0;
    return signatures_.skipped_advanced.contains(found->key) ? 2 : 1;
}

report::CleanupEntry Purivo::entry(const std::string& path, std::uint8_t e, std::string s) const {
    report::CleanupEntry out;
    out.f = path;
    out.e = e;
    out.s = std::move(s);
    return out;
}

void Purivo::populate_report_stats(report::CleanupEntry& entry, std::int64_t mtime_before,
                                   std::optional<std::int64_t> mtime_after, std::optional<std::string> hash_before,
                                   std::optional<std::string> hash_after) const {
    // Times and hashes have separate switches. One that is off leaves its fields untouched, so
    // callers can pass their values without checking the configuration.
    if (config_.extended_report) {
        entry.mb = mtime_before;
        entry.ma = mtime_after;
    }
    if (config_.report_hashes) {
        entry.hb = std::move(hash_before);
        entry.ha = std::move(hash_after);
    }
}

std::optional<std::string> read_cloud_token_from(const std::optional<std::string>& env_token,
                                                 const std::filesystem::path& token_file) {
    if (env_token) {
        const std::string_view token = trim_blanks(*env_token);
        // An environment value of " abc\n" gives "abc"; one made of blanks alone falls through to
        // the file.
        if (!token.empty()) return std::string(token);
    }
    auto text = utils::read_file(token_file);
    if (!text || !utils::is_valid_utf8(*text)) {
        const std::string why = text ? std::string("stream did not contain valid UTF-8")
                                     : utils::os_error_text(text.error());
        logging::debug(LOG_TARGET, "Failed to read token file {}: {}", utils::quoted_path(token_file), why);
        return std::nullopt;
    }
    const std::string_view token = trim_blanks(*text);
    // An empty file is logged as a warning and an unreadable one only at debug level. Both give no
    // token, which in create() means no CloudAV client.
    if (token.empty()) {
        logging::warn(LOG_TARGET, "Token file is empty: {}", utils::quoted_path(token_file));
        return std::nullopt;
    }
    return std::string(token);
}

std::expected<std::string, std::string> decode_option_output(const std::filesystem::path& file) {
    auto text = utils::read_file(file);
    if (!text) return std::unexpected(utils::os_error_text(text.error()));
    if (!utils::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // Whitespace is stripped first and the result is then normalized. Both steps see only text
    // that passed the UTF-8 check above.
    return views::normalize::normalize_php_content(views::normalize::strip_php_whitespace(*text));
}

// Nothing is cached, so the download hook set up in create() picks up a token file that has
// changed since the first read.
std::optional<std::string> read_cloud_token(const std::optional<std::string>& env_token) {
    return read_cloud_token_from(env_token, std::string(TOKEN_FILE_PATH));
}

// Sets the supplementary groups, then the group, then the user. The first two need the privilege
// that setuid() gives up, so the user id must change last. A failure part of the way leaves the
// earlier changes in force, so a caller must not carry on as if nothing had happened.
std::expected<void, std::string> switch_user(std::string_view username) {
    const std::string name(username);
    // c_str() would end at an embedded NUL, and the lookup could then find a different, shorter
    // user name.
    if (name.find('\0') != std::string::npos) return std::unexpected(fmt::format("Invalid username: {}", username));

    struct passwd entry{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    // For an unknown name getpwnam_r() can return 0 and leave found null, so the return value
    // alone does not show that a user was found.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::unexpected(fmt::format("User not found: {}", username));
    const uid_t uid = entry.pw_uid;
    const gid_t gid = entry.pw_gid;

    if (::initgroups(name.c_str(), gid) != 0)
        return std::unexpected(fmt::format("Failed to initgroups for {}", username));
    if (::setgid(gid) != 0) return std::unexpected(fmt::format("Failed to setgid({})", gid));
    if (::setuid(uid) != 0) return std::unexpected(fmt::format("Failed to setuid({})", uid));
    // The effective ids too: a drop that left either at its old value could regain it.
    if (::getuid() != uid || ::getgid() != gid || ::geteuid() != uid || ::getegid() != gid)
        return std::unexpected(fmt::format("Privilege drop verification failed for {}", username));
    logging::info(LOG_TARGET, "Switched to user {}", username);
    return {};
}

std::string completion_line(const PurivoResult& result, bool dry_run) {
    if (dry_run)
        return fmt::format("Dry run completed: {} files would be cleaned, {} deleted", result.cleaned,
                           result.deleted);
    // With 5 skipped, 2 of them system-owned, the line reads "5 skipped (2 system-owned, manual
    // cleanup required)"; with none the bracket is left out.
    const std::string suffix = result.skipped_system_owned != 0
                                   ? fmt::format(" ({} system-owned, manual cleanup required)",
                                                 result.skipped_system_owned)
                                   : std::string();
    return fmt::format("Cleanup completed: {} cleaned, {} deleted, {} skipped{}, {} errors", result.cleaned,
                       result.deleted, result.skipped, suffix, result.errors);
}

}  // namespace purivo
