// Read speed of zip members through archive::zip::ZipReader: deflate (zlib) against
// our own Deflate64 inflater, on a 16 MiB member of PHP-like text. The Deflate64
// archive is made once per run with 7-Zip (p7zip-full), which must be on PATH.
// No file I/O pacing is involved: archives are read from memory.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "archive/zip_reader.hpp"
#include "support/zip_writer.hpp"

namespace {

constexpr std::size_t MEMBER_SIZE = 16 << 20;

// The generator has a fixed seed, so each run measures the same bytes. Words are joined by a space
// or, about one time in four, by a number from 0 to 999.
std::string php_like_text(std::size_t size) {
    static const char* words[] = {"<?php", "echo", "$value", "function", "return", "array(",
                                  ");\n", "if (", "foreach", "$_GET['q']", "htmlspecialchars(",
                                  "=>", "null", "$this->", "public", "static", "'key'", "\n    "};
    std::mt19937 rng(5);
    std::string out;
    // The last round can overshoot by one word and one number, at most 17 + 3 bytes, so the 32
    // spare bytes cover it before the cut to the exact size.
    out.reserve(size + 32);
    while (out.size() < size) {
        out += words[rng() % std::size(words)];
        out += (rng() % 4 == 0) ? std::to_string(rng() % 1000) : std::string(" ");
    }
    out.resize(size);
    return out;
}

const std::string& content() {
    static const std::string text = php_like_text(MEMBER_SIZE);
    return text;
}

// Returns an empty string when the directory cannot be made or the command fails; the caller turns
// that into a skipped benchmark.
std::string deflate64_archive() {
    char dir_template[] = "/tmp/zip_bench.XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) return {};
    const std::filesystem::path d(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before 7z reads it.
    std::ofstream(d / "member.php", std::ios::binary) << content();
    const std::string cmd = "cd '" + d.string() +
                            "' && 7z a -tzip -mm=Deflate64 -mx=5 bench.zip member.php >/dev/null 2>&1";
    std::string zip;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(d / "bench.zip", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        zip = s.str();
    }
    std::filesystem::remove_all(d);
    return zip;
}

// The archive is opened once, outside the timed loop, so only the member read is measured.
void read_member(benchmark::State& state, const std::string& zip) {
    auto reader = archive::zip::ZipReader::open(archive::zip::Source::from_memory(zip));
    if (!reader) {
        state.SkipWithError(reader.error().to_string().c_str());
        return;
    }
    std::string out;
    for (auto _ : state) {
        auto got = reader->read(0, MEMBER_SIZE + 1, out);
        // A read of the wrong length would give a meaningless speed, so it ends the benchmark with
        // an error.
        if (!got || out.size() != MEMBER_SIZE) {
            state.SkipWithError("member did not read back");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts unpacked bytes, which makes the two methods comparable whatever their
    // compressed sizes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MEMBER_SIZE);
    state.SetLabel("16 MiB PHP-like text, from memory, no I/O pacing");
}

void BM_ReadDeflate(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static keeps the archive from being rebuilt.
    static const std::string zip = support::build_zip(
        {{.name = "member.php", .content = content(), .method = support::ZIP_DEFLATE}});
    read_member(state, zip);
}
BENCHMARK(BM_ReadDeflate)->Unit(benchmark::kMillisecond);

void BM_ReadDeflate64(benchmark::State& state) {
    static const std::string zip = deflate64_archive();
    if (zip.empty()) {
        state.SkipWithError("7z could not make the Deflate64 archive");
        return;
    }
    read_member(state, zip);
}
BENCHMARK(BM_ReadDeflate64)->Unit(benchmark::kMillisecond);

}  // namespace
