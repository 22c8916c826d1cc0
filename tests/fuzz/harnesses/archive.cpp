#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "archive/deflate64.hpp"
#include "archive/zip_reader.hpp"
#include "fuzz/harness.hpp"

namespace fuzz {

namespace {

// Enough to reach every method's stream logic; a member's output is bounded by it.
constexpr std::uint64_t MEMBER_LIMIT = 1 << 20;
constexpr std::size_t DEFLATE64_ACCEPTED = 4 << 20;
// One internal buffer may be in flight when the consumer says stop.
constexpr std::size_t DEFLATE64_SLACK = 256 << 10;

}  // namespace

int zip_reader(const std::uint8_t* data, std::size_t size) {
    auto reader = archive::zip::ZipReader::open(archive::zip::Source::from_memory(as_text(data, size)));
    if (!reader) return 0;
    std::string out;
    for (std::size_t i = 0; i < reader->size(); ++i) {
        if (!reader->entry(i)) continue;
        auto read = reader->read(i, MEMBER_LIMIT, out);
        if (read) require(out.size() <= MEMBER_LIMIT, "zip member read past its limit");
    }
    require(!reader->entry(reader->size()).has_value(), "zip entry past the end");
    return 0;
}

// The first byte picks the chunk size of the input, so chunk boundaries fall
// everywhere in a stream.
int deflate64(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    std::span<const char> rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const archive::deflate64::Pull pull = [&]() -> std::optional<std::span<const char>> {
        const std::size_t n = std::min(chunk, rest.size());
        auto piece = rest.first(n);
        rest = rest.subspan(n);
        return piece;
    };
    std::size_t accepted = 0;
    bool stopped = false;
    const archive::deflate64::Push push = [&](std::string_view bytes) {
        require(!stopped, "deflate64 pushed after being stopped");
        accepted += bytes.size();
        stopped = accepted > DEFLATE64_ACCEPTED;
        return !stopped;
    };
    const auto result = archive::deflate64::inflate(pull, push);
    require((result.status == archive::deflate64::Status::Stopped) == stopped, "deflate64 stop status");
    require(accepted <= DEFLATE64_ACCEPTED + DEFLATE64_SLACK, "deflate64 output past what was accepted");
    return 0;
}

}  // namespace fuzz
