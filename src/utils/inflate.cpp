#include "utils/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>

namespace utils::inflate {

struct Inflater::State {
    z_stream zs{};
    bool ready = false;

    // A fresh stream for `format`; a reset keeps zlib's window when its size is the
    // same, as it is for all three formats.
    // Z_OK, or why zlib could not start.
    int start(Format format) {
        const int window_bits = format == Format::Raw ? -MAX_WBITS : format == Format::Zlib ? MAX_WBITS : MAX_WBITS + 16;
        if (ready) return inflateReset2(&zs, window_bits);
        zs = z_stream{};
        const int rc = inflateInit2(&zs, window_bits);
        ready = rc == Z_OK;
        return rc;
    }
};

namespace {

// The input of inflate_into: the bytes in pieces zlib's 32-bit counts can hold.
struct WholeInput {
    std::string_view rest;
    std::optional<std::span<const char>> next() {
        const std::size_t n = std::min<std::size_t>(rest.size(), UINT_MAX);
        const std::span<const char> piece(rest.data(), n);
        rest.remove_prefix(n);
        return piece;
    }
};

struct PulledInput {
    const Pull& pull;
    std::optional<std::span<const char>> next() { return pull(); }
};

// Grows the caller's string by one step at a time and lets zlib write into the new
// end, uninitialised until then. Its capacity doubles as it fills, but never past the
// bound and one step, so that a bomb costs no more memory than it may produce.
struct StringSink {
    std::string& out;
    std::size_t step_bytes;
    std::size_t ceiling;   // the largest capacity asked for
    std::size_t kept = 0;  // the string's size before the current step
    std::uint64_t max_output;

    StringSink(std::string& s, std::uint64_t max, std::size_t step)
        : out(s), step_bytes(step), ceiling(ceiling_of(s.size(), max, step)), max_output(max) {}

    static std::size_t ceiling_of(std::size_t base, std::uint64_t max, std::size_t step) {
        constexpr std::uint64_t LIMIT = std::numeric_limits<std::size_t>::max();
        std::uint64_t c = base;
        c = max > LIMIT - c ? LIMIT : c + max;
        c = step > LIMIT - c ? LIMIT : c + step;
        return static_cast<std::size_t>(c);
    }

    template <class Fill>
    std::size_t step(Fill&& fill) {
        kept = out.size();
        const std::size_t want = kept + step_bytes;
        if (want > out.capacity()) grow(std::max(want, std::min(out.capacity() * 2, ceiling)));
        std::size_t produced = 0;
        out.resize_and_overwrite(want, [&](char* p, std::size_t) {
            produced = fill(p + kept, step_bytes);
            return kept + produced;
        });
        return produced;
    }
    // A string's own growth doubles at least, whatever it was asked for; a fresh one
    // reserves exactly.
    void grow(std::size_t capacity) {
        std::string grown;
        grown.reserve(capacity);
        grown.append(out);
        out.swap(grown);
    }
    void drop() { out.resize(kept); }
    std::optional<Status> keep(std::size_t, std::uint64_t produced_total) {
        if (produced_total <= max_output) return std::nullopt;
        drop();
        return Status::OverLimit;
    }
};

// Inflates into one buffer and hands each filled part to the caller.
struct PushSink {
    const Push& push;
    std::span<char> buffer;

    template <class Fill>
    std::size_t step(Fill&& fill) {
        return fill(buffer.data(), buffer.size());
    }
    void drop() {}
    std::optional<Status> keep(std::size_t produced, std::uint64_t) {
        if (produced == 0 || push(std::string_view(buffer.data(), produced))) return std::nullopt;
        return Status::Stopped;
    }
};

std::string zlib_reason(const z_stream& zs, int rc) { return zs.msg != nullptr ? zs.msg : zError(rc); }

Outcome not_started(const z_stream& zs, int rc) { return Outcome{.status = Status::NoMemory, .detail = zlib_reason(zs, rc)}; }

template <class Input, class Sink>
Outcome run(z_stream& zs, Input& input, Sink& sink, const StepHook* hook) {
    Outcome outcome;
    // A reset keeps the input of the stream before, which may not have been used up.
    zs.next_in = nullptr;
    zs.avail_in = 0;
    // zlib had room in its last call, so it took all its input and wants more; without
    // room it may still hold output for the input it has.
    bool wants_input = true;
    for (;;) {
        if (zs.avail_in == 0 && wants_input) {
            const auto piece = input.next();
            if (!piece) {
                outcome.status = Status::InputError;
                return outcome;
            }
            if (piece->empty()) {
                outcome.status = Status::Truncated;
                return outcome;
            }
            // zlib never writes through next_in.
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
            zs.avail_in = static_cast<uInt>(piece->size());
        }
        const uLong taken_before = zs.total_in;
        int rc = Z_OK;
        const std::size_t produced = sink.step([&](char* dst, std::size_t room) {
            zs.next_out = reinterpret_cast<Bytef*>(dst);
            zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
            const uInt offered = zs.avail_out;
            rc = ::inflate(&zs, Z_NO_FLUSH);
            return static_cast<std::size_t>(offered - zs.avail_out);
        });
        const std::size_t consumed = zs.total_in - taken_before;
        outcome.produced += produced;
        outcome.consumed += consumed;
        wants_input = zs.avail_out != 0;
        // At the end mark no work is left for a stop to save.
        const bool hook_stops = hook != nullptr && *hook && !(*hook)(produced, consumed);
        if (hook_stops && rc != Z_STREAM_END) {
            sink.drop();
            outcome.status = Status::Stopped;
            return outcome;
        }
        // Z_BUF_ERROR is zlib's "no progress": with room to write, it needs input.
        if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && zs.avail_in != 0)) {
            sink.drop();
            outcome.status = Status::Invalid;
            outcome.detail = zlib_reason(zs, rc);
            return outcome;
        }
        if (const auto stop = sink.keep(produced, outcome.produced)) {
            outcome.status = *stop;
            return outcome;
        }
        if (rc == Z_STREAM_END) {
            outcome.status = Status::Done;
            return outcome;
        }
    }
}

}  // namespace

Inflater::Inflater() : state_(std::make_unique<State>()) {}

Inflater::~Inflater() {
    if (state_->ready) inflateEnd(&state_->zs);
}

Outcome Inflater::inflate_into(std::string& out, std::string_view input, const Options& options) {
    WholeInput source{input};
    StringSink sink(out, options.max_output, std::max<std::size_t>(options.step, 1));
    if (const int rc = state_->start(options.format); rc != Z_OK) return not_started(state_->zs, rc);
    return run(state_->zs, source, sink, &options.on_step);
}

Outcome Inflater::inflate_stream(Format format, const Pull& pull, const Push& push, std::size_t chunk) {
    if (const int rc = state_->start(format); rc != Z_OK) return not_started(state_->zs, rc);
    chunk = std::max<std::size_t>(chunk, 1);
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    PulledInput source{pull};
    PushSink sink{push, std::span<char>(buffer.get(), chunk)};
    return run(state_->zs, source, sink, nullptr);
}

Outcome inflate_into(std::string& out, std::string_view input, const Options& options) {
    Inflater inflater;
    return inflater.inflate_into(out, input, options);
}

Outcome inflate_stream(Format format, const Pull& pull, const Push& push, std::size_t chunk) {
    Inflater inflater;
    return inflater.inflate_stream(format, pull, push, chunk);
}

}  // namespace utils::inflate
