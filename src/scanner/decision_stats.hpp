#pragma once
// scanner::decision_stats: how many files (and bytes) each checker of a scan decided
// which way, broken down by extension and size class, condensed into report rows.
//
// No lock of its own: a worker owns its instance, discovery guards a shared one with
// a mutex, and the scan loop merges the workers' instances on its own thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace scanner::decision_stats {

// A map that remembers the order in which keys were first inserted.
template <typename V>
struct OrderedMap {
    std::vector<std::string> keys;
    std::vector<V> values;  // parallel to keys
    std::unordered_map<std::string, std::size_t> index;

    const V* get(std::string_view key) const {
        auto it = index.find(std::string(key));
        return it == index.end() ? nullptr : &values[it->second];
    }
    // The value for `key`, appended with a default value when absent.
    V& entry_mut(std::string_view key) {
        auto [it, inserted] = index.try_emplace(std::string(key), keys.size());
        if (inserted) {
            keys.emplace_back(key);
            values.emplace_back();
        }
        return values[it->second];
    }
    std::size_t size() const { return keys.size(); }
    bool empty() const { return keys.empty(); }
};

struct Bucket {
    double mean = 0.0;
    double m2 = 0.0;  // running sum of squared deviations from the mean
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

struct ExtEntry {
    OrderedMap<Bucket> buckets;  // by size label: "8", "12", ... or "no_size"
    std::vector<std::optional<std::int32_t>> bucket_classes;  // parallel to buckets
    std::uint64_t count = 0;
};

struct StatRow {
    std::string extension;
    std::optional<std::int32_t> file_size;  // size class; absent for "no_size" rows
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    double bytes_var = 0.0;
    bool operator==(const StatRow&) const = default;
};

// checker key -> decision -> rows, both levels in ascending byte order.
using ReportData = std::map<std::string, std::map<std::string, std::vector<StatRow>>>;

struct CheckerSettings {
    bool by_extension = true;
    bool size_classes = true;
};
// The settings of a checker key; unknown keys get both true.
CheckerSettings settings_for(std::string_view checker);

// The size class of a size: 8, 12, 16, 20, 24 or 32.
std::int32_t size_class(std::uint64_t size);

// The extension key of a path: the known extension, "unknown", or "" (no extension).
std::string_view extension_key(std::string_view path);

struct DecisionStats {
    // checker -> decision -> extension key -> entry
    OrderedMap<OrderedMap<OrderedMap<ExtEntry>>> checkers;

    void add(std::string_view checker, std::string_view decision, std::string_view path, bool is_dir,
             std::uint64_t size);
    void add_to(std::string_view checker, std::string_view decision, std::string_view ext_key,
                std::uint64_t size);
    void merge(const DecisionStats& other);
    ReportData report_data() const;
    bool empty() const { return checkers.empty(); }
};

}  // namespace scanner::decision_stats
