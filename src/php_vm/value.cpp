/*
 * Holds the storage side of the values: rendering errors, making, copying and freeing blocks, and
 * the writes that separate shared handles. Strings and arrays count their handles, and a write
 * through a shared one first builds a block of its own. Objects and closures are copied whole,
 * with a task list in place of recursion, and blocks that may hold further values are freed
 * through a queue for the same reason. Along the way, storage is charged to the run's memory and
 * longer loops to its work meter, whose answer is ignored here so that results stay complete.
 */
#include "php_vm/value.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "utils/text.hpp"

namespace php_vm::value {

std::string VmError::to_string() const {
    switch (kind) {
        case Kind::InstructionLimit: return fmt::format("instruction limit exceeded ({})", amount);
        case Kind::EvalDepthLimit: return fmt::format("eval depth limit exceeded ({})", amount);
        case Kind::StringSizeLimit: return fmt::format("string size limit exceeded ({} bytes)", amount);
        case Kind::ArraySizeLimit: return fmt::format("array size limit exceeded ({} entries)", amount);
        case Kind::MemoryLimit: return fmt::format("memory limit exceeded ({} bytes)", amount);
        case Kind::ParseError: return "parse error: " + message;
        case Kind::RuntimeError: return "runtime error: " + message;
        case Kind::TypeError: return "type error: " + message;
        case Kind::DivisionByZero: return "division by zero";
        case Kind::Timeout: return "wall-clock timeout exceeded";
    }
    // Reached only when `kind` holds a value outside the enumerators. The switch has no default,
    // so a compiler can warn when a new kind lacks its case.
    return "runtime error: " + message;
}

std::string VmError::debug() const {
    switch (kind) {
        case Kind::InstructionLimit: return fmt::format("InstructionLimit({})", amount);
        case Kind::EvalDepthLimit: return fmt::format("EvalDepthLimit({})", amount);
        case Kind::StringSizeLimit: return fmt::format("StringSizeLimit({})", amount);
        case Kind::ArraySizeLimit: return fmt::format("ArraySizeLimit({})", amount);
        case Kind::MemoryLimit: return fmt::format("MemoryLimit({})", amount);
        case Kind::ParseError: return "ParseError(" + utils::quoted(message) + ")";
        case Kind::RuntimeError: return "RuntimeError(" + utils::quoted(message) + ")";
        case Kind::TypeError: return "TypeError(" + utils::quoted(message) + ")";
        case Kind::DivisionByZero: return "DivisionByZero";
        case Kind::Timeout: return "Timeout";
    }
    return "RuntimeError(" + utils::quoted(message) + ")";
}

}  // namespace php_vm::value

namespace php_vm::value {

namespace detail {

namespace {

// Blocks whose last owner went, waiting to be freed. Freeing one may queue more; only
// the outermost dispose() call frees, so the native stack stays flat.
struct Reaper {
    GcLink* pending = nullptr;
    bool draining = false;
};
// One list per thread, constant-initialized and without a destructor, so it is usable as long as
// the thread's storage exists.
constinit thread_local Reaper reaper;

}  // namespace

// Destroying a block runs the destructors of the values in it, which may call dispose() again.
// Those inner calls see `draining` set, push their block and return, and the loop of the outermost
// call picks it up. For an array nested three deep the loop runs three times, with the stack no
// deeper than for one.
void dispose(GcLink* block) noexcept {
    block->next_dead = reaper.pending;
    reaper.pending = block;
    if (reaper.draining) return;
    reaper.draining = true;
    while (GcLink* next = reaper.pending) {
        // The link is read before destroy(), which frees the block that holds it.
        reaper.pending = next->next_dead;
        next->destroy(next);
    }
    reaper.draining = false;
}

namespace {

using ValueMap = std::unordered_map<std::string, PhpValue>;

// A nested object or closure still to copy, and the slot its copy goes to.
struct CloneTask {
    PhpValue* dest;
    const PhpValue* src;
};

template <class T>
ValueBox<T> new_box() {
    auto* cell = new typename ValueBox<T>::Cell();
    // GcLink has no virtual destructor, so the block carries a function that knows its real type.
    // dispose() calls it without a check, so it must be set before the box can be destroyed.
    cell->destroy = [](GcLink* link) noexcept { delete static_cast<typename ValueBox<T>::Cell*>(link); };
    return ValueBox<T>(cell);
}

// Copies the map with a null in place of each nested object or closure, queued for
// its own copy: objects nest without bound, so their copy must not recurse.
void copy_map_shallow(const ValueMap& from, ValueMap& to, std::vector<CloneTask>& tasks) {
    (void)run_work::charge_entries(from.size());
    to.reserve(from.size());
    for (const auto& [name, v] : from) {
        if (v.is_object() || v.is_closure()) {
            auto [it, inserted] = to.emplace(name, PhpValue());
            // The slot's address stays good while more names are added: an unordered_map never
            // moves its nodes, even on a rehash. Moving the box later moves only its cell pointer.
            tasks.push_back({&it->second, &v});
        } else {
            to.emplace(name, v);
        }
    }
}

ValueBox<PhpObject> copy_shallow(const PhpObject& src, std::vector<CloneTask>& tasks) {
    auto box = new_box<PhpObject>();
    box.get().class_name = src.class_name;
    copy_map_shallow(src.properties, box.get().properties, tasks);
    // Comes after the map is filled, because the footprint is measured from the names present now.
    box.charge_payload();
    return box;
}

ValueBox<PhpClosure> copy_shallow(const PhpClosure& src, std::vector<CloneTask>& tasks) {
    auto box = new_box<PhpClosure>();
    box.get().params = src.params;
    box.get().body = src.body;
    copy_map_shallow(src.captured, box.get().captured, tasks);
    box.get().references = src.references;
    box.charge_payload();
    return box;
}

// Counts the names only. The strings, arrays and boxes among the values carry charges of their
// own, and adding them here would count them twice.
std::size_t names_footprint(const ValueMap& map) noexcept {
    std::size_t bytes = 0;
    for (const auto& [name, v] : map) bytes += run_memory::name_entry(name.size());
    return bytes;
}
std::size_t payload_footprint(const PhpObject& object) noexcept {
    return run_memory::string_heap(object.class_name.capacity()) + names_footprint(object.properties);
}
std::size_t payload_footprint(const PhpClosure& closure) noexcept {
    std::size_t bytes = names_footprint(closure.captured);
    for (const auto& reference : closure.references) bytes += run_memory::name_entry(reference.name.size());
    return bytes;
}

// Works off the nested copies, last queued first. Each shallow copy may queue its own children, so
// for an object holding an object that holds a third, the caller copies the outermost and this
// loop runs twice. Sources must stay unchanged until the list is empty, since the tasks point into
// them.
void run_clone_tasks(std::vector<CloneTask>& tasks) {
    while (!tasks.empty()) {
        // Taken by value: the copy below pushes onto `tasks`, which may reallocate and would leave
        // a reference dangling.
        const CloneTask task = tasks.back();
        tasks.pop_back();
        if (task.src->is_object()) {
            *task.dest = PhpValue(PhpValue::Variant(std::in_place_index<6>, copy_shallow(task.src->object(), tasks)));
        } else {
            *task.dest = PhpValue(PhpValue::Variant(std::in_place_index<7>, copy_shallow(task.src->closure(), tasks)));
        }
    }
}

}  // namespace

template <class T>
ValueBox<T>::ValueBox(T payload) : ValueBox(new_box<T>()) {
    get() = std::move(payload);
    charge_payload();
}

template <class T>
void ValueBox<T>::charge_payload() noexcept {
    // recharge() takes the new total, not a difference, so this replaces whatever add_charge() had
    // added before. A moved-from box has no cell and nothing to charge.
    if (cell_) run_memory::recharge(cell_->charge, run_memory::heap_block(sizeof(Cell)) + payload_footprint(cell_->payload));
}

template <class T>
ValueBox<T>::ValueBox(const ValueBox& other) : cell_(nullptr) {
    // The copy is built in a local box, so if an allocation throws, that box frees the part
    // already made. A moved-from source reads as an empty payload, and its copy gets a real, empty
    // cell.
    std::vector<CloneTask> tasks;
    ValueBox copy = copy_shallow(other.get(), tasks);
    run_clone_tasks(tasks);
    cell_ = std::exchange(copy.cell_, nullptr);
}

// The header declares these two instantiations extern, so other sources link to the ones made
// here. Another payload type would need its own line, plus copy_shallow and payload_footprint
// overloads.
template class ValueBox<PhpObject>;
template class ValueBox<PhpClosure>;

}  // namespace detail

// Byte comparisons

namespace {

// The first window of a comparison, and the largest: windows double from the first,
// so that the bytes charged are at most twice those compared (memcmp does not say
// where two strings differ), and a charge comes at least once per meter check.
constexpr std::size_t COMPARE_FIRST_WINDOW = 64;
constexpr std::size_t COMPARE_MAX_WINDOW = run_work::UNITS_PER_CHECK;

}  // namespace

int compare_bytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t window = COMPARE_FIRST_WINDOW;
    // `at` advances by the old window before it doubles. With 200 common bytes the windows are 64,
    // 128 and 8; a difference at byte 100 ends the loop after the second, with 192 bytes charged.
    for (std::size_t at = 0; at < common; at += window, window = std::min(2 * window, COMPARE_MAX_WINDOW)) {
        const std::size_t n = std::min(window, common - at);
        const int order = std::memcmp(a.data() + at, b.data() + at, n);
        (void)run_work::charge(n);
        if (order != 0) return order;
    }
    // The common part is equal, so the length decides: "ab" sorts before "abc".
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// PhpString

PhpString::PhpString(std::string bytes) : rep_(new Rep(std::move(bytes))) {}

PhpString PhpString::from_latin1(std::string_view bytes) {
    (void)charge_bytes(bytes.size());
    // Of the two copies a caller might expect, only this one happens: the handle takes the
    // temporary's buffer over.
    return PhpString(std::string(bytes));
}

PhpString PhpString::empty() { return cached_strings().empty; }

PhpString PhpString::concat(const PhpString& a, const PhpString& b) {
    (void)charge_bytes(a.size() + b.size());
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.bytes());
    out.append(b.bytes());
    return PhpString(std::move(out));
}

// The charge is not measured again after the caller writes through the returned reference, which
// is why growth belongs in append().
std::string& PhpString::as_mut_vec() {
    if (!rep_) {
        rep_ = new Rep(std::string());
    } else if (rep_->refs > 1) {
        (void)charge_bytes(rep_->bytes.size());
        // Allocated before the count drops, so a failed allocation leaves this handle and the
        // others as they were. The old count was above one and cannot reach zero here.
        Rep* own = new Rep(rep_->bytes);
        --rep_->refs;
        rep_ = own;
    }
    return rep_->bytes;
}

void PhpString::append(std::string_view more) {
    (void)charge_bytes(more.size());
    if (rep_ == nullptr || rep_->refs > 1) {
        (void)charge_bytes(size());
        // A copy of its own, made once at the combined length.
        std::string own;
        // A handle without storage comes this way too, with size() zero. `more` may view this
        // string's own bytes: they are copied before the assignment lets the old block go.
        own.reserve(size() + more.size());
        own.append(bytes()).append(more);
        *this = PhpString(std::move(own));
        return;
    }
    rep_->bytes.append(more);
    // The append may have reallocated, and the charge follows the capacity, not the length.
    rep_->note_size();
}

std::string PhpString::into_bytes() && {
    if (!rep_) return {};
    if (rep_->refs > 1) (void)charge_bytes(rep_->bytes.size());
    std::string out = rep_->refs == 1 ? std::move(rep_->bytes) : rep_->bytes;
    // Must follow the line above: for a sole handle this deletes the block the bytes were taken
    // from.
    release();
    return out;
}

std::string PhpString::to_string_lossy() const {
    (void)charge_bytes(size());
    return utils::decode_utf8_lossy(bytes());
}

// Charged for two passes, the scan and the copy, even if the scan finds nothing and the copy is
// skipped. The doubled figure is what meets the unmetered limit: 200 bytes count as 400 and are
// charged.
PhpString PhpString::to_ascii_lowercase() const {
    const std::string_view b = bytes();
    (void)charge_bytes(2 * b.size());
    // Nothing to lower: the same bytes serve, shared.
    if (std::none_of(b.begin(), b.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return *this;
    return PhpString(utils::to_ascii_lowercase(b));
}

std::string PhpString::debug() const { return "PhpString(" + utils::quoted(to_string_lossy()) + ")"; }

// PhpArray

PhpArray::Rep* PhpArray::new_rep(ArrayMap map) {
    auto* rep = new Rep();
    // Set here for every array block, since release() hands the block to dispose() as a bare
    // GcLink.
    rep->destroy = [](detail::GcLink* link) noexcept { delete static_cast<Rep*>(link); };
    rep->map = std::move(map);
    return rep;
}

PhpArray::PhpArray() : rep_(new_rep({})) {}

PhpArray::PhpArray(ArrayMap map) : rep_(new_rep(std::move(map))) {}

ArrayMap& PhpArray::as_mut_map() {
    if (!rep_) {
        rep_ = new_rep({});
    } else if (rep_->refs > 1) {
        // Copying the map shares nested strings and arrays by count, so only this level is
        // duplicated. As with strings, the count drops only after the copy has succeeded.
        Rep* own = new_rep(static_cast<const Rep*>(rep_)->map);
        --rep_->refs;
        rep_ = own;
    }
    return static_cast<Rep*>(rep_)->map;
}

// ArrayMap

// A copy costs an entry's work per entry (the values are shared, not copied).
ArrayMap::ArrayMap(const ArrayMap& other)
    : entries_(other.entries_), max_int_key_(other.max_int_key_), max_stale_(other.max_stale_) {
    (void)run_work::charge_entries(other.size());
    // The source's charge is not copied: this map has storage of its own, and its counters start
    // at zero, so any storage present is measured.
    note_storage();
}

ArrayMap& ArrayMap::operator=(const ArrayMap& other) {
    if (this != &other) {
        (void)run_work::charge_entries(other.size());
        entries_ = other.entries_;
        max_int_key_ = other.max_int_key_;
        max_stale_ = other.max_stale_;
        note_storage();
    }
    return *this;
}

ArrayMap& ArrayMap::operator=(ArrayMap&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        max_int_key_ = other.max_int_key_;
        max_stale_ = other.max_stale_;
        // The old storage is gone, so its charge is refunded before the field is overwritten. The
        // source's charge and counters are then taken and zeroed together, so the same storage is
        // never refunded twice.
        run_memory::release(charge_);
        charge_ = std::exchange(other.charge_, run_memory::Charge{});
        counted_capacity_ = std::exchange(other.counted_capacity_, 0);
        counted_buckets_ = std::exchange(other.counted_buckets_, 0);
    }
    return *this;
}

void ArrayMap::clear() noexcept {
    // The entry vector keeps its capacity when cleared, so the charge stays as it is.
    entries_.clear();
    max_int_key_.reset();
    max_stale_ = false;
}

const PhpValue* ArrayMap::find(const PhpArrayKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

PhpValue* ArrayMap::find(const PhpArrayKey& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it.value();
}

const PhpValue* ArrayMap::find_str(std::string_view bytes) const {
    // Looks up by the bytes alone: a string key hashes through the same function, so the hashes
    // agree. An integer key never matches, so "1" does not find the key 1.
    auto it = entries_.find(bytes);
    return it == entries_.end() ? nullptr : &it->second;
}

PhpValue* ArrayMap::find_str(std::string_view bytes) {
    auto it = entries_.find(bytes);
    return it == entries_.end() ? nullptr : &it.value();
}

void ArrayMap::insert(PhpArrayKey key, PhpValue value) {
    auto [it, inserted] = entries_.insert_or_assign(std::move(key), std::move(value));
    // Replacing a value changes neither the keys nor the storage, so both notes are needed for a
    // new key only.
    if (inserted) {
        note_key(it->first);
        note_storage();
    }
}

PhpValue& ArrayMap::get_or_insert(PhpArrayKey key) {
    auto [it, inserted] = entries_.try_emplace(std::move(key));
    if (inserted) {
        note_key(it->first);
        note_storage();
    }
    return it.value();
}

bool ArrayMap::push(PhpValue value) {
    const auto key = next_int_key();
    if (!key) return false;
    entries_.emplace(PhpArrayKey(*key), std::move(value));
    // next_int_key() has just cleared `max_stale_`, and its key lies above every integer key
    // present, so the emplace cannot meet a duplicate and the new key is the largest.
    max_int_key_ = *key;
    note_storage();
    return true;
}

bool ArrayMap::erase(const PhpArrayKey& key) {
    if (entries_.erase(key) == 0) return false;
    // Removing any other key leaves the largest one right. With keys 0, 3 and 7, erasing 3 changes
    // nothing here, while erasing 7 marks the cache stale.
    if (key.is_int() && max_int_key_ && key.as_int() == *max_int_key_) max_stale_ = true;
    return true;
}

std::optional<std::int64_t> ArrayMap::max_int_key() const {
    // Erasing several largest keys in a row costs one scan, at the next question. After 7 goes
    // from 0, 3 and 7, the scan finds 3; with no integer key left the answer stays empty.
    if (max_stale_) {
        (void)run_work::charge_entries(entries_.size());
        max_int_key_.reset();
        for (const auto& [key, value] : entries_) {
            if (key.is_int() && (!max_int_key_ || key.as_int() > *max_int_key_)) max_int_key_ = key.as_int();
        }
        max_stale_ = false;
    }
    return max_int_key_;
}

std::optional<std::int64_t> ArrayMap::next_int_key() const { return checked_int::next_array_key(max_int_key()); }

// PhpValue

PhpValue::PhpValue(PhpObject o) : v_(std::in_place_index<6>, detail::ValueBox<PhpObject>(std::move(o))) {}

// Defined outside the class because PhpClosure is still incomplete where PhpValue is declared.
// Index 7 must match the place of Closure in Kind, since kind() is a cast of the index.
PhpValue::PhpValue(PhpClosure c) : v_(std::in_place_index<7>, detail::ValueBox<PhpClosure>(std::move(c))) {}

}  // namespace php_vm::value
