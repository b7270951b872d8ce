#pragma once
// Full-text queries on frames_fts, the FTS5 index of every frame's text,
// application name, window title and address (kept in step with frames by
// the schema's triggers): ranked matches, snippets with "<mark>" and
// "</mark>", counts, application, date, hour-of-day and domain filters,
// overwriting one frame's indexed text, rebuilding the index.
//
// No state of its own: every query is one read and every change one write
// through the DatabaseManager, so queries run beside capture writes and each
// sees one snapshot. Thread-safe.
//
// Patterns: the operations marked "prepared" turn typed text into quoted
// prefix terms themselves; the filtered operations take a finished FTS5
// pattern (the search service builds it). Every query operation answers
// blank text with an empty result without touching the database, and so do
// the prepared ones when the text leaves no term (only asterisks, say).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/models/Capture.h"
#include "kavio/models/Frame.h"
#include "kavio/search/SearchFilters.h"
#include "kavio/search/SearchQuery.h"

namespace kavio {

class DatabaseManager;

class SearchIndex {
public:
    struct SearchResult {
        Frame frame;
        std::optional<std::string> snippet;
        bool operator==(const SearchResult&) const = default;
    };
    struct FilteredSearchResult {
        Frame frame;  // a still's values in a frame's shape (no segment) when `still` is set
        std::optional<std::string> snippet;
        double relevanceScore = 0;  // raw bm25: negative, smaller is better
        std::optional<Capture> still;  // a window still of the capture service
        bool operator==(const FilteredSearchResult&) const = default;
    };

    explicit SearchIndex(DatabaseManager& database) : database_(database) {}

    // The simple pattern rule, applied by the prepared operations to the
    // words the index can match (a word with no letter or digit, such as
    // "-", would otherwise void the whole search).
    static std::string prepareFTSQuery(std::string_view text);

    // Prepared, best match first.
    std::vector<Frame> search(std::string_view query, int64_t limit, int64_t offset);
    std::vector<SearchResult> searchWithSnippets(std::string_view query, int64_t limit);
    std::vector<Frame> search(std::string_view query, Date from, Date to, int64_t limit);
    std::vector<Frame> search(std::string_view query, const std::string& appName, int64_t limit);
    int64_t searchCount(std::string_view query);

    // Raw pattern, over frames and the capture service's stills alike (the
    // stills' own index, stills_fts). Application names match exactly; dates are inclusive
    // epoch seconds; hours are the frame's local hour (both ends included);
    // a domain matches anywhere in the address, ignoring ASCII case. Absent
    // or empty lists add no condition. Ascending relevanceScore (or by time, as `order` says).
    std::vector<FilteredSearchResult> searchWithFilters(std::string_view query,
                                                        const std::optional<std::vector<std::string>>& appNames,
                                                        const std::optional<DateRange>& dateRange,
                                                        const std::optional<HourRange>& timeOfDayRange,
                                                        const std::optional<std::vector<std::string>>& domains,
                                                        int64_t limit, int64_t offset);
    int64_t countWithFilters(std::string_view query, const std::optional<std::vector<std::string>>& appNames,
                             const std::optional<DateRange>& dateRange,
                             const std::optional<HourRange>& timeOfDayRange,
                             const std::optional<std::vector<std::string>>& domains);

    // The same with every field of `filters`, the activity category too
    // (matched exactly against the frame's stored text).
    std::vector<FilteredSearchResult> searchWithFilters(std::string_view query, const SearchFilters& filters,
                                                        int64_t limit, int64_t offset,
                                                        SearchOrder order = SearchOrder::relevance);
    int64_t countWithFilters(std::string_view query, const SearchFilters& filters);

    // Prepared; distinct application names among the matches (frames and stills), sorted.
    std::vector<std::string> appNamesInResults(std::string_view query, int64_t limit);
    // Every application name the history holds (frames and stills), sorted.
    std::vector<std::string> applicationNames();

    // Replaces one frame's recognised text: the frames row changes and its
    // update trigger re-indexes it, so index, snippets and later deletes
    // agree. An unknown id changes nothing.
    void updateExtractedText(const std::string& frameId, const std::string& text);
    // Discards the indexes and re-reads every frame's and still's four columns.
    void rebuildIndex();

    // A still's values where a frame has them; no segment, no window list.
    static Frame frameShapeOf(const Capture& still);

    DatabaseManager& database() const { return database_; }

private:
    DatabaseManager& database_;
};

}  // namespace kavio
