#include "deobfuscator/results.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "deobfuscator/text_scan.hpp"
#include "php_vm/php_vm.hpp"

namespace deobfuscator::results {

namespace {

// Shorter strings are never a decoded layer.
constexpr std::size_t MIN_LEAF_BYTES = 10;
// A string seen more often is a decoder stub the layers share, not a layer.
constexpr std::size_t MAX_LEAF_REPEATS = 3;
// Comment noise is judged on this many leading bytes.
constexpr std::size_t NOISE_WINDOW = 500;
// Below this length a string that begins with unset( only clears variables.
constexpr std::size_t UNSET_STUB_BYTES = 200;
// A create_function body is worth a look from this length; it beats a leaf only when
// the leaf is short and the body far longer than it.
constexpr std::size_t MIN_BODY_BYTES = 20;
constexpr std::size_t BODY_CHALLENGE_LEAF_BYTES = 500;
constexpr std::size_t BODY_MIN_BYTES_OVER_LEAF = 1000;
constexpr std::size_t BODY_FACTOR_OVER_LEAF = 10;
// Printed output of this length or less is never the result.
constexpr std::size_t MAX_IGNORED_OUTPUT_BYTES = 20;

// Tab, line feed, form feed, carriage return and space; not the vertical tab.
using text_scan::is_space;

constexpr bool is_word_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skip_spaces(std::string_view s, std::size_t at) noexcept {
    while (at < s.size() && is_space(s[at])) ++at;
    return at;
}

std::string_view after_leading_spaces(std::string_view s) noexcept { return s.substr(skip_spaces(s, 0)); }

bool begins_with_eval_or_assert(std::string_view s) noexcept {
    const auto rest = after_leading_spaces(s);
    return rest.starts_with("eval(") || rest.starts_with("assert(");
}

bool is_comment_noise(std::string_view s) noexcept {
    const std::size_t window = std::min(s.size(), NOISE_WINDOW);
    std::size_t markers = 0;
    for (std::size_t i = 0; i + 1 < window; ++i) {
        if ((s[i] == '/' && s[i + 1] == '*') || (s[i] == '#' && s[i + 1] == '#')) ++markers;
    }
    return markers >= 5 && 50 * markers >= window;
}

bool is_leaf_candidate(std::string_view s, std::size_t repeats) noexcept {
    if (s.size() < MIN_LEAF_BYTES || repeats > MAX_LEAF_REPEATS || is_comment_noise(s)) return false;
    if (begins_with_eval_or_assert(s)) return false;
    return s.size() >= UNSET_STUB_BYTES || !after_leading_spaces(s).starts_with("unset(");
}

// How much longer than the leaf (a factor and a floor) another entry must be to
// take its place: the longer the leaf, the surer it is the layer.
struct AlternativeBar {
    std::size_t floor;
    std::size_t factor;
};

AlternativeBar alternative_bar(std::size_t leaf_bytes) noexcept {
    if (leaf_bytes < 50) return {100, 3};
    if (leaf_bytes < 200) return {200, 5};
    if (leaf_bytes < 500) return {500, 8};
    if (leaf_bytes < 1000) return {1000, 20};
    return {5000, 200};
}

// eval( or eval ( followed, after white space, by a quote: a literal eval of code.
bool is_quoted_eval(std::string_view s) noexcept {
    const auto rest = after_leading_spaces(s);
    std::size_t at = 0;
    if (rest.starts_with("eval(")) {
        at = 5;
    } else if (rest.starts_with("eval (")) {
        at = 6;
    } else {
        return false;
    }
    at = skip_spaces(rest, at);
    return at < rest.size() && (rest[at] == '"' || rest[at] == '\'');
}

}  // namespace

std::optional<std::string_view> find_leaf_eval_result(std::span<const std::string> results) {
    if (results.empty()) return std::nullopt;
    std::unordered_map<std::string_view, std::size_t> repeats;
    repeats.reserve(results.size());
    for (const auto& r : results) ++repeats[r];
    const auto repeats_of = [&](const std::string& r) { return repeats.find(r)->second; };

    std::optional<std::size_t> leaf;
    for (std::size_t i = results.size(); i-- > 0;) {
        if (is_leaf_candidate(results[i], repeats_of(results[i]))) {
            leaf = i;
            break;
        }
    }
    if (!leaf) {
        for (std::size_t i = results.size(); i-- > 0;) {
            if (results[i].size() >= MIN_LEAF_BYTES) return results[i];
        }
        return std::nullopt;
    }

    std::string_view chosen = results[*leaf];
    // A layer can hand eval only its loader while a far longer string holds the code.
    const std::string* longest = nullptr;
    for (const auto& r : results) {
        if (begins_with_eval_or_assert(r) || repeats_of(r) > MAX_LEAF_REPEATS) continue;
        if (!longest || r.size() >= longest->size()) longest = &r;
    }
    if (longest) {
        const auto bar = alternative_bar(chosen.size());
        if (longest->size() > bar.factor * chosen.size() && longest->size() > bar.floor) chosen = *longest;
    }

    // A literal eval of nearly the same code is preferred to the code alone.
    if (*leaf > 0) {
        const std::string& before = results[*leaf - 1];
        const std::size_t f = chosen.size();
        if (is_quoted_eval(before) && before.size() > f && before.size() < 6 * f / 5) chosen = before;
    }
    return chosen;
}

std::optional<std::string_view> best_deobfuscation_result(const php_vm::PhpVm& vm) {
    const auto& lambda_bodies = vm.lambda_bodies;
    const auto& output = vm.output;
    const auto leaf = find_leaf_eval_result(vm.eval_strings());
    if (!lambda_bodies.empty()) {
        const std::string* body = &lambda_bodies.front();
        for (const auto& b : lambda_bodies) {
            if (b.size() >= body->size()) body = &b;
        }
        const std::size_t b = body->size();
        if (leaf && b >= MIN_BODY_BYTES && leaf->size() < BODY_CHALLENGE_LEAF_BYTES) {
            if (b > BODY_MIN_BYTES_OVER_LEAF && b > BODY_FACTOR_OVER_LEAF * leaf->size()) return *body;
            return leaf;
        }
        if (leaf) return leaf;
        if (b >= MIN_BODY_BYTES) return *body;
    } else if (leaf) {
        return leaf;
    }
    if (output.size() > MAX_IGNORED_OUTPUT_BYTES) return strip_output_eval_wrapper(output);
    return std::nullopt;
}

std::string_view strip_output_eval_wrapper(std::string_view output) {
    const std::size_t first = skip_spaces(output, 0);
    if (first == output.size()) return output;

    // The head: "{${", white space, "eval" as a whole word, white space, "(".
    std::string_view head = output.substr(first);
    if (!head.starts_with("{${") || head.size() == 3) return output;
    std::size_t at = skip_spaces(head, 3);
    if (head.substr(at, 4) != "eval" || at + 4 >= head.size() || is_word_byte(head[at + 4])) return output;
    at = skip_spaces(head, at + 4);
    if (at >= head.size() || head[at] != '(' || at + 1 >= head.size()) return output;
    const std::size_t open = first + at;

    // The tail, read backwards: ")", white space, "}", white space, "}", white space.
    std::size_t end = output.size();
    const auto expect_back = [&](char c) {
        while (end > 0 && is_space(output[end - 1])) --end;
        if (end == 0 || output[end - 1] != c) return false;
        --end;
        return true;
    };
    if (!expect_back('}') || !expect_back('}') || !expect_back(')')) return output;
    const std::size_t close = end;
    if (close <= open) return output;
    return output.substr(open + 1, close - open - 1);
}

}  // namespace deobfuscator::results
