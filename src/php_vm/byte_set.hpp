#pragma once
// php_vm::ByteSet: a set of bytes as a table, for the library's inner loops that test
// every byte of a string against a list (strspn, trim, addcslashes, ...): one look-up
// per byte. Built at compile time or per call; a plain value, copy it freely.

#include <array>
#include <string_view>

namespace php_vm {

struct ByteSet {
    std::array<bool, 256> member{};
    explicit constexpr ByteSet(std::string_view bytes) {
        for (const char c : bytes) member[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool contains(char c) const { return member[static_cast<unsigned char>(c)]; }
};

}  // namespace php_vm
