#pragma once
// php_vm::PatternCache: compiled patterns kept for the run that compiled them, their
// memory charged to that run (run_memory.hpp) like any value it holds. A compiled
// pattern is not small: its program, the caches its searches fill, and the key, which
// is the pattern itself and may be megabytes long.
//
//   PatternCache<GeneralRegex> cache;
//   if (auto hit = cache.find(key)) return hit;
//   auto compiled = compile(pattern);
//   cache.keep(std::move(key), compiled, compiled_bytes);
//
// The cache holds at most MAX_ENTRIES and is emptied whole when a new entry would pass
// that, or would not fit the run's memory beside what the cache holds. A cache outlives
// no run: entries kept during an earlier run (or outside any) are dropped at the first
// use in a later one, so no run holds patterns another run paid for.
//
// Threads: a cache belongs to one thread, as the runs it serves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "php_vm/run_memory.hpp"

namespace php_vm {

template <class Compiled>
class PatternCache {
public:
    static constexpr std::size_t MAX_ENTRIES = 32;

    // The entry for `key`, or null.
    std::shared_ptr<const Compiled> find(std::string_view key) {
        drop_other_runs();
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : it->second;
    }

    // Keeps `compiled` under `key`, charging the key and `bytes` (what the compiled
    // pattern takes) to the run. False when even an emptied cache could not take it:
    // the run is then out of memory, and the pattern is not kept.
    bool keep(std::string key, std::shared_ptr<const Compiled> compiled, std::size_t bytes) {
        drop_other_runs();
        const std::size_t charge = entry_bytes(key.size(), bytes);
        if (entries_.size() >= MAX_ENTRIES || charge > run_memory::room()) clear();
        if (!run_memory::allow(charge)) return false;
        held_.add(charge);
        entries_.insert_or_assign(std::move(key), std::move(compiled));
        return true;
    }

    // Empties the cache when an entry of a `key_size` key and `bytes` would not fit
    // the run's memory beside it: called before a pattern is compiled, since compiling
    // asks the run for that memory first.
    void make_room(std::size_t key_size, std::size_t bytes) {
        drop_other_runs();
        if (!entries_.empty() && entry_bytes(key_size, bytes) > run_memory::room()) clear();
    }

    void clear() {
        // Swapped out rather than cleared: the buckets go too.
        decltype(entries_)().swap(entries_);
        held_.set(0);
    }

    std::size_t size() const { return entries_.size(); }
    // The bytes charged for the entries.
    std::size_t held_bytes() const { return held_.bytes(); }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    static std::size_t entry_bytes(std::size_t key_size, std::size_t compiled_bytes) {
        return run_memory::NAME_NODE + run_memory::string_heap(key_size) + compiled_bytes;
    }

    void drop_other_runs() {
        const run_memory::RunBudget* budget = run_memory::current();
        const std::uint64_t run = budget == nullptr ? 0 : budget->id();
        if (run == run_) return;
        clear();
        run_ = run;
    }

    std::unordered_map<std::string, std::shared_ptr<const Compiled>, KeyHash, std::equal_to<>> entries_;
    run_memory::Held held_;
    std::uint64_t run_ = 0;  // the run the entries were kept for (0: none)
};

}  // namespace php_vm
