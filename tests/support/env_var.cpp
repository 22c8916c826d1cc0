#include "support/env_var.hpp"

#include <stdlib.h>

#include <cstdlib>

#include "base/environment.hpp"

namespace support {

EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
}

EnvVar::~EnvVar() { set(old_); }

void EnvVar::set(const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name_, value->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
    // The code under test reads the snapshot a program takes at its start: take it
    // again, as a program started now would.
    environment::install(environment::Snapshot::capture());
}

}  // namespace support
