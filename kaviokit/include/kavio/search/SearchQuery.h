#pragma once
// A search request: the words as typed, filters and a page window. A plain
// value; every "filtering" operation returns a modified copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/search/SearchFilters.h"

namespace kavio {

// The order of results: best match first (ties newest first), or by time.
enum class SearchOrder { relevance, newest, oldest };
std::string_view toString(SearchOrder order);
std::optional<SearchOrder> searchOrderFromString(std::string_view text);

struct SearchQuery {
    std::string text;
    SearchFilters filters;
    int64_t limit = 50;
    int64_t offset = 0;
    SearchOrder order = SearchOrder::relevance;

    explicit SearchQuery(std::string text, SearchFilters filters = {}, int64_t limit = 50, int64_t offset = 0)
        : text(std::move(text)), filters(std::move(filters)), limit(limit), offset(offset) {}

    // Nothing but whitespace and line breaks.
    bool isEmpty() const;
    bool hasFilters() const { return filters.hasAny(); }

    // Replaces any earlier application list with this one name.
    SearchQuery filteringByApp(const std::string& app) const;
    SearchQuery filteringByApps(std::vector<std::string> apps) const;
    // from must not be later than to (SearchError::invalidFilter otherwise).
    SearchQuery filtering(Date from, Date to) const;
    // From the start of the current local day to now.
    SearchQuery filteringToday() const { return filteringToday(kavio::now()); }
    SearchQuery filteringToday(Date now) const;
    // Local hours, both included; fromHour must not exceed toHour
    // (SearchError::invalidFilter otherwise). Not clamped to 0-23.
    SearchQuery filteringHours(int fromHour, int toHour) const;
    SearchQuery filteringByDomains(std::vector<std::string> domains) const;

    SearchQuery paginated(int64_t limit, int64_t offset) const;
    SearchQuery nextPage() const;
    SearchQuery previousPage() const;  // offset never below 0

    bool operator==(const SearchQuery&) const = default;
};

}  // namespace kavio
