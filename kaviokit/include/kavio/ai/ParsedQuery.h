#pragma once
// The values of natural-language query parsing: the kind of question
// (QueryType), what the model reads out of a question (ParsedQuery with
// its NLTimeReference, generated types) and the parse result with the
// resolved date and hour ranges (NLParseResult). Plain values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavio/ai/TimeExpressionParser.h"
#include "kavio/search/SearchFilters.h"

namespace kavio {

class GenerationSchema;

enum class QueryType { contentSearch, timeBasedSearch, activityQuery, general };

inline constexpr std::array<QueryType, 4> kAllQueryTypes = {QueryType::contentSearch, QueryType::timeBasedSearch,
                                                            QueryType::activityQuery, QueryType::general};

std::string text(QueryType type);         // "contentSearch", ...
std::string displayName(QueryType type);  // "Content Search", ...
std::optional<QueryType> queryType(std::string_view text);

struct NLTimeReference {
    std::string type;   // "relative", "absolute", "timeOfDay" or "duration" (as the model wrote it)
    std::string value;  // "yesterday", "morning", "this week", ...

    NLTimeReference() = default;
    NLTimeReference(std::string type, std::string value) : type(std::move(type)), value(std::move(value)) {}

    // The TimeReferenceType whose text equals `type` exactly, if any.
    std::optional<TimeReferenceType> referenceType() const { return timeReferenceType(type); }

    static const GenerationSchema& generationSchema();
    static NLTimeReference fromGenerated(const nlohmann::json& content);
    bool operator==(const NLTimeReference&) const = default;
};

struct ParsedQuery {
    std::string queryType;
    std::vector<std::string> keywords;
    std::vector<std::string> appNames;
    std::optional<NLTimeReference> timeReference;
    bool isTimeQuery = false;

    ParsedQuery() = default;
    ParsedQuery(std::string queryType, std::vector<std::string> keywords, std::vector<std::string> appNames,
                std::optional<NLTimeReference> timeReference, bool isTimeQuery)
        : queryType(std::move(queryType)),
          keywords(std::move(keywords)),
          appNames(std::move(appNames)),
          timeReference(std::move(timeReference)),
          isTimeQuery(isTimeQuery) {}

    // The QueryType whose text equals queryType, else general.
    QueryType type() const { return kavio::queryType(queryType).value_or(QueryType::general); }

    static const GenerationSchema& generationSchema();
    static ParsedQuery fromGenerated(const nlohmann::json& content);
    bool operator==(const ParsedQuery&) const = default;
};

struct NLParseResult {
    std::string originalQuery;
    ParsedQuery parsed;
    std::optional<DateRange> dateRange;
    std::optional<HourRange> timeOfDayRange;
    double parseTime = 0;  // seconds
};

struct NLParserStatistics {
    int64_t queriesParsed = 0;
    double totalParseTime = 0;
    double averageParseTime = 0;
    std::string formattedAverageTime() const;
};

void to_json(nlohmann::json& j, const NLTimeReference& r);
void to_json(nlohmann::json& j, const ParsedQuery& q);
// The parsed query with the ranges as epoch seconds ("from", "to") and hours.
void to_json(nlohmann::json& j, const NLParseResult& r);

}  // namespace kavio
