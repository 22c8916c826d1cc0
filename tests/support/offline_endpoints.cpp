#include "support/offline_endpoints.hpp"

#include <cstdlib>
#include <string>

#include "base/environment.hpp"

namespace support {
namespace {

// Before any test runs; a variable the caller set is kept, and a test that needs
// one unset says so itself (support::EnvVar).
const bool offline_endpoints_set = [] {
    for (const std::string_view name : OFFLINE_ENDPOINT_VARIABLES) {
        ::setenv(std::string(name).c_str(), std::string(OFFLINE_ENDPOINT).c_str(), 0);
    }
    environment::install(environment::Snapshot::capture());
    return true;
}();

}  // namespace
}  // namespace support
