// kavio search TEXT [filters] | kavio search --suggest-apps TEXT | kavio index rebuild
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include "Command.h"
#include "kavio/ai/ActivityCategory.h"
#include "kavio/common/Calendar.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/search/SearchService.h"
#include "kavio/stores/FrameStore.h"

namespace kavio::cli {
namespace {

struct SearchOptions {
    std::vector<std::string> words;
    std::vector<std::string> apps;
    std::vector<std::string> domains;
    std::string from, to, hours, category;
    bool today = false;
    int64_t limit = 50;
    int64_t offset = 0;
    bool exact = false;
    bool suggestApps = false;
    bool json = false;
};

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

HourRange parseHours(const std::string& text) {
    static const std::regex re(R"(^(\d{1,2})-(\d{1,2})$)");
    std::smatch m;
    if (std::regex_match(text, m, re)) {
        int a = std::stoi(m[1]), b = std::stoi(m[2]);
        if (a <= 23 && b <= 23 && a <= b) return {a, b};
    }
    throw std::runtime_error("--hours: \"" + text +
                             "\" is not a range of hours H1-H2 with 0 <= H1 <= H2 <= 23 (ranges cannot wrap past "
                             "midnight)");
}

SearchQuery buildQuery(const SearchOptions& o) {
    SearchQuery q(joined(o.words), {}, o.limit, o.offset);
    if (!o.apps.empty()) q = q.filteringByApps(o.apps);
    if (!o.domains.empty()) q = q.filteringByDomains(o.domains);
    if (o.today) q = q.filteringToday();
    if (!o.from.empty() || !o.to.empty()) {
        Date from = o.from.empty() ? dateFromEpochSeconds(int64_t{0}) : parseWhen(o.from, false, "--from");
        Date to = o.to.empty() ? now() : parseWhen(o.to, true, "--to");
        q = q.filtering(from, to);
    }
    if (!o.hours.empty()) {
        HourRange h = parseHours(o.hours);
        q = q.filteringHours(h.lowerBound, h.upperBound);
    }
    if (!o.category.empty()) {
        if (!activityCategory(o.category)) {
            std::string known;
            for (ActivityCategory c : kAllActivityCategories) known += (known.empty() ? "" : ", ") + text(c);
            throw std::runtime_error("--category: \"" + o.category + "\" is not one of " + known);
        }
        q.filters.activityCategory = o.category;
    }
    return q;
}

nlohmann::json optionalJson(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

nlohmann::json frameJson(const Frame& f) { return f; }

nlohmann::json queryJson(const SearchQuery& q) {
    const auto& f = q.filters;
    nlohmann::json filters = {{"appNames", f.appNames ? nlohmann::json(*f.appNames) : nlohmann::json()},
                              {"dateRange", nullptr},
                              {"timeOfDayRange", nullptr},
                              {"domains", f.domains ? nlohmann::json(*f.domains) : nlohmann::json()},
                              {"activityCategory", f.activityCategory ? nlohmann::json(*f.activityCategory)
                                                                      : nlohmann::json()}};
    if (f.dateRange)
        filters["dateRange"] = {{"from", secondsSince1970(f.dateRange->lowerBound)},
                                {"to", secondsSince1970(f.dateRange->upperBound)}};
    if (f.timeOfDayRange)
        filters["timeOfDayRange"] = {{"from", f.timeOfDayRange->lowerBound}, {"to", f.timeOfDayRange->upperBound}};
    return {{"text", q.text}, {"filters", filters}, {"limit", q.limit}, {"offset", q.offset}};
}

}  // namespace

std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += ' ';  // C1 control
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

static std::string shownSnippet(const CaptureSearchResult& r, bool highlight) {
    if (!r.snippet) return {};
    std::string s = printable(highlight ? *r.snippet : *r.plainSnippet());
    if (highlight) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"<mark>", "\033[1;33m"},
                                std::pair<std::string, std::string>{"</mark>", "\033[0m"}}) {
            for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
                s.replace(at, from.size(), to);
        }
    }
    return s;
}

void printSearchResults(const SearchResults& results) {
    const bool highlight = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR");
    for (const auto& r : results.results) {
        std::cout << localDateTimeText(r.date()) << "  " << printable(r.appName().value_or("Unknown"));
        if (r.windowTitle() && !r.windowTitle()->empty()) std::cout << " - " << printable(*r.windowTitle());
        std::cout << "\n";
        if (r.url() && !r.url()->empty()) std::cout << "  " << printable(*r.url()) << "\n";
        if (r.hasSnippet()) std::cout << "  " << shownSnippet(r, highlight) << "\n";
        std::cout << "  frame " << r.id() << "\n\n";
    }
    if (results.totalCount == 0) {
        std::cout << "No matches, " << results.formattedSearchTime() << std::endl;
        return;
    }
    std::cout << results.count() << " shown of " << results.totalCount << " matches, page "
              << results.currentPage() << " of " << results.totalPages() << ", " << results.formattedSearchTime()
              << std::endl;
}

nlohmann::json searchResultsJson(const SearchResults& results) {
    nlohmann::json hits = nlohmann::json::array();
    for (const auto& r : results.results)
        hits.push_back(
            {{"frame", frameJson(r.frame)}, {"snippet", optionalJson(r.snippet)}, {"relevanceScore", r.relevanceScore}});
    return {{"query", queryJson(results.query)},
            {"totalCount", results.totalCount},
            {"searchTime", results.searchTime},
            {"results", hits}};
}

void addSearchCommands(CLI::App& app) {
    auto o = std::make_shared<SearchOptions>();
    auto* search = app.add_subcommand("search", "Search the history by the words that were on screen");
    search->add_option("text", o->words, "Words to find (each a prefix; look-alike OCR characters match)")
        ->required();
    search->add_option("--app", o->apps, "Only frames of this application (exact name; repeatable)");
    search->add_option("--domain", o->domains, "Only frames whose address contains this domain (repeatable)");
    auto* from = search->add_option("--from", o->from, "From this local date or date and time (ISO 8601)");
    auto* to = search->add_option("--to", o->to, "Up to this local date (whole day) or date and time (ISO 8601)");
    search->add_flag("--today", o->today, "Only frames captured today")->excludes(from)->excludes(to);
    search->add_option("--hours", o->hours, "Only frames captured in these local hours, e.g. 9-17 (both included)");
    search->add_option("--category", o->category,
                       "Only frames labelled with this activity category (meeting, coding, browsing, email, documents, "
                       "creative, communication, entertainment, other; see kavio categorize)");
    search->add_option("--limit", o->limit, "Results per page (default 50)")->check(CLI::PositiveNumber);
    search->add_option("--offset", o->offset, "Results to skip (default 0)")->check(CLI::NonNegativeNumber);
    search->add_flag("--exact", o->exact, "Match the words as typed, without look-alike characters");
    search->add_flag("--suggest-apps", o->suggestApps, "List the applications among the matches instead");
    search->add_flag("--json", o->json, "Print JSON");
    search->callback([o] {
        useJsonOutput(o->json);
        const std::string text = joined(o->words);
        if (o->suggestApps) {
            openDatabase();
            auto apps = SearchService::shared().suggestApps(text, o->limit);
            if (o->json) {
                printJson({{"query", text}, {"appNames", apps}});
                return;
            }
            for (const auto& a : apps) std::cout << printable(a) << "\n";
            std::cout << std::flush;
            return;
        }
        SearchQuery query = buildQuery(*o);
        openDatabase();
        SearchResults results = SearchService::shared().search(query, !o->exact);
        if (o->json) {
            printJson(searchResultsJson(results));
            return;
        }
        printSearchResults(results);
    });

    auto* index = app.add_subcommand("index", "The full-text index");
    index->require_subcommand(1);
    auto json = std::make_shared<bool>(false);
    auto* rebuild = index->add_subcommand("rebuild", "Rebuild the full-text index from the stored frames");
    rebuild->add_flag("--json", *json, "Print JSON");
    rebuild->callback([json] {
        useJsonOutput(*json);
        openDatabase();
        auto start = std::chrono::steady_clock::now();
        SearchIndex::shared().rebuildIndex();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int64_t frames = FrameStore::shared().count();
        if (*json) {
            printJson({{"frameCount", frames}, {"seconds", seconds}});
            return;
        }
        std::cout << "Rebuilt the full-text index of " << frames << " frames in " << formatSearchDuration(seconds)
                  << std::endl;
    });
}

}  // namespace kavio::cli
