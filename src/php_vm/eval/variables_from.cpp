// extract and parse_str: variables from arrays and query strings; and the simulated
// request input the cleaner asks for, under which every missing request variable is
// there and holds "1".
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

// A parse_str key that is a decimal integer: an optional sign and digits only, in
// range. Leading zeros and "+" are accepted ("007" and "+7" are 7).
std::optional<std::int64_t> query_int_key(std::string_view key) {
    // The sign is cut off only to test the digits; key keeps it, because from_chars must see the
    // "-" to give a negative value. A lone "+" or "-" leaves nothing here and is not an integer.
    std::string_view digits = key;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (!utils::is_ascii_digit(c)) return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes "-" but not "+".
    const std::string_view text = key.starts_with('+') ? digits : key;
    // A value outside 64 bits comes back as an error, so "9223372036854775808" is no integer key
    // and the caller keeps it as a string.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The caller must have checked that c is a hex digit: what is neither 0-9 nor a-f is taken for A-F
// without a test.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Compares the string form, so the value itself need not be a string.
bool is_simulated_input_one(const PhpValue& v) { return v.to_php_string() == std::string_view("1"); }

}  // namespace

// Puts "1" in place of a null read when base is a superglobal or $GLOBALS itself. Only the result
// is looked at, so an element that holds null is treated like an absent one.
PhpValue Evaluator::simulated_element_read(const ast::Expr& base, PhpValue read) const {
    if (!vm_.fill_missing_superglobals || !read.is_null()) return read;
    const auto* var = std::get_if<ast::Expr::Variable>(&base.node);
    const bool superglobal = var != nullptr ? is_superglobal(var->name) : std::holds_alternative<ast::Expr::Globals>(base.node);
    return superglobal ? PhpValue::from_bytes("1") : read;
}

// A true result does not mean that the two sides match: one side reading as "1" is enough,
// whatever the other holds.
bool Evaluator::simulated_input_equal(const PhpValue& left, const PhpValue& right) const {
    return vm_.fill_missing_superglobals && (is_simulated_input_one(left) || is_simulated_input_one(right));
}

// Each step writes one byte for one or three bytes read, so the result is never longer than the
// input; the memory charge in eval_parse_str_byref rests on that.
std::string url_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < bytes.size() && utils::is_ascii_hex_digit(bytes[i + 1]) &&
                   utils::is_ascii_hex_digit(bytes[i + 2])) {
            // "%4a" gives 4 * 16 + 10 = 74, the letter J. A "%" without two hex digits after it,
            // as in "5%" or "%zz", is copied as it stands.
            out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns how many variables were set; a source that is not an array sets none.
std::int64_t Evaluator::eval_extract(const PhpValue& source) {
    if (!source.is_array()) return 0;
    std::int64_t count = 0;
    for (const auto& [key, v] : source.array().map()) {
        if (key.is_int()) continue;
        std::string name = php_string_to_string(key.as_str());
        // Skipped names are not counted: "" and "9a" fail here, "_a" passes.
        if (name.empty() || !(utils::is_ascii_alpha(name.front()) || name.front() == '_')) continue;
        // The charge comes before the variable is made. A refusal ends the loop but keeps the
        // variables already set, and count covers just those.
        if (!budget_.allow(run_memory::name_entry(name.size()))) break;
        set_var(std::move(name), v);
        ++count;
    }
    return count;
}

Result<PhpValue> Evaluator::eval_parse_str_byref(std::span<const ast::Expr> args) {
    if (args.size() < 2) return PhpValue();
    // The query is evaluated before the target is looked at, so its side effects happen even if
    // the second argument is not a plain variable.
    const PhpValue query_value = EV_VALUE(eval_expr(args[0]));
    const auto* target = std::get_if<ast::Expr::Variable>(&args[1].node);
    if (target == nullptr) return PhpValue();

    const PhpString query_string = query_value.to_php_string();
    // The decoded strings are no longer than the query they came from.
    EV_TRY(charge_memory(run_memory::string_heap(query_string.size())));
    // A view into query_string, which has to outlive the loop.
    std::string_view query = query_string.bytes();
    const std::size_t max_entries = vm_.max_array_entries;
    PhpArray result;
    auto& map = result.as_mut_map();
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // An empty piece costs an entry too: a query of two million '&' is work. A
        // stopped run ends below, at the memory and work check.
        if (!run_work::charge_entries(1, piece.size())) break;
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            std::string key = url_decode(piece.substr(0, eq));
            // "a" and "a=" both store an empty string, while "=x" has an empty key and is dropped
            // below.
            std::string value = eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1));
            if (!key.empty()) {
                PhpValue element(PhpString(std::move(value)));
                // Tested after decoding, so "b%5B%5D=2" appends to the list b just as "b[]=2"
                // does.
                if (key.size() >= 2 && key.ends_with("[]")) {
                    key.resize(key.size() - 2);
                    PhpValue* list = map.find_str(key);
                    if (list != nullptr && list->is_array()) {
                        auto& items = list->array().as_mut_map();
                        if (items.size() >= max_entries) return std::unexpected(VmError::array_size_limit(items.size() + 1));
                        // Lists in this map are filled only by appending, so their keys run from 0
                        // to size - 1 and the size is the next free index.
                        items.insert(PhpArrayKey(static_cast<std::int64_t>(items.size())), std::move(element));
                    } else {
                        // The size can grow only if the key is new. A plain value under the same
                        // key, as in "a=1&a[]=2", gives way to a fresh list.
                        if (list == nullptr && map.size() >= max_entries)
                            return std::unexpected(VmError::array_size_limit(map.size() + 1));
                        PhpArray fresh;
                        fresh.as_mut_map().insert(PhpArrayKey(std::int64_t{0}), std::move(element));
                        map.insert(PhpArrayKey(PhpString(std::move(key))), PhpValue(std::move(fresh)));
                    }
                } else {
                    PhpArrayKey array_key = [&] {
                        if (const auto n = query_int_key(key)) return PhpArrayKey(*n);
                        return PhpArrayKey(PhpString(std::move(key)));
                    }();
                    if (map.size() >= max_entries && !map.contains(array_key))
                        return std::unexpected(VmError::array_size_limit(map.size() + 1));
                    map.insert(std::move(array_key), std::move(element));
                }
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // Reached after a stopped loop too, so the target then holds the pieces read so far. The size
    // limit errors above return earlier and leave it untouched.
    set_var(target->name, PhpValue(std::move(result)));
    EV_TRY(check_memory());
    return PhpValue();
}

}  // namespace php_vm::evaluator
