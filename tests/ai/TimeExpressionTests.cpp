// The rule-based time phrases of the query parser and of semantic analysis
// on fixed instants: across a month end, a year end and daylight-saving
// changes, in three time zones (New York, Berlin, and Santiago, whose
// clocks jump at midnight). Expected instants are written with their UTC
// offset and read without the calendar code under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "TestSupport.h"
#include "kavio/ai/SemanticSearch.h"
#include "kavio/ai/TimeExpressionParser.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// "2025-03-09T00:00:00-05:00" as an instant.
Date iso(const std::string& s) {
    std::tm tm{};
    int offH = 0, offM = 0;
    char sign = '+';
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &sign, &offH, &offM) != 9)
        throw std::runtime_error("bad instant " + s);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const int64_t offset = (offH * 3600 + offM * 60) * (sign == '-' ? -1 : 1);
    return dateFromEpochSeconds(static_cast<int64_t>(timegm(&tm)) - offset);
}

std::string shown(const std::optional<DateRange>& r) {
    if (!r) return "absent";
    auto utc = [](Date d) {
        std::time_t t = epochSeconds(d);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(buf);
    };
    return utc(r->lowerBound) + " ... " + utc(r->upperBound);
}

enum class Rule { relative, duration, timeOfDay, absolute, automatic, semantic };

struct PhraseCase {
    const char* zone;
    const char* reference;  // "now", or the day of a time of day
    int firstWeekday;
    Rule rule;
    const char* phrase;
    const char* from;  // "" for absent
    const char* to;    // "R" for the reference itself
};

const char* const kNY = "America/New_York";
const char* const kBerlin = "Europe/Berlin";
const char* const kSantiago = "America/Santiago";

const PhraseCase kCases[] = {
    // New York, the Monday after clocks went forward (a day of 23 hours).
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::relative, "yesterday", "2025-03-09T00:00:00-05:00", "2025-03-09T23:59:59-04:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::relative, "2 days ago", "2025-03-08T00:00:00-05:00", "2025-03-08T23:59:59-05:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::relative, "three days ago", "2025-03-07T00:00:00-05:00", "2025-03-07T23:59:59-05:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::relative, "last week", "2025-03-03T08:15:00-05:00", "R"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::duration, "today", "2025-03-10T00:00:00-04:00", "R"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::duration, "this week", "2025-03-09T00:00:00-05:00", "R"},
    {kNY, "2025-03-10T08:15:00-04:00", 2, Rule::duration, "this week", "2025-03-10T00:00:00-04:00", "R"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::automatic, "yesterday morning", "2025-03-09T06:00:00-04:00", "2025-03-09T11:59:59-04:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::automatic, "last week evening", "2025-03-03T18:00:00-05:00", "2025-03-03T21:59:59-05:00"},
    {kNY, "2025-03-09T15:00:00-04:00", 1, Rule::timeOfDay, "morning", "2025-03-09T06:00:00-04:00", "2025-03-09T11:59:59-04:00"},
    {kNY, "2025-03-09T15:00:00-04:00", 1, Rule::timeOfDay, "tonight", "2025-03-09T22:00:00-04:00", "2025-03-09T23:59:59-04:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::semantic, "last week", "2025-03-02T00:00:00-05:00", "2025-03-08T23:59:59-05:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 2, Rule::semantic, "last week", "2025-03-03T00:00:00-05:00", "2025-03-09T23:59:59-04:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 1, Rule::semantic, "Yesterday", "2025-03-09T00:00:00-05:00", "2025-03-09T23:59:59-04:00"},
    {kNY, "2025-03-10T08:15:00-04:00", 2, Rule::semantic, "this week", "2025-03-10T00:00:00-04:00", "R"},
    // New York, the last evening of a month.
    {kNY, "2025-03-31T23:30:00-04:00", 1, Rule::relative, "last month", "2025-02-28T23:30:00-05:00", "R"},
    {kNY, "2025-03-31T23:30:00-04:00", 1, Rule::duration, "this month", "2025-03-01T00:00:00-05:00", "R"},
    {kNY, "2025-03-31T23:30:00-04:00", 1, Rule::semantic, "last month", "2025-02-01T00:00:00-05:00", "2025-02-28T23:59:59-05:00"},
    {kNY, "2025-03-31T23:30:00-04:00", 1, Rule::semantic, "this month", "2025-03-01T00:00:00-05:00", "R"},
    {kNY, "2025-03-31T23:30:00-04:00", 1, Rule::automatic, "tonight", "2025-03-31T22:00:00-04:00", "2025-03-31T23:59:59-04:00"},
    // New York, just after a year began.
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::relative, "yesterday", "2024-12-31T00:00:00-05:00", "2024-12-31T23:59:59-05:00"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::relative, "3 days ago", "2024-12-29T00:00:00-05:00", "2024-12-29T23:59:59-05:00"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::relative, "last year", "2024-01-01T00:30:00-05:00", "R"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::duration, "this year", "2025-01-01T00:00:00-05:00", "R"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::duration, "this week", "2024-12-29T00:00:00-05:00", "R"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::semantic, "last week", "2024-12-22T00:00:00-05:00", "2024-12-28T23:59:59-05:00"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::semantic, "last month", "2024-12-01T00:00:00-05:00", "2024-12-31T23:59:59-05:00"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::absolute, "March 9", "2025-03-09T00:00:00-05:00", "2025-03-09T23:59:59-04:00"},
    {kNY, "2025-01-01T00:30:00-05:00", 1, Rule::absolute, "Nov 2nd", "2025-11-02T00:00:00-04:00", "2025-11-02T23:59:59-05:00"},
    // Berlin, the Monday after clocks went back (a day of 25 hours).
    {kBerlin, "2025-10-27T09:00:00+01:00", 2, Rule::relative, "yesterday", "2025-10-26T00:00:00+02:00", "2025-10-26T23:59:59+01:00"},
    {kBerlin, "2025-10-27T09:00:00+01:00", 2, Rule::relative, "last week", "2025-10-20T09:00:00+02:00", "R"},
    {kBerlin, "2025-10-27T09:00:00+01:00", 2, Rule::duration, "this week", "2025-10-27T00:00:00+01:00", "R"},
    {kBerlin, "2025-10-27T09:00:00+01:00", 1, Rule::duration, "this week", "2025-10-26T00:00:00+02:00", "R"},
    {kBerlin, "2025-10-26T12:00:00+01:00", 2, Rule::timeOfDay, "this morning", "2025-10-26T06:00:00+01:00", "2025-10-26T11:59:59+01:00"},
    {kBerlin, "2025-10-26T12:00:00+01:00", 2, Rule::timeOfDay, "Evening", "2025-10-26T18:00:00+01:00", "2025-10-26T21:59:59+01:00"},
    {kBerlin, "2025-10-27T09:00:00+01:00", 2, Rule::semantic, "last week", "2025-10-20T00:00:00+02:00", "2025-10-26T23:59:59+01:00"},
    // Berlin, a leap-year month end and year end.
    {kBerlin, "2024-03-01T12:00:00+01:00", 2, Rule::relative, "yesterday", "2024-02-29T00:00:00+01:00", "2024-02-29T23:59:59+01:00"},
    {kBerlin, "2024-03-01T12:00:00+01:00", 2, Rule::relative, "two days ago", "2024-02-28T00:00:00+01:00", "2024-02-28T23:59:59+01:00"},
    {kBerlin, "2024-03-01T12:00:00+01:00", 2, Rule::relative, "last month", "2024-02-01T12:00:00+01:00", "R"},
    {kBerlin, "2024-03-01T12:00:00+01:00", 2, Rule::semantic, "last month", "2024-02-01T00:00:00+01:00", "2024-02-29T23:59:59+01:00"},
    {kBerlin, "2024-03-01T12:00:00+01:00", 2, Rule::absolute, "February 29th", "2024-02-29T00:00:00+01:00", "2024-02-29T23:59:59+01:00"},
    {kBerlin, "2024-02-29T12:00:00+01:00", 2, Rule::relative, "last year", "2023-02-28T12:00:00+01:00", "R"},
    {kBerlin, "2025-01-01T10:00:00+01:00", 2, Rule::relative, "last month", "2024-12-01T10:00:00+01:00", "R"},
    {kBerlin, "2025-01-01T10:00:00+01:00", 2, Rule::duration, "this year", "2025-01-01T00:00:00+01:00", "R"},
    {kBerlin, "2025-01-01T10:00:00+01:00", 2, Rule::absolute, "2/29", "", ""},
    {kBerlin, "2025-01-01T10:00:00+01:00", 2, Rule::absolute, "12/31", "2025-12-31T00:00:00+01:00", "2025-12-31T23:59:59+01:00"},
    // Santiago: midnight of 7 September 2025 does not exist (00:00 -> 01:00).
    {kSantiago, "2025-09-08T10:00:00-03:00", 1, Rule::relative, "yesterday", "2025-09-07T01:00:00-03:00", "2025-09-07T23:59:59-03:00"},
    {kSantiago, "2025-09-08T10:00:00-03:00", 1, Rule::relative, "2 days ago", "2025-09-06T00:00:00-04:00", "2025-09-06T23:59:59-04:00"},
    {kSantiago, "2025-09-08T10:00:00-03:00", 1, Rule::duration, "this week", "2025-09-07T01:00:00-03:00", "R"},
    {kSantiago, "2025-09-08T10:00:00-03:00", 2, Rule::duration, "this week", "2025-09-08T00:00:00-03:00", "R"},
    {kSantiago, "2025-09-08T10:00:00-03:00", 1, Rule::automatic, "yesterday afternoon", "2025-09-07T12:00:00-03:00", "2025-09-07T17:59:59-03:00"},
    {kSantiago, "2025-09-07T15:00:00-03:00", 1, Rule::timeOfDay, "morning", "2025-09-07T06:00:00-03:00", "2025-09-07T11:59:59-03:00"},
    {kSantiago, "2025-09-08T10:00:00-03:00", 1, Rule::semantic, "yesterday", "2025-09-07T01:00:00-03:00", "2025-09-07T23:59:59-03:00"},
    {kSantiago, "2025-09-08T10:00:00-03:00", 1, Rule::absolute, "Sep 7", "2025-09-07T01:00:00-03:00", "2025-09-07T23:59:59-03:00"},
    // Santiago: 23:00-23:59 of 5 April 2025 happens twice (clocks go back at midnight).
    {kSantiago, "2025-04-06T10:00:00-04:00", 1, Rule::relative, "yesterday", "2025-04-05T00:00:00-03:00", "2025-04-05T23:59:59-04:00"},
    {kSantiago, "2025-04-05T12:00:00-03:00", 1, Rule::timeOfDay, "night", "2025-04-05T22:00:00-03:00", "2025-04-05T23:59:59-04:00"},
    // Santiago, month end and year end.
    {kSantiago, "2025-10-01T09:00:00-03:00", 1, Rule::relative, "last month", "2025-09-01T09:00:00-04:00", "R"},
    {kSantiago, "2025-10-01T09:00:00-03:00", 1, Rule::duration, "this month", "2025-10-01T00:00:00-03:00", "R"},
    {kSantiago, "2025-10-01T09:00:00-03:00", 1, Rule::semantic, "last month", "2025-09-01T00:00:00-04:00", "2025-09-30T23:59:59-03:00"},
    {kSantiago, "2025-01-01T08:00:00-03:00", 1, Rule::relative, "yesterday", "2024-12-31T00:00:00-03:00", "2024-12-31T23:59:59-03:00"},
    {kSantiago, "2025-01-01T08:00:00-03:00", 1, Rule::relative, "last year", "2024-01-01T08:00:00-03:00", "R"},
    {kSantiago, "2025-01-01T08:00:00-03:00", 1, Rule::duration, "this year", "2025-01-01T00:00:00-03:00", "R"},
};

class PhraseTableTest : public ::testing::TestWithParam<PhraseCase> {};

std::string caseName(const ::testing::TestParamInfo<PhraseCase>& info) {
    const auto& c = info.param;
    static const char* kRules[] = {"Relative", "Duration", "TimeOfDay", "Absolute", "Auto", "Semantic"};
    std::string zone = c.zone;
    zone = zone.substr(zone.rfind('/') + 1);
    std::string name = std::to_string(info.index) + "_" + zone + "_" + kRules[static_cast<int>(c.rule)] + "_";
    for (const char* p = c.phrase; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace

TEST_P(PhraseTableTest, Interval) {
    const auto& c = GetParam();
    ScopedTimeZone tz(c.zone);
    const Date reference = iso(c.reference);
    const Calendar calendar{c.firstWeekday};
    TimeExpressionParser p;
    std::optional<DateRange> got;
    switch (c.rule) {
        case Rule::relative: got = p.parseRelative(c.phrase, reference, calendar); break;
        case Rule::duration: got = p.parseDuration(c.phrase, reference, calendar); break;
        case Rule::timeOfDay: got = p.parseTimeOfDay(c.phrase, reference, calendar); break;
        case Rule::absolute: got = p.parseAbsolute(c.phrase, reference, calendar); break;
        case Rule::automatic: got = p.parseAuto(c.phrase, reference, calendar); break;
        case Rule::semantic: got = SemanticSearch::dateRange(std::string(c.phrase), reference, calendar); break;
    }
    std::optional<DateRange> expected;
    if (*c.from) expected = DateRange{iso(c.from), std::string(c.to) == "R" ? reference : iso(c.to)};
    EXPECT_EQ(shown(got), shown(expected));
}

INSTANTIATE_TEST_SUITE_P(ThreeZones, PhraseTableTest, ::testing::ValuesIn(kCases), caseName);

TEST(TimeExpressionParserTest, WholePhrasesOnly) {
    ScopedTimeZone tz("Europe/Berlin");
    const Date r = iso("2025-06-18T15:20:00+02:00");
    const Calendar cal{2};
    TimeExpressionParser p;
    // Letter case and surrounding space do not matter; anything else does.
    EXPECT_EQ(shown(p.parseRelative("  Yesterday \n", r, cal)), shown(p.parseRelative("yesterday", r, cal)));
    for (const char* phrase : {"yesterday's", "four days ago", "4 days ago", "a week ago", "last  week", "last weeks",
                               "the day before yesterday", "weekend"})
        EXPECT_FALSE(p.parseRelative(phrase, r, cal)) << phrase;
    EXPECT_FALSE(p.parseDuration("this fortnight", r, cal));
    EXPECT_FALSE(p.parseTimeOfDay("noon", r, cal));
    // "last week" keeps the clock time; "this week" starts at midnight of the first weekday.
    EXPECT_EQ(p.parseRelative("last week", r, cal)->lowerBound, iso("2025-06-11T15:20:00+02:00"));
    EXPECT_EQ(p.parseDuration("this week", r, cal)->lowerBound, iso("2025-06-16T00:00:00+02:00"));

    // Parts of the day as hours.
    struct Hours {
        const char* phrase;
        std::optional<HourRange> hours;
    };
    for (const auto& h : {Hours{"morning", HourRange{6, 11}}, Hours{"This Afternoon", HourRange{12, 17}},
                          Hours{"evening", HourRange{18, 21}}, Hours{"tonight", HourRange{22, 23}},
                          Hours{"night", HourRange{22, 23}}, Hours{"noon", std::nullopt}})
        EXPECT_EQ(p.parseTimeOfDayRange(h.phrase), h.hours) << h.phrase;

    // Month and day forms, in the current year whatever year is written.
    const std::string june20 = shown(DateRange{iso("2025-06-20T00:00:00+02:00"), iso("2025-06-20T23:59:59+02:00")});
    for (const char* phrase : {"June 20", "june 20th", "JUNE 20", "Jun 20", "Jun 20th", "20 June", "20 jun", "6/20",
                               "06/20", "June 20, 2023", "June 20 1999", "6/20/2024", "20 June 2030"})
        EXPECT_EQ(shown(p.parseAbsolute(phrase, r, cal)), june20) << phrase;
    for (const char* phrase : {"June", "June 31", "13/1", "0/5", "6/20/", "June 20th 2023x", "Junes 20", "June20",
                               " June 20", "June 20 ", "006/20", "6-20", "tomorrow"})
        EXPECT_FALSE(p.parseAbsolute(phrase, r, cal)) << phrase;
    // A date later this year is that future day.
    EXPECT_EQ(p.parseAbsolute("December 24", r, cal)->lowerBound, iso("2025-12-24T00:00:00+01:00"));
}

TEST(TimeExpressionParserTest, CombinedAndAutomaticPhrases) {
    ScopedTimeZone tz("America/New_York");
    const Date r = iso("2025-06-18T15:20:00-04:00");
    const Calendar cal{1};
    TimeExpressionParser p;
    auto today = [&](const char* from, const char* to) { return shown(DateRange{iso(from), iso(to)}); };
    EXPECT_FALSE(p.parseCombined(std::nullopt, std::nullopt, r, cal));
    EXPECT_EQ(shown(p.parseCombined(std::string("today"), std::string("evening"), r, cal)),
              today("2025-06-18T18:00:00-04:00", "2025-06-18T21:59:59-04:00"));
    // A time of day that is not one gives nothing, not the relative period.
    EXPECT_FALSE(p.parseCombined(std::string("yesterday"), std::string("noon"), r, cal));
    EXPECT_EQ(shown(p.parseCombined(std::string("yesterday"), std::nullopt, r, cal)),
              shown(p.parseRelative("yesterday", r, cal)));
    // An unknown relative part falls back to today.
    EXPECT_EQ(shown(p.parseAuto("tuesday afternoon", r, cal)),
              today("2025-06-18T12:00:00-04:00", "2025-06-18T17:59:59-04:00"));
    EXPECT_EQ(shown(p.parseAuto("this morning", r, cal)), today("2025-06-18T06:00:00-04:00", "2025-06-18T11:59:59-04:00"));
    EXPECT_EQ(shown(p.parseAuto("tonight", r, cal)), today("2025-06-18T22:00:00-04:00", "2025-06-18T23:59:59-04:00"));
    EXPECT_EQ(shown(p.parseAuto("Last Week", r, cal)), shown(p.parseRelative("last week", r, cal)));
    EXPECT_EQ(shown(p.parseAuto("June 1st", r, cal)), today("2025-06-01T00:00:00-04:00", "2025-06-01T23:59:59-04:00"));
    EXPECT_FALSE(p.parseAuto("sometime", r, cal));
    EXPECT_EQ(TimeExpressionParser::timeOfDayWord("Yesterday Afternoon"), "afternoon");
    EXPECT_EQ(TimeExpressionParser::timeOfDayWord("tonight"), "tonight");
    EXPECT_FALSE(TimeExpressionParser::timeOfDayWord("yesterday"));

    // By type, with "now" read from the clock.
    auto morning = p.parseToReference(TimeReferenceType::timeOfDay, "morning");
    EXPECT_EQ(morning.value, "morning");
    ASSERT_TRUE(morning.dateRange);
    EXPECT_EQ(localDateTime(morning.dateRange->lowerBound).hour, 6);
    EXPECT_EQ(startOfDay(morning.dateRange->lowerBound), startOfDay(now()));
    EXPECT_EQ(morning.timeOfDayRange, (HourRange{6, 11}));
    auto todayRef = p.parseToReference(TimeReferenceType::duration, "today");
    EXPECT_TRUE(todayRef.dateRange);
    EXPECT_FALSE(todayRef.timeOfDayRange);
    EXPECT_EQ(text(TimeReferenceType::timeOfDay), "timeOfDay");
    EXPECT_EQ(timeReferenceType("duration"), TimeReferenceType::duration);
    EXPECT_FALSE(timeReferenceType("Relative"));
}

TEST(SemanticRulesTest, PartsOfTheDayAndActivityHints) {
    using S = SemanticSearch;
    EXPECT_EQ(S::timeOfDayRange(std::string("morning")), (HourRange{6, 11}));
    EXPECT_EQ(S::timeOfDayRange(std::string("afternoon")), (HourRange{12, 17}));
    EXPECT_EQ(S::timeOfDayRange(std::string("Evening")), (HourRange{18, 22}));
    EXPECT_EQ(S::timeOfDayRange(std::string("night")), (HourRange{23, 23}));
    EXPECT_FALSE(S::timeOfDayRange(std::string(" night")));
    EXPECT_FALSE(S::timeOfDayRange(std::nullopt));
    // Not trimmed: a leading space is not "last week".
    ScopedTimeZone tz("UTC");
    EXPECT_TRUE(S::dateRange(std::string("LAST WEEK"), now(), Calendar{1}));
    EXPECT_FALSE(S::dateRange(std::string(" last week"), now(), Calendar{1}));
    EXPECT_FALSE(S::dateRange(std::string("last year"), now(), Calendar{1}));

    struct Hint {
        const char* hint;
        std::optional<ActivityCategory> category;
    };
    for (const auto& h :
         {Hint{"YouTube", ActivityCategory::entertainment}, Hint{"youtube", ActivityCategory::entertainment},
          Hint{"Video Call", ActivityCategory::meeting}, Hint{"terminal", ActivityCategory::coding},
          Hint{"spreadsheet", ActivityCategory::documents}, Hint{"figma", ActivityCategory::creative},
          Hint{"slack", ActivityCategory::communication}, Hint{"mail", ActivityCategory::email},
          Hint{"web", ActivityCategory::browsing}, Hint{"meeting notes", std::nullopt},
          Hint{" meeting", std::nullopt}, Hint{"gaming", std::nullopt}})
        EXPECT_EQ(S::activityCategory(std::string(h.hint)), h.category) << h.hint;
}

// The first day of the week comes from the locale (LC_TIME), as the
// desktop's calendar shows it.
TEST(CalendarTest, FirstWeekdayFromTheLocale) {
    TempDir locales;
    for (const char* name : {"de_DE", "en_US"}) {
        auto r = runCommand("localedef -i " + std::string(name) + " -f UTF-8 '" + (locales / name).string() +
                            ".UTF-8'");
        if (r.status > 1) GTEST_SKIP() << "localedef cannot build " << name << ": " << r.err;
    }
    ScopedEnv path("LOCPATH", locales.path().string());
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv lang("LANG", std::nullopt);
    {
        ScopedEnv time("LC_TIME", "de_DE.UTF-8");
        EXPECT_EQ(Calendar::current().firstWeekday, 2);
    }
    {
        ScopedEnv time("LC_TIME", "en_US.UTF-8");
        EXPECT_EQ(Calendar::current().firstWeekday, 1);
    }
    {
        ScopedEnv time("LC_TIME", std::nullopt);
        ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
        EXPECT_EQ(Calendar::current().firstWeekday, 2);
    }
    ScopedEnv time("LC_TIME", "C");
    EXPECT_EQ(Calendar::current().firstWeekday, 1);
}
