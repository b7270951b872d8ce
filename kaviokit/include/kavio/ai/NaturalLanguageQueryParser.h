#pragma once
// Turns a question in everyday English into a search: the model reads out
// the kind of question, its keywords, applications and time reference
// (ParsedQuery); the rule-based TimeExpressionParser turns the time
// reference into a date range (and, for a part of the day, an hour range);
// toSearchQuery makes the SearchQuery for the search service.
//
// A time reference whose value the parser cannot read under its stated
// type (the model often files "yesterday afternoon" under one type) is read
// once more as a whole phrase (parseAuto), so the question's period is not
// lost; its part of the day, if any, then gives the hour range too.
//
// Thread-safe; the counters change under a lock that is not held while the
// model answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kavio/ai/ParsedQuery.h"
#include "kavio/ai/TimeExpressionParser.h"
#include "kavio/search/SearchQuery.h"

namespace kavio {

class LanguageModelSession;

class NaturalLanguageQueryParser {
public:
    explicit NaturalLanguageQueryParser(std::shared_ptr<const LanguageModelSession> session);

    // Throws AIError; the counters then stay as they were.
    NLParseResult parse(const std::string& query);
    // The keywords joined by spaces, the application names when there are
    // any, the date and hour ranges; limit 50, offset 0.
    static SearchQuery toSearchQuery(const NLParseResult& result);
    std::pair<NLParseResult, SearchQuery> parseAndConvert(const std::string& query);

    NLParserStatistics statistics() const;
    void resetStatistics();

    // The prompt sent for a question.
    static std::string prompt(const std::string& query);
    // The ranges of a time reference at `now` (the step after the model).
    std::pair<std::optional<DateRange>, std::optional<HourRange>> resolveTime(
        const std::optional<NLTimeReference>& reference, Date now, const Calendar& calendar) const;

private:
    std::shared_ptr<const LanguageModelSession> session_;
    TimeExpressionParser timeParser_;
    mutable std::mutex mutex_;
    int64_t queriesParsed_ = 0;
    double totalParseTime_ = 0;
};

}  // namespace kavio
