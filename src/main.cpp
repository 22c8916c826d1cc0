// The scanner program. Until the command line exists it only reports what it is.
#include <cstdio>

#include "allocator_runtime.hpp"
#include "diagnostic_allocator.hpp"
#include "pcre2_utils/pcre2_utils.hpp"

int main() {
    allocator_runtime::configure_mallopt();
    // Before anything can exhaust the memory budget: its report takes a backtrace
    // and must not have to load the unwinder then.
    diagnostic_allocator::warm_up_unwinder();

    std::printf("malvex %s\n", MALVEX_VERSION);
    std::printf("%s\n", pcre2_utils::version_line(pcre2_utils::pcre2_version_info()).c_str());
    return 0;
}
