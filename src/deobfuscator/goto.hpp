#pragma once
// deobfuscator::goto_ (the module `deobfuscator::goto`; `goto` is a C++ keyword): the
// rewriting of goto-and-label spaghetti inside PHP function bodies into linear code.
//
// The rewriter is not part of this build yet: every text comes back unchanged, which
// callers treat as "no unwrapping".
//
// Pure and thread-safe.

#include <string>
#include <string_view>

namespace deobfuscator::goto_ {

// The text with the goto and label code of its function bodies made linear; texts
// over 2,000,000 bytes or with fewer than three "goto " come back unchanged.
std::string unwrap_goto_in_functions(std::string_view text);

}  // namespace deobfuscator::goto_
