// The libFuzzer entry points of one harness, chosen with MALVEX_FUZZ_HARNESS.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.hpp"
#include "base/logging.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"

#ifndef MALVEX_FUZZ_HARNESS
#error "MALVEX_FUZZ_HARNESS names the harness function"
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Log lines of rejected inputs would cost more than the parsing.
    logging::set_filter("off");
    // The sandbox's library finds its decoders as in the programs.
    deobfuscator::helpers::safe_exec::install_into_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::MALVEX_FUZZ_HARNESS(data, size);
}
