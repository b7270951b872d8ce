#pragma once
// Gregorian calendar arithmetic in the user's time zone (TZ honoured).
//
// Built on localtime_r and timegm only: mktime's normalisation moves
// 31 February to 3 March and picks either side of a daylight-saving gap
// depending on tm_isdst, which is not what a calendar does. Pure functions,
// any thread (re-read the zone with tzset() after changing TZ).

#include <cstdint>

#include "kavio/common/Date.h"

namespace kavio {

// A wall-clock reading in the local time zone.
struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const LocalDateTime&) const = default;
};

bool isLeapYear(int year);
int daysInMonth(int year, int month);

// The local wall clock at an instant (whole seconds).
LocalDateTime localDateTime(Date d);

// The instant at which the local clock reads `t`. A reading that occurs
// twice (clocks turned back) gives the earlier instant; one that never
// occurs (clocks turned forward) is moved forward by the length of the
// jump, as 02:30 becomes 03:30 when 02:00 jumps to 03:00.
Date dateFromLocal(const LocalDateTime& t);

// The first instant of the local day that contains `d`; on a day whose
// midnight does not exist (a jump at 00:00), the end of the jump.
Date startOfDay(Date d);

// Calendar steps that keep the wall-clock time (and the fraction of a
// second): a day step is not 86 400 s across a daylight-saving change.
Date addingCalendarDays(Date d, int days);
// Months: the day is clamped to the target month's length, so one month
// back from 31 March is the last day of February.
Date addingCalendarMonths(Date d, int months);

// The local weekday of an instant, counted as the locale counts it for
// week rules: 1 = Sunday ... 7 = Saturday.
int localWeekday(Date d);
// The first instant of the local month and year that contain `d` (a
// midnight inside a jump is handled as startOfDay does).
Date startOfMonth(Date d);
Date startOfYear(Date d);

// The week rules of the user's calendar. The time zone is the process's
// (TZ); only the first day of the week is a setting of its own.
struct Calendar {
    int firstWeekday = 1;  // 1 = Sunday ... 7 = Saturday

    // The first weekday of the locale's LC_TIME category (LC_ALL, LC_TIME,
    // LANG, as setlocale reads them), read afresh on every call; Sunday
    // when the locale cannot be loaded, as in the C locale.
    static Calendar current();

    // The first instant of the week that contains `d`.
    Date startOfWeek(Date d) const;

    bool operator==(const Calendar&) const = default;
};

}  // namespace kavio
