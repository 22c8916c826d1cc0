// The files a tenant or the host agent hands the daemon and the cleaner: resident job
// files, the cleaner's input lists, its signature database and its URL databases.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz/harness.hpp"
#include "purivo/black_urls.hpp"
#include "purivo/input.hpp"
#include "purivo/signatures.hpp"
#include "resident/job.hpp"
#include "signatures/loader.hpp"
#include "support/cleaner_list_writer.hpp"
#include "support/job_file_writer.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace fuzz {

namespace {

std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// The cleaning database's file layers over a text, as its writer puts them: raw
// DEFLATE, base64, ROT13, byte reversal.
std::string clean_db_layers(std::string_view text) {
    z_stream zs{};
    require(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate set up");
    std::string compressed(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
    zs.avail_out = static_cast<uInt>(compressed.size());
    const int rc = deflate(&zs, Z_FINISH);
    compressed.resize(zs.total_out);
    deflateEnd(&zs);
    require(rc == Z_STREAM_END, "deflate of the text");
    std::string layered = utils::base64::encode(compressed);
    signatures::loader::rot13_ascii(layered);
    std::reverse(layered.begin(), layered.end());
    return layered;
}

}  // namespace

// A job file: first byte the kind (upload or notify), then the file. What is taken
// holds no more than the file did, writes back as the agent writes it and reads back
// the same; a job cut short is never taken as a shorter job.
int job_file(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using resident::job::Job;
    using resident::job::JobType;
    const JobType kind = (data[0] & 1) != 0 ? JobType::Notify : JobType::Upload;
    const std::string name = std::string(kind == JobType::Upload ? "4242." : "job.") +
                             std::string(resident::job::extension(kind));
    const std::string_view text = as_text(data + 1, size - 1);
    auto job = Job::parse_once(scratch_file(name, text), kind);
    if (!job) return 0;

    require(job->dest_paths.empty() || job->dest_paths.size() == job->files.size(), "one destination per file");
    std::size_t bytes = 0;
    for (const auto& f : job->files) bytes += f.size();
    for (const auto& d : job->dest_paths) bytes += d.size();
    require(job->files.size() + job->dest_paths.size() <= text.size() && bytes <= text.size(),
            "a job holds no more than its file");
    require(job->held_bytes() <= 4096 + 64 * text.size(), "a job's memory is bounded by its file");

    const std::string written = support::job_file_text(job->files, job->dest_paths);
    auto again = Job::parse_once(scratch_file(name, written), kind);
    require(again.has_value(), "a job written as the agent writes it reads back");
    require(again->files == job->files && again->dest_paths == job->dest_paths, "a job reads back the same");

    // Without its last closing bracket the text is a job the agent is still writing.
    std::string_view cut = utils::trim_unicode_whitespace(text);
    if (cut.ends_with('}') || cut.ends_with(']')) {
        cut.remove_suffix(1);
        auto partial = Job::parse_once(scratch_file(name, cut), kind);
        require(!partial.has_value(), "a job cut short is not taken");
        require(partial.error().unfinished, "a job cut short reads as unfinished");
    }
    return 0;
}

// An input list of the cleaner: first byte the form (plain, CSV, JSON) and whether
// paths are in base64, then the list. Its paths are distinct, take no more than the
// list, and written again in every form read back the same.
int cleaner_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using purivo::config::InputFormat;
    using purivo::input::InputEntry;
    using purivo::input::load_input;
    constexpr InputFormat FORMATS[] = {InputFormat::Plain, InputFormat::Csv, InputFormat::Json};
    const InputFormat format = FORMATS[(data[0] & 3) % 3];
    const bool base64 = (data[0] & 4) != 0;
    const std::string_view text = as_text(data + 1, size - 1);
    auto entries = load_input(scratch_file("list", text).string(), format, base64);
    if (format != InputFormat::Json) {
        require(entries.has_value() == utils::is_valid_utf8(text), "only a list that is no text fails to load");
    }
    if (!entries) return 0;

    std::unordered_set<std::string> seen;
    std::size_t bytes = 0;
    for (const auto& entry : *entries) {
        require(!entry.path.empty() && entry.kind < purivo::input::KIND_COUNT, "an entry is a path and a kind");
        require(seen.insert(entry.path).second, "every path once");
        bytes += entry.path.size();
    }
    require(bytes <= text.size(), "a list's paths take no more than the list");

    std::vector<InputEntry> paths_only = *entries;
    for (auto& entry : paths_only) entry.kind = 0;
    const auto plain = load_input(scratch_file("list", support::cleaner_plain_list(*entries, true)).string(),
                                  InputFormat::Plain, true);
    require(plain.has_value() && *plain == paths_only, "a plain list in base64 reads back the same");

    const auto csv = load_input(scratch_file("list", support::cleaner_csv_list(*entries)).string(),
                                InputFormat::Csv, false);
    require(csv.has_value() && *csv == *entries, "the scanner's CSV report reads back the same");

    std::vector<InputEntry> by_kind = *entries;
    std::stable_sort(by_kind.begin(), by_kind.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    const auto json = load_input(scratch_file("list", support::cleaner_json_list(*entries)).string(),
                                 InputFormat::Json, false);
    require(json.has_value() && *json == by_kind, "the scanner's JSON report reads back the same");
    return 0;
}

// The cleaning signature database: first byte whether only standard signatures are
// wanted and whether the rest is the file (layers and all) or its text. A set loads
// only when something in it is usable; the text through the file's layers and
// through the inline form gives the same set.
int clean_database(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    namespace sigs = purivo::signatures;
    const bool standard_only = (data[0] & 1) != 0;
    const bool file_form = (data[0] & 2) != 0;
    std::string text(as_text(data + 1, size - 1));
    if (file_form) {
        auto decoded = sigs::decode_database(text);
        if (!decoded) return 0;
        // Raw DEFLATE expands at most about a thousandfold.
        require(decoded->size() <= 1100 * text.size(), "a decoded database is bounded by its file");
        text = std::move(*decoded);
    } else if (utils::is_valid_utf8(text)) {
        auto layered = sigs::decode_database(clean_db_layers(text));
        require(layered.has_value() && *layered == text, "the file's layers give back the text");
    }
    auto set = sigs::parse_tsv_signatures(text, standard_only);
    (void)sigs::parse_rescan_patterns_from_tsv(text);
    const auto inline_set = sigs::load_from_base64(utils::base64::encode(text), standard_only);
    if (utils::is_valid_utf8(text)) {
        require(inline_set.has_value() == set.has_value(), "the inline form loads as the file does");
        if (set) {
            require(inline_set->signatures.size() == set->signatures.size() && inline_set->version == set->version &&
                        inline_set->skipped_advanced == set->skipped_advanced,
                    "the inline form gives the same set");
        }
    }
    if (!set) return 0;
    require(set->signatures.size() <= line_count(text), "at most one signature a line");
    if (set->signatures.empty() && set->skipped_advanced.empty()) {
        // Nothing usable is a success only for a text of metadata lines.
        std::string_view rest = text;
        for (;;) {
            const std::size_t nl = rest.find('\n');
            const std::string_view line = utils::trim_unicode_whitespace(rest.substr(0, nl));
            if (!line.empty()) {
                const std::size_t tabs = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
                require(tabs >= 3 && line.substr(0, line.find('\t')) == sigs::METADATA_ID,
                        "a set without a usable signature is an error");
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    return 0;
}

// A black or white URL database, then its use on a page and on the file's own text:
// at most one entry a line, and removing black URLs only ever takes text away.
int url_database(const std::uint8_t* data, std::size_t size) {
    namespace urls = purivo::black_urls;
    const std::string_view text = as_text(data, size);
    auto entries = urls::load_url_entries(scratch_file(urls::BLACK_DB_NAME, text));
    require(entries.has_value() == utils::is_valid_utf8(text), "only a database that is no text fails to load");
    if (!entries) return 0;
    require(entries->size() <= line_count(text), "at most one URL pattern a line");

    auto black = urls::BlackUrlDb::from_entries(*entries);
    if (!black) return 0;
    const urls::WhiteUrlDb white{{entries->begin(), entries->begin() + static_cast<std::ptrdiff_t>(entries->size() / 2)}};
    for (std::string page : {std::string("<a href=\"http://www.bad.example/x\">x</a> <script src=\"//cdn.example/a.js\">"
                                         "</script> [url=http://b.example]b[/url] http://c.example/p?q=1 "
                                         "<iframe src=\"https://d.example\"></iframe>"),
                             std::string(text)}) {
        const std::size_t before = page.size();
        const auto removed = urls::remove_black_urls(page, *black, &white);
        require(page.size() <= before && removed.size() <= before, "removing black URLs only takes text away");
    }
    return 0;
}

}  // namespace fuzz
