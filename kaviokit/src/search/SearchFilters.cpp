/*
 * Preset filters that each set one field of an otherwise default SearchFilters. The date presets
 * end at now, except yesterday, which ends at the start of today.
 */
#include "kavio/search/SearchFilters.h"

#include "kavio/common/Calendar.h"
#include "kavio/search/SearchError.h"

namespace kavio {
namespace {

SearchFilters withDates(Date from, Date to) {
    SearchFilters f;
    f.dateRange = DateRange{from, to};
    return f;
}

}  // namespace

SearchFilters SearchFilters::today(Date now) { return withDates(startOfDay(now), now); }

SearchFilters SearchFilters::yesterday(Date now) {
    return withDates(startOfDay(addingCalendarDays(now, -1)), startOfDay(now));
}

SearchFilters SearchFilters::lastDays(int n, Date now) {
    // n = 0 is accepted and gives the empty range from now to now.
    if (n < 0) throw SearchError::invalidFilter("a negative number of days (" + std::to_string(n) + ")");
    return withDates(addingCalendarDays(now, -n), now);
}

SearchFilters SearchFilters::lastMonth(Date now) { return withDates(addingCalendarMonths(now, -1), now); }

// The hours are not checked here, unlike SearchQuery::filteringHours, which throws on a backwards
// range.
SearchFilters SearchFilters::hours(int from, int to) {
    SearchFilters f;
    f.timeOfDayRange = HourRange{from, to};
    return f;
}

}  // namespace kavio
