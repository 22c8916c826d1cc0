#pragma once
// The literal prefilter: which signatures of the PHP, JavaScript, suspicious and
// cron families are worth testing with PCRE2 on one text.
//
//   auto engine = SuperPrefilterEngine::from_database(db);   // after premerge
//   SuperPrefilterResult r = engine.find_candidates(view);
//   r.php.for_each_set([&](std::size_t i) { /* test db.flex_db_she[i] */ });
//
// The engine holds one multi-literal automaton over the literals of every
// signature (prefilter::literal_extractor) and, per family, the signatures without
// a literal, which are always tested. A set bit in a result means "test the
// signature at this position of the family's list"; a signature whose pattern can
// match a text always has its bit set for that text.
//
// Threads: the engine is immutable after build() and may be shared by any number of
// threads; each find_candidates() call builds its own result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bitset.hpp"

namespace signatures::compiler {
struct CompiledSignature;
}
namespace signatures::loader {
struct SignatureDatabase;
}

namespace prefilter::super_prefilter {

// A deterministic Aho-Corasick automaton over byte strings, matched ASCII
// case-insensitively. Bytes are mapped to equivalence classes (the distinct
// case-folded bytes of the literals plus one class for every other byte), and the
// transitions form a dense table [state][class] with failure links resolved at build
// time, so a search costs one table lookup per byte. States that report literals are
// numbered after all others, so the search tests for output with one comparison.
// Long texts are searched as several segments at once (see scan_states), so matches
// are reported in no particular order.
//
// Immutable after build; search from any number of threads.
class LiteralAutomaton {
public:
    enum class BuildError : std::uint8_t {
        EmptyLiteral,  // a literal of no bytes would match everywhere
        TooLarge,      // the table would not fit 32-bit state numbers
    };

    // Literal numbers are positions in `literals`; duplicates are allowed and each
    // reports its own number.
    static std::expected<LiteralAutomaton, BuildError> build(std::span<const std::string> literals);

    std::size_t literal_count() const { return literal_count_; }
    std::size_t state_count() const { return state_count_; }
    std::size_t class_count() const { return stride_; }
    std::size_t table_bytes() const { return transitions_.size() * sizeof(std::uint32_t); }

    // Calls on_match(literal number, end offset) for every occurrence of every
    // literal, overlapping ones and those inside longer matches included, each
    // exactly once but in no particular order.
    template <typename F>
    void for_each_match(std::string_view text, F&& on_match) const {
        scan_states(text, [&](std::uint32_t state, std::size_t end) {
            do {
                const std::size_t k = output_index(state);
                for (std::uint32_t j = output_offsets_[k]; j < output_offsets_[k + 1]; ++j) on_match(outputs_[j], end);
                state = output_link_[k];
            } while (state != NO_STATE);
        });
    }

    // Calls on_literal(literal number) once for each literal that occurs in the
    // text, in no particular order. Cheaper than for_each_match when only presence
    // matters: a state met again is skipped whole.
    template <typename F>
    void for_each_literal(std::string_view text, F&& on_literal) const {
        if (first_output_state_ == NO_STATE) return;
        utils::BitSet seen_state(output_link_.size());
        utils::BitSet seen_literal(literal_count_);
        scan_states(text, [&](std::uint32_t state, std::size_t) {
            do {
                const std::size_t k = output_index(state);
                // Its failure chain was handled with it.
                if (seen_state.test_and_set(k)) return;
                for (std::uint32_t j = output_offsets_[k]; j < output_offsets_[k + 1]; ++j) {
                    if (!seen_literal.test_and_set(outputs_[j])) on_literal(outputs_[j]);
                }
                state = output_link_[k];
            } while (state != NO_STATE);
        });
    }

    // Every (literal number, end offset) pair, ordered by end offset, then number.
    std::vector<std::pair<std::uint32_t, std::size_t>> find_all(std::string_view text) const;

private:
    static constexpr std::uint32_t NO_STATE = 0xFFFFFFFF;
    // Independent state chains per search (written out in scan_states).
    static constexpr std::size_t STREAMS = 8;
    // Below this many bytes per segment the warm-up would cost more than it saves.
    static constexpr std::size_t INTERLEAVE_MIN_SEGMENT_BYTES = 1024;
    static constexpr std::size_t HIT_BUFFER = 256;

    // Calls on_state(state, end offset) for every position after which the
    // automaton is in a state that reports literals.
    //
    // One state chain is bound by the latency of its table loads, so longer texts
    // are cut into STREAMS segments searched in lockstep; each segment after the
    // first starts max_literal_bytes - 1 bytes early without reporting, which is
    // enough to be in the right state at its first byte. Hits are collected without
    // branching and handed over in batches: in source text a reporting state is met
    // too often, and too irregularly, for a branch to predict well.
    template <typename F>
    void scan_states(std::string_view text, F&& on_state) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        const std::uint32_t* table = transitions_.data();
        const std::uint8_t* cls = byte_class_.data();
        const std::uint32_t first_output = first_output_state_;
        if (n < STREAMS * (INTERLEAVE_MIN_SEGMENT_BYTES + max_literal_bytes_)) {
            search(bytes, 0, 0, n, on_state);
            return;
        }
        const std::size_t segment = n / STREAMS;
        const std::size_t warm_up = max_literal_bytes_ - 1;
        auto warm = [&](std::size_t begin) {
            std::uint32_t state = 0;
            for (std::size_t j = begin - warm_up; j < begin; ++j) state = table[state + cls[bytes[j]]];
            return state;
        };
        std::array<std::uint32_t, HIT_BUFFER> hit_state;
        std::array<std::size_t, HIT_BUFFER> hit_end;
        std::size_t hits = 0;
        auto record = [&](std::uint32_t state, std::size_t end) {
            hit_state[hits] = state;
            hit_end[hits] = end;
            hits += state >= first_output;
        };
        // The chains in plain variables, so that they stay in registers.
        std::uint32_t s0 = 0;
        std::uint32_t s1 = warm(segment);
        std::uint32_t s2 = warm(2 * segment);
        std::uint32_t s3 = warm(3 * segment);
        std::uint32_t s4 = warm(4 * segment);
        std::uint32_t s5 = warm(5 * segment);
        std::uint32_t s6 = warm(6 * segment);
        std::uint32_t s7 = warm(7 * segment);
        const std::size_t seg = segment;
        for (std::size_t i = 0; i < seg; ++i) {
            const unsigned char* p = bytes + i;
            s0 = table[s0 + cls[p[0]]];
            s1 = table[s1 + cls[p[seg]]];
            s2 = table[s2 + cls[p[2 * seg]]];
            s3 = table[s3 + cls[p[3 * seg]]];
            s4 = table[s4 + cls[p[4 * seg]]];
            s5 = table[s5 + cls[p[5 * seg]]];
            s6 = table[s6 + cls[p[6 * seg]]];
            s7 = table[s7 + cls[p[7 * seg]]];
            const std::size_t end = i + 1;
            record(s0, end);
            record(s1, seg + end);
            record(s2, 2 * seg + end);
            record(s3, 3 * seg + end);
            record(s4, 4 * seg + end);
            record(s5, 5 * seg + end);
            record(s6, 6 * seg + end);
            record(s7, 7 * seg + end);
            if (hits > HIT_BUFFER - STREAMS) [[unlikely]] {
                for (std::size_t h = 0; h < hits; ++h) on_state(hit_state[h], hit_end[h]);
                hits = 0;
            }
        }
        for (std::size_t h = 0; h < hits; ++h) on_state(hit_state[h], hit_end[h]);
        // The last segment also takes the remainder of the division.
        search(bytes, s7, STREAMS * seg, n, on_state);
    }

    // One chain over bytes [from, to), starting in `state`.
    template <typename F>
    void search(const unsigned char* bytes, std::uint32_t state, std::size_t from, std::size_t to,
                F& on_state) const {
        const std::uint32_t* table = transitions_.data();
        const std::uint32_t first_output = first_output_state_;
        for (std::size_t i = from; i < to; ++i) {
            state = table[state + byte_class_[bytes[i]]];
            if (state >= first_output) [[unlikely]] {
                on_state(state, i + 1);
            }
        }
    }

    // The row of a premultiplied state number among the output states. State
    // numbers are exact multiples of the stride and below 2^32, so the product with
    // the rounded-up reciprocal divides exactly.
    std::size_t output_index(std::uint32_t state) const {
        return static_cast<std::size_t>((std::uint64_t{state} * reciprocal_) >> 32) - first_output_row_;
    }

    std::array<std::uint8_t, 256> byte_class_{};
    // Row-major [state][class]; entries are premultiplied state numbers (row * stride).
    std::vector<std::uint32_t> transitions_;
    std::uint32_t stride_ = 1;
    std::uint64_t reciprocal_ = 0;
    // Premultiplied number of the first state that reports literals; NO_STATE when
    // none does.
    std::uint32_t first_output_state_ = NO_STATE;
    std::size_t first_output_row_ = 0;
    // Per output state: its own literals (CSR) and the next output state along its
    // failure chain (premultiplied), or NO_STATE.
    std::vector<std::uint32_t> output_offsets_;
    std::vector<std::uint32_t> outputs_;
    std::vector<std::uint32_t> output_link_;
    std::size_t literal_count_ = 0;
    std::size_t state_count_ = 1;
    std::size_t max_literal_bytes_ = 0;
};

std::string_view to_string(LiteralAutomaton::BuildError e);

// The prefiltered families, in their fixed order.
enum class Family : std::uint8_t { Php, Js, Sus, Cron };
inline constexpr std::size_t FAMILY_COUNT = 4;

// One bit set per family, each as long as the family's signature count.
struct SuperPrefilterResult {
    utils::BitSet php;
    utils::BitSet js;
    utils::BitSet sus;
    utils::BitSet cron;

    utils::BitSet& of(Family f);
    const utils::BitSet& of(Family f) const;
};

class SuperPrefilterEngine {
public:
    // A signature and its position in its family's list. A null signature counts as
    // one without a literal (always tested).
    using IndexedSignature = std::pair<std::size_t, const signatures::compiler::CompiledSignature*>;

    // Logs "SuperPrefilterEngine built: ..." at info level. Should the automaton not
    // build, logs "Failed to build Super Aho-Corasick automaton" and every signature
    // is tested on every text.
    static SuperPrefilterEngine build(std::span<const IndexedSignature> php, std::span<const IndexedSignature> js,
                                      std::span<const IndexedSignature> sus,
                                      std::span<const IndexedSignature> cron);
    // build() over _FlexDBShe, _JSVirSig, _SusDB and _CronDB, positions from 0.
    static SuperPrefilterEngine from_database(const signatures::loader::SignatureDatabase& db);

    // Starts from the always-check sets and sets the bits of every signature whose
    // literal occurs in the text (ASCII case-insensitively).
    SuperPrefilterResult find_candidates(std::string_view text) const;

    std::size_t literal_count() const { return literal_count_; }
    std::size_t signature_count(Family f) const { return families_[static_cast<std::size_t>(f)].signature_count; }
    const utils::BitSet& always_check(Family f) const { return families_[static_cast<std::size_t>(f)].always_check; }

private:
    struct FamilyTable {
        utils::BitSet always_check;
        std::size_t signature_count = 0;
    };
    // One signature reached through a literal.
    struct Target {
        std::uint32_t family;
        std::size_t position;
    };

    std::array<FamilyTable, FAMILY_COUNT> families_;
    // For literal number n, its signatures are targets_[target_offsets_[n] ..
    // target_offsets_[n + 1]), by family then in the order they were added.
    std::vector<std::uint32_t> target_offsets_;
    std::vector<Target> targets_;
    // Empty after a failed build: then every signature is tested.
    std::optional<LiteralAutomaton> automaton_;
    std::size_t literal_count_ = 0;
};

}  // namespace prefilter::super_prefilter
