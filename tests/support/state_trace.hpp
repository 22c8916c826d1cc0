#pragma once
// Gives the process-wide state tracker settings of the test's choosing for the life
// of a scope; afterwards it traces nothing, as in a process without MALVEX_STATE_TRACE.
//
//   const support::StateTrace trace({.enabled = true, .output_dir = dir.path()});

#include <utility>

#include "base/state_tracker.hpp"

namespace support {

class StateTrace {
public:
    explicit StateTrace(state_tracker::Settings settings) { set(std::move(settings)); }
    ~StateTrace() { state_tracker::configure({}); }
    StateTrace(const StateTrace&) = delete;
    StateTrace& operator=(const StateTrace&) = delete;

    void set(state_tracker::Settings settings) const { state_tracker::configure(std::move(settings)); }
};

}  // namespace support
