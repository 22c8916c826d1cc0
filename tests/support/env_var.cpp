#include "support/env_var.hpp"

#include <stdlib.h>

#include <cstdlib>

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
}

}  // namespace support
