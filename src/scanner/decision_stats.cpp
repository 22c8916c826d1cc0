/*
 * Tallies checker decisions by extension key and size class and condenses them into report rows.
 * Recording chooses the keys from the checker's settings, then updates a bucket's count, bytes,
 * mean and sum of squared deviations, so a variance is available without storing the sizes.
 * Merging folds another instance in with the matching formula for whole buckets. The report keeps
 * the special keys and the two most frequent other extensions, and sums the rest up as "other".
 */
#include "scanner/decision_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_set>

namespace scanner::decision_stats {

namespace {

using namespace std::string_view_literals;

constexpr auto KNOWN_EXT_LIST = std::to_array<std::string_view>({
#include "scanner/known_exts.inc"
});
// Fails the build when the included list gains or loses an entry, so the number has to change
// together with the list.
static_assert(KNOWN_EXT_LIST.size() == 1579);

// Views into KNOWN_EXT_LIST, so a found key outlives any path it was taken from.
// A function-local static: built once, on first use, under the language's init guard.
const std::unordered_set<std::string_view>& known_exts() {
    static const std::unordered_set<std::string_view> set(KNOWN_EXT_LIST.begin(),
                                                          KNOWN_EXT_LIST.end());
    return set;
}

struct SettingsEntry {
    std::string_view checker;
    CheckerSettings settings;
};

// The flags are by_extension, then size_classes. With {true, false} a checker gets one "no_size"
// bucket per extension; with {false, false} it gets a single "total" entry per decision. The array
// length has to match the list, as a larger one would add entries with an empty name.
constexpr std::array<SettingsEntry, 27> STAT_SETTINGS{{
    {"finder", {true, true}},
    {"checker_is_file", {true, false}},
    {"checker_size_range", {true, false}},
    {"checker_ext", {true, false}},
    {"checker_ignore_excludes", {false, false}},
    {"checker_ignore_path_pattern", {false, false}},
    {"checker_file_patterns", {false, false}},
    {"checker_file_not_patterns", {false, false}},
    {"checker_is_not_root", {false, false}},
    {"checker_is_not_system", {false, false}},
    {"checker_file_older", {false, false}},
    {"checker_ignore_filename_template", {false, false}},
    {"checker_ignore_file", {false, false}},
    {"checker_only_filepath_template", {false, false}},
    {"checker_skip_ext", {true, false}},
    {"checker_vardex_filter", {true, false}},
    {"quickmark_scan", {false, false}},
    {"cloud_assisted_scan", {true, false}},
    {"elf", {false, false}},
    {"checker_size_range_sig_scan", {true, false}},
    {"smart_scan", {true, false}},
    {"checker_before_norm", {false, false}},
    {"deobfuscator", {true, false}},
    {"files_submitted_to_scan_hs", {true, true}},
    {"files_submitted_to_scan_pcre", {true, false}},
    {"hyperscan", {true, false}},
    {"pcre", {true, false}},
}};

constexpr std::string_view NO_SIZE = "no_size";
// The slash keeps this apart from real extensions: extension_key cuts at the last "." or "/", so
// its result cannot contain one.
constexpr std::string_view DIR_KEY = "/dir";
constexpr std::string_view TOTAL_KEY = "total";
constexpr std::string_view UNKNOWN_KEY = "unknown";

// These keys get their own rows however small their counts are; the others compete for the
// remaining places.
bool is_special_key(std::string_view key) {
    return key == "js" || key == "php" || key == "html" || key == DIR_KEY || key == TOTAL_KEY ||
           key == UNKNOWN_KEY;
}

// Folds `from` into `into` with the parallel form of Welford's update.
void combine(Bucket& into, const Bucket& from) {
    // Two empty buckets would otherwise lead to a division by zero below.
    if (from.count == 0) return;
    if (into.count == 0) {
        into = from;
        return;
    }
    const double p = static_cast<double>(into.count);
    const double q = static_cast<double>(from.count);
    const double t = p + q;
    // Taken before the mean moves, since both updates need the old distance. Sizes 2 and 4 (mean
    // 3, m2 2) joined with 9 give delta 6, mean 3 + 6 * 1 / 3 = 5 and m2 2 + 36 * 2 * 1 / 3 = 26.
    const double delta = from.mean - into.mean;
    into.mean = into.mean + delta * q / t;
    into.m2 = into.m2 + from.m2 + delta * delta * p * q / t;
    into.count += from.count;
    into.bytes += from.bytes;
}

// The bucket of `label` in `entry`, created (with its class) when new.
Bucket& bucket_for(ExtEntry& entry, std::string_view label, std::optional<std::int32_t> cls) {
    // Keeps bucket_classes parallel to buckets, so new buckets have to be made through here. The
    // returned reference lasts until the next bucket is added to the same entry.
    if (entry.buckets.get(label) == nullptr) entry.bucket_classes.push_back(cls);
    return entry.buckets.entry_mut(label);
}

double variance(const Bucket& b) {
    // Population variance, divided by the count: m2 26 over 3 files gives about 8.67. A single
    // file has no spread and reports 0.
    return b.count >= 2 ? b.m2 / static_cast<double>(b.count) : 0.0;
}

StatRow row_of(std::string_view extension, std::optional<std::int32_t> cls, const Bucket& b) {
    return StatRow{.extension = std::string(extension),
                   .file_size = cls,
                   .count = b.count,
                   .bytes = b.bytes,
                   .bytes_var = variance(b)};
}

std::vector<StatRow> rows_for(const OrderedMap<ExtEntry>& exts) {
    std::vector<std::size_t> special;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < exts.size(); ++i) {
        (is_special_key(exts.keys[i]) ? special : others).push_back(i);
    }
    // A stable sort leaves equal counts in first-seen order, so ties do not shuffle the report.
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
        return exts.values[a].count > exts.values[b].count;
    });

    std::vector<StatRow> rows;
    auto emit_entry = [&](std::size_t i) {
        const ExtEntry& e = exts.values[i];
        // One row per size bucket, so an extension seen in several size classes takes several
        // rows.
        for (std::size_t b = 0; b < e.buckets.size(); ++b) {
            rows.push_back(row_of(exts.keys[i], e.bucket_classes[b], e.buckets.values[b]));
        }
    };
    for (std::size_t i : special) emit_entry(i);
    const std::size_t shown = std::min<std::size_t>(others.size(), 2);
    for (std::size_t n = 0; n < shown; ++n) emit_entry(others[n]);

    // Specials are always shown, so "/dir" and "total" never end up in "other".
    ExtEntry other;
    for (std::size_t n = shown; n < others.size(); ++n) {
        const ExtEntry& e = exts.values[others[n]];
        for (std::size_t b = 0; b < e.buckets.size(); ++b) {
            // Buckets are joined by size label: the "12" buckets of two minor extensions become
            // one "other" row of class 12, with the variance of both together.
            combine(bucket_for(other, e.buckets.keys[b], e.bucket_classes[b]), e.buckets.values[b]);
        }
    }
    for (std::size_t b = 0; b < other.buckets.size(); ++b) {
        rows.push_back(row_of("other", other.bucket_classes[b], other.buckets.values[b]));
    }
    return rows;
}

}  // namespace

CheckerSettings settings_for(std::string_view checker) {
    for (const auto& s : STAT_SETTINGS) {
        if (s.checker == checker) return s.settings;
    }
    return CheckerSettings{};
}

std::int32_t size_class(std::uint64_t size) {
    // Comes first because the logarithm below has no meaning for size 0.
    if (size < 512) return 8;
    // 512 gives 9 and 8191 gives 12, both class 12; 8192 gives 13 and moves to class 16. From 32
    // MiB (25) on, the class is 32.
    const int e = std::bit_width(size) - 1;  // integer part of log2
    if (e < 13) return 12;
    if (e < 17) return 16;
    if (e < 21) return 20;
    if (e < 25) return 24;
    return 32;
}

std::string_view extension_key(std::string_view path) {
    std::string_view ext;
    if (!path.empty() && path.back() != '.' && path.back() != '/') {
        // Searching for either character stops a dot in a directory name from counting: "/a.b/c"
        // has no extension, while "x.tar.gz" gives "gz". The lookup is exact, without case
        // folding.
        const auto pos = path.find_last_of("./");
        if (pos != std::string_view::npos && path[pos] == '.') ext = path.substr(pos + 1);
    }
    // Every known extension is ASCII, so bytes that are not valid UTF-8 never match.
    const auto& known = known_exts();
    const auto it = known.find(ext);
    return it == known.end() ? UNKNOWN_KEY : *it;
}

void DecisionStats::add(std::string_view checker, std::string_view decision, std::string_view path,
                        bool is_dir, std::uint64_t size) {
    // A file is counted under its extension and again under "total", so adding up all keys counts
    // it twice. Directories go under "/dir" alone, or nowhere when the checker has no breakdown by
    // extension.
    if (settings_for(checker).by_extension) {
        if (is_dir) {
            add_to(checker, decision, DIR_KEY, size);
        } else {
            add_to(checker, decision, extension_key(path), size);
            add_to(checker, decision, TOTAL_KEY, size);
        }
    } else if (!is_dir) {
        add_to(checker, decision, TOTAL_KEY, size);
    }
}

void DecisionStats::add_to(std::string_view checker, std::string_view decision,
                           std::string_view ext_key, std::uint64_t size) {
    std::optional<std::int32_t> cls;
    std::string label(NO_SIZE);
    if (settings_for(checker).size_classes) {
        cls = size_class(size);
        label = std::to_string(*cls);
    }

    ExtEntry& entry = checkers.entry_mut(checker).entry_mut(decision).entry_mut(ext_key);
    entry.count += 1;
    Bucket& b = bucket_for(entry, label, cls);

    const double x = static_cast<double>(size);
    b.count += 1;
    b.bytes += size;
    // Welford's update: delta uses the old mean, the last line the new one, so the order matters.
    // Sizes 2 and 4 give mean 2 and m2 0, then mean 3 and m2 (4 - 3) * 2 = 2.
    const double delta = x - b.mean;
    b.mean += delta / static_cast<double>(b.count);
    b.m2 += (x - b.mean) * delta;
}

void DecisionStats::merge(const DecisionStats& other) {
    for (std::size_t c = 0; c < other.checkers.size(); ++c) {
        auto& decisions = checkers.entry_mut(other.checkers.keys[c]);
        const auto& other_decisions = other.checkers.values[c];
        for (std::size_t d = 0; d < other_decisions.size(); ++d) {
            auto& exts = decisions.entry_mut(other_decisions.keys[d]);
            const auto& other_exts = other_decisions.values[d];
            for (std::size_t e = 0; e < other_exts.size(); ++e) {
                ExtEntry& entry = exts.entry_mut(other_exts.keys[e]);
                const ExtEntry& from = other_exts.values[e];
                // Keeps the entry's count equal to the sum of its bucket counts, which the ranking
                // in rows_for relies on.
                entry.count += from.count;
                for (std::size_t b = 0; b < from.buckets.size(); ++b) {
                    combine(bucket_for(entry, from.buckets.keys[b], from.bucket_classes[b]),
                            from.buckets.values[b]);
                }
            }
        }
    }
}

ReportData DecisionStats::report_data() const {
    ReportData data;
    for (std::size_t c = 0; c < checkers.size(); ++c) {
        // Moving into std::map sorts checkers and decisions by name, while the rows keep the order
        // rows_for gave them.
        auto& by_decision = data[checkers.keys[c]];
        const auto& decisions = checkers.values[c];
        for (std::size_t d = 0; d < decisions.size(); ++d) {
            by_decision[decisions.keys[d]] = rows_for(decisions.values[d]);
        }
    }
    return data;
}

}  // namespace scanner::decision_stats
