#pragma once
// The JSON shapes of the history that the command line prints (--json) and
// the web timeline's API serves, written once so the two cannot drift.
// Keys are the records' member names; absent values are null. Pure
// functions, any thread.

#include <nlohmann/json.hpp>

#include "kavio/models/Capture.h"
#include "kavio/models/Frame.h"
#include "kavio/models/VideoChunk.h"
#include "kavio/search/SearchQuery.h"
#include "kavio/search/SearchResults.h"

namespace kavio {

// {"text", "filters": {"appNames", "dateRange": {"from", "to"}, "timeOfDayRange": {"from", "to"}, "domains",
//  "activityCategory"}, "limit", "offset"}; dates in seconds since 1970.
nlohmann::json searchQueryJson(const SearchQuery& query);
// {"query", "totalCount", "searchTime", "results": [...]}: a frame as
// {"frame", "snippet", "relevanceScore", "kind": "frame"}, a window still of
// the capture service as {"kind": "still", "still": every column of its
// row, "snippet", "relevanceScore"}.
nlohmann::json searchResultsJson(const SearchResults& results);
// Every column of the segment's row.
nlohmann::json videoChunkJson(const VideoChunk& chunk);
// A frame on a timeline: its row without the recognised text and window
// lists, and whether its picture can be shown now (false while its segment
// is still being written, or when the file is gone).
nlohmann::json timelineFrameJson(const Frame& frame, bool pictureAvailable);
// A window still on a timeline: {"kind": "still", "id", "timestamp",
// "appName", "windowTitle", "url", "displayId", "width", "height",
// "windowId", "isFrontmostWindow", "textRecognized", "createdAt",
// "pictureAvailable"}, without its text and file.
nlohmann::json timelineStillJson(const Capture& still, bool pictureAvailable);

}  // namespace kavio
