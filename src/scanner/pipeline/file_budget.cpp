/*
 * Turns a memory limit into a budget for file scans and counts what the scans in progress hold
 * against it in one shared atomic total. A reservation adds its cost to that total, at once if
 * nobody queues and there is room, otherwise after waiting its turn by ticket. Destroying or
 * overwriting the Reservation subtracts the cost and wakes the queue.
 */
#include "scanner/pipeline/file_budget.hpp"

#include <algorithm>
#include <utility>

namespace scanner::file_budget {

std::uint64_t in_flight_budget(std::uint64_t memory_limit) {
    if (memory_limit == UNLIMITED) return UNLIMITED;
    return memory_limit / IN_FLIGHT_SHARE;
}

std::uint64_t largest_scannable(std::uint64_t memory_limit) {
    if (memory_limit == UNLIMITED) return UNLIMITED;
    // Rounding down keeps the cost of an accepted size within the budget: a limit of 4800 gives a
    // budget of 2400 and at most 100 bytes, which cost exactly 2400.
    return in_flight_budget(memory_limit) / SCAN_COST_FACTOR;
}

std::uint64_t scan_cost(std::uint64_t content_bytes) {
    std::uint64_t cost = 0;
    if (__builtin_mul_overflow(content_bytes, SCAN_COST_FACTOR, &cost)) return UNLIMITED;
    return cost;
}

std::uint64_t kept_buffer_bytes(std::uint64_t memory_limit, std::uint64_t threads, std::uint64_t buffers,
                                std::uint64_t usual) {
    if (memory_limit == UNLIMITED) return usual;
    // Zero counts are taken as one, so the division below never divides by zero through them.
    const std::uint64_t kept = std::max<std::uint64_t>(threads, 1) * std::max<std::uint64_t>(buffers, 1);
    return std::min(usual, memory_limit / KEPT_SHARE / kept);
}

Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Gives back the bytes held so far before taking over the other's; extend relies on this.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Reservation::~Reservation() { release(); }

void Reservation::release() noexcept {
    if (owner_ != nullptr) owner_->release(bytes_);
    owner_ = nullptr;
    bytes_ = 0;
}

InFlight& InFlight::process() {
    static InFlight instance;
    return instance;
}

bool InFlight::try_take(std::uint64_t cost, std::uint64_t budget) {
    std::uint64_t held = reserved_.load();
    // The first test keeps the subtraction from wrapping. A failed exchange reloads `held`, so
    // room is judged afresh each round.
    do {
        // Callers may judge by different limits, so `held` can exceed this one's.
        if (held > budget || cost > budget - held) return false;
    } while (!reserved_.compare_exchange_weak(held, held + cost));
    return true;
}

std::optional<Reservation> InFlight::reserve(std::uint64_t content_bytes, std::uint64_t memory_limit) {
    if (memory_limit == UNLIMITED) return Reservation{};
    if (content_bytes > largest_scannable(memory_limit)) return std::nullopt;
    const std::uint64_t cost = scan_cost(content_bytes);
    const std::uint64_t budget = in_flight_budget(memory_limit);
    if (waiting_.load() == 0 && try_take(cost, budget)) return Reservation(this, cost);

    std::unique_lock lock(mutex_);
    waiting_.fetch_add(1);
    const std::uint64_t ticket = next_ticket_++;
    // The ticket is tested first, so only the call at the head of the queue can take bytes here.
    freed_.wait(lock, [&] { return ticket == serving_ && try_take(cost, budget); });
    ++serving_;
    waiting_.fetch_sub(1);
    lock.unlock();
    // The next in line may fit beside this one.
    freed_.notify_all();
    return Reservation(this, cost);
}

bool InFlight::extend(Reservation& held, std::uint64_t content_bytes, std::uint64_t memory_limit) {
    if (memory_limit == UNLIMITED) return true;
    if (content_bytes > largest_scannable(memory_limit)) return false;
    const std::uint64_t cost = scan_cost(content_bytes);
    const std::uint64_t own = held.owner_ == this ? held.bytes_ : 0;
    if (cost <= own) return true;
    // Only the difference is taken: growing from 100 to 150 content bytes raises 2400 to 3600, so
    // 1200 more.
    if (own != 0 && waiting_.load() == 0 && try_take(cost - own, in_flight_budget(memory_limit))) {
        held.bytes_ = cost;
        return true;
    }
    held = Reservation{};
    // Never empty, since reserve repeats the size check already passed above.
    held = *reserve(content_bytes, memory_limit);
    return true;
}

void InFlight::release(std::uint64_t bytes) noexcept {
    reserved_.fetch_sub(bytes);
    // A waiter counts itself before it tests for room, so either it sees these bytes
    // free or this sees it waiting. The lock orders the wake-up after its wait began.
    if (waiting_.load() != 0) {
        { const std::lock_guard lock(mutex_); }
        freed_.notify_all();
    }
}

}  // namespace scanner::file_budget
