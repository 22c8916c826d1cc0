#include "deobfuscator/goto.hpp"

namespace deobfuscator::goto_ {

std::string unwrap_goto_in_functions(std::string_view text) { return std::string(text); }

}  // namespace deobfuscator::goto_
