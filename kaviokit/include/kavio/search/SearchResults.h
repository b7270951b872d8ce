#pragma once
// What a search returns: one hit (CaptureSearchResult), one page of hits
// (SearchResults) and the service's running figures (SearchStatistics),
// with the derived values a front end shows. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/models/Capture.h"
#include "kavio/models/Frame.h"
#include "kavio/search/SearchQuery.h"

namespace kavio {

// "<1ms" below 0.001 s, "%.0fms" below 1 s, "%.2fs" otherwise.
std::string formatSearchDuration(double seconds);

// A frame of a video segment, or a window still of the capture service
// (`still` set; `frame` then holds its values in a frame's shape, without a
// segment, so the accessors below serve both).
struct CaptureSearchResult {
    Frame frame;
    std::optional<std::string> snippet;  // matched terms wrapped in "<mark>" ... "</mark>"
    double relevanceScore = 0;
    std::optional<Capture> still;

    bool isStill() const { return still.has_value(); }

    const std::string& id() const { return frame.id; }
    const std::optional<std::string>& appName() const { return frame.appName; }
    const std::optional<std::string>& windowTitle() const { return frame.windowTitle; }
    const std::optional<std::string>& url() const { return frame.url; }
    const std::optional<std::string>& extractedText() const { return frame.extractedText; }
    Date date() const { return frame.date(); }

    bool hasSnippet() const { return snippet && !snippet->empty(); }
    // The snippet without its markers.
    std::optional<std::string> plainSnippet() const;
    // The marked texts in order of appearance, duplicates kept; a marker
    // left open ends the list.
    std::vector<std::string> highlightedTerms() const;

    bool operator==(const CaptureSearchResult&) const = default;
};

// Hits by application name ("Unknown" for hits without one), in input order.
std::map<std::string, std::vector<CaptureSearchResult>> groupedByApp(const std::vector<CaptureSearchResult>& hits);
// Hits by the first instant of their local day, in input order.
std::map<Date, std::vector<CaptureSearchResult>> groupedByDate(const std::vector<CaptureSearchResult>& hits);
// Distinct application names (hits without one skipped), ascending.
std::vector<std::string> uniqueAppNames(const std::vector<CaptureSearchResult>& hits);

struct SearchResults {
    std::vector<CaptureSearchResult> results;
    SearchQuery query;
    int64_t totalCount = 0;   // matches over all pages, before dropping unfinished segments
    double searchTime = 0;    // seconds

    static SearchResults empty(const SearchQuery& query, double searchTime) { return {{}, query, 0, searchTime}; }

    bool isEmpty() const { return results.empty(); }
    int64_t count() const { return static_cast<int64_t>(results.size()); }
    bool hasMoreResults() const { return query.offset + count() < totalCount; }
    // Pages count from 1. A limit of 0 or less reads as page 1.
    int64_t currentPage() const { return query.limit > 0 ? query.offset / query.limit + 1 : 1; }
    int64_t totalPages() const { return query.limit <= 0 ? 0 : (totalCount + query.limit - 1) / query.limit; }
    std::string formattedSearchTime() const { return formatSearchDuration(searchTime); }
};

struct SearchStatistics {
    int64_t totalSearches = 0;
    double totalSearchTime = 0;    // seconds
    double averageSearchTime = 0;  // seconds; 0 before the first search

    std::string formattedAverageTime() const { return formatSearchDuration(averageSearchTime); }
};

}  // namespace kavio
