#pragma once
// Short English time phrases ("yesterday", "last week", "this morning",
// "March 5th") turned into closed intervals of instants, and parts of the
// day into closed intervals of local hours. Rule-based: a fixed vocabulary
// of whole phrases and a list of month-and-day forms; never asks the model.
//
// Every interval follows the local calendar (TZ): day, month and year
// steps keep the wall-clock time and clamp month ends, the start of a day
// is its first instant even when midnight falls in a daylight-saving jump,
// weeks start on the calendar's first weekday, and parts of the day are
// wall-clock hours of that day. Nothing recognised gives an absent result;
// no operation fails.
//
// A stateless value; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "kavio/common/Calendar.h"
#include "kavio/common/Date.h"
#include "kavio/search/SearchFilters.h"

namespace kavio {

enum class TimeReferenceType { relative, absolute, timeOfDay, duration };

std::string text(TimeReferenceType type);  // "relative", "absolute", "timeOfDay", "duration"
// The type whose text is exactly `text` (case-sensitive).
std::optional<TimeReferenceType> timeReferenceType(std::string_view text);

struct ParsedTimeReference {
    TimeReferenceType type = TimeReferenceType::relative;
    std::string value;                        // the phrase as passed in
    std::optional<DateRange> dateRange;       // parse(type, value)
    std::optional<HourRange> timeOfDayRange;  // parseTimeOfDayRange(value) for timeOfDay only

    bool operator==(const ParsedTimeReference&) const = default;
};

class TimeExpressionParser {
public:
    TimeExpressionParser() = default;

    // By type: relative -> parseRelative, absolute -> parseAbsolute,
    // timeOfDay -> parseTimeOfDay (on `from`'s day), duration -> parseDuration.
    std::optional<DateRange> parse(TimeReferenceType type, std::string_view value) const {
        return parse(type, value, kavio::now(), Calendar::current());
    }
    std::optional<DateRange> parse(TimeReferenceType type, std::string_view value, Date from,
                                   const Calendar& calendar) const;
    ParsedTimeReference parseToReference(TimeReferenceType type, std::string_view value) const {
        return parseToReference(type, value, kavio::now(), Calendar::current());
    }
    ParsedTimeReference parseToReference(TimeReferenceType type, std::string_view value, Date from,
                                         const Calendar& calendar) const;

    // The phrase is lower-cased and trimmed, then compared whole.
    // "yesterday", "last week" (7 days back, same clock time), "last month",
    // "last year", "2 days ago"/"two days ago", "3 days ago"/"three days ago".
    std::optional<DateRange> parseRelative(std::string_view phrase, Date from, const Calendar& calendar) const;
    // A month and day in the current year: "March 5", "March 5th", "Mar 5",
    // "5 March", "5 Mar", "3/5", "03/05" (English month names in any letter
    // case; a year written after the date is ignored). The whole day.
    std::optional<DateRange> parseAbsolute(std::string_view phrase, const Calendar& calendar) const {
        return parseAbsolute(phrase, kavio::now(), calendar);
    }
    std::optional<DateRange> parseAbsolute(std::string_view phrase, Date now, const Calendar& calendar) const;
    // "morning"/"this morning" 06:00:00-11:59:59, "afternoon"/"this
    // afternoon" 12:00:00-17:59:59, "evening"/"this evening"
    // 18:00:00-21:59:59, "night"/"tonight" 22:00:00-23:59:59 of `on`'s day.
    std::optional<DateRange> parseTimeOfDay(std::string_view phrase, Date on, const Calendar& calendar) const;
    // "today", "this week", "this month", "this year": from the period's
    // first instant to `from`.
    std::optional<DateRange> parseDuration(std::string_view phrase, Date from, const Calendar& calendar) const;
    // Hours of the parts of the day: 6-11, 12-17, 18-21, 22-23.
    std::optional<HourRange> parseTimeOfDayRange(std::string_view phrase) const;

    // A relative phrase and a part of the day together, both optional: the
    // part of the day on the relative phrase's first day (today when the
    // relative phrase is not recognised).
    std::optional<DateRange> parseCombined(const std::optional<std::string>& relative,
                                           const std::optional<std::string>& timeOfDay) const {
        return parseCombined(relative, timeOfDay, kavio::now(), Calendar::current());
    }
    std::optional<DateRange> parseCombined(const std::optional<std::string>& relative,
                                           const std::optional<std::string>& timeOfDay, Date now,
                                           const Calendar& calendar) const;
    // Any phrase above, and a relative phrase followed by a part of the day
    // ("yesterday afternoon").
    std::optional<DateRange> parseAuto(std::string_view phrase) const {
        return parseAuto(phrase, kavio::now(), Calendar::current());
    }
    std::optional<DateRange> parseAuto(std::string_view phrase, Date now, const Calendar& calendar) const;
    // The part-of-the-day word of a phrase parseAuto splits ("yesterday
    // afternoon" -> "afternoon"), if any.
    static std::optional<std::string> timeOfDayWord(std::string_view phrase);
};

}  // namespace kavio
