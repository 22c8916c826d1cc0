#pragma once
// The settings of one account scan of the re-scan cache (namespace
// quickmarkscan::config, beside RescanMode): built by the scan loop and moved into
// QuickmarkAccountScan::open.
//
// LoadedSignatures is a cheap, copyable handle; copies share one set. The set is
// computed by the loader on the first get(), at most once even when threads race,
// and is read-only afterwards, so handles may be shared between threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "quickmarkscan/config.hpp"

namespace quickmarkscan::config {

using SignatureSet = std::unordered_set<std::string>;

// The set answered by a handle without a loader.
const SignatureSet& empty_signatures();

struct LoadedSignaturesInner;

class LoadedSignatures {
public:
    using Loader = std::function<SignatureSet()>;

    // No loader: get() answers empty_signatures().
    LoadedSignatures() = default;
    // The loader runs on the first get() only (the scan loop passes one that copies
    // the engines' signature names, so the engines are touched only when a record
    // needs its signature checked).
    static LoadedSignatures lazy(Loader loader);

    // Valid as long as any handle sharing this set lives.
    const SignatureSet& get() const;

private:
    std::shared_ptr<LoadedSignaturesInner> inner_;
};

struct QuickmarkScanConfig {
    std::filesystem::path db_dir;
    std::optional<std::uint32_t> rescan_frequency;  // days
    LoadedSignatures loaded_signatures;
    std::uint64_t max_hash_size = 0;  // bytes; larger files are never hashed by the cache
    RescanMode mode = RescanMode::SUSPICIOUS;
};

}  // namespace quickmarkscan::config
