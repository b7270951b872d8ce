/*
 * Turns a SearchRequest's text fields into a SearchQuery, checking each one and throwing
 * std::invalid_argument on the first bad field, with the caller's prefix before the field name.
 * query() builds the base from text, limit and offset, then applies sort, app, domain, today,
 * from/to, hours and category in turn; parseHours reads the hours field.
 */
#include "kavio/web/SearchRequest.h"

#include <regex>
#include <stdexcept>

#include "kavio/ai/ActivityCategory.h"
#include "kavio/common/WhenText.h"

namespace kavio {
namespace {

HourRange parseHours(const std::string& text, const std::string& name) {
    static const std::regex re(R"(^(\d{1,2})-(\d{1,2})$)");
    std::smatch m;
    if (std::regex_match(text, m, re)) {
        int a = std::stoi(m[1]), b = std::stoi(m[2]);
        // "5-17" gives {5, 17}; "22-3" fails a <= b and throws, since a range cannot wrap past
        // midnight.
        if (a <= 23 && b <= 23 && a <= b) return {a, b};
    }
    throw std::invalid_argument(name + ": \"" + text +
                                "\" is not a range of hours H1-H2 with 0 <= H1 <= H2 <= 23 (ranges cannot wrap past "
                                "midnight)");
}

}  // namespace

SearchQuery SearchRequest::query(const std::string& prefix) const {
    if (limit <= 0) throw std::invalid_argument(prefix + "limit: must be a positive number");
    if (offset < 0) throw std::invalid_argument(prefix + "offset: must not be negative");
    // Both set the date span, so the pair is refused before any filter is applied.
    if (today && (!from.empty() || !to.empty()))
        throw std::invalid_argument(prefix + "today: cannot be combined with " + prefix + "from or " + prefix + "to");
    SearchQuery q(text, {}, limit, offset);
    if (!sort.empty()) {
        auto order = searchOrderFromString(sort);
        if (!order) throw std::invalid_argument(prefix + "sort: \"" + sort + "\" is not relevance, newest or oldest");
        q.order = *order;
    }
    if (!apps.empty()) q = q.filteringByApps(apps);
    if (!domains.empty()) q = q.filteringByDomains(domains);
    if (today) q = q.filteringToday();
    if (!from.empty() || !to.empty()) {
        // A missing bound defaults to the epoch for from and to now() for to, so one given bound
        // still filters.
        Date f = from.empty() ? dateFromEpochSeconds(int64_t{0}) : parseWhen(from, false, prefix + "from");
        Date t = to.empty() ? now() : parseWhen(to, true, prefix + "to");
        q = q.filtering(f, t);
    }
    if (!hours.empty()) {
        HourRange h = parseHours(hours, prefix + "hours");
        q = q.filteringHours(h.lowerBound, h.upperBound);
    }
    if (!category.empty()) {
        if (!activityCategory(category)) {
            std::string known;
            // The error message lists every known category, separated by commas.
            for (ActivityCategory c : kAllActivityCategories) known += (known.empty() ? "" : ", ") + kavio::text(c);
            throw std::invalid_argument(prefix + "category: \"" + category + "\" is not one of " + known);
        }
        // Stores the text as given, once it is known to name a category.
        q.filters.activityCategory = category;
    }
    return q;
}

}  // namespace kavio
