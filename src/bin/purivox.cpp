// The cleaner program. Until its command line exists it only reports what it is.
#include <cstdio>

int main() {
    std::printf("purivox %s\n", MALVEX_VERSION);
    return 0;
}
