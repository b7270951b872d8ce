#pragma once
// Restrictions of a search: applications, a date range, a range of hours
// of the day, web domains and an activity category. A plain value; an absent field restricts
// nothing, an empty list is present (and, for the index, adds nothing).

#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"

namespace kavio {

// A closed interval, both ends included; callers keep lowerBound <= upperBound.
template <class T>
struct ClosedRange {
    T lowerBound;
    T upperBound;

    bool contains(const T& v) const { return !(v < lowerBound) && !(upperBound < v); }
    bool operator==(const ClosedRange&) const = default;
};

using DateRange = ClosedRange<Date>;
using HourRange = ClosedRange<int>;

struct SearchFilters {
    std::optional<std::vector<std::string>> appNames;
    std::optional<DateRange> dateRange;
    std::optional<HourRange> timeOfDayRange;  // local hours, not clamped to 0-23
    std::optional<std::vector<std::string>> domains;
    // The frame's stored activityCategory text, matched exactly.
    std::optional<std::string> activityCategory;

    SearchFilters() = default;
    SearchFilters(std::optional<std::vector<std::string>> appNames, std::optional<DateRange> dateRange,
                  std::optional<HourRange> timeOfDayRange, std::optional<std::vector<std::string>> domains)
        : appNames(std::move(appNames)),
          dateRange(dateRange),
          timeOfDayRange(timeOfDayRange),
          domains(std::move(domains)) {}

    // At least one field present (an empty list counts).
    bool hasAny() const { return appNames || dateRange || timeOfDayRange || domains || activityCategory; }
    void clear() { *this = SearchFilters(); }

    // Presets: only the named field is set. Days and months follow the local
    // calendar and time zone; the clock is read when the preset is made (the
    // overloads taking `now` are for callers that hold a reading already).
    static SearchFilters today() { return today(kavio::now()); }
    static SearchFilters today(Date now);
    // From the start of the day holding (now - 1 calendar day) to the start
    // of today; both ends included.
    static SearchFilters yesterday() { return yesterday(kavio::now()); }
    static SearchFilters yesterday(Date now);
    // From now minus n calendar days (same clock time) to now. A negative n
    // throws SearchError::invalidFilter.
    static SearchFilters lastDays(int n) { return lastDays(n, kavio::now()); }
    static SearchFilters lastDays(int n, Date now);
    static SearchFilters lastWeek() { return lastDays(7); }
    static SearchFilters lastWeek(Date now) { return lastDays(7, now); }
    // From now minus one calendar month (the day clamped to that month) to now.
    static SearchFilters lastMonth() { return lastMonth(kavio::now()); }
    static SearchFilters lastMonth(Date now);
    static SearchFilters morning() { return hours(6, 11); }
    static SearchFilters afternoon() { return hours(12, 17); }
    static SearchFilters evening() { return hours(18, 23); }

    bool operator==(const SearchFilters&) const = default;

private:
    static SearchFilters hours(int from, int to);
};

}  // namespace kavio
