// The content-view dump: the views the signature matcher would see for one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/logging.hpp"
#include "malvex/app.hpp"
#include "malvex/cli.hpp"
#include "malvex/scan_config.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/scanner.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"
#include "views/content_views_dump.hpp"

namespace app {

namespace {

using scanner::config::ScanConfig;


// The file of the content-view dump: a regular file, opened without blocking (a FIFO
// would hold the dump forever), and at most `limit` bytes of it, so that a device or
// a huge sparse file cannot fill the memory.
std::expected<std::string, std::string> read_dump_file(const std::string& file, std::uint64_t limit) {
    const utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(utils::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(utils::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string content;
    char buffer[64 * 1024];
    while (content.size() < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - content.size()));
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(utils::os_error_text(errno));
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    char probe = 0;
    ssize_t more = 0;
    do {
        more = ::read(fd.get(), &probe, 1);
    } while (more < 0 && errno == EINTR);
    if (more > 0) {
        logging::warn(TARGET, "{} is larger than the size limit: the views show its first {} bytes (--size)",
                      utils::quoted(file), limit);
    }
    return content;
}

}  // namespace

std::uint8_t run_content_views(cli::Cli& cli, const std::string& file) {
    const auto limit = utils::parse_size(cli.max_size);
    if (!limit) {
        logging::error(TARGET, "Invalid configuration: Invalid max size format: {}", limit.error());
        return STATUS_FAILED;
    }
    auto content = read_dump_file(file, *limit);
    if (!content) {
        logging::error(TARGET, "Cannot read {}: {}", file, content.error());
        return STATUS_FAILED;
    }

    // The dumped file is the only scan target: a --path or --listing given as well
    // would otherwise become the scanner's root in its place.
    cli.path.reset();
    cli.listing.reset();
    cli.file = file;
    auto config = scan_config::from_cli(cli);
    if (!config) {
        logging::error(TARGET, "Invalid configuration: {}", config.error().to_string());
        return STATUS_FAILED;
    }
    config->signature_db.reset();
    config->max_file_size = UINT64_MAX;
    config->deobfuscate = true;
    config->hyperscan_enabled = false;
    config->mode = 2;

    auto dump_scanner = scanner::Scanner::new_for_content_views(std::move(*config));
    if (!dump_scanner) {
        logging::error(TARGET, "Failed to initialize scanner: {}", dump_scanner.error().to_string());
        return STATUS_FAILED;
    }

    std::string extension;
    if (auto ext = utils::final_extension(file); ext && utils::is_valid_utf8(*ext)) extension = *ext;

    auto views = ::views::content_views::ContentViews::for_file(file, *content);
    const auto scanned = (*dump_scanner)->scan_content(*content, file, extension, &views).outcome;
    if (!scanned) {
        logging::error(TARGET, "Failed to prepare content views for {}: {}", file, scanned.error().to_string());
        return STATUS_FAILED;
    }

    const std::string json = views.to_json() + "\n";
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fflush(stdout);
    return STATUS_CLEAN;
}

}  // namespace app
