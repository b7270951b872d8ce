// Query values, filter presets, the simple match pattern and the calendar
// arithmetic they rest on.
#include <gtest/gtest.h>

#include "SearchTestSupport.h"
#include "kavio/search/MatchPattern.h"
#include "kavio/search/SearchError.h"
#include "kavio/search/SearchQuery.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// at reads a wall-clock time in the process's current zone, which ScopedTimeZone sets; utc takes
// epoch seconds.
Date at(int y, int mo, int d, int h, int mi, int s = 0) { return dateFromLocal({y, mo, d, h, mi, s}); }
Date utc(int64_t s) { return dateFromEpochSeconds(s); }

}  // namespace

// MARK: SearchQuery and SearchFilters

TEST(SearchQuery, EmptinessIgnoresOnlyWhitespaceAndLineBreaks) {
    // Blank includes no-break, em and ideographic spaces, line and paragraph separators, NEL, VT
    // and FF.
    for (const char* blank : {"", " ", "\t \n\r\n ", "\u00a0\u2003\u3000", "\u2028\u2029\u0085 \v\f"})
        EXPECT_TRUE(SearchQuery(blank).isEmpty()) << blank;
    for (const char* text : {"a", " . ", "\t*\n", "\u200b"})  // zero-width space is not whitespace
        EXPECT_FALSE(SearchQuery(text).isEmpty()) << text;
}

TEST(SearchQuery, DefaultsFilteringAndPaging) {
    SearchQuery q("report");
    EXPECT_EQ(q.limit, 50);
    EXPECT_EQ(q.offset, 0);
    EXPECT_FALSE(q.hasFilters());

    // Each filtering call returns a new query, and filteringByApp replaces the list with a single
    // name.
    auto two = q.filteringByApps({"Firefox", "Terminal"});
    auto one = two.filteringByApp("Safari");
    EXPECT_EQ(one.filters.appNames, (std::vector<std::string>{"Safari"}));
    EXPECT_EQ(two.filters.appNames->size(), 2u) << "filtering returns a copy";
    EXPECT_FALSE(q.filters.appNames.has_value());

    // An empty list is a present filter.
    EXPECT_TRUE(q.filteringByApps({}).hasFilters());
    // The empty domain list counts as a filter.
    EXPECT_TRUE(SearchFilters({}, std::nullopt, std::nullopt, std::vector<std::string>{}).hasAny());

    // nextPage adds the limit to the offset.
    EXPECT_EQ(q.nextPage().offset, 50);
    EXPECT_EQ(q.nextPage().limit, 50);
    // previousPage subtracts the limit but stops at 0: offset 10 goes to 0, and offset 60 goes to
    // 40 with limit 20.
    EXPECT_EQ(q.paginated(50, 10).previousPage().offset, 0);
    EXPECT_EQ(q.paginated(20, 60).previousPage().offset, 40);
    EXPECT_EQ(q.paginated(20, 60).previousPage().limit, 20);

    // filteringHours rejects only a reversed pair; 25-30 is kept as given.
    auto hours = q.filteringHours(25, 30);  // not clamped
    EXPECT_EQ(hours.filters.timeOfDayRange, (HourRange{25, 30}));
    auto dom = q.filteringByDomains({"github.com"});
    EXPECT_EQ(dom.filters.domains, (std::vector<std::string>{"github.com"}));

    SearchFilters f = one.filteringHours(9, 17).filters;
    f.clear();
    EXPECT_EQ(f, SearchFilters());
}

TEST(SearchQuery, EqualityComparesEveryField) {
    SearchQuery a("x");
    EXPECT_EQ(a, SearchQuery("x"));
    EXPECT_NE(a, SearchQuery("y"));
    EXPECT_NE(a, a.paginated(50, 1));
    EXPECT_NE(a, a.paginated(49, 0));
    // Absent and empty lists differ, and the order of names matters.
    EXPECT_NE(a, a.filteringByApps({}));  // absent vs present-but-empty
    EXPECT_NE(a.filteringByApps({"A", "B"}), a.filteringByApps({"B", "A"}));
    EXPECT_NE(a.filteringHours(1, 2), a.filteringHours(1, 3));
    EXPECT_EQ(a.filtering(utc(10), utc(20)), a.filtering(utc(10), utc(20)));
    EXPECT_NE(a.filtering(utc(10), utc(20)), a.filtering(utc(11), utc(20)));
}

TEST(SearchQuery, ReversedPairsAreInvalidFilters) {
    SearchQuery q("x");
    try {
        // filtering with bounds 20 then 10 is reversed and throws a SearchError of kind
        // invalidFilter.
        q.filtering(utc(20), utc(10));
        FAIL() << "reversed dates accepted";
    } catch (const SearchError& e) {
        EXPECT_EQ(e.kind(), SearchError::Kind::invalidFilter);
        EXPECT_EQ(std::string(e.what()).rfind("Invalid filter: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(q.filteringHours(18, 9), SearchError);
    EXPECT_THROW(SearchFilters::lastDays(-1), SearchError);
    // Equal bounds, for dates or hours, are allowed.
    EXPECT_NO_THROW(q.filtering(utc(10), utc(10)));
    EXPECT_NO_THROW(q.filteringHours(9, 9));
}

TEST(SearchError, Descriptions) {
    EXPECT_STREQ(SearchError::emptyQuery().what(), "Search query cannot be empty");
    EXPECT_STREQ(SearchError::invalidFilter("hours").what(), "Invalid filter: hours");
    EXPECT_STREQ(SearchError::databaseError(std::runtime_error("disk I/O error")).what(),
                 "Database error: disk I/O error");
}

// MARK: presets in the local calendar

class Presets : public ::testing::TestWithParam<const char*> {
protected:
    // Each instance runs its test with the process time zone set to the parameter.
    ScopedTimeZone tz{GetParam()};
};

TEST_P(Presets, DayAndMonthPresets) {
    // 31 March 2025, 15:20:07.250 local time; the milliseconds check that upper bounds keep the
    // fraction.
    const Date now = at(2025, 3, 31, 15, 20, 7) + std::chrono::milliseconds(250);

    auto today = SearchFilters::today(now);
    ASSERT_TRUE(today.dateRange);
    EXPECT_FALSE(today.appNames || today.timeOfDayRange || today.domains);
    EXPECT_EQ(today.dateRange->lowerBound, at(2025, 3, 31, 0, 0));
    EXPECT_EQ(today.dateRange->upperBound, now);

    // yesterday runs from midnight of the 30th to midnight of the 31st. It shares that last
    // instant with today, since both ranges include their ends.
    auto yesterday = SearchFilters::yesterday(now);
    EXPECT_EQ(yesterday.dateRange->lowerBound, at(2025, 3, 30, 0, 0));
    EXPECT_EQ(yesterday.dateRange->upperBound, at(2025, 3, 31, 0, 0));
    // Both contain the first instant of today.
    EXPECT_TRUE(yesterday.dateRange->contains(today.dateRange->lowerBound));
    EXPECT_TRUE(today.dateRange->contains(today.dateRange->lowerBound));

    // Same clock time three calendar days back, not midnight (and across the
    // European daylight-saving change of 30 March this is not 3 x 86 400 s).
    auto last3 = SearchFilters::lastDays(3, now);
    EXPECT_EQ(localDateTime(last3.dateRange->lowerBound), (LocalDateTime{2025, 3, 28, 15, 20, 7}));
    EXPECT_EQ(last3.dateRange->upperBound, now);
    EXPECT_EQ(SearchFilters::lastWeek(now).dateRange->lowerBound, addingCalendarDays(now, -7));
    EXPECT_EQ(localDateTime(SearchFilters::lastWeek(now).dateRange->lowerBound),
              (LocalDateTime{2025, 3, 24, 15, 20, 7}));

    // A month back from 31 March is the last day of February.
    auto month = SearchFilters::lastMonth(now);
    EXPECT_EQ(localDateTime(month.dateRange->lowerBound), (LocalDateTime{2025, 2, 28, 15, 20, 7}));
    EXPECT_EQ(SearchFilters::lastMonth(at(2024, 3, 31, 9, 0)).dateRange->lowerBound, at(2024, 2, 29, 9, 0));

    EXPECT_EQ(SearchQuery("x").filteringToday(now).filters, today);
}

TEST_P(Presets, HourPresets) {
    // Hour ranges are inclusive, and presets set no dates.
    EXPECT_EQ(SearchFilters::morning().timeOfDayRange, (HourRange{6, 11}));
    EXPECT_EQ(SearchFilters::afternoon().timeOfDayRange, (HourRange{12, 17}));
    EXPECT_EQ(SearchFilters::evening().timeOfDayRange, (HourRange{18, 23}));
    EXPECT_FALSE(SearchFilters::morning().dateRange);
    // Presets read the clock: today ends at (about) now.
    auto before = now();
    auto t = SearchFilters::today();
    // With no argument the clock is read, so the range must end at or after the time read just
    // before it.
    EXPECT_LE(before, t.dateRange->upperBound);
    EXPECT_LE(t.dateRange->lowerBound, before);
}

// The zones differ in their daylight-saving rules; Lord_Howe shifts by 30 minutes.
INSTANTIATE_TEST_SUITE_P(Zones, Presets,
                         ::testing::Values("UTC", "Europe/Berlin", "America/Santiago", "Australia/Lord_Howe"));

// MARK: calendar arithmetic

TEST(Calendar, MonthStepsClampToTheTargetMonth) {
    ScopedTimeZone tz("Europe/Berlin");
    struct Case {
        LocalDateTime from;
        int months;
        LocalDateTime to;
    };
    // The day is clamped to the target month: 31 March back one month is 28 February, or the 29th
    // in 2024. 31 January forward is 28 February. Steps cross year ends, and 29 February 2000 back
    // twelve months is 28 February 1999.
    const Case cases[] = {
        {{2025, 3, 31, 10, 0, 0}, -1, {2025, 2, 28, 10, 0, 0}},
        {{2024, 3, 31, 10, 0, 0}, -1, {2024, 2, 29, 10, 0, 0}},
        {{2025, 5, 31, 23, 59, 59}, -1, {2025, 4, 30, 23, 59, 59}},
        {{2025, 1, 31, 8, 0, 0}, -1, {2024, 12, 31, 8, 0, 0}},
        {{2025, 1, 31, 8, 0, 0}, 1, {2025, 2, 28, 8, 0, 0}},
        {{2025, 3, 15, 12, 0, 0}, -14, {2024, 1, 15, 12, 0, 0}},
        {{2025, 12, 31, 12, 0, 0}, 2, {2026, 2, 28, 12, 0, 0}},
        {{2000, 2, 29, 12, 0, 0}, -12, {1999, 2, 28, 12, 0, 0}},
    };
    for (const auto& c : cases) {
        Date r = addingCalendarMonths(dateFromLocal(c.from), c.months);
        EXPECT_EQ(localDateTime(r), c.to) << c.from.year << "-" << c.from.month << "-" << c.from.day << " "
                                          << c.months;
    }
}

TEST(Calendar, DaylightSavingEdgesInBerlin) {
    ScopedTimeZone tz("Europe/Berlin");
    // 30 March 2025: 02:00 CET jumps to 03:00 CEST.
    EXPECT_EQ(epochSeconds(at(2025, 3, 30, 2, 30)), epochSeconds(at(2025, 3, 30, 3, 30)))
        << "a missing reading moves forward by the jump";
    EXPECT_EQ(localDateTime(at(2025, 3, 30, 2, 30)), (LocalDateTime{2025, 3, 30, 3, 30, 0}));
    // 26 October 2025: 03:00 CEST goes back to 02:00 CET; 02:30 happens twice.
    EXPECT_EQ(epochSeconds(at(2025, 10, 26, 2, 30)), 1761438600) << "the earlier of the two 02:30";

    // Day steps keep the clock time: 23 or 25 hours across the changes.
    Date noon31 = at(2025, 3, 31, 12, 0);
    EXPECT_EQ(noon31 - addingCalendarDays(noon31, -1), std::chrono::hours(24));
    Date noon30 = at(2025, 3, 30, 12, 0);
    // Noon on the 30th is CEST and noon on the 29th is CET, so one calendar day back spans 23
    // hours.
    EXPECT_EQ(noon30 - addingCalendarDays(noon30, -1), std::chrono::hours(23));
    Date noonOct27 = at(2025, 10, 27, 12, 0);
    EXPECT_EQ(noonOct27 - addingCalendarDays(noonOct27, -1), std::chrono::hours(24));
    Date noonOct26 = at(2025, 10, 26, 12, 0);
    // Noon on 26 October is CET and noon on the 25th is CEST, so the step spans 25 hours.
    EXPECT_EQ(noonOct26 - addingCalendarDays(noonOct26, -1), std::chrono::hours(25));
    // 02:30 on the 31st, one day back, is inside the jump: 03:30.
    EXPECT_EQ(localDateTime(addingCalendarDays(at(2025, 3, 31, 2, 30), -1)), (LocalDateTime{2025, 3, 30, 3, 30, 0}));
    // The fraction of a second survives a step.
    Date frac = noon31 + std::chrono::microseconds(123456);
    EXPECT_EQ(addingCalendarDays(frac, -2) - addingCalendarDays(noon31, -2), std::chrono::microseconds(123456));
}

TEST(Calendar, StartOfADayWhoseMidnightDoesNotExist) {
    ScopedTimeZone tz("America/Santiago");
    // 8 September 2024: 00:00 -04 jumps to 01:00 -03 (04:00 UTC).
    Date noon = at(2024, 9, 8, 12, 0);
    // 1725768000 is 04:00 UTC, which in -03 is 01:00 local, the first instant of that day.
    EXPECT_EQ(epochSeconds(startOfDay(noon)), 1725768000);
    EXPECT_EQ(localDateTime(startOfDay(noon)), (LocalDateTime{2024, 9, 8, 1, 0, 0}));
    // yesterday from 9 September starts at that 01:00 and ends at midnight of the 9th.
    auto y = SearchFilters::yesterday(at(2024, 9, 9, 10, 0));
    EXPECT_EQ(epochSeconds(y.dateRange->lowerBound), 1725768000);
    EXPECT_EQ(y.dateRange->upperBound, at(2024, 9, 9, 0, 0));
    EXPECT_EQ(epochSeconds(SearchFilters::today(noon).dateRange->lowerBound), 1725768000);
    // 7 April 2024: 00:00 -03 goes back to 23:00 -04 of the 6th, so the 7th
    // starts an hour later, at 00:00 -04.
    EXPECT_EQ(localDateTime(startOfDay(at(2024, 4, 7, 12, 0))), (LocalDateTime{2024, 4, 7, 0, 0, 0}));
    // 1712462400 is 04:00 UTC, which is 00:00 in -04.
    EXPECT_EQ(epochSeconds(startOfDay(at(2024, 4, 7, 12, 0))), 1712462400);
}

// Every day of two years, in zones with jumps at midnight, at 02:00, of 30
// minutes, and none.
class EveryDay : public ::testing::TestWithParam<const char*> {};

// Starts at noon on 1 January 2024 and walks 731 days (366 + 365) through the end of 2025, one
// calendar day at a time.
TEST_P(EveryDay, StartOfDayAndStepsHoldOnEveryDay) {
    ScopedTimeZone tz(GetParam());
    int64_t t = epochSeconds(at(2024, 1, 1, 12, 0));
    for (int i = 0; i < 731; ++i) {
        LocalDateTime noon = localDateTime(utc(t));
        noon.hour = 12, noon.minute = 0, noon.second = 0;
        Date d = dateFromLocal(noon);
        // Noon exists on every day in these zones, so it must round-trip exactly.
        ASSERT_EQ(localDateTime(d), noon);

        Date start = startOfDay(d);
        LocalDateTime s = localDateTime(start);
        ASSERT_EQ(std::tie(s.year, s.month, s.day), std::tie(noon.year, noon.month, noon.day)) << noon.day;
        // One second before the start of a day must fall on an earlier date, so the start is the
        // first instant.
        LocalDateTime before = localDateTime(start - std::chrono::seconds(1));
        ASSERT_NE(std::tie(before.year, before.month, before.day), std::tie(noon.year, noon.month, noon.day))
            << "start of " << noon.year << "-" << noon.month << "-" << noon.day << " is not the first instant";
        ASSERT_EQ(startOfDay(start), start);

        LocalDateTime prev = localDateTime(addingCalendarDays(d, -1));
        // Noon minus 24 hours is off by at most an hour on a 23- or 25-hour day, so it stays on
        // the previous date. Its start of day then gives that date for the expectation.
        Date prevNoonGuess = d - std::chrono::hours(24);
        LocalDateTime expected = localDateTime(startOfDay(prevNoonGuess));
        expected.hour = 12;
        ASSERT_EQ(prev, expected);

        LocalDateTime back = localDateTime(addingCalendarMonths(d, -1));
        // The previous month and year, with the day clamped as in MonthStepsClampToTheTargetMonth.
        int pm = noon.month == 1 ? 12 : noon.month - 1, py = noon.month == 1 ? noon.year - 1 : noon.year;
        ASSERT_EQ(back, (LocalDateTime{py, pm, std::min(noon.day, daysInMonth(py, pm)), 12, 0, 0}));

        t = epochSeconds(addingCalendarDays(d, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, EveryDay,
                         ::testing::Values("UTC", "Europe/Berlin", "America/Santiago", "Australia/Lord_Howe",
                                           "America/Havana", "Asia/Kathmandu"));

// MARK: the simple match pattern

TEST(MatchPattern, SimplePatternExamples) {
    struct Case {
        const char* text;
        const char* pattern;
    };
    // Each word becomes a quoted prefix term with *, (, ) removed and inner double quotes doubled,
    // and emptied words are dropped. For example, "log"(x)* strips to "log"x and then becomes
    // """log""x"*. Operator words and column syntax end up inside quotes, so FTS5 reads them as
    // text.
    const Case cases[] = {
        {"error \"log\"(x)*", "\"error\"* \"\"\"log\"\"x\"*"},
        {"a*b (c)", "\"ab\"* \"c\"*"},
        {"****", ""},
        {"  ( ) * ", ""},
        {"", ""},
        {" \t\n ", ""},
        {"two\nlines", "\"two\nlines\"*"},
        {"tab\tand\u00a0nbsp", "\"tab\"* \"and\"* \"nbsp\"*"},
        {"OR NEAR NOT AND", "\"OR\"* \"NEAR\"* \"NOT\"* \"AND\"*"},
        {"col:value ^start -x", "\"col:value\"* \"^start\"* \"-x\"*"},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchPattern::simple(c.text), c.pattern) << c.text;
    // The NUL byte is dropped from the word.
    EXPECT_EQ(MatchPattern::simple(std::string("nul\0byte", 8)), "\"nulbyte\"*");
    EXPECT_EQ(SearchService::prepareSimpleQuery("error \"log\"(x)*"), "\"error\"* \"\"\"log\"\"x\"*");
}

TEST(MatchPattern, WordsSplitAtHorizontalSpaceOnly) {
    // Tabs and ideographic spaces split words, a newline inside text does not, and leading or
    // trailing line breaks are trimmed.
    EXPECT_EQ(MatchPattern::words("  a  b\tc\u3000d \n"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(MatchPattern::words("a\nb c"), (std::vector<std::string>{"a\nb", "c"}));
    EXPECT_EQ(MatchPattern::words("\u2028x\u2029"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(MatchPattern::words("\n\n").empty());
    EXPECT_EQ(MatchPattern::trimmed(" \u00a0 mid dle\u2003\n"), "mid dle");
    // Bytes that are not UTF-8 are kept, never dropped or split on.
    EXPECT_EQ(MatchPattern::words("\xff\xfe x"), (std::vector<std::string>{"\xff\xfe", "x"}));
}

TEST(MatchPattern, JoinsAndSearchableText) {
    // allOf joins with AND without parentheses; anyOf wraps its OR list in parentheses.
    EXPECT_EQ(MatchPattern::allOf({"\"a\"*", "(\"b\"* OR \"c\"*)"}), "\"a\"* AND (\"b\"* OR \"c\"*)");
    EXPECT_EQ(MatchPattern::anyOf({"x", "y", "z"}), "(x OR y OR z)");
    for (const char* w : {"-", "*", "()", "\"", "—", "...", ":^", "\u2192"})
        EXPECT_FALSE(MatchPattern::hasSearchableText(w)) << w;
    // Emoji are tokens to FTS5's unicode61, arrows and dashes are not.
    for (const char* w : {"a", "-x", "3.14", "日本語", "Ünïcödé", "e\u0301", "🙂", "C++"})
        EXPECT_TRUE(MatchPattern::hasSearchableText(w)) << w;
    // Only words with searchable text are kept, joined by single spaces.
    EXPECT_EQ(MatchPattern::searchableText(" foo - bar \u2192 🙂 *"), "foo bar 🙂");
}
