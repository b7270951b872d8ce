#include "kavio/common/Calendar.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <ctime>
#include <set>

namespace kavio {
namespace {

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// The wall clock read as if it were UTC.
int64_t wallSeconds(const LocalDateTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * kDay + t.hour * 3600 + t.minute * 60 + t.second;
}

std::tm localTm(int64_t seconds) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

int64_t utcOffsetAt(int64_t seconds) { return localTm(seconds).tm_gmtoff; }

LocalDateTime fromTm(const std::tm& tm) {
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t wholeSeconds(Date d) { return std::chrono::floor<std::chrono::seconds>(d.time_since_epoch()).count(); }

Date withFractionOf(int64_t seconds, Date source) {
    auto frac = source.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(source.time_since_epoch());
    return Date(std::chrono::seconds(seconds)) + frac;
}

}  // namespace

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeapYear(year)) return 29;
    return kDays[(month - 1) % 12];
}

LocalDateTime localDateTime(Date d) { return fromTm(localTm(wholeSeconds(d))); }

Date dateFromLocal(const LocalDateTime& t) {
    const int64_t wall = wallSeconds(t);
    // Offsets in force around that reading; a transition within two days
    // shows up as two different values.
    std::set<int64_t> offsets;
    for (int64_t probe : {wall - 2 * kDay, wall, wall + 2 * kDay}) {
        int64_t off = utcOffsetAt(probe);
        offsets.insert(off);
        offsets.insert(utcOffsetAt(wall - off));
    }
    bool found = false;
    int64_t best = 0;
    for (int64_t off : offsets) {
        int64_t candidate = wall - off;
        if (fromTm(localTm(candidate)) == t && (!found || candidate < best)) {
            best = candidate;
            found = true;
        }
    }
    if (!found) {
        // A reading inside a forward jump: take it with the offset before
        // the jump, which lands as far past the jump as the reading was into it.
        best = wall - *offsets.begin();
    }
    return Date(std::chrono::seconds(best));
}

Date startOfDay(Date d) {
    const LocalDateTime l = localDateTime(d);
    const LocalDateTime midnight{l.year, l.month, l.day, 0, 0, 0};
    const Date guess = dateFromLocal(midnight);
    if (localDateTime(guess) == midnight) return guess;
    // Midnight falls inside a jump: the day begins with the first second
    // whose local date is this day. Local dates only move forward here.
    const int64_t dayKey = daysFromCivil(l.year, l.month, l.day);
    auto dayOf = [](int64_t s) {
        std::tm tm = localTm(s);
        return daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    };
    int64_t lo = wholeSeconds(d) - 3 * kDay;  // on an earlier day
    int64_t hi = wholeSeconds(d);             // on this day
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (dayOf(mid) >= dayKey) hi = mid;
        else lo = mid;
    }
    return Date(std::chrono::seconds(hi));
}

Date addingCalendarDays(Date d, int days) {
    LocalDateTime l = localDateTime(d);
    civilFromDays(daysFromCivil(l.year, l.month, l.day) + days, l.year, l.month, l.day);
    return withFractionOf(wholeSeconds(dateFromLocal(l)), d);
}

Date addingCalendarMonths(Date d, int months) {
    LocalDateTime l = localDateTime(d);
    int64_t index = int64_t(l.year) * 12 + (l.month - 1) + months;
    int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
    l.year = static_cast<int>(year);
    l.month = static_cast<int>(index - year * 12) + 1;
    l.day = std::min(l.day, daysInMonth(l.year, l.month));
    return withFractionOf(wholeSeconds(dateFromLocal(l)), d);
}

int localWeekday(Date d) {
    const LocalDateTime l = localDateTime(d);
    // 1970-01-01 was a Thursday (weekday 5).
    const int64_t days = daysFromCivil(l.year, l.month, l.day);
    return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}

Date startOfMonth(Date d) {
    const LocalDateTime l = localDateTime(d);
    // Noon exists on every day; startOfDay finds the day's real first instant.
    return startOfDay(dateFromLocal({l.year, l.month, 1, 12, 0, 0}));
}

Date startOfYear(Date d) {
    const LocalDateTime l = localDateTime(d);
    return startOfDay(dateFromLocal({l.year, 1, 1, 12, 0, 0}));
}

Calendar Calendar::current() {
    Calendar c;
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (!loc) return c;
    // glibc counts first_weekday from the day week-1stday names (a date
    // written as yyyymmdd; 19971130 was a Sunday).
    const int first = static_cast<unsigned char>(nl_langinfo_l(_NL_TIME_FIRST_WEEKDAY, loc)[0]);
    union {
        const char* string;
        unsigned word;
    } anchor;
    anchor.string = nl_langinfo_l(_NL_TIME_WEEK_1STDAY, loc);
    freelocale(loc);
    const unsigned ymd = anchor.word;
    const int anchorWeekday =
        static_cast<int>(((daysFromCivil(ymd / 10000, static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100)) +
                           4) % 7 + 7) % 7);  // 0 = Sunday
    if (first >= 1 && first <= 7 && ymd > 15821015) c.firstWeekday = (anchorWeekday + first - 1) % 7 + 1;
    return c;
}

Date Calendar::startOfWeek(Date d) const {
    const int back = (localWeekday(d) - firstWeekday + 7) % 7;
    // Step at noon so that the day step never lands in a jump.
    const LocalDateTime l = localDateTime(d);
    return startOfDay(addingCalendarDays(dateFromLocal({l.year, l.month, l.day, 12, 0, 0}), -back));
}

}  // namespace kavio
