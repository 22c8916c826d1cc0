/*
 * Finds job files on disk, turns them into Job values, queues these and takes a job's file out of
 * reach before it is run. A listing gives candidates, a parse reads each one through a descriptor,
 * and the queue hands jobs out with upload owners taking turns. claim then moves the file into the
 * claim directory and reads it afresh, so what it returns comes from the moved file and not from
 * the earlier reading. The different ways of reading meet in parse_from_fd, which applies the same
 * checks to them.
 */
#include "resident/job.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/base64.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace resident::job {

namespace {

constexpr std::string_view TARGET = "resident::job";

// Why one attempt gave no job. `retryable` says that a writer may still complete the file; `file`
// stays empty when the file could not be opened or examined.
struct Failure {
    std::string message;
    bool retryable = false;
    std::optional<FileIdentity> file;
};

using Attempt = std::variant<Job, Failure>;

Failure io_failure(int err) {
    // Interrupted reads and files that end early may be a writer still at work.
    return {fmt::format("Failed to read file: {}", utils::os_error_text(err)), err == EINTR};
}

// The lists as they stand in the JSON, with their entries still in base64.
struct JobJson {
    std::vector<std::string> files;
    std::vector<std::string> dest_paths;
};

// One entry of the wrong type rejects the whole list. The exception is caught in read_job_json and
// becomes a Failure there.
std::vector<std::string> string_array(const nlohmann::json& value, std::string_view member) {
    if (!value.is_array()) throw std::invalid_argument(fmt::format("invalid type for `{}`: expected a sequence", member));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) throw std::invalid_argument(fmt::format("invalid type in `{}`: expected a string", member));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// "files" and "dest_paths" from either the object form or the array form.
std::expected<JobJson, Failure> read_job_json(const std::string& text) {
    // The JSON library silently keeps one value of a repeated key, so repeats have to be noticed
    // while the keys go by.
    bool duplicate = false;
    std::string duplicate_name;
    std::vector<std::string> seen;
    const auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 is the outermost object. The same names deeper down, or inside the array form,
        // are not counted, and other repeated members are let through.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (name == "files" || name == "dest_paths") {
                if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
                    duplicate = true;
                    duplicate_name = name;
                }
                seen.push_back(name);
            }
        }
        // Returning false would drop the element from the parsed document.
        return true;
    };
    // The JSON reader takes a NUL byte for the end of the text: a job would be read
    // from its bytes before one, and the rest of the file go unread.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        return std::unexpected(Failure{fmt::format("Invalid JSON: a NUL byte at offset {}", nul), false});
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, callback);
    } catch (const nlohmann::json::parse_error& e) {
        // The reader ran into the end of the text (inside a string, array or object,
        // or before a value): that is how a half-written file looks.
        const bool cut_short = e.byte > text.size();
        // The 13 bytes {"files":["YQ give an error at position 14, one past the end, so the file
        // is tried again; a stray character in the middle is final.
        return std::unexpected(Failure{fmt::format("Invalid JSON: {}", e.what()), cut_short});
    } catch (const nlohmann::json::exception& e) {
        // A number beyond what the reader holds ends the reading with another error.
        return std::unexpected(Failure{fmt::format("Invalid JSON: {}", e.what()), false});
    }
    // Comes after the syntax errors, so a half-written file that already repeats a key can still
    // be retried.
    if (duplicate) return std::unexpected(Failure{fmt::format("Invalid JSON: duplicate field `{}`", duplicate_name), false});
    try {
        JobJson out;
        // `files` is required and `dest_paths` may be left out; other members are ignored. The
        // array form carries the same two lists by position.
        if (doc.is_object()) {
            const auto files = doc.find("files");
            if (files == doc.end()) return std::unexpected(Failure{"Invalid JSON: missing field `files`", false});
            out.files = string_array(*files, "files");
            if (const auto dest = doc.find("dest_paths"); dest != doc.end()) out.dest_paths = string_array(*dest, "dest_paths");
        } else if (doc.is_array()) {
            if (doc.empty()) return std::unexpected(Failure{"Invalid JSON: invalid length 0, expected a job", false});
            if (doc.size() > 2) return std::unexpected(Failure{fmt::format("Invalid JSON: invalid length {}, expected a job", doc.size()), false});
            out.files = string_array(doc[0], "files");
            if (doc.size() == 2) out.dest_paths = string_array(doc[1], "dest_paths");
        } else {
            return std::unexpected(Failure{"Invalid JSON: invalid type, expected a job object", false});
        }
        return out;
    } catch (const std::invalid_argument& e) {
        return std::unexpected(Failure{fmt::format("Invalid JSON: {}", e.what()), false});
    }
}

Attempt parse_from_fd(int fd, const std::filesystem::path& path, JobType kind, std::uint64_t max_bytes);

Attempt try_parse_once(const std::filesystem::path& path, JobType kind, std::uint64_t max_bytes) {
    // Read-only and non-blocking: a planted FIFO must not stall the daemon, and
    // nothing here may change a file that a link in this directory points at.
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // With O_NOFOLLOW a symbolic link as the last part of the path fails to open, which is not
    // retried.
    if (!fd) return io_failure(errno);
    return parse_from_fd(fd.get(), path, kind, max_bytes);
}

// The descriptor stays the caller's. `path` serves for messages and for the job's own path and is
// not opened here, so claim can pass the original name while reading the moved file.
Attempt parse_from_fd(int fd, const std::filesystem::path& path, JobType kind, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Failure{fmt::format("Failed to read file metadata: {}", utils::os_error_text(errno)), false};
    }
    // Taken from the descriptor, so it describes the file that is read even if the name is given
    // to another one meanwhile.
    const FileIdentity identity = FileIdentity::of(st);
    if (!S_ISREG(st.st_mode)) {
        // The caller's warning names the file; one here too would double every
        // line that a planted entry costs.
        return Failure{"job file is not a regular file", false, identity};
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) {
        // Left as it is, unread: the caller moves it aside. Truncating through a name
        // in a directory that others write to could empty some other linked file.
        logging::warn(TARGET, "Rejecting job file {}: size {} exceeds {}-byte limit", utils::quoted_path(path), size,
                      max_bytes);
        return Failure{fmt::format("file size {} exceeds {}-byte limit", size, max_bytes), false, identity};
    }
    std::string text;
    // The spare byte leaves room for the read that finds the end of an unchanged file, and keeps
    // the buffer from being empty for a size of 0, which doubling could not enlarge.
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t have = 0;
    // A file that grew after fstat is still read only up to the limit.
    while (have < max_bytes) {
        // A 100-byte file that grows goes from 101 to 202 to 404 bytes and so on up to the limit.
        // As `have` is below the limit here, each step adds room.
        if (have == text.size()) text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(text.size() * 2, max_bytes)));
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0) {
            auto failure = io_failure(errno);
            failure.file = identity;
            return failure;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    if (!utils::is_valid_utf8(text)) {
        return Failure{"Failed to read file: stream did not contain valid UTF-8", false, identity};
    }
    // A writer that has created its file but not yet filled it looks like this, so it is worth
    // another try.
    if (text.empty()) return Failure{"Empty file (writer not finished)", true, identity};

    auto json = read_job_json(text);
    if (!json) {
        json.error().file = identity;
        return json.error();
    }

    Job job;
    job.path = path;
    job.kind = kind;
    job.file = identity;
    job.owner_uid = static_cast<std::uint32_t>(st.st_uid);
    // The bytes really read, which can differ from the size seen by fstat.
    job.file_bytes = have;
    // Destinations belong to files by position, so lists of unequal length cannot be paired and
    // the job goes on without destinations.
    const bool dest_counts_match = json->dest_paths.size() == json->files.size();
    bool dest_usable = dest_counts_match;
    std::vector<std::string> dests;
    for (std::size_t i = 0; i < json->files.size(); ++i) {
        auto file = utils::base64::decode_strict(json->files[i]);
        // An undecodable file is left out together with its destination, which keeps the rest in
        // step: with files A, bad, C the job holds A and C with the destinations of A and C.
        if (!file) continue;
        job.files.push_back(std::move(*file));
        if (!dest_counts_match) continue;
        auto dest = utils::base64::decode_strict(json->dest_paths[i]);
        if (!dest || dest->empty()) {
            // One bad destination for a kept file discards them all, since a gap would shift the
            // later ones onto the wrong files. The files themselves are still collected.
            dest_usable = false;
            continue;
        }
        dests.push_back(std::move(*dest));
    }
    if (dest_usable && dests.size() == job.files.size()) job.dest_paths = std::move(dests);
    return job;
}

std::string file_stem(const std::filesystem::path& path) {
    return path.stem().string();
}

std::chrono::system_clock::time_point time_of(const struct timespec& ts) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Length in hex digits of the random part that starts a claimed name; unpredictable_name and
// claimed_original_name both depend on it.
constexpr std::size_t CLAIM_PREFIX = 32;

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_uid, time_of(st.st_mtim), time_of(st.st_ctim)};
}

std::string unpredictable_name() {
    unsigned char bytes[CLAIM_PREFIX / 2];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // Two digits for each of the 16 bytes, zero-padded, make the 32 characters that
    // claimed_original_name looks for.
    for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Undoes the naming done by claim: 32 lowercase hex digits, a dash and "123.upload_job" give
// "123.upload_job". A name with nothing after the dash, or with another character among the
// digits, is not a claimed one.
std::optional<std::string> claimed_original_name(std::string_view claimed_name) {
    if (claimed_name.size() <= CLAIM_PREFIX + 1 || claimed_name[CLAIM_PREFIX] != '-') return std::nullopt;
    const std::string_view prefix = claimed_name.substr(0, CLAIM_PREFIX);
    if (prefix.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    return std::string(claimed_name.substr(CLAIM_PREFIX + 1));
}

// Has three outcomes: the job, an empty optional when the file is already gone, or a failure. In a
// failure, an empty claimed path means that nothing was moved, and a filled one tells the caller
// where the file now lies.
std::expected<std::optional<Job>, ClaimFailure> claim(const Job& queued, int claim_dir_fd,
                                                      const std::filesystem::path& claim_dir) {
    // The old name is kept behind the random part, so it can be recovered from the claim directory
    // alone.
    const std::string taken = fmt::format("{}-{}", unpredictable_name(), queued.path.filename().string());
    // The entry itself moves: a link stays a link, and what is moved is looked at
    // only once it is where no tenant can reach it.
    if (::renameat2(AT_FDCWD, queued.path.c_str(), claim_dir_fd, taken.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved at once, because the formatting below may itself change errno.
        const int error = errno;
        // The file was withdrawn or taken by someone else since it was queued, which is no error.
        if (error == ENOENT) return std::optional<Job>{};
        return std::unexpected(ClaimFailure{
            ResidentError::job_parse(queued.path, fmt::format("Failed to take the job file into {}: {}",
                                                              utils::quoted_path(claim_dir), utils::os_error_text(error))),
            {},
            queued.file});
    }
    const std::filesystem::path claimed = claim_dir / taken;
    const utils::UniqueFd fd(::openat(claim_dir_fd, taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The queued path is passed on purpose: the job's pid or uuid is read from its file name,
    // which the claimed name would spoil. There is a single attempt, so a file still being written
    // fails here.
    Attempt attempt = fd ? parse_from_fd(fd.get(), queued.path, queued.kind, MAX_JOB_FILE_BYTES) : Attempt{io_failure(errno)};
    if (auto* failure = std::get_if<Failure>(&attempt)) {
        return std::unexpected(ClaimFailure{ResidentError::job_parse(queued.path, std::move(failure->message)), claimed,
                                            failure->file});
    }
    Job job = std::move(std::get<Job>(attempt));
    job.claimed = claimed;
    // Device and inode tell a replaced file from one rewritten in place. It matters just for the
    // message, as the job was read from the moved file either way.
    if (queued.file && job.file && !(job.file->dev == queued.file->dev && job.file->ino == queued.file->ino)) {
        logging::info(TARGET, "Job file {} was replaced after it was queued; taking the newer file",
                      utils::quoted_path(queued.path));
    }
    return std::optional<Job>{std::move(job)};
}

std::string_view to_string(JobType type) {
    return type == JobType::Upload ? "Upload" : "Notify";
}

std::string_view extension(JobType type) {
    return type == JobType::Upload ? "upload_job" : "notify_job";
}

// Makes at least one attempt, even with a window of zero, and tries again while the failure is
// retryable and the deadline has not passed. The error reported is that of the last attempt.
std::expected<Job, ResidentError> Job::parse(const std::filesystem::path& path, JobType kind, const ParseTiming& timing) {
    const auto deadline = timing.now() + timing.window;
    for (;;) {
        auto attempt = try_parse_once(path, kind, MAX_JOB_FILE_BYTES);
        if (auto* job = std::get_if<Job>(&attempt)) return std::move(*job);
        auto& failure = std::get<Failure>(attempt);
        if (!failure.retryable || timing.now() >= deadline) {
            return std::unexpected(ResidentError::job_parse(path, std::move(failure.message)));
        }
        if (timing.sleep) {
            timing.sleep(timing.pause);
        } else {
            std::this_thread::sleep_for(timing.pause);
        }
    }
}

// Makes a single attempt without waiting and hands `retryable` to the caller, who decides whether
// to come back to the file.
std::expected<Job, ParseFailure> Job::parse_once(const std::filesystem::path& path, JobType kind,
                                                 std::uint64_t max_bytes) {
    auto attempt = try_parse_once(path, kind, max_bytes);
    if (auto* job = std::get_if<Job>(&attempt)) return std::move(*job);
    auto& failure = std::get<Failure>(attempt);
    return std::unexpected(
        ParseFailure{ResidentError::job_parse(path, std::move(failure.message)), failure.retryable, failure.file});
}

// "4321.upload_job" gives 4321. A stem that is no number, or one above 4294967295, gives nothing,
// so a pid is not cut down to 32 bits.
std::optional<std::uint32_t> Job::upload_pid() const {
    if (kind != JobType::Upload) return std::nullopt;
    const std::string stem = file_stem(path);
    if (!utils::is_valid_utf8(stem)) return std::nullopt;
    const auto value = utils::parse_u64_decimal(stem);
    if (!value || *value > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The stem is returned as it is; whether it has the form of a UUID is not checked.
std::optional<std::string> Job::notify_uuid() const {
    if (kind != JobType::Notify) return std::nullopt;
    std::string stem = file_stem(path);
    if (!utils::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

std::vector<std::filesystem::path> find_jobs(const std::filesystem::path& dir, JobType kind) {
    const std::string suffix = fmt::format(".{}", extension(kind));
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that is missing or cannot be read counts as one without jobs.
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        // An error midway ends the listing but keeps the names found so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // "*.ext": any run of characters, a leading dot included, then the suffix.
        if (name.size() >= suffix.size() && name.ends_with(suffix)) out.push_back(it->path());
    }
    // Byte order and not number order: "10.upload_job" comes before "9.upload_job".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    return out;
}

// Tells whether the path still leads to the file the job was read from. Without a recorded
// identity there is nothing to compare, and the answer is yes. lstat looks at a link itself and
// not at its target.
bool Job::still_named() const {
    if (!file) return true;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && file->same_file(st);
}

std::uint64_t Job::held_bytes() const {
    // The strings' own storage beyond their inline buffer, and the strings themselves.
    const auto of = [](const std::string& s) {
        // A string in its inline buffer costs just its own size; a longer one adds its heap block,
        // the capacity plus the terminating NUL. With a 32-byte string object, a capacity of 100
        // counts as 133.
        return sizeof(std::string) + (s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0);
    };
    std::uint64_t total = sizeof(Job) + of(path.native());
    for (const auto& f : files) total += of(f);
    for (const auto& d : dest_paths) total += of(d);
    return total;
}

std::vector<JobCandidate> find_jobs_oldest_first(const std::filesystem::path& dir, JobType kind) {
    std::vector<JobCandidate> out;
    for (auto& path : find_jobs(dir, kind)) {
        struct stat st {};
        // The file may vanish between the listing and this call; it is then skipped. A link is
        // judged by its own time and owner.
        if (::lstat(path.c_str(), &st) != 0) continue;
        const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        out.push_back({std::move(path), mtime_ns, static_cast<std::uint32_t>(st.st_uid),
                       static_cast<std::uint64_t>(st.st_size)});
    }
    // Stable: equal times keep the name order of the listing.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.mtime_ns < b.mtime_ns; });
    return out;
}

void JobQueue::push(Job job) {
    // Counted before the move below, which empties the job's strings.
    held_bytes_[static_cast<std::size_t>(job.kind)] += job.held_bytes();
    jobs_.push_back(std::move(job));
}

// Uploads go before notify jobs. With owner 1000 served last and jobs waiting from 1000, 1005 and
// 33, the turns go to 1005, then 33, since no higher owner is left, then 1000.
std::optional<Job> JobQueue::pop_next() {
    if (jobs_.empty()) return std::nullopt;
    // The first upload job of the owner after the last one served, else of the
    // lowest owner: every owner with a job waiting gets one turn per round.
    auto next = jobs_.end();
    auto lowest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->kind != JobType::Upload) continue;
        // The strict comparison keeps the earliest queued job of an owner, so each owner's uploads
        // run in the order they were pushed.
        if (lowest == jobs_.end() || it->owner_uid < lowest->owner_uid) lowest = it;
        if (last_owner_ && it->owner_uid > *last_owner_ && (next == jobs_.end() || it->owner_uid < next->owner_uid)) {
            next = it;
        }
    }
    auto it = next != jobs_.end() ? next : lowest;
    if (it == jobs_.end()) {
        // No upload is waiting, so the front of the queue is the oldest notify job. The owners'
        // turn is left where it was.
        it = jobs_.begin();
    } else {
        last_owner_ = it->owner_uid;
    }
    Job job = std::move(*it);
    jobs_.erase(it);
    const std::uint64_t held = job.held_bytes();
    auto& kind_held = held_bytes_[static_cast<std::size_t>(job.kind)];
    // Held at 0 rather than subtracted below it, because an unsigned total that wrapped round
    // would look like a full queue.
    kind_held = kind_held > held ? kind_held - held : 0;
    return job;
}

// Compares paths and not file identities, so a new file under a queued name counts as held.
bool JobQueue::holds(const std::filesystem::path& path) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.path == path; });
}

std::size_t JobQueue::uploads_of(std::uint32_t owner_uid) const {
    return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
        return j.kind == JobType::Upload && j.owner_uid == owner_uid;
    }));
}

std::size_t JobQueue::upload_count() const {
    return static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.kind == JobType::Upload; }));
}

// Whatever is not an upload counts as notify, so the two counts add up to the queue's size.
std::size_t JobQueue::notify_count() const {
    return jobs_.size() - upload_count();
}

}  // namespace resident::job
