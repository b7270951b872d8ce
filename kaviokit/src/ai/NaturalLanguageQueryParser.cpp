/*
 * Turns a free-text query into a structured search. parse asks the language model session for a
 * ParsedQuery from a fixed prompt, and resolveTime turns its time expression into dates and hours
 * through timeParser_. toSearchQuery then folds the result into search text and filters. Each
 * parse is timed into counters guarded by mutex_, which statistics and resetStatistics read and
 * clear.
 */
#include "kavio/ai/NaturalLanguageQueryParser.h"

#include <chrono>

#include "kavio/ai/AIError.h"
#include "kavio/ai/LanguageModelSession.h"

namespace kavio {

NaturalLanguageQueryParser::NaturalLanguageQueryParser(std::shared_ptr<const LanguageModelSession> session)
    : session_(std::move(session)) {}

// The query sits in double quotes after the instructions, and the numbered questions follow the
// fields of the ParsedQuery schema that the session fills.
std::string NaturalLanguageQueryParser::prompt(const std::string& query) {
    return "Parse this natural language query for a screen capture search application.\nThe user wants to find "
           "something they saw on their screen.\n\nQuery: \"" +
           query +
           "\"\n\nDetermine:\n1. Query type: Is this a content search (\"budget spreadsheet\"), time-based search "
           "(\"yesterday afternoon\"), activity query (\"how much time in Slack\"), or general/mixed?\n2. Keywords: "
           "What terms should we search for in captured text?\n3. App names: Are any applications mentioned by "
           "name?\n4. Time reference: Is there a time reference (when did they see it)?\n5. Is time query: Are they "
           "asking about how long or time spent?\n\nBe specific and extract only what's explicitly mentioned or "
           "strongly implied.";
}

// Both parts stay empty when there is no reference or its type string is not a known type. Hours
// are taken only for a timeOfDay type. If the typed parse yields no dates, parseAuto tries the raw
// value, and then a time-of-day word inside it can supply the hours.
std::pair<std::optional<DateRange>, std::optional<HourRange>> NaturalLanguageQueryParser::resolveTime(
    const std::optional<NLTimeReference>& reference, Date now, const Calendar& calendar) const {
    std::optional<DateRange> dates;
    std::optional<HourRange> hours;
    if (!reference) return {dates, hours};
    auto type = reference->referenceType();
    if (!type) return {dates, hours};
    dates = timeParser_.parse(*type, reference->value, now, calendar);
    if (*type == TimeReferenceType::timeOfDay) hours = timeParser_.parseTimeOfDayRange(reference->value);
    if (!dates) {
        dates = timeParser_.parseAuto(reference->value, now, calendar);
        if (dates && !hours)
            if (auto word = TimeExpressionParser::timeOfDayWord(reference->value))
                hours = timeParser_.parseTimeOfDayRange(*word);
    }
    return {dates, hours};
}

NLParseResult NaturalLanguageQueryParser::parse(const std::string& query) {
    // The clock starts before the session check and the model call, so parseTime covers the whole
    // round trip, in seconds.
    const auto start = std::chrono::steady_clock::now();
    if (!session_) throw AIError::sessionNotInitialized();
    ParsedQuery parsed = session_->respond<ParsedQuery>(prompt(query));
    auto [dates, hours] = resolveTime(parsed.timeReference, now(), Calendar::current());
    NLParseResult result{query, std::move(parsed), dates, hours,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    // The lock is taken only after the model has answered, so concurrent parses contend just for
    // the counter update.
    std::lock_guard lk(mutex_);
    queriesParsed_ += 1;
    totalParseTime_ += result.parseTime;
    return result;
}

SearchQuery NaturalLanguageQueryParser::toSearchQuery(const NLParseResult& result) {
    std::string text;
    // Keywords are joined by single spaces, so no keywords gives empty search text.
    for (const auto& k : result.parsed.keywords) text += (text.empty() ? "" : " ") + k;
    SearchFilters filters;
    if (!result.parsed.appNames.empty()) filters.appNames = result.parsed.appNames;
    filters.dateRange = result.dateRange;
    filters.timeOfDayRange = result.timeOfDayRange;
    return SearchQuery(std::move(text), std::move(filters), 50, 0);
}

std::pair<NLParseResult, SearchQuery> NaturalLanguageQueryParser::parseAndConvert(const std::string& query) {
    NLParseResult result = parse(query);
    SearchQuery q = toSearchQuery(result);
    return {std::move(result), std::move(q)};
}

NLParserStatistics NaturalLanguageQueryParser::statistics() const {
    std::lock_guard lk(mutex_);
    // Before any parse the average is zero instead of a division by zero.
    return {queriesParsed_, totalParseTime_, queriesParsed_ > 0 ? totalParseTime_ / queriesParsed_ : 0};
}

void NaturalLanguageQueryParser::resetStatistics() {
    std::lock_guard lk(mutex_);
    queriesParsed_ = 0;
    totalParseTime_ = 0;
}

}  // namespace kavio
