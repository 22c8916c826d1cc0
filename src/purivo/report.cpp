/*
 * Turns the entries a run has gathered into CSV rows or one JSON document and stores them. Both
 * formats pass through `normalize` first; CSV then goes through `csv_row` and `render_record`,
 * JSON through `entry_json`. Streaming needs a successful `open_csv_stream`, and `streamed_` marks
 * how many entries have already gone out through the held descriptor. `write_csv` ends the
 * streaming and rebuilds the file from the full list, so the final report can hold fewer rows than
 * were streamed. The extended JSON form also carries the peak memory taken from /proc.
 */
#include "purivo/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/report_file.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::report {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::report";

utils::Error os_error(int err, std::string context) {
    return utils::Error(utils::os_error_text(err)).context(std::move(context));
}

// Keys appear in the order they are set here, since the ordered JSON type keeps insertion order.
// An unset optional leaves its key out instead of writing null.
nlohmann::ordered_json entry_json(const CleanupEntry& e) {
    nlohmann::ordered_json j;
    j["f"] = e.f;
    j["e"] = e.e;
    if (e.d) j["d"] = *e.d;
    j["s"] = e.s;
    if (e.t) j["t"] = *e.t;
    if (e.r) j["r"] = *e.r;
    if (e.mb) j["mb"] = *e.mb;
    if (e.ma) j["ma"] = *e.ma;
    if (e.hb) j["hb"] = *e.hb;
    if (e.ha) j["ha"] = *e.ha;
    if (e.ph) j["ph"] = *e.ph;
    return j;
}

// The reports get the mode their streamed form was created with.
std::uint32_t report_mode() { return 0666 & ~utils::current_umask(); }

// A comma, quote or line break inside a cell would otherwise be read as the end of the cell or
// record; paths may contain all of them.
bool needs_quotes(std::string_view cell) { return cell.find_first_of(",\"\r\n") != std::string_view::npos; }

}  // namespace

// The code must not be 0: `normalize` would take such an entry, whose `d` is unset, for a
// successful whole-file action.
CleanupEntry CleanupEntry::new_error(std::string path, std::uint8_t code, std::string reason) {
    CleanupEntry entry;
    entry.f = std::move(path);
    entry.e = code;
    entry.s = std::move(reason);
    return entry;
}

PurivoReport::PurivoReport(std::string db_location, bool extended_report, bool report_hashes)
    : db_location_(std::move(db_location)), extended_report_(extended_report), report_hashes_(report_hashes) {}

// Works in two passes, because a later entry can decide about an earlier one; the order of the
// kept entries is unchanged. Example for one path: a success, then failures "x", "y" and "x" again
// leave the two "x" entries. The views used as keys point into `entries`, so that list must stay
// untouched until the return.
std::vector<CleanupEntry> PurivoReport::normalize(const std::vector<CleanupEntry>& entries) {
    std::map<std::string_view, std::string_view> first_failure;
    std::set<std::string_view> changed;
    for (const CleanupEntry& e : entries) {
        if (e.e != 0) {
            // `try_emplace` does nothing when the path is already there, which is what keeps the
            // first reason.
            first_failure.try_emplace(e.f, e.s);
        } else if (!e.d || *e.d != 0) {
            // A success whose `d` is unset or not 0 counts as a whole-file action and hides the
            // path's `d` 0 entries below.
            changed.insert(e.f);
        }
    }
    std::vector<CleanupEntry> kept;
    for (const CleanupEntry& e : entries) {
        const auto failure = first_failure.find(e.f);
        if (e.e != 0) {
            // Only the reason text is compared, so repeated failures with the same text all stay,
            // even if their codes differ.
            if (failure->second == e.s) kept.push_back(e);
            continue;
        }
        // One failure hides every success of its path, including those recorded before it.
        if (failure != first_failure.end()) continue;
        if (e.d && *e.d == 0 && changed.contains(e.f)) continue;
        kept.push_back(e);
    }
    return kept;
}

// A row has five fixed cells, one more when `r` is set and four more when hashes are reported: 5,
// 6, 9 or 10. An unset `d` or `t` still takes an empty cell so that later columns do not shift.
std::vector<std::string> PurivoReport::csv_row(const CleanupEntry& e) const {
    std::vector<std::string> cells = {e.f, std::to_string(e.e), e.d ? std::to_string(*e.d) : std::string(), e.s,
                                      e.t ? std::to_string(*e.t) : std::string()};
    // No empty cell stands in for an unset `r`, so entries with and without it give rows of
    // different width, which `write_csv` refuses.
    if (e.r) cells.push_back(std::to_string(*e.r));
    if (report_hashes_) {
        // An unset time is written as 0 here, while the JSON form drops the key.
        cells.push_back(std::to_string(e.mb.value_or(0)));
        cells.push_back(std::to_string(e.ma.value_or(0)));
        cells.push_back(e.hb.value_or(std::string()));
        cells.push_back(e.ha.value_or(std::string()));
    }
    return cells;
}

// Quotes a cell only when needed and doubles the quotes inside it: a"b,c becomes "a""b,c". Records
// end in a bare line feed.
std::string PurivoReport::render_record(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) out += ',';
        const std::string& cell = cells[i];
        if (!needs_quotes(cell)) {
            out += cell;
            continue;
        }
        out += '"';
        for (char c : cell) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += '\n';
    return out;
}

std::expected<void, utils::Error> PurivoReport::open_csv_stream(const std::string& path) {
    const std::string context = fmt::format("Failed to create CSV writer: {}", utils::quoted(path));
    // The name is the operator's, but its directory may be one that others can write
    // to: a new file is made exclusively, private until its mode is set through the
    // descriptor; what is there already is written to only when it is the running
    // user's own (a file someone else planted would receive the report).
    utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        // `fchmod` ignores the umask, so `report_mode` has already applied it: under umask 0027
        // the mode is 0666 & ~0027 = 0640.
        if (::fchmod(fd.get(), static_cast<mode_t>(report_mode())) != 0)
            return std::unexpected(os_error(errno, context));
    } else {
        // A symbolic link also gives EEXIST here; the second open then refuses it through
        // O_NOFOLLOW.
        if (errno != EEXIST) return std::unexpected(os_error(errno, context));
        // Opened without O_TRUNC, so nothing is lost before the checks below pass. O_NONBLOCK
        // makes a FIFO without a reader fail at once instead of hanging the run.
        fd.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return std::unexpected(os_error(errno, context));
        struct stat st{};
        // Asks about the open descriptor, not the name, so the checks hold for the very file that
        // will be written.
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno, context));
        if (st.st_uid != ::geteuid())
            return std::unexpected(utils::Error(fmt::format("it belongs to uid {}, not to the user running this program",
                                                            st.st_uid))
                                       .context(context));
        // A device or FIFO of the running user has no content to cut and is written to as it is.
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1)
                return std::unexpected(utils::Error("the file has other hard links").context(context));
            if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(os_error(errno, context));
        }
    }
    // Back to blocking writes: the report goes through in full or fails.
    if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    csv_stream_ = std::move(fd);
    // Starting from 0 makes the first `stream_pending` also write entries added before the stream
    // was opened.
    streamed_ = 0;
    return {};
}

// Without an open stream this does nothing and succeeds, so callers need not know whether
// streaming is on.
std::expected<void, utils::Error> PurivoReport::stream_pending() {
    if (!csv_stream_) return {};
    const std::size_t from = std::min(streamed_, entries_.size());
    const std::vector<CleanupEntry> pending(entries_.begin() + static_cast<std::ptrdiff_t>(from), entries_.end());
    std::string rows;
    // Normalizes the pending entries alone: a row streamed earlier stays in the file even if its
    // path fails later, until `write_csv` replaces the file.
    for (const CleanupEntry& e : normalize(pending)) rows += render_record(csv_row(e));
    if (auto written = utils::write_all(csv_stream_.get(), rows); !written) {
        // A failed write may have left half a row behind; with the stream closed, later calls
        // cannot append to it.
        csv_stream_.reset();
        return std::unexpected(utils::Error(utils::os_error_text(written.error())));
    }
    streamed_ = entries_.size();
    return {};
}

// The plain report is a bare array; the extended one is an object holding that array as "result"
// beside a "summary", whose count is taken after normalizing.
std::string PurivoReport::render_json(double duration_seconds, std::uint64_t mem_peak) const {
    const std::vector<CleanupEntry> normalized = normalize(entries_);
    nlohmann::ordered_json result = nlohmann::ordered_json::array();
    for (const CleanupEntry& e : normalized) result.push_back(entry_json(e));
    nlohmann::ordered_json doc;
    if (extended_report_) {
        nlohmann::ordered_json summary;
        summary["db_location"] = db_location_;
        summary["db_version"] = db_version_;
        summary["mem_peak"] = mem_peak;
        summary["cleanup_time"] = duration_seconds;
        summary["result_count"] = static_cast<std::uint64_t>(normalized.size());
        doc["result"] = std::move(result);
        doc["summary"] = std::move(summary);
    } else {
        doc = std::move(result);
    }
    // Paths can hold bytes that are not UTF-8. The default handler would throw on them; this one
    // writes the replacement character. An indent of -1 gives compact output on one line.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, utils::Error> PurivoReport::write_json(const std::string& path, double duration_seconds) const {
    const std::string text = render_json(duration_seconds, extended_report_ ? peak_memory_bytes() : 0);
    if (auto written = utils::atomic_write(path, text, report_mode()); !written) {
        return std::unexpected(utils::Error(utils::os_error_text(written.error()))
                                   .context(fmt::format("Failed to write JSON report: {}", utils::quoted(path))));
    }
    logging::info(LOG_TARGET, "Wrote JSON report: {} ({} entries)", utils::quoted(path), normalize(entries_).size());
    return {};
}

std::expected<void, utils::Error> PurivoReport::write_csv(const std::string& path) {
    csv_stream_.reset();
    const std::vector<CleanupEntry> normalized = normalize(entries_);
    std::string rows;
    std::optional<std::size_t> width;
    for (const CleanupEntry& e : normalized) {
        const std::vector<std::string> cells = csv_row(e);
        if (!width) width = cells.size();
        // Checked while the rows are still in memory, so a mismatch, such as 5 cells first and 6
        // later, returns before the file is replaced.
        if (cells.size() != *width) {
            return std::unexpected(utils::Error(fmt::format(
                "CSV error: found record with {} fields, but the previous record has {} fields", cells.size(),
                *width)));
        }
        rows += render_record(cells);
    }
    if (auto written = utils::atomic_write(path, rows, report_mode()); !written) {
        return std::unexpected(utils::Error(utils::os_error_text(written.error()))
                                   .context(fmt::format("Failed to write CSV report: {}", utils::quoted(path))));
    }
    logging::info(LOG_TARGET, "Wrote CSV report: {} ({} entries)", utils::quoted(path), normalized.size());
    return {};
}

// Takes the number after "VmPeak:" and turns the kernel's units of 1024 bytes into bytes: "VmPeak:
// 2048 kB" gives 2097152. The value is the peak of virtual, not resident, memory.
std::uint64_t peak_memory_from_status(std::string_view status_text) {
    while (!status_text.empty()) {
        const std::size_t nl = status_text.find('\n');
        std::string_view line = status_text.substr(0, nl);
        status_text = nl == std::string_view::npos ? std::string_view() : status_text.substr(nl + 1);
        if (!line.starts_with("VmPeak:")) continue;
        line.remove_prefix(7);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const std::size_t end = line.find_first_of(" \t");
        const auto kib = utils::parse_u64_decimal(line.substr(0, end));
        // The bound keeps the multiplication from wrapping; a number that is missing or too large
        // leads to 0 at the end.
        if (kib && *kib <= UINT64_MAX / 1024) return *kib * 1024;
    }
    return 0;
}

std::uint64_t peak_memory_bytes() {
    auto text = utils::read_file("/proc/self/status");
    return text ? peak_memory_from_status(*text) : 0;
}

}  // namespace purivo::report
