#pragma once
// The values of activity summaries: what the model writes about a period
// (ActivitySummary with its ActivityItem and TimeBreakdownItem lists,
// generated types), the time per application or category counted from the
// frames (TimeShare), and the result of one summary (SummaryResult).
// Plain values.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavio/search/SearchFilters.h"

namespace kavio {

class GenerationSchema;

struct ActivityItem {
    std::string description;
    std::string duration;
    std::vector<std::string> apps;

    static const GenerationSchema& generationSchema();
    bool operator==(const ActivityItem&) const = default;
};

struct TimeBreakdownItem {
    std::string category;
    int64_t percentage = 0;
    std::string duration;

    static const GenerationSchema& generationSchema();
    bool operator==(const TimeBreakdownItem&) const = default;
};

struct ActivitySummary {
    std::string overview;
    std::vector<ActivityItem> activities;
    std::vector<TimeBreakdownItem> timeBreakdown;
    std::vector<std::string> highlights;

    static const GenerationSchema& generationSchema();
    static ActivitySummary fromGenerated(const nlohmann::json& content);
    bool operator==(const ActivitySummary&) const = default;
};

// Time of one application or category: how long its frames were on screen.
struct TimeShare {
    std::string name;
    int64_t frames = 0;
    double seconds = 0;
    int64_t percentage = 0;  // of the time all the period's frames were on screen, truncated

    bool operator==(const TimeShare&) const = default;
};

struct SummaryResult {
    ActivitySummary summary;
    DateRange timeRange;
    int64_t captureCount = 0;
    double screenSeconds = 0;   // how long the frames were on screen, displays side by side once
    double generationTime = 0;  // seconds
    // Counted from the frames (not by the model), largest first: every
    // application, and every category text the frames carry.
    std::vector<TimeShare> applications;
    std::vector<TimeShare> categories;
};

struct SummarizerStatistics {
    int64_t summariesGenerated = 0;
    double totalGenerationTime = 0;
    double averageGenerationTime = 0;
    std::string formattedAverageTime() const;
};

void to_json(nlohmann::json& j, const ActivitySummary& s);
void to_json(nlohmann::json& j, const TimeShare& s);

}  // namespace kavio
