#pragma once
// Whether a compiled signature matches a subject, as the scanner's group checks run it;
// a matcher error fails the calling test and counts as no match.

#include <string_view>

#include "signatures/compiler.hpp"

namespace support {

bool matches(const signatures::compiler::CompiledSignature& signature, std::string_view subject);

}  // namespace support
