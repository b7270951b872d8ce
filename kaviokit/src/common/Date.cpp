#include "kavio/common/Date.h"

#include "kavio/common/Calendar.h"

#include <cstdio>
#include <ctime>
#include <random>

namespace kavio {

std::string makeUUID() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t hi = rng(), lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xFFFF),
                  static_cast<unsigned>(hi & 0xFFFF), static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

static std::tm localTm(Date d) {
    std::time_t t = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(d.time_since_epoch()).count());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

Date subtractCalendarDays(Date d, int days) { return addingCalendarDays(d, -days); }

std::string localDayPath(Date d) {
    std::tm tm = localTm(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string localDateTimeText(Date d) {
    std::tm tm = localTm(d);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace kavio
