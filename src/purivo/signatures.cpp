/*
 * Turns a cleaning database into compiled PCRE2 patterns, either as full signatures or as bare
 * rescan patterns. A database file first has its encoding layers undone by `decode_database`,
 * while inline text is plain base64; both yield tab-separated lines that `for_each_tsv_line` hands
 * to one of two parsers. The parsers share the fourth column, and `pattern_key` of that raw column
 * identifies the same pattern in both results. A damaged container is an error, whereas a bad line
 * is only skipped and counted. The last functions find the database file among candidate
 * directories.
 */
#include "purivo/signatures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "signatures/loader.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::signatures {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::signatures";

// A numbered line split at tabs; `number` counts from 1, empty lines included.
struct TsvLine {
    std::size_t number = 0;
    // Views into the parsed text, valid only while it lives; the parsers copy or compile what they
    // keep.
    std::vector<std::string_view> fields;
};

// The line is trimmed before it is split, so tabs at its ends vanish with the blanks: four fields
// followed by a last tab give four fields, not five. Empty fields in the middle are kept, so "a",
// two tabs and "b" make three. A carriage return at the end is trimmed away too.
template <typename Fn>
void for_each_tsv_line(std::string_view text, Fn&& fn) {
    std::size_t number = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view raw = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        ++number;
        const std::string_view line = utils::trim_unicode_whitespace(raw);
        if (!line.empty()) {
            TsvLine tsv{number, {}};
            std::size_t from = 0;
            for (;;) {
                const std::size_t tab = line.find('\t', from);
                tsv.fields.push_back(line.substr(from, tab == std::string_view::npos ? line.npos : tab - from));
                if (tab == std::string_view::npos) break;
                from = tab + 1;
            }
            fn(tsv);
        }
        // Text ending in a line feed yields one more empty line, which is counted but not handed
        // on.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// Signature and rescan patterns pass true for `multiline_dotall`, as they run over whole file
// contents; file masks pass false, as they see one path. The result is shared and const, so it can
// be held in several places without compiling again.
std::expected<std::shared_ptr<const pcre2_utils::Pcre2Code>, std::string> compile_pattern(std::string_view pattern,
                                                                                        bool multiline_dotall) {
    auto code = pcre2_utils::Pcre2Code::create(pattern, true, multiline_dotall, multiline_dotall, true);
    if (!code) return std::unexpected(code.error().to_string());
    return std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
}

// The type field: an unsigned 8-bit decimal with an optional "+".
std::optional<std::uint8_t> parse_sig_type(std::string_view field) {
    const auto value = utils::parse_u64_decimal(field);
    // Checked before the cast, which would otherwise wrap 256 to 0 and select another type.
    if (!value || *value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::expected<std::string, utils::Error> read_database_file(const std::filesystem::path& path) {
    auto bytes = utils::read_file(path);
    if (!bytes) {
        return std::unexpected(utils::Error(utils::os_error_text(bytes.error()))
                                   .context("Failed to read database file: " + utils::quoted_path(path)));
    }
    return decode_database(*bytes);
}

// The inline form has fewer layers than a database file: no reversal, ROT13 or compression.
// Trimming lets text with a closing line feed pass the strict decoder.
std::expected<std::string, utils::Error> decode_inline(std::string_view text) {
    auto bytes = utils::base64::decode_strict(utils::trim_unicode_whitespace(text));
    if (!bytes) return std::unexpected(utils::Error("Failed to decode base64 signature"));
    if (!utils::is_valid_utf8(*bytes)) return std::unexpected(utils::Error("Decoded signature is not valid UTF-8"));
    return std::move(*bytes);
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters stay as they are and
// the length does not change.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` cannot loop.
// `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// CRC-32 of the field as eight lower-case hex digits, padded with zeros: 0x1a2b gives "00001a2b".
// Callers pass the field before its placeholders are expanded; a key taken afterwards would not
// match the others.
std::string pattern_key(std::string_view pattern_field) { return fmt::format("{:08x}", utils::crc32(pattern_field)); }

// Swaps each placeholder for a regex fragment: "@<v>@=@<d>@" becomes "\$[a-zA-Z0-9_]+=\d+". The
// order of the calls does not matter, because no placeholder is contained in another: "@<q>@" does
// not occur in "@<qq>@".
std::string expand_placeholders(std::string_view pattern) {
    std::string out(pattern);
    replace_all(out, "@<v>@", R"(\$[a-zA-Z0-9_]+)");
    replace_all(out, "@<id>@", "[a-zA-Z0-9_]+");
    replace_all(out, "@<d>@", R"(\d+)");
    // This one demands exactly one quote character; "@<q>@" below also accepts none.
    replace_all(out, "@<qq>@", R"(['"])");
    replace_all(out, "@<q>@", R"(['"]{0,1})");
    return out;
}

// Accepts "php" followed by digits or nothing, so "a.php" and "a.php7" pass and "a.phps" does not.
// The path must already be in lower case. A dot in a directory name does no harm: "x.php/readme"
// leaves "php/readme", whose slash is not a digit.
bool has_php_extension(std::string_view lower_path) {
    const std::size_t dot = lower_path.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = lower_path.substr(dot + 1);
    if (!ext.starts_with("php")) return false;
    return std::all_of(ext.begin() + 3, ext.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects an id of the form word-word-digits-name, with an optional number at the end, in any
// letter case. "AB-CD-12-js.spam-3" splits into "ab", "cd", "12" and "js.spam-3"; the "-3" is
// dropped, and the word "js" makes it advanced. An id of any other shape is not advanced and so
// stays in a standard-only set.
bool is_advanced_signature(std::string_view id) {
    const std::string lower = ascii_lower(id);
    std::vector<std::string_view> parts;
    // `parts` and `rest` are views into `lower`, which therefore has to outlive them.
    std::string_view rest = lower;
    while (parts.size() < 3) {
        const std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos) break;
        parts.push_back(rest.substr(0, dash));
        rest = rest.substr(dash + 1);
    }
    if (parts.size() < 3) return false;
    std::string_view fourth = rest;
    const auto all_digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (parts[0].empty() || parts[1].empty() || !all_digits(parts[2]) || fourth.empty()) return false;
    // Cuts one numeric suffix at most; without this, the last word of "php-3" would be "php-3" and
    // match none of the words below.
    if (const std::size_t dash = fourth.rfind('-'); dash != std::string_view::npos && all_digits(fourth.substr(dash + 1)))
        fourth = fourth.substr(0, dash);
    bool wanted = false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = fourth.find('.', from);
        const std::string_view word = fourth.substr(from, dot == std::string_view::npos ? fourth.npos : dot - from);
        // Any of these words settles the answer as false, even after "js" was seen: "js.php" is
        // not advanced.
        if (word == "php" || word == "phish" || word == "bkdr" || word == "wshll") return false;
        if (word == "js" || word == "html" || word == "iframe") wanted = true;
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    return wanted;
}

// An empty field means any file. The fixed names must match in exact case; all other text,
// including a misspelt name, is compiled as a regex and tested against the path.
std::expected<FileMask, std::string> parse_file_mask(std::string_view field) {
    const std::string_view mask = utils::trim_unicode_whitespace(field);
    if (mask.empty() || mask == "MENDRA_ANY") return FileMask{FileMask::Kind::Any, nullptr};
    if (mask == "MENDRA_PHP") return FileMask{FileMask::Kind::Php, nullptr};
    if (mask == "MENDRA_HTML") return FileMask{FileMask::Kind::Html, nullptr};
    if (mask == "MENDRA_JS") return FileMask{FileMask::Kind::Js, nullptr};
    if (mask == "MENDRA_SS") return FileMask{FileMask::Kind::Ss, nullptr};
    auto code = compile_pattern(mask, false);
    if (!code) return std::unexpected(std::move(code.error()));
    return FileMask{FileMask::Kind::Custom, std::move(*code)};
}

// The built-in kinds compare a lower-case copy of the path's ending, while a custom mask sees the
// path as given. `ctx` is needed for custom masks only.
bool FileMask::matches(std::string_view path, pcre2_utils::Pcre2MatchContext& ctx) const {
    switch (kind) {
        case Kind::Any:
        case Kind::Ss: return true;
        case Kind::Php: {
            const std::string lower = ascii_lower(path);
            // The fixed endings do not cover versioned names, so "INDEX.PHP5" passes through
            // `has_php_extension`.
            return ends_with_any(lower, {".php", ".phtml", ".pht", ".suspected", ".vir", ".txt"}) ||
                   has_php_extension(lower);
        }
        case Kind::Html: return ends_with_any(ascii_lower(path), {".htm", ".html", ".tpl", ".inc"});
        case Kind::Js: return ascii_lower(path).ends_with(".js");
        case Kind::Custom: {
            if (!custom) return false;
            const auto matched = custom->is_match(ctx, path);
            // A matching error counts as no match, so a mask that cannot be evaluated keeps its
            // signature away from the file.
            return matched && *matched;
        }
    }
    return false;
}

// Undoes the layers from the outside in: byte order, ROT13, base64, deflate. For example, the
// bytes "==Nn" reverse to "nN==" and ROT13 makes that "aA==", which is valid base64. ROT13 moves
// letters only, so digits and padding survive it.
std::expected<std::string, utils::Error> decode_database(std::string_view file_bytes) {
    std::string reversed(file_bytes.rbegin(), file_bytes.rend());
    std::string text = utils::decode_utf8_lossy(reversed);
    ::signatures::loader::rot13_ascii(text);
    // After the reversal, a line feed that closed the file stands at the front, so both ends need
    // trimming.
    auto compressed = utils::base64::decode_strict(utils::trim_unicode_whitespace(text));
    if (!compressed) return std::unexpected(utils::Error("Base64 decode failed"));
    auto inflated = ::signatures::loader::inflate_raw(*compressed);
    if (!inflated) return std::unexpected(utils::Error(inflated.error()).context("Deflate inflate failed"));
    if (!utils::is_valid_utf8(*inflated))
        return std::unexpected(utils::Error("stream did not contain valid UTF-8").context("Deflate inflate failed"));
    return std::move(*inflated);
}

// Columns are id, file mask, type, pattern and an optional replacement. The checks run in that
// order of need, each dropping just its own line. Empty text gives an empty set, not an error.
std::expected<SignatureSet, utils::Error> parse_tsv_signatures(std::string_view text, bool standard_only) {
    SignatureSet set;
    std::size_t failed = 0;
    // Counts every rejected line, including those whose pattern did not compile; `failed` counts
    // the latter alone.
    std::size_t bad_lines = 0;
    for_each_tsv_line(text, [&](const TsvLine& line) {
        const auto& f = line.fields;
        if (f.size() < 4) {
            logging::debug(LOG_TARGET, "Skipping line {} with {} fields (need >=4)", line.number, f.size());
            ++bad_lines;
            return;
        }
        // Tested before mask and type, so those columns of the metadata line need not be valid,
        // and the line never counts as bad. If there are several, the last one with a string
        // version wins.
        if (f[0] == METADATA_ID) {
            try {
                const auto meta = nlohmann::json::parse(f[3]);
                if (meta.is_object()) {
                    if (auto v = meta.find("version"); v != meta.end() && v->is_string())
                        set.version = v->get<std::string>();
                }
            } catch (const nlohmann::json::exception&) {
                // Metadata that is not JSON carries no version.
            }
            return;
        }
        auto mask = parse_file_mask(f[1]);
        if (!mask) {
            logging::warn(LOG_TARGET, "Skipping signature: custom file mask '{}' failed to compile: {}",
                          utils::trim_unicode_whitespace(f[1]), mask.error());
            ++bad_lines;
            return;
        }
        const auto type = parse_sig_type(f[2]);
        if (!type) {
            logging::debug(LOG_TARGET, "Skipping line {}: invalid sig_type '{}'", line.number, f[2]);
            ++bad_lines;
            return;
        }
        const auto known_type = sig_type_from_number(*type);
        if (!known_type) {
            logging::debug(LOG_TARGET, "Skipping line {}: unknown sig_type {}", line.number, *type);
            ++bad_lines;
            return;
        }
        // Comes before compiling, so a skipped signature costs no compilation and cannot count as
        // failed. Its key is kept to tell a pattern left out on purpose from an unknown one.
        if (standard_only && is_advanced_signature(f[0])) {
            set.skipped_advanced.insert(pattern_key(f[3]));
            logging::debug(LOG_TARGET, "Skipping advanced signature: {}", f[0]);
            return;
        }
        auto pattern = compile_pattern(expand_placeholders(f[3]), true);
        if (!pattern) {
            ++failed;
            ++bad_lines;
            logging::debug(LOG_TARGET, "Failed to compile signature {} (line {}): {}", f[0], line.number,
                           pattern.error());
            return;
        }
        CleanSignature sig;
        sig.id = std::string(f[0]);
        // Without a fifth column the replacement keeps its default; a line that merely ends in a
        // tab is the same case, because of the trimming.
        if (f.size() >= 5) sig.replacement = std::string(f[4]);
        sig.pattern = std::move(*pattern);
        sig.file_mask = std::move(*mask);
        sig.sig_type = *known_type;
        set.signatures.push_back(std::move(sig));
    });
    logging::info(LOG_TARGET, "Loaded {} cleanup signatures ({} failed, {} advanced skipped)", set.signatures.size(),
                  failed, set.skipped_advanced.size());
    // Only bad lines and nothing usable: cleaning with this set would change nothing
    // and still look like a successful run.
    if (set.signatures.empty() && set.skipped_advanced.empty() && bad_lines > 0) {
        return std::unexpected(utils::Error(fmt::format(
            "No usable cleaning signature: all {} signature lines are invalid", bad_lines)));
    }
    return set;
}

// Uses the fourth column alone and ignores mask and type. Patterns that do not compile are logged
// and counted but do not fail the call, so the result may be empty.
std::vector<RescanPattern> parse_rescan_patterns_from_tsv(std::string_view text) {
    std::vector<RescanPattern> patterns;
    std::size_t failed = 0;
    for_each_tsv_line(text, [&](const TsvLine& line) {
        if (line.fields.size() < 4) return;
        const std::string_view field = line.fields[3];
        // An empty field or "-" stands for no pattern; an empty one occurs when a later column
        // still has text.
        if (field.empty() || field == "-") return;
        auto pattern = compile_pattern(expand_placeholders(field), true);
        if (!pattern) {
            ++failed;
            logging::debug(LOG_TARGET, "Failed to compile rescan pattern (line {}): {}", line.number, pattern.error());
            return;
        }
        // The key comes from the raw field, as in `parse_tsv_signatures`, so both results can be
        // matched by it.
        patterns.push_back(RescanPattern{pattern_key(field), std::move(*pattern)});
    });
    logging::info(LOG_TARGET, "Loaded {} rescan patterns ({} failed)", patterns.size(), failed);
    return patterns;
}

std::expected<SignatureSet, utils::Error> load_signatures(const std::filesystem::path& path, bool standard_only) {
    logging::info(LOG_TARGET, "Loading cleanup signatures from {}", utils::quoted_path(path));
    auto text = read_database_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_tsv_signatures(*text, standard_only);
}

std::expected<SignatureSet, utils::Error> load_from_base64(std::string_view text, bool standard_only) {
    logging::info(LOG_TARGET, "Loading signatures from base64-encoded string");
    auto decoded = decode_inline(text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return parse_tsv_signatures(*decoded, standard_only);
}

std::expected<std::vector<RescanPattern>, utils::Error> load_rescan_patterns(const std::filesystem::path& path) {
    logging::info(LOG_TARGET, "Loading rescan patterns from {}", utils::quoted_path(path));
    auto text = read_database_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_rescan_patterns_from_tsv(*text);
}

std::expected<std::vector<RescanPattern>, utils::Error> load_rescan_patterns_from_base64(std::string_view text) {
    logging::info(LOG_TARGET, "Loading rescan patterns from base64-encoded string");
    auto decoded = decode_inline(text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return parse_rescan_patterns_from_tsv(*decoded);
}

// The order of `directories` is the priority: the first one holding the file wins. If none does,
// the error names every path tried.
std::expected<std::filesystem::path, utils::Error> resolve_internal_db_path_among(
    const std::vector<std::filesystem::path>& directories) {
    std::vector<std::string> tried;
    for (const auto& dir : directories) {
        const std::filesystem::path candidate = dir / INTERNAL_DB_NAME;
        struct stat st{};
        // `stat` follows links and shows only that something is there; whether it can be read and
        // decoded turns out on loading. Any failure, a denied directory included, moves on to the
        // next candidate.
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
        tried.push_back(utils::quoted(candidate.string()));
    }
    return std::unexpected(utils::Error(fmt::format("No internal signature DB found. Tried: {}", fmt::join(tried, ", "))));
}

// Looks in the fixed directory first, then in the given build path, then beside the running
// program.
std::expected<std::filesystem::path, utils::Error> resolve_internal_db_path(
    const std::optional<std::string>& build_path) {
    std::vector<std::filesystem::path> dirs = {std::filesystem::path(INTERNAL_DB_DIR)};
    if (build_path) dirs.emplace_back(*build_path);
    std::error_code ec;
    // The link names the running binary whatever the working directory is. If it cannot be read,
    // that candidate is left out and the others still count.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path());
    return resolve_internal_db_path_among(dirs);
}

}  // namespace purivo::signatures
