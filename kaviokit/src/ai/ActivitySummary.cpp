/*
 * Defines the schemas the model must follow for an activity summary (overview, activities, time
 * breakdown, highlights) and for its nested item types. Also parses the generated JSON into
 * ActivitySummary and writes summaries and TimeShare values back to JSON. The ActivitySummary
 * schema embeds the ActivityItem and TimeBreakdownItem schemas by calling their accessors. Each
 * schema is a function-local static built on its first call.
 */
#include "kavio/ai/ActivitySummary.h"

#include <nlohmann/json.hpp>

#include "kavio/ai/GenerationSchema.h"
#include "kavio/search/SearchResults.h"

namespace kavio {

const GenerationSchema& ActivityItem::generationSchema() {
    using S = GenerationSchema;
    static const S schema = S::object(
        "ActivityItem",
        {{"description", "Brief description of what the user was doing, e.g., 'Coding in Xcode' or 'Video meeting'",
          S::string()},
         {"duration", "Duration like '2h 15m' or '45 minutes'", S::string()},
         {"apps", "List of application names used during this activity", S::array(S::string())}});
    return schema;
}

const GenerationSchema& TimeBreakdownItem::generationSchema() {
    using S = GenerationSchema;
    static const S schema =
        S::object("TimeBreakdownItem",
                  {{"category", "Category name like 'Coding', 'Meetings', 'Browsing', 'Communication'", S::string()},
                   {"percentage", "Percentage of total time, from 0 to 100", S::integer()},
                   {"duration", "Duration like '1h 30m' or '45 minutes'", S::string()}});
    return schema;
}

const GenerationSchema& ActivitySummary::generationSchema() {
    using S = GenerationSchema;
    static const S schema = S::object(
        "ActivitySummary",
        {{"overview", "A 1-2 sentence overview of what the user did during this period", S::string()},
         {"activities", "List of main activities with descriptions, durations, and apps used",
          S::array(ActivityItem::generationSchema())},
         {"timeBreakdown", "Breakdown of time by category with percentages and durations",
          S::array(TimeBreakdownItem::generationSchema())},
         {"highlights", "Interesting observations or highlights from the activity period", S::array(S::string())}});
    return schema;
}

// Every field is required: at() throws on a missing key, and get() throws on a wrong type.
ActivitySummary ActivitySummary::fromGenerated(const nlohmann::json& j) {
    ActivitySummary s;
    s.overview = j.at("overview").get<std::string>();
    for (const auto& a : j.at("activities"))
        s.activities.push_back({a.at("description").get<std::string>(), a.at("duration").get<std::string>(),
                                a.at("apps").get<std::vector<std::string>>()});
    for (const auto& t : j.at("timeBreakdown")) {
        // Validated as a whole number; it may have been written as 40.0.
        const auto& p = t.at("percentage");
        // A float percentage is truncated toward zero, so 40.0 becomes 40.
        int64_t percentage = p.is_number_float() ? static_cast<int64_t>(p.get<double>()) : p.get<int64_t>();
        s.timeBreakdown.push_back({t.at("category").get<std::string>(), percentage, t.at("duration").get<std::string>()});
    }
    s.highlights = j.at("highlights").get<std::vector<std::string>>();
    return s;
}

// The average generation time is shown in the same format as search durations.
std::string SummarizerStatistics::formattedAverageTime() const { return formatSearchDuration(averageGenerationTime); }

void to_json(nlohmann::json& j, const ActivitySummary& s) {
    nlohmann::json activities = nlohmann::json::array(), breakdown = nlohmann::json::array();
    for (const auto& a : s.activities)
        activities.push_back({{"description", a.description}, {"duration", a.duration}, {"apps", a.apps}});
    for (const auto& t : s.timeBreakdown)
        breakdown.push_back({{"category", t.category}, {"percentage", t.percentage}, {"duration", t.duration}});
    // Uses the same key names as the schema, so the output can be read again by fromGenerated.
    j = {{"overview", s.overview}, {"activities", activities}, {"timeBreakdown", breakdown}, {"highlights", s.highlights}};
}

void to_json(nlohmann::json& j, const TimeShare& s) {
    j = {{"name", s.name}, {"frames", s.frames}, {"seconds", s.seconds}, {"percentage", s.percentage}};
}

}  // namespace kavio
