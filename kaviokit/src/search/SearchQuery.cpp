/*
 * Value-style query builder: each filtering or paging method copies *this, changes one field and
 * returns the copy, leaving the original as it was. Date and hour ranges that run backwards throw
 * SearchError::invalidFilter. toString and searchOrderFromString convert SearchOrder to and from
 * text.
 */
#include "kavio/search/SearchQuery.h"

#include <algorithm>

#include "kavio/common/Calendar.h"
#include "kavio/search/MatchPattern.h"
#include "kavio/search/SearchError.h"

namespace kavio {

// relevance, and any value outside the listed ones, becomes "relevance".
std::string_view toString(SearchOrder order) {
    switch (order) {
        case SearchOrder::newest: return "newest";
        case SearchOrder::oldest: return "oldest";
        case SearchOrder::relevance: break;
    }
    return "relevance";
}

// Matching is exact and case-sensitive, so "Newest" gives nullopt.
std::optional<SearchOrder> searchOrderFromString(std::string_view text) {
    for (SearchOrder o : {SearchOrder::relevance, SearchOrder::newest, SearchOrder::oldest})
        if (text == toString(o)) return o;
    return std::nullopt;
}

// A query counts as empty when its text is blank after trimming.
bool SearchQuery::isEmpty() const { return MatchPattern::isBlank(text); }

SearchQuery SearchQuery::filteringByApp(const std::string& app) const {
    return filteringByApps({app});
}

// Replaces any earlier app list rather than adding to it.
SearchQuery SearchQuery::filteringByApps(std::vector<std::string> apps) const {
    SearchQuery q = *this;
    q.filters.appNames = std::move(apps);
    return q;
}

// Equal bounds are allowed, giving a single instant.
SearchQuery SearchQuery::filtering(Date from, Date to) const {
    if (to < from)
        throw SearchError::invalidFilter("the date range starts at " + localDateTimeText(from) + ", after its end " +
                                         localDateTimeText(to));
    SearchQuery q = *this;
    q.filters.dateRange = DateRange{from, to};
    return q;
}

SearchQuery SearchQuery::filteringToday(Date now) const { return filtering(startOfDay(now), now); }

// 22 to 2 throws. Values are only checked for order, not for lying within 0 to 23.
SearchQuery SearchQuery::filteringHours(int fromHour, int toHour) const {
    if (toHour < fromHour)
        throw SearchError::invalidFilter("the hour range " + std::to_string(fromHour) + "-" + std::to_string(toHour) +
                                         " runs backwards (ranges cannot wrap past midnight)");
    SearchQuery q = *this;
    q.filters.timeOfDayRange = HourRange{fromHour, toHour};
    return q;
}

SearchQuery SearchQuery::filteringByDomains(std::vector<std::string> domains) const {
    SearchQuery q = *this;
    q.filters.domains = std::move(domains);
    return q;
}

SearchQuery SearchQuery::paginated(int64_t newLimit, int64_t newOffset) const {
    SearchQuery q = *this;
    q.limit = newLimit;
    q.offset = newOffset;
    return q;
}

// With limit 20 and offset 40, the next page starts at 60.
SearchQuery SearchQuery::nextPage() const { return paginated(limit, offset + limit); }

// With limit 20 and offset 10, the previous page starts at 0, because the offset is clamped there.
SearchQuery SearchQuery::previousPage() const { return paginated(limit, std::max<int64_t>(0, offset - limit)); }

}  // namespace kavio
