/*
 * Carries parsed queries across JSON in both directions. generationSchema describes, field by
 * field, the object the language model must produce, and fromGenerated reads that object back. The
 * to_json overloads write results out, with absent optional parts as null. text and queryType map
 * QueryType to and from the spellings that the schema description asks for.
 */
#include "kavio/ai/ParsedQuery.h"

#include <nlohmann/json.hpp>

#include "kavio/ai/GenerationSchema.h"
#include "kavio/search/SearchResults.h"

namespace kavio {
namespace {

// An absent range becomes JSON null, and a present one becomes from/to seconds since 1970; hour
// bounds below are written as stored.
nlohmann::json rangeJson(const std::optional<DateRange>& r) {
    if (!r) return nullptr;
    return {{"from", secondsSince1970(r->lowerBound)}, {"to", secondsSince1970(r->upperBound)}};
}

nlohmann::json hoursJson(const std::optional<HourRange>& r) {
    if (!r) return nullptr;
    return {{"from", r->lowerBound}, {"to", r->upperBound}};
}

}  // namespace

std::string text(QueryType t) {
    switch (t) {
        case QueryType::contentSearch: return "contentSearch";
        case QueryType::timeBasedSearch: return "timeBasedSearch";
        case QueryType::activityQuery: return "activityQuery";
        case QueryType::general: return "general";
    }
    // Reached only for a value outside the listed enumerators, giving an empty string.
    return {};
}

std::string displayName(QueryType t) {
    switch (t) {
        case QueryType::contentSearch: return "Content Search";
        case QueryType::timeBasedSearch: return "Time-Based Search";
        case QueryType::activityQuery: return "Activity Query";
        case QueryType::general: return "General Search";
    }
    return {};
}

// Inverse of text(): the spelling must match one entry of kAllQueryTypes exactly, letter case
// included, or nullopt is returned.
std::optional<QueryType> queryType(std::string_view t) {
    for (QueryType q : kAllQueryTypes)
        if (text(q) == t) return q;
    return std::nullopt;
}

const GenerationSchema& NLTimeReference::generationSchema() {
    using S = GenerationSchema;
    // Built once on first use; function-local static initialization is thread-safe, so concurrent
    // callers share one schema.
    static const S schema = S::object(
        "NLTimeReference",
        {{"type",
          "The type: 'relative' (yesterday, last week), 'absolute' (January 5th), 'timeOfDay' (morning, afternoon), "
          "or 'duration' (today, this week)",
          S::string()},
         {"value", "The actual time expression like 'yesterday', 'morning', 'this week'", S::string()}});
    return schema;
}

NLTimeReference NLTimeReference::fromGenerated(const nlohmann::json& j) {
    // at() throws on a missing field and get() throws on a wrong JSON type, and the type string is
    // kept without checking it here.
    return {j.at("type").get<std::string>(), j.at("value").get<std::string>()};
}

const GenerationSchema& ParsedQuery::generationSchema() {
    using S = GenerationSchema;
    // These field names must match the keys that fromGenerated reads and that to_json writes.
    // timeReference nests the NLTimeReference schema as optional.
    static const S schema = S::object(
        "ParsedQuery",
        {{"queryType",
          "The type of query: 'contentSearch' for finding content, 'timeBasedSearch' for time-specific searches, "
          "'activityQuery' for time-spent questions, or 'general' for mixed/unclear queries",
          S::string()},
         {"keywords", "Key words and phrases to search for in captured content", S::array(S::string())},
         {"appNames", "Names of applications mentioned, e.g., 'Safari', 'Xcode', 'Slack'", S::array(S::string())},
         {"timeReference", "Time reference if the query mentions when, like 'yesterday' or 'this morning'",
          S::optional(NLTimeReference::generationSchema())},
         {"isTimeQuery", "True if asking about how long, time spent, or duration", S::boolean()}});
    return schema;
}

ParsedQuery ParsedQuery::fromGenerated(const nlohmann::json& j) {
    ParsedQuery q;
    q.queryType = j.at("queryType").get<std::string>();
    q.keywords = j.at("keywords").get<std::vector<std::string>>();
    q.appNames = j.at("appNames").get<std::vector<std::string>>();
    // The key must still be present, but a null value leaves the optional empty.
    if (!j.at("timeReference").is_null()) q.timeReference = NLTimeReference::fromGenerated(j.at("timeReference"));
    q.isTimeQuery = j.at("isTimeQuery").get<bool>();
    return q;
}

std::string NLParserStatistics::formattedAverageTime() const { return formatSearchDuration(averageParseTime); }

void to_json(nlohmann::json& j, const NLTimeReference& r) { j = {{"type", r.type}, {"value", r.value}}; }

// A missing time reference is written as null, so this output keeps the shape fromGenerated reads.
void to_json(nlohmann::json& j, const ParsedQuery& q) {
    j = {{"queryType", q.queryType},
         {"keywords", q.keywords},
         {"appNames", q.appNames},
         {"timeReference", q.timeReference ? nlohmann::json(*q.timeReference) : nlohmann::json()},
         {"isTimeQuery", q.isTimeQuery}};
}

// type repeats the parsed query type as text beside the raw parsed object.
void to_json(nlohmann::json& j, const NLParseResult& r) {
    j = {{"originalQuery", r.originalQuery},
         {"parsed", r.parsed},
         {"type", text(r.parsed.type())},
         {"dateRange", rangeJson(r.dateRange)},
         {"timeOfDayRange", hoursJson(r.timeOfDayRange)},
         {"parseTime", r.parseTime}};
}

}  // namespace kavio
