/*
 * Reads values back from their token text with a cursor that moves forward through it. value()
 * takes a one-character tag and then the payload that the tag calls for, calling itself for array
 * entries and object properties. Malformed input throws std::runtime_error, after which the cursor
 * stays wherever reading stopped. One call reads one value, so a caller that expects nothing more
 * has to check at_end().
 */
#include "support/php_tokens.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace support {

using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpObject;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

namespace {

std::int64_t whole_integer(std::string_view w) {
    std::int64_t v = 0;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer is checked as
    // well: "12x" would otherwise pass as 12. An empty word fails too.
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) throw std::runtime_error("bad integer");
    return v;
}

double whole_float(std::string_view w) {
    if (w == "NAN") return std::nan("");
    if (w == "INF") return INFINITY;
    if (w == "-INF") return -INFINITY;
    double v = 0;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) throw std::runtime_error("bad float");
    return v;
}

}  // namespace

bool PhpTokenReader::at_end() {
    skip_spaces();
    return pos_ >= text_.size();
}

// Skips leading spaces but consumes nothing else, so the next value() starts at the same text.
std::string_view PhpTokenReader::rest() {
    skip_spaces();
    return text_.substr(pos_);
}

std::string_view PhpTokenReader::word() {
    skip_spaces();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ' ') ++pos_;
    return text_.substr(start, pos_ - start);
}

PhpValue PhpTokenReader::value() {
    skip_spaces();
    if (pos_ >= text_.size()) throw std::runtime_error("missing token");
    const char tag = text_[pos_++];
    switch (tag) {
        case 'N': return PhpValue::null();
        case 'T': return PhpValue::from_bool(true);
        case 'F': return PhpValue::from_bool(false);
        case 'i': return PhpValue::from_int(whole_integer(word()));
        case 'd': return PhpValue::from_float(whole_float(word()));
        case 's': return PhpValue(PhpString(quoted()));
        case 'a': {
            const std::int64_t n = whole_integer(word());
            ArrayMap map;
            // Each round reads a key and then its value, in separate statements because their
            // order in the text matters. For a2 i0 i1 s"k" T the rounds give 0 => 1 and "k" =>
            // true; a0 gives an empty array.
            for (std::int64_t k = 0; k < n; ++k) {
                const PhpValue key = value();
                PhpValue entry = value();
                map.insert(key.is_int() ? PhpArrayKey(key.int_value()) : PhpArrayKey(key.string()), std::move(entry));
            }
            return PhpValue(PhpArray(std::move(map)));
        }
        case 'o': {
            // The quoted class name is followed by a property count and that many name and value
            // pairs: o"Foo" 1 s"p" i5 is a Foo whose p is 5.
            PhpObject object;
            object.class_name = quoted();
            const std::int64_t n = whole_integer(word());
            for (std::int64_t k = 0; k < n; ++k) {
                const PhpValue name = value();
                object.properties.emplace(std::string(name.string().bytes()), value());
            }
            return PhpValue(std::move(object));
        }
        default: throw std::runtime_error(fmt::format("unknown token tag {:?}", tag));
    }
}

void PhpTokenReader::skip_spaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
}

std::string PhpTokenReader::quoted() {
    if (pos_ >= text_.size() || text_[pos_] != '"') throw std::runtime_error("expected a quote");
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
        if (text_[pos_] == '\\') {
            // An escape takes four characters, as in \x41, and all must lie within the text before
            // the digits are read.
            if (pos_ + 3 >= text_.size() || text_[pos_ + 1] != 'x') throw std::runtime_error("bad escape");
            unsigned v = 0;
            const auto r = std::from_chars(text_.data() + pos_ + 2, text_.data() + pos_ + 4, v, 16);
            // Both digits must be used: "\x4g" stops after the 4 and is refused.
            if (r.ec != std::errc() || r.ptr != text_.data() + pos_ + 4) throw std::runtime_error("bad escape");
            out += static_cast<char>(v);
            pos_ += 4;
        } else {
            out += text_[pos_++];
        }
    }
    // The loop also ends when the text runs out, which means the closing quote never came.
    if (pos_ >= text_.size()) throw std::runtime_error("unterminated string");
    ++pos_;
    return out;
}

}  // namespace support
