#pragma once
// scanner::engines: the compiled signature database, the literal prefilter over it and
// the Hyperscan databases with their inline-verify lookup, built at most once per
// scanner. A scan whose files may all be settled by the cloud-only service builds them
// lazily, on the first local scan; otherwise they are built when the scanner is made.
//
//   auto engines = LazyEngines::create(params, /*lazy=*/false);   // fails: EnginesUnavailable
//   auto built = (*engines)->get();                                // shared EngineSet or failure text
//   std::string version = (*engines)->db_version();                // no build needed
//
// Threads: a LazyEngines is shared by every worker of a scan. Any number of threads may
// call get() at once: one builds, the others wait and all see the same result. A failed
// build is remembered and never retried. Built engines are immutable.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "hyperscan/engine.hpp"
#include "prefilter/super_prefilter.hpp"
#include "signatures/loader.hpp"
#include "utils/display.hpp"

namespace scanner::engines {

inline constexpr std::string_view DEFAULT_HYPERSCAN_DIR = "/var/vardexpro/files/sigs/v1/skanvor/hyperscan";

enum class EngineLoad : std::uint8_t { Eager, Lazy };
std::string_view debug_name(EngineLoad load);

struct EngineParams {
    std::optional<std::filesystem::path> signature_db;   // absent: the built-in signature set
    std::optional<std::filesystem::path> hyperscan_dir;  // absent: DEFAULT_HYPERSCAN_DIR
    bool disable_prefilter = false;
    std::optional<bool> hyperscan_enabled;  // only false switches Hyperscan off
    std::uint8_t mode = 0;                  // 0 basic, 1 expert, 2 paranoid
};

struct EngineSet {
    std::shared_ptr<const signatures::loader::SignatureDatabase> database;
    std::shared_ptr<const prefilter::super_prefilter::SuperPrefilterEngine> prefilter;
    std::shared_ptr<const hyperscan::engine::HyperscanEngine> hyperscan;       // null: Hyperscan off
    std::shared_ptr<const signatures::loader::UnmergedLookup> inline_lookup;  // null: inline verify off
};

using SignatureNames = std::unordered_set<std::string>;

// The failure of the engine build, as the content scan reports it.
struct EnginesUnavailable {
    std::string failure;

    // "scan engines unavailable (signature database failed to load): {failure}"
    std::string to_string() const;
    std::string debug() const;  // EnginesUnavailable("...")
};

// Why the engines could not be set up.
struct Error {
    enum class Kind : std::uint8_t {
        LoadDatabase,  // the signature database at `path` did not load; `detail` is why
        Unavailable,   // an eager build failed; `detail` is the build's failure text
    };
    Kind kind = Kind::Unavailable;
    std::filesystem::path path;
    std::string detail;

    // "Failed to load signature database from \"/x.db\": ...", or the text of
    // EnginesUnavailable.
    std::string to_string() const;
};

// Only the engines cell calls this. Fails only when the signature database cannot be
// loaded; every Hyperscan or lookup problem switches that engine off with a log line.
std::expected<EngineSet, Error> build_engines(const EngineParams& params, bool trace_states);

class LazyEngines {
public:
    using Built = std::variant<std::shared_ptr<const EngineSet>, std::string>;  // engines or failure text

    // Eager (`lazy` false) builds at once; a failed build gives an Unavailable error.
    static std::expected<std::shared_ptr<LazyEngines>, Error> create(EngineParams params, bool lazy);
    // Already built and empty: no signatures, no prefilter literals, no Hyperscan.
    static std::shared_ptr<LazyEngines> preloaded_empty();

    // Builds on the first call.
    const Built& get() const;
    std::string db_version() const;
    // The names of the database's name table, the same whether the engines are built
    // or not, so that the re-scan cache sees one set either way.
    std::shared_ptr<const SignatureNames> signature_ids() const;

    bool load_attempted() const { return load_attempted_.load(); }
    // The failure text when a build ran and failed.
    std::optional<std::string> load_failure() const;
    // A build ran, succeeded and has the Hyperscan databases; never starts a build.
    bool built_with_hyperscan() const;
    const EngineParams& params() const { return params_; }

private:
    LazyEngines(EngineParams params, bool trace_states) : params_(std::move(params)), trace_states_(trace_states) {}
    // Null until a build stored its result.
    const Built* built_if_ready() const;

    EngineParams params_;
    mutable std::once_flag engines_once_;
    mutable std::atomic<const Built*> engines_ready_{nullptr};
    mutable std::optional<Built> engines_;
    mutable std::once_flag names_once_;
    mutable std::shared_ptr<const SignatureNames> signature_names_;
    mutable std::once_flag version_once_;
    mutable std::string version_;
    bool trace_states_ = false;
    mutable std::atomic<bool> load_attempted_{false};
};

}  // namespace scanner::engines

template <>
struct fmt::formatter<scanner::engines::Error> : utils::DisplayFormatter {
    auto format(const scanner::engines::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
