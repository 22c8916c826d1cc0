/*
 * Compiles patterns into Hyperscan databases and writes them out as files or whole folders.
 * write_hs_folder goes through write_hs_database_file to build_hs_database, which yields the bytes
 * in the chosen layout. add_linked_signature fills a signature database spec and a folder spec
 * side by side, and both still have to be written afterwards. ScratchAllocationFails instead
 * changes process-wide Hyperscan state for as long as it lives.
 */
#include "support/hyperscan_db_builder.hpp"

#include <hs.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "utils/digest.hpp"

namespace support {

// The header spells these values out as plain numbers; if hs.h disagreed, the build would stop
// here instead of compiling patterns with the wrong flags.
static_assert(HS_CASELESS == HS_FLAG_CASELESS);
static_assert(HS_DOTALL == HS_FLAG_DOTALL);
static_assert(HS_MULTILINE == HS_FLAG_MULTILINE);
static_assert(HS_SINGLEMATCH == HS_FLAG_SINGLEMATCH);
static_assert(HS_ALLOWEMPTY == HS_FLAG_ALLOWEMPTY);

namespace {

struct DbFree {
    void operator()(hs_database_t* db) const { hs_free_database(db); }
};
struct CompileErrorFree {
    void operator()(hs_compile_error_t* e) const { hs_free_compile_error(e); }
};

// A null result for any size is what Hyperscan takes as an allocation failure.
void* no_scratch_memory(std::size_t /*size*/) { return nullptr; }

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a late write error also shows in the stream state
    // tested next.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

std::string build_hs_database(const std::vector<HsPattern>& patterns, HsLayout layout, HsMode mode) {
    if (patterns.empty()) return {};
    // Parallel arrays: index i describes patterns[i] in all three. The expressions only borrow
    // c_str() pointers, so patterns must stay unchanged until the compile call returns, and a NUL
    // byte inside an expression would end it early.
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (const auto& p : patterns) {
        expressions.push_back(p.expression.c_str());
        flags.push_back(p.flags);
        ids.push_back(p.id);
    }
    // Passing a null platform instead would compile for the CPU of the building machine.
    hs_platform_info_t generic{};
    generic.tune = 0;
    generic.cpu_features = 0;
    hs_database_t* raw_db = nullptr;
    hs_compile_error_t* raw_err = nullptr;
    const unsigned hs_mode = mode == HsMode::Stream     ? HS_MODE_STREAM
                             : mode == HsMode::Vectored ? HS_MODE_VECTORED
                                                        : HS_MODE_BLOCK;
    const hs_error_t rc = hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                                           static_cast<unsigned>(patterns.size()), hs_mode, &generic, &raw_db,
                                           &raw_err);
    // Both handles get owners before rc is looked at, so every return below frees them.
    std::unique_ptr<hs_database_t, DbFree> db(raw_db);
    std::unique_ptr<hs_compile_error_t, CompileErrorFree> err(raw_err);
    if (rc != HS_SUCCESS) {
        // Hyperscan gives a negative index when the error belongs to no single pattern, hence the
        // range check before the expression is quoted.
        const int at = err ? err->expression : -1;
        ADD_FAILURE() << "hs_compile_multi failed (" << rc << "): " << (err ? err->message : "?") << " at expression "
                      << at << (at >= 0 && static_cast<std::size_t>(at) < patterns.size()
                                    ? " \"" + patterns[static_cast<std::size_t>(at)].expression + "\""
                                    : std::string());
        return {};
    }
    if (layout == HsLayout::InMemory) {
        // The handle points at the whole in-memory database (header and bytecode);
        // hs_database_size gives its extent.
        std::size_t size = 0;
        if (hs_database_size(db.get(), &size) != HS_SUCCESS) {
            ADD_FAILURE() << "hs_database_size failed";
            return {};
        }
        // Copies the bytes out, because db frees the database on return.
        return std::string(reinterpret_cast<const char*>(db.get()), size);
    }
    char* bytes = nullptr;
    std::size_t length = 0;
    if (hs_serialize_database(db.get(), &bytes, &length) != HS_SUCCESS) {
        ADD_FAILURE() << "hs_serialize_database failed";
        return {};
    }
    // Hyperscan allocated this buffer with its misc allocator, malloc by default, so it is
    // released with free once copied.
    std::string out(bytes, length);
    std::free(bytes);
    return out;
}

void write_hs_database_file(const std::filesystem::path& path, const std::vector<HsPattern>& patterns,
                            HsLayout layout, HsMode mode) {
    write_file(path, build_hs_database(patterns, layout, mode));
}

hyperscan::engine::HsDb unchecked_hs_db(const std::string& serialized) {
    hyperscan::engine::HsDb out;
    hs_database_t* raw = nullptr;
    if (hs_deserialize_database(serialized.data(), serialized.size(), &raw) != HS_SUCCESS || raw == nullptr) {
        ADD_FAILURE() << "hs_deserialize_database failed";
        return out;
    }
    // owned_db takes over the handle, while db refers to the same database without owning it.
    out.owned_db.reset(raw);
    out.db = raw;
    out.source = "unchecked.db";
    return out;
}

void write_hs_folder(const std::filesystem::path& folder, const HsFolderSpec& spec) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        ADD_FAILURE() << "cannot create " << folder << ": " << ec.message();
        return;
    }
    // Each kind becomes one file; all of them share the folder's layout and mode.
    for (const auto& [kind, patterns] : spec.databases) {
        write_hs_database_file(folder / hyperscan::engine::db_file_name(kind), patterns, spec.layout, spec.mode);
    }
    if (spec.version) write_file(folder / hyperscan::engine::VERSION_FILE, *spec.version);
}

// Scratch spaces made before stay freeable: the free function is the default one.
ScratchAllocationFails::ScratchAllocationFails() {
    if (hs_set_scratch_allocator(no_scratch_memory, std::free) != HS_SUCCESS) {
        ADD_FAILURE() << "hs_set_scratch_allocator failed";
    }
}

// Null for both arguments puts Hyperscan's default allocator back, not one that was set earlier.
ScratchAllocationFails::~ScratchAllocationFails() { hs_set_scratch_allocator(nullptr, nullptr); }

std::string hs_signature_name(std::uint64_t id) { return fmt::format("SMW-TST-{}-x", id); }

// The line is checked before anything is added, so a bad one leaves both specs unchanged. names
// and ids grow together, which keeps a name and its checksum at the same index. With id 1234 and
// no name given, the name is "SMW-TST-1234-x"; a checksum of 0x0000abcd is stored as "abcd",
// without leading zeros.
void add_linked_signature(DatabaseSpec& sigs, HsFolderSpec& hs, const LinkedSignature& sig) {
    if (sig.line >= sigs.lists.size()) {
        ADD_FAILURE() << "no signature list " << sig.line;
        return;
    }
    sigs.lists[sig.line].push_back(sig.entry);
    sigs.names.push_back(sig.name.value_or(hs_signature_name(sig.id)));
    sigs.ids.push_back(fmt::format("{:x}", utils::crc32(sig.entry)));
    hs.databases[sig.kind].push_back(HsPattern{sig.id, sig.hs_expression.value_or(sig.entry), sig.hs_flags});
}

}  // namespace support
