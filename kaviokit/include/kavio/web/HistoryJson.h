#pragma once
// The JSON shapes of the history that the command line prints (--json) and
// the web timeline's API serves, written once so the two cannot drift.
// Keys are the records' member names; absent values are null. Pure
// functions, any thread.

#include <nlohmann/json.hpp>

#include "kavio/models/Frame.h"
#include "kavio/models/VideoChunk.h"
#include "kavio/search/SearchQuery.h"
#include "kavio/search/SearchResults.h"

namespace kavio {

// {"text", "filters": {"appNames", "dateRange": {"from", "to"}, "timeOfDayRange": {"from", "to"}, "domains",
//  "activityCategory"}, "limit", "offset"}; dates in seconds since 1970.
nlohmann::json searchQueryJson(const SearchQuery& query);
// {"query", "totalCount", "searchTime", "results": [{"frame", "snippet", "relevanceScore"}]}
nlohmann::json searchResultsJson(const SearchResults& results);
// Every column of the segment's row.
nlohmann::json videoChunkJson(const VideoChunk& chunk);
// A frame on a timeline: its row without the recognised text and window
// lists, and whether its picture can be shown now (false while its segment
// is still being written, or when the file is gone).
nlohmann::json timelineFrameJson(const Frame& frame, bool pictureAvailable);

}  // namespace kavio
