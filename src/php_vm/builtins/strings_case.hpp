#pragma once
// The string family of case, trimming, padding and slicing (strings_case.cpp). Bytes
// throughout: a character is one byte, and the mb_ names are their byte forms.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

BuiltinResult builtin_mb_internal_encoding(Args args);
BuiltinResult builtin_str_pad(Args args);
BuiltinResult builtin_str_repeat(Args args);
BuiltinResult builtin_substr(Args args);
BuiltinResult builtin_strlen(Args args);
BuiltinResult builtin_strtolower(Args args);
BuiltinResult builtin_strtoupper(Args args);
BuiltinResult builtin_ucfirst(Args args);
BuiltinResult builtin_lcfirst(Args args);
BuiltinResult builtin_ucwords(Args args);
BuiltinResult builtin_trim(Args args);
BuiltinResult builtin_ltrim(Args args);
BuiltinResult builtin_rtrim(Args args);
BuiltinResult builtin_strrev(Args args);
BuiltinResult builtin_chr(Args args);
BuiltinResult builtin_ord(Args args);
BuiltinResult builtin_nl2br(Args args);
BuiltinResult builtin_chunk_split(Args args);
BuiltinResult builtin_str_shuffle(Args args);

inline constexpr BuiltinFunction STRING_CASE_FUNCTIONS[] = {
    {"mb_internal_encoding", builtin_mb_internal_encoding},
    {"mb_detect_encoding", answer_text<"UTF-8">},
    {"str_pad", builtin_str_pad},
    {"str_repeat", builtin_str_repeat},
    {"substr", builtin_substr},
    {"mb_substr", builtin_substr},
    {"strlen", builtin_strlen},
    {"mb_strlen", builtin_strlen},
    {"strtolower", builtin_strtolower},
    {"mb_strtolower", builtin_strtolower},
    {"strtoupper", builtin_strtoupper},
    {"mb_strtoupper", builtin_strtoupper},
    {"ucfirst", builtin_ucfirst},
    {"lcfirst", builtin_lcfirst},
    {"ucwords", builtin_ucwords},
    {"trim", builtin_trim},
    {"ltrim", builtin_ltrim},
    {"rtrim", builtin_rtrim},
    {"chop", builtin_rtrim},
    {"strrev", builtin_strrev},
    {"chr", builtin_chr},
    {"ord", builtin_ord},
    {"nl2br", builtin_nl2br},
    {"chunk_split", builtin_chunk_split},
    {"str_shuffle", builtin_str_shuffle},
};

}  // namespace php_vm::builtins
