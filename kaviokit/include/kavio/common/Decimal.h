#pragma once
// Numbers as messages and JSON texts print them.

#include <charconv>
#include <string>

namespace kavio {

// The shortest decimal that reads back to the same double, with at least
// one fractional digit: 2.0, 0.5, 10.0, 1e+300.
inline std::string shortestDecimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace kavio
