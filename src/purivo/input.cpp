#include "purivo/input.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::input {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::input";

// Appends paths in order, dropping those already taken.
struct EntryCollector {
    std::vector<InputEntry> entries;
    std::unordered_set<std::string> seen;

    void add(std::optional<std::string> path, std::uint8_t kind) {
        if (!path || seen.contains(*path)) return;
        seen.insert(*path);
        entries.push_back(InputEntry{std::move(*path), kind});
    }
};

std::expected<std::string, utils::Error> read_list(const std::string& path, std::string_view form) {
    auto text = utils::read_file(path);
    if (!text) {
        return std::unexpected(utils::Error(utils::os_error_text(text.error()))
                                   .context(fmt::format("Failed to read {} list: {}", form, utils::quoted(path))));
    }
    if (!utils::is_valid_utf8(*text)) {
        return std::unexpected(utils::Error("stream did not contain valid UTF-8")
                                   .context(fmt::format("Failed to read {} list: {}", form, utils::quoted(path))));
    }
    return std::move(*text);
}

// Lines split at "\n", one "\r" before it dropped; a last line without "\n" counts.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        fn(line);
    }
}

std::vector<InputEntry> parse_plain(std::string_view text, bool base64) {
    EntryCollector out;
    for_each_line(text, [&](std::string_view line) { out.add(decode_path(line, base64, true), 0); });
    return std::move(out.entries);
}

// A row of the scanner's CSV report: kind, path, an empty field, ctime, mtime, size,
// report time, signature id, hash, signature name, sha256. A field is quoted, with
// inner quotes doubled, only when it holds a comma, a quote, a CR or a LF, so a
// quoted path may run over several lines.
constexpr std::size_t REPORT_ROW_FIELDS = 11;

struct ReportRow {
    std::string kind;
    std::string path;
    std::size_t length = 0;  // bytes of the text the row takes, its line end included
};

bool is_decimal(std::string_view field, bool may_be_negative) {
    if (may_be_negative && field.starts_with('-')) field.remove_prefix(1);
    return !field.empty() && field.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether field `index` of a row looks as the writer writes it there.
bool report_field_fits(std::size_t index, std::string_view field) {
    switch (index) {
        case 2: return field.empty();
        case 3:  // ctime and mtime, signed
        case 4: return is_decimal(field, true);
        case 5:  // size, report time, signature id
        case 6:
        case 7: return is_decimal(field, false);
        default: return true;
    }
}

// The field at `pos` as the report's writer writes it, unquoted; `pos` moves past it.
// None when the text there is no such field.
std::optional<std::string> read_report_field(std::string_view text, std::size_t& pos) {
    if (pos < text.size() && text[pos] == '"') {
        std::string field;
        std::size_t from = pos + 1;
        for (;;) {
            const std::size_t quote = text.find('"', from);
            if (quote == std::string_view::npos) return std::nullopt;
            field.append(text.substr(from, quote - from));
            if (quote + 1 < text.size() && text[quote + 1] == '"') {
                field += '"';
                from = quote + 2;
                continue;
            }
            pos = quote + 1;
            return field;
        }
    }
    // An unquoted field holds none of the characters that would have made it quoted.
    const std::size_t end = std::min(text.find_first_of(",\"\r\n", pos), text.size());
    if (end < text.size() && text[end] == '"') return std::nullopt;
    std::string field(text.substr(pos, end - pos));
    pos = end;
    return field;
}

// The report row at the start of `text`, or none when the text there is not one
// (a "kind,path" line, for example). The row ends with "\n" (after an optional "\r")
// or with the text.
std::optional<ReportRow> read_report_row(std::string_view text) {
    ReportRow row;
    std::size_t pos = 0;
    for (std::size_t index = 0; index < REPORT_ROW_FIELDS; ++index) {
        auto field = read_report_field(text, pos);
        if (!field) return std::nullopt;
        if (!report_field_fits(index, *field)) return std::nullopt;
        if (index == 0) row.kind = std::move(*field);
        if (index == 1) row.path = std::move(*field);
        const bool last = index + 1 == REPORT_ROW_FIELDS;
        if (!last) {
            if (pos >= text.size() || text[pos] != ',') return std::nullopt;
            ++pos;
        }
    }
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] != '\n') return std::nullopt;
    row.length = std::min(pos + 1, text.size());
    return row;
}

// Kinds of report rows that ask for no cleaning: suspicious, extended-suspicious and
// ignored-by-hash findings, which the JSON form does not read either.
bool is_report_only_kind(std::string_view kind) { return kind == "s" || kind == "es" || kind == "is"; }

// The scanner's report rows are taken as its writer wrote them (the path exactly,
// never trimmed); every other line is a "kind,path" line, whose path is all that
// follows the first comma.
std::vector<InputEntry> parse_csv(std::string_view text, bool base64) {
    EntryCollector out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        const std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view line = utils::trim_unicode_whitespace(raw);
        if (line.empty() || line.starts_with('#')) {
            text = rest;
            continue;
        }
        const std::size_t start = static_cast<std::size_t>(line.data() - text.data());
        if (auto row = read_report_row(text.substr(start))) {
            if (!is_report_only_kind(row->kind)) {
                out.add(decode_path(row->path, base64, false), kind_from_csv(row->kind));
            }
            text.remove_prefix(start + row->length);
            continue;
        }
        text = rest;
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        const std::uint8_t kind = kind_from_csv(utils::trim_unicode_whitespace(line.substr(0, comma)));
        out.add(decode_path(line.substr(comma + 1), base64, true), kind);
    }
    return std::move(out.entries);
}

std::expected<std::vector<InputEntry>, utils::Error> parse_json(const std::string& text, const std::string& path,
                                                               bool base64) {
    // The JSON reader takes a NUL byte for the end of the text: the paths after one
    // would go unread while the load looked whole.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        return std::unexpected(utils::Error(fmt::format("a NUL byte at offset {}", nul)).context("Failed to parse JSON list"));
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(utils::Error(e.what()).context("Failed to parse JSON list"));
    }
    // A root of another shape is some other file (the cleaner's own report is an
    // array): running over none of its paths would look like a clean success.
    if (!root.is_object()) {
        return std::unexpected(utils::Error(fmt::format("the root is {}, not an object of detection lists",
                                                        root.type_name()))
                                   .context(fmt::format("Invalid JSON list {}", utils::quoted(path))));
    }
    EntryCollector out;
    for (std::uint8_t kind = 0; kind < KIND_COUNT; ++kind) {
        auto member = root.find(KIND_NAMES[kind]);
        if (member == root.end()) member = root.find(KIND_SHORT_NAMES[kind]);
        if (member == root.end() || !member->is_array()) continue;
        for (const nlohmann::json& element : *member) {
            const nlohmann::json* candidate = nullptr;
            if (element.is_string()) {
                candidate = &element;
            } else if (element.is_object()) {
                auto key = element.find("fn");
                if (key == element.end()) key = element.find("f");
                if (key != element.end() && key->is_string()) candidate = &*key;
            }
            if (candidate == nullptr) continue;
            out.add(decode_path(candidate->get_ref<const std::string&>(), base64, false), kind);
        }
    }
    return std::move(out.entries);
}

}  // namespace

std::uint8_t kind_from_csv(std::string_view text) {
    for (std::uint8_t kind = 1; kind < KIND_COUNT; ++kind) {
        if (text == KIND_NAMES[kind] || text == KIND_SHORT_NAMES[kind]) return kind;
    }
    return 0;
}

std::optional<std::string> decode_path(std::string_view text, bool base64, bool trim) {
    if (trim || base64) text = utils::trim_unicode_whitespace(text);
    if (text.empty()) return std::nullopt;
    if (!base64) return std::string(text);
    auto decoded = utils::base64::decode_strict(text);
    if (!decoded) {
        logging::warn(LOG_TARGET, "Invalid base64 in path: {}", utils::quoted(text));
        return std::nullopt;
    }
    if (!utils::is_valid_utf8(*decoded)) {
        logging::warn(LOG_TARGET, "Invalid UTF-8 in base64-decoded path: {}", utils::quoted(text));
        return std::nullopt;
    }
    return decoded;
}

std::expected<std::vector<InputEntry>, utils::Error> load_input(const std::string& path,
                                                               config::InputFormat format, bool base64) {
    switch (format) {
        case config::InputFormat::Plain: {
            auto text = read_list(path, "plain");
            if (!text) return std::unexpected(std::move(text.error()));
            auto entries = parse_plain(*text, base64);
            logging::debug(LOG_TARGET, "Loaded {} entries from plain list", entries.size());
            return entries;
        }
        case config::InputFormat::Csv: {
            auto text = read_list(path, "CSV");
            if (!text) return std::unexpected(std::move(text.error()));
            auto entries = parse_csv(*text, base64);
            logging::debug(LOG_TARGET, "Loaded {} entries from CSV list", entries.size());
            return entries;
        }
        case config::InputFormat::Json: {
            auto text = read_list(path, "JSON");
            if (!text) return std::unexpected(std::move(text.error()));
            auto entries = parse_json(*text, path, base64);
            if (entries) logging::debug(LOG_TARGET, "Loaded {} entries from JSON list", entries->size());
            return entries;
        }
    }
    return std::unexpected(utils::Error("unknown input list format"));
}

}  // namespace purivo::input
