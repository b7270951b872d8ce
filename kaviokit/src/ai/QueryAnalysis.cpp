/*
 * Describes the structured answer a language model is asked to give for a search query, and
 * converts that answer to and from JSON. generationSchema builds one shared schema of seven
 * fields, fromGenerated reads a JSON object of that shape into a QueryAnalysis, and to_json writes
 * one back out with the same keys, an absent optional becoming JSON null. DerivedSearchFilters is
 * turned into SearchFilters for the search layer, and into JSON with dates as seconds since 1970.
 */
#include "kavio/ai/QueryAnalysis.h"

#include <nlohmann/json.hpp>

#include "kavio/ai/GenerationSchema.h"
#include "kavio/search/SearchResults.h"

namespace kavio {

const GenerationSchema& QueryAnalysis::generationSchema() {
    using S = GenerationSchema;
    // A function-local static is built once on the first call, and every caller gets a reference
    // to that same object.
    static const S schema = S::object(
        "QueryAnalysis",
        {{"keywords", "Key words and phrases to search for in captured text", S::array(S::string())},
         {"concepts", "Related concepts and synonyms that might match the intent", S::array(S::string())},
         {"appNames", "Names of applications mentioned, e.g., 'Safari', 'Xcode', 'Slack'", S::array(S::string())},
         {"timeReference", "Time reference like 'yesterday', 'this morning', 'last week'", S::optional(S::string())},
         {"timeOfDay", "Time of day like 'morning', 'afternoon', 'evening'", S::optional(S::string())},
         {"activityHint", "Activity type if mentioned, e.g., 'meeting', 'coding', 'browsing'",
          S::optional(S::string())},
         {"isTimeQuery", "True if the user is asking about how long or time spent", S::boolean()}});
    return schema;
}

QueryAnalysis QueryAnalysis::fromGenerated(const nlohmann::json& j) {
    // A null value becomes nullopt. A missing key makes at() throw, and so does a value that is
    // neither null nor a string, so a malformed answer fails the whole conversion.
    auto optionalText = [&](const char* key) -> std::optional<std::string> {
        const auto& v = j.at(key);
        if (v.is_null()) return std::nullopt;
        return v.get<std::string>();
    };
    // The three lists and isTimeQuery are required: at() throws if any of them is missing, and
    // nothing here supplies a default.
    return QueryAnalysis(j.at("keywords").get<std::vector<std::string>>(),
                         j.at("concepts").get<std::vector<std::string>>(),
                         j.at("appNames").get<std::vector<std::string>>(), optionalText("timeReference"),
                         optionalText("timeOfDay"), optionalText("activityHint"), j.at("isTimeQuery").get<bool>());
}

SearchFilters DerivedSearchFilters::searchFilters() const {
    SearchFilters f;
    f.appNames = appNames;
    f.dateRange = dateRange;
    f.timeOfDayRange = timeOfDayRange;
    // The category reaches SearchFilters as its text name, not as the enum value.
    if (activityCategory) f.activityCategory = text(*activityCategory);
    return f;
}

std::string SemanticSearchStatistics::formattedAverageTime() const { return formatSearchDuration(averageAnalysisTime); }

void to_json(nlohmann::json& j, const QueryAnalysis& a) {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    j = {{"keywords", a.keywords},
         {"concepts", a.concepts},
         {"appNames", a.appNames},
         {"timeReference", opt(a.timeReference)},
         {"timeOfDay", opt(a.timeOfDay)},
         {"activityHint", opt(a.activityHint)},
         {"isTimeQuery", a.isTimeQuery}};
}

void to_json(nlohmann::json& j, const DerivedSearchFilters& f) {
    // All four keys are written as null first, so every object has the same shape; only the
    // filters that are set replace their null.
    j = {{"dateRange", nullptr}, {"timeOfDayRange", nullptr}, {"appNames", nullptr}, {"activityCategory", nullptr}};
    // A date range becomes numbers, e.g. {"from": 1700000000, "to": 1700003599}, with both ends
    // inclusive as stored.
    if (f.dateRange)
        j["dateRange"] = {{"from", secondsSince1970(f.dateRange->lowerBound)},
                          {"to", secondsSince1970(f.dateRange->upperBound)}};
    if (f.timeOfDayRange) j["timeOfDayRange"] = {{"from", f.timeOfDayRange->lowerBound}, {"to", f.timeOfDayRange->upperBound}};
    if (f.appNames) j["appNames"] = *f.appNames;
    if (f.activityCategory) j["activityCategory"] = text(*f.activityCategory);
}

}  // namespace kavio
