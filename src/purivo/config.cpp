/*
 * Turns the parsed command line into one settled PurivoConfig, choosing between competing options
 * and filling in defaults. Now and Environment gather the clock and the environment first, so that
 * from_cli can also be given a fixed moment and yield predictable names. from_cli takes its
 * argument by value and moves the strings out of it, so each option is consumed once.
 */
#include "purivo/config.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "filters/filters.hpp"
#include "utils/text.hpp"

namespace purivo::config {

namespace {

constexpr std::uint64_t MIB = 1'048'576;

// Follows symbolic links, as an operator naming a linked database expects.
bool entry_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t size_cap_bytes(std::int64_t size_mb) {
    // Zero and negative sizes mean 1 MiB, not "no limit".
    if (size_mb <= 0) return MIB;
    const auto mb = static_cast<std::uint64_t>(size_mb);
    // Testing by division avoids the overflow itself: the quotient is 2^44 - 1, so 2^44 MiB or
    // more becomes the largest value, which preprocess_file uses as its limit without adding one.
    if (mb > std::numeric_limits<std::uint64_t>::max() / MIB) return std::numeric_limits<std::uint64_t>::max();
    return mb * MIB;
}

std::optional<std::string> utf8_env(const environment::Snapshot& env, environment::Var var) {
    const auto& value = env.get(var);
    if (!value || !utils::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace

Environment Environment::current() { return from(environment::process()); }

Environment Environment::from(const environment::Snapshot& env) {
    return {.cloud_token = utf8_env(env, environment::Var::CloudToken),
            .build_path = utf8_env(env, environment::Var::SkanvorBuildPath)};
}

// Both fields come from a single clock reading, so the backup directory and the log file are named
// for the same second.
Now Now::current() {
    Now now;
    const std::time_t t = std::time(nullptr);
    now.unix_seconds = static_cast<std::int64_t>(t);
    ::localtime_r(&t, &now.local);
    return now;
}

std::string default_log_name(const std::tm& local) {
    // tm_mon counts from 0 and tm_year from 1900, so 11 and 100 print as 12 and 2000.
    return fmt::format("SKANVOR-MENDRA_{:02}-{:02}-{:04}_{:02}_{:02}_{:02}.log", local.tm_mday, local.tm_mon + 1,
                       local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

std::expected<PurivoConfig, utils::Error> PurivoConfig::from_cli(cli::PurivoCli cli) {
    return from_cli(std::move(cli), Now::current());
}

std::expected<PurivoConfig, utils::Error> PurivoConfig::from_cli(cli::PurivoCli cli, const Now& now) {
    // The option has no effect beyond this warning; the two services are governed by the disable
    // switches below.
    if (cli.cloud_assist) {
        std::fwrite(CLOUD_ASSIST_WARNING.data(), 1, CLOUD_ASSIST_WARNING.size(), stderr);
        std::fflush(stderr);
    }

    PurivoConfig c;
    // The order is the precedence: JSON beats CSV, CSV beats the plain list, and a losing option
    // is dropped without a message.
    if (cli.json_list) {
        c.input_format = InputFormat::Json;
        c.input_path = std::move(*cli.json_list);
    } else if (cli.csv_list) {
        c.input_format = InputFormat::Csv;
        c.input_path = std::move(*cli.csv_list);
    } else if (cli.list) {
        c.input_format = InputFormat::Plain;
        c.input_path = std::move(*cli.list);
    } else {
        c.input_format = InputFormat::Plain;
        c.input_path = std::string(DEFAULT_INPUT_PATH);
    }

    // With unix_seconds at 1000 the default is "backup_1000", a relative path.
    c.backup_dir = cli.backup ? std::move(*cli.backup) : fmt::format("backup_{}", now.unix_seconds);
    c.max_file_size = size_cap_bytes(cli.size);

    c.db_location = "internal";
    if (cli.signature) {
        std::string& text = *cli.signature;
        c.db_location = "external";
        // The option holds either a path or the signatures themselves. Anything that exists is a
        // path, and so is a name ending in ".db" even when no such file exists; that keeps a
        // mistyped file name from being taken for base64 text. When it is a path, `avdb` is
        // ignored.
        if (entry_exists(text) || (text.size() >= 3 && text.ends_with(".db"))) {
            c.db_path = std::move(text);
        } else {
            c.signature_b64 = std::move(text);
            // Here `avdb` is kept beside the inline signatures without an existence test, unlike
            // the branch below.
            if (cli.avdb) c.db_path = std::move(*cli.avdb);
        }
    } else if (cli.avdb && entry_exists(*cli.avdb)) {
        // Without `signature`, an `avdb` that does not exist leaves the location "internal" and
        // db_path empty.
        c.db_location = "external";
        c.db_path = std::move(*cli.avdb);
    }

    c.uid_min = filters::read_uid_min();
    c.progress_path = cli.progress ? std::move(*cli.progress) : std::string(DEFAULT_PROGRESS_PATH);
    c.log_path_is_default = !cli.log;
    c.log_path = cli.log ? std::move(*cli.log) : default_log_name(now.local);

    c.json_result = std::move(cli.json_result);
    c.csv_result = std::move(cli.csv_result);
    c.username = std::move(cli.username);
    c.black_list = std::move(cli.black_list);
    c.debug_ca = std::move(cli.debug_ca);
    c.cloudav_enabled = !cli.disable_cloudav;
    c.cas_enabled = !cli.disable_cloud_assist;

    c.deobfuscate = cli.deobfuscate;
    c.soft = cli.soft;
    c.nobackup = cli.nobackup;
    c.test = cli.test;
    c.extended_report = cli.extended_report;
    c.input_b64_encoded = cli.input_b64_encoded;
    c.forcibly_cleanup = cli.forcibly_cleanup;
    c.rescan = cli.rescan;
    c.do_not_use_umask = cli.do_not_use_umask;
    c.standard_only = cli.standard_only;
    c.report_hashes = cli.report_hashes;
    c.patch_vulnerabilities = cli.patch_vulnerabilities;
    return c;
}

}  // namespace purivo::config
