/*
 * Copies the listed environment variables into an array of optional strings and publishes one such
 * snapshot process-wide. Lookups by text first search VARIABLES for the Var, which then indexes
 * the array. Both install and process add snapshots to a shared list under a mutex, then switch an
 * atomic pointer that readers load without locking.
 */
#include "base/environment.hpp"

#include <atomic>
#include <cstdlib>
#include <forward_list>
#include <mutex>
#include <utility>

namespace environment {

namespace {

constexpr bool in_order() {
    for (std::size_t i = 0; i < COUNT; ++i) {
        if (static_cast<std::size_t>(VARIABLES[i].var) != i) return false;
    }
    return true;
}
// get and name_of index by the enum's value, so two swapped lines would make name_of return the
// wrong name.
static_assert(in_order(), "VARIABLES lists the variables in the order of Var");

struct Installed {
    std::mutex mutex;
    // Every installed snapshot is kept, so that one a caller still reads stays valid.
    std::forward_list<Snapshot> kept;
    std::atomic<const Snapshot*> current{nullptr};
};

Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

std::optional<Var> var_named(std::string_view name) {
    for (const auto& v : VARIABLES) {
        if (v.name == name) return v.var;
    }
    return std::nullopt;
}

Snapshot Snapshot::capture() {
    Snapshot snapshot;
    for (const auto& v : VARIABLES) {
        // A variable set to nothing is stored as an empty string, distinct from an unset one,
        // which stays nullopt.
        if (const char* value = std::getenv(std::string(v.name).c_str())) snapshot.set(v.var, std::string(value));
    }
    return snapshot;
}

const char* Snapshot::c_str(Var var) const {
    const auto& value = get(var);
    return value ? value->c_str() : nullptr;
}

const char* Snapshot::c_str(std::string_view name) const {
    const auto var = var_named(name);
    return var ? c_str(*var) : nullptr;
}

std::optional<std::string> Snapshot::lookup(std::string_view name) const {
    const auto var = var_named(name);
    if (!var) return std::nullopt;
    return get(*var);
}

Snapshot& Snapshot::set(Var var, std::optional<std::string> value) {
    values[static_cast<std::size_t>(var)] = std::move(value);
    return *this;
}

const Snapshot& process() {
    Installed& state = installed();
    if (const Snapshot* current = state.current.load(std::memory_order_acquire)) return *current;
    const std::lock_guard lock(state.mutex);
    // Checked again under the lock: another thread may have published since the first load, and
    // capturing now would replace its snapshot.
    if (const Snapshot* current = state.current.load(std::memory_order_acquire)) return *current;
    state.kept.push_front(Snapshot::capture());
    state.current.store(&state.kept.front(), std::memory_order_release);
    return state.kept.front();
}

void install(Snapshot snapshot) {
    Installed& state = installed();
    const std::lock_guard lock(state.mutex);
    state.kept.push_front(std::move(snapshot));
    // Stored last, with release order, so a reader that sees the pointer also sees the finished
    // snapshot.
    state.current.store(&state.kept.front(), std::memory_order_release);
}

}  // namespace environment
