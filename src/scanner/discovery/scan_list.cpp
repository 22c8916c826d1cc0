/*
 * Holds the paths a scan is to visit, in memory until their estimated size passes a budget, then
 * in a nameless temporary file of NUL-terminated records, and gives them back in batches. Paths
 * are pushed first; turning the list into batches then consumes it, flushing and rewinding the
 * file, and the batches yield the spilled records before the paths still in memory. A spill that
 * cannot start, or stops taking writes, leaves further paths in memory, while one that cannot be
 * read back is cut short with a recorded failure. A separate helper derives the candidate spill
 * directories from the report, cache and temporary paths.
 */
#include "scanner/discovery/scan_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scanner::scan_list {
namespace {

constexpr std::string_view TARGET = "scanner::scan_list";
namespace fs = std::filesystem;

using utils::errno_code;

// Rounds down: 1,572,864 bytes show as 1 MiB.
std::uint64_t whole_mib(std::uint64_t bytes) { return bytes >> 20; }

// NUL ends both a C path and a spill record, so a name holding one can neither be opened nor be
// written to the spill file.
bool holds_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

// A name no concurrent scan picks at the same moment: process id and the clock's
// nanoseconds; exclusive creation settles any remaining clash.
std::string unique_token() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Only the part below a second is used: 5,000,000,123 ns gives 123. A clock before the epoch
    // gives 0 instead of a negative number.
    const long long subsec = nanos < 0 ? 0 : nanos % 1'000'000'000;
    return fmt::format("{}.{}", ::getpid(), subsec);
}

// Exclusive creation of a fresh file, mode 0600; never follows a symlink planted at
// the name.
std::expected<utils::UniqueFd, std::error_code> create_exclusive(const fs::path& path) {
    if (holds_nul(path.native())) return std::unexpected(errno_code(EINVAL));
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno_code(errno));
    return utils::UniqueFd(fd);
}

// Tries a real creation instead of reading permission bits, so a read-only mount or a full inode
// table shows up as well.
bool probe_writable(const fs::path& dir) {
    const fs::path probe = dir / (".malvex-spill-probe." + unique_token());
    auto file = create_exclusive(probe);
    if (!file) return false;
    file->reset();
    ::unlink(probe.c_str());  // a leftover empty probe harms nothing
    return true;
}

std::expected<utils::UniqueFd, utils::Error> create_spill_file(const fs::path& dir) {
    const auto context = [&] {
        return fmt::format("creating scan-list spill file in {}", utils::quoted(dir.native()));
    };
    if (!holds_nul(dir.native())) {
        int fd;
        do {
            // With O_TMPFILE, O_EXCL means the file can never be linked to a name later. Whatever
            // the reason for a failure here, the named file below is tried next.
            fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return utils::UniqueFd(fd);
    }
    // No O_TMPFILE here (older kernel, or a file system without it): a named file
    // whose name goes at once.
    const fs::path named = dir / (".malvex-scanlist." + unique_token());
    auto file = create_exclusive(named);
    if (!file) return std::unexpected(utils::Error(utils::os_error_text(file.error())).context(context()));
    // The open descriptor keeps the unlinked file usable, and the kernel frees its blocks once
    // that descriptor is closed, even when the process is killed.
    if (::unlink(named.c_str()) != 0) {
        const int err = errno;
        return std::unexpected(utils::Error(utils::os_error_text(errno_code(err))).context(context()));
    }
    return std::move(*file);
}

// The debug form of a list of paths: each quoted, inside brackets: ["a", "b"].
std::string quoted_list(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += utils::quoted(paths[i].native());
    }
    out += ']';
    return out;
}

// `written` is right on failure too: it tells how many leading bytes reached the file, which flush
// needs in order to keep the rest.
std::expected<void, std::error_code> write_fully(int fd, std::string_view bytes,
                                                 std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        // A write that takes nothing and reports no error would make this loop spin for ever, so
        // it counts as an I/O error.
        if (n == 0) return std::unexpected(errno_code(EIO));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// An unset variable, one that is not UTF-8 and one that does not parse as a number all give the
// default; a bad setting does not stop the scan.
std::uint64_t mem_budget(const std::optional<std::string>& variable) {
    if (!variable) return DEFAULT_MEM_BUDGET;
    const std::string_view text(*variable);
    if (!utils::is_valid_utf8(text)) return DEFAULT_MEM_BUDGET;
    return utils::parse_u64_decimal(utils::trim_unicode_whitespace(text)).value_or(DEFAULT_MEM_BUDGET);
}

// The variable can lower the budget below the list's share of the process budget but cannot raise
// it above that share. Without a process limit the variable alone decides.
std::uint64_t mem_budget(const std::optional<std::string>& variable, std::uint64_t process_budget) {
    if (process_budget == UNLIMITED_PROCESS_BUDGET) return mem_budget(variable);
    return std::min(mem_budget(variable), process_budget / PROCESS_BUDGET_SHARE);
}

FsFacts fs_facts(const fs::path& dir) {
    if (holds_nul(dir.native())) return {};
    struct statfs st {};
    if (::statfs(dir.c_str(), &st) != 0) return {};
    // Block counts are in fragment units; f_frsize is 0 on kernels that predate it.
    const long long block = st.f_frsize != 0 ? static_cast<long long>(st.f_frsize)
                                             : static_cast<long long>(st.f_bsize);
    const std::uint64_t block_bytes = block < 0 ? 0 : static_cast<std::uint64_t>(block);
    const std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail);
    FsFacts facts;
    // Dividing first finds an overflow before it happens. With 4096-byte blocks the quotient is
    // 2^52 - 1, so 2^52 available blocks saturate to the maximum, while 1000 blocks give 4,096,000
    // bytes.
    if (block_bytes != 0 && avail > std::numeric_limits<std::uint64_t>::max() / block_bytes) {
        facts.free_bytes = std::numeric_limits<std::uint64_t>::max();
    } else {
        facts.free_bytes = block_bytes * avail;
    }
    // f_type's width and signedness vary by architecture; compare the low 32 bits.
    const auto magic = static_cast<std::uint32_t>(st.f_type);
    // Files on these two file systems live in memory themselves, so spilling there would not
    // relieve it; choose_spill_dir passes such directories over.
    const bool in_memory = magic == static_cast<std::uint32_t>(TMPFS_MAGIC) ||
                           magic == static_cast<std::uint32_t>(RAMFS_MAGIC);
    facts.kind = in_memory ? FsKind::MemoryBacked : FsKind::DiskBacked;
    return facts;
}

SpillWriter::SpillWriter(utils::UniqueFd file) : fd(std::move(file)) {
    buffer.reserve(SPILL_BUFFER_BYTES);
}

std::string Error::to_string() const { return utils::os_error_text(os); }

std::expected<void, Error> SpillWriter::flush() {
    std::size_t written = 0;
    auto result = write_fully(fd.get(), buffer, written);
    // Drops only what reached the file, so a flush after a failed one goes on where that one
    // stopped and repeats no bytes.
    buffer.erase(0, written);
    if (!result) return std::unexpected(Error{Error::Kind::SpillWrite, result.error()});
    return {};
}

std::expected<void, Error> SpillWriter::write(std::string_view bytes) {
    if (buffer.size() + bytes.size() > SPILL_BUFFER_BYTES) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    // The buffer is empty whenever this branch is taken: either it was just flushed, or it held
    // nothing and `bytes` is exactly one buffer long. Writing straight to the file therefore keeps
    // the bytes in order.
    if (bytes.size() >= SPILL_BUFFER_BYTES) {
        std::size_t written = 0;
        if (auto r = write_fully(fd.get(), bytes, written); !r) {
            return std::unexpected(Error{Error::Kind::SpillWrite, r.error()});
        }
        return {};
    }
    buffer.append(bytes);
    return {};
}

std::expected<void, Error> SpillWriter::write_record(std::string_view bytes) {
    if (auto r = write(bytes); !r) return r;
    // If this fails, the path's bytes may stay behind without a terminator. The caller then does
    // not count the record, and reading back stops after the counted ones, so the fragment is not
    // reached.
    return write(std::string_view("\0", 1));
}

SpillReader::SpillReader(utils::UniqueFd file) : fd(std::move(file)) {
    buffer.resize(SPILL_BUFFER_BYTES);
}

// Three outcomes: a record, nullopt when the file ends on a record boundary, or an error text. A
// record may span several reads; its pieces gather in `record` until the NUL is found.
std::expected<std::optional<std::string>, std::string> SpillReader::read_record() {
    std::string record;
    bool any = false;
    for (;;) {
        if (pos == len) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(utils::os_error_text(errno_code(errno)));
            }
            pos = 0;
            len = static_cast<std::size_t>(n);
            if (len == 0) {
                // No byte of a new record was taken, so the end is a regular one; otherwise the
                // last record lacks its terminator.
                if (!any) return std::nullopt;
                return std::unexpected(
                    fmt::format("truncated final record of {} byte(s)", record.size()));
            }
        }
        any = true;
        const char* start = buffer.data() + pos;
        const auto* nul = static_cast<const char*>(std::memchr(start, '\0', len - pos));
        if (nul != nullptr) {
            record.append(start, static_cast<std::size_t>(nul - start));
            // Steps over the NUL. With "ab\0c" in the buffer this call returns "ab" and leaves the
            // position at 3, where the next call starts with "c".
            pos += static_cast<std::size_t>(nul - start) + 1;
            return record;
        }
        record.append(start, len - pos);
        pos = len;
    }
}

// Reading starts at the file's current offset, as nothing is rewound here. With no records the
// descriptor is not kept.
ScanListBatches ScanListBatches::from_spill_file(utils::UniqueFd file, std::uint64_t records,
                                                 std::vector<std::string> in_memory,
                                                 std::uint64_t batch_size) {
    ScanListBatches batches;
    if (records > 0) batches.reader_.emplace(std::move(file));
    batches.remaining_spilled_ = records;
    batches.in_memory_ = std::move(in_memory);
    // A size of 0 would make next() return an empty result at once, with paths still waiting.
    batches.batch_size_ = batch_size == 0 ? 1 : batch_size;
    return batches;
}

// Gives up on the spilled part only: with the count at zero and the reader gone, next() goes on to
// the paths in memory. The first failure text is the one kept.
void ScanListBatches::fail(std::string text) {
    logging::warn(TARGET, "{}", text);
    if (!failure_) failure_ = std::move(text);
    remaining_spilled_ = 0;
    reader_.reset();
}

// One batch may mix both sources. With a batch size of 4, 5 spilled records and 2 paths in memory,
// the calls yield 4 spilled, then 1 spilled and 2 from memory, then nullopt. Records read before a
// failure are still returned.
std::optional<std::vector<std::string>> ScanListBatches::next() {
    std::vector<std::string> batch;
    while (reader_ && remaining_spilled_ > 0 && batch.size() < batch_size_) {
        auto record = reader_->read_record();
        if (!record) {
            fail(fmt::format("the scan-list spill file could not be read with {} record(s) left ({}); "
                             "those files were never scanned",
                             remaining_spilled_, record.error()));
        } else if (!*record) {
            fail(fmt::format("the scan-list spill file ended {} record(s) early; those files were "
                             "never scanned",
                             remaining_spilled_));
        } else {
            batch.push_back(std::move(**record));
            // Closes the file with its last counted record, so that its disk space is free while
            // the scan goes on.
            if (--remaining_spilled_ == 0) reader_.reset();
        }
    }
    while (next_in_memory_ < in_memory_.size() && batch.size() < batch_size_) {
        batch.push_back(std::move(in_memory_[next_in_memory_++]));
    }
    if (batch.empty()) {
        // The strings were moved out one by one; this drops the empty shells left behind.
        in_memory_.clear();
        return std::nullopt;
    }
    return batch;
}

ScanList ScanList::create(std::vector<fs::path> spill_dirs, std::uint64_t process_budget,
                          const std::optional<std::string>& budget_variable) {
    ScanList list;
    list.spill_dirs = std::move(spill_dirs);
    list.budget = mem_budget(budget_variable, process_budget);
    return list;
}

// Each path ends in exactly one place, the file or `paths`, and `pushed` counts it either way. A
// path holding a NUL goes to memory even while spilling is on.
void ScanList::push(std::string path) {
    ++pushed;
    if (writer && !spill_off && !holds_nul(path)) {
        if (auto written = writer->write_record(path); !written) {
            logging::warn(TARGET,
                          "Scan-list spill write failed after {} paths ({}); the remaining paths "
                          "stay in memory",
                          spilled, written.error().to_string());
            // The path has not been moved yet, so control falls through and keeps it in memory. No
            // record follows the failed one in the file.
            spill_off = true;
        } else {
            ++spilled;
            last_spilled = std::move(path);
            // Asking the file system about its space costs a system call, so it is done once per
            // interval and not for each path.
            if (++since_space_check == SPACE_CHECK_INTERVAL) {
                since_space_check = 0;
                if (spill_dir) {
                    const FsFacts facts = fs_facts(*spill_dir);
                    // Unknown facts are no reason to stop; only a measured shortage is.
                    if (facts.kind != FsKind::Unknown && facts.free_bytes < MIN_FREE_WHILE_SPILLING) {
                        logging::warn(TARGET,
                                      "Scan-list spill stopped at {} paths: only {} MiB free on {}. "
                                      "The remaining paths stay in memory.",
                                      spilled, whole_mib(facts.free_bytes),
                                      utils::quoted(spill_dir->native()));
                        // The writer stays in place, so the records already written are still read
                        // back by into_batches.
                        spill_off = true;
                    }
                }
            }
            return;
        }
    }
    // An estimate: the length of the path plus a fixed overhead, not what the allocator really
    // hands out.
    mem_bytes += path.size() + PATH_OVERHEAD_BYTES;
    paths.push_back(std::move(path));
    // A spill is started at most once. After that, or after a failed start, the paths in memory
    // may grow past the budget, since dropping them would leave files unscanned.
    if (mem_bytes > budget && !spill_off && !writer) start_spilling();
}

// The first directory that passes wins, so the order of `spill_dirs` is the order of preference.
// One whose facts are unknown is still probed; the probe comes last because it creates a file.
std::optional<fs::path> ScanList::choose_spill_dir() const {
    for (const auto& dir : spill_dirs) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        const FsFacts facts = fs_facts(dir);
        if (facts.kind == FsKind::MemoryBacked) continue;
        if (facts.kind == FsKind::DiskBacked && facts.free_bytes < MIN_FREE_TO_START) continue;
        if (probe_writable(dir)) return dir;
    }
    return std::nullopt;
}

// Nothing in the list changes until every eligible path has been written. A failure before that
// drops the local writer, which closes the new file, and leaves `paths` complete in memory.
void ScanList::start_spilling() {
    const auto dir = choose_spill_dir();
    if (!dir) {
        logging::warn(TARGET,
                      "Scan list exceeded {} MiB in memory and no writable, disk-backed spill "
                      "directory with room is available (tried {}); continuing in memory",
                      whole_mib(budget), quoted_list(spill_dirs));
        spill_off = true;
        return;
    }
    auto file = create_spill_file(*dir);
    if (!file) {
        logging::warn(TARGET,
                      "Scan list exceeded {} MiB in memory but the spill file could not be "
                      "created ({}); continuing in memory",
                      whole_mib(budget), file.error().to_string());
        spill_off = true;
        return;
    }
    SpillWriter spill(std::move(*file));
    std::uint64_t written = 0;
    const std::string* last = nullptr;
    for (const auto& p : paths) {
        if (holds_nul(p)) continue;
        // Success may only mean that the record sits in the writer's buffer; a full disk can
        // surface at a later push or at the final flush.
        if (auto r = spill.write_record(p); !r) {
            logging::warn(TARGET, "Scan-list spill failed after {} of {} paths ({}); continuing in memory",
                          written, paths.size(), r.error().to_string());
            spill_off = true;
            return;
        }
        ++written;
        last = &p;
    }
    logging::info(TARGET,
                  "Scan list exceeded the {} MiB in-memory budget at {} paths; spilled to an "
                  "anonymous file under {} (QTK-54195)",
                  whole_mib(budget), pushed, utils::quoted(dir->native()));
    // `last` points into `paths`, so it must be copied before that vector is replaced below.
    if (last != nullptr) last_spilled = *last;
    spilled = written;
    // Counted anew from zero, for just the paths that stay in memory.
    mem_bytes = 0;
    std::vector<std::string> kept;  // paths that cannot be records
    for (auto& p : paths) {
        if (!holds_nul(p)) continue;
        mem_bytes += p.size() + PATH_OVERHEAD_BYTES;
        kept.push_back(std::move(p));
    }
    paths = std::move(kept);
    writer.emplace(std::move(spill));
    spill_dir = *dir;
    since_space_check = 0;
}

// Consumes the list, so call it once, after the last push. The order matters: flush while the
// writer still owns the file, then take the descriptor, then rewind.
std::expected<ScanListBatches, utils::Error> ScanList::into_batches(std::uint64_t batch_size) && {
    ScanListBatches batches;
    batches.batch_size_ = batch_size == 0 ? 1 : batch_size;
    if (writer) {
        // Counted records may still be in the buffer; if they cannot be written the list would be
        // incomplete, so this is an error and not a warning.
        if (auto flushed = writer->flush(); !flushed) {
            return std::unexpected(utils::Error(
                fmt::format("flushing the scan-list spill file: {}", flushed.error().to_string())));
        }
        // Moved out before the reset, which would otherwise close the file along with the writer.
        utils::UniqueFd file = std::move(writer->fd);
        writer.reset();
        // Reading and writing share one file offset, which now stands at the end; without the
        // rewind the first read would find no records.
        if (::lseek(file.get(), 0, SEEK_SET) < 0) {
            const int err = errno;
            return std::unexpected(
                utils::Error(utils::os_error_text(errno_code(err))).context("rewinding the scan-list spill file"));
        }
        // A writer can exist with no record at all, when each path at the start of the spill held
        // a NUL; the file is then simply closed.
        if (spilled > 0) batches.reader_.emplace(std::move(file));
        batches.remaining_spilled_ = spilled;
    }
    batches.in_memory_ = std::move(paths);
    return batches;
}

}  // namespace scanner::scan_list

namespace scanner {
namespace {

// A path's components: a leading root, then the non-empty segments, with "."
// dropped except as the first segment of a relative path. So "/a//b/", "/a/./b" and
// "/a/b" are the same directory, while "./a" and "a" stay apart.
struct Components {
    // Kept apart from the parts, since "/a" and "a" have the same single segment but are different
    // paths.
    bool rooted = false;
    // Views into the string given to components_of, which must outlive them.
    std::vector<std::string_view> parts;
};

Components components_of(std::string_view path) {
    Components c;
    c.rooted = path.starts_with('/');
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        // Only a "." at the very start of a relative path stays: "./a" gives ".", "a", while
        // "a/./b" gives "a", "b".
        const bool leading_dot = part == "." && !c.rooted && i == 0;
        if (!part.empty() && (part != "." || leading_dot)) c.parts.push_back(part);
        i = end + 1;
    }
    return c;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    const Components ca = components_of(a.native());
    const Components cb = components_of(b.native());
    return ca.rooted == cb.rooted && ca.parts == cb.parts;
}

// The parent directory by components ("/a/b/" gives "/a"): none for a root or an
// empty path, an empty path for a lone relative component.
std::optional<std::filesystem::path> parent_of(std::string_view path) {
    // "/x.json" gives "/", "./x.json" gives "." and "x.json" gives an empty path, which
    // add_candidate then leaves out.
    Components c = components_of(path);
    if (c.parts.empty()) return std::nullopt;
    c.parts.pop_back();
    std::string out = c.rooted ? "/" : "";
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) out += '/';
        out += c.parts[i];
    }
    return std::filesystem::path(out);
}

// Keeps the order of first appearance. Spellings of one directory are compared as text, so two
// names joined by a symlink both stay.
void add_candidate(std::vector<std::filesystem::path>& dirs,
                   const std::optional<std::filesystem::path>& dir) {
    if (!dir || dir->empty()) return;
    for (const auto& known : dirs) {
        if (same_components(known, *dir)) return;
    }
    dirs.push_back(*dir);
}

}  // namespace

// The order is the preference: JSON report, CSV report, cache, then the temporary directory.
// Reports at "/srv/out/r.json" and "/srv/out/r.csv" with nothing else set give "/srv/out", "/tmp".
std::vector<std::filesystem::path> scan_list_spill_dirs(const std::optional<std::string>& json_report,
                                                        const std::optional<std::string>& csv_report,
                                                        const std::optional<std::string>& cache_dir,
                                                        const std::optional<std::string>& tmpdir) {
    std::vector<std::filesystem::path> dirs;
    for (const auto* configured : {&json_report, &csv_report, &cache_dir}) {
        // The cache path adds its parent as well, not itself: "/var/cache/x" gives "/var/cache".
        if (*configured) add_candidate(dirs, parent_of(**configured));
    }
    // An empty value counts as unset and gives "/tmp". This directory is taken as it stands,
    // without going to its parent.
    add_candidate(dirs, std::filesystem::path(tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp"));
    return dirs;
}

}  // namespace scanner
