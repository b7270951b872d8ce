#include "kavio/web/HistoryJson.h"

namespace kavio {
namespace {

nlohmann::json optionalJson(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

nlohmann::json searchQueryJson(const SearchQuery& q) {
    const auto& f = q.filters;
    nlohmann::json filters = {{"appNames", f.appNames ? nlohmann::json(*f.appNames) : nlohmann::json()},
                              {"dateRange", nullptr},
                              {"timeOfDayRange", nullptr},
                              {"domains", f.domains ? nlohmann::json(*f.domains) : nlohmann::json()},
                              {"activityCategory", optionalJson(f.activityCategory)}};
    if (f.dateRange)
        filters["dateRange"] = {{"from", secondsSince1970(f.dateRange->lowerBound)},
                                {"to", secondsSince1970(f.dateRange->upperBound)}};
    if (f.timeOfDayRange)
        filters["timeOfDayRange"] = {{"from", f.timeOfDayRange->lowerBound}, {"to", f.timeOfDayRange->upperBound}};
    return {{"text", q.text}, {"filters", filters}, {"limit", q.limit}, {"offset", q.offset}, {"sort", toString(q.order)}};
}

nlohmann::json searchResultsJson(const SearchResults& results) {
    nlohmann::json hits = nlohmann::json::array();
    for (const auto& r : results.results) {
        if (r.still)
            hits.push_back({{"kind", "still"},
                            {"still", nlohmann::json(*r.still)},
                            {"snippet", optionalJson(r.snippet)},
                            {"relevanceScore", r.relevanceScore}});
        else
            hits.push_back({{"frame", nlohmann::json(r.frame)},
                            {"snippet", optionalJson(r.snippet)},
                            {"relevanceScore", r.relevanceScore},
                            {"kind", "frame"}});
    }
    return {{"query", searchQueryJson(results.query)},
            {"totalCount", results.totalCount},
            {"searchTime", results.searchTime},
            {"results", hits}};
}

nlohmann::json videoChunkJson(const VideoChunk& c) {
    return {{"id", c.id},
            {"filePath", c.filePath},
            {"startTimestamp", c.startTimestamp},
            {"endTimestamp", c.endTimestamp},
            {"displayId", c.displayId},
            {"fileSize", c.fileSize},
            {"frameCount", c.frameCount},
            {"createdAt", c.createdAt}};
}

nlohmann::json timelineFrameJson(const Frame& f, bool pictureAvailable) {
    return {{"id", f.id},
            {"videoChunkId", f.videoChunkId},
            {"timestampOffsetMs", f.timestampOffsetMs},
            {"timestamp", f.timestamp},
            {"appName", optionalJson(f.appName)},
            {"windowTitle", optionalJson(f.windowTitle)},
            {"url", optionalJson(f.url)},
            {"displayId", f.displayId},
            {"width", f.width},
            {"height", f.height},
            {"activityCategory", optionalJson(f.activityCategory)},
            {"isFrontmostWindow", f.isFrontmostWindow},
            {"createdAt", f.createdAt},
            {"pictureAvailable", pictureAvailable}};
}

nlohmann::json timelineStillJson(const Capture& c, bool pictureAvailable) {
    return {{"kind", "still"},
            {"id", c.id},
            {"timestamp", c.timestamp},
            {"appName", optionalJson(c.appName)},
            {"windowTitle", optionalJson(c.windowTitle)},
            {"url", optionalJson(c.url)},
            {"displayId", c.displayId},
            {"width", c.width},
            {"height", c.height},
            {"windowId", c.windowId ? nlohmann::json(*c.windowId) : nlohmann::json()},
            {"isFrontmostWindow", c.isFrontmostWindow},
            {"textRecognized", c.ocrProcessed},
            {"createdAt", c.createdAt},
            {"pictureAvailable", pictureAvailable}};
}

}  // namespace kavio
