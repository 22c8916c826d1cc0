/*
 * Serves a scan's old records from the stores under recovered/ and current/ and collects its new
 * ones in new/. open() locks the directory before it touches a store, decides between a leftover
 * new/ and recovered/, then opens what remains. Puts gather in a pending batch; a full one goes to
 * the Writer thread through a one-slot hand-over guarded by a mutex, so a failed write shows up on
 * a later call. finish() drains the batch, closes the stores and moves new/ to current/, whereas
 * destruction only drains it.
 */
#include "quickmarkscan/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace quickmarkscan::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "quickmarkscan::storage";

// Records per write to new/: one write instead of one per file.
constexpr std::uint64_t WRITE_BATCH_RECORDS = 256;

std::string q(const fs::path& p) { return utils::quoted(p.native()); }

Error io_error(std::string what, const fs::path& p, std::error_code ec) {
    return Error::make(ErrorKind::Io, fmt::format("{} {}: {}", what, q(p), ec.message()), ec);
}

// Without `create`, a path that holds no store yields a failed status rather than a new empty
// store. The caller owns the result; dropping the pointer closes the store.
std::expected<std::unique_ptr<leveldb::DB>, leveldb::Status> open_db(const fs::path& p, bool create) {
    leveldb::Options options;
    options.create_if_missing = create;
    leveldb::DB* raw = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, p.native(), &raw);
    if (!status.ok()) return std::unexpected(status);
    return std::unique_ptr<leveldb::DB>(raw);
}

// Existence, with a failure to look distinguished from absence.
std::expected<bool, std::error_code> path_exists(const fs::path& p) {
    std::error_code ec;
    // Links are not followed, so a dangling symlink counts as present. A missing path also sets
    // ec, which is why that one code is let through to the file type below.
    const auto st = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
    return fs::exists(st);
}

std::expected<void, Error> remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(io_error("Failed to remove", p, ec));
    return {};
}

std::expected<utils::UniqueFd, Error> lock_directory(const fs::path& dir) {
    // The flock goes when this descriptor is closed, so the caller must keep the returned value
    // for as long as it needs the directory. O_CLOEXEC keeps a program started meanwhile from
    // inheriting the lock.
    utils::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error("Failed to open", dir, std::error_code(errno, std::generic_category())));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            return std::unexpected(Error::make(
                ErrorKind::Busy,
                fmt::format("QuickmarkScan database directory {} is locked by another scan; this scan runs "
                            "without the cache",
                            q(dir)),
                std::error_code(err, std::generic_category())));
        }
        return std::unexpected(io_error("Failed to lock", dir, std::error_code(err, std::generic_category())));
    }
    return fd;
}

// The raw values of `wanted` (key bytes in bytewise order, each with its place in
// `out`) from `db`, seeked one after the other by one iterator: no lock of the store
// taken per key, and a block that holds several of the keys is decoded once. Once
// the iterator meets an error its answers are not trusted; the keys from there on
// are read with Get, which answers for them as a lookup of each alone does.
void read_in_key_order(leveldb::DB* db, const std::vector<std::pair<std::string, std::size_t>>& wanted,
                       std::span<StoredValues> out, std::optional<std::string> StoredValues::*field) {
    if (db == nullptr) return;
    std::size_t i = 0;
    {
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (; i < wanted.size(); ++i) {
            const auto& [k, at] = wanted[i];
            // Seek stops at the first key not less than k, so a missing key lands on a larger one
            // or at the end; the comparison below tells these from a hit. Duplicate keys find the
            // same entry and fill a slot each.
            it->Seek(k);
            // i stays on the key that failed, so the Get loop below starts with it and the answers
            // already stored are kept.
            if (!it->status().ok()) break;
            if (it->Valid() && it->key() == leveldb::Slice(k)) out[at].*field = it->value().ToString();
        }
    }
    for (; i < wanted.size(); ++i) {
        const auto& [k, at] = wanted[i];
        std::string value;
        if (db->Get(leveldb::ReadOptions(), k, &value).ok()) out[at].*field = std::move(value);
    }
}

}  // namespace

// Writes the batches handed to it into new/ on a thread of its own, one at a time,
// in the order handed over: the store receives the very writes the caller would
// have made itself. One batch is in hand at most, so a hand-over waits for the
// write before; a failure is kept until the caller takes it.
struct QuickmarkScanStorage::Writer {
    explicit Writer(leveldb::DB* into) : db(into) {
        thread = std::thread([this] { run(); });
    }
    ~Writer() {
        {
            // Set under the mutex, so run() cannot check its condition, miss the change and then
            // sleep through the notification. A batch still in hand is written before the thread
            // ends, and join waits for that.
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Gives `batch` (of `count` puts) to the thread once the one before is written;
    // returns an empty batch to fill next. `failed` takes the failures of the writes
    // before it.
    std::unique_ptr<leveldb::WriteBatch> hand_over(std::unique_ptr<leveldb::WriteBatch> batch, std::uint64_t count,
                                                   std::optional<std::pair<std::string, std::uint64_t>>& failed) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return in_hand == nullptr; });
        failed = std::exchange(failure, std::nullopt);
        in_hand = std::move(batch);
        in_hand_count = count;
        // Only the first hand-over finds no spare. From then on two batches alternate, one being
        // filled and one being written.
        auto next = spare ? std::move(spare) : std::make_unique<leveldb::WriteBatch>();
        lock.unlock();
        changed.notify_all();
        return next;
    }

    // Waits for the batch in hand; the failed writes since the last call: the first
    // one's message and the puts of all of them.
    std::optional<std::pair<std::string, std::uint64_t>> settle() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return in_hand == nullptr; });
        return std::exchange(failure, std::nullopt);
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return in_hand != nullptr || stopping; });
            // An empty slot after the wait means stopping. Testing the slot rather than the flag
            // lets a batch handed over before the destructor ran still get written.
            if (!in_hand) return;
            leveldb::WriteBatch* batch = in_hand.get();
            // The write runs unlocked, but in_hand stays set, and this keeps hand_over and settle
            // waiting and the batch untouched by other threads until the lock is taken again.
            lock.unlock();
            leveldb::Status status;
            try {
                status = db->Write(leveldb::WriteOptions(), batch);
            } catch (const std::exception& e) {
                status = leveldb::Status::IOError(e.what());
            }
            batch->Clear();
            lock.lock();
            if (!status.ok()) {
                if (failure) {
                    failure->second += in_hand_count;
                } else {
                    failure.emplace(status.ToString(), in_hand_count);
                }
            }
            // The move does two things: it empties the slot, which is the condition hand_over and
            // settle wait for, and offers the cleared batch for reuse.
            spare = std::move(in_hand);
            lock.unlock();
            changed.notify_all();
            lock.lock();
        }
    }

    // Not owned. It must stay open until this Writer is destroyed; moving the storage does not
    // change the address, as the store lives on the heap.
    leveldb::DB* const db;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    std::unique_ptr<leveldb::WriteBatch> in_hand;  // being written, or waiting to be
    std::uint64_t in_hand_count = 0;
    std::unique_ptr<leveldb::WriteBatch> spare;    // written and cleared, for reuse
    std::optional<std::pair<std::string, std::uint64_t>> failure;
    bool stopping = false;
    std::thread thread;  // last: it starts once everything above is set up
};

// Least significant byte first: 258 becomes 02 01 and six zero bytes, and -1 becomes eight FF
// bytes. Bytewise order therefore differs from numeric order: 256 (00 01 ...) sorts before 1 (01
// 00 ...).
std::string key_bytes(std::int64_t key) {
    const auto u = static_cast<std::uint64_t>(key);
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return out;
}

std::expected<void, Error> validate_db_path(const fs::path& dir) {
    // "dir/" names dir; a bare name's parent is the working directory.
    fs::path p = dir;
    // A trailing slash leaves an empty filename: "/a/b/" becomes "/a/b", whose parent is "/a". The
    // root stays as it is; it is its own parent, so the check below skips it.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    const fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p) {
        std::error_code ec;
        const auto parent_status = fs::status(parent, ec);
        if (ec || !fs::exists(parent_status)) {
            return std::unexpected(Error::make(ErrorKind::NotFound,
                                               fmt::format("Parent directory does not exist: {}", q(parent)), ec));
        }
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    if (st.st_uid != 0) {
        logging::warn(TARGET, "QuickmarkScan database directory {} is not owned by root (uid={})", q(dir), st.st_uid);
    }
    // Keeps the permission bits with setuid, setgid and sticky and drops the file type, so 0755
    // and 01700 both draw the warning.
    const unsigned mode = st.st_mode & 07777;
    if (mode != 0700) {
        logging::warn(TARGET, "QuickmarkScan database directory {} has mode {:o}, expected 700", q(dir), mode);
    }
    return {};
}

std::optional<std::uint64_t> leveldb_record_count(const fs::path& store) {
    if (!utils::is_valid_utf8(store.native())) return std::nullopt;
    auto db = open_db(store, false);
    if (!db) return std::nullopt;
    // Declared after db and so destroyed before it, as LevelDB requires of its iterators. Both are
    // gone on return, which leaves the directory free to be renamed or removed.
    std::unique_ptr<leveldb::Iterator> it((*db)->NewIterator(leveldb::ReadOptions()));
    std::uint64_t count = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++count;
    // Valid() also turns false on a read error, so the status is needed to tell the end of the
    // store from a walk cut short, whose count would be too low.
    if (!it->status().ok()) return std::nullopt;
    return count;
}

std::expected<void, Error> promote_leftover_if_more_complete(const fs::path& leftover, const fs::path& target) {
    const auto leftover_exists = path_exists(leftover);
    if (!leftover_exists) return std::unexpected(io_error("Failed to examine", leftover, leftover_exists.error()));
    if (!*leftover_exists) return {};

    const auto target_exists = path_exists(target);
    if (!target_exists) return std::unexpected(io_error("Failed to examine", target, target_exists.error()));
    const auto leftover_count = leveldb_record_count(leftover);
    // A target that is missing or unreadable counts as 0, so a readable leftover replaces it even
    // when it holds no records.
    const std::uint64_t target_count = *target_exists ? leveldb_record_count(target).value_or(0) : 0;

    if (!leftover_count) {
        logging::debug(TARGET, "Discarding unreadable leftover at {} (not a LevelDB)", q(leftover));
        return remove_tree(leftover);
    }
    // Ties go to the leftover: 500 records against 500 replace the target, 499 against 500 are
    // removed.
    if (*leftover_count < target_count) {
        logging::debug(TARGET, "Discarding leftover with {} records: recovered/ already holds {}", *leftover_count,
                       target_count);
        return remove_tree(leftover);
    }
    // A rename cannot replace a directory that has files in it, so the target goes first; its
    // records were counted above, while it still existed.
    if (*target_exists) {
        if (auto removed = remove_tree(target); !removed) return removed;
    }
    logging::info(TARGET, "Preserving {} records from an interrupted scan as the recovered/ read source (previous: {})",
                  *leftover_count, target_count);
    std::error_code ec;
    fs::rename(leftover, target, ec);
    if (ec) return std::unexpected(io_error("Failed to rename", leftover, ec));
    return {};
}

// The source keeps its pending_count_, but its new_ is null then, and hand_over_pending returns
// early on that, so destroying the source writes nothing.
QuickmarkScanStorage::QuickmarkScanStorage(QuickmarkScanStorage&&) noexcept = default;
// Plain member-wise moves would follow declaration order: the old lock released first, then the
// old stores closed under a writer that may still be working. Passing the old state to a temporary
// leaves the order to its destructor.
QuickmarkScanStorage& QuickmarkScanStorage::operator=(QuickmarkScanStorage&& other) noexcept {
    if (this == &other) return *this;
    {
        // The stores given up are dropped as a whole: pending puts written, the
        // stores closed, then the lock released.
        const QuickmarkScanStorage given_up(std::move(*this));
    }
    lock_ = std::move(other.lock_);
    current_ = std::move(other.current_);
    recovered_ = std::move(other.recovered_);
    new_ = std::move(other.new_);
    pending_ = std::move(other.pending_);
    pending_count_ = std::exchange(other.pending_count_, 0);
    db_dir_ = std::move(other.db_dir_);
    counters_ = other.counters_;
    writer_ = std::move(other.writer_);
    scratch_ = std::move(other.scratch_);
    return *this;
}
// Has nobody to report to, so an error is only logged. After finish() or a move new_ is null and
// there is nothing to write.
QuickmarkScanStorage::~QuickmarkScanStorage() {
    // An interrupted scan's records stay for the next scan to recover.
    if (auto written = write_pending(); !written) {
        logging::debug(TARGET, "Failed to write QuickmarkScan records: {}", written.error());
    }
}

std::expected<QuickmarkScanStorage, Error> QuickmarkScanStorage::open(const config::QuickmarkScanConfig& config) {
    const fs::path& dir = config.db_dir;
    if (!utils::is_valid_utf8(dir.native())) {
        return std::unexpected(Error::make(ErrorKind::InvalidData,
                                           fmt::format("QuickmarkScan database path is not valid UTF-8: {}", q(dir))));
    }

    const auto dir_exists = path_exists(dir);
    if (!dir_exists) return std::unexpected(io_error("Failed to examine", dir, dir_exists.error()));
    if (!*dir_exists) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(io_error("Failed to create", dir, ec));
        // The mode at creation depends on the umask, so it is set to exactly 0700 here. An
        // existing directory is left as it is, and parents made along with this one keep their
        // default mode.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return std::unexpected(io_error("Failed to set permissions of", dir, ec));
    }

    QuickmarkScanStorage s;
    s.db_dir_ = dir;
    // Held until finish(): everything below moves or deletes stores another scan
    // on this directory could be using.
    auto lock = lock_directory(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    s.lock_ = std::move(*lock);

    const fs::path version = dir / VERSION_FILE;
    const auto version_exists = path_exists(version);
    if (!version_exists) return std::unexpected(io_error("Failed to examine", version, version_exists.error()));
    if (!*version_exists) {
        if (auto written = utils::atomic_write(version, VERSION_TEXT, 0644); !written) {
            return std::unexpected(io_error("Failed to write", version, written.error()));
        }
    }

    const fs::path current = dir / CURRENT_DB;
    if (path_exists(current).value_or(false)) {
        logging::debug(TARGET, "Opening current QuickmarkScan database at {}", q(current));
        // Old records are a help and not a need: a store that fails to open leaves the pointer
        // null, and lookups then pass over it. A failure with new/ further down does fail open().
        if (auto db = open_db(current, false)) {
            s.current_ = std::move(*db);
        } else {
            logging::warn(TARGET, "Failed to open current database: {}, ignoring it", db.error().ToString());
        }
    } else {
        logging::debug(TARGET, "No current QuickmarkScan database at {}", q(current));
    }

    const fs::path recovered = dir / RECOVERED_DB;
    const fs::path fresh = dir / NEW_DB;
    // Has to run before recovered/ is opened, because it may delete or replace that directory and
    // opens the store itself to count, which LevelDB refuses while another handle has it open.
    if (auto promoted = promote_leftover_if_more_complete(fresh, recovered); !promoted) {
        return std::unexpected(std::move(promoted.error()));
    }
    if (path_exists(recovered).value_or(false)) {
        if (auto db = open_db(recovered, false)) {
            s.recovered_ = std::move(*db);
        } else {
            logging::warn(TARGET, "Failed to open recovered database: {}, ignoring it", db.error().ToString());
        }
    }
    if (!s.current_ && !s.recovered_) logging::info(TARGET, "No existing QuickmarkScan database, starting fresh");

    std::error_code ec;
    fs::create_directories(fresh, ec);
    if (ec) return std::unexpected(io_error("Failed to create", fresh, ec));
    auto db = open_db(fresh, true);
    if (!db) return std::unexpected(Error::make(ErrorKind::Other, db.error().ToString()));
    s.new_ = std::move(*db);
    return s;
}

std::optional<record::QuickmarkScanRecord> QuickmarkScanStorage::get_old(
    std::int64_t key, const std::optional<record::RecordIdentity>& expected) {
    return find_old(key, expected, nullptr);
}

std::optional<record::QuickmarkScanRecord> QuickmarkScanStorage::get_old(
    std::int64_t key, const std::optional<record::RecordIdentity>& expected, const StoredValues& values) {
    return find_old(key, expected, &values);
}

// A missing key and a failed read look the same here: the value stays empty and counts as absent
// from that store. Touching neither counters_ nor scratch_ is what lets several threads call it.
StoredValues QuickmarkScanStorage::read_values(std::int64_t key) const {
    StoredValues values;
    if (!current_ && !recovered_) return values;
    const std::string k = key_bytes(key);
    const auto read = [&](leveldb::DB* db, std::optional<std::string>& out) {
        if (db == nullptr) return;
        std::string value;
        if (db->Get(leveldb::ReadOptions(), k, &value).ok()) out = std::move(value);
    };
    read(recovered_.get(), values.recovered);
    read(current_.get(), values.current);
    return values;
}

void QuickmarkScanStorage::read_values(std::span<const std::int64_t> keys, std::span<StoredValues> out) const {
    for (auto& values : out) values = StoredValues{};
    if (!current_ && !recovered_) return;
    // Bytewise, as the stores order their keys.
    std::vector<std::pair<std::string, std::size_t>> wanted;
    wanted.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) wanted.emplace_back(key_bytes(keys[i]), i);
    // For keys 1 and 256 the sorted order is 256, 1, and the positions kept beside them bring the
    // values back to out[1] and out[0]. std::string compares characters as unsigned bytes, which
    // matches LevelDB's default order.
    std::ranges::sort(wanted);
    read_in_key_order(recovered_.get(), wanted, out, &StoredValues::recovered);
    read_in_key_order(current_.get(), wanted, out, &StoredValues::current);
}

// A null `read_ahead` means the stores are read here. A counted lookup ends as either a hit or a
// miss, whichever store answers; with no old store at all nothing is counted, so a first scan
// reports zero misses.
std::optional<record::QuickmarkScanRecord> QuickmarkScanStorage::find_old(
    std::int64_t key, const std::optional<record::RecordIdentity>& expected, const StoredValues* read_ahead) {
    if (!current_ && !recovered_) return std::nullopt;
    ++counters_.lookups;
    std::string k;
    if (!read_ahead) k = key_bytes(key);

    const auto lookup = [&](leveldb::DB* db, bool from_recovered) -> std::optional<record::QuickmarkScanRecord> {
        if (db == nullptr) return std::nullopt;
        std::string fetched;
        const std::string* value = &fetched;
        if (read_ahead) {
            const auto& ahead = from_recovered ? read_ahead->recovered : read_ahead->current;
            if (!ahead) return std::nullopt;
            value = &*ahead;
        } else if (!db->Get(leveldb::ReadOptions(), k, &fetched).ok()) {
            return std::nullopt;
        }
        auto rec = record::QuickmarkScanRecord::deserialize(*value);
        if (!rec) {
            if (from_recovered) {
                logging::debug(TARGET, "Failed to deserialize recovered record for key {}: {}", key, rec.error());
            } else {
                logging::debug(TARGET, "Failed to deserialize record for key {}: {}", key, rec.error());
            }
            return std::nullopt;
        }
        if (expected && rec->identity && *rec->identity != *expected) {
            logging::debug(TARGET, "Record for key {} belongs to another file (key collision), ignoring it", key);
            return std::nullopt;
        }
        return std::move(*rec);
    };

    // Whatever makes the recovered record unusable, be it absent, undecodable or of another
    // identity, leads on to current/, and the lookup is still counted once.
    if (auto rec = lookup(recovered_.get(), true)) {
        ++counters_.hits;
        ++counters_.recovered_hits;
        return rec;
    }
    if (auto rec = lookup(current_.get(), false)) {
        ++counters_.hits;
        return rec;
    }
    ++counters_.misses;
    return std::nullopt;
}

std::expected<void, Error> QuickmarkScanStorage::put(std::int64_t key, const record::QuickmarkScanRecord& record) {
    return put(key, record, record.identity);
}

std::expected<void, Error> QuickmarkScanStorage::put(std::int64_t key, const record::QuickmarkScanRecord& record,
                                                     const std::optional<record::RecordIdentity>& identity) {
    // The buffer is reused to save an allocation per record. The batch copies the bytes, so the
    // next put may overwrite them.
    scratch_.clear();
    record.serialize_into(scratch_, identity);
    return put_bytes(key, scratch_);
}

std::expected<void, Error> QuickmarkScanStorage::put_bytes(std::int64_t key, std::string_view value) {
    if (!pending_) pending_ = std::make_unique<leveldb::WriteBatch>();
    pending_->Put(key_bytes(key), leveldb::Slice(value.data(), value.size()));
    ++counters_.writes;
    // Puts 1 to 255 only fill the batch and the 256th hands it over. With a writer thread, a
    // failure of that first batch is returned by put 512, or by write_pending if the scan ends
    // earlier.
    if (++pending_count_ < WRITE_BATCH_RECORDS) return {};
    return hand_over_pending();
}

std::expected<void, Error> QuickmarkScanStorage::failed_write(
    std::optional<std::pair<std::string, std::uint64_t>> failure) {
    if (!failure) return {};
    // put_bytes counts a put before it is written, so a failed batch is taken off again: at put
    // 512 a lost first batch brings writes from 512 down to 256.
    counters_.writes -= failure->second;
    return std::unexpected(Error::make(ErrorKind::Other, std::move(failure->first)));
}

std::expected<void, Error> QuickmarkScanStorage::hand_over_pending() {
    if (!new_ || !pending_ || pending_count_ == 0) return {};
    // Reset before the write, so a failed batch is neither counted nor sent a second time.
    const std::uint64_t count = std::exchange(pending_count_, 0);
    if (!writer_) {
        try {
            writer_ = std::make_unique<Writer>(new_.get());
        } catch (const std::system_error& e) {
            // Without a thread the batch is written here, as it is handed over.
            logging::debug(TARGET, "No writer thread for QuickmarkScan records: {}", e.what());
        }
    }
    if (!writer_) {
        const leveldb::Status status = new_->Write(leveldb::WriteOptions(), pending_.get());
        pending_->Clear();
        if (status.ok()) return {};
        return failed_write(std::pair{status.ToString(), count});
    }
    // A failure of the write before this batch's is this put's.
    std::optional<std::pair<std::string, std::uint64_t>> failed;
    // Blocks while the previous batch is still being written, so at most two batches exist at a
    // time. pending_ comes back as an empty one.
    pending_ = writer_->hand_over(std::move(pending_), count, failed);
    return failed_write(std::move(failed));
}

std::expected<void, Error> QuickmarkScanStorage::write_pending() {
    auto handed = hand_over_pending();
    if (!writer_) return handed;
    // settle() is called even when the hand-over already reported a failure, so writes is
    // corrected for the last batch as well; the earlier of the two errors is the one returned.
    auto settled = failed_write(writer_->settle());
    if (!handed) return handed;
    return settled;
}

std::expected<StorageCounters, Error> QuickmarkScanStorage::finish() && {
    if (auto written = write_pending(); !written) {
        logging::debug(TARGET, "Failed to write QuickmarkScan records: {}", written.error());
    }
    // Joins the thread while new_ is still open, since the Writer uses that store through a bare
    // pointer.
    writer_.reset();
    if (new_) {
        // Records still in memory are only in the store's log when it closes, and the
        // next scan's open would replay that whole log before its first lookup. Written
        // out to a table here, the memory's contents are sorted already; the empty range
        // compacts no table. A failure leaves the log, which the next open replays.
        const leveldb::Slice none;
        new_->CompactRange(&none, &none);
    }
    current_.reset();
    recovered_.reset();
    new_.reset();
    // Released on every way out, the stores being closed by now.
    const utils::UniqueFd lock = std::move(lock_);

    const fs::path recovered = db_dir_ / RECOVERED_DB;
    const fs::path current = db_dir_ / CURRENT_DB;
    // If the look itself fails, the removal is tried anyway: lookups ask recovered/ first, so one
    // left in place would hide newer records from the next scan.
    if (path_exists(recovered).value_or(true)) {
        logging::debug(TARGET, "Removing crash-recovered database at {}", q(recovered));
        if (auto removed = remove_tree(recovered); !removed) return std::unexpected(std::move(removed.error()));
    }
    if (path_exists(current).value_or(true)) {
        logging::debug(TARGET, "Removing old database at {}", q(current));
        if (auto removed = remove_tree(current); !removed) return std::unexpected(std::move(removed.error()));
    }
    logging::debug(TARGET, "Moving new database to current");
    std::error_code ec;
    // Once the old stores are gone the records exist only in new/; a stop before this rename
    // leaves it for the next open() to take up as recovered/.
    fs::rename(db_dir_ / NEW_DB, current, ec);
    if (ec) return std::unexpected(io_error("Failed to rename", db_dir_ / NEW_DB, ec));

    logging::info(TARGET, "QuickmarkScan database updated: {} writes, {} hits, {} misses", counters_.writes,
                  counters_.hits, counters_.misses);
    // These are already part of hits, so 10 hits with 3 recovered means 7 came from current/.
    if (counters_.recovered_hits != 0) {
        logging::info(TARGET, "QuickmarkScan crash recovery: {} of the hits were served from the recovered database",
                      counters_.recovered_hits);
    }
    return counters_;
}

}  // namespace quickmarkscan::storage
