#pragma once
// Text on its way into a prompt: screen text and window titles may hold
// bytes that are not UTF-8, and cutting them by bytes could split a
// character. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavio::prompt {

// `text` with every malformed byte replaced by U+FFFD.
std::string validUTF8(std::string_view text);
// The first `count` code points of validUTF8(text).
std::string firstCodePoints(std::string_view text, size_t count);

}  // namespace kavio::prompt
