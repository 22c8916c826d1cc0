/*
 * Applies cleaning signatures in order to one file's bytes in memory and returns the cleaned
 * bytes, or no content when the file is condemned. clean_content builds an Engine for a single
 * run; each signature works on current_ as earlier ones left it, so their order matters. A detect
 * signature looks for a position and clears the serialized value there or condemns the file, while
 * an edit signature loops passes over a working copy, raw bytes first and derived views after. The
 * cached views must be rebuilt after an edit before the next signature reads them. At the end, the
 * signatures that acted are matched again.
 */
#include "purivo/clean.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "purivo/clean_blocks.hpp"
#include "purivo/clean_edits.hpp"
#include "purivo/clean_internal.hpp"
#include "purivo/clean_mapping.hpp"
#include "purivo/encoding.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace purivo::clean {

namespace {

using views::php_tokenizer::PhpTokenizer;

// The result is a view into the caller's buffer, so that buffer must outlive it; blank input gives
// an empty view.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Passes in a row whose edits put back the text they replaced before edit gives up. A raw pass
// that alters the text sets the count back to zero.
constexpr int MAX_NO_PROGRESS = 20;
// What a pass costs beyond the bytes it reads and writes: match contexts, the
// tokenizer, the views. It keeps a small file's bound to some thousand passes.
constexpr std::uint64_t PASS_STEPS = 1024;

// What a signature may spend on a text of `size` bytes: steps, and the size the text
// may grow to (twice its size and a mebibyte: replacements rarely grow a file at all).
WorkMeter edit_work_meter(const CleanLimits& limits, std::size_t size) {
    // The division tests for overflow before the product is formed and is skipped for size 0,
    // which then gets the floor. With the defaults, 1,000 bytes scale to 64,000 steps, so the
    // floor of 1,048,576 applies; 1,000,000 bytes get 64,000,000.
    const std::uint64_t per_byte = limits.edit_work_per_byte;
    const std::uint64_t scaled = size != 0 && per_byte > WorkMeter::UNBOUNDED / size ? WorkMeter::UNBOUNDED
                                                                                      : per_byte * size;
    return WorkMeter(std::max(scaled, limits.edit_work_floor), 2 * std::uint64_t{size} + (std::uint64_t{1} << 20));
}

// Good for one run: run moves current_ and outcome_ out, so a second call would start from
// moved-from state.
class Engine {
public:
    Engine(std::string_view content, bool deobfuscate, bool whole_lines, const CleanLimits& limits)
        : deobfuscate_(deobfuscate),
          whole_lines_(whole_lines),
          decode_(limits.decode),
          limits_(limits),
          budget_(limits.mapping_budget),
          mask_ctx_(pcre2_utils::Pcre2MatchContext::for_scanning()),
          pattern_ctx_(pcre2_utils::Pcre2MatchContext::for_scanning()),
          current_(content),
          input_object_(encoding::bytes_to_string_byte_preserving(content), deobfuscate, decode_) {
        // Needs current_ and decode_ in place, which is why it stands in the body and not among
        // the initialisers.
        rebuild_current_object();
    }

    CleanOutcome run(std::string_view path, const std::vector<signatures::CleanSignature>& sigs) {
        for (const auto& sig : sigs) {
            if (!sig.pattern || !sig.file_mask.matches(path, mask_ctx_)) continue;
            // Cleared for each signature, else a limit met by one would be booked against the
            // next.
            limit_hit_ = false;
            const bool go_on = signatures::is_detect(sig.sig_type) ? detect(sig) : edit(sig);
            // The search keeps an id from being listed twice when signatures share it. It runs
            // before the condemned exit, so a limit met by the condemning signature is still
            // reported.
            if (limit_hit_ && std::ranges::find(outcome_.unevaluated, sig.id) == outcome_.unevaluated.end()) {
                outcome_.unevaluated.push_back(sig.id);
            }
            if (!go_on) return condemned(path);
        }
        // A file no signature changed skips this and comes back byte for byte. The tidying
        // precedes check_what_is_left so that the check reads the bytes that are returned;
        // current_object_ is out of date from here on.
        if (!outcome_.matched.empty()) current_ = remove_empty_php_tags_bytes(current_);
        check_what_is_left();
        outcome_.whitespace_only = all_blank(current_);
        // The move comes last, as both the check and all_blank still read current_.
        outcome_.content = std::move(current_);
        return finish(path);
    }

private:
    // Takes the place of the closing steps of run: no tidying and no second match, so
    // still_matching stays empty. The matched list is kept and names the signature that condemned
    // the file.
    CleanOutcome condemned(std::string_view path) {
        outcome_.content.reset();
        outcome_.whitespace_only = true;
        return finish(path);
    }

    CleanOutcome finish(std::string_view path) {
        // The budget is shared by the signatures of the file, so its state is read once, here,
        // where both ways out of run meet.
        outcome_.mapping_timed_out = budget_.exhausted();
        if (outcome_.mapping_timed_out) {
            logging::warn(LOG_TARGET, "Time budget for locating signature matches spent on {}: matches left uncleaned",
                          utils::quoted(path));
        }
        return std::move(outcome_);
    }

    // Each signature that acted is matched once more against the cleaned bytes and the
    // views it is matched against (the decoded one aside: it means a sandbox run), so
    // that a file it still matches is not taken for clean.
    void check_what_is_left() {
        if (acted_.empty()) return;
        const content::ContentObject left(encoding::bytes_to_string_byte_preserving(current_), false);
        for (const signatures::CleanSignature* sig : acted_) {
            // Two signatures that acted may share an id, and one hit is enough to list it.
            if (std::ranges::find(outcome_.still_matching, sig->id) != outcome_.still_matching.end()) continue;
            // DetectRaw skips the normalised text and DetectNormalized skips the raw bytes; other
            // types are checked on both. The base64 and goto views are checked for all of them. A
            // null slot is a text that does not apply or does not exist.
            const bool raw = sig->sig_type != signatures::SigType::DetectNormalized;
            const bool normalized = sig->sig_type != signatures::SigType::DetectRaw;
            const std::string* texts[] = {raw ? &current_ : nullptr, normalized ? &left.normalized() : nullptr,
                                          nullptr, nullptr};
            if (const auto& b = left.base64_expanded()) texts[2] = &*b;
            if (const auto& g = left.goto_unwrapped()) texts[3] = &*g;
            // A local flag, because the member one was already booked per signature in run. It
            // counts only when no text matched: a hit already shows that the signature still
            // matches.
            bool limit_hit = false;
            // An empty match is no edit the signature could have made.
            const bool found = std::ranges::any_of(texts, [&](const std::string* text) {
                if (text == nullptr) return false;
                const auto hit = plain_match(*sig->pattern, pattern_ctx_, *text, &limit_hit);
                return hit && hit->first != hit->second;
            });
            if (found) {
                outcome_.still_matching.push_back(sig->id);
            } else if (limit_hit && std::ranges::find(outcome_.unevaluated, sig->id) == outcome_.unevaluated.end()) {
                outcome_.unevaluated.push_back(sig->id);
            }
        }
    }

    // Destroys the old object, so references into its views are dead after the call.
    void rebuild_current_object() {
        current_object_.emplace(encoding::bytes_to_string_byte_preserving(current_), deobfuscate_, decode_);
    }

    // Where a match of `text` at `span` stands in the current bytes: found as it is,
    // or through the mapping of normalised text.
    std::optional<std::size_t> position_in_current(std::string_view text, Span span) {
        const auto [s, e] = span;
        // An empty match has no text to search for.
        if (s == e) return std::nullopt;
        const auto found = find_normalized_text_in_raw(current_, text.substr(s, e - s), &budget_);
        // A range less than half as long as the match is taken for a misfit: a match of 41 bytes
        // needs at least 20 raw bytes.
        if (!found || found->second - found->first < (e - s) / 2) return std::nullopt;
        return found->first;
    }

    // The position in the current bytes a detect signature acts at, or none when it
    // matched nowhere (`matched` false) or only where no position can be had.
    std::optional<std::size_t> detect_position(const signatures::CleanSignature& sig, bool& matched) {
        // Texts are tried in a fixed order and the first that matches decides, even when its match
        // cannot be located; later texts are then not tried. A hit in the current bytes needs no
        // mapping, as its offset already belongs to them.
        const auto& pat = *sig.pattern;
        matched = false;
        if (sig.sig_type == signatures::SigType::DetectRaw) {
            if (const auto hit = plain_match(pat, pattern_ctx_, current_, &limit_hit_)) {
                matched = true;
                return hit->first;
            }
            const content::ContentObject& obj = *current_object_;
            for (const std::optional<std::string>* view :
                 {&obj.decoded_normalized(), &obj.base64_expanded(), &obj.goto_unwrapped()}) {
                if (!*view) continue;
                if (const auto hit = plain_match(pat, pattern_ctx_, **view, &limit_hit_)) {
                    matched = true;
                    return position_in_current(**view, *hit);
                }
            }
            // The text as it came in, before earlier signatures edited it. A hit counts as a match
            // even if its text has since been removed; with no position to act at, detect then
            // leaves the file alone and sets matched_unchanged.
            if (const auto hit = plain_match(pat, pattern_ctx_, input_object_.raw(), &limit_hit_)) {
                matched = true;
                return position_in_current(input_object_.raw(), *hit);
            }
            if (const auto& view = input_object_.decoded_normalized()) {
                if (const auto hit = plain_match(pat, pattern_ctx_, *view, &limit_hit_)) {
                    matched = true;
                    return position_in_current(*view, *hit);
                }
            }
            return std::nullopt;
        }
        // The current text goes before the input, so a match that still has its place is preferred
        // to one that may have been edited away.
        for (const content::ContentObject* obj : {&*current_object_, &input_object_}) {
            const std::string* texts[] = {&obj->normalized(), nullptr, nullptr, nullptr};
            if (const auto& v = obj->decoded_normalized()) texts[1] = &*v;
            if (const auto& v = obj->base64_expanded()) texts[2] = &*v;
            if (const auto& v = obj->goto_unwrapped()) texts[3] = &*v;
            for (const std::string* text : texts) {
                if (text == nullptr) continue;
                if (const auto hit = plain_match(pat, pattern_ctx_, *text, &limit_hit_)) {
                    matched = true;
                    return position_in_current(*text, *hit);
                }
            }
        }
        return std::nullopt;
    }

    // False when the file is condemned.
    bool detect(const signatures::CleanSignature& sig) {
        bool matched = false;
        const auto position = detect_position(sig, matched);
        if (!matched) return true;
        if (!position) {
            // A match in another text that has no place in the current bytes: acting on
            // its offset here would empty or condemn something unrelated.
            outcome_.matched_unchanged = true;
            return true;
        }
        // A match within a serialized value costs the file that value alone. When nothing can be
        // cleared at the position, control falls through and the whole file is condemned.
        if (auto cleared = clear_serialized_value(current_, *position)) {
            current_ = std::move(*cleared);
            outcome_.matched.push_back({sig.id, false, sig.sig_type});
            // Points into the caller's signature list, which run only reads and which outlives the
            // engine.
            acted_.push_back(&sig);
            rebuild_current_object();
            return true;
        }
        outcome_.matched.push_back({sig.id, true, sig.sig_type});
        return false;
    }

    // What the passes of one edit signature share. w is a working copy that replaces current_
    // after the loop, so current_object_ describes w only while first is true; later passes must
    // not read its views.
    struct EditState {
        std::string w;
        WorkMeter meter;
        int no_progress = 0;
        bool first = true;
        bool changed = false;
        bool emptied = false;
        bool unmapped = false;
    };

    enum class Step : std::uint8_t { Stop, NextPass };

    // After the edits of a pass: stop when nothing meaningful is left. As when every
    // match took a pass of its own, the signature emptied the file only when its first
    // match alone left nothing.
    Step after_edit(EditState& st, std::size_t edits = 1) {
        // Set before the check below, so that an edit which ends the passes is still taken over by
        // edit.
        st.changed = true;
        st.meter.charge(st.w.size());
        if (apply_empty_tag_removal(st.w)) {
            if (st.first && edits == 1) st.emptied = true;
            return Step::Stop;
        }
        return Step::NextPass;
    }

    // For edits that do not handle no_progress themselves: replaced blocks and matches of the
    // decoded view. The mapped edits are handed the counter instead.
    Step after_block_edit(EditState& st) {
        if (after_edit(st) == Step::Stop) return Step::Stop;
        st.no_progress = 0;
        return Step::NextPass;
    }

    // Every match in W, left to right, replaced in one splice. A match that ends the
    // pass after others (an error, an empty match, one cutting through serialized
    // data) ends the loop as it would have as the first match of the next pass.
    Step raw_step(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl, bool& matched) {
        // matched tells pass whether the raw bytes settled this round. Left false, it sends pass
        // on to the views, whatever step is returned.
        matched = false;
        std::vector<Replacement> edits;
        bool stop_after = false;
        std::size_t at = 0;
        for (;;) {
            // A pass that starts makes its first edit.
            if (!edits.empty() && !st.meter.allows()) break;
            st.meter.count_match();
            std::optional<pcre2_utils::MatchError> error;
            // Searches from `at` within the whole text and not in a cut-off tail, so the offsets
            // hold for w as they are.
            const auto caps = captures_at(pat, pattern_ctx_, st.w, at, &limit_hit_, &error);
            if (error) {
                if (is_limit_error(*error)) logging::trace(LOG_TARGET, "Match limit exceeded during raw cleanup");
                // An error counts as a match so that the views are not tried after it; edits
                // gathered before it are still applied.
                matched = true;
                if (edits.empty()) return Step::Stop;
                stop_after = true;
                break;
            }
            if (!caps || caps->offsets.empty() || !caps->offsets[0]) {
                st.meter.charge(st.w.size() - at);
                break;
            }
            const auto [s, e] = *caps->offsets[0];
            // Charged up to the end of the match, and a final miss pays for the rest. In 1,000
            // bytes with one match at 100 to 150, the search costs 150 and then 850, so the bytes
            // are paid for once per pass.
            st.meter.charge(e - at);
            matched = true;
            // An empty match would leave `at` where it is and the loop would find it again without
            // end.
            if (s == e) {
                if (edits.empty()) return Step::Stop;
                stop_after = true;
                break;
            }
            edits.push_back({s, e, expand_backreferences(tmpl, caps->groups)});
            st.meter.charge(edits.back().text.size());
            // Going on behind the match keeps the ranges in rising order and apart from each
            // other, so one splice can apply them all.
            at = e;
        }
        // Reached without edits only after a plain miss, with matched still false.
        if (edits.empty()) return Step::NextPass;
        Splice splice = apply_replacements(st.w, edits, whole_lines_, &st.meter);
        if (splice.applied == 0) {
            // The match cuts through serialized data; editing it would corrupt the blob.
            // Otherwise the meter stopped it.
            if (splice.refused) st.unmapped = true;
            return Step::Stop;
        }
        // Must run before w is replaced, since the offsets in edits belong to the old text.
        const bool same = keep_their_text(st.w, edits, splice.applied);
        st.w = std::move(splice.text);
        st.no_progress = same ? st.no_progress + 1 : 0;
        const Step step = after_edit(st, splice.applied);
        // The edits before the refused match are kept, but another pass would come upon that match
        // again.
        if (splice.refused) {
            st.unmapped = true;
            return Step::Stop;
        }
        return stop_after ? Step::Stop : step;
    }

    // Asks the base64, goto and decoded views in turn, and the first with a match decides: it is
    // edited or the signature stops as unmapped. Valid in the first pass only, while the cached
    // views still belong to w.
    Step view_steps_after_miss(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl) {
        const content::ContentObject& obj = *current_object_;
        // A view equal to the bytes would repeat the raw search that has just missed.
        if (const auto& b = obj.base64_expanded(); b && *b != st.w) {
            switch (try_normalized_match_inner(st.w, pat, tmpl, *b, pattern_ctx_, whole_lines_, st.no_progress,
                                               false, budget_, &limit_hit_)) {
                case MapResult::Replaced: return after_edit(st);
                // The match could not be traced to bytes of its own, so the encoded block that
                // holds it is replaced as a whole. The goto view below has its own fallback of the
                // same kind.
                case MapResult::MatchedNotMappable:
                    if (try_base64_block_replacement(st.w, pat, tmpl, pattern_ctx_, whole_lines_, &limit_hit_)) {
                        return after_block_edit(st);
                    }
                    st.unmapped = true;
                    return Step::Stop;
                case MapResult::NoMatch: break;
            }
        }
        if (const auto& g = obj.goto_unwrapped(); g && *g != st.w) {
            switch (try_normalized_match_inner(st.w, pat, tmpl, *g, pattern_ctx_, whole_lines_, st.no_progress,
                                               false, budget_, &limit_hit_)) {
                case MapResult::Replaced: return after_edit(st);
                case MapResult::MatchedNotMappable:
                    if (try_goto_block_replacement(st.w, pat, *g, pattern_ctx_, &limit_hit_)) {
                        return after_block_edit(st);
                    }
                    st.unmapped = true;
                    return Step::Stop;
                case MapResult::NoMatch: break;
            }
        }
        const auto& d = obj.decoded();
        if (!d || d->text == st.w) return Step::Stop;
        const auto caps = captures_from_start(pat, pattern_ctx_, d->text, &limit_hit_);
        if (!caps || caps->offsets.empty() || !caps->offsets[0]) return Step::Stop;
        const auto [s, e] = *caps->offsets[0];
        if (s == e) return Step::Stop;
        // The decoded code is only where the match was seen: the edit goes into the
        // file's own bytes at the range that reads as the match, or nowhere.
        const auto found = find_normalized_text_in_raw(st.w, std::string_view(d->text).substr(s, e - s), &budget_);
        std::optional<std::string> edited;
        if (found && found->second - found->first >= (e - s) / 2) {
            // Groups copied into the replacement must come from the file's bytes too. When they
            // cannot be had, edited stays empty and w is left as it was.
            if (const auto groups = groups_in_raw(tmpl, *caps, d->text, st.w, found, &budget_)) {
                edited = try_apply_replacement(st.w, expand_backreferences(tmpl, *groups), found->first,
                                               found->second, whole_lines_);
            }
        }
        if (!edited) {
            st.unmapped = true;
            return Step::Stop;
        }
        st.w = std::move(*edited);
        return after_block_edit(st);
    }

    // For a normalised text that is empty or the same as the bytes, where there is nothing to map.
    // A base64 match without an edit is noted but does not stop the goto view from being tried,
    // and the decoded view is not asked.
    Step view_steps_without_normalized(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl) {
        const content::ContentObject& obj = *current_object_;
        if (const auto& b = obj.base64_expanded(); b && *b != st.w) {
            if (plain_match(pat, pattern_ctx_, *b, &limit_hit_)) {
                if (try_base64_block_replacement(st.w, pat, tmpl, pattern_ctx_, whole_lines_, &limit_hit_)) {
                    return after_block_edit(st);
                }
                st.unmapped = true;
            }
        }
        if (const auto& g = obj.goto_unwrapped(); g && *g != st.w) {
            if (try_goto_block_replacement(st.w, pat, *g, pattern_ctx_, &limit_hit_)) return after_block_edit(st);
        }
        return Step::Stop;
    }

    // One round: the raw bytes, then the normalised text if they have no match, and in the first
    // round the other views as well. Whichever matches first ends the round.
    Step pass(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl) {
        bool raw_matched = false;
        const Step raw = raw_step(st, pat, tmpl, raw_matched);
        // Tested before the raw result, so a spent meter ends the loop even after an edit. The
        // edit is not lost: w holds it and changed is set.
        if (st.meter.stopped()) return Step::Stop;
        if (raw_matched) return raw;

        // The first pass uses the cached view. Later ones normalise w afresh, because it has moved
        // on from current_, and pay for that.
        if (!st.first) st.meter.charge(st.w.size());
        const std::string later_view =
            st.first ? std::string()
                     : utils::decode_utf8_lossy(PhpTokenizer::normalize_for_scanning(
                           encoding::bytes_to_string_byte_preserving(st.w)));
        const std::string& n = st.first ? current_object_->normalized() : later_view;
        if (n.empty() || n == st.w) {
            return st.first ? view_steps_without_normalized(st, pat, tmpl) : Step::Stop;
        }
        const ViewPass mapped = map_view_matches(st.w, pat, tmpl, n, pattern_ctx_, whole_lines_, st.no_progress, true,
                                                 budget_, &limit_hit_, &st.meter, SIZE_MAX);
        // The search was cut short, so this is no real miss and must not lead on to more views.
        if (mapped.result == MapResult::NoMatch && st.meter.stopped()) return Step::Stop;
        switch (mapped.result) {
            case MapResult::Replaced: {
                const Step step = after_edit(st, mapped.edits);
                // Some matches were edited and the rest have no place in the bytes, which another
                // pass would not alter.
                if (!mapped.rest_unmappable) return step;
                st.unmapped = true;
                return Step::Stop;
            }
            case MapResult::MatchedNotMappable: st.unmapped = true; return Step::Stop;
            case MapResult::NoMatch: break;
        }
        return st.first ? view_steps_after_miss(st, pat, tmpl) : Step::Stop;
    }

    // False when the file is left with nothing.
    bool edit(const signatures::CleanSignature& sig) {
        // Without a replacement the template is empty and the match is simply deleted. The copy is
        // needed, as the trimmed view points into a temporary.
        std::string tmpl(trim_blanks(sig.replacement.value_or(std::string())));
        // PHP wants white space after this opening tag, and the trimming may have just removed it.
        if (tmpl == "<?php") tmpl = "<?php ";
        EditState st{.w = current_, .meter = edit_work_meter(limits_, current_.size())};
        EditWork work;
        while (st.no_progress < MAX_NO_PROGRESS && st.meter.allows(st.w.size())) {
            // Makes even a pass over a tiny text cost something: the default floor of 1,048,576
            // steps allows at most 1,024 passes.
            st.meter.charge(PASS_STEPS);
            ++work.passes;
            if (pass(st, *sig.pattern, tmpl) == Step::Stop) break;
            st.first = false;
        }
        work.match_calls = st.meter.match_calls();
        work.steps = st.meter.steps();
        work.bounded = st.meter.stopped();
        if (work.bounded) {
            logging::debug(LOG_TARGET, "Signature {} reached its work bound after {} passes", sig.id, work.passes);
        }
        if (limits_.on_edit_work) limits_.on_edit_work(sig.id, work);
        // An edit outranks a match that could not be placed: the signature is then listed as
        // matched, and the last check finds out whether it still matches.
        if (st.changed) {
            current_ = std::move(st.w);
            outcome_.matched.push_back({sig.id, st.emptied, sig.sig_type});
            acted_.push_back(&sig);
            if (all_blank(current_)) return false;
            rebuild_current_object();
        } else if (st.unmapped) {
            outcome_.matched_unchanged = true;
        }
        return true;
    }

    bool deobfuscate_;
    bool whole_lines_;
    content::DecodeFn decode_;
    // A reference, so the limits must outlive the engine.
    const CleanLimits& limits_;
    // One budget for the whole file: what one signature spends locating matches is gone for those
    // after it.
    MappingBudget budget_;
    pcre2_utils::Pcre2MatchContext mask_ctx_;
    pcre2_utils::Pcre2MatchContext pattern_ctx_;
    std::string current_;
    // Built from the content as it came in and not rebuilt after edits; detect_position falls back
    // on it. It reads decode_, so it must stay declared after that member.
    content::ContentObject input_object_;
    std::optional<content::ContentObject> current_object_;
    // Set by any match of the current signature that ran into the match or depth limit.
    bool limit_hit_ = false;
    // The signatures that changed the current bytes, in order.
    std::vector<const signatures::CleanSignature*> acted_;
    CleanOutcome outcome_;
};

}  // namespace

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines, const CleanLimits& limits) {
    Engine engine(content, deobfuscate, whole_lines, limits);
    return engine.run(path, signatures);
}

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines) {
    return clean_content(content, path, signatures, deobfuscate, whole_lines, CleanLimits{});
}

}  // namespace purivo::clean
