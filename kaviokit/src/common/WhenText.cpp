/*
 * Turns user text into a Date: one to twelve digits are read as seconds since 1970, and anything
 * else must be a local date with an optional time, checked field by field. localDayText formats
 * the local day back as yyyy-MM-dd.
 */
#include "kavio/common/WhenText.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "kavio/common/Calendar.h"

namespace kavio {

Date parseWhen(const std::string& text, bool endOfDay, const std::string& name) {
    auto bad = [&] {
        return std::invalid_argument(name + ": \"" + text +
                                     "\" is not a date (yyyy-MM-dd), a date and time (yyyy-MM-ddTHH:mm[:ss]) or "
                                     "seconds since 1970");
    };
    static const std::regex seconds(R"(^\d{1,12}$)");
    // This check comes first, so a bare four-digit year is read as seconds, not as a year.
    if (std::regex_match(text, seconds)) return dateFromEpochSeconds(static_cast<int64_t>(std::stoll(text)));

    static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) throw bad();
    LocalDateTime t{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), 0, 0, 0};
    // For example, month 2 with day 30 fails here through daysInMonth.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month)) throw bad();
    if (m[4].matched) {
        t.hour = std::stoi(m[4]);
        t.minute = std::stoi(m[5]);
        t.second = m[6].matched ? std::stoi(m[6]) : 0;
        if (t.hour > 23 || t.minute > 59 || t.second > 59) throw bad();
        // When a time is given, endOfDay is ignored.
        return dateFromLocal(t);
    }
    Date start = startOfDay(dateFromLocal(t));
    if (!endOfDay) return start;
    // The next day's start less a second: right on days of 23 or 25 hours.
    return startOfDay(addingCalendarDays(start + std::chrono::hours(12), 1)) - std::chrono::seconds(1);
}

std::string localDayText(Date d) {
    LocalDateTime t = localDateTime(d);
    char buf[16];
    // Sixteen bytes hold the ten characters of a four-digit-year date plus the terminator.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
    return buf;
}

}  // namespace kavio
