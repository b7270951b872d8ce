#include "kavio/common/ByteCount.h"

#include <cmath>
#include <cstdio>

namespace kavio {

std::string formatByteCount(int64_t bytes) {
    if (bytes == 0) return "0 bytes";
    const bool negative = bytes < 0;
    const double v = std::fabs(static_cast<double>(bytes));
    std::string sign = negative ? "-" : "";
    if (v < 1000) return sign + std::to_string(static_cast<long long>(v)) + (v == 1 ? " byte" : " bytes");
    struct Unit { double scale; const char* name; int digits; };
    static const Unit units[] = {{1e3, "KB", 0}, {1e6, "MB", 1}, {1e9, "GB", 2}, {1e12, "TB", 2}, {1e15, "PB", 2}};
    const Unit* u = &units[0];
    for (const auto& cand : units)
        if (v >= cand.scale) u = &cand;
    double scaled = v / u->scale;
    // Rounding may carry into the next unit (999.96 MB is 1 GB).
    double factor = std::pow(10.0, u->digits);
    scaled = std::round(scaled * factor) / factor;
    if (scaled >= 1000 && u != &units[4]) {
        ++u;
        scaled = std::round(v / u->scale * std::pow(10.0, u->digits)) / std::pow(10.0, u->digits);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", u->digits, scaled);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return sign + s + " " + u->name;
}

}  // namespace kavio
