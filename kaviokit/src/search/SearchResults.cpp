/*
 * Helpers for result snippets that mark highlights with <mark>…</mark>, the same markers
 * SearchIndex passes to snippet(). It also groups results by application name or by day, and
 * formats a search duration.
 */
#include "kavio/search/SearchResults.h"

#include <cstdio>
#include <set>

#include "kavio/common/Calendar.h"

namespace kavio {
namespace {

constexpr std::string_view kOpen = "<mark>";
constexpr std::string_view kClose = "</mark>";

// After each erase the search resumes at the same offset, because the text that followed has
// shifted into that place.
void removeAll(std::string& s, std::string_view what) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

// 0.0005 gives "<1ms", 0.25 gives "250ms" and 1.5 gives "1.50s". Negative values also give "<1ms",
// and 0.9996 rounds to "1000ms".
std::string formatSearchDuration(double seconds) {
    char buf[64];
    if (seconds < 0.001) return "<1ms";
    if (seconds < 1) std::snprintf(buf, sizeof buf, "%.0fms", seconds * 1000);
    else std::snprintf(buf, sizeof buf, "%.2fs", seconds);
    return buf;
}

// Removes only the markers; the text and any "..." ellipses stay.
std::optional<std::string> CaptureSearchResult::plainSnippet() const {
    if (!snippet) return std::nullopt;
    std::string s = *snippet;
    removeAll(s, kOpen);
    removeAll(s, kClose);
    return s;
}

// "a <mark>foo</mark> b <mark>bar</mark>" gives ["foo", "bar"]. Duplicates are kept, and an
// opening marker with no closing one ends the scan.
std::vector<std::string> CaptureSearchResult::highlightedTerms() const {
    std::vector<std::string> out;
    if (!snippet) return out;
    const std::string& s = *snippet;
    size_t pos = 0;
    while (true) {
        size_t open = s.find(kOpen, pos);
        if (open == std::string::npos) break;
        size_t start = open + kOpen.size();
        size_t close = s.find(kClose, start);
        if (close == std::string::npos) break;
        out.push_back(s.substr(start, close - start));
        pos = close + kClose.size();
    }
    return out;
}

// Results with no app name go under "Unknown". Groups are sorted by key, and each group keeps the
// order of the input.
std::map<std::string, std::vector<CaptureSearchResult>> groupedByApp(const std::vector<CaptureSearchResult>& hits) {
    std::map<std::string, std::vector<CaptureSearchResult>> out;
    for (const auto& h : hits) out[h.appName().value_or("Unknown")].push_back(h);
    return out;
}

// Keys are the start of each result's day, so results from one calendar day share a group.
std::map<Date, std::vector<CaptureSearchResult>> groupedByDate(const std::vector<CaptureSearchResult>& hits) {
    std::map<Date, std::vector<CaptureSearchResult>> out;
    for (const auto& h : hits) out[startOfDay(h.date())].push_back(h);
    return out;
}

// Sorted and deduplicated; results without an app name are skipped.
std::vector<std::string> uniqueAppNames(const std::vector<CaptureSearchResult>& hits) {
    std::set<std::string> names;
    for (const auto& h : hits)
        if (h.appName()) names.insert(*h.appName());
    return {names.begin(), names.end()};
}

}  // namespace kavio
