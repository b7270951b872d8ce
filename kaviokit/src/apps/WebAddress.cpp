#include "kavio/apps/WebAddress.h"

#include <cctype>

namespace kavio {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::string> WebAddress::sanitized(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
    size_t colon = 1;
    while (colon < input.size() && (std::isalnum(static_cast<unsigned char>(input[colon])) || input[colon] == '+' ||
                                    input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':') return std::nullopt;
    const std::string scheme = lower(input.substr(0, colon));
    std::string_view rest = input.substr(colon + 1);
    std::string out = scheme + ":";
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // User info runs up to the last '@' of the authority.
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        out += "//" + lower(authority);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (scheme == "data" || scheme == "javascript") {
        return out;
    }
    out += rest.substr(0, rest.find_first_of("?#"));
    if (out.size() > maximumLength) {
        out.resize(maximumLength);
        // Never end inside a UTF-8 sequence.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    }
    return out;
}

}  // namespace kavio
