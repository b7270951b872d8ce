// kavio ai status | ask QUESTION | summarize | categorize: the language-model
// features on a local model server.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/ai/AIAvailabilityChecker.h"
#include "kavio/ai/AIService.h"
#include "kavio/ai/LanguageModelSession.h"
#include "kavio/ai/LoopbackEndpoint.h"
#include "kavio/ai/StoredFrameCategorizer.h"
#include "kavio/common/Calendar.h"
#include "kavio/common/Preferences.h"
#include "kavio/search/SearchService.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/web/HistoryJson.h"

namespace kavio::cli {
namespace {

// Puts the separator before every word but the first; for example {"a","b"} with ", " gives "a,
// b", and an empty vector gives "".
std::string joined(const std::vector<std::string>& words, const char* separator = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// Why the model cannot be used, in one line: the fixed description and
// what this machine's setup says.
std::string unavailableLine(const ModelAvailability& status) {
    // A status with no reason is described as unknown; the result reads as the fixed description
    // followed by " (detail)".
    return AIError::notAvailable(status.unavailableReason.value_or(AIError::UnavailabilityReason::unknown))
               .errorDescription() +
           " (" + status.detail + ")";
}

// The initialized shared service, or a one-line error saying why there is none.
AIService& requireService() {
    // With no service, the error comes from a fresh availability check against the current
    // preferences rather than from the service.
    AIService* service = runtime().aiService();
    if (!service) throw std::runtime_error(unavailableLine(AIAvailabilityChecker(SystemLanguageModel(runtime().preferences())).availabilityStatus()));
    try {
        // Only a notAvailable AIError is turned into the one-line message; any other error kind is
        // rethrown unchanged.
        service->initialize();
    } catch (const AIError& e) {
        if (e.kind() != AIError::Kind::notAvailable) throw;
        throw std::runtime_error(unavailableLine(AIAvailabilityChecker(SystemLanguageModel(runtime().preferences())).availabilityStatus()));
    }
    return *service;
}

nlohmann::json rangeJson(const DateRange& r) {
    // Both bounds are written as seconds since 1970.
    return {{"from", secondsSince1970(r.lowerBound)}, {"to", secondsSince1970(r.upperBound)}};
}

std::string shellQuoted(const std::string& word) {
    // A word is left bare only if it is non-empty and every character is in this set; otherwise it
    // is single-quoted, with each ' written as '\'' (it's gives 'it'\''s', and an empty word gives
    // '').
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.,/:@") ==
                             std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string percentText(double seconds, int64_t percentage) {
    return ActivitySummarizer::formatDuration(seconds) + " (" + std::to_string(percentage) + "%)";
}

// --- kavio ai status -------------------------------------------------------

void aiStatus(bool json) {
    // Settings and availability are read fresh on each call. The service is consulted only when
    // the model is available, so otherwise the statistics keep their default values.
    const auto model = SystemLanguageModel(runtime().preferences());
    const LanguageModelSettings settings = model.settings();
    const ModelAvailability status = model.availability();
    AIService* service = status.isAvailable() ? runtime().aiService() : nullptr;
    const AIServiceStatistics stats = service ? service->statistics() : AIServiceStatistics{};
    std::optional<std::string> reason;
    if (status.unavailableReason) reason = text(*status.unavailableReason);
    // An endpoint that does not parse is still shown, marked as refused, in the text output.
    auto endpoint = LoopbackEndpoint::parse(settings.endpoint);
    if (json) {
        printJson({{"available", status.isAvailable()},
                   {"statusMessage", AIAvailabilityChecker::statusMessage(status)},
                   {"reason", reason ? nlohmann::json(*reason) : nlohmann::json()},
                   {"detail", status.detail},
                   {"enabled", settings.enabled},
                   {"endpoint", settings.endpoint},
                   {"configuredModel", settings.model},
                   {"model", status.isAvailable() ? nlohmann::json(status.model) : nlohmann::json()},
                   {"requestTimeoutSeconds", settings.requestTimeoutSeconds},
                   {"statistics",
                    {{"isInitialized", stats.isInitialized},
                     {"initializationCount", stats.initializationCount},
                     {"totalOperations", stats.totalOperations}}}});
    } else {
        std::cout << "Status:          " << AIAvailabilityChecker::statusMessage(status) << "\n";
        if (!status.isAvailable()) std::cout << "Why:             " << unavailableLine(status) << "\n";
        // The model shown is the one the server reports when it is available, else the configured
        // name, else "-".
        std::cout << "Enabled:         " << (settings.enabled ? "true" : "false") << " (aiEnabled)\n"
                  << "Endpoint:        " << settings.endpoint << (endpoint ? "" : " (refused: not on this machine)")
                  << " (aiEndpoint)\n"
                  << "Model:           "
                  << (status.isAvailable() ? status.model : settings.model.empty() ? "-" : settings.model)
                  << (settings.model.empty() ? " (aiModel empty: the first model the server lists)" : " (aiModel)")
                  << "\n"
                  << "Request timeout: " << settings.requestTimeoutSeconds << " s (aiRequestTimeoutSeconds)\n"
                  << "Operations:      " << stats.totalOperations << " (initialized " << stats.initializationCount
                  << " times in this process)" << std::endl;
    }
    // Raised after printing, so scripts get both the report and exit status 1 when the model
    // cannot be used.
    if (!status.isAvailable()) throw ExitStatus{1};
}

// --- kavio ask --------------------------------------------------------------

struct AskOptions {
    std::vector<std::string> words;
    int64_t limit = 50;
    bool semantic = false;
    std::string alsoWords;
    bool json = false;
};

// The line is passed through printable as a whole. A time reference is reported as not understood
// only when no date range came out of it.
std::string understoodLine(const NLParseResult& r) {
    std::ostringstream out;
    out << "Understood (" << displayName(r.parsed.type()) << "): keywords \"" << joined(r.parsed.keywords) << "\"";
    if (!r.parsed.appNames.empty()) out << "; applications " << joined(r.parsed.appNames, ", ");
    if (r.dateRange)
        out << "; from " << localDateTimeText(r.dateRange->lowerBound) << " to "
            << localDateTimeText(r.dateRange->upperBound);
    if (r.timeOfDayRange) out << "; hours " << r.timeOfDayRange->lowerBound << "-" << r.timeOfDayRange->upperBound;
    if (r.parsed.timeReference && !r.dateRange)
        out << "; time \"" << r.parsed.timeReference->value << "\" not understood";
    if (r.parsed.isTimeQuery) out << "; a question about time spent";
    return printable(out.str());
}

// Reports the model's keywords, concepts and derived filters; an empty enhancedQuery is shown as
// "(none)".
std::string understoodLine(const SemanticSearchResults& r) {
    std::ostringstream out;
    out << "Understood: keywords \"" << joined(r.analysis.keywords) << "\"; concepts \""
        << joined(r.analysis.concepts, ", ") << "\"";
    const auto& f = r.derivedFilters;
    if (f.appNames) out << "; applications " << joined(*f.appNames, ", ");
    if (f.dateRange)
        out << "; from " << localDateTimeText(f.dateRange->lowerBound) << " to "
            << localDateTimeText(f.dateRange->upperBound);
    if (f.timeOfDayRange) out << "; hours " << f.timeOfDayRange->lowerBound << "-" << f.timeOfDayRange->upperBound;
    if (f.activityCategory) out << "; category " << text(*f.activityCategory);
    out << "; pattern " << (r.enhancedQuery.empty() ? "(none)" : r.enhancedQuery);
    return printable(out.str());
}

// The database is opened before the service is required. If there is no usable model, the error is
// extended with a ready-to-run plain search; for example, the words it's and budget give "kavio
// search 'it'\''s' budget".
void ask(const AskOptions& o) {
    const std::string question = joined(o.words);
    openDatabase();
    AIService* service = nullptr;
    try {
        service = &requireService();
    } catch (const std::runtime_error& e) {
        std::string plain;
        for (const auto& w : o.words) plain += " " + shellQuoted(w);
        throw std::runtime_error(std::string(e.what()) + "; the plain search of the question's words is: kavio search" +
                                 plain);
    }
    // Semantic path: the model's analysis supplies the filters and the enhanced pattern, while the
    // --with words become the query's own text. Both go to the search service with the given limit
    // from offset 0.
    if (o.semantic) {
        SemanticSearchResults analysis = service->semanticSearch(question, o.limit);
        SearchQuery query(o.alsoWords, analysis.derivedFilters.searchFilters(), o.limit, 0);
        SearchResults results = runtime().searchService().search(query, analysis.enhancedQuery);
        if (o.json) {
            nlohmann::json j = searchResultsJson(results);
            j["semanticAnalysis"] = {{"query", analysis.query},
                                     {"analysis", analysis.analysis},
                                     {"enhancedQuery", analysis.enhancedQuery},
                                     {"derivedFilters", analysis.derivedFilters},
                                     {"analysisTime", analysis.analysisTime}};
            printJson(j);
            return;
        }
        std::cout << understoodLine(analysis) << "\n\n";
        printSearchResults(results);
        return;
    }
    // Plain path: the model turns the question into a parse result and a query, whose paging is
    // replaced by --limit starting at offset 0.
    auto [parsed, query] = service->parseAndConvertQuery(question);
    query = query.paginated(o.limit, 0);
    SearchResults results = runtime().searchService().search(query);
    if (o.json) {
        nlohmann::json j = searchResultsJson(results);
        j["parsedQuery"] = parsed;
        printJson(j);
        return;
    }
    std::cout << understoodLine(parsed) << "\n\n";
    printSearchResults(results);
}

// --- kavio summarize -------------------------------------------------------

void printShares(const char* title, const std::vector<TimeShare>& shares) {
    // An empty list prints nothing, not even its title.
    if (shares.empty()) return;
    std::cout << title << "\n";
    size_t width = 0;
    // The column is as wide as the longest printable name, capped at 40 characters. setw pads but
    // does not cut, so a longer name is printed in full and pushes its percentage to the right;
    // names of 7 and 50 characters give a width of 40.
    for (const auto& s : shares) width = std::max(width, std::min<size_t>(printable(s.name).size(), 40));
    for (const auto& s : shares)
        std::cout << "  " << std::left << std::setw(static_cast<int>(width)) << printable(s.name) << "  "
                  << percentText(s.seconds, s.percentage) << "\n";
}

// Each model section is skipped when empty, and printShares skips empty share lists, so only the
// header, the overview and the timing always appear.
void printSummary(const SummaryResult& r) {
    std::cout << ActivitySummarizer::formatDateRange(r.timeRange) << ": " << r.captureCount << " frames, "
              << ActivitySummarizer::formatDuration(r.screenSeconds) << " on screen\n\n"
              << printable(r.summary.overview) << "\n";
    if (!r.summary.activities.empty()) {
        std::cout << "\nActivities:\n";
        for (const auto& a : r.summary.activities)
            std::cout << "  - " << printable(a.description) << " (" << printable(a.duration)
                      << (a.apps.empty() ? "" : "; " + printable(joined(a.apps, ", "))) << ")\n";
    }
    if (!r.summary.timeBreakdown.empty()) {
        std::cout << "\nTime by kind, as the model sees it:\n";
        for (const auto& t : r.summary.timeBreakdown)
            std::cout << "  - " << printable(t.category) << ": " << t.percentage << "% (" << printable(t.duration)
                      << ")\n";
    }
    if (!r.summary.highlights.empty()) {
        std::cout << "\nHighlights:\n";
        for (const auto& h : r.summary.highlights) std::cout << "  - " << printable(h) << "\n";
    }
    std::cout << "\n";
    printShares("Time per application (on screen, displays side by side counted once):", r.applications);
    printShares("Time per category (kavio categorize labels frames):", r.categories);
    std::cout << "Made in " << formatSearchDuration(r.generationTime) << std::endl;
}

struct SummarizeOptions {
    std::string day, week;
    double hours = 0;
    bool json = false;
};

// The order of precedence is --day, then --week, then --hours, then today; the options also
// exclude each other. hoursGiven comes from the option count, because hours defaults to 0.
void summarize(const SummarizeOptions& o, bool hoursGiven) {
    openDatabase();
    AIService& service = requireService();
    SummaryResult r = !o.day.empty()    ? service.summarizeDay(parseWhen(o.day, false, "--day"))
                      : !o.week.empty() ? service.summarizeWeek(parseWhen(o.week, true, "--week"))
                      : hoursGiven      ? service.summarizeLastHours(o.hours)
                                        : service.summarizeToday();
    if (o.json) {
        printJson({{"timeRange", rangeJson(r.timeRange)},
                   {"captureCount", r.captureCount},
                   {"screenSeconds", r.screenSeconds},
                   {"generationTime", r.generationTime},
                   {"summary", r.summary},
                   {"applications", r.applications},
                   {"categories", r.categories}});
        return;
    }
    printSummary(r);
}

// --- kavio categorize ------------------------------------------------------

struct CategorizeOptions {
    std::string from, to;
    bool json = false;
};

// The range defaults to the oldest stored frame through now; with no frames at all, it starts at
// now.
void categorize(const CategorizeOptions& o) {
    openDatabase();
    auto& frames = runtime().frameStore();
    Date from;
    if (!o.from.empty()) {
        from = parseWhen(o.from, false, "--from");
    } else if (auto oldest = frames.fetchOldest(1); !oldest.empty()) {
        from = oldest.front().date();
    } else {
        from = now();
    }
    const Date to = o.to.empty() ? now() : parseWhen(o.to, true, "--to");
    // The range is checked before the model is touched, so a bad range never starts the service.
    if (to < from) throw usageError("--from is later than --to");

    // The model when there is one; the application table in any case.
    AIService* service = nullptr;
    std::optional<std::string> unavailable;
    // Unlike ask and summarize, a missing model or any AIError from initialize is not fatal here.
    // It is recorded, and every frame is then labelled through the application table alone.
    if (AIService* s = runtime().aiService()) {
        try {
            s->initialize();
            service = s;
        } catch (const AIError& e) {
            unavailable = unavailableLine(AIAvailabilityChecker(SystemLanguageModel(runtime().preferences())).availabilityStatus());
        }
    } else {
        unavailable = unavailableLine(AIAvailabilityChecker(SystemLanguageModel(runtime().preferences())).availabilityStatus());
    }
    ActivityCategorizer tableOnly(nullptr);
    // Each frame goes to the model when one was initialized and to tableOnly otherwise; whether a
    // model is in use is passed as the last argument.
    StoredFrameCategorizer run(
        frames,
        [&](const Frame& f, const std::optional<std::string>& bundle) {
            return service ? service->categorize(f.id, f.appName, bundle, f.windowTitle, f.extractedText)
                           : tableOnly.categorize(f.id, f.appName, bundle, f.windowTitle, f.extractedText);
        },
        service != nullptr);

    // Progress is drawn only when stderr is a terminal and JSON was not asked for.
    const bool terminal = !o.json && ::isatty(STDERR_FILENO) == 1;
    // Starting one second in the past lets the first progress report print at once; after that,
    // reports are at least 200 ms apart.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto outcome = run.run({from, to}, [&](const StoredFrameCategorizer::Progress& p) {
        if (!terminal) return;
        auto t = std::chrono::steady_clock::now();
        if (t - last < std::chrono::milliseconds(200)) return;
        last = t;
        // "\r\033[K" moves to the start of the line and clears it, so each report overwrites the
        // one before.
        std::cerr << "\r\033[K" << p.byTable + p.byModel << " labelled (" << p.byTable << " by application, "
                  << p.byModel << " by the model), up to " << localDateTimeText(p.reached) << std::flush;
    });
    // Clears the last progress line so the summary below starts on a clean line.
    if (terminal) std::cerr << "\r\033[K" << std::flush;
    const auto& p = outcome.progress;
    if (o.json) {
        printJson({{"from", secondsSince1970(from)},
                   {"to", secondsSince1970(to)},
                   {"examined", p.examined},
                   {"labelledByApplication", p.byTable},
                   {"labelledByModel", p.byModel},
                   {"failed", p.failed},
                   {"needModel", p.leftForModel},
                   {"stopped", outcome.stopped},
                   {"modelAvailable", service != nullptr},
                   {"lastError", outcome.lastError ? nlohmann::json(outcome.lastError->what()) : nlohmann::json()}});
    } else {
        std::cout << "Labelled " << p.byTable + p.byModel << " of " << p.examined << " frames without a category from "
                  << localDateTimeText(from) << " to " << localDateTimeText(to) << ": " << p.byTable
                  << " by application, " << p.byModel << " by the model";
        if (p.failed) std::cout << ", " << p.failed << " failed";
        if (p.leftForModel) std::cout << ", " << p.leftForModel << " need the model";
        std::cout << std::endl;
    }
    // A stopped run or any failure is an error. The count still unlabelled is examined minus both
    // labelled counts: 100 examined, 60 by table and 30 by model leave 10.
    if (outcome.stopped || p.failed)
        throw std::runtime_error(std::to_string(p.examined - p.byTable - p.byModel) +
                                 " frames are still without a category: " + outcome.lastError->what());
    // Frames that only the model could label, left over because no model was usable, also give a
    // failing exit with the reason recorded above.
    if (p.leftForModel)
        throw std::runtime_error(std::to_string(p.leftForModel) + " frames of other applications need the model: " +
                                 unavailable.value_or("the model is unavailable"));
}

}  // namespace

// Only status sits under "ai"; ask, summarize and categorize are added directly to app. Each
// command's options live in a shared_ptr that its callback captures, so they outlive this
// function.
void addAiCommands(CLI::App& app) {
    auto* ai = app.add_subcommand("ai", "The local language model");
    ai->require_subcommand(1);
    auto statusJson = std::make_shared<bool>(false);
    auto* status = ai->add_subcommand(
        "status", "Whether the model can be used, its server and model, and counters (exit status 1 when it cannot)");
    status->add_flag("--json", *statusJson, "Print JSON");
    status->callback([statusJson] { aiStatus(*statusJson); });

    auto a = std::make_shared<AskOptions>();
    auto* askCmd = app.add_subcommand(
        "ask", "Ask the history a question in plain English; the local model turns it into a search");
    // Required; every remaining word goes into words, and ask joins them with spaces.
    askCmd->add_option("question", a->words, "The question, e.g. the budget sheet I had open yesterday afternoon")
        ->required();
    askCmd->add_option("--limit", a->limit, "Results to show (default 50)")->check(atLeast(1));
    askCmd->add_flag("--semantic", a->semantic,
                     "Search the model's keywords and related concepts as alternatives, with the period, hours, "
                     "applications and activity category it infers");
    askCmd->add_option("--with", a->alsoWords, "With --semantic: words that must also be on screen");
    askCmd->add_flag("--json", a->json, "Print JSON (the search's document with \"parsedQuery\")");
    askCmd->callback([a] {
        // --with is rejected before any work when --semantic is missing.
        if (!a->alsoWords.empty() && !a->semantic) throw usageError("--with needs --semantic");
        ask(*a);
    });

    auto s = std::make_shared<SummarizeOptions>();
    auto* sum = app.add_subcommand("summarize", "What you did in a period, summarized by the local model");
    auto* day = sum->add_option("--day", s->day, "The day of this local date (yyyy-MM-dd); default today");
    auto* week = sum->add_option("--week", s->week, "The 7 days up to the end of this local date");
    auto* hours = sum->add_option("--hours", s->hours, "The last N hours")->check(numberAbove0());
    // Any two of --day, --week and --hours together are a usage error.
    day->excludes(week)->excludes(hours);
    week->excludes(hours);
    sum->add_flag("--json", s->json, "Print JSON");
    // The hours option pointer is captured so the callback can tell whether --hours was given at
    // all.
    sum->callback([s, hours] { summarize(*s, hours->count() > 0); });

    auto c = std::make_shared<CategorizeOptions>();
    auto* cat = app.add_subcommand(
        "categorize", "Label stored frames that have no activity category (known applications need no model)");
    cat->add_option("--from", c->from, "From this local date or date and time (default: the oldest frame)");
    cat->add_option("--to", c->to, "Up to this local date (whole day) or date and time (default: now)");
    cat->add_flag("--json", c->json, "Print JSON");
    cat->callback([c] { categorize(*c); });
}

}  // namespace kavio::cli
