/*
 * Builds one multi-literal automaton over the literals of many signatures and uses it to reduce a
 * text to bit sets of the signatures worth testing. At build time each signature either joins its
 * family's always-check set or is entered as a target under each of its literals, which are
 * numbered once across families. The automaton is then laid out in phases: byte classes, trie,
 * failure links, renumbering and output tables, each relying on the one before. A search starts
 * from the always-check sets and adds the targets of each literal found. If the automaton cannot
 * be built, every signature stays selected.
 */
#include "prefilter/super_prefilter.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/logging.hpp"
#include "prefilter/literal_extractor.hpp"
#include "signatures/loader.hpp"

namespace prefilter::super_prefilter {

namespace {

constexpr std::string_view LOG_TARGET = "prefilter::super_prefilter";

// Adds 32 to ASCII upper-case letters only, so 'E' (69) becomes 'e' (101). Bytes from 0x80 up pass
// unchanged, which keeps the folding independent of any encoding.
unsigned char fold(unsigned char b) { return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + 32) : b; }

// Counts equal leading bytes. On neighbours in sorted order this is the part of the trie path that
// the second string shares with those before it.
std::size_t common_prefix(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

std::string_view to_string(LiteralAutomaton::BuildError e) {
    switch (e) {
        case LiteralAutomaton::BuildError::EmptyLiteral:
            return "empty literal";
        case LiteralAutomaton::BuildError::TooLarge:
            return "transition table too large";
    }
    return "unknown error";
}

// The steps depend on their order: literals are folded before classes are assigned, the table is
// sized before the trie is filled, and rows are moved only after failure links are resolved,
// because `fail`, `link` and `order` hold the old row numbers.
std::expected<LiteralAutomaton, LiteralAutomaton::BuildError> LiteralAutomaton::build(
    std::span<const std::string> literals) {
    LiteralAutomaton a;
    a.literal_count_ = literals.size();

    // Byte classes: one per distinct case-folded byte of the literals, class 0 for
    // every byte no literal holds (those always lead back towards the root).
    std::array<bool, 256> used{};
    std::vector<std::string> folded;
    folded.reserve(literals.size());
    for (const std::string& lit : literals) {
        // An empty literal would end on the root, which the renumbering below fixes at row 0 as a
        // state without output.
        if (lit.empty()) return std::unexpected(BuildError::EmptyLiteral);
        std::string f(lit);
        for (char& ch : f) {
            ch = static_cast<char>(fold(static_cast<unsigned char>(ch)));
            used[static_cast<unsigned char>(ch)] = true;
        }
        a.max_literal_bytes_ = std::max(a.max_literal_bytes_, f.size());
        folded.push_back(std::move(f));
    }
    std::uint32_t classes = 1;
    for (std::size_t b = 0; b < 256; ++b) {
        // Folding leaves no upper-case letters, so at most 230 distinct bytes get a class. With
        // class 0 that makes 231, which fits the 8-bit entry.
        if (used[b]) a.byte_class_[b] = static_cast<std::uint8_t>(classes++);
    }
    // Upper-case letters share the class of their lower-case form, so a search folds case through
    // this table and needs no separate step per byte.
    for (unsigned char b = 'A'; b <= 'Z'; ++b) a.byte_class_[b] = a.byte_class_[fold(b)];
    const std::uint32_t stride = classes;
    a.stride_ = stride;

    // The exact trie size (distinct prefixes), so the table is checked and allocated
    // once.
    std::vector<std::string_view> sorted(folded.begin(), folded.end());
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t states = 1;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Each literal adds only the bytes past its common prefix with the previous one in sorted
        // order. For "eval" and "evil" that is 1 root + 4 + (4 - 2) = 7 states; a duplicate adds
        // none.
        states += sorted[i].size() - (i == 0 ? 0 : common_prefix(sorted[i - 1], sorted[i]));
    }
    // The product is taken in 64 bits. Passing this check means that the largest premultiplied
    // state, (states - 1) * stride, fits 32 bits and stays below NO_STATE.
    if (states * stride > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(BuildError::TooLarge);
    }
    const auto state_count = static_cast<std::uint32_t>(states);
    a.state_count_ = state_count;

    // The trie in the dense table (row numbers; 0 = no child, since the root is
    // nobody's child), with each literal's number on its final state.
    std::vector<std::uint32_t>& delta = a.transitions_;
    delta.assign(static_cast<std::size_t>(states) * stride, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> own_outputs;  // (state, literal)
    own_outputs.reserve(literals.size());
    std::uint32_t next_state = 1;
    for (std::size_t n = 0; n < folded.size(); ++n) {
        std::uint32_t s = 0;
        for (char ch : folded[n]) {
            // The reference into `delta` stays valid while the slot is written, since the table
            // already has its final size and does not grow here.
            std::uint32_t& slot = delta[std::size_t{s} * stride + a.byte_class_[static_cast<unsigned char>(ch)]];
            if (slot == 0) slot = next_state++;
            s = slot;
        }
        // Duplicate literals end on the same state, and each adds its own pair, so both numbers
        // are reported.
        own_outputs.emplace_back(s, static_cast<std::uint32_t>(n));
    }
    std::vector<bool> has_own(state_count, false);
    for (const auto& [s, n] : own_outputs) has_own[s] = true;

    // Failure links in breadth-first order; missing transitions take those of the
    // failure state, which is shallower and so already complete. `link` is the next
    // state with own outputs along the failure chain.
    std::vector<std::uint32_t> fail(state_count, 0);
    std::vector<std::uint32_t> link(state_count, NO_STATE);
    std::vector<std::uint32_t> order;
    order.reserve(state_count);
    // States one byte deep keep the initial values: they fail to the root and have no link. A 0
    // left in the root's row now means "stay at the root".
    for (std::uint32_t c = 0; c < stride; ++c) {
        if (delta[c] != 0) order.push_back(delta[c]);
    }
    // A row is visited once, so a non-zero entry read here is still a trie child and not a
    // transition filled in earlier.
    for (std::size_t q = 0; q < order.size(); ++q) {
        const std::uint32_t s = order[q];
        const std::size_t row = std::size_t{s} * stride;
        const std::size_t fail_row = std::size_t{fail[s]} * stride;
        for (std::uint32_t c = 0; c < stride; ++c) {
            const std::uint32_t t = delta[row + c];
            if (t != 0) {
                const std::uint32_t f = delta[fail_row + c];
                fail[t] = f;
                // With "eval" and "val", the state for "eval" fails to the one for "val", which
                // has its own output and becomes the link. Had it none, its own link would be
                // taken, so the chain skips states with nothing to report.
                link[t] = has_own[f] ? f : link[f];
                order.push_back(t);
            } else {
                delta[row + c] = delta[fail_row + c];
            }
        }
    }

    // Renumber: states that report come last, so that "state >= first output" is
    // the whole test during a search.
    auto reports = [&](std::uint32_t s) { return has_own[s] || link[s] != NO_STATE; };
    std::vector<std::uint32_t> new_row(state_count);
    std::uint32_t quiet = 1;  // the root stays 0
    for (std::uint32_t s : order) {
        if (!reports(s)) new_row[s] = quiet++;
    }
    std::uint32_t loud = quiet;
    for (std::uint32_t s : order) {
        if (reports(s)) new_row[s] = loud++;
    }
    // Move rows by the cycles of the permutation, then premultiply every entry.
    {
        // `carried` holds the row that belongs at `dst`; the swap puts it there and picks up the
        // row it displaces. The cycle closes when `dst` is `start` again, so the table is permuted
        // without a second copy.
        std::vector<std::uint32_t> carried(stride);
        std::vector<bool> placed(state_count, false);
        for (std::uint32_t start = 0; start < state_count; ++start) {
            if (placed[start] || new_row[start] == start) continue;
            std::copy_n(delta.begin() + std::size_t{start} * stride, stride, carried.begin());
            std::uint32_t cur = start;
            do {
                const std::uint32_t dst = new_row[cur];
                std::swap_ranges(carried.begin(), carried.end(), delta.begin() + std::size_t{dst} * stride);
                placed[cur] = true;
                cur = dst;
            } while (cur != start);
        }
        // Entries still hold old row numbers until here. The new number times the stride is the
        // row's offset, so a search only adds the byte class to it.
        for (std::uint32_t& e : delta) e = new_row[e] * stride;
    }

    a.first_output_row_ = quiet;
    // Without literals there is only the root and `quiet` equals `state_count`. NO_STATE then lies
    // above every real state, so the output test does not succeed.
    a.first_output_state_ = quiet < state_count ? quiet * stride : NO_STATE;
    // This is 2^32 / stride rounded up. For stride 5 it is 858993460; state 15 times that, shifted
    // right by 32, gives row 3.
    a.reciprocal_ = ((std::uint64_t{1} << 32) + stride - 1) / stride;

    const std::size_t output_states = state_count - quiet;
    // The inverse of `new_row` for the output states, needed because `link` is indexed by old
    // numbers.
    std::vector<std::uint32_t> old_of(output_states);
    for (std::uint32_t s = 1; s < state_count; ++s) {
        if (new_row[s] >= quiet) old_of[new_row[s] - quiet] = s;
    }
    // Groups the literal numbers by output row, as the offsets below require. The stable sort
    // keeps duplicates of one literal in input order.
    std::stable_sort(own_outputs.begin(), own_outputs.end(), [&](const auto& x, const auto& y) {
        return new_row[x.first] < new_row[y.first];
    });
    a.output_offsets_.assign(output_states + 1, 0);
    a.outputs_.reserve(own_outputs.size());
    for (const auto& [s, n] : own_outputs) {
        // Counts go one slot ahead so that the running sum turns them into start offsets: counts
        // 2, 0, 1 become 0, 2, 2, 3. A state that reports only through its link gets an empty
        // range.
        ++a.output_offsets_[new_row[s] - quiet + 1];
        a.outputs_.push_back(n);
    }
    for (std::size_t k = 0; k < output_states; ++k) a.output_offsets_[k + 1] += a.output_offsets_[k];
    a.output_link_.resize(output_states);
    for (std::size_t k = 0; k < output_states; ++k) {
        const std::uint32_t l = link[old_of[k]];
        a.output_link_[k] = l == NO_STATE ? NO_STATE : new_row[l] * stride;
    }
    return a;
}

// Sorting is needed because long texts are searched in segments side by side, so matches do not
// arrive in text order.
std::vector<std::pair<std::uint32_t, std::size_t>> LiteralAutomaton::find_all(std::string_view text) const {
    std::vector<std::pair<std::uint32_t, std::size_t>> out;
    for_each_match(text, [&out](std::uint32_t n, std::size_t end) { out.emplace_back(n, end); });
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second < y.second : x.first < y.first;
    });
    return out;
}

utils::BitSet& SuperPrefilterResult::of(Family f) {
    switch (f) {
        case Family::Php:
            return php;
        case Family::Js:
            return js;
        case Family::Sus:
            return sus;
        case Family::Cron:
            return cron;
    }
    return php;
}

const utils::BitSet& SuperPrefilterResult::of(Family f) const {
    // Casting away const only reuses the switch above; nothing is written, and the reference is
    // returned as const again.
    return const_cast<SuperPrefilterResult*>(this)->of(f);
}

// Keeps positions and family numbers but no signature pointers, so the signatures need only live
// through this call. The positions in the result remain tied to the order of the lists passed in.
SuperPrefilterEngine SuperPrefilterEngine::build(std::span<const IndexedSignature> php,
                                                 std::span<const IndexedSignature> js,
                                                 std::span<const IndexedSignature> sus,
                                                 std::span<const IndexedSignature> cron) {
    SuperPrefilterEngine engine;
    const std::array<std::span<const IndexedSignature>, FAMILY_COUNT> inputs = {php, js, sus, cron};

    std::unordered_map<std::string, std::uint32_t> numbers;  // literal -> number, build only
    std::vector<std::string> literals;
    std::vector<std::vector<Target>> targets_by_literal;
    for (std::uint32_t f = 0; f < FAMILY_COUNT; ++f) {
        FamilyTable& family = engine.families_[f];
        for (const auto& [position, signature] : inputs[f]) {
            family.signature_count = std::max(family.signature_count, position + 1);
            family.always_check.grow(position + 1);
            const auto list = signature ? literal_extractor::extract_literals(signature->pattern)
                                        : std::vector<std::string>{};
            // A signature without literals gets no target, since no match could select it; its
            // always-check bit takes that role.
            if (list.empty()) {
                family.always_check.set(position);
                continue;
            }
            for (const std::string& lit : list) {
                // The number offered is the index the literal would get in `literals`. A literal
                // already known keeps its first number, so signatures of different families can
                // share one entry.
                auto [it, added] = numbers.try_emplace(lit, static_cast<std::uint32_t>(literals.size()));
                if (added) {
                    literals.push_back(lit);
                    targets_by_literal.emplace_back();
                }
                targets_by_literal[it->second].push_back({f, position});
            }
        }
    }
    engine.literal_count_ = literals.size();

    logging::info(LOG_TARGET,
                  "SuperPrefilterEngine built: {} unique literals. PHP {}/{} always check, JS {}/{} always check, "
                  "SUS {}/{} always check, CRON {}/{} always check",
                  literals.size(), engine.families_[0].always_check.count(), engine.families_[0].signature_count,
                  engine.families_[1].always_check.count(), engine.families_[1].signature_count,
                  engine.families_[2].always_check.count(), engine.families_[2].signature_count,
                  engine.families_[3].always_check.count(), engine.families_[3].signature_count);

    // Flattens the lists in literal order. The leading 0 gives n + 1 offsets for n literals, so
    // the range of the last one needs no special case.
    engine.target_offsets_.reserve(literals.size() + 1);
    engine.target_offsets_.push_back(0);
    for (auto& list : targets_by_literal) {
        engine.targets_.insert(engine.targets_.end(), list.begin(), list.end());
        engine.target_offsets_.push_back(static_cast<std::uint32_t>(engine.targets_.size()));
    }

    // Literals are passed in number order, so the numbers the automaton reports index
    // `target_offsets_` directly.
    auto automaton = LiteralAutomaton::build(literals);
    if (!automaton) {
        // Without the automaton no literal can be ruled out, so nothing is.
        logging::warn(LOG_TARGET, "Failed to build Super Aho-Corasick automaton");
        logging::debug(LOG_TARGET, "Automaton over {} literals: {}", literals.size(), to_string(automaton.error()));
    } else {
        logging::debug(LOG_TARGET, "Automaton: {} states, {} byte classes, {} table bytes",
                       automaton->state_count(), automaton->class_count(), automaton->table_bytes());
        engine.automaton_ = std::move(*automaton);
    }
    return engine;
}

SuperPrefilterEngine SuperPrefilterEngine::from_database(const signatures::loader::SignatureDatabase& db) {
    auto indexed = [](const signatures::loader::SignatureList& list) {
        std::vector<IndexedSignature> out;
        out.reserve(list.size());
        // The index becomes the bit position in the results, so a caller must look signatures up
        // in the same list, in the same order.
        for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(i, &list[i]);
        return out;
    };
    const auto php = indexed(db.flex_db_she);
    const auto js = indexed(db.js_vir_sig);
    const auto sus = indexed(db.sus_db);
    const auto cron = indexed(db.cron_db);
    return build(php, js, sus, cron);
}

SuperPrefilterResult SuperPrefilterEngine::find_candidates(std::string_view text) const {
    SuperPrefilterResult result;
    // The copy also gives each set its family's length, which set_all() and the bounds test below
    // work with.
    for (std::size_t f = 0; f < FAMILY_COUNT; ++f) result.of(static_cast<Family>(f)) = families_[f].always_check;

    // This test comes before the early return, so that after a failed build even an empty text
    // selects every signature.
    if (!automaton_) {
        for (std::size_t f = 0; f < FAMILY_COUNT; ++f) result.of(static_cast<Family>(f)).set_all();
        return result;
    }
    if (text.empty() || literal_count_ == 0) return result;

    // Each literal once: later occurrences would only set the same bits again.
    automaton_->for_each_literal(text, [&](std::uint32_t n) {
        for (std::uint32_t j = target_offsets_[n]; j < target_offsets_[n + 1]; ++j) {
            const Target& t = targets_[j];
            utils::BitSet& set = result.of(static_cast<Family>(t.family));
            if (t.position < set.size()) set.set(t.position);
        }
    });
    return result;
}

}  // namespace prefilter::super_prefilter
