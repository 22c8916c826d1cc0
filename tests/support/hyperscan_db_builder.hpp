#pragma once
// Builds Hyperscan database folders for tests (the programs only load them). Patterns
// are compiled with hs_compile_multi for the generic platform (tune 0, cpu_features 0),
// so a folder built here loads on any x86-64 machine; in block mode unless a test asks
// for another (HsMode).
//
// A folder whose Hyperscan ids match a signature database, for inline verification:
//
//   support::DatabaseSpec sigs;               // signature_db_writer.hpp
//   support::HsFolderSpec hs;
//   support::add_linked_signature(sigs, hs, {.kind = DbKind::Php, .line = 2, .id = 1234,
//                                            .entry = "eval\\s*\\(\\$_POST"});
//   support::add_linked_signature(sigs, hs, {.kind = DbKind::Js, .line = 8, .id = 77,
//                                            .entry = "document\\.write\\(unescape",
//                                            .hs_expression = "document"});  // looser: false positives
//   support::write_database_file(dir / "sigs.db", sigs);
//   support::write_hs_folder(dir / "hs", hs);
//   // SignatureDatabase::build_unmerged_signature_lookup(dir / "sigs.db", 0) maps 1234
//   // and 77 to those signatures; HyperscanEngine::load(dir / "hs") reports them.
//
// Failures (a pattern Hyperscan cannot compile, a file that cannot be written) are
// reported as GoogleTest failures; the functions then return empty bytes or write
// nothing further.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hyperscan/engine.hpp"
#include "support/signature_db_writer.hpp"

namespace support {

// Hyperscan's compile flags (hs_compile.h), so tests need not include <hs.h>.
inline constexpr unsigned HS_CASELESS = 1;
inline constexpr unsigned HS_DOTALL = 2;
inline constexpr unsigned HS_MULTILINE = 4;
inline constexpr unsigned HS_SINGLEMATCH = 8;
inline constexpr unsigned HS_ALLOWEMPTY = 16;
// The flags a signature's "~...~msi" form stands for. Without HS_SINGLEMATCH a
// pattern may be reported once per match end.
inline constexpr unsigned HS_SIGNATURE_FLAGS = HS_CASELESS | HS_DOTALL | HS_MULTILINE;

struct HsPattern {
    unsigned id = 0;
    std::string expression;
    unsigned flags = HS_SIGNATURE_FLAGS;
};

// How a database file holds its bytes.
enum class HsLayout {
    Serialized,  // hs_serialize_database: the scanner deserialises it
    InMemory,    // the compiled database's own bytes: the scanner maps it and uses it in place
};

// The scanning mode a database is compiled for. The scanner scans in block mode only;
// the others make databases that Hyperscan decodes but will not block-scan with.
enum class HsMode {
    Block,
    Stream,    // HS_MODE_STREAM
    Vectored,  // HS_MODE_VECTORED
};

// One database's file bytes; empty (after a test failure) when the patterns do not
// compile. No patterns also give empty bytes, without a failure (Hyperscan refuses an
// empty database); write_hs_folder then writes an empty file.
std::string build_hs_database(const std::vector<HsPattern>& patterns, HsLayout layout = HsLayout::Serialized,
                              HsMode mode = HsMode::Block);

// A serialised database (build_hs_database's Serialized bytes) deserialised straight
// into an HsDb, without the checks HsDb::load_from_file makes: for tests of what a
// scan does with a database that cannot scan. An empty HsDb (after a test failure)
// when Hyperscan cannot decode the bytes.
hyperscan::engine::HsDb unchecked_hs_db(const std::string& serialized);

// While one lives, Hyperscan cannot allocate a scratch space (its scratch allocator
// returns nothing, so hs_alloc_scratch fails with HS_NOMEM): scans of a database whose
// pool is empty then fail at scan time. Load the databases before making one, or
// their load fails instead. One at a time; Hyperscan's allocator is process-wide.
class ScratchAllocationFails {
public:
    ScratchAllocationFails();
    ~ScratchAllocationFails();
    ScratchAllocationFails(const ScratchAllocationFails&) = delete;
    ScratchAllocationFails& operator=(const ScratchAllocationFails&) = delete;
};

struct HsFolderSpec {
    std::map<hyperscan::engine::DbKind, std::vector<HsPattern>> databases;
    std::optional<std::string> version = "test-db-1";  // nothing: no version.txt
    HsLayout layout = HsLayout::Serialized;
    HsMode mode = HsMode::Block;  // of every database in the folder
};

// Creates the folder (and parents) and writes each database under the file name the
// scanner reads (hyperscan::engine::db_file_name) plus version.txt.
void write_hs_folder(const std::filesystem::path& folder, const HsFolderSpec& spec);

// Writes one database file.
void write_hs_database_file(const std::filesystem::path& path, const std::vector<HsPattern>& patterns,
                            HsLayout layout = HsLayout::Serialized, HsMode mode = HsMode::Block);

// A signature name that carries `id` the way the inline-verify lookup reads it back
// ("\w+-\w+-(\d+)-"): "SMW-TST-<id>-x".
std::string hs_signature_name(std::uint64_t id);

struct LinkedSignature {
    hyperscan::engine::DbKind kind = hyperscan::engine::DbKind::Php;  // the database that gets the pattern
    std::size_t line = 2;   // signature list: 2 _FlexDBShe, 8 _JSVirSig, 10 _SusDB, 11 _CronDB, ...
    unsigned id = 0;        // the Hyperscan id, also the number in the name
    std::string entry;      // the signature line (its PCRE2 body)
    std::optional<std::string> hs_expression;  // the Hyperscan pattern; nothing: the entry itself
    std::optional<std::string> name;           // nothing: hs_signature_name(id)
    unsigned hs_flags = HS_SIGNATURE_FLAGS;
};

// Adds the signature to both sides: the entry to sigs.lists[line] with its name under
// the entry's CRC-32 (so the lookup finds it under `id`), and the Hyperscan pattern
// to hs.databases[kind] under `id`. The CRC-32 is taken of the entry as given, so use
// entries that the loader's pattern preprocessing leaves unchanged.
void add_linked_signature(DatabaseSpec& sigs, HsFolderSpec& hs, const LinkedSignature& sig);

}  // namespace support
