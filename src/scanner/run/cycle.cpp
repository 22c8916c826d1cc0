#include "scanner/run/cycle.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>
#include <variant>

#include "scanner/cloud/cloud_hash_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/run/scan_pool.hpp"

namespace scanner {

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using finder::FileEntry;

template <typename Durations>
void add_durations(Durations& into, const PerfTimings& t) {
    add_duration(into.deobfuscate_time, t.deobfuscate_time);
    add_duration(into.scan_time_hs, t.scan_time_hs);
    add_duration(into.smart_time_hs, t.smart_time_hs);
    add_duration(into.scan_time_preg, t.scan_time_preg);
    add_duration(into.smart_time_preg, t.smart_time_preg);
}

// Everything one worker gathers over its share of a cycle.
struct Accumulator {
    std::vector<Detection> findings;
    std::vector<result::ScanError> errors;
    std::vector<FileEntry> completed;
    decision_stats::DecisionStats stats;
    PerfTimings timings;

    void append(Accumulator&& right) {
        findings.insert(findings.end(), std::make_move_iterator(right.findings.begin()),
                        std::make_move_iterator(right.findings.end()));
        errors.insert(errors.end(), std::make_move_iterator(right.errors.begin()),
                      std::make_move_iterator(right.errors.end()));
        completed.insert(completed.end(), std::make_move_iterator(right.completed.begin()),
                         std::make_move_iterator(right.completed.end()));
        stats.merge(right.stats);
        add_timings(timings, right.timings);
    }
};

// Scans one entry into `acc`: its findings kept, a completed scan remembered, a file
// error kept for the error report. The engines-unavailable error is handed back.
std::optional<engines::EnginesUnavailable> scan_one(const Scanner& scanner, FileEntry& entry,
                                                    const config::ScanConfig& config, Accumulator& acc,
                                                    LocalScanHooks& hooks) {
    auto scanned = scanner.scan_file(entry, config);
    if (!scanned) {
        if (auto* unavailable = std::get_if<engines::EnginesUnavailable>(&scanned.error())) {
            return std::move(*unavailable);
        }
        std::string message = std::get<utils::Error>(scanned.error()).to_string();
        hooks.failed(entry, message);
        acc.errors.push_back({entry.path, std::move(message)});
        return std::nullopt;
    }
    hooks.scanned(entry);
    if (!scanned->has_value()) return std::nullopt;
    auto& findings = **scanned;
    hooks.found(findings);
    acc.findings.insert(acc.findings.end(), std::make_move_iterator(findings.begin()),
                        std::make_move_iterator(findings.end()));
    acc.completed.push_back(std::move(entry));
    return std::nullopt;
}

}  // namespace

void add_timings(PerfTimings& into, const PerfTimings& t) { add_durations(into, t); }

void add_timings(result::ScanResult& into, const PerfTimings& t) { add_durations(into, t); }

bool engines_failed(const Scanner& scanner) {
    return scanner.engines_were_loaded() && scanner.engines_load_failure().has_value();
}

bool cloud_hash_step(const Scanner& scanner, std::span<FileEntry> entries, LookupHooks& hooks, bool stats_on,
                     cloudonly::funnel::CloudOnlyFunnel& funnel, result::ScanResult& result) {
    const auto all_to = [&](ResidueReason reason, std::uint64_t& counter) {
        counter += entries.size();
        for (auto& entry : entries) hooks.residue(entry, reason);
        return false;
    };
    if (!scanner.cloud_scanner) return all_to(ResidueReason::NoToken, funnel.residue_no_token);
    std::lock_guard lock(scanner.cloud_scanner->mutex);
    auto& lookup = scanner.cloud_scanner->scanner;
    if (lookup.backing_off()) {
        hooks.backing_off(entries.size());
        return all_to(ResidueReason::CasDisabled, funnel.residue_cas_disabled);
    }

    hooks.before_lookup(entries.size());
    const auto started = Clock::now();
    const auto answer = lookup.process_files(entries);
    hooks.answered(answer);
    add_duration(result.cas_time, std::chrono::duration_cast<result::Duration>(Clock::now() - started));
    add_cloud_detections(scanner, result, cloud_detections_from_result(scanner, answer, cloud_entry_meta(entries)));
    hooks.findings_added(answer, entries.size());

    const std::uint64_t cloud_size_limit = std::max(scanner.config->cloudscan_max_size,
                                                    scanner.config->cloudscan_max_elf_size);
    for (auto& entry : entries) {
        if (stats_on) {
            const char* decision = answer.black.contains(entry.path)        ? "black"
                                   : answer.injection.contains(entry.path)  ? "injection"
                                   : answer.vulnerable.contains(entry.path) ? "vulnerable"
                                   : answer.white.contains(entry.path)      ? "white"
                                                                            : "SCAN";
            result.decision_stats.add("cloud_assisted_scan", decision, entry.path, false, entry.size);
        }
        if (answer.settles(entry.path)) {
            ++funnel.resolved_cas;
            hooks.settled(entry);
            continue;
        }
        if (answer.incomplete) {
            ++funnel.residue_cas_disabled;
            hooks.residue(entry, ResidueReason::CasDisabled);
        } else if (entry.size > cloud_size_limit) {
            ++funnel.residue_oversize;
            hooks.residue(entry, ResidueReason::Oversize);
        } else {
            ++funnel.residue_cloud_unknown;
            hooks.residue(entry, ResidueReason::CloudUnknown);
        }
    }
    return !answer.incomplete;
}

CycleOutcome scan_locally(const Scanner& scanner, std::vector<FileEntry> entries, const config::ScanConfig& config,
                          ScanPool* pool, io_pacer::IoPacer* pacer, LocalScanHooks& hooks, bool take_stats) {
    Accumulator total;
    std::optional<engines::EnginesUnavailable> unavailable;
    if (!pool) {
        for (auto& entry : entries) {
            if (hooks.interrupted()) break;
            if (pacer) pacer->pace();
            if (!hooks.take(entry)) continue;
            unavailable = scan_one(scanner, entry, config, total, hooks);
            if (unavailable) break;
        }
        if (take_stats) total.stats = take_decision_stats();
        total.timings = take_perf_timings();
    } else {
        pool->arena.execute([&] {
            total = tbb::parallel_reduce(
                tbb::blocked_range<std::size_t>(0, entries.size(), 1), Accumulator{},
                [&](const tbb::blocked_range<std::size_t>& range, Accumulator acc) {
                    for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        // Entries left when a stop is requested are neither scanned nor counted.
                        if (hooks.interrupted()) break;
                        if (hooks.take(entries[i]) && !engines_failed(scanner)) {
                            (void)scan_one(scanner, entries[i], config, acc, hooks);
                        }
                        if (take_stats) acc.stats.merge(take_decision_stats());
                        add_timings(acc.timings, take_perf_timings());
                    }
                    return acc;
                },
                [](Accumulator left, Accumulator right) {
                    left.append(std::move(right));
                    return left;
                });
        });
    }
    return CycleOutcome{std::move(total.findings), std::move(total.errors), std::move(total.completed),
                        std::move(total.stats), total.timings, std::move(unavailable)};
}

}  // namespace scanner
