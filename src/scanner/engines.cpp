/*
 * Builds the engines a scan runs on and hands the same finished set to every caller. build_engines
 * loads the signature database on the calling thread while side threads read Hyperscan and build
 * the inline lookup; load_hyperscan then takes those results in a fixed order, which keeps the log
 * in sequence. A signature database that fails to load fails the build, while trouble with
 * Hyperscan or the lookup switches off just that part. LazyEngines runs the build once, stores
 * either the set or the failure text, and then publishes a pointer to it. Queries that need no
 * engines check that pointer and otherwise answer from the database file without starting a build.
 */
#include "scanner/engines.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/logging.hpp"
#include "scanner/detached.hpp"
#include "base/state_tracker.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scanner::engines {

namespace {

constexpr std::string_view LOG_TARGET = "scanner::engines";

using signatures::loader::DecodedDatabase;
using signatures::loader::SignatureDatabase;

using utils::quoted_path;

// Makes a fresh set on each call and drops the ids, so the caller's copy stays valid apart from
// the database it came from.
std::shared_ptr<const SignatureNames> names_of(const signatures::loader::Mnemo& mnemo) {
    auto names = std::make_shared<SignatureNames>();
    names->reserve(mnemo.size());
    for (const auto& [id, name] : mnemo) names->insert(name);
    return names;
}

// One part of the engines built on its own thread while the others are built. Its
// log lines are held back and written when the result is taken, where building it
// in line would have written them; a result nobody takes is dropped with its lines.
// The thread is joined by take() or at the latest by the destructor, so whatever
// the work reads must outlive the object.
template <typename Result>
class BuiltAside {
public:
    template <typename Work>
    explicit BuiltAside(Work work)
        : thread_([this, work = std::move(work)] {
              logging::DeferOnThisThread defer(events_);
              try {
                  result_.emplace(work());
              } catch (...) {
                  // An exception that left the thread function would end the process through
                  // std::terminate, so it is kept here for take() to rethrow on the caller's
                  // thread.
                  failure_ = std::current_exception();
              }
          }) {}
    // The running thread holds `this`, so the object must stay at its address. Deleting the copies
    // also leaves no implicit move, which is why owners construct it in place with
    // optional::emplace.
    BuiltAside(const BuiltAside&) = delete;
    BuiltAside& operator=(const BuiltAside&) = delete;
    ~BuiltAside() {
        // After take() the thread is no longer joinable and nothing is left to do. Otherwise this
        // blocks until the work ends, because destroying a joinable std::thread terminates the
        // process.
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the work, writes its log lines and hands over its result (or throws
    // what it threw). Once only.
    Result take() {
        // The join comes first: it makes the worker's writes visible here, so the fields below
        // need no lock. A second take() would throw from this join, as the thread is already gone.
        thread_.join();
        // Written before the rethrow, so work that failed still leaves its log lines.
        events_.emit_all();
        if (failure_) std::rethrow_exception(failure_);
        // Without a failure the result is present, since the thread either filled it or caught an
        // exception.
        return std::move(*result_);
    }

private:
    logging::DeferredEvents events_;
    std::optional<Result> result_;
    std::exception_ptr failure_;
    std::thread thread_;  // last: it starts once the fields above exist
};

using InlineLookupBuild = BuiltAside<std::expected<signatures::loader::UnmergedLookup, signatures::Error>>;
using HyperscanLoad =
    BuiltAside<std::expected<std::optional<hyperscan::engine::HyperscanEngine>, utils::Error>>;

// Step 9: the inline-verify lookup; null when it is switched off. `pending` is the
// lookup built meanwhile from the decoded file, when there is one.
std::shared_ptr<const signatures::loader::UnmergedLookup> build_inline_lookup(const EngineParams& params,
                                                                              InlineLookupBuild* pending) {
    // Reached when Hyperscan loaded beside the built-in signatures. The test also guards the
    // dereference of signature_db below; build_engines starts no pending lookup in this case.
    if (!params.signature_db) {
        logging::warn(LOG_TARGET, "Inline verify requires --avdb, disabling");
        return nullptr;
    }
    detached::log_rss("before inline verify build");
    std::optional<signatures::loader::UnmergedLookup> lookup;
    std::optional<std::string> error;
    {
        // Both ways give the same expected type. Without a pending lookup the build runs here in
        // line, from the file path instead of the decoded data.
        auto built = pending != nullptr
                         ? pending->take()
                         : SignatureDatabase::build_unmerged_signature_lookup(*params.signature_db, params.mode);
        if (built) {
            lookup.emplace(std::move(*built));
        } else {
            error = built.error().to_string();
        }
    }
    if (error) {
        logging::warn(LOG_TARGET, "Failed to build unmerged lookup: {}, disabling inline verify", *error);
        return nullptr;
    }
    // An empty lookup is turned into null, so whoever reads the set has one sign for "switched
    // off".
    if (lookup->empty()) {
        logging::warn(LOG_TARGET,
                      "Unmerged signature lookup is empty (all patterns failed to compile?), disabling inline verify");
        return nullptr;
    }
    logging::info(LOG_TARGET, "Inline verify lookup: {} unmerged signatures", lookup->size());
    detached::log_rss("after inline verify build");
    return std::make_shared<const signatures::loader::UnmergedLookup>(std::move(*lookup));
}

// Used both to start the load and to name the directory in the log, so the two cannot disagree
// about the default.
std::filesystem::path hyperscan_dir_of(const EngineParams& params) {
    return params.hyperscan_dir.value_or(std::filesystem::path(DEFAULT_HYPERSCAN_DIR));
}

// Step 8: every problem here only switches the engine off. `pending` is the load
// started meanwhile; there is one unless Hyperscan is switched off.
void load_hyperscan(const EngineParams& params, HyperscanLoad* pending, InlineLookupBuild* pending_lookup,
                    EngineSet& set) {
    // Must stay the same test as in build_engines, which starts the side load under it. Were they
    // to differ, `pending` would be null here and the load would run in line.
    if (params.hyperscan_enabled == false) {
        logging::info(LOG_TARGET, "Hyperscan disabled: MALWARE_SCANNING.hyperscan=false (agent-config)");
        return;
    }
    const std::filesystem::path dir = hyperscan_dir_of(params);
    auto loaded = pending != nullptr ? pending->take() : hyperscan::engine::HyperscanEngine::load(dir);
    // Returning early leaves pending_lookup untaken: its destructor still waits for the thread,
    // but the lookup and its log lines are dropped.
    if (!loaded) {
        logging::info(LOG_TARGET, "Hyperscan disabled: failed to load ({})", loaded.error().to_string());
        return;
    }
    // The result has two layers: the outer one tells a load that failed, the inner one a directory
    // without databases.
    if (!*loaded) {
        logging::info(LOG_TARGET, "Hyperscan disabled: no databases found at {}", quoted_path(dir));
        return;
    }
    auto engine = std::make_shared<const hyperscan::engine::HyperscanEngine>(std::move(**loaded));
    logging::info(LOG_TARGET, "Hyperscan enabled: PHP={}, JS={}, SUS={}, CRON={}, version={}",
                  engine->php != nullptr, engine->js != nullptr, engine->sus != nullptr, engine->cron != nullptr,
                  engine->version);
    detached::log_rss("after Hyperscan load");
    set.hyperscan = std::move(engine);
    // Built only once an engine is in place. A null lookup leaves Hyperscan itself enabled.
    set.inline_lookup = build_inline_lookup(params, pending_lookup);
}

}  // namespace

std::string_view debug_name(EngineLoad load) { return load == EngineLoad::Eager ? "Eager" : "Lazy"; }

std::string Error::to_string() const {
    switch (kind) {
        case Kind::LoadDatabase:
            return fmt::format("Failed to load signature database from {}: {}", quoted_path(path), detail);
        case Kind::Unavailable: return EnginesUnavailable{detail}.to_string();
    }
    // Reached only for a kind the switch does not list.
    return detail;
}

std::string EnginesUnavailable::to_string() const {
    return fmt::format("scan engines unavailable (signature database failed to load): {}", failure);
}

std::string EnginesUnavailable::debug() const { return fmt::format("EnginesUnavailable({})", utils::quoted(failure)); }

// With trace_states set, each state started here is ended on every return path, the failing ones
// included. Both side threads are joined before the function returns, whichever way it leaves.
std::expected<EngineSet, Error> build_engines(const EngineParams& params, bool trace_states) {
    if (trace_states) state_tracker::start_state("signature_loading");

    // Reading the Hyperscan databases needs nothing of the signature database, so it
    // runs beside the whole build; it is dropped unseen when the build fails.
    std::optional<HyperscanLoad> pending_hyperscan;
    if (params.hyperscan_enabled != false) {
        // The directory is copied into the work, so this thread reads nothing from params.
        pending_hyperscan.emplace(
            [dir = hyperscan_dir_of(params)] { return hyperscan::engine::HyperscanEngine::load(dir); });
    }

    SignatureDatabase db;
    DecodedDatabase decoded;
    // Declared after `decoded`, which it reads until joined.
    std::optional<InlineLookupBuild> pending_lookup;
    if (!params.signature_db) {
        logging::info(LOG_TARGET, "Using built-in signatures");
        db = SignatureDatabase::builtin();
    } else {
        logging::info(LOG_TARGET, "Loading external signature database from {}", quoted_path(*params.signature_db));
        // Closes the traced state before the error goes out. A failed build still waits for the
        // Hyperscan load, because leaving the function destroys pending_hyperscan, which joins its
        // thread.
        const auto load_failed = [&](const signatures::Error& e) {
            if (trace_states) state_tracker::end_state();
            return std::unexpected(Error{Error::Kind::LoadDatabase, *params.signature_db, e.to_string()});
        };
        auto opened = SignatureDatabase::begin_load_from_file(*params.signature_db);
        if (!opened) return load_failed(opened.error());
        // `decoded` must be complete before the thread below gets a reference to it.
        decoded = std::move(*opened);
        // Only a loaded Hyperscan engine uses the lookup; with Hyperscan switched off
        // it is not built at all.
        if (params.hyperscan_enabled != false) {
            // The path and `decoded` are captured by reference; both outlive the thread, which is
            // joined before this function returns.
            pending_lookup.emplace([&path = *params.signature_db, &decoded, mode = params.mode] {
                return SignatureDatabase::build_unmerged_signature_lookup_decoded(path, decoded, mode);
            });
        }
        // Runs while the side thread may still be reading the same `decoded`, so neither side may
        // change it until the lookup is taken.
        auto loaded = SignatureDatabase::load_decoded(*params.signature_db, decoded);
        if (!loaded) return load_failed(loaded.error());
        db = std::move(*loaded);
    }
    logging::info(LOG_TARGET, "Malware signatures: {} (compiled: {})", db.malware_raw_count(),
                  db.malware_compiled_count());
    detached::log_rss("after signature loading");

    // Comes before the prefilter is built from db and before db is shared as const.
    SignatureDatabase::premerge_by_mode(db, params.mode);

    EngineSet set;
    set.prefilter = std::make_shared<const prefilter::super_prefilter::SuperPrefilterEngine>(
        prefilter::super_prefilter::SuperPrefilterEngine::from_database(db));
    // The prefilter is built either way; in this function the flag changes only the log.
    if (params.disable_prefilter) {
        logging::info(LOG_TARGET, "AC prefilter DISABLED (--disable-prefilter): all patterns checked with PCRE2 directly");
    }
    detached::log_rss("after SuperPrefilterEngine");
    if (trace_states) {
        state_tracker::end_state();
        state_tracker::start_state("prefilter_building");
    }

    // A null pointer tells load_hyperscan that no side work was started. The results are taken
    // here, after the signature and prefilter steps, so their log lines follow those of the main
    // build.
    load_hyperscan(params, pending_hyperscan ? &*pending_hyperscan : nullptr,
                   pending_lookup ? &*pending_lookup : nullptr, set);
    if (trace_states) state_tracker::end_state();

    // db is moved away only now, since the prefilter and the log lines above still read it.
    set.database = std::make_shared<const SignatureDatabase>(std::move(db));
    return set;
}

std::expected<std::shared_ptr<LazyEngines>, Error> LazyEngines::create(EngineParams params, bool lazy) {
    std::shared_ptr<LazyEngines> engines(new LazyEngines(std::move(params), !lazy));
    if (lazy) {
        logging::debug(LOG_TARGET,
                       "Scan engines deferred (cloud-only): signature DB / Hyperscan will load only if a file falls "
                       "back to local scanning");
        return engines;
    }
    const Built& built = engines->get();
    // The stored text becomes the detail of an Unavailable error, so the messages nest: "scan
    // engines unavailable (signature database failed to load): Failed to load signature database
    // from ...". The path stays empty because the text already names it.
    if (const auto* failure = std::get_if<std::string>(&built)) {
        return std::unexpected(Error{Error::Kind::Unavailable, {}, *failure});
    }
    return engines;
}

// Gives engines that count as loaded but hold an empty database, with no Hyperscan and no inline
// lookup, and reads no file.
std::shared_ptr<LazyEngines> LazyEngines::preloaded_empty() {
    std::shared_ptr<LazyEngines> engines(new LazyEngines(EngineParams{}, true));
    SignatureDatabase empty;
    auto set = std::make_shared<EngineSet>();
    set->prefilter = std::make_shared<const prefilter::super_prefilter::SuperPrefilterEngine>(
        prefilter::super_prefilter::SuperPrefilterEngine::from_database(empty));
    set->database = std::make_shared<const SignatureDatabase>(std::move(empty));
    // Using up the same once flag as get() means a later get() finds this set and does not start a
    // build.
    std::call_once(engines->engines_once_, [&] {
        engines->engines_.emplace(std::shared_ptr<const EngineSet>(std::move(set)));
        engines->engines_ready_.store(&*engines->engines_, std::memory_order_release);
    });
    return engines;
}

// Does not wait: null means that no build has finished, even if one is running. The acquire pairs
// with the release store after the build, so a non-null pointer shows a complete value, which may
// also be a failure text.
const LazyEngines::Built* LazyEngines::built_if_ready() const {
    return engines_ready_.load(std::memory_order_acquire);
}

// Does not trigger a load. False covers three cases alike: not built yet, build failed, and built
// without Hyperscan.
bool LazyEngines::built_with_hyperscan() const {
    const Built* ready = built_if_ready();
    if (ready == nullptr) return false;
    const auto* set = std::get_if<std::shared_ptr<const EngineSet>>(ready);
    return set && *set && (*set)->hyperscan;
}

const LazyEngines::Built& LazyEngines::get() const {
    if (const Built* ready = built_if_ready()) return *ready;
    // Callers that arrive during the build wait here for its outcome. A failure is stored like a
    // success and is not tried again; an exception, however, leaves the flag unset, so the next
    // call builds anew.
    std::call_once(engines_once_, [this] {
        // Set before the work starts, so it is true during a build and after a failed one.
        load_attempted_.exchange(true);
        auto built = build_engines(params_, trace_states_);
        if (built) {
            engines_.emplace(std::shared_ptr<const EngineSet>(std::make_shared<const EngineSet>(std::move(*built))));
        } else {
            std::string text = built.error().to_string();
            logging::warn(LOG_TARGET, "Scan engines failed to load: {}", text);
            engines_.emplace(std::move(text));
        }
        // Must follow the emplace: once the pointer is visible, other threads read the value
        // without a lock. It stays valid because the once flag keeps engines_ from being filled
        // again.
        engines_ready_.store(&*engines_, std::memory_order_release);
    });
    return *engines_;
}

// Empty both before a build has finished and after a good one, so it does not show that the
// engines are usable.
std::optional<std::string> LazyEngines::load_failure() const {
    const Built* ready = built_if_ready();
    if (ready == nullptr) return std::nullopt;
    if (const auto* failure = std::get_if<std::string>(ready)) return *failure;
    return std::nullopt;
}

// A built set answers with the version it was loaded with. Before that, or after a failed build,
// the version is read from the file once and kept, so the answer can change when a build finishes
// on a file replaced meanwhile.
std::string LazyEngines::db_version() const {
    if (const Built* ready = built_if_ready()) {
        if (const auto* set = std::get_if<std::shared_ptr<const EngineSet>>(ready)) return (*set)->database->version;
    }
    std::call_once(version_once_, [this] {
        if (!params_.signature_db) {
            version_ = "builtin";
            return;
        }
        auto version = SignatureDatabase::read_version(*params_.signature_db);
        if (version) {
            version_ = std::move(*version);
        } else {
            // version_ keeps its initial value, and the read is not repeated on later calls.
            logging::debug(LOG_TARGET, "Could not read DB version from {}: {}", quoted_path(*params_.signature_db),
                           version.error().to_string());
        }
    });
    return version_;
}

// Takes the same two routes as db_version: the built database if there is one, else a single read
// of the file whose result later calls share.
std::shared_ptr<const SignatureNames> LazyEngines::signature_ids() const {
    if (const Built* ready = built_if_ready()) {
        if (const auto* set = std::get_if<std::shared_ptr<const EngineSet>>(ready)) {
            return names_of((*set)->database->mnemo);
        }
    }
    std::call_once(names_once_, [this] {
        if (!params_.signature_db) {
            signature_names_ = std::make_shared<const SignatureNames>();
            return;
        }
        auto names = SignatureDatabase::read_signature_names(*params_.signature_db);
        if (!names) {
            logging::warn(LOG_TARGET, "Could not read signature names from {}: {}",
                          quoted_path(*params_.signature_db), names.error().to_string());
            // A failed read is kept as an empty set, so callers get no null pointer, and the
            // warning appears once.
            signature_names_ = std::make_shared<const SignatureNames>();
            return;
        }
        auto set = std::make_shared<SignatureNames>();
        set->reserve(names->size());
        // The names can be moved out because the list read from the file is local and dropped
        // afterwards.
        for (auto& [id, name] : *names) set->insert(std::move(name));
        signature_names_ = std::move(set);
    });
    return signature_names_;
}

}  // namespace scanner::engines
