/*
 * Declares the handlers of one builtin family and pairs them with the PHP names that reach them. A
 * call looks its name up in the table, then passes the arguments to the handler found there. An
 * empty result means the call is not handled, which differs from a handled call that answers PHP
 * false or null.
 */
#pragma once
// The library's encoding and escaping (encoding.cpp): URL, HTML, hexadecimal,
// quoted-printable and uuencoded forms, IPv4 addresses, bases, query strings, URLs and
// the IP filter, each over the bytes of its first argument.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

BuiltinResult builtin_base_convert(Args args);
BuiltinResult builtin_http_build_query(Args args);
BuiltinResult builtin_quoted_printable_encode(Args args);
BuiltinResult builtin_quoted_printable_decode(Args args);
BuiltinResult builtin_convert_uuencode(Args args);
BuiltinResult builtin_convert_uudecode(Args args);
BuiltinResult builtin_filter_var(Args args);
BuiltinResult builtin_parse_str(Args args);
BuiltinResult builtin_parse_url(Args args);
BuiltinResult builtin_str_rot13(Args args);
BuiltinResult builtin_long2ip(Args args);
// Also answers rawurlencode; a handler receives only the arguments, so it cannot tell which of the
// two names was called.
BuiltinResult builtin_urlencode(Args args);
BuiltinResult builtin_urldecode(Args args);
BuiltinResult builtin_htmlspecialchars(Args args);
BuiltinResult builtin_htmlspecialchars_decode(Args args);
BuiltinResult builtin_bin2hex(Args args);
BuiltinResult builtin_hex2bin(Args args);
BuiltinResult builtin_ip2long(Args args);

// A handler is reachable by name only through a row here, and a name listed here must not appear
// in another family. The 22 rows share 18 handlers, since four of them serve two names each. It is
// constexpr because FAMILIES and the dispatcher's index use it at compile time.
inline constexpr BuiltinFunction ENCODING_FUNCTIONS[] = {
    {"base_convert", builtin_base_convert},
    {"http_build_query", builtin_http_build_query},
    {"quoted_printable_encode", builtin_quoted_printable_encode},
    {"quoted_printable_decode", builtin_quoted_printable_decode},
    {"convert_uuencode", builtin_convert_uuencode},
    {"convert_uudecode", builtin_convert_uudecode},
    {"filter_var", builtin_filter_var},
    {"parse_str", builtin_parse_str},
    {"parse_url", builtin_parse_url},
    {"str_rot13", builtin_str_rot13},
    {"long2ip", builtin_long2ip},
    {"urlencode", builtin_urlencode},
    {"rawurlencode", builtin_urlencode},
    {"urldecode", builtin_urldecode},
    {"rawurldecode", builtin_urldecode},
    {"htmlspecialchars", builtin_htmlspecialchars},
    {"htmlentities", builtin_htmlspecialchars},
    {"htmlspecialchars_decode", builtin_htmlspecialchars_decode},
    {"html_entity_decode", builtin_htmlspecialchars_decode},
    {"bin2hex", builtin_bin2hex},
    {"hex2bin", builtin_hex2bin},
    {"ip2long", builtin_ip2long},
};

}  // namespace php_vm::builtins
