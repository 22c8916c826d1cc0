#pragma once
// php_vm::run_memory: the byte budget of the sandbox run on this thread. Every block
// of storage a run holds is charged to it while it lives: the bytes of strings, the
// entries of arrays, objects and closures (value.hpp charges these as they are made,
// grown and freed), the variable and constant tables, captured code, output and the
// trees of code the run evaluates (the evaluator charges those). A block shared
// copy-on-write is one block, charged once.
//
//   run_memory::RunBudget budget(10 * 1024 * 1024);   // the run on this thread
//   if (!run_memory::allow(n)) return not_handled;     // before making n bytes
//   ... build ...
//   if (budget.exhausted()) return memory_limit_error;
//
// Builders ask before they allocate (allow): a refusal ends the run, since the
// budget is then exhausted for good, and the evaluator turns that into the
// memory-limit error at its next step. Storage made without asking (a value the
// library returns) is charged when it is made; passing the limit that way exhausts
// the budget too, so a run passes its limit by no more than the one value, or the one
// call's result, that took it there.
//
// Threads: a budget belongs to the thread that made it and is charged by the values
// made on that thread (values never cross threads). Budgets nest: the newest one is
// the thread's current budget until it ends. A block remembers the budget it was
// charged to and is refunded only there; a block that outlives its run costs no later
// run anything.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace php_vm::run_memory {

// The charge of one block: its bytes, and the budget they went to (0: none).
struct Charge {
    std::size_t bytes = 0;
    std::uint64_t budget = 0;
};

inline void recharge(Charge& charge, std::size_t bytes) noexcept;
inline void release(Charge& charge) noexcept;

// What a heap block for `bytes` costs: the allocator rounds to 16 bytes and keeps a
// header of 8 (glibc), and never makes a block under 32 bytes.
constexpr std::size_t heap_block(std::size_t bytes) noexcept {
    if (bytes == 0) return 0;
    const std::size_t chunk = (bytes + 8 + 15) & ~std::size_t{15};
    return chunk < 32 ? 32 : chunk;
}
// The heap bytes of a std::string of this capacity (nothing while the text fits the
// string itself).
constexpr std::size_t string_heap(std::size_t capacity) noexcept {
    constexpr std::size_t INLINE_CAPACITY = 15;
    return capacity > INLINE_CAPACITY ? heap_block(capacity + 1) : 0;
}
// A node of a name-keyed hash table (next pointer, cached hash, a std::string key and
// a 16-byte value) with its share of buckets, and the name's own heap bytes.
constexpr std::size_t NAME_NODE = 80 + 16;
constexpr std::size_t name_entry(std::size_t name_size) noexcept { return NAME_NODE + string_heap(name_size); }

// The budget of one run. Made when the run starts and gone when it ends, on every
// way out. Neither copied nor moved: the thread refers to it.
class RunBudget {
public:
    explicit RunBudget(std::size_t limit_bytes) noexcept;
    ~RunBudget();
    RunBudget(const RunBudget&) = delete;
    RunBudget& operator=(const RunBudget&) = delete;

    std::size_t limit() const noexcept { return limit_; }
    // Tells this run from every other, earlier or later, of the process.
    std::uint64_t id() const noexcept { return id_; }
    // The bytes charged now.
    std::size_t held() const noexcept { return held_; }
    // Whether the run passed its limit or was refused storage: sticky until the end.
    bool exhausted() const noexcept { return exhausted_; }
    // How many more bytes fit: none once exhausted.
    std::size_t room() const noexcept { return exhausted_ ? 0 : limit_ - held_; }
    // Whether `bytes` more fit beside what is held; a refusal exhausts the budget.
    bool allow(std::size_t bytes) noexcept {
        if (!exhausted_ && bytes <= limit_ - held_) return true;
        exhausted_ = true;
        return false;
    }

private:
    friend void recharge(Charge& charge, std::size_t bytes) noexcept;
    friend void release(Charge& charge) noexcept;

    std::size_t limit_;
    std::size_t held_ = 0;
    std::uint64_t id_;
    bool exhausted_ = false;
    RunBudget* outer_;  // the budget that was current before this one
};

namespace detail {
// The thread's current budget, or null outside any run.
extern constinit thread_local RunBudget* current;
}  // namespace detail

inline RunBudget* current() noexcept { return detail::current; }

// Whether the thread's run may take `bytes` more: always outside a run. A refusal
// exhausts the run's budget.
inline bool allow(std::size_t bytes) noexcept {
    RunBudget* budget = detail::current;
    return budget == nullptr || budget->allow(bytes);
}
// How many more bytes the thread's run may take (no bound outside a run).
inline std::size_t room() noexcept {
    const RunBudget* budget = detail::current;
    return budget == nullptr ? SIZE_MAX : budget->room();
}
// Whether the thread's run is out of memory (never outside a run).
inline bool exhausted() noexcept {
    const RunBudget* budget = detail::current;
    return budget != nullptr && budget->exhausted();
}

// Makes `bytes` the charge of a block: the difference goes to the current budget when
// the block was charged there, the whole to it otherwise (a block from another run, or
// from none). Outside a run only the size is kept. Passing the limit exhausts.
inline void recharge(Charge& charge, std::size_t bytes) noexcept {
    RunBudget* budget = detail::current;
    if (budget == nullptr) {
        charge = Charge{bytes, 0};
        return;
    }
    if (charge.budget == budget->id_) {
        budget->held_ = budget->held_ - charge.bytes + bytes;
    } else {
        budget->held_ += bytes;
        charge.budget = budget->id_;
    }
    charge.bytes = bytes;
    if (budget->held_ > budget->limit_) budget->exhausted_ = true;
}
// Gives a block's charge back to its budget, when that is the current one, and
// clears it.
inline void release(Charge& charge) noexcept {
    RunBudget* budget = detail::current;
    if (budget != nullptr && charge.budget == budget->id_) budget->held_ -= charge.bytes;
    charge = Charge{};
}

// Bytes held on behalf of a container that counts itself: charged through set and
// add, refunded when it goes. A copy holds nothing (its owner charges what it holds);
// a move takes the charge along.
class Held {
public:
    Held() noexcept = default;
    Held(const Held&) noexcept {}
    Held& operator=(const Held&) noexcept { return *this; }
    Held(Held&& other) noexcept : charge_(std::exchange(other.charge_, Charge{})) {}
    Held& operator=(Held&& other) noexcept {
        if (this != &other) {
            release(charge_);
            charge_ = std::exchange(other.charge_, Charge{});
        }
        return *this;
    }
    ~Held() { release(charge_); }

    std::size_t bytes() const noexcept { return charge_.bytes; }
    void set(std::size_t bytes) noexcept { recharge(charge_, bytes); }
    void add(std::size_t bytes) noexcept { recharge(charge_, charge_.bytes + bytes); }
    void remove(std::size_t bytes) noexcept { recharge(charge_, charge_.bytes > bytes ? charge_.bytes - bytes : 0); }
    // The charge, handed to an owner that gives it back itself (release).
    Charge take() noexcept { return std::exchange(charge_, Charge{}); }

private:
    Charge charge_;
};

}  // namespace php_vm::run_memory
