#pragma once
// The content core: the whole content pipeline over bytes already read, and what it
// takes about a file. Defined in content_core.cpp, with Scanner::scan_content, its
// entry point for buffers that are not files on disk.

#include <cstdint>
#include <string>
#include <string_view>

#include "scanner/scanner.hpp"

namespace scanner {

// What a finished detection carries about its file.
struct DetectionMeta {
    std::string path;  // the report path, raw bytes; empty when the caller sets it on the finding
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};

// The whole content pipeline over bytes already read. `path` names the file in
// logs and path tests; `meta` is what the detection carries. `esus_only` moves the
// ("checker_before_norm", "SCAN") record after the Hyperscan stage. The stages note
// what they measure and decide in `file`.
ContentScanOutcome scan_content_core(const Scanner& scanner, std::string_view content, std::string_view path,
                                     std::string_view extension, bool esus_only, const DetectionMeta& meta,
                                     FileContext& file);

}  // namespace scanner
