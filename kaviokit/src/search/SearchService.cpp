#include "kavio/search/SearchService.h"

#include <chrono>
#include <map>

#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/search/FuzzyMatcher.h"
#include "kavio/search/MatchPattern.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/stores/VideoChunkStore.h"
#include "search/UnicodeText.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "SearchService");

}  // namespace

SearchService::SearchService(SearchIndex& searchIndex, bool useFuzzyMatching, VideoChunkStore& chunks,
                             StorageManager& storage)
    : searchIndex_(searchIndex), useFuzzyMatching_(useFuzzyMatching), chunks_(chunks), storage_(storage) {}

std::string SearchService::prepareSimpleQuery(std::string_view text) { return MatchPattern::simple(text); }

std::string SearchService::matchPattern(std::string_view text) const { return matchPattern(text, useFuzzyMatching_); }

std::string SearchService::matchPattern(std::string_view text, bool useFuzzyMatching) {
    std::string words = MatchPattern::searchableText(text);
    return useFuzzyMatching ? FuzzyMatcher::expandQuery(words) : prepareSimpleQuery(words);
}

SearchResults SearchService::search(const SearchQuery& query) { return search(query, useFuzzyMatching_); }

SearchResults SearchService::search(const SearchQuery& query, bool useFuzzyMatching) {
    // What the user typed is private: the journal keeps it beyond retention
    // and outside the data folder, so it is written only when debugging.
    kLog.debug("Search called with query: %s", query.text.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (query.isEmpty()) return SearchResults::empty(query, 0);

    return searchPattern(query, matchPattern(query.text, useFuzzyMatching), start);
}

SearchResults SearchService::search(const SearchQuery& query, std::string_view alternatives) {
    // Typed words and the model's alternatives are as private as the screen.
    kLog.debug("Search called with query: %s and alternatives: %.*s", query.text.c_str(),
               static_cast<int>(alternatives.size()), alternatives.data());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> parts;
    if (!MatchPattern::isBlank(alternatives)) parts.push_back("(" + std::string(alternatives) + ")");
    if (!query.isEmpty()) {
        std::string own = matchPattern(query.text);
        if (!own.empty()) parts.push_back("(" + own + ")");
    }
    if (parts.empty()) return SearchResults::empty(query, 0);
    return searchPattern(query, MatchPattern::allOf(parts), start);
}

SearchResults SearchService::searchPattern(const SearchQuery& query, const std::string& pattern,
                                           std::chrono::steady_clock::time_point start) {
    auto hits = searchIndex_.searchWithFilters(pattern, query.filters, query.limit, query.offset, query.order);
    const int64_t total = searchIndex_.countWithFilters(pattern, query.filters);

    std::vector<std::string> chunkIds;
    chunkIds.reserve(hits.size());
    for (const auto& h : hits)
        if (!h.still) chunkIds.push_back(h.frame.videoChunkId);
    const auto finalized = getFinalizedChunkIds(chunkIds);

    SearchResults out{{}, query, total, 0};
    out.results.reserve(hits.size());
    for (auto& h : hits) {
        if (h.still) {
            // A still whose file is gone has no picture to show.
            if (!storage_.captureExistsAt(storage_.fullPath(h.still->filePath))) continue;
        } else if (!finalized.count(h.frame.videoChunkId)) {
            continue;
        }
        out.results.push_back({std::move(h.frame), std::move(h.snippet), h.relevanceScore, std::move(h.still)});
    }
    out.searchTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    {
        std::lock_guard lk(mutex_);
        totalSearches_ += 1;
        totalSearchTime_ += out.searchTime;
    }
    return out;
}

std::set<std::string> SearchService::getFinalizedChunkIds(const std::vector<std::string>& chunkIds) {
    std::set<std::string> distinct(chunkIds.begin(), chunkIds.end());
    // The segment rows of a page are read one id after another, as the store
    // reads one, but inside a single read: a transaction per id costs as
    // much as a rare word's whole query.
    std::map<std::string, VideoChunk> rows;
    auto readRows = [&](Database& db) {
        auto& st = db.cached("SELECT * FROM video_chunks WHERE id = ?");
        for (const auto& id : distinct) {
            try {
                st.bindAll(id);
                if (st.step()) rows.emplace(id, VideoChunk::fromRow(st.row()));
                st.reset();
            } catch (const std::exception&) {
                st.reset();  // this segment cannot be checked; its hits are dropped
            }
        }
    };
    try {
        if (!distinct.empty()) chunks_.database().read(readRows);
    } catch (const std::exception&) {
        // No segment could be read: every hit of the page is dropped.
    }
    std::set<std::string> finalized;
    for (const auto& id : distinct) {
        auto row = rows.find(id);
        if (row == rows.end()) continue;
        auto path = storage_.fullPath(row->second.filePath);
        // A segment being written counts: its pictures can be read back
        // from the temporary file, and a word on screen must be found now,
        // not when its segment is finished minutes later.
        bool exists = storage_.captureExistsAt(path) ||
                      storage_.captureExistsAt(StorageManager::tempPathForVideoChunk(path));
        // Paths name what the user saw: never above debug.
        kLog.debug("Segment %s: path=%s, exists=%s", id.c_str(), path.c_str(), exists ? "true" : "false");
        if (exists) finalized.insert(id);
    }
    kLog.debug("Finalized: %zu of %zu segments", finalized.size(), distinct.size());
    return finalized;
}

std::vector<CaptureSearchResult> SearchService::quickSearch(std::string_view text, int64_t limit) {
    return search(SearchQuery(std::string(text), {}, limit, 0)).results;
}

std::vector<Frame> SearchService::quickSearchFrames(std::string_view text, int64_t limit) {
    std::vector<Frame> frames;
    for (auto& r : quickSearch(text, limit)) frames.push_back(std::move(r.frame));
    return frames;
}

SearchResults SearchService::search(std::string_view text, const std::string& inApp, int64_t limit) {
    return search(SearchQuery(std::string(text)).filteringByApp(inApp).paginated(limit, 0));
}

SearchResults SearchService::searchToday(std::string_view text, int64_t limit) {
    return search(SearchQuery(std::string(text)).filteringToday().paginated(limit, 0));
}

SearchResults SearchService::search(std::string_view text, Date from, Date to, int64_t limit) {
    return search(SearchQuery(std::string(text)).filtering(from, to).paginated(limit, 0));
}

std::vector<std::string> SearchService::suggestApps(std::string_view text, int64_t limit) {
    return searchIndex_.appNamesInResults(text, limit);
}

std::vector<SearchService::UnknownApplication> SearchService::unknownApplications(
    const std::vector<std::string>& names) {
    std::vector<UnknownApplication> out;
    if (names.empty()) return out;
    const auto known = searchIndex_.applicationNames();
    auto lower = [](const std::string& s) { return unicode::lowercased(s); };
    for (const auto& name : names) {
        const std::string wanted = lower(name);
        std::optional<std::string> closest;
        double best = 0;
        bool found = false;
        for (const auto& k : known) {
            const std::string candidate = lower(k);
            if (candidate == wanted) {
                found = true;
                break;
            }
            // A part of the name counts as close: "fire" for "Firefox".
            double score = FuzzyMatcher::similarity(wanted, candidate);
            if (!wanted.empty() && candidate.find(wanted) != std::string::npos) score = std::max(score, 0.9);
            if (score > best) best = score, closest = k;
        }
        if (!found) out.push_back({name, best >= 0.5 ? closest : std::nullopt});
    }
    return out;
}

SearchStatistics SearchService::statistics() const {
    std::lock_guard lk(mutex_);
    return {totalSearches_, totalSearchTime_, totalSearches_ > 0 ? totalSearchTime_ / totalSearches_ : 0};
}

void SearchService::resetStatistics() {
    std::lock_guard lk(mutex_);
    totalSearches_ = 0;
    totalSearchTime_ = 0;
}

}  // namespace kavio
