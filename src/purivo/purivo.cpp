#include "purivo/purivo.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"
#include "purivo/input.hpp"
#include "purivo/progress.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo {

namespace {

constexpr std::string_view LOG_TARGET = "purivo";

// The cleaner's blanks: tab, line feed, form feed, carriage return and space.
std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<Purivo, utils::Error> Purivo::create(config::PurivoConfig config) {
    std::filesystem::path signature_path;
    if (!config.signature_b64) {
        if (config.db_location != "external") {
            auto internal = signatures::resolve_internal_db_path();
            if (!internal) return std::unexpected(std::move(internal.error()));
            signature_path = std::move(*internal);
        } else {
            signature_path = config.db_path;
        }
    }
    return Purivo(std::move(config), std::move(signature_path));
}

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
    if (config_.rescan) {
        auto patterns = config_.signature_b64 ? signatures::load_rescan_patterns_from_base64(*config_.signature_b64)
                                              : signatures::load_rescan_patterns(signature_path_);
        if (!patterns) return fail(std::move(patterns.error()));
        rescan_patterns_ = std::move(*patterns);
    }
    signatures_loaded_ = true;
    return {};
}

std::expected<PurivoResult, utils::Error> Purivo::run() {
    const auto started = std::chrono::steady_clock::now();
    if (!config_.do_not_use_umask) ::umask(RUN_UMASK);

    logging::info(LOG_TARGET, "Loading file list...");
    auto work = input::load_input(config_.input_path, config_.input_format, config_.input_b64_encoded);
    if (!work) return std::unexpected(std::move(work.error()));
    logging::info(LOG_TARGET, "Loaded {} files to process", work->size());
    progress::ProgressWriter progress(config_.progress_path, work->size());

    // Loaded before the first file rather than on it, so that a broken set ends the
    // run before anything is touched.
    if (!work->empty()) {
        if (auto loaded = ensure_signatures(); !loaded) return std::unexpected(std::move(loaded.error()));
    }

    if (config_.csv_result) {
        if (auto opened = report_.open_csv_stream(*config_.csv_result); !opened)
            return std::unexpected(std::move(opened.error()));
    }

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (config_.json_result) {
        if (auto written = report_.write_json(*config_.json_result, elapsed); !written)
            return std::unexpected(std::move(written.error()));
    }
    if (config_.csv_result) {
        if (auto written = report_.write_csv(*config_.csv_result); !written)
            return std::unexpected(std::move(written.error()));
    }
    progress.cleanup();
    stats_.print_summary();
    logging::info(LOG_TARGET, "Cleanup completed in {:.2f}s", elapsed);

    PurivoResult result;
    result.cleaned = stats_.cleaned;
    result.deleted = stats_.deleted;
    result.errors = stats_.errored;
    result.skipped = stats_.skipped;
    result.skipped_system_owned = stats_.skipped_system_owned;
    result.total_files = work->size();
    return result;
}

std::optional<std::string> read_cloud_token_from(const std::filesystem::path& token_file) {
    if (const char* env = std::getenv("CLOUD_TOKEN"); env != nullptr && utils::is_valid_utf8(env)) {
        const std::string_view token = trim_blanks(env);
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
    if (token.empty()) {
        logging::warn(LOG_TARGET, "Token file is empty: {}", utils::quoted_path(token_file));
        return std::nullopt;
    }
    return std::string(token);
}

std::optional<std::string> read_cloud_token() { return read_cloud_token_from(std::string(TOKEN_FILE_PATH)); }

std::expected<void, std::string> switch_user(std::string_view username) {
    const std::string name(username);
    if (name.find('\0') != std::string::npos) return std::unexpected(fmt::format("Invalid username: {}", username));

    struct passwd entry{};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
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
    const std::string suffix = result.skipped_system_owned != 0
                                   ? fmt::format(" ({} system-owned, manual cleanup required)",
                                                 result.skipped_system_owned)
                                   : std::string();
    return fmt::format("Cleanup completed: {} cleaned, {} deleted, {} skipped{}, {} errors", result.cleaned,
                       result.deleted, result.skipped, suffix, result.errors);
}

}  // namespace purivo
