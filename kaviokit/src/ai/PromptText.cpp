/*
 * Makes text valid UTF-8 for prompts, either whole or cut after a number of code points. Each
 * decoded code point's original bytes are copied, and each stray byte the decoder rejects becomes
 * an encoded U+FFFD.
 */
#include "ai/PromptText.h"

#include "search/UnicodeText.h"

namespace kavio::prompt {
namespace {

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A lone byte of 0x80 or above decoded as U+FFFD is invalid and becomes EF BF BD. A genuine U+FFFD
// spans three bytes and is copied as is. Whole sequences are copied, so a cut never splits a
// character.
std::string rewritten(std::string_view text, size_t count) {
    std::string out;
    out.reserve(text.size() < count * 4 ? text.size() : count * 4);
    size_t i = 0;
    for (size_t n = 0; n < count && i < text.size(); ++n) {
        const size_t start = i;
        char32_t c = unicode::nextCodePoint(text, i);
        if (c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) appendUTF8(out, c);
        else out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string validUTF8(std::string_view text) { return rewritten(text, text.size()); }

std::string firstCodePoints(std::string_view text, size_t count) { return rewritten(text, count); }

}  // namespace kavio::prompt
