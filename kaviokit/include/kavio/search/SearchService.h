#pragma once
// The entry point of full-text search: turns a SearchQuery into a match
// pattern (fuzzy or simple), asks the index for a page and the total count,
// drops hits whose video segment is not on disk yet (or any more), and keeps
// running figures.
//
// Thread-safe: searches may run side by side; the two counters change
// together once at the end of each completed search. The shared instance
// uses the shared index, segment store and storage manager, fuzzy on.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/search/SearchQuery.h"
#include "kavio/search/SearchResults.h"

namespace kavio {

class SearchIndex;
class StorageManager;
class VideoChunkStore;

class SearchService {
public:
    SearchService(SearchIndex& searchIndex, bool useFuzzyMatching, VideoChunkStore& chunks, StorageManager& storage);

    // Errors of the index and the database reach the caller unchanged (and
    // leave the figures alone); blank text gives an empty page, time 0.
    SearchResults search(const SearchQuery& query);
    // The same with look-alike characters on or off for this search alone
    // (`kavio search --exact` matches the words as typed).
    SearchResults search(const SearchQuery& query, bool useFuzzyMatching);
    // A search whose alternatives come from elsewhere (semantic analysis):
    // `alternatives` is a finished pattern of quoted prefix terms joined by
    // " OR ". It is combined with the pattern of the query's own words, if
    // any, only as "(alternatives) AND (words)". Nothing to match gives an
    // empty page.
    SearchResults search(const SearchQuery& query, std::string_view alternatives);
    std::vector<CaptureSearchResult> quickSearch(std::string_view text, int64_t limit);
    std::vector<Frame> quickSearchFrames(std::string_view text, int64_t limit);
    SearchResults search(std::string_view text, const std::string& inApp, int64_t limit);
    SearchResults searchToday(std::string_view text, int64_t limit);
    SearchResults search(std::string_view text, Date from, Date to, int64_t limit);
    // Applications among the matches of `text`, sorted (the index prepares the pattern).
    std::vector<std::string> suggestApps(std::string_view text, int64_t limit);
    // Of application names as typed (any case), those the history holds no
    // row of, each with the closest name it does hold, if any is close.
    struct UnknownApplication {
        std::string name;
        std::optional<std::string> closest;
    };
    std::vector<UnknownApplication> unknownApplications(const std::vector<std::string>& names);

    SearchStatistics statistics() const;
    void resetStatistics();

    bool useFuzzyMatching() const { return useFuzzyMatching_; }
    // The simple pattern of typed text (quoted prefix terms joined by spaces).
    static std::string prepareSimpleQuery(std::string_view text);
    // The pattern a search sends to the index for this text. Words the index
    // cannot match at all (no letter or digit, such as "-" or an emoji) are
    // left out, as they would otherwise void the whole search.
    std::string matchPattern(std::string_view text) const;
    static std::string matchPattern(std::string_view text, bool useFuzzyMatching);

private:
    std::set<std::string> getFinalizedChunkIds(const std::vector<std::string>& chunkIds);
    SearchResults searchPattern(const SearchQuery& query, const std::string& pattern,
                                std::chrono::steady_clock::time_point start);

    SearchIndex& searchIndex_;
    bool useFuzzyMatching_;
    VideoChunkStore& chunks_;
    StorageManager& storage_;
    mutable std::mutex mutex_;
    int64_t totalSearches_ = 0;
    double totalSearchTime_ = 0;
};

}  // namespace kavio
