// The sorts the evaluator runs itself, since they write their argument: sort, rsort
// and shuffle, asort, arsort, ksort and krsort, and the user sorts usort, uasort and
// uksort. They order as PHP 7.4 does, for a decoder that reorders pieces of its
// payload gets them back only in PHP's own order: the same comparisons (the sort
// flags, PHP 7's loose comparison for SORT_REGULAR), and PHP 7.4's own sorting
// algorithm, which is not stable, so that equal entries and a comparison callback
// with effects come out as they would there.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "php_vm/conversions.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::evaluator {

namespace {

using value::ArrayMap;
using value::Number;

// The sort flags that choose a comparison (PHP's SORT_* values); SORT_FLAG_CASE is
// added to SORT_STRING.
constexpr std::int64_t SORTS_NUMERIC = 1;
constexpr std::int64_t SORTS_STRING = 2;
constexpr std::int64_t SORTS_LOCALE_STRING = 5;
constexpr std::int64_t SORTS_FLAG_CASE = 8;

enum class SortsCompare : std::uint8_t { Regular, Numeric, String, StringCaseless };

SortsCompare sorts_compare_of(std::int64_t flags) {
    switch (flags & ~SORTS_FLAG_CASE) {
    case SORTS_NUMERIC: return SortsCompare::Numeric;
    case SORTS_STRING: return (flags & SORTS_FLAG_CASE) != 0 ? SortsCompare::StringCaseless : SortsCompare::String;
    // Strings collate as bytes in the fake host's C locale.
    case SORTS_LOCALE_STRING: return SortsCompare::String;
    default: return SortsCompare::Regular;
    }
}

int sorts_sign(double d) { return d > 0 ? 1 : d < 0 ? -1 : 0; }
int sorts_sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

double sorts_double(const Number& n) { return n.index() == 0 ? static_cast<double>(std::get<0>(n)) : std::get<1>(n); }

int sorts_compare_numbers(const Number& x, const Number& y) {
    if (x.index() == 0 && y.index() == 0) return sorts_sign(std::get<0>(x), std::get<0>(y));
    return sorts_sign(sorts_double(x) - sorts_double(y));
}

int sorts_compare_bytes(std::string_view a, std::string_view b) {
    const int c = value::compare_bytes(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int sorts_compare_bytes_caseless(std::string_view a, std::string_view b) {
    (void)value::charge_bytes(std::min(a.size(), b.size()));
    const auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]) ? -1 : 1;
    return sorts_sign(static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(b.size()));
}

// Two strings as PHP 7 compares them: as numbers when both are numeric, else as bytes.
int sorts_compare_strings(std::string_view a, std::string_view b) {
    const auto x = value::php7_numeric_string(a);
    const auto y = x ? value::php7_numeric_string(b) : std::nullopt;
    // Two numbers too large for a float compare as the texts they are.
    if (x && y && !(x->index() == 1 && y->index() == 1 && std::get<1>(*x) == std::get<1>(*y) &&
                    std::isinf(std::get<1>(*x))))
        return sorts_compare_numbers(*x, *y);
    return sorts_compare_bytes(a, b);
}

// A number, or a string read as PHP 7 reads a number out of it for a comparison.
Number sorts_number_of(const PhpValue& v) {
    if (v.is_int()) return v.int_value();
    if (v.is_float()) return v.float_value();
    return value::php7_number_prefix(v.string().bytes()).value_or(std::int64_t{0});
}

bool sorts_is_number(const PhpValue& v) { return v.is_int() || v.is_float(); }
bool sorts_is_object(const PhpValue& v) { return v.is_object() || v.is_closure(); }

bool sorts_same_class(const value::PhpObject& a, const value::PhpObject& b) {
    return detail::ascii_lower(a.class_name) == detail::ascii_lower(b.class_name);
}

// PHP 7's loose comparison of one pair (compare_function): -1, 0 or 1, or nothing when
// the two are arrays of the same size, or objects of one class, whose entries decide.
std::optional<int> sorts_compare_shallow(const PhpValue& a, const PhpValue& b) {
    if (a.is_int() && b.is_int()) return sorts_sign(a.int_value(), b.int_value());
    if (sorts_is_number(a) && sorts_is_number(b)) return sorts_compare_numbers(sorts_number_of(a), sorts_number_of(b));
    if (a.is_string() && b.is_string()) return sorts_compare_strings(a.string().bytes(), b.string().bytes());
    if (a.is_array() && b.is_array()) {
        const std::size_t m = a.array().size();
        const std::size_t n = b.array().size();
        if (m != n) return m > n ? 1 : -1;
        if (m == 0 || a.array().shares_storage_with(b.array())) return 0;
        return std::nullopt;
    }
    // null against a string compares as the empty string; against an object it is less.
    if (a.is_null() && b.is_string()) return b.string().is_empty() ? 0 : -1;
    if (a.is_string() && b.is_null()) return a.string().is_empty() ? 0 : 1;
    if (a.is_null() && sorts_is_object(b)) return -1;
    if (sorts_is_object(a) && b.is_null()) return 1;
    // null and the booleans against anything compare as booleans.
    const bool a_false = a.is_null() || (a.is_bool() && !a.bool_value());
    const bool b_false = b.is_null() || (b.is_bool() && !b.bool_value());
    if (a_false) return b.to_bool() ? -1 : 0;
    if (a.is_bool()) return b.to_bool() ? 0 : 1;
    if (b_false) return a.to_bool() ? 1 : 0;
    if (b.is_bool()) return a.to_bool() ? 0 : -1;
    // An array is greater than any scalar or object.
    if (a.is_array()) return 1;
    if (b.is_array()) return -1;
    if (sorts_is_object(a) || sorts_is_object(b)) {
        if (a.is_object() && b.is_object() && sorts_same_class(a.object(), b.object())) {
            if (a.object().properties.size() != b.object().properties.size())
                return a.object().properties.size() > b.object().properties.size() ? 1 : -1;
            return a.object().properties.empty() ? 0 : std::optional<int>();
        }
        // An object against a number counts as 1; anything else cannot be compared,
        // which PHP answers as "greater" for the left side.
        if (sorts_is_object(a) && sorts_is_number(b)) return sorts_compare_numbers(std::int64_t{1}, sorts_number_of(b));
        if (sorts_is_number(a) && sorts_is_object(b)) return sorts_compare_numbers(sorts_number_of(a), std::int64_t{1});
        return sorts_is_object(a) ? 1 : -1;
    }
    // A number against a string: the string read as a number.
    return sorts_compare_numbers(sorts_number_of(a), sorts_number_of(b));
}

// PHP 7's loose comparison (SORT_REGULAR). Nested arrays and objects are walked with
// a list of the pairs still open, never on the native stack: the first entry that
// differs decides, a key the right side lacks makes the left side greater.
int sorts_compare_regular(const PhpValue& a, const PhpValue& b) {
    if (const auto r = sorts_compare_shallow(a, b)) return *r;
    struct Open {
        const PhpValue* a;
        const PhpValue* b;
        std::size_t next = 0;                                                 // arrays
        std::unordered_map<std::string, PhpValue>::const_iterator property;  // objects
    };
    std::vector<Open> open;
    const auto push = [&open](const PhpValue& x, const PhpValue& y) {
        Open o{&x, &y};
        if (x.is_object()) o.property = x.object().properties.begin();
        open.push_back(o);
    };
    push(a, b);
    while (!open.empty()) {
        Open& top = open.back();
        const PhpValue* left = nullptr;
        const PhpValue* right = nullptr;
        if (top.a->is_array()) {
            const ArrayMap& map = top.a->array().map();
            if (top.next == map.size()) {
                open.pop_back();
                continue;
            }
            const auto& [key, v] = map.entry_at(top.next++);
            left = &v;
            right = top.b->array().map().find(key);
        } else {
            const auto& properties = top.a->object().properties;
            if (top.property == properties.end()) {
                open.pop_back();
                continue;
            }
            const auto& [name, v] = *top.property++;
            (void)value::charge_bytes(name.size());
            left = &v;
            const auto& others = top.b->object().properties;
            const auto it = others.find(name);
            right = it == others.end() ? nullptr : &it->second;
        }
        // A walk whose run has stopped ends as equal: the run ends at its next step.
        if (!run_work::charge(run_work::ENTRY)) return 0;
        if (right == nullptr) return 1;
        if (const auto r = sorts_compare_shallow(*left, *right)) {
            if (*r != 0) return *r;
            continue;
        }
        push(*left, *right);
    }
    return 0;
}

double sorts_numeric_value(const PhpValue& v) {
    switch (v.kind()) {
    case PhpValue::Kind::Null: return 0.0;
    case PhpValue::Kind::Bool: return v.bool_value() ? 1.0 : 0.0;
    case PhpValue::Kind::Int:
    case PhpValue::Kind::Float:
    case PhpValue::Kind::String: return sorts_double(sorts_number_of(v));
    case PhpValue::Kind::Array: return v.array().is_empty() ? 0.0 : 1.0;
    default: return 1.0;
    }
}

int sorts_compare(SortsCompare how, const PhpValue& a, const PhpValue& b) {
    switch (how) {
    case SortsCompare::Regular: return sorts_compare_regular(a, b);
    case SortsCompare::Numeric: return sorts_sign(sorts_numeric_value(a) - sorts_numeric_value(b));
    case SortsCompare::String: return sorts_compare_bytes(a.to_php_string().bytes(), b.to_php_string().bytes());
    case SortsCompare::StringCaseless:
        return sorts_compare_bytes_caseless(a.to_php_string().bytes(), b.to_php_string().bytes());
    }
    return 0;
}

PhpValue sorts_key_value(const PhpArrayKey& key) {
    return key.is_int() ? PhpValue::from_int(key.as_int()) : PhpValue(key.as_str());
}

// The integer a user sort reads from its callback's result, as PHP 7 converts it.
std::int64_t sorts_callback_result(const PhpValue& v) noexcept {
    switch (v.kind()) {
    case PhpValue::Kind::Null: return 0;
    case PhpValue::Kind::Bool: return v.bool_value() ? 1 : 0;
    case PhpValue::Kind::Int: return v.int_value();
    case PhpValue::Kind::Float: {
        const double d = v.float_value();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    case PhpValue::Kind::String: return value::parse_leading_int(v.string().bytes());
    case PhpValue::Kind::Array: return v.array().is_empty() ? 0 : 1;
    case PhpValue::Kind::Object:
    case PhpValue::Kind::Closure: return 1;
    }
    return 0;
}

// PHP 7.4's sort of a list (zend_sort): insertion sort for 16 entries or fewer; else a
// partition around the median of three entries (of five from 1024 entries on), the
// smaller side sorted first. It is not stable. `cmp(x, y)` answers -1, 0 or 1 for the
// items x and y; once `failed()` says so the sort stops as soon as it can, leaving
// some order of the items.
template <class Cmp>
class SortsHybrid {
public:
    SortsHybrid(std::vector<std::size_t>& items, Cmp& cmp) : v_(items), cmp_(cmp) {}

    void sort(std::size_t base, std::size_t count) {
        while (!cmp_.failed()) {
            if (count <= 16) {
                insertion(base, count);
                return;
            }
            const std::size_t start = base;
            const std::size_t end = base + count;
            const std::size_t offset = count >> 1;
            std::size_t pivot = start + offset;
            if ((count >> 10) != 0) {
                const std::size_t delta = offset >> 1;
                sort5(start, start + delta, pivot, pivot + delta, end - 1);
            } else {
                sort3(start, pivot, end - 1);
            }
            swap(start + 1, pivot);
            pivot = start + 1;
            const std::size_t i = partition(pivot, pivot + 1, end - 1);
            swap(pivot, i - 1);
            if ((i - 1) - start < end - i) {
                sort(start, i - start - 1);
                base = i;
                count = end - i;
            } else {
                sort(i, end - i);
                count = i - start - 1;
            }
        }
    }

private:
    bool greater(std::size_t x, std::size_t y) { return !cmp_.failed() && cmp_(v_[x], v_[y]) > 0; }
    void swap(std::size_t x, std::size_t y) { std::swap(v_[x], v_[y]); }

    // The first place from which the right side holds no entry less than the pivot.
    std::size_t partition(std::size_t pivot, std::size_t i, std::size_t j) {
        for (;;) {
            while (greater(pivot, i))
                if (++i == j) return i;
            if (--j == i) return i;
            while (greater(j, pivot))
                if (--j == i) return i;
            swap(i, j);
            if (++i == j) return i;
        }
    }

    void sort2(std::size_t a, std::size_t b) {
        if (greater(a, b)) swap(a, b);
    }
    void sort3(std::size_t a, std::size_t b, std::size_t c) {
        if (!greater(a, b)) {
            if (!greater(b, c)) return;
            swap(b, c);
            if (greater(a, b)) swap(a, b);
            return;
        }
        if (!greater(c, b)) {
            swap(a, c);
            return;
        }
        swap(a, b);
        if (greater(b, c)) swap(b, c);
    }
    void sort4(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        sort3(a, b, c);
        if (!greater(c, d)) return;
        swap(c, d);
        if (!greater(b, c)) return;
        swap(b, c);
        if (greater(a, b)) swap(a, b);
    }
    void sort5(std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::size_t e) {
        sort4(a, b, c, d);
        if (!greater(d, e)) return;
        swap(d, e);
        if (!greater(c, d)) return;
        swap(c, d);
        if (!greater(b, c)) return;
        swap(b, c);
        if (greater(a, b)) swap(a, b);
    }

    // Moves the item at `from` down to `to`, shifting the ones between up by one.
    void rotate_down(std::size_t from, std::size_t to) {
        for (std::size_t k = from; k > to; --k) swap(k, k - 1);
    }

    void insertion(std::size_t start, std::size_t count) {
        switch (count) {
        case 0:
        case 1: return;
        case 2: sort2(start, start + 1); return;
        case 3: sort3(start, start + 1, start + 2); return;
        case 4: sort4(start, start + 1, start + 2, start + 3); return;
        case 5: sort5(start, start + 1, start + 2, start + 3, start + 4); return;
        default: break;
        }
        const std::size_t end = start + count;
        // The first six by a linear search for each item's place...
        for (std::size_t i = start + 1; i < start + 6 && !cmp_.failed(); ++i) {
            std::size_t j = i - 1;
            if (!greater(j, i)) continue;
            while (j != start) {
                --j;
                if (!greater(j, i)) {
                    ++j;
                    break;
                }
            }
            rotate_down(i, j);
        }
        // ...the rest by a search that steps two places at a time.
        for (std::size_t i = start + 6; i < end && !cmp_.failed(); ++i) {
            std::size_t j = i - 1;
            if (!greater(j, i)) continue;
            for (;;) {
                j -= 2;
                if (!greater(j, i)) {
                    ++j;
                    if (!greater(j, i)) ++j;
                    break;
                }
                if (j == start) break;
                if (j == start + 1) {
                    --j;
                    if (greater(i, j)) ++j;
                    break;
                }
            }
            rotate_down(i, j);
        }
    }

    std::vector<std::size_t>& v_;
    Cmp& cmp_;
};

// The comparison of a by-reference sort: one of PHP's comparisons of the values or
// the keys, each charged to the run's work meter; once the meter has stopped the sort
// ends, and so does the run at its next step.
struct SortsBuiltinCompare {
    const ArrayMap& map;
    SortsCompare how;
    bool by_key;
    bool descending;

    bool failed() const noexcept { return run_work::stopped(); }
    // A stopped meter is the run's to report (Evaluator::check_memory).
    Result<void> outcome() const noexcept { return {}; }
    int operator()(std::size_t x, std::size_t y) const {
        if (!run_work::charge(run_work::ENTRY)) return 0;
        const auto& [kx, vx] = map.entry_at(x);
        const auto& [ky, vy] = map.entry_at(y);
        const int c =
            by_key ? sorts_compare(how, sorts_key_value(kx), sorts_key_value(ky)) : sorts_compare(how, vx, vy);
        return descending ? -c : c;
    }
};

// The comparison of a user sort: a step of the run, then the callback on the two
// values (or keys); the first error ends the sort.
struct SortsUserCompare {
    Evaluator& ev;
    const ArrayMap& map;
    const PhpValue& callback;
    bool by_key;
    std::optional<VmError> error;

    bool failed() const noexcept { return error.has_value(); }
    Result<void> outcome() {
        if (error) return std::unexpected(std::move(*error));
        return {};
    }
    int operator()(std::size_t x, std::size_t y) {
        const auto& [kx, vx] = map.entry_at(x);
        const auto& [ky, vy] = map.entry_at(y);
        if (auto step = ev.tick(); !step) {
            error = std::move(step.error());
            return 0;
        }
        auto r = by_key ? ev.call_callback_value(callback, {sorts_key_value(kx), sorts_key_value(ky)})
                        : ev.call_callback_value(callback, {vx, vy});
        if (!r) {
            error = std::move(r.error());
            return 0;
        }
        const std::int64_t n = sorts_callback_result(*r);
        return n < 0 ? -1 : n > 0 ? 1 : 0;
    }
};

// The entries of `map` in the order `cmp` sorts them into: keys kept, or renumbered
// from 0. A sort that the run's limits cut short gives the run's error, and the caller
// keeps its array as it was.
template <class Cmp>
Result<PhpArray> sorts_sorted(Evaluator& ev, const ArrayMap& map, Cmp& cmp, bool renumber) {
    std::vector<std::size_t> order(map.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    (void)run_work::charge_entries(map.size());
    SortsHybrid<Cmp>(order, cmp).sort(0, order.size());
    EV_TRY(cmp.outcome());
    EV_TRY(ev.check_memory());
    (void)run_work::charge_entries(order.size());
    EV_TRY(ev.charge_memory(ArrayMap::storage_bytes_for(order.size())));
    PhpArray sorted;
    ArrayMap& out = sorted.as_mut_map();
    out.reserve(order.size());
    std::int64_t next = 0;
    for (const std::size_t i : order) {
        const auto& [key, v] = map.entry_at(i);
        if (renumber)
            out.insert(next++, v);
        else
            out.insert(key, v);
    }
    return sorted;
}

// The variable a by-reference sort works on: only a plain variable.
const ast::Expr::Variable* sorts_variable(std::span<const ast::Expr> args) {
    if (args.empty()) return nullptr;
    return std::get_if<ast::Expr::Variable>(&args[0].node);
}

// The sort flags of a by-reference sort's second argument; SORT_REGULAR without one.
Result<std::int64_t> sorts_flags(Evaluator& ev, std::span<const ast::Expr> args) {
    if (args.size() < 2) return std::int64_t{0};
    const PhpValue flags = EV_VALUE(ev.eval_expr(args[1]));
    return flags.to_int();
}

struct SortsUserKind {
    bool by_key;
    bool renumber;
};

SortsUserKind sorts_user_kind(std::string_view lower_name) {
    if (lower_name == "uksort") return {.by_key = true, .renumber = false};
    if (lower_name == "uasort") return {.by_key = false, .renumber = false};
    return {.by_key = false, .renumber = true};
}

}  // namespace

Result<PhpValue> Evaluator::eval_sort_byref(std::string_view lower_name, std::span<const ast::Expr> args) {
    const ast::Expr::Variable* var = sorts_variable(args);
    if (!var) return PhpValue::from_bool(true);
    const std::int64_t flags = EV_VALUE(sorts_flags(*this, args));
    const PhpValue current = get_var(var->name);
    if (!current.is_array()) return PhpValue::from_bool(true);
    const ArrayMap& map = current.array().map();
    // The fake host's shuffle leaves the order as it is: a run gives the same answer on
    // every host.
    struct Unchanged {
        bool failed() const noexcept { return false; }
        Result<void> outcome() const noexcept { return {}; }
        int operator()(std::size_t, std::size_t) const noexcept { return 0; }
    } unchanged;
    SortsBuiltinCompare by_value{map, sorts_compare_of(flags), false, lower_name == "rsort"};
    PhpArray sorted = lower_name == "shuffle" ? EV_VALUE(sorts_sorted(*this, map, unchanged, true))
                                              : EV_VALUE(sorts_sorted(*this, map, by_value, true));
    set_var(var->name, PhpValue(std::move(sorted)));
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_assoc_sort_byref(std::string_view lower_name, std::span<const ast::Expr> args) {
    const ast::Expr::Variable* var = sorts_variable(args);
    if (!var) return PhpValue::from_bool(true);
    const std::int64_t flags = EV_VALUE(sorts_flags(*this, args));
    const PhpValue current = get_var(var->name);
    if (!current.is_array()) return PhpValue::from_bool(true);
    const bool by_key = lower_name == "ksort" || lower_name == "krsort";
    const bool descending = lower_name == "arsort" || lower_name == "krsort";
    SortsBuiltinCompare cmp{current.array().map(), sorts_compare_of(flags), by_key, descending};
    PhpArray sorted = EV_VALUE(sorts_sorted(*this, current.array().map(), cmp, false));
    set_var(var->name, PhpValue(std::move(sorted)));
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_usort(std::string_view lower_name, std::span<const PhpValue> args) {
    if (args.empty() || !args[0].is_array()) return PhpValue::from_bool(false);
    // The array is a temporary here: it is sorted for what the callback does.
    const PhpValue callback = args.size() > 1 ? args[1] : PhpValue();
    const SortsUserKind kind = sorts_user_kind(lower_name);
    SortsUserCompare cmp{*this, args[0].array().map(), callback, kind.by_key, std::nullopt};
    EV_TRY(sorts_sorted(*this, args[0].array().map(), cmp, kind.renumber));
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_usort_byref(std::string_view lower_name, std::span<const ast::Expr> args) {
    const ast::Expr::Variable* var = sorts_variable(args);
    if (!var || args.size() < 2) return PhpValue::from_bool(true);
    const PhpValue callback = EV_VALUE(eval_expr(args[1]));
    for (const auto& extra : args.subspan(2)) EV_TRY(eval_expr(extra));
    // The callback works on a copy: what it does to the variable is overwritten.
    const PhpValue current = get_var(var->name);
    if (!current.is_array()) return PhpValue::from_bool(false);
    const SortsUserKind kind = sorts_user_kind(lower_name);
    SortsUserCompare cmp{*this, current.array().map(), callback, kind.by_key, std::nullopt};
    PhpArray sorted = EV_VALUE(sorts_sorted(*this, current.array().map(), cmp, kind.renumber));
    set_var(var->name, PhpValue(std::move(sorted)));
    return PhpValue::from_bool(true);
}

}  // namespace php_vm::evaluator
