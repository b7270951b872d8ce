// kavio search TEXT [filters] | kavio search --suggest-apps TEXT | kavio index rebuild
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/common/Calendar.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/search/SearchService.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/web/HistoryJson.h"
#include "kavio/web/SearchRequest.h"

namespace kavio::cli {
namespace {

// What the command line takes: the words and how to print, and the
// filters and page straight into the library's request.
struct SearchOptions {
    // Positional words, which are joined with single spaces into the query text.
    std::vector<std::string> words;
    // Bound directly by the filter and paging options below, so parsing fills the library's
    // request as it goes.
    SearchRequest request;
    bool suggestApps = false;
    bool json = false;
};

// Puts one space between words, so ["invoice", "march"] gives "invoice march"; an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

// Replaces each control character with one space, so stored text prints without sending control
// codes to the terminal. C0 controls and DEL are handled one byte at a time, and C1 controls,
// which UTF-8 encodes as 0xC2 followed by 0x80 to 0x9F, as two bytes for one space. Every other
// byte is copied as it is.
std::string printable(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Tab and newline are C0 controls too, so "a\tb" prints as "a b" and a snippet stays on
        // one line.
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += ' ';  // C1 control
            // Skips the second byte of the pair, so C2 85 becomes a single space.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns an empty string when the result has no snippet. With highlighting the marked snippet is
// used; otherwise the plain one is used.
static std::string shownSnippet(const CaptureSearchResult& r, bool highlight) {
    if (!r.snippet) return {};
    // Control characters are removed before the tags are swapped for colour codes, so the only
    // escape sequences in the output are the two inserted here.
    std::string s = printable(highlight ? *r.snippet : *r.plainSnippet());
    if (highlight) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"<mark>", "\033[1;33m"},
                                std::pair<std::string, std::string>{"</mark>", "\033[0m"}}) {
            // The search resumes after the inserted code, so a replacement is not scanned again;
            // "<mark>" never matches inside "</mark>", so the two passes do not interfere.
            for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
                s.replace(at, from.size(), to);
        }
    }
    return s;
}

void printSearchResults(const SearchResults& results) {
    // Colour is used only when standard output is a terminal and NO_COLOR is unset; any value of
    // NO_COLOR, even an empty one, turns it off.
    const bool highlight = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR");
    for (const auto& r : results.results) {
        // "Unknown" is printed when the result has no application name.
        std::cout << localDateTimeText(r.date()) << "  " << printable(r.appName().value_or("Unknown"));
        if (r.windowTitle() && !r.windowTitle()->empty()) std::cout << " - " << printable(*r.windowTitle());
        if (r.isStill()) std::cout << "  [window still]";
        std::cout << "\n";
        if (r.url() && !r.url()->empty()) std::cout << "  " << printable(*r.url()) << "\n";
        if (r.hasSnippet()) std::cout << "  " << shownSnippet(r, highlight) << "\n";
        // Each kind names the command that shows its picture.
        if (r.isStill()) std::cout << "  still " << r.id() << "  (kavio still " << r.id() << " -o FILE.png)\n\n";
        else std::cout << "  frame " << r.id() << "\n\n";
    }
    // When nothing matched at all, only the timing is printed.
    if (results.totalCount == 0) {
        std::cout << "No matches, " << results.formattedSearchTime() << std::endl;
        return;
    }
    // For example, 30 matches with --offset 50 give an empty page and "No results past 50; there
    // are 30 matches".
    if (results.results.empty()) {
        // An offset past the last match: no page to name.
        std::cout << "No results past " << results.query.offset << "; there are " << results.totalCount
                  << (results.totalCount == 1 ? " match" : " matches") << ", " << results.formattedSearchTime()
                  << std::endl;
        return;
    }
    std::cout << results.count() << " shown of " << results.totalCount << " matches, page "
              << results.currentPage() << " of " << results.totalPages() << ", " << results.formattedSearchTime()
              << std::endl;
}

void addSearchCommands(CLI::App& app) {
    // The options are shared with the callback, which runs after CLI11 has filled them.
    auto o = std::make_shared<SearchOptions>();
    auto* search = app.add_subcommand("search", "Search the history by the words that were on screen");
    search->add_option("text", o->words, "Words to find (each a prefix; look-alike OCR characters match)");
    // Unknown options are kept so that text starting with '-' gets a
    // message that says how to search for it, not "text is required".
    search->allow_extras();
    search->add_option("--app", o->request.apps, "Only frames of this application (its name in any case; repeatable)");
    search->add_option("--domain", o->request.domains, "Only frames whose address contains this domain (repeatable)");
    auto* from = search->add_option("--from", o->request.from, "From this local date or date and time (ISO 8601)");
    auto* to = search->add_option("--to", o->request.to, "Up to this local date (whole day) or date and time (ISO 8601)");
    // --today cannot be combined with --from or --to.
    search->add_flag("--today", o->request.today, "Only frames captured today")->excludes(from)->excludes(to);
    search->add_option("--hours", o->request.hours, "Only frames captured in these local hours, e.g. 9-17 (both included)");
    search->add_option("--category", o->request.category,
                       "Only frames labelled with this activity category (meeting, coding, browsing, email, documents, "
                       "creative, communication, entertainment, other; see kavio categorize)");
    // CLI11 rejects a limit below 1 or a negative offset before the callback runs.
    search->add_option("--limit", o->request.limit, "Results per page (default 50)")->check(atLeast(1));
    search->add_option("--offset", o->request.offset, "Results to skip (default 0)")->check(atLeast(0));
    search->add_flag("--exact", o->request.exact, "Match the words as typed, without look-alike characters");
    search->add_option("--sort", o->request.sort, "relevance (default: best match first), newest or oldest");
    search->add_flag("--suggest-apps", o->suggestApps, "List the applications among the matches instead");
    search->add_flag("--json", o->json, "Print JSON");
    search->footer("Examples: kavio search invoice --today\n"
                   "          kavio search -- -x      (text starting with '-' follows '--')");
    // search is captured so the callback can read the arguments that allow_extras left unparsed.
    search->callback([o, search] {
        // CLI11 keeps the '--' itself among the extras; what follows it is text.
        for (const std::string& extra : search->remaining())
            if (extra != "--")
                throw usageError(extra + " is not an option; text starting with '-' follows '--': kavio search -- " +
                                 extra);
        // This is checked after the extras, so a lone "-x" gets the message about '--' rather than
        // this one.
        if (o->words.empty()) throw usageError("text is required (text starting with '-' follows '--')");
        const std::string text = joined(o->words);
        // App suggestions read only the text and --limit; the other filters are not used on this
        // path.
        if (o->suggestApps) {
            openDatabase();
            auto apps = runtime().searchService().suggestApps(text, o->request.limit);
            if (o->json) {
                printJson({{"query", text}, {"appNames", apps}});
                return;
            }
            for (const auto& a : apps) std::cout << printable(a) << "\n";
            std::cout << std::flush;
            return;
        }
        o->request.text = text;
        SearchQuery query = o->request.query("--");  // std::invalid_argument: a usage error
        // The database is opened only after the query is built, so a bad filter fails before
        // touching it.
        openDatabase();
        // Look-alike matching is on unless --exact was given.
        SearchResults results = runtime().searchService().search(query, !o->request.exact);
        // An application named as nothing in the history: say which names it holds.
        std::vector<SearchService::UnknownApplication> unknown;
        // Unknown application names are looked up only when nothing matched.
        if (results.totalCount == 0) unknown = runtime().searchService().unknownApplications(o->request.apps);
        if (o->json) {
            auto j = searchResultsJson(results);
            if (!unknown.empty()) {
                auto& list = j["unknownApps"] = nlohmann::json::array();
                for (const auto& u : unknown)
                    list.push_back({{"name", u.name}, {"closest", u.closest ? nlohmann::json(*u.closest) : nullptr}});
            }
            printJson(j);
            return;
        }
        printSearchResults(results);
        // These notes are printed after the results, so they follow the "No matches" line.
        for (const auto& u : unknown)
            std::cout << "No application named " << printable(u.name) << " in the history"
                      << (u.closest ? "; the closest is " + printable(*u.closest) : std::string()) << std::endl;
    });

    auto* index = app.add_subcommand("index", "The full-text index");
    // index alone is not a command; exactly one subcommand is required.
    index->require_subcommand(1);
    // A shared bool is used because the flag is written after this function returns.
    auto json = std::make_shared<bool>(false);
    auto* rebuild = index->add_subcommand("rebuild", "Rebuild the full-text index from the stored frames and stills");
    rebuild->add_flag("--json", *json, "Print JSON");
    rebuild->callback([json] {
        openDatabase();
        // Only the rebuild is timed; the counts below are read afterwards from the frame and still
        // stores, not from the index.
        auto start = std::chrono::steady_clock::now();
        runtime().searchIndex().rebuildIndex();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int64_t frames = runtime().frameStore().count();
        int64_t stills = runtime().captureStore().count();
        if (*json) {
            printJson({{"frameCount", frames}, {"stillCount", stills}, {"seconds", seconds}});
            return;
        }
        std::cout << "Rebuilt the full-text index of " << frames << " frames";
        // Window stills are mentioned only when there are some.
        if (stills > 0) std::cout << " and " << stills << " window stills";
        std::cout << " in " << formatSearchDuration(seconds) << std::endl;
    });
}

}  // namespace kavio::cli
