#pragma once
// The library's regular-expression functions (regex.cpp). They run on the general engine
// (regex_engine.hpp), never on PCRE2, and answer PHP values or the not-handled marker.
//
//   builtin_preg_match(args)                     // ['/(a)(b)?/', 'a'] -> ['a', 'a', '']
//   builtin_preg_split(args)                     // ['/,/', 'a,b,c', 1] -> ['a', 'bc']
//   builtin_eregi_replace(args)                  // ['A', 'x', 'aA'] -> 'xx'
//
// Text: a pattern and a subject that are both valid UTF-8 are matched as UTF-8 text
// (Unicode classes and case folding); otherwise both are matched byte by byte, so a
// binary subject comes back with its very bytes.
//
// Limits: an expired deadline answers not handled, whether found at the start or
// while matching, and so does a run that has stopped on its work (run_work.hpp: every
// search, and every byte and entry of an answer, is charged to it); an answer that would pass the run's limits (vm_builtin_limits(): the
// entries of an answer's arrays together, the bytes of its strings together) is not
// handled either, and is refused before it is built.
//
// Thread-safe as the library is: compiled patterns come from the thread's own cache.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// The first match of a0 (a pattern literal) in a1 as an array of the whole match and
// every group (the empty string for a group that took no part); 0 without a match;
// false with fewer than two arguments or a pattern that does not compile.
BuiltinResult builtin_preg_match(Args args);

// a1 cut at the matches of a0; a limit a2 of 1 or more keeps that many pieces and
// joins the rest, without the separators, into one more.
BuiltinResult builtin_preg_split(Args args);

// a2 with every match of the bare pattern a0 replaced by a1 ($n, ${n}, $name, ${name}
// refer to groups, $$ is a dollar sign); the dot does not match a line feed. The
// eregi form is caseless.
BuiltinResult builtin_ereg_replace(Args args);
BuiltinResult builtin_eregi_replace(Args args);

BuiltinResult builtin_preg_match_all(Args args);
BuiltinResult builtin_preg_quote(Args args);
// Whether a1 holds a0, both lower-cased: ereg and eregi alike.
BuiltinResult builtin_ereg(Args args);

inline constexpr BuiltinFunction REGEX_FUNCTIONS[] = {
    {"preg_match", builtin_preg_match},
    {"preg_match_all", builtin_preg_match_all},
    {"preg_split", builtin_preg_split},
    {"preg_quote", builtin_preg_quote},
    {"ereg", builtin_ereg},
    {"eregi", builtin_ereg},
    {"ereg_replace", builtin_ereg_replace},
    {"eregi_replace", builtin_eregi_replace},
};

}  // namespace php_vm::builtins
