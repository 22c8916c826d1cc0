#pragma once
// purivo: the cleaner. The program entry (purivox/main.cpp) parses the command line
// (cli), builds the configuration (config), installs logging, optionally switches to
// another user and then hands the configuration to `Purivo`, which owns the whole run
// on the "purivo-main" worker thread.
//
// A run takes the force-clean list and the input list, asks the cloud services about
// every file's content, then decides per file: patch, known clean, clean copy, cloud
// verdict deletion, ELF deletion, size cap, or cleaning by signatures and black-URL
// removal. A verdict is only acted on while the file still has the content it was
// given for; every change is backed up first and goes through the safe file layer.
//
// Nothing here is shared between threads: `Purivo` is used by the worker alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "purivo/backup.hpp"
#include "purivo/black_urls.hpp"
#include "purivo/clean.hpp"
#include "purivo/cloud_cas.hpp"
#include "purivo/cloud_clean.hpp"
#include "purivo/cloud_preprocess.hpp"
#include "purivo/config.hpp"
#include "purivo/file.hpp"
#include "purivo/input.hpp"
#include "purivo/report.hpp"
#include "purivo/signatures.hpp"
#include "purivo/stats.hpp"
#include "utils/error.hpp"

namespace purivo {

inline constexpr std::string_view TOKEN_FILE_PATH = "/var/vardexpro/vxid-token";
inline constexpr std::string_view WORKER_THREAD_NAME = "purivo-main";
inline constexpr std::size_t WORKER_STACK_BYTES = 256u << 20;
// The process umask a cleaning run sets, unless told not to.
inline constexpr std::uint32_t RUN_UMASK = 0027;
// The reason of a file left alone because cleaning it would run out of memory.
inline constexpr std::string_view OUT_OF_MEMORY_REASON = "not cleaned: out of memory";
// The reason of a listed path refused for a ".." component, which is never followed.
inline constexpr std::string_view PARENT_COMPONENT_REASON = "not cleaned: path has a \"..\" component";

struct PurivoResult {
    std::uint64_t cleaned = 0;
    std::uint64_t deleted = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
    std::uint64_t skipped_system_owned = 0;
    std::uint64_t total_files = 0;
};

// Test seam: called at named points of one listed file's work, with its path text.
struct PurivoHooks {
    // Just before a listed file is changed (backed up and rewritten, truncated or
    // removed), once its content is read where it is read: a test may swap the name
    // there, and a failure returned is taken as the change's result without making it.
    std::function<std::optional<file::ChangeError>(const std::string& path)> before_change;
    // Once that change was made, refused or failed, before its entries are added.
    std::function<void(const std::string& path)> after_change;
};

class Purivo {
public:
    static std::expected<Purivo, utils::Error> create(config::PurivoConfig config, PurivoHooks hooks = {});

    // The whole pass over the list.
    std::expected<PurivoResult, utils::Error> run();

    // Loads the cleaning signatures (and the rescan patterns when asked for) once; a
    // failed load is not retried and makes every later call fail.
    std::expected<void, utils::Error> ensure_signatures();
    const signatures::SignatureSet& signature_set() const { return signatures_; }

    const config::PurivoConfig& config() const { return config_; }
    const report::PurivoReport& report() const { return report_; }
    const stats::PurivoStats& stats() const { return stats_; }
    // Test seam: the hooks every regular file of the run is given once it is opened.
    void set_file_hooks(file::FileHooks hooks) { file_hooks_ = std::move(hooks); }

    // Decides and carries out what happens to one target that exists and may be
    // changed by the owner rule. Fails only when the signature set cannot be had.
    std::expected<void, utils::Error> process_file_elevated(file::FileHandle& target, const std::string& path);

private:
    Purivo(config::PurivoConfig config, std::filesystem::path signature_path)
        : config_(std::move(config)),
          signature_path_(std::move(signature_path)),
          report_(config_.db_location, config_.extended_report, config_.report_hashes) {}

    std::expected<std::vector<input::InputEntry>, utils::Error> load_force_clean();
    // One work-list entry; a file that runs the process out of memory is reported.
    std::expected<void, utils::Error> process_one(const input::InputEntry& entry);
    std::expected<void, utils::Error> process_entry(const input::InputEntry& entry);
    void set_rescan_values(std::size_t first_entry, const std::string& path);
    std::int32_t rescan_value(const std::string& path);

    // True while the file still holds the content the cloud answers were given for;
    // otherwise the answers are dropped from the target's state and the file is
    // handled by its content.
    bool verdict_still_applies(file::FileHandle& target, const std::string& path);
    void drop_verdict(file::FileState& state, const std::string& path);
    // The digest of the target's content as it is now (the cloud lookup's form), none
    // when it cannot be read within the size cap.
    std::optional<std::string> current_content_hash(file::FileHandle& target) const;

    std::expected<void, utils::Error> patch_file(file::FileHandle& target, const std::string& path);
    // True when the file was handled (restored, or its failure recorded).
    bool cloud_clean_file(file::FileHandle& target, const std::string& path);
    std::expected<void, utils::Error> clean_with_signatures(file::FileHandle& target, const std::string& path,
                                                            std::string content);
    void delete_file(file::FileHandle& target, const std::string& path, std::uint8_t code, const std::string& reason);
    // What the removal did, or none when it was refused or failed (its entry is made).
    std::optional<file::Removed> execute_delete_operation(file::FileHandle& target, const std::string& path,
                                                          std::uint8_t code, const std::string& reason);
    std::pair<std::optional<std::string>, std::optional<std::int64_t>> post_delete_hash_and_mtime(
        const file::FileHandle& target, const file::Removed& removed) const;
    // The report's values of a file that was left as it was (a change refused or
    // failed): the opened file's content digest within the size cap and its
    // modification time, both through its held descriptor, or the fallback when they
    // cannot be had. Each is computed only when its report field is asked for.
    std::optional<std::string> current_hash(const file::FileHandle& target, std::string fallback) const;
    std::optional<std::int64_t> current_mtime(const file::FileHandle& target, std::int64_t fallback) const;
    // Backs the target up (when backups are on) and removes or truncates it.
    file::RemoveResult remove_content(file::FileHandle& target, bool force_remove);
    // A change (`change()`, a ChangeResult or RemoveResult) between the test seam's two
    // calls.
    template <typename Change>
    auto hooked_change(file::FileHandle& target, Change&& change) -> decltype(change());
    void delete_file_with_signatures(file::FileHandle& target, const std::string& path,
                                     const std::vector<clean::MatchedSignature>& matched);
    // Backs the target up (when backups are on) and replaces its content; a target
    // whose copy could not be made is left unchanged.
    file::ChangeResult replace_content(file::FileHandle& target, std::string_view bytes);
    // Reports a change that the file layer refused or that its backup stopped (hard
    // links, a change meanwhile, no copy) and counts it (an error, but for a change
    // meanwhile, which is skipped); false for a plain failure, which each caller
    // reports in its own way.
    bool report_refused_change(file::FileHandle& target, const std::string& path, const file::ChangeError& error);
    // A file that cannot be opened or read: the entry (e 2) and the error count.
    void report_unreadable(const std::string& path, const file::FileState& state, const utils::Error& error);
    // The work-list entry whose text has a ".." component: refused before anything
    // looks at the file system, since nothing says where such a path leads.
    void report_parent_component(const std::string& path);
    // The work on one entry that exists and may be touched.
    std::expected<void, utils::Error> process_opened(file::FileHandle& target, const std::string& path);

    report::CleanupEntry entry(const std::string& path, std::uint8_t e, std::string s) const;
    void populate_report_stats(report::CleanupEntry& entry, std::int64_t mtime_before,
                               std::optional<std::int64_t> mtime_after, std::optional<std::string> hash_before,
                               std::optional<std::string> hash_after) const;

    config::PurivoConfig config_;
    std::filesystem::path signature_path_;  // empty when the set comes inline
    signatures::SignatureSet signatures_;
    std::optional<std::vector<signatures::RescanPattern>> rescan_patterns_;
    std::optional<black_urls::BlackUrlDb> black_urls_;
    std::optional<black_urls::WhiteUrlDb> white_urls_;
    bool signatures_loaded_ = false;
    bool signatures_failed_ = false;
    report::PurivoReport report_;
    std::optional<backup::BackupManager> backup_;
    std::optional<cloud_cas::CasClient> cas_;
    std::optional<cloud_clean::CloudAvClient> cloudav_;
    stats::PurivoStats stats_;
    std::unordered_set<std::string> force_clean_;
    // The files handled so far, by the directory and name the no-follow walk reached:
    // a file listed under two spellings is cleaned, and backed up, once.
    std::unordered_set<std::string> handled_;
    CloudStates cloud_states_;
    file::FileHooks file_hooks_;
    PurivoHooks hooks_;
};

// The cloud token: `env_token` (CLOUD_TOKEN, config::Environment) without surrounding
// blanks when that leaves text, else the token file's text the same way; none
// otherwise. Never logged.
std::optional<std::string> read_cloud_token(const std::optional<std::string>& env_token);
std::optional<std::string> read_cloud_token_from(const std::optional<std::string>& env_token,
                                                 const std::filesystem::path& token_file);

// Switches the process to `username` (groups, gid, then uid) and checks that the
// switch took. The error is the one-line message for standard error.
std::expected<void, std::string> switch_user(std::string_view username);

// What --decode prints for a file: its token-level normalisation with blanks squeezed.
// The error is the reason the file could not be read as text.
std::expected<std::string, std::string> decode_option_output(const std::filesystem::path& file);

// The closing log line of a finished run.
std::string completion_line(const PurivoResult& result, bool dry_run);

}  // namespace purivo
