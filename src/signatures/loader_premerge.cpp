// Mode premerge of a loaded database and the built-in signature set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/logging.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "signatures/preprocessor.hpp"

namespace signatures::loader {

namespace {

constexpr std::string_view PREMERGE_LOG_TARGET = "signatures::loader";

void append_all(SignatureList& to, SignatureList& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

// Stable ascending sort by sort key. The key goes through several regex rewrites, so
// each signature's key is computed once rather than per comparison.
void sort_by_key(SignatureList& list) {
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (const auto& sig : list) keys.push_back(preprocessor::compute_sort_key(sig.pattern));

    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    SignatureList sorted;
    sorted.reserve(list.size());
    for (std::size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
}

// Kept exactly as distributed: the texts are part of the product's behaviour, except
// the preg_replace one. That fires only on the e modifier, which runs the replacement
// as PHP code: the first argument, or one string of an array there, is a quoted
// literal pattern whose modifiers after its closing delimiter include a lower-case e.
// Any delimiter counts (brackets, the other quote, an escaped quote); modifiers
// written through escape sequences do not. Its loops over a string's escapes are
// possessive, so that a long hostile string cannot exhaust the matcher's stack.
// The shell-function one fires on calls of those PHP functions, not on methods that
// share their names ($pdo->exec($sql), Db::exec($q), $o?->exec($x), JavaScript's
// re.exec($s)): the last character before the name, blanks skipped, is checked.
// "->" and "::" are method calls; a dot straight after a name, ")", "]", "/" or "?"
// and straight before the name is a member access; any other dot is PHP's
// concatenation ("<pre>".shell_exec($c)); a name or "$" straight before the name is
// part of a longer name or a variable function. That check consumes the character
// rather than looking behind, since blanks may stand between "->" and the name, and
// uses no negative assertion; its plain group is kept narrower than the group of
// names, so that the prefilter, which takes the widest group of alternatives, still
// draws its literals from the names.
constexpr std::string_view BUILTIN_FLEX_DB_SHE[] = {
    R"x(~\beval\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)~i)x",
    R"x(~\beval\s*\(\s*base64_decode~i)x",
    R"x(~\beval\s*\(\s*gzinflate~i)x",
    R"x(~\beval\s*\(\s*gzuncompress~i)x",
    R"x(~\beval\s*\(\s*str_rot13~i)x",
    R"x(~\bpreg_replace\s*\(\s*(?:(?:array\s*\(|\[)[^'"()\[\]]*+(?:(?:'[^'\\]*+(?:\\[\s\S][^'\\]*+)*+'|"[^"\\]*+(?:\\[\s\S][^"\\]*+)*+")[^'"()\[\]]*+)*?)?(?:'\s*(?:[^\sa-z0-9\\']|\\')(?:[^'\\]*+\\[\s\S])*+[^'\\]*(?:[^\sa-z0-9\\']|(?<=\\'))(?-i:[a-df-zA-Z\s]*e)[a-z\s]*'|"\s*(?:[^\sa-z0-9\\"]|\\[$"])(?:[^"\\]*+\\[\s\S])*+[^"\\]*(?:[^\sa-z0-9\\"]|(?<=\\[$"]))(?-i:[a-df-zA-Z\s]*e)[a-z\s]*")\s*[,)\]]~i)x",
    R"x(~(^|[^\w$>:.\s]|[^-:][>:]|[^\w)\]/?]\.|[\w$.]\s)\s*+(system|exec|passthru|shell_exec|popen|proc_open)\s*\(\s*\$~i)x",
    R"x(~\beval\s*\(\s*["']?\s*\$[a-z_]+\s*["']?\s*\)~i)x",
    R"x(~\b(file_put_contents|fwrite)\s*\([^)]*\$_(POST|GET|REQUEST)~i)x",
    R"x(~\bassert\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)~i)x",
    R"x(~\bcreate_function\s*\([^)]*\$_(POST|GET|REQUEST)~i)x",
};

constexpr std::string_view BUILTIN_JS_VIR_SIG[] = {
    R"x(~\bcoinhive\b~i)x",
    R"x(~\bcryptonight\b~i)x",
    R"x(~coin-hive\.com~i)x",
    R"x(~document\.location\s*=\s*['"]https?://[^'"]+(?:click|track|redirect)~i)x",
};

constexpr std::string_view BUILTIN_PHISHING_SIG[] = {
    R"x(~<form[^>]+action\s*=\s*['"][^'"]*(?:login|password|credential)~i)x",
    R"x(~(?:paypal|bank|secure).*<input[^>]+type\s*=\s*['"]password~i)x",
};

template <std::size_t N>
std::vector<std::string_view> as_list(const std::string_view (&texts)[N]) {
    return {std::begin(texts), std::end(texts)};
}

std::string utc_date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:%Y-%m-%d}", tm);
}

}  // namespace

void SignatureDatabase::premerge_by_mode(SignatureDatabase& db, std::uint8_t mode) {
    if (mode >= 1) {
        append_all(db.flex_db_she, db.x_flex_db_she);
        if (mode >= 2) {
            append_all(db.flex_db_she, db.xx_flex_db_she);
        } else {
            db.xx_flex_db_she.clear();
        }
        append_all(db.js_vir_sig, db.x_js_vir_sig);
    }

    // Sorted even when loaded from the cache: the cache stores its lists in merger
    // order, and a file must get the same first-matching signature either way.
    for (SignatureList* list : {&db.flex_db_she, &db.js_vir_sig, &db.adware_sig, &db.phishing_sig,
                                &db.sus_db, &db.cron_db}) {
        sort_by_key(*list);
    }

    logging::info(PREMERGE_LOG_TARGET, "Pre-merged patterns for mode {}: {} flex_db_she, {} js_vir_sig (from_cache: {})",
                  mode, db.flex_db_she.size(), db.js_vir_sig.size(), db.from_cache);
}

SignatureDatabase SignatureDatabase::builtin() {
    SignatureDatabase db;
    db.flex_db_she = compiler::compile_patterns_with_ids(as_list(BUILTIN_FLEX_DB_SHE), 0);
    db.js_vir_sig = compiler::compile_patterns_with_ids(as_list(BUILTIN_JS_VIR_SIG), 1);
    db.phishing_sig = compiler::compile_patterns_with_ids(as_list(BUILTIN_PHISHING_SIG), 2);
    db.version = "builtin";
    db.build_date = utc_date_today();
    // The number of texts, not of compiled signatures.
    db.raw_counts[RAW_FLEX_DB_SHE] = std::size(BUILTIN_FLEX_DB_SHE);
    db.raw_counts[RAW_JS_VIR_SIG] = std::size(BUILTIN_JS_VIR_SIG);

    logging::info(PREMERGE_LOG_TARGET, "Loaded {} built-in signatures", db.malware_raw_count());
    return db;
}

}  // namespace signatures::loader
