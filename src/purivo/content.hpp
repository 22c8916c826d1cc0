#pragma once
// One file's text during cleaning, with the derived views the cleaning signatures are
// matched against, each built on first use and then kept for the object's life:
//
//   normalized          the token-level scanning view (always present)
//   decoded             the code an obfuscated file really runs (sandbox)
//   decoded_normalized  the scanning view of the decoded code
//   base64_expanded     the scanning view with inline base64 eval payloads opened
//   goto_unwrapped      the raw text with goto/label spaghetti made linear
//
// The views describe the text the object was made from: after an edit the engine makes
// a new object rather than updating one. An object belongs to one thread.
//
// The decoded view comes from the DecodeFn the object is given: the cleaner passes
// extended_decode(), the sandbox driver; without one `decoded` (and with it
// `decoded_normalized`) is absent, exactly as with deobfuscation switched off.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace purivo::content {

struct DecodedContent {
    std::string text;  // UTF-8, invalid sequences replaced
};

// The decoded code of a raw text, or none; only consulted with deobfuscation on.
using DecodeFn = std::function<std::optional<std::string>(std::string_view raw)>;

// The cleaner's decoder: the extended sandbox deobfuscation with the cleaner's limits
// and a 5-second budget per text.
DecodeFn extended_decode();

class ContentObject {
public:
    ContentObject(std::string raw, bool deobfuscate, DecodeFn decode = {});

    const std::string& raw() const { return raw_; }
    bool deobfuscate() const { return deobfuscate_; }

    const std::string& normalized() const;
    const std::optional<DecodedContent>& decoded() const;
    const std::optional<std::string>& decoded_normalized() const;
    const std::optional<std::string>& base64_expanded() const;
    const std::optional<std::string>& goto_unwrapped() const;

private:
    std::string raw_;
    bool deobfuscate_ = false;
    DecodeFn decode_;

    mutable std::optional<std::string> normalized_;
    mutable std::optional<std::optional<DecodedContent>> decoded_;
    mutable std::optional<std::optional<std::string>> decoded_normalized_;
    mutable std::optional<std::optional<std::string>> base64_expanded_;
    mutable std::optional<std::optional<std::string>> goto_unwrapped_;
};

// Below this many raw bytes a file is worth the goto rewriter; above, it is not tried.
inline constexpr std::size_t GOTO_UNWRAP_MAX_RAW = 102'400;
inline constexpr std::size_t GOTO_UNWRAP_MIN_GOTOS = 3;
inline constexpr std::size_t GOTO_UNWRAP_MIN_RESULT = 20;

}  // namespace purivo::content
