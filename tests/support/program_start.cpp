// Every test, benchmark and seed writer starts as the programs do: the sandbox's
// library finds its safe decoders before the first case runs. This file is part of
// the support objects, which every such program links whole.

#include "deobfuscator/helpers/safe_exec.hpp"

namespace support {
namespace {

[[maybe_unused]] const bool SAFE_DECODERS_INSTALLED = [] {
    deobfuscator::helpers::safe_exec::install_into_library();
    return true;
}();

}  // namespace
}  // namespace support
