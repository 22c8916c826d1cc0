#pragma once
// Reader of the value tokens the golden files of the sandbox's tests are written in
// (the forms are listed in php_library_golden.hpp; `o"<class>" <n> <name> <value>...`
// spells an object). Tokens are separated by spaces.

#include <cstddef>
#include <string>
#include <string_view>

#include "php_vm/value.hpp"

namespace support {

class PhpTokenReader {
public:
    explicit PhpTokenReader(std::string_view text) : text_(text) {}

    bool at_end();
    // What is left to read, from the next token on.
    std::string_view rest();
    // The next space-separated word, as written.
    std::string_view word();
    // The next value token; throws std::runtime_error when it is malformed.
    php_vm::value::PhpValue value();

private:
    void skip_spaces();
    std::string quoted();

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace support
