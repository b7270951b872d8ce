/*
 * Turns short English time phrases into local-time date ranges whose ends are both inclusive, each
 * ending one second before the next period begins. A phrase is lowercased and trimmed, then
 * compared whole against fixed sets for each kind: relative days and spans, month-and-day dates
 * read by a small cursor, parts of the day, and "this …" periods up to now. parseAuto splits a
 * phrase on spaces to find a day-part word and combines it with the words before it; failing that,
 * it tries each kind in turn. timeOfDayWord extracts just the day-part word.
 */
#include "kavio/ai/TimeExpressionParser.h"

#include <array>
#include <cctype>
#include <vector>

#include "kavio/search/MatchPattern.h"
#include "search/UnicodeText.h"

namespace kavio {
namespace {

constexpr std::chrono::seconds kOneSecond{1};

// Lower-cased and trimmed, compared whole.
std::string normalized(std::string_view phrase) {
    // Only the ends are trimmed; inner spaces stay, so "last  week" with two spaces matches no
    // phrase.
    return unicode::lowercased(MatchPattern::trimmed(phrase));
}

DateRange range(Date from, Date to) { return {from, to}; }

// Local wall-clock reading `h:m:s` on `day`'s local date.
Date atClock(Date day, int h, int m, int s) {
    // Only the clock fields are replaced; the local year, month and day of `day` are kept.
    LocalDateTime l = localDateTime(day);
    l.hour = h;
    l.minute = m;
    l.second = s;
    return dateFromLocal(l);
}

// The whole local day `daysBack` days before `from`'s day.
DateRange wholeDayBack(Date from, int daysBack) {
    // The end is the next day's start minus one second, so a 23- or 25-hour day keeps its real
    // length. For example, daysBack 1 on Tuesday at 15:00 gives Monday 00:00:00 to Monday
    // 23:59:59.
    return range(startOfDay(addingCalendarDays(from, -daysBack)),
                 startOfDay(addingCalendarDays(from, -daysBack + 1)) - kOneSecond);
}

// A part of the day given as whole local hours, both ends inclusive.
struct Slot {
    int fromHour, toHour;  // the interval runs from fromHour:00:00 to toHour:59:59
};

// Only these eight phrases are recognised. The evening here ends at 21 and the night covers 22-23,
// unlike SemanticSearch's hour table.
std::optional<Slot> slotOf(const std::string& p) {
    if (p == "morning" || p == "this morning") return Slot{6, 11};
    if (p == "afternoon" || p == "this afternoon") return Slot{12, 17};
    if (p == "evening" || p == "this evening") return Slot{18, 21};
    if (p == "night" || p == "tonight") return Slot{22, 23};
    return std::nullopt;
}

// These are the bare words parseAuto and timeOfDayWord look for inside a longer phrase; "tonight"
// is not among them, so it is only recognised as a whole phrase.
bool isDayPartWord(const std::string& w) {
    return w == "morning" || w == "afternoon" || w == "evening" || w == "night";
}

// --- month-and-day forms ---------------------------------------------------

constexpr std::array<const char*, 12> kMonthNames = {"january", "february", "march",     "april",   "may",      "june",
                                                     "july",    "august",   "september", "october", "november", "december"};
// Index m stands for month m + 1. "may" appears in both tables, so it matches as a full name and
// as an abbreviation.
constexpr std::array<const char*, 12> kMonthAbbreviations = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};

// A cursor over the phrase for the forms of parseAbsolute.
class Reader {
public:
    // The Reader keeps a view, so the phrase must outlive it. Each read advances i_ only on
    // success, leaving it where it was otherwise.
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }

    // 1 or 2 digits (exactly `exact` when given).
    std::optional<int> number(int exact = 0) {
        // At most two digits are read, and a third digit right after them fails the read, so "123"
        // is not read as 12. When exact is 2, "05" is accepted but "5" is not.
        size_t start = i_;
        while (i_ < s_.size() && i_ - start < 2 && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        size_t n = i_ - start;
        if (n == 0 || (exact && static_cast<int>(n) != exact) ||
            (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))) {
            i_ = start;
            return std::nullopt;
        }
        // One or two ASCII digits always fit in an int, so stoi cannot overflow here.
        return std::stoi(std::string(s_.substr(start, n)));
    }
    // A month name: full names (`full`) or their abbreviations, any letter case.
    std::optional<int> month(bool full) {
        const auto& names = full ? kMonthNames : kMonthAbbreviations;
        for (size_t m = 0; m < names.size(); ++m) {
            std::string_view name = names[m];
            if (s_.size() - i_ < name.size()) continue;
            bool same = true;
            for (size_t k = 0; k < name.size() && same; ++k)
                same = std::tolower(static_cast<unsigned char>(s_[i_ + k])) == name[k];
            if (!same) continue;
            size_t end = i_ + name.size();
            // A letter right after the name rejects the match. This keeps "mar" from matching the
            // start of "march" and "may" from matching "mayday".
            if (end < s_.size() && std::isalpha(static_cast<unsigned char>(s_[end]))) continue;
            i_ = end;
            return static_cast<int>(m) + 1;
        }
        return std::nullopt;
    }
    // Returns true only if at least one ASCII space was consumed; tabs do not count.
    bool spaces() {
        size_t start = i_;
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
        return i_ > start;
    }
    // `text` must be lowercase. An empty text always succeeds without moving, which the first
    // suffix in monthAndDay relies on.
    bool literal(std::string_view text) {
        if (s_.size() - i_ < text.size()) return false;
        for (size_t k = 0; k < text.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(s_[i_ + k])) != text[k]) return false;
        i_ += text.size();
        return true;
    }
    // A year after the date, which is read and ignored: ", 2025", " 2025"
    // or, after a numeric date, "/2025" or "/25".
    void trailingYear(bool numeric) {
        // Unless the whole year form reaches the end of the phrase, i_ returns to where it was and
        // the caller's done() check then fails. For example, "march 5, 2025" and "march 5 2025"
        // pass, "3/5/25" passes, and "3/5/202" fails because three digits is not an allowed
        // length.
        const size_t start = i_;
        // A run of digits whose length is one of the allowed ones.
        auto digits = [&](size_t a, size_t b) {
            size_t n = 0;
            while (i_ + n < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + n]))) ++n;
            if (n != a && n != b) return false;
            i_ += n;
            return true;
        };
        if (numeric) {
            if (literal("/") && digits(2, 4) && done()) return;
        } else {
            literal(",");
            if (spaces() && digits(4, 4) && done()) return;
        }
        i_ = start;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

struct MonthDay {
    int month, day;
};

// The fourteen forms, in their order: MMMM d (with st, nd, rd, th), MMM d
// (the same), d MMMM, d MMM, M/d, MM/dd.
std::optional<MonthDay> monthAndDay(std::string_view phrase) {
    // Forms 0-4 are a full month name, then a day, then the suffix "", st, nd, rd or th. Forms 5-9
    // are the same with abbreviations; form 10 is a day then a full name, and form 11 a day then
    // an abbreviation. Form 12 is M/d with one or two digits each, and form 13 requires exactly
    // two. Each form starts a fresh Reader, so a failed form leaves nothing behind. For example,
    // "march 1st" fails form 0 at done() because "st" remains, then passes form 1.
    for (int form = 0; form < 14; ++form) {
        Reader r(phrase);
        std::optional<int> month, day;
        bool numeric = false;
        if (form < 10) {
            month = r.month(form < 5);
            if (!month || !r.spaces()) continue;
            day = r.number();
            if (!day) continue;
            static constexpr const char* kSuffix[] = {"", "st", "nd", "rd", "th"};
            if (!r.literal(kSuffix[form % 5])) continue;
        } else if (form < 12) {
            day = r.number();
            if (!day || !r.spaces()) continue;
            month = r.month(form == 10);
        } else {
            numeric = true;
            const int width = form == 12 ? 0 : 2;
            month = r.number(width);
            if (!month || !r.literal("/")) continue;
            day = r.number(width);
        }
        if (!month || !day) continue;
        r.trailingYear(numeric);
        if (!r.done()) continue;
        // This is only a coarse bound; parseAbsolute checks the day against the month's real
        // length. "13/5" is rejected and not retried as day/month.
        if (*month < 1 || *month > 12 || *day < 1 || *day > 31) continue;
        return MonthDay{*month, *day};
    }
    return std::nullopt;
}

}  // namespace

// These names round-trip with timeReferenceType. A value outside the enum falls through to an
// empty string.
std::string text(TimeReferenceType t) {
    switch (t) {
        case TimeReferenceType::relative: return "relative";
        case TimeReferenceType::absolute: return "absolute";
        case TimeReferenceType::timeOfDay: return "timeOfDay";
        case TimeReferenceType::duration: return "duration";
    }
    return {};
}

// The comparison is exact and case-sensitive: "Relative" gives nullopt.
std::optional<TimeReferenceType> timeReferenceType(std::string_view t) {
    for (auto type : {TimeReferenceType::relative, TimeReferenceType::absolute, TimeReferenceType::timeOfDay,
                      TimeReferenceType::duration})
        if (text(type) == t) return type;
    return std::nullopt;
}

std::optional<DateRange> TimeExpressionParser::parse(TimeReferenceType type, std::string_view value, Date from,
                                                     const Calendar& calendar) const {
    switch (type) {
        case TimeReferenceType::relative: return parseRelative(value, from, calendar);
        case TimeReferenceType::absolute: return parseAbsolute(value, from, calendar);
        case TimeReferenceType::timeOfDay: return parseTimeOfDay(value, from, calendar);
        case TimeReferenceType::duration: return parseDuration(value, from, calendar);
    }
    return std::nullopt;
}

ParsedTimeReference TimeExpressionParser::parseToReference(TimeReferenceType type, std::string_view value, Date from,
                                                           const Calendar& calendar) const {
    ParsedTimeReference r;
    r.type = type;
    r.value = std::string(value);
    r.dateRange = parse(type, value, from, calendar);
    // timeOfDayRange is filled only for the timeOfDay type and stays empty for the others, even
    // when the value names a part of the day.
    if (type == TimeReferenceType::timeOfDay) r.timeOfDayRange = parseTimeOfDayRange(value);
    return r;
}

std::optional<DateRange> TimeExpressionParser::parseRelative(std::string_view phrase, Date from,
                                                             const Calendar&) const {
    const std::string p = normalized(phrase);
    // "yesterday" and "N days ago" are whole local days, while the "last …" forms are rolling
    // spans ending at `from` itself. For example, "last week" on Wednesday at 15:00 runs from the
    // previous Wednesday at 15:00 until now. Only 2 and 3 days ago are recognised.
    if (p == "yesterday") return wholeDayBack(from, 1);
    if (p == "last week") return range(addingCalendarDays(from, -7), from);
    if (p == "last month") return range(addingCalendarMonths(from, -1), from);
    if (p == "last year") return range(addingCalendarMonths(from, -12), from);
    if (p == "2 days ago" || p == "two days ago") return wholeDayBack(from, 2);
    if (p == "3 days ago" || p == "three days ago") return wholeDayBack(from, 3);
    return std::nullopt;
}

std::optional<DateRange> TimeExpressionParser::parseAbsolute(std::string_view phrase, Date now,
                                                             const Calendar&) const {
    auto md = monthAndDay(phrase);
    if (!md) return std::nullopt;
    // The year always comes from `now`, since any year in the phrase is skipped. Read in January,
    // "december 31" therefore gives the coming December 31 of this year.
    const int year = localDateTime(now).year;
    if (md->day > daysInMonth(year, md->month)) return std::nullopt;  // 29 February in a common year
    // The day is built at noon, a time every local day has, and then widened to run from its start
    // to one second before the next day's start.
    const Date noon = dateFromLocal({year, md->month, md->day, 12, 0, 0});
    return range(startOfDay(noon), startOfDay(addingCalendarDays(noon, 1)) - kOneSecond);
}

std::optional<DateRange> TimeExpressionParser::parseTimeOfDay(std::string_view phrase, Date on,
                                                              const Calendar&) const {
    auto slot = slotOf(normalized(phrase));
    if (!slot) return std::nullopt;
    // Wall-clock hours of that day: on a day with a daylight-saving change
    // the morning is still 06:00-11:59, not shifted by the jump. The end is
    // one second before the next part begins, so an hour that occurs twice
    // (clocks turned back) is inside both times.
    const Date end = slot->toHour == 23 ? startOfDay(addingCalendarDays(atClock(on, 12, 0, 0), 1))
                                        : atClock(on, slot->toHour + 1, 0, 0);
    return range(atClock(on, slot->fromHour, 0, 0), end - kOneSecond);
}

std::optional<DateRange> TimeExpressionParser::parseDuration(std::string_view phrase, Date from,
                                                             const Calendar& calendar) const {
    const std::string p = normalized(phrase);
    // Each of these runs from the start of the period up to `from` itself.
    if (p == "today") return range(startOfDay(from), from);
    if (p == "this week") return range(calendar.startOfWeek(from), from);
    if (p == "this month") return range(startOfMonth(from), from);
    if (p == "this year") return range(startOfYear(from), from);
    return std::nullopt;
}

std::optional<HourRange> TimeExpressionParser::parseTimeOfDayRange(std::string_view phrase) const {
    auto slot = slotOf(normalized(phrase));
    if (!slot) return std::nullopt;
    return HourRange{slot->fromHour, slot->toHour};
}

std::optional<DateRange> TimeExpressionParser::parseCombined(const std::optional<std::string>& relative,
                                                             const std::optional<std::string>& timeOfDay, Date now,
                                                             const Calendar& calendar) const {
    if (relative) {
        // With both parts, the part of the day is taken on the first day of the relative or period
        // range. On Tuesday, "yesterday" with "evening" gives Monday 18:00:00-21:59:59, and "last
        // week" gives the morning of the day seven days back. An unrecognised relative leaves the
        // base at now, so the slot falls on today.
        if (timeOfDay) {
            Date base = now;
            if (auto r = parseRelative(*relative, now, calendar)) base = r->lowerBound;
            else if (auto d = parseDuration(*relative, now, calendar)) base = d->lowerBound;
            return parseTimeOfDay(*timeOfDay, base, calendar);
        }
        if (auto r = parseRelative(*relative, now, calendar)) return r;
        return parseDuration(*relative, now, calendar);
    }
    if (!timeOfDay) return std::nullopt;
    return parseTimeOfDay(*timeOfDay, now, calendar);
}

std::optional<DateRange> TimeExpressionParser::parseAuto(std::string_view phrase, Date now,
                                                         const Calendar& calendar) const {
    const std::string p = normalized(phrase);
    std::vector<std::string> pieces;
    // The phrase is split on single spaces, after lowering and trimming.
    for (size_t start = 0;;) {
        size_t space = p.find(' ', start);
        pieces.push_back(p.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    // Only the first day-part word counts, and words after it are dropped. "this morning" combines
    // "this" (not recognised, so today) with "morning", while "morning yesterday" gives this
    // morning. If the combination fails, the loop stops and the whole phrase goes to the single
    // parsers.
    if (pieces.size() >= 2) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (!isDayPartWord(pieces[i])) continue;
            std::string relative;
            for (size_t k = 0; k < i; ++k) relative += (k ? " " : "") + pieces[k];
            auto combined = parseCombined(relative.empty() ? std::nullopt : std::optional<std::string>(relative),
                                          pieces[i], now, calendar);
            if (combined) return combined;
            break;
        }
    }
    // The phrase sets of these four parsers do not overlap, so this order decides only how many
    // are tried before one matches.
    if (auto r = parseDuration(phrase, now, calendar)) return r;
    if (auto r = parseRelative(phrase, now, calendar)) return r;
    if (auto r = parseTimeOfDay(phrase, now, calendar)) return r;
    return parseAbsolute(phrase, now, calendar);
}

std::optional<std::string> TimeExpressionParser::timeOfDayWord(std::string_view phrase) {
    const std::string p = normalized(phrase);
    // A whole slot phrase is returned as it stands ("tonight", "this evening"); otherwise the
    // first bare day-part word is returned, e.g. "yesterday evening" gives "evening".
    if (slotOf(p)) return p;
    size_t start = 0;
    while (start <= p.size()) {
        size_t space = p.find(' ', start);
        std::string piece = p.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (isDayPartWord(piece)) return piece;
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return std::nullopt;
}

}  // namespace kavio
