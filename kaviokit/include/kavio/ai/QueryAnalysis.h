#pragma once
// The values of semantic query analysis: what the model reads out of a
// question (QueryAnalysis, a generated type), the search filters inferred
// from it (DerivedSearchFilters) and the analysis result with its match
// pattern (SemanticSearchResults). Plain values.
//
// DerivedSearchFilters lives here rather than beside the search values:
// its activity category is an AI type, and search sits below AI.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavio/ai/ActivityCategory.h"
#include "kavio/search/SearchFilters.h"

namespace kavio {

class GenerationSchema;

struct QueryAnalysis {
    std::vector<std::string> keywords;
    std::vector<std::string> concepts;
    std::vector<std::string> appNames;
    std::optional<std::string> timeReference;
    std::optional<std::string> timeOfDay;
    std::optional<std::string> activityHint;
    bool isTimeQuery = false;

    QueryAnalysis() = default;
    QueryAnalysis(std::vector<std::string> keywords, std::vector<std::string> concepts,
                  std::vector<std::string> appNames, std::optional<std::string> timeReference,
                  std::optional<std::string> timeOfDay, std::optional<std::string> activityHint, bool isTimeQuery)
        : keywords(std::move(keywords)),
          concepts(std::move(concepts)),
          appNames(std::move(appNames)),
          timeReference(std::move(timeReference)),
          timeOfDay(std::move(timeOfDay)),
          activityHint(std::move(activityHint)),
          isTimeQuery(isTimeQuery) {}

    static const GenerationSchema& generationSchema();
    static QueryAnalysis fromGenerated(const nlohmann::json& content);
    bool operator==(const QueryAnalysis&) const = default;
};

struct DerivedSearchFilters {
    std::optional<DateRange> dateRange;
    std::optional<HourRange> timeOfDayRange;
    std::optional<std::vector<std::string>> appNames;
    std::optional<ActivityCategory> activityCategory;

    DerivedSearchFilters() = default;
    DerivedSearchFilters(std::optional<DateRange> dateRange, std::optional<HourRange> timeOfDayRange,
                         std::optional<std::vector<std::string>> appNames,
                         std::optional<ActivityCategory> activityCategory)
        : dateRange(dateRange),
          timeOfDayRange(timeOfDayRange),
          appNames(std::move(appNames)),
          activityCategory(activityCategory) {}

    // The same restrictions as search filters (the category as its text).
    SearchFilters searchFilters() const;
    bool operator==(const DerivedSearchFilters&) const = default;
};

struct SemanticSearchResults {
    std::string query;
    QueryAnalysis analysis;
    std::string enhancedQuery;  // an FTS5 pattern: quoted prefix terms joined by " OR "; may be empty
    DerivedSearchFilters derivedFilters;
    double analysisTime = 0;  // seconds
};

struct SemanticSearchStatistics {
    int64_t queriesAnalyzed = 0;
    double totalAnalysisTime = 0;
    double averageAnalysisTime = 0;
    std::string formattedAverageTime() const;
};

void to_json(nlohmann::json& j, const QueryAnalysis& a);
void to_json(nlohmann::json& j, const DerivedSearchFilters& f);

}  // namespace kavio
