#pragma once
// http::server_text_for_log: the one way a text a cloud server sent (an error message,
// a body, a header it echoed) goes into a log line. A server or a proxy in front of it
// may echo the request, tokens included, and may put line feeds in what it writes, so
// that a raw text could hand the token to whoever reads the log or forge log lines of
// its own making.
//
//   logging::warn(TARGET, "[x] upload failed: {}",
//                 http::server_text_for_log(frame.msg, {server_id, token.value_or("")}));
//
// Pure, and safe to call from any thread.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace http {

// What stands in the text for a secret that was taken out.
inline constexpr std::string_view REDACTED = "[redacted]";
// The longest server text kept for a log line, in bytes before quoting.
inline constexpr std::size_t SERVER_TEXT_LOG_LIMIT = 300;

// `text` cut to about `limit` bytes ("..." added when cut), with every appearance of
// each non-empty `secrets` entry (the tokens and identities the request carried)
// replaced by REDACTED, whatever form the server wrote it in: as sent, %-encoded
// (either case of hex digits, "+" for a blank), JSON-escaped ("\/", "\"", "\\",
// "\n", "\u002f", ...), or any mix of these, byte by byte. The result is quoted
// (utils::quoted): always one line between double quotes. Should the marker and what
// is around it still make up a secret, nothing of the text is kept but the marker, or
// not even that when the marker itself holds one.
std::string server_text_for_log(std::string_view text, std::initializer_list<std::string_view> secrets,
                                std::size_t limit = SERVER_TEXT_LOG_LIMIT);

}  // namespace http
