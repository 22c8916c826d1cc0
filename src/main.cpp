// The scanner program. Until the command line exists it only reports what it is.
#include <cstdio>

#include "pcre2_utils/pcre2_utils.hpp"

int main() {
    std::printf("malvex %s\n", MALVEX_VERSION);
    std::printf("%s\n", pcre2_utils::version_line(pcre2_utils::pcre2_version_info()).c_str());
    return 0;
}
