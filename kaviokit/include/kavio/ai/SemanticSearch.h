#pragma once
// Prepares a free-text question for full-text search: the model reads out
// keywords, related concepts, applications, a time reference, a part of the
// day and an activity hint (QueryAnalysis); fixed rules turn them into an
// enhanced match pattern (every keyword and concept a quoted prefix term,
// joined by " OR ") and derived filters. Does not query the index: callers
// hand the pattern to SearchService::search(query, alternatives), which
// only ever combines it with other terms as "(pattern) AND (...)".
//
// Its time rules are its own: "last week" here is the previous calendar
// week (TimeExpressionParser's is the last seven days).
//
// Thread-safe; the counters change under a lock that is not held while the
// model answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavio/ai/QueryAnalysis.h"
#include "kavio/common/Calendar.h"

namespace kavio {

class LanguageModelSession;

class SemanticSearch {
public:
    explicit SemanticSearch(std::shared_ptr<const LanguageModelSession> session);

    // Throws AIError. Leaves the counters alone.
    QueryAnalysis analyzeQuery(const std::string& query);
    // Throws AIError (counters unchanged). `limit` is for the caller's own
    // later use.
    SemanticSearchResults search(const std::string& query, int64_t limit = 50);

    SemanticSearchStatistics statistics() const;
    void resetStatistics();

    static std::string prompt(const std::string& query);

    // The fixed rules, at a given instant.
    // Keywords, then concepts, each escaped as typed words are (quotes
    // doubled; asterisks, parentheses and NULs dropped) and trimmed; those
    // with no searchable text left out; joined by " OR "; "" when none.
    static std::string buildEnhancedQuery(const QueryAnalysis& analysis);
    // "today", "yesterday", "this week", "last week", "this month", "last
    // month" (lower-cased, not trimmed); absent otherwise.
    static std::optional<DateRange> dateRange(const std::optional<std::string>& timeReference, Date now,
                                              const Calendar& calendar);
    // "morning" 6-11, "afternoon" 12-17, "evening" 18-22, "night" 23-23.
    static std::optional<HourRange> timeOfDayRange(const std::optional<std::string>& timeOfDay);
    // The activity hint table (38 entries; exact match on the lower-cased hint).
    static std::optional<ActivityCategory> activityCategory(const std::optional<std::string>& hint);
    static DerivedSearchFilters derivedFilters(const QueryAnalysis& analysis, Date now, const Calendar& calendar);

private:
    std::shared_ptr<const LanguageModelSession> session_;
    mutable std::mutex mutex_;
    int64_t queriesAnalyzed_ = 0;
    double totalAnalysisTime_ = 0;
};

}  // namespace kavio
