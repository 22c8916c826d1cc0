#pragma once
// Sets or unsets an environment variable for the life of a scope and puts the old
// value (or its absence) back afterwards. Each change takes the process's environment
// snapshot (base/environment.hpp) again, as a program started then would, and a child
// process started meanwhile inherits the variable.
//
//   const support::EnvVar env("MALVEX_FLAGS_PATH", path.string());
//   support::EnvVar trace("MALVEX_STATE_TRACE", std::nullopt);  // unset
//   trace.set("1");

#include <optional>
#include <string>

namespace support {

class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    // std::nullopt unsets the variable.
    void set(const std::optional<std::string>& value);

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace support
