/*
 * Builds a report from a finished scan and renders it as indented JSON. from_scan_result() copies
 * the summary values and takes spans over the detection lists; write(), write_to() and
 * write_with_copy() then pass the report to write_document(), which drives a JsonWriter over a
 * BufferedOutput. Rendering itself returns no status: a failing target shows up when the caller
 * finishes the buffer, so finish() has to come before a file is committed or a stream is flushed.
 * Detections are converted during rendering, which is why the scan result must still be alive and
 * unchanged at that point.
 */
#include "report/json_report.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/report_file.hpp"
#include "utils/text.hpp"

namespace report::json_report {

namespace {

using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using utils::BufferedOutput;

// An indented JSON writer over a buffered output: two spaces per level, one member or
// element per line, "{}" and "[]" for empty containers. The caller announces each
// member with key() and each array element with element() before writing its value.
class JsonWriter {
public:
    // Keeps a reference only, so the buffered output must outlive the writer.
    explicit JsonWriter(BufferedOutput& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The separator and indentation come from next_line(), so a caller never writes commas. A key
    // may only be written while an object is open.
    void key(std::string_view k) {
        next_line();
        string(k);
        out_.put(": ");
    }
    void element() { next_line(); }

    void string(std::string_view s) {
        // Texts of the result are meant to be UTF-8; anything else would make the
        // whole document unreadable, so it is shown with replacement characters.
        if (!utils::is_valid_utf8(s)) {
            escaped(utils::decode_utf8_lossy(s));
        } else {
            escaped(s);
        }
    }
    void number(std::int64_t v) { out_.put(fmt::format("{}", v)); }
    void number(std::uint64_t v) { out_.put(fmt::format("{}", v)); }
    void number(std::int32_t v) { out_.put(fmt::format("{}", v)); }
    void number(double v) {
        // JSON has no notation for infinity or NaN.
        if (!std::isfinite(v)) {
            out_.put("null");
            return;
        }
        // fmt's default form is the shortest that reads back to the same value; a
        // whole number gets ".0" so that readers still see a float.
        std::string text = fmt::format("{}", v);
        // 3.0 is formatted as "3" and becomes "3.0"; "0.25" and "1e+30" already read as floats and
        // stay as they are.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        out_.put(text);
    }

    // Picks the string or number form at compile time. A 32-bit unsigned value would match several
    // number() overloads equally well and not compile, so such a value has to be widened first.
    template <typename V>
    void member(std::string_view k, const V& v) {
        key(k);
        if constexpr (std::is_convertible_v<const V&, std::string_view>) {
            string(v);
        } else {
            number(v);
        }
    }

private:
    // Only the bracket is written here; the line break waits for the first member or element,
    // which is what lets an empty container close as "{}" or "[]".
    void open(char c) {
        out_.put(c);
        first_.push_back(true);
    }
    // Each call must match an earlier open(), because the stack may not be empty here. The level
    // is popped before indenting, so the closing bracket lines up with the line that opened the
    // container.
    void close(char c) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) {
            out_.put('\n');
            indent();
        }
        out_.put(c);
    }
    // The first item in a container gets a bare line break and later ones a comma before it, so no
    // trailing comma can occur. Needs an open container, as it reads and clears the flag on top of
    // the stack.
    void next_line() {
        out_.put(first_.back() ? "\n" : ",\n");
        first_.back() = false;
        indent();
    }
    void indent() {
        // The stack's size is the nesting depth: two open containers give four spaces.
        for (std::size_t i = 0; i < first_.size(); ++i) out_.put("  ");
    }
    // Copies unescaped stretches in one piece and breaks them only at bytes that need escaping.
    // For a"b, the quote at index 1 writes out a, then \", and sets run to 2; the b follows after
    // the loop. Expects valid UTF-8, which string() ensures.
    void escaped(std::string_view s) {
        static constexpr char HEX[] = "0123456789abcdef";
        out_.put('"');
        std::size_t run = 0;  // start of the bytes not yet written
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            std::string_view esc;
            char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            switch (c) {
                case '"': esc = "\\\""; break;
                case '\\': esc = "\\\\"; break;
                case '\n': esc = "\\n"; break;
                case '\r': esc = "\\r"; break;
                case '\t': esc = "\\t"; break;
                case '\b': esc = "\\b"; break;
                case '\f': esc = "\\f"; break;
                default:
                    // Continues the for loop, not just the switch, leaving run where it is so the
                    // byte joins the pending stretch. Bytes of multi-byte UTF-8 sequences are
                    // above 0x20 and pass through unchanged.
                    if (c >= 0x20) continue;
                    esc = std::string_view(u, sizeof u);
            }
            out_.put(s.substr(run, i - run));
            out_.put(esc);
            run = i + 1;
        }
        out_.put(s.substr(run));
        out_.put('"');
    }

    BufferedOutput& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
};

void write_error_entry(JsonWriter& w, const errors::ReportError& e) {
    w.begin_object();
    w.member("type", e.type);
    w.member("file", e.file);
    w.member("hash", e.hash);
    w.member("component", e.component);
    w.member("error", e.error);
    w.end_object();
}

// Nests checker, then decision, then an array of rows, in the iteration order of the data.
void write_decision_stats(JsonWriter& w, const scanner::decision_stats::ReportData& data) {
    w.begin_object();
    for (const auto& [checker, decisions] : data) {
        w.key(checker);
        w.begin_object();
        for (const auto& [decision, rows] : decisions) {
            w.key(decision);
            w.begin_array();
            for (const auto& row : rows) {
                w.element();
                w.begin_object();
                w.key("keys");
                w.begin_object();
                w.member("extension", row.extension);
                // The key is left out altogether when the row has no size, rather than written as
                // null.
                if (row.file_size) w.member("file-size", *row.file_size);
                w.end_object();
                w.member("count", row.count);
                w.member("bytes", row.bytes);
                w.member("bytes_var", row.bytes_var);
                w.end_object();
            }
            w.end_array();
        }
        w.end_object();
    }
    w.end_object();
}

// The order of these calls is the order of the keys in the document.
void write_summary(JsonWriter& w, const ReportSummary& s) {
    w.begin_object();
    w.member("scan_path", s.scan_path);
    w.member("sk_version", s.sk_version);
    w.member("db_version", s.db_version);
    w.member("scan_time", s.scan_time);
    w.member("report_time", s.report_time);
    w.member("total_files", s.total_files);
    w.member("scanned_files", s.scanned_files);
    w.member("finder_time", s.finder_time);
    // Without statistics the key is absent, not an empty object.
    if (s.decision_stats) {
        w.key("decision_stats");
        write_decision_stats(w, *s.decision_stats);
    }
    w.member("deobfuscate_time", s.deobfuscate_time);
    w.member("scan_time_hs", s.scan_time_hs);
    w.member("smart_time_hs", s.smart_time_hs);
    w.member("scan_time_preg", s.scan_time_preg);
    w.member("smart_time_preg", s.smart_time_preg);
    w.member("cas_time", s.cas_time);
    w.member("io_paused_seconds", s.io_paused_seconds);
    w.member("io_pause_count", s.io_pause_count);
    w.member("cis_submitted", s.cis_submitted);
    w.member("cis_errors", s.cis_errors);
    w.member("cis_skipped", s.cis_skipped);
    w.member("cis_capped", s.cis_capped);
    w.member("cis_esus_submitted", s.cis_esus_submitted);
    w.member("cis_esus_errors", s.cis_esus_errors);
    w.member("cis_time", s.cis_time);
    w.member("mem_peak", s.mem_peak);
    w.key("counters");
    w.begin_object();
    w.member("php_malware", s.counters.php_malware);
    w.member("js_malware", s.counters.js_malware);
    w.member("phishing", s.counters.phishing);
    w.member("adware", s.counters.adware);
    w.member("suspicious", s.counters.suspicious);
    w.member("cloudhash", s.counters.cloudhash);
    w.end_object();
    w.member("cpu_user", s.cpu_user);
    w.member("cpu_system", s.cpu_system);
    w.member("rchar", s.rchar);
    w.member("wchar", s.wchar);
    w.member("syscr", s.syscr);
    w.member("syscw", s.syscw);
    w.member("read_bytes", s.read_bytes);
    w.member("write_bytes", s.write_bytes);
    w.member("cancelled_write_bytes", s.cancelled_write_bytes);
    w.key("errors");
    w.begin_array();
    for (const auto& e : s.errors) {
        w.element();
        write_error_entry(w, e);
    }
    w.end_array();
    w.end_object();
}

// The clock is read once per entry, so "et" may differ between entries and from the summary's
// report_time. `now` must hold a callable; clock_of() sees to that.
void write_entries(JsonWriter& w, const EntrySeq& seq, const std::function<std::int64_t()>& now) {
    w.begin_array();
    for (const Detection& d : seq.items) {
        // Built just before it is written and released right after, so one converted
        // entry exists at a time whatever the size of the list.
        const MalwareEntry e = MalwareEntry::from_detection(d, seq.encode_b64, now());
        w.element();
        w.begin_object();
        w.member("fn", e.fn);
        w.member("sigid", e.sigid);
        w.member("sn", e.sn);
        w.member("et", e.et);
        w.member("sz", e.sz);
        w.member("ct", e.ct);
        w.member("mt", e.mt);
        w.member("sha256", e.sha256);
        w.member("hash", e.hash);
        w.end_object();
    }
    w.end_array();
}

// Never returns an empty function, so callers can invoke the result without testing it.
std::function<std::int64_t()> clock_of(const ReportHooks& hooks) {
    if (hooks.unix_now) return hooks.unix_now;
    return unix_now_seconds;
}

// Renders the whole document without a final line break. The caller still has to call finish() on
// `out`, both to push out the buffered rest and to learn of errors.
void write_document(const JsonReport& report, BufferedOutput& out) {
    const auto now = clock_of(report.hooks);
    JsonWriter w(out);
    w.begin_object();
    w.key("summary");
    write_summary(w, report.summary);
    const std::pair<std::string_view, const EntrySeq*> lists[] = {
        {"php_malware", &report.php_malware},
        {"js_malware", &report.js_malware},
        {"cloudhash", &report.cloudhash},
        {"phishing", &report.phishing},
        {"suspicious", &report.suspicious},
        {"extended-suspicious", &report.extended_suspicious},
        {"adware", &report.adware},
        {"ignored-suspicious", &report.ignored_suspicious},
    };
    // All eight keys are written whatever the scan found; an empty list appears as "[]".
    for (const auto& [key, seq] : lists) {
        w.key(key);
        write_entries(w, *seq, now);
    }
    w.end_object();
}

// Takes the leading part of the list without copying: 450 detections with a limit of 200 give the
// first 200, and the default limit keeps them all. The vector must outlive the span and must not
// be resized meanwhile.
EntrySeq seq_of(const std::vector<Detection>& list, bool encode_b64, std::size_t limit = SIZE_MAX) {
    return EntrySeq{std::span<const Detection>(list.data(), std::min(list.size(), limit)), encode_b64};
}

// Expects the caller to have zeroed errno before the stdio call, so that 0 here means no reason
// was given and EIO stands in. Clearing the stream's error flag keeps this failure from showing up
// in later checks of the same stream.
std::error_code stream_error(std::FILE* out) {
    const int e = errno;
    std::clearerr(out);
    return {e != 0 ? e : EIO, std::system_category()};
}

// Holds the stdio lock for a scope, so that other threads' stdio calls on the stream wait and
// cannot land inside the document. The lock is recursive, so fwrite and fflush on the owning
// thread still work. Copying is disabled because each copy would unlock once more.
struct StreamLock {
    std::FILE* f;
    explicit StreamLock(std::FILE* file) : f(file) { ::flockfile(f); }
    ~StreamLock() { ::funlockfile(f); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
};

std::expected<void, std::error_code> write_stream(std::FILE* out, std::string_view bytes) {
    errno = 0;
    // A short count is treated as a failure, even though part of the bytes may already have been
    // accepted.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) return std::unexpected(stream_error(out));
    return {};
}

std::expected<void, std::error_code> flush_stream(std::FILE* out) {
    errno = 0;
    if (std::fflush(out) != 0) return std::unexpected(stream_error(out));
    return {};
}

}  // namespace

std::int64_t unix_now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // floor rounds towards the past, so half a second before the epoch gives -1, where a plain
    // duration_cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(since).count();
}

MalwareEntry MalwareEntry::from_detection(const Detection& d, bool encode_b64, std::int64_t et) {
    MalwareEntry e;
    // The text form replaces invalid sequences, so it cannot always be turned back into the
    // original path; the base64 form can.
    e.fn = encode_b64 ? utils::base64::encode(d.path) : utils::decode_utf8_lossy(d.path);
    // These detections are identified by signature name, so "sigid" and "sn" carry the same "id_"
    // text.
    if (d.category == DetectionCategory::ExtendedSuspicious) {
        e.sigid = "id_" + d.signature_name;
        e.sn = e.sigid;
    } else {
        // The cast shows the id's 32-bit pattern without a sign: 255 gives id_000000ff and -1
        // gives id_ffffffff.
        e.sigid = fmt::format("id_{:08x}", static_cast<std::uint32_t>(d.signature_id));
        e.sn = d.signature_name;
    }
    e.et = et;
    e.sz = d.size;
    e.ct = d.ctime;
    e.mt = d.mtime;
    e.sha256 = d.sha256;
    e.hash = d.hash;
    return e;
}

JsonReport JsonReport::from_scan_result(const scanner::result::ScanResult& result, bool encode_b64,
                                        std::string_view version, ReportHooks hooks) {
    using scanner::result::duration_secs;
    JsonReport r;
    ReportSummary& s = r.summary;
    // Read here while `hooks` is still intact; it is moved into the report at the end.
    s.report_time = clock_of(hooks)();
    const proc_stats::ProcStats ps = hooks.proc_stats ? hooks.proc_stats() : proc_stats::ProcStats::collect();

    s.scan_path = result.scan_path;
    s.sk_version = fmt::format("malvex-{}", version);
    s.db_version = result.db_version;
    s.scan_time = duration_secs(result.scan_time);
    s.total_files = result.total_files;
    s.scanned_files = result.scanned_files;
    s.finder_time = duration_secs(result.finder_time);
    if (!result.decision_stats.empty()) s.decision_stats = result.decision_stats.report_data();
    s.deobfuscate_time = duration_secs(result.deobfuscate_time);
    s.scan_time_hs = duration_secs(result.scan_time_hs);
    s.smart_time_hs = duration_secs(result.smart_time_hs);
    s.scan_time_preg = duration_secs(result.scan_time_preg);
    s.smart_time_preg = duration_secs(result.smart_time_preg);
    s.cas_time = duration_secs(result.cas_time);
    s.io_paused_seconds = duration_secs(result.io_paused);
    s.io_pause_count = result.io_pause_count;
    s.cis_submitted = result.cis_submitted;
    s.cis_errors = result.cis_errors;
    s.cis_skipped = result.cis_skipped;
    s.cis_capped = result.cis_capped;
    s.cis_esus_submitted = result.cis_esus_submitted;
    s.cis_esus_errors = result.cis_esus_errors;
    s.cis_time = duration_secs(result.cis_time);
    s.mem_peak = ps.mem_peak;
    // Counted from the full lists, before any limit: 1000 suspicious detections give a counter of
    // 1000 beside 200 entries. The designated initialisers must keep the declaration order of
    // ReportCounters.
    s.counters = ReportCounters{
        .php_malware = result.php_malware.size(),
        .js_malware = result.js_malware.size(),
        .phishing = result.phishing.size(),
        .adware = result.adware.size(),
        .suspicious = result.suspicious.size(),
        .cloudhash = result.cloud_hash.size(),
    };
    s.cpu_user = ps.cpu_user;
    s.cpu_system = ps.cpu_system;
    s.rchar = ps.rchar;
    s.wchar = ps.wchar;
    s.syscr = ps.syscr;
    s.syscw = ps.syscw;
    s.read_bytes = ps.read_bytes;
    s.write_bytes = ps.write_bytes;
    s.cancelled_write_bytes = ps.cancelled_write_bytes;
    s.errors = errors::build_report_errors(result.errors);

    r.php_malware = seq_of(result.php_malware, encode_b64);
    r.js_malware = seq_of(result.js_malware, encode_b64);
    r.cloudhash = seq_of(result.cloud_hash, encode_b64);
    r.phishing = seq_of(result.phishing, encode_b64);
    r.suspicious = seq_of(result.suspicious, encode_b64, WEAK_LIST_LIMIT);
    r.extended_suspicious = seq_of(result.extended_suspicious, encode_b64, WEAK_LIST_LIMIT);
    r.adware = seq_of(result.adware, encode_b64);
    r.ignored_suspicious = seq_of(result.ignored, encode_b64, WEAK_LIST_LIMIT);
    r.hooks = std::move(hooks);
    return r;
}

// Creates the report file first, so a target that cannot be opened fails before anything is
// rendered.
std::expected<void, Error> JsonReport::write(const std::filesystem::path& path) const {
    const auto failed = [&](std::error_code os) {
        return std::unexpected(Error{Error::Kind::JsonFile, path.native(), os});
    };
    auto file = utils::ReportFile::create(path);
    if (!file) return failed(file.error());
    BufferedOutput out(JSON_BUFFER_SIZE, [&](std::string_view bytes) { return file->write(bytes); });
    write_document(*this, out);
    // An unfinished file is dropped with `file`; the target keeps its old content.
    if (auto r = out.finish(); !r) return failed(r.error());
    // Reached only when the whole document, including the buffered rest, has been handed to the
    // file.
    if (auto r = file->commit(); !r) return failed(r.error());
    return {};
}

std::expected<void, Error> JsonReport::write_to(std::FILE* out) const {
    const auto failed = [](std::error_code os) { return std::unexpected(Error{Error::Kind::JsonStdout, {}, os}); };
    // Taken before rendering and, being declared first, released after the buffer is destroyed.
    const StreamLock lock(out);
    BufferedOutput buffered(JSON_BUFFER_SIZE, [out](std::string_view bytes) { return write_stream(out, bytes); });
    write_document(*this, buffered);
    buffered.put('\n');
    if (auto r = buffered.finish(); !r) return failed(r.error());
    // finish() only hands the bytes to stdio; a full disk or a closed pipe may not be reported
    // until this flush.
    if (auto r = flush_stream(out); !r) return failed(r.error());
    return {};
}

// Each target has its own status, and the first error of a target is kept because nothing more is
// sent to it afterwards.
JsonReport::CopiedWrite JsonReport::write_with_copy(const std::filesystem::path& path, std::FILE* out) const {
    std::expected<void, std::error_code> to_file;
    std::expected<void, std::error_code> to_stream;
    auto file = utils::ReportFile::create(path);
    // Recording the failure also guards `file`: it is dereferenced only while to_file holds
    // success.
    if (!file) to_file = std::unexpected(file.error());
    const StreamLock lock(out);
    BufferedOutput buffered(JSON_BUFFER_SIZE, [&](std::string_view bytes) -> std::expected<void, std::error_code> {
        // A target that has failed is skipped for later chunks, while this callback keeps
        // reporting success as long as the other one still accepts data.
        if (to_file) to_file = file->write(bytes);
        if (to_stream) to_stream = write_stream(out, bytes);
        // Rendering stops only when neither target takes any more.
        if (!to_file && !to_stream) return std::unexpected(to_stream.error());
        return {};
    });
    write_document(*this, buffered);
    (void)buffered.finish();
    // The line break goes to the stream alone, and only after finish(), so it follows the last
    // buffered bytes.
    if (to_stream) to_stream = write_stream(out, "\n");
    if (to_stream) to_stream = flush_stream(out);
    // An unfinished file is dropped with `file`; the target keeps its old content.
    if (to_file) to_file = file->commit();
    CopiedWrite outcome{{}, {}};
    if (!to_file) outcome.file = std::unexpected(Error{Error::Kind::JsonFile, path.native(), to_file.error()});
    if (!to_stream) outcome.stream = std::unexpected(Error{Error::Kind::JsonStdout, {}, to_stream.error()});
    return outcome;
}

}  // namespace report::json_report
