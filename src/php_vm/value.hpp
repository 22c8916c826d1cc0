#pragma once
// php_vm::value: the values a sandboxed PHP run computes with, and VmError, the error
// that every stage of the sandbox (lexer, parser, evaluator, library) returns.
//
//   if (auto tokens = tokenizer.tokenize_with_deadline(deadline); !tokens)
//       logging::debug(LOG_TARGET, "lexing stopped: {}", tokens.error());
//
//   PhpArray arr;
//   arr.as_mut_map().push(PhpValue(PhpString::from_latin1("payload")));
//   PhpValue a(arr), b = a;            // b shares a's entries: one count increment
//   b.array().as_mut_map().push({});   // b gets entries of its own; a is unchanged
//
// A PhpValue is a string, an array, an object, a closure or a scalar. Strings and
// arrays are copy-on-write handles: copying one adds a reference, and the first write
// through a shared handle copies the storage for that handle alone. Objects and
// closures are plain values: copying one copies its property or captured-variable map.
// The conversions and operators (PhpValue::to_int, PhpValue::add, ...) are defined in
// conversions.cpp; conversions.hpp adds the number readers over raw bytes.
//
// Threads: values never cross threads. Reference counts are plain counters and the
// cached constant strings are per thread, so a value, a handle or a reference returned
// by one must stay on the thread that made it.
//
// Deep data: copying, comparing and destroying a value never recurses on the native
// stack, however deeply arrays and objects nest (a million-deep `$a = [$a]` included).
//
// Memory: every storage block of a string, an array, an object or a closure is
// charged to the thread's run (run_memory.hpp) when it is made or grows, and refunded
// when it goes; a block that several handles share is charged once.
//
// Work: copying, hashing and comparing long strings and copying arrays charge the
// thread's run (run_work.hpp) for the bytes and entries they touch; each of these is
// bounded by the string and entry limits, never stops early and always answers the
// true result. The loops that make many of them stop once the meter has: among them
// the loose comparison of arrays and objects, which charges each entry it visits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "php_vm/run_memory.hpp"
#include "php_vm/run_work.hpp"
#include "utils/display.hpp"

namespace php_vm::ast {
struct FuncParam;
struct Stmt;
}  // namespace php_vm::ast

namespace php_vm::value {

struct VmError {
    // The order is part of the error's identity: it is the order in which the kinds
    // are documented and rendered.
    enum class Kind : std::uint8_t {
        InstructionLimit,  // amount: the step limit that was hit
        EvalDepthLimit,    // amount: the eval depth limit that was hit
        StringSizeLimit,   // amount: bytes
        ArraySizeLimit,    // amount: entries
        MemoryLimit,       // amount: bytes
        ParseError,        // message
        RuntimeError,      // message
        TypeError,         // message
        DivisionByZero,
        Timeout,
    };

    Kind kind = Kind::RuntimeError;
    std::uint64_t amount = 0;
    std::string message;

    static VmError instruction_limit(std::uint64_t limit) { return {Kind::InstructionLimit, limit, {}}; }
    static VmError max_eval_depth(std::uint32_t limit) { return {Kind::EvalDepthLimit, limit, {}}; }
    static VmError string_size_limit(std::uint64_t bytes) { return {Kind::StringSizeLimit, bytes, {}}; }
    static VmError array_size_limit(std::uint64_t entries) { return {Kind::ArraySizeLimit, entries, {}}; }
    static VmError memory_limit(std::uint64_t bytes) { return {Kind::MemoryLimit, bytes, {}}; }
    static VmError parse_error(std::string text) { return {Kind::ParseError, 0, std::move(text)}; }
    static VmError runtime_error(std::string text) { return {Kind::RuntimeError, 0, std::move(text)}; }
    static VmError type_error(std::string text) { return {Kind::TypeError, 0, std::move(text)}; }
    static VmError division_by_zero() { return {Kind::DivisionByZero, 0, {}}; }
    static VmError timeout() { return {Kind::Timeout, 0, {}}; }

    // The display text: "instruction limit exceeded (5000000)", "parse error: ...".
    std::string to_string() const;
    // The structural form: InstructionLimit(5000000), ParseError("unexpected \"}\""), Timeout.
    std::string debug() const;

    friend bool operator==(const VmError&, const VmError&) = default;
};

class PhpValue;
class ArrayMap;
struct PhpObject;
struct PhpClosure;

namespace detail {

// The header of every storage block that may hold further values (array entries, an
// object's properties, a closure's captures). A block whose last owner goes is handed
// to one per-thread list and freed from there, one block at a time, so that freeing a
// deeply nested value never nests destructor calls.
struct GcLink {
    GcLink* next_dead = nullptr;
    void (*destroy)(GcLink*) noexcept = nullptr;
};
void dispose(GcLink* block) noexcept;

}  // namespace detail

// Work on no more bytes than this is not worth a charge: each operation is a step of
// its own already.
inline constexpr std::size_t UNMETERED_BYTES = 256;

// Charges the thread's run for `bytes` bytes copied, hashed or scanned when they are
// more than UNMETERED_BYTES: false when that charge finds the run's work meter stopped.
inline bool charge_bytes(std::size_t bytes) noexcept { return bytes <= UNMETERED_BYTES || run_work::charge(bytes); }

// The byte order of two strings, unsigned and a prefix first, as
// std::string_view::compare gives it (negative, zero or positive), charging the run for
// the bytes compared.
int compare_bytes(std::string_view a, std::string_view b) noexcept;

// Whether two byte strings are the same, charging the run for the bytes compared.
inline bool bytes_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() <= UNMETERED_BYTES) return a == b;
    return compare_bytes(a, b) == 0;
}

// A byte string: a shared handle to bytes that may hold anything (zero bytes, invalid
// UTF-8). Copying a handle costs one count increment; no operation changes bytes that
// another handle can see. A default-constructed handle is the empty string and owns no
// storage. A moved-from handle is the empty string.
class PhpString {
public:
    PhpString() noexcept = default;
    // Takes the bytes over without copying them.
    explicit PhpString(std::string bytes);
    PhpString(const PhpString& other) noexcept : rep_(other.rep_) {
        if (rep_) ++rep_->refs;
    }
    PhpString(PhpString&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    PhpString& operator=(const PhpString& other) noexcept {
        PhpString copy(other);
        std::swap(rep_, copy.rep_);
        return *this;
    }
    PhpString& operator=(PhpString&& other) noexcept {
        PhpString taken(std::move(other));
        std::swap(rep_, taken.rep_);
        return *this;
    }
    ~PhpString() { release(); }

    // What a new string of `length` bytes takes: its handle block and its bytes.
    static constexpr std::size_t storage_bytes_for(std::size_t length) noexcept {
        return run_memory::heap_block(sizeof(Rep)) + run_memory::string_heap(length);
    }
    // A new string with a copy of the bytes, one byte per character.
    static PhpString from_latin1(std::string_view bytes);
    // The empty string; every call on one thread shares one cached string.
    static PhpString empty();
    // `a` followed by `b`, allocated once at the combined length.
    static PhpString concat(const PhpString& a, const PhpString& b);

    // The bytes, valid until this handle is written through, assigned or destroyed.
    std::string_view bytes() const noexcept { return rep_ ? std::string_view(rep_->bytes) : std::string_view(); }
    std::size_t size() const noexcept { return rep_ ? rep_->bytes.size() : 0; }
    bool is_empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return bytes().data(); }
    unsigned char operator[](std::size_t i) const { return static_cast<unsigned char>(rep_->bytes[i]); }

    // The bytes for writing: in place when this handle is the only one, otherwise this
    // handle first moves to a copy of its own and the other handles keep the old bytes.
    // For changes that keep the length; append grows.
    std::string& as_mut_vec();
    // Appends in place (after a copy of its own when the bytes are shared), growing the
    // storage geometrically; the run is charged for the growth.
    void append(std::string_view more);
    // What append(`more` bytes) would allocate: the grown (or own) storage, or nothing
    // when the bytes fit where they are.
    std::size_t append_bytes(std::size_t more) const noexcept {
        const std::size_t needed = size() + more;
        if (rep_ == nullptr || rep_->refs > 1) return run_memory::string_heap(needed);
        const std::size_t capacity = rep_->bytes.capacity();
        return needed <= capacity ? 0 : run_memory::string_heap(needed > 2 * capacity ? needed : 2 * capacity);
    }
    // The bytes, taken over without a copy when this handle was the only one.
    std::string into_bytes() &&;

    // UTF-8 text: each invalid sequence becomes U+FFFD (maximal subparts).
    std::string to_string_lossy() const;
    // A new string with A-Z lowered; every other byte unchanged (no locale, no UTF-8).
    PhpString to_ascii_lowercase() const;
    // PhpString("...") with the lossy text quoted and escaped.
    std::string debug() const;

    // Whether both handles point to the same bytes (an empty default handle shares
    // nothing).
    bool shares_storage_with(const PhpString& other) const noexcept { return rep_ && rep_ == other.rep_; }
    // Number of handles to these bytes (0 for a handle without storage).
    std::size_t use_count() const noexcept { return rep_ ? rep_->refs : 0; }

    friend bool operator==(const PhpString& a, const PhpString& b) noexcept {
        return a.rep_ == b.rep_ || bytes_equal(a.bytes(), b.bytes());
    }
    friend bool operator==(const PhpString& a, std::string_view b) noexcept { return bytes_equal(a.bytes(), b); }

private:
    struct Rep {
        explicit Rep(std::string b) noexcept : bytes(std::move(b)) { note_size(); }
        Rep(const Rep&) = delete;
        Rep& operator=(const Rep&) = delete;
        ~Rep() { run_memory::release(charge); }
        void note_size() noexcept {
            run_memory::recharge(charge, run_memory::heap_block(sizeof(Rep)) + run_memory::string_heap(bytes.capacity()));
        }

        std::size_t refs = 1;
        run_memory::Charge charge;
        std::string bytes;
    };
    void release() noexcept {
        if (rep_ && --rep_->refs == 0) delete rep_;
        rep_ = nullptr;
    }

    Rep* rep_ = nullptr;
};

struct PhpStringHash {
    std::size_t operator()(const PhpString& s) const noexcept {
        (void)charge_bytes(s.size());
        return std::hash<std::string_view>{}(s.bytes());
    }
};

// An array key: an integer or a byte string. The integer 1 and the string "1" are
// different keys; turning a PHP value into a key is the evaluator's business.
class PhpArrayKey {
public:
    PhpArrayKey(std::int64_t i) noexcept : key_(i) {}  // NOLINT: keys read like their values
    PhpArrayKey(PhpString s) noexcept : key_(std::move(s)) {}  // NOLINT
    static PhpArrayKey from_bytes(std::string_view bytes) { return PhpArrayKey(PhpString::from_latin1(bytes)); }

    bool is_int() const noexcept { return key_.index() == 0; }
    bool is_str() const noexcept { return key_.index() == 1; }
    // REQUIRES: is_int() / is_str().
    std::int64_t as_int() const noexcept { return *std::get_if<std::int64_t>(&key_); }
    const PhpString& as_str() const noexcept { return *std::get_if<PhpString>(&key_); }

    friend bool operator==(const PhpArrayKey& a, const PhpArrayKey& b) noexcept {
        if (a.key_.index() != b.key_.index()) return false;
        return a.is_int() ? a.as_int() == b.as_int() : a.as_str() == b.as_str();
    }

private:
    std::variant<std::int64_t, PhpString> key_;
};

// Hash and equality of keys; string keys may also be looked up by their bytes.
struct PhpArrayKeyHash {
    using is_transparent = void;
    static constexpr std::size_t STRING_SALT = 0x9e3779b97f4a7c15ULL;
    std::size_t operator()(std::string_view bytes) const noexcept {
        (void)charge_bytes(bytes.size());
        return std::hash<std::string_view>{}(bytes) ^ STRING_SALT;
    }
    std::size_t operator()(const PhpArrayKey& k) const noexcept {
        if (k.is_int()) {
            // The table indexes by the low bits: spread keys such as multiples of 1024.
            auto x = static_cast<std::uint64_t>(k.as_int());
            x ^= x >> 33;
            x *= 0xff51afd7ed558ccdULL;
            x ^= x >> 33;
            return static_cast<std::size_t>(x);
        }
        return (*this)(k.as_str().bytes());
    }
};

struct PhpArrayKeyEqual {
    using is_transparent = void;
    bool operator()(const PhpArrayKey& a, const PhpArrayKey& b) const noexcept { return a == b; }
    bool operator()(const PhpArrayKey& a, std::string_view b) const noexcept { return a.is_str() && a.as_str() == b; }
    bool operator()(std::string_view a, const PhpArrayKey& b) const noexcept { return (*this)(b, a); }
};

// An array: a shared handle to an insertion-ordered map (ArrayMap below). Copying a
// handle costs one count increment; reading needs no operation of its own. A
// moved-from handle reads as an empty array.
class PhpArray {
public:
    // A new empty array with storage of its own.
    PhpArray();
    // Takes the map over without copying it.
    explicit PhpArray(ArrayMap map);
    PhpArray(const PhpArray& other) noexcept : rep_(other.rep_) {
        if (rep_) ++rep_->refs;
    }
    PhpArray(PhpArray&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
    PhpArray& operator=(const PhpArray& other) noexcept {
        PhpArray copy(other);
        std::swap(rep_, copy.rep_);
        return *this;
    }
    PhpArray& operator=(PhpArray&& other) noexcept {
        PhpArray taken(std::move(other));
        std::swap(rep_, taken.rep_);
        return *this;
    }
    ~PhpArray() { release(); }

    // The entries, valid until this handle is written through, assigned or destroyed.
    const ArrayMap& map() const noexcept;
    std::size_t size() const noexcept;
    bool is_empty() const noexcept { return size() == 0; }

    // The entries for writing: in place when this handle is the only one, otherwise
    // this handle first moves to a copy of its own (keys and values copied as values
    // are: nested strings and arrays shared) and the other handles keep the old map.
    ArrayMap& as_mut_map();

    // The identity of the shared storage: the same for every handle that shares it,
    // a new one after a write copied it.
    const void* storage_id() const noexcept { return rep_; }
    bool shares_storage_with(const PhpArray& other) const noexcept { return rep_ && rep_ == other.rep_; }
    std::size_t use_count() const noexcept { return rep_ ? rep_->refs : 0; }

private:
    struct Rep;
    struct RepHeader : detail::GcLink {
        std::size_t refs = 1;
    };
    static Rep* new_rep(ArrayMap map);
    void release() noexcept {
        if (rep_ && --rep_->refs == 0) detail::dispose(rep_);
        rep_ = nullptr;
    }

    RepHeader* rep_ = nullptr;
};

namespace detail {

// The storage of an object or a closure held by value: copying copies the payload
// (without native recursion into nested objects), destroying goes through dispose().
template <class T>
class ValueBox {
public:
    explicit ValueBox(T payload);
    ValueBox(const ValueBox& other);
    ValueBox(ValueBox&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    ValueBox& operator=(const ValueBox& other) {
        ValueBox copy(other);
        std::swap(cell_, copy.cell_);
        return *this;
    }
    ValueBox& operator=(ValueBox&& other) noexcept {
        ValueBox taken(std::move(other));
        std::swap(cell_, taken.cell_);
        return *this;
    }
    ~ValueBox() {
        if (cell_) dispose(cell_);
    }

    // A moved-from box reads as an empty payload and gets a new one when written.
    T& get();
    const T& get() const noexcept;
    // Charges the run `bytes` more for what was added to the payload in place.
    void add_charge(std::size_t bytes) noexcept;
    // Charges the run for the cell and its payload as they stand.
    void charge_payload() noexcept;

    struct Cell;
    explicit ValueBox(Cell* adopted) noexcept : cell_(adopted) {}

private:
    Cell* cell_;
};

}  // namespace detail

// The numbers of the conversions: an integer or a float.
using Number = std::variant<std::int64_t, double>;

// A PHP value. The variant order is the order of Kind.
class PhpValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Array, Object, Closure };
    using Variant = std::variant<std::monostate, bool, std::int64_t, double, PhpString, PhpArray,
                                 detail::ValueBox<PhpObject>, detail::ValueBox<PhpClosure>>;

    PhpValue() noexcept : v_() {}
    // Nulls, booleans and numbers are most of the values made and dropped: they are
    // copied, moved and dropped here without a visit of the variant.
    PhpValue(const PhpValue& other) {
        if (other.holds_scalar()) {
            construct_scalar(other.v_);
        } else {
            std::construct_at(&v_, other.v_);
        }
    }
    PhpValue(PhpValue&& other) noexcept { construct_moved(other.v_); }
    PhpValue& operator=(const PhpValue& other) {
        if (this == &other) return *this;
        if (holds_scalar() && other.holds_scalar()) {
            construct_scalar(other.v_);
        } else {
            v_ = other.v_;
        }
        return *this;
    }
    PhpValue& operator=(PhpValue&& other) noexcept {
        if (this == &other) return *this;
        if (holds_scalar()) {
            construct_moved(other.v_);
        } else {
            v_ = std::move(other.v_);
        }
        return *this;
    }
    ~PhpValue() {
        if (!holds_scalar()) std::destroy_at(&v_);
    }

    explicit PhpValue(PhpString s) noexcept : v_(std::in_place_index<4>, std::move(s)) {}
    explicit PhpValue(PhpArray a) noexcept : v_(std::in_place_index<5>, std::move(a)) {}
    explicit PhpValue(PhpObject o);
    explicit PhpValue(PhpClosure c);
    explicit PhpValue(Variant v) noexcept : v_(std::move(v)) {}

    static PhpValue null() noexcept { return PhpValue(); }
    static PhpValue from_bool(bool b) noexcept { return PhpValue(Variant(std::in_place_index<1>, b)); }
    static PhpValue from_int(std::int64_t i) noexcept { return PhpValue(Variant(std::in_place_index<2>, i)); }
    static PhpValue from_float(double d) noexcept { return PhpValue(Variant(std::in_place_index<3>, d)); }
    static PhpValue from_number(Number n) noexcept {
        return n.index() == 0 ? from_int(std::get<0>(n)) : from_float(std::get<1>(n));
    }
    // A new string value holding a copy of the bytes.
    static PhpValue from_bytes(std::string_view bytes) { return PhpValue(PhpString::from_latin1(bytes)); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_int() const noexcept { return kind() == Kind::Int; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    bool is_closure() const noexcept { return kind() == Kind::Closure; }

    // The payloads. REQUIRES: the matching kind.
    bool bool_value() const noexcept { return *std::get_if<1>(&v_); }
    std::int64_t int_value() const noexcept { return *std::get_if<2>(&v_); }
    double float_value() const noexcept { return *std::get_if<3>(&v_); }
    const PhpString& string() const noexcept { return *std::get_if<4>(&v_); }
    PhpString& string() noexcept { return *std::get_if<4>(&v_); }
    const PhpArray& array() const noexcept { return *std::get_if<5>(&v_); }
    PhpArray& array() noexcept { return *std::get_if<5>(&v_); }
    const PhpObject& object() const noexcept;
    PhpObject& object();
    const PhpClosure& closure() const noexcept;
    PhpClosure& closure();
    // For an object or a closure whose map got an entry in place: charges the run for
    // it (the name's node and heap bytes; the value charges its own). Nothing for other
    // kinds.
    void note_entry_added(std::string_view name) noexcept;

    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }

    // Conversions and operators (conversions.cpp). None fails; the operands are left
    // unchanged and the results are new values.
    bool to_bool() const noexcept;
    std::int64_t to_int() const noexcept;
    double to_float() const noexcept;
    // Bool 0/1, Int, Float, or a numeric string's number; nothing for the rest.
    std::optional<Number> as_numeric() const noexcept;
    // The operand conversion of + - * and /.
    Number arithmetic_numeric() const noexcept;
    PhpString to_php_string() const;

    PhpValue add(const PhpValue& rhs) const noexcept;
    PhpValue sub(const PhpValue& rhs) const noexcept;
    PhpValue mul(const PhpValue& rhs) const noexcept;
    // Int when exact, else Float; false for a zero divisor.
    PhpValue div(const PhpValue& rhs) const noexcept;
    // Int; false for a zero divisor.
    PhpValue modulo(const PhpValue& rhs) const noexcept;
    PhpValue concat(const PhpValue& rhs) const;
    PhpValue bitwise_xor(const PhpValue& rhs) const;
    // Arrays and objects entry by entry: "not equal" once the run's work meter has
    // stopped (the run ends at its next step).
    bool eq_loose(const PhpValue& rhs) const;
    bool less_than(const PhpValue& rhs) const;

private:
    // Null, a boolean or a number: nothing owned, nothing to release. (A variant left
    // without a value by an exception is not one: its own destructor sees to it.)
    bool holds_scalar() const noexcept { return v_.index() < 4; }
    // Makes v_ a copy of the scalar `from`, over a v_ that is not alive or holds a
    // scalar itself (whose end needs no destructor).
    void construct_scalar(const Variant& from) noexcept {
        switch (from.index()) {
        case 1: std::construct_at(&v_, std::in_place_index<1>, *std::get_if<1>(&from)); return;
        case 2: std::construct_at(&v_, std::in_place_index<2>, *std::get_if<2>(&from)); return;
        case 3: std::construct_at(&v_, std::in_place_index<3>, *std::get_if<3>(&from)); return;
        default: std::construct_at(&v_); return;
        }
    }

    // Makes v_ the value `from` held, over a v_ that is not alive or holds a scalar.
    // Every payload that owns something is one handle whose move leaves the source
    // empty, so the move is spelled out per payload: a move through the variant would
    // dispatch through a table of functions on every return of a value.
    void construct_moved(Variant& from) noexcept {
        if (from.index() < 4) {
            construct_scalar(from);
            return;
        }
        switch (from.index()) {
        case 4: std::construct_at(&v_, std::in_place_index<4>, std::move(*std::get_if<4>(&from))); return;
        case 5: std::construct_at(&v_, std::in_place_index<5>, std::move(*std::get_if<5>(&from))); return;
        case 6: std::construct_at(&v_, std::in_place_index<6>, std::move(*std::get_if<6>(&from))); return;
        case 7: std::construct_at(&v_, std::in_place_index<7>, std::move(*std::get_if<7>(&from))); return;
        default: std::construct_at(&v_, std::move(from)); return;  // valueless after a throw
        }
    }

    // In a union so that the destructor above decides when the variant's own runs.
    union {
        Variant v_;
    };
    static_assert(std::is_nothrow_move_constructible_v<Variant> && std::is_nothrow_move_assignable_v<Variant>);
};

// An object: its class name and its properties, held by value.
struct PhpObject {
    std::string class_name;
    std::unordered_map<std::string, PhpValue> properties;
};

// Where a variable captured by reference lives: in the evaluator's scope at
// `scope_index` on its scope stack, for as long as the scope there is the one with
// `scope_id` (a later scope at that place has another id).
struct ClosureReference {
    std::string name;
    std::size_t scope_index = 0;
    std::uint64_t scope_id = 0;
};

// A closure: its parameter list and body, shared read-only trees that every copy of
// the closure shares, and its captured variables, held by value. The trees may be null
// (a closure made without a body). A variable captured by reference is also named in
// `references`: a call works on the variable itself while the scope that made the
// closure runs, and on the captured value after that scope has ended.
struct PhpClosure {
    std::shared_ptr<const std::vector<ast::FuncParam>> params;
    std::shared_ptr<const std::vector<ast::Stmt>> body;
    std::unordered_map<std::string, PhpValue> captured;
    std::vector<ClosureReference> references;
};

// The entries of an array: a hash map that iterates in insertion order. Inserting an
// existing key replaces its value where it stands; a new key goes last. It keeps the
// largest integer key it holds, so an append costs no scan.
//
// Iteration yields `const std::pair<PhpArrayKey, PhpValue>&`; write a value through
// find(), value_at() or get_or_insert(). Inserting or erasing invalidates iterators
// and references to values.
class ArrayMap {
public:
    using Entry = std::pair<PhpArrayKey, PhpValue>;
    using Storage = tsl::ordered_map<PhpArrayKey, PhpValue, PhpArrayKeyHash, PhpArrayKeyEqual,
                                     std::allocator<Entry>, std::vector<Entry>>;
    using const_iterator = Storage::const_iterator;

    // What the entry and bucket storage of `entries` entries comes to, at most: for
    // builders to ask the run before they make an array of that size.
    static constexpr std::size_t storage_bytes_for(std::size_t entries) noexcept {
        return entries * (sizeof(Entry) + 3 * BUCKET_BYTES) + 2 * run_memory::heap_block(1);
    }

    ArrayMap() noexcept = default;
    ArrayMap(const ArrayMap& other);
    ArrayMap(ArrayMap&& other) noexcept
        : entries_(std::move(other.entries_)), max_int_key_(other.max_int_key_), max_stale_(other.max_stale_),
          charge_(std::exchange(other.charge_, run_memory::Charge{})),
          counted_capacity_(std::exchange(other.counted_capacity_, 0)),
          counted_buckets_(std::exchange(other.counted_buckets_, 0)) {}
    ArrayMap& operator=(const ArrayMap& other);
    ArrayMap& operator=(ArrayMap&& other) noexcept;
    ~ArrayMap() { run_memory::release(charge_); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // What inserting one new key may allocate: nothing while the entry storage has room,
    // else the grown storage.
    std::size_t insert_bytes() const noexcept {
        const std::size_t capacity = entries_.values_container().capacity();
        return entries_.size() < capacity ? 0 : storage_bytes_for(capacity == 0 ? 1 : 2 * capacity);
    }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        note_storage();
    }
    void clear() noexcept;

    const PhpValue* find(const PhpArrayKey& key) const;
    PhpValue* find(const PhpArrayKey& key);
    // The value under the string key `bytes`, found without making a PhpString.
    const PhpValue* find_str(std::string_view bytes) const;
    PhpValue* find_str(std::string_view bytes);
    bool contains(const PhpArrayKey& key) const { return find(key) != nullptr; }

    // Replaces the value of an existing key in its position, else appends.
    void insert(PhpArrayKey key, PhpValue value);
    // The value under `key`, a null appended first when the key is absent.
    PhpValue& get_or_insert(PhpArrayKey key);
    // Appends under next_int_key(); false (and nothing stored) when there is none.
    bool push(PhpValue value);
    // Removes the key, keeping the order of the others. Whether it was there.
    bool erase(const PhpArrayKey& key);

    // The n-th entry in insertion order. REQUIRES: n < size().
    const Entry& entry_at(std::size_t n) const { return *entries_.nth(n); }
    PhpValue& value_at(std::size_t n) { return entries_.nth(n).value(); }

    // The largest integer key present, if any.
    std::optional<std::int64_t> max_int_key() const;
    // The largest integer key, but at least -1, plus one; none after PHP_INT_MAX.
    std::optional<std::int64_t> next_int_key() const;

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

private:
    // A bucket of the table: an entry index and a truncated hash.
    static constexpr std::size_t BUCKET_BYTES = 8;

    void note_key(const PhpArrayKey& key) noexcept {
        if (key.is_int() && !max_stale_ && (!max_int_key_ || key.as_int() > *max_int_key_)) max_int_key_ = key.as_int();
    }
    // Charges the run for the entry and bucket storage as it stands; a few compares
    // when nothing was reallocated.
    void note_storage() noexcept {
        const std::size_t capacity = entries_.values_container().capacity();
        const std::size_t buckets = entries_.bucket_count();
        if (capacity == counted_capacity_ && buckets == counted_buckets_) return;
        counted_capacity_ = capacity;
        counted_buckets_ = buckets;
        run_memory::recharge(charge_, run_memory::heap_block(capacity * sizeof(Entry)) +
                                          run_memory::heap_block(buckets * BUCKET_BYTES));
    }

    Storage entries_;
    // Valid unless max_stale_: removing the largest key defers the rescan to the next
    // question.
    mutable std::optional<std::int64_t> max_int_key_;
    mutable bool max_stale_ = false;
    run_memory::Charge charge_;
    std::size_t counted_capacity_ = 0;
    std::size_t counted_buckets_ = 0;
};

struct PhpArray::Rep : PhpArray::RepHeader {
    Rep() noexcept { run_memory::recharge(block, run_memory::heap_block(sizeof(Rep))); }
    Rep(const Rep&) = delete;
    Rep& operator=(const Rep&) = delete;
    ~Rep() { run_memory::release(block); }

    run_memory::Charge block;  // the block itself; the map charges its own storage
    ArrayMap map;
};

inline const ArrayMap& PhpArray::map() const noexcept {
    static const ArrayMap EMPTY;
    return rep_ ? static_cast<const Rep*>(rep_)->map : EMPTY;
}
inline std::size_t PhpArray::size() const noexcept { return map().size(); }

namespace detail {

template <class T>
struct ValueBox<T>::Cell : GcLink {
    Cell() = default;
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    ~Cell() { run_memory::release(charge); }

    T payload;
    // The cell, its map's nodes and buckets, and the names: counted when the payload is
    // boxed or copied, and for what is added in place through add_charge.
    run_memory::Charge charge;
};
template <class T>
T& ValueBox<T>::get() {
    if (!cell_) *this = ValueBox(T{});
    return cell_->payload;
}
template <class T>
void ValueBox<T>::add_charge(std::size_t bytes) noexcept {
    if (cell_) run_memory::recharge(cell_->charge, cell_->charge.bytes + bytes);
}
template <class T>
const T& ValueBox<T>::get() const noexcept {
    static const T EMPTY{};
    return cell_ ? cell_->payload : EMPTY;
}

extern template class ValueBox<PhpObject>;
extern template class ValueBox<PhpClosure>;

}  // namespace detail

inline const PhpObject& PhpValue::object() const noexcept { return std::get_if<6>(&v_)->get(); }
inline PhpObject& PhpValue::object() { return std::get_if<6>(&v_)->get(); }
inline const PhpClosure& PhpValue::closure() const noexcept { return std::get_if<7>(&v_)->get(); }
inline PhpClosure& PhpValue::closure() { return std::get_if<7>(&v_)->get(); }
inline void PhpValue::note_entry_added(std::string_view name) noexcept {
    if (auto* object = std::get_if<6>(&v_)) {
        object->add_charge(run_memory::name_entry(name.size()));
    } else if (auto* closure = std::get_if<7>(&v_)) {
        closure->add_charge(run_memory::name_entry(name.size()));
    }
}

}  // namespace php_vm::value

template <>
struct fmt::formatter<php_vm::value::VmError> : utils::DisplayFormatter {
    auto format(const php_vm::value::VmError& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
