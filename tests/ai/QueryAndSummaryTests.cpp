// Question parsing, semantic analysis, summaries and the AIService facade,
// each against the local fake server.
#include <gtest/gtest.h>

#include <cmath>

#include "AITestSupport.h"
#include "kavio/ai/AIService.h"
#include "kavio/ai/ActivitySummarizer.h"
#include "kavio/ai/NaturalLanguageQueryParser.h"
#include "kavio/ai/SemanticSearch.h"
#include "kavio/search/SearchError.h"

using namespace kavio;
using namespace kavio::test;
using Kind = AIError::Kind;

namespace {

// Shorthand for std::nullopt, used for absent optional arguments and in the expected values of the
// case tables.
const std::nullopt_t none = std::nullopt;

// Builds the JSON object the fake model returns for a parse. keywords, apps and timeReference are
// spliced in raw, so callers pass JSON literals (arrays, objects or null). queryType is quoted
// here. For example, parsedQuery("general", "[]", "[]", "null") gives
// {"queryType":"general","keywords":[],"appNames":[],"timeReference":null,"isTimeQuery":false}.
std::string parsedQuery(const std::string& queryType, const std::string& keywords, const std::string& apps,
                        const std::string& timeReference, bool isTimeQuery = false) {
    return "{\"queryType\":\"" + queryType + "\",\"keywords\":" + keywords + ",\"appNames\":" + apps +
           ",\"timeReference\":" + timeReference + ",\"isTimeQuery\":" + (isTimeQuery ? "true" : "false") + "}";
}

// Canned summary answer with one activity, one breakdown entry at 100 percent and one highlight;
// the store tests read its overview back.
const std::string kSummary =
    R"({"overview":"You wrote code.","activities":[{"description":"Coding","duration":"1h","apps":["Code"]}],"timeBreakdown":[{"category":"Coding","percentage":100,"duration":"1h"}],"highlights":["Shipped"]})";

// Canned analysis answer; the semantic tests expect its keywords and concepts in the pattern and
// its time, hours, app and activity hint in the derived filters.
const std::string kAnalysis =
    R"({"keywords":["budget","report"],"concepts":["finance"],"appNames":["LibreOffice Calc"],"timeReference":"yesterday","timeOfDay":"afternoon","activityHint":"Spreadsheet","isTimeQuery":false})";

// Reads the first message of a recorded request and cuts it before the appended JSON instruction,
// so tests compare only the prompt text. If that marker is absent, find returns npos and the whole
// content is kept.
std::string contentOf(const ReceivedRequest& r) {
    std::string content = r.json()["messages"][0]["content"];
    return content.substr(0, content.find("\n\nRespond with one JSON object"));
}

// A frame with a fresh id and no timestamp set. An empty app falls back to appName, so frameOf("",
// none, none, none) yields a frame with no application at all.
Frame frameOf(const std::string& app, std::optional<std::string> title = std::nullopt,
              std::optional<std::string> category = std::nullopt, std::optional<std::string> appName = std::nullopt) {
    Frame f;
    f.id = makeUUID();
    f.appName = app.empty() ? appName : std::optional<std::string>(app);
    f.windowTitle = std::move(title);
    f.activityCategory = std::move(category);
    return f;
}

// n frames of one application, each with its own id, without title or category.
std::vector<Frame> frames(size_t n, const std::string& app = "Code") {
    std::vector<Frame> out;
    for (size_t i = 0; i < n; ++i) out.push_back(frameOf(app));
    return out;
}

// Sets `frames` one after another on one display, two seconds apart, in one
// segment that ended two seconds after the last; their screen times.
std::vector<double> twoSecondsEach(std::vector<Frame>& frames, const DateRange& period) {
    // Times start at the period's lower bound, so every frame falls inside the period.
    const int64_t start = epochSeconds(period.lowerBound);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Frame i sits at start + 2i seconds, all on display 1 in the same segment.
        frames[i].timestamp = start + 2 * static_cast<int64_t>(i);
        frames[i].videoChunkId = "segment";
        frames[i].displayId = 1;
    }
    // The segment ends at start + 2n, so the last frame also lasts 2 s and each frame counts
    // exactly two seconds: 900 frames give 1800 s, shown as "30m".
    return ActivitySummarizer::screenTimes(frames, {{"segment", start + 2 * static_cast<int64_t>(frames.size())}}, period);
}

// Splits on newlines and keeps empty pieces, so "a\n\nb" gives {"a", "", "b"} and a trailing
// newline adds a final empty string.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Whole-line match only, so "- Title 1" does not match a line "- Title 19".
bool hasLine(const std::string& context, const std::string& line) {
    for (const auto& l : lines(context))
        if (l == line) return true;
    return false;
}

}  // namespace

// One canned parse answer drives both the parse result and its conversion into a search query, and
// the request counters are checked around a failure.
TEST(NaturalLanguageQueryParserTest, PromptResultAndSearchQuery) {
    FakeModelServer server;
    // The time reference is of type timeOfDay with value afternoon, which the test expects to
    // become today from 12:00 to 17:59:59 plus an hour range 12-17.
    server.answerChat({200, llamaChat(parsedQuery("contentSearch", R"(["budget","spreadsheet"])", R"(["LibreOffice Calc"])",
                                                  R"({"type":"timeOfDay","value":"afternoon"})"))});
    NaturalLanguageQueryParser parser(sessionOn(server));
    // The embedded quotes reach the prompt unchanged, as the expected prompt text shows.
    const std::string question = "the budget sheet I had open \"this\" afternoon";
    auto [result, query] = parser.parseAndConvert(question);
    EXPECT_EQ(contentOf(server.chatRequests().at(0)),
              "Parse this natural language query for a screen capture search application.\nThe user wants to find "
              "something they saw on their screen.\n\nQuery: \"" + question +
                  "\"\n\nDetermine:\n1. Query type: Is this a content search (\"budget spreadsheet\"), time-based "
                  "search (\"yesterday afternoon\"), activity query (\"how much time in Slack\"), or general/mixed?\n2. "
                  "Keywords: What terms should we search for in captured text?\n3. App names: Are any applications "
                  "mentioned by name?\n4. Time reference: Is there a time reference (when did they see it)?\n5. Is "
                  "time query: Are they asking about how long or time spent?\n\nBe specific and extract only what's "
                  "explicitly mentioned or strongly implied.");
    EXPECT_EQ(result.originalQuery, question);
    EXPECT_EQ(result.parsed.type(), QueryType::contentSearch);
    ASSERT_TRUE(result.dateRange);
    // The range starts on today's local date at hour 12 and ends at 17:59:59 the same day.
    EXPECT_EQ(startOfDay(result.dateRange->lowerBound), startOfDay(now()));
    EXPECT_EQ(localDateTime(result.dateRange->lowerBound).hour, 12);
    EXPECT_EQ(localDateTime(result.dateRange->upperBound), (LocalDateTime{localDateTime(now()).year,
                                                                          localDateTime(now()).month,
                                                                          localDateTime(now()).day, 17, 59, 59}));
    EXPECT_EQ(result.timeOfDayRange, (HourRange{12, 17}));
    // Keywords are joined with single spaces into the query text; the app list becomes the app
    // filter.
    EXPECT_EQ(query.text, "budget spreadsheet");
    EXPECT_EQ(query.filters.appNames, std::vector<std::string>{"LibreOffice Calc"});
    EXPECT_EQ(query.filters.dateRange, result.dateRange);
    EXPECT_EQ(query.filters.timeOfDayRange, (HourRange{12, 17}));
    // The parse gives no domains, so that filter stays absent.
    EXPECT_FALSE(query.filters.domains);
    // Default paging of the converted query: 50 results from offset 0.
    EXPECT_EQ(query.limit, 50);
    EXPECT_EQ(query.offset, 0);
    EXPECT_EQ(parser.statistics().queriesParsed, 1);

    // A failed request leaves the counters alone.
    server.answerChat({400, kLlamaContext});
    // A 400 answer with the context-length body maps to contextWindowExceeded.
    expectAIError([&] { parser.parse("x"); }, Kind::contextWindowExceeded);
    EXPECT_EQ(parser.statistics().queriesParsed, 1);
    // Reset zeroes both the parse count and the average parse time.
    parser.resetStatistics();
    EXPECT_EQ(parser.statistics().queriesParsed, 0);
    EXPECT_EQ(parser.statistics().averageParseTime, 0);
}

// Each table row sends one time reference and checks whether a date range and an hour range come
// out; the query type "weird" is also expected to fall back to general.
TEST(NaturalLanguageQueryParserTest, TimeReferencesAndTheirTypes) {
    FakeModelServer server;
    NaturalLanguageQueryParser parser(sessionOn(server));
    // A non-UTC zone, so local day boundaries differ from UTC ones.
    ScopedTimeZone tz("Europe/Berlin");
    struct Case {
        const char* reference;
        bool dates;
        std::optional<HourRange> hours;
    };
    // Type names are matched as written: "Relative" and "weekday" yield no range for "yesterday",
    // an unknown value yields none, and JSON null yields none.
    const Case cases[] = {
        {R"({"type":"Relative","value":"yesterday"})", false, none},
        {R"({"type":"weekday","value":"yesterday"})", false, none},
        {R"({"type":"relative","value":"someday"})", false, none},
        {R"({"type":"duration","value":"this week"})", true, none},
        {R"({"type":"relative","value":"yesterday"})", true, none},
        // The model filed a combined phrase under one type: read as a whole.
        {R"({"type":"relative","value":"yesterday afternoon"})", true, HourRange{12, 17}},
        {"null", false, none},
    };
    for (const auto& c : cases) {
        // An empty keyword array yields empty query text, and an empty app array yields no app
        // filter.
        server.answerChat({200, llamaChat(parsedQuery("weird", "[]", "[]", c.reference))});
        auto r = parser.parse("q");
        EXPECT_EQ(r.dateRange.has_value(), c.dates) << c.reference;
        EXPECT_EQ(r.timeOfDayRange, c.hours) << c.reference;
        EXPECT_EQ(r.parsed.type(), QueryType::general);
        // toSearchQuery is static and works from the parse result alone.
        auto q = NaturalLanguageQueryParser::toSearchQuery(r);
        EXPECT_EQ(q.text, "");
        EXPECT_FALSE(q.filters.appNames);  // an empty list leaves the filter absent
    }
    // "this week" runs from the start of the week to now.
    server.answerChat({200, llamaChat(parsedQuery("general", "[]", "[]", R"({"type":"duration","value":"this week"})"))});
    // Captured before parsing, so the range's upper bound, taken at parse time, can only be equal
    // or later.
    const Date before = now();
    auto week = parser.parse("q");
    // The week's start comes from Calendar::current().startOfWeek, so it follows that calendar's
    // rules.
    EXPECT_EQ(week.dateRange->lowerBound, Calendar::current().startOfWeek(before));
    EXPECT_LE(before, week.dateRange->upperBound);
    // Yesterday afternoon, whole: the day before, 12:00:00-17:59:59.
    server.answerChat(
        {200, llamaChat(parsedQuery("general", "[]", "[]", R"({"type":"relative","value":"yesterday afternoon"})"))});
    auto y = parser.parse("q");
    EXPECT_EQ(localDateTime(y.dateRange->lowerBound).hour, 12);
    // Same local date as one calendar day before now.
    EXPECT_EQ(startOfDay(y.dateRange->lowerBound), startOfDay(addingCalendarDays(now(), -1)));
    EXPECT_EQ(localDateTime(y.dateRange->upperBound).hour, 17);
}

// Checks the analysis prompt, the pattern and filters that search derives from it, and which calls
// count.
TEST(SemanticSearchTest, AnalysisPatternFiltersAndCounters) {
    FakeModelServer server;
    server.answerChat({200, ollamaChat(kAnalysis)});
    SemanticSearch semantic(sessionOn(server));
    // analyzeQuery alone does not count: queriesAnalyzed stays 0 until search runs.
    auto analysis = semantic.analyzeQuery("budget numbers from yesterday");
    EXPECT_EQ(analysis.keywords, (std::vector<std::string>{"budget", "report"}));
    EXPECT_EQ(semantic.statistics().queriesAnalyzed, 0);
    EXPECT_EQ(contentOf(server.chatRequests().at(0)),
              "Analyze this search query for a screen capture search application.\nThe user wants to find something "
              "they saw on their screen.\n\nQuery: \"budget numbers from yesterday\"\n\nExtract:\n1. Keywords to "
              "search for in captured text\n2. Related concepts and synonyms\n3. Application names if mentioned\n4. "
              "Time references (yesterday, last week, etc.)\n5. Time of day (morning, afternoon, evening)\n6. "
              "Activity hints (meeting, coding, browsing, etc.)\n7. Whether asking about time spent or duration");

    // search asks the model again; the fake keeps giving the reply last set, so it gets the same
    // analysis.
    auto r = semantic.search("budget numbers from yesterday", 10);
    EXPECT_EQ(r.query, "budget numbers from yesterday");
    // Each keyword, then each concept, is quoted with a trailing * for prefix matching and joined
    // with OR.
    EXPECT_EQ(r.enhancedQuery, "\"budget\"* OR \"report\"* OR \"finance\"*");
    // The date range is the one the static dateRange gives for "yesterday" against now with the
    // current calendar.
    EXPECT_EQ(r.derivedFilters.dateRange,
              SemanticSearch::dateRange(std::string("yesterday"), now(), Calendar::current()));
    EXPECT_EQ(r.derivedFilters.timeOfDayRange, (HourRange{12, 17}));
    EXPECT_EQ(r.derivedFilters.appNames, std::vector<std::string>{"LibreOffice Calc"});
    // The activity hint "Spreadsheet" is expected to map to the documents category, written as
    // "documents" in the search filters.
    EXPECT_EQ(r.derivedFilters.activityCategory, ActivityCategory::documents);
    EXPECT_EQ(r.derivedFilters.searchFilters().activityCategory, "documents");
    EXPECT_EQ(semantic.statistics().queriesAnalyzed, 1);

    // 503 with the loading body maps to assetsUnavailable, and the failed search leaves the count
    // at 1.
    server.answerChat({503, kLlamaLoading});
    expectAIError([&] { semantic.search("q"); }, Kind::assetsUnavailable);
    EXPECT_EQ(semantic.statistics().queriesAnalyzed, 1);
}

// Rules of the static buildEnhancedQuery, which works from a QueryAnalysis alone.
TEST(SemanticSearchTest, EnhancedPatternRules) {
    auto pattern = [](std::vector<std::string> keywords, std::vector<std::string> concepts = {}) {
        QueryAnalysis a;
        a.keywords = std::move(keywords);
        a.concepts = std::move(concepts);
        return SemanticSearch::buildEnhancedQuery(a);
    };
    // A keyword of only asterisks leaves nothing, and no alternatives at all give an empty string.
    EXPECT_EQ(pattern({"***"}), "");
    EXPECT_EQ(pattern({}), "");
    EXPECT_EQ(pattern({"budget", "report"}, {"finance"}), "\"budget\"* OR \"report\"* OR \"finance\"*");
    // Duplicates are not removed: each keyword yields its own alternative.
    EXPECT_EQ(pattern({"Q3 budget", "Q3 budget"}), "\"Q3 budget\"* OR \"Q3 budget\"*");
    // Surrounding spaces are trimmed, inner quotes doubled, parentheses and asterisks dropped, and
    // whitespace-only entries skipped: " say \"hi\" " becomes "say ""hi""" and "(draft)*" becomes
    // "draft".
    EXPECT_EQ(pattern({" say \"hi\" ", "(draft)*", "\n"}), "\"say \"\"hi\"\"\"* OR \"draft\"*");
    // Nothing the index could match is left in the alternatives.
    EXPECT_EQ(pattern({"-", "budget", "\xF0\x9F\x98\x80"}), "\"budget\"*");
}

// Checks the text context built from frames: totals, screen time, per-app shares, ten-app cut,
// categories and sampled titles.
TEST(ActivitySummarizerTest, ContextFromFrames) {
    ScopedTimeZone tz("UTC");
    // The whole UTC day, from 00:00:00 to 23:59:59, shown as "Mar 5, 2025 at 12:00 AM - 11:59 PM".
    const DateRange day{dateFromEpochSeconds(int64_t{1741132800}), dateFromEpochSeconds(int64_t{1741219199})};
    struct Count {
        size_t frames;
        const char* active;
    };
    // At two seconds a frame: 30 frames give 60 s ("1m"), 20 give 40 s ("<1m"), 1800 give 3600 s
    // ("1h") and 1830 give 3660 s ("1h 1m").
    for (const auto& c : {Count{900, "30m"}, Count{30, "1m"}, Count{20, "<1m"}, Count{1800, "1h"}, Count{1830, "1h 1m"}}) {
        auto some = frames(c.frames);
        auto context = ActivitySummarizer::buildContext(some, twoSecondsEach(some, day), day);
        EXPECT_TRUE(hasLine(context, "Total frames: " + std::to_string(c.frames))) << context;
        EXPECT_TRUE(hasLine(context, std::string("Time on screen: ") + c.active)) << context;
    }
    auto three = frames(1, "Mail");
    for (auto& f : frames(2, "Code")) three.push_back(f);
    // Empty app and no fallback, listed under "Unknown".
    three.push_back(frameOf("", none, none, none));  // no application
    auto context = ActivitySummarizer::buildContext(three, twoSecondsEach(three, day), day);
    // Apps are listed by share, largest first: Code has 2 of 4 equal-time frames, so 50 percent.
    EXPECT_EQ(context,
              "Time period: Mar 5, 2025 at 12:00 AM - 11:59 PM\nTotal frames: 4\nTime on screen: <1m\n\n"
              "Activity by application:\n- Code: <1m (50%)\n- Mail: <1m (25%)\n- Unknown: <1m (25%)\n");
    auto thirds = frames(1, "Mail");
    for (auto& f : frames(2, "Code")) thirds.push_back(f);
    auto ctx3 = ActivitySummarizer::buildContext(thirds, twoSecondsEach(thirds, day), day);
    // Two thirds print as 66, not 67, so shares are cut down, not rounded.
    EXPECT_TRUE(hasLine(ctx3, "- Code: <1m (66%)")) << ctx3;
    EXPECT_TRUE(hasLine(ctx3, "- Mail: <1m (33%)")) << ctx3;
    // A range spanning days shows both dates: 23:59:59 plus 30 hours is Mar 7 at 5:59 AM.
    EXPECT_EQ(ActivitySummarizer::formatDateRange({day.lowerBound, day.upperBound + std::chrono::hours(30)}),
              "Mar 5, 2025 at 12:00 AM - Mar 7, 2025 at 5:59 AM");

    // Twelve applications: the ten with most frames.
    std::vector<Frame> twelve;
    // App k gets k + 1 frames (78 in all); only the ten largest are listed, so App0 and App1 drop
    // out.
    for (int app = 0; app < 12; ++app)
        for (int i = 0; i <= app; ++i) twelve.push_back(frameOf("App" + std::to_string(app)));
    auto ctx12 = ActivitySummarizer::buildContext(twelve, twoSecondsEach(twelve, day), day);
    EXPECT_FALSE(hasLine(ctx12, "- App0: <1m (1%)")) << ctx12;
    EXPECT_FALSE(ctx12.find("- App1:") != std::string::npos);
    EXPECT_TRUE(ctx12.find("- App2:") != std::string::npos);
    EXPECT_TRUE(ctx12.find("- App11:") != std::string::npos);
    // No frame has a category, so the category section is left out entirely.
    EXPECT_EQ(ctx12.find("Activity by category:"), std::string::npos);

    // Categories as stored, frames without one still in the total; titles
    // distinct in frame order, 20 of them, cut to 80 characters.
    std::vector<Frame> titled;
    // 25 titles, each on two Code frames, plus one Slack frame: 51 frames. The first 15 titles
    // carry "coding" on one frame each, so coding is 15 of 51 (29.4, shown 29) and communication 1
    // of 51 (1.96, shown 1).
    for (int i = 0; i < 25; ++i) {
        // Title 0 is 100 characters long, to check the cut to 80.
        std::string title = i == 0 ? std::string(100, 'T') : "Title " + std::to_string(i);
        titled.push_back(frameOf("Code", title, i < 15 ? std::optional<std::string>("coding") : std::nullopt));
        titled.push_back(frameOf("Code", title));  // a repeat
    }
    titled.push_back(frameOf("Slack", std::string(""), std::string("communication")));
    auto ctxT = ActivitySummarizer::buildContext(titled, twoSecondsEach(titled, day), day);
    EXPECT_TRUE(hasLine(ctxT, "Activity by category:")) << ctxT;
    EXPECT_TRUE(hasLine(ctxT, "- coding: <1m (29%)")) << ctxT;  // 15 of 51
    EXPECT_TRUE(hasLine(ctxT, "- communication: <1m (1%)")) << ctxT;
    EXPECT_TRUE(hasLine(ctxT, "- " + std::string(80, 'T'))) << ctxT;
    EXPECT_TRUE(hasLine(ctxT, "- Title 19"));
    EXPECT_FALSE(hasLine(ctxT, "- Title 20"));
    // Takes the section from its header to the end; the header and the twenty titles make 21
    // lines.
    auto titleLines = lines(ctxT.substr(ctxT.find("Sample window titles:")));
    EXPECT_EQ(titleLines.size(), 21u);
}

// Only changed pictures are stored: a frame counts until the next picture
// of its display, or until its segment ended (a pause ends one), and a
// second display adds no time of its own: the frontmost window's display
// has it.
TEST(ActivitySummarizerTest, FramesCountTheTimeTheyWereOnScreen) {
    // UTC, so the hour in the constant below is also the local hour.
    ScopedTimeZone tz("UTC");
    const int64_t ten = 1741168800;  // Mar 5, 2025, 10:00
    // The two hours from 10:00 to 12:00.
    const DateRange period{dateFromEpochSeconds(ten), dateFromEpochSeconds(ten + 7200)};
    // Builds a frame the given number of minutes after 10:00 on one display and segment, marking
    // whether its window was frontmost.
    auto at = [&](int minute, int64_t display, const char* segment, const char* app, bool frontmost) {
        Frame f = frameOf(app);
        f.timestamp = ten + 60 * minute;
        f.displayId = display;
        f.videoChunkId = segment;
        f.isFrontmostWindow = frontmost;
        return f;
    };
    const std::vector<Frame> frames = {
        at(0, 1, "first", "Writer", true),      // one document for 50 minutes
        at(50, 1, "first", "Browser", true),    // until the pause at 11:00
        at(0, 2, "second", "Chat", false),      // beside them all the while
        at(70, 2, "third", "Chat", true),       // after the pause, in front
        at(90, 1, "fourth", "Writer", false),   // beside the chat, still being written
    };
    // The first two segments end at 11:00 and the third at 11:40; the fourth has no entry and is
    // expected to run to the period's end.
    const ActivitySummarizer::SegmentEnds ends = {{"first", ten + 3600}, {"second", ten + 3600}, {"third", ten + 6000}};
    // Writer 10:00-10:50 gives 3000 s and Browser 10:50-11:00 gives 600 s. The side chat gets 0
    // because display 1 was in front. The front chat 11:10-11:40 gives 1800 s, and Writer from
    // 11:40 to 12:00 gives 1200 s.
    const auto seconds = ActivitySummarizer::screenTimes(frames, ends, period);
    // 11:00 to 11:10 was a pause; the chat was in front from 11:10 until
    // its segment ended at 11:40, the writer beside it then to the end.
    EXPECT_EQ(seconds, (std::vector<double>{3000, 600, 0, 1800, 1200}));
    // Per app: Writer 3000 + 1200 = 4200, Chat 1800, Browser 600, of 6600 s. Shares are cut down:
    // 63.6 to 63, 27.3 to 27, 9.1 to 9. They are ordered by time.
    EXPECT_EQ(ActivitySummarizer::applicationTimes(frames, seconds),
              (std::vector<TimeShare>{{"Writer", 2, 4200, 63}, {"Chat", 2, 1800, 27}, {"Browser", 1, 600, 9}}));
    auto context = ActivitySummarizer::buildContext(frames, seconds, period);
    // 6600 s prints as 1h 50m, and Writer's 4200 s as 1h 10m.
    EXPECT_TRUE(hasLine(context, "Time on screen: 1h 50m")) << context;
    EXPECT_TRUE(hasLine(context, "- Writer: 1h 10m (63%)")) << context;
    // Nothing counts outside the period.
    const DateRange firstHalfHour{period.lowerBound, period.lowerBound + std::chrono::minutes(30)};
    // Clipped to 10:00-10:30, only the first Writer frame counts, for 1800 s; every later frame
    // starts outside.
    EXPECT_EQ(ActivitySummarizer::screenTimes(frames, ends, firstHalfHour), (std::vector<double>{1800, 0, 0, 0, 0}));
}

// A long day of many applications, categories and wide titles still makes
// a prompt a server with a 4 096-token context takes whole.
TEST(ActivitySummarizerTest, ContextIsBoundedWhateverTheDay) {
    // 14 400 frames over 40 apps, 500 titles and 60 categories, each name 1200 bytes of CJK text
    // plus a number.
    ScopedTimeZone tz("UTC");
    std::vector<Frame> day;
    const std::string wide = "\xE6\x97\xA5\xE6\x9C\xAC";  // two CJK characters, three bytes each
    std::string longWide;
    for (int i = 0; i < 200; ++i) longWide += wide;
    for (int i = 0; i < 14400; ++i)
        day.push_back(frameOf(longWide + std::to_string(i % 40), longWide + std::to_string(i % 500),
                              "category " + longWide + std::to_string(i % 60)));
    // The same UTC day, so the two-second spacing fits: 14 400 frames take eight hours.
    const DateRange r{dateFromEpochSeconds(int64_t{1741132800}), dateFromEpochSeconds(int64_t{1741219199})};
    auto context = ActivitySummarizer::buildContext(day, twoSecondsEach(day, r), r);
    // The full message text the session would send: the summary prompt plus the response schema.
    auto message = LanguageModelSession::messageText(ActivitySummarizer::prompt(context), ActivitySummary::generationSchema());
    // Only the token estimate is checked, against the summarizer's own budget constant.
    EXPECT_LE(ActivitySummarizer::estimatedTokens(message), ActivitySummarizer::kPromptTokenBudget);
    EXPECT_TRUE(hasLine(context, "Total frames: 14400"));
    size_t appLines = 0;
    for (const auto& l : lines(context))
        if (l.rfind("- " + wide, 0) == 0) ++appLines;
    // At least the ten largest applications survive the trimming.
    EXPECT_GE(appLines, 10u);
    EXPECT_LE(appLines, 10u + ActivitySummarizer::kMaxCategoryLines + ActivitySummarizer::kMaxTitleLines);
}

// Each test starts with one stored segment and a canned summary answer from the fake server.
class SummarizerWithStore : public ::testing::Test {
protected:
    TestDatabase db;
    FakeModelServer server;
    // Stored before each test; it lies well before the days the tests summarize.
    VideoChunk chunk = makeChunk(1741000000, 1741000300);
    void SetUp() override {
        db.chunks->insert(chunk);
        server.answerChat({200, llamaChat(kSummary)});
    }
};

TEST_F(SummarizerWithStore, PeriodsAndModelCall) {
    // A zone with daylight saving, so day lengths and local hours matter here.
    ScopedTimeZone tz("Europe/Berlin");
    const Date now = kavio::now();
    // Today's frames: the period ends now; an earlier day ends at 23:59:59.
    auto today = ActivitySummarizer::dayPeriod(now, now);
    EXPECT_EQ(today.lowerBound, startOfDay(now));
    EXPECT_EQ(today.upperBound, now);
    const Date earlier = dateFromLocal({2025, 3, 29, 15, 0, 0});
    auto before = ActivitySummarizer::dayPeriod(earlier, now);
    EXPECT_EQ(localDateTime(before.upperBound), (LocalDateTime{2025, 3, 29, 23, 59, 59}));
    // The day clocks went forward is 23 hours long.
    auto shortDay = ActivitySummarizer::dayPeriod(dateFromLocal({2025, 3, 30, 15, 0, 0}), now);
    // The spring-forward day is 23 hours, so midnight to 23:59:59 is 23 × 3600 − 1 seconds.
    EXPECT_EQ(shortDay.upperBound - shortDay.lowerBound, std::chrono::seconds(23 * 3600 - 1));
    // The week period starts seven calendar days back at the same local time: 29 Mar 15:00 gives
    // 22 Mar 15:00.
    EXPECT_EQ(ActivitySummarizer::weekPeriod(earlier).lowerBound, dateFromLocal({2025, 3, 22, 15, 0, 0}));

    // 10:00 local on the summarized day; the three frames follow one second apart.
    const int64_t ts = epochSeconds(dateFromLocal({2025, 3, 29, 10, 0, 0}));
    // A segment that ended 9 s after it began: its last frame lasts until then.
    const VideoChunk segment = makeChunk(ts, ts + 9);
    db.chunks->insert(segment);
    for (int i = 0; i < 3; ++i) {
        Frame f = makeFrame(segment.id, ts + i, std::string("t"), std::string("Code"));
        f.windowTitle = "main.cpp";
        // Only the first frame has a category, so coding gets one frame and one second.
        f.activityCategory = i == 0 ? std::optional<std::string>("coding") : std::nullopt;
        db.frames->insert(f);
    }
    ActivitySummarizer s(sessionOn(server), *db.frames);
    auto result = s.summarizeDay(earlier, now);
    EXPECT_EQ(result.captureCount, 3);
    EXPECT_EQ(result.summary.overview, "You wrote code.");
    EXPECT_EQ(result.timeRange, before);
    ASSERT_EQ(result.applications.size(), 1u);
    // Frames at 0, 1 and 2 s last 1, 1 and 7 s, the last until the segment's end at 9 s: 9 s in
    // total.
    EXPECT_EQ(result.screenSeconds, 9.0);
    EXPECT_EQ(result.applications[0], (TimeShare{"Code", 3, 9.0, 100}));
    ASSERT_EQ(result.categories.size(), 1u);
    // Coding is 1 of 9 seconds: 11.1, shown as 11.
    EXPECT_EQ(result.categories[0], (TimeShare{"coding", 1, 1.0, 11}));
    const std::string sent = contentOf(server.chatRequests().at(0));
    // The prompt begins with the instruction line, then the context built from the stored frames.
    EXPECT_EQ(sent.rfind("Generate a natural language summary of this computer activity.\n\nTime period: Mar 29, 2025 "
                         "at 12:00 AM - 11:59 PM\nTotal frames: 3\n",
                         0),
              0u)
        << sent;
    // Three frames with one title give one sample line, followed by the closing instructions.
    EXPECT_NE(sent.find("\nSample window titles:\n- main.cpp\n\nCreate a helpful summary that tells the user what they "
                        "did during this time period.\nFocus on meaningful activities and insights, not just listing "
                        "apps."),
              std::string::npos)
        << sent;
    EXPECT_EQ(s.statistics().summariesGenerated, 1);

    // A day without frames: the fixed answer, no request, counters alone.
    auto empty = s.summarizeDay(dateFromLocal({2025, 3, 1, 12, 0, 0}), now);
    EXPECT_EQ(empty.summary.overview, "No activity recorded during this period.");
    EXPECT_TRUE(empty.summary.activities.empty());
    EXPECT_EQ(empty.captureCount, 0);
    EXPECT_EQ(server.chatRequests().size(), 1u);
    EXPECT_EQ(s.statistics().summariesGenerated, 1);

    // A model error passes through and counts nothing.
    server.answerChat({400, kVllmContext});
    expectAIError([&] { s.summarizeDay(earlier, now); }, Kind::contextWindowExceeded);
    EXPECT_EQ(s.statistics().summariesGenerated, 1);
}

// A period that ends before it starts is refused before the frame store is
// asked (this store's database is not even open).
TEST(ActivitySummarizerTest, ReversedPeriodsAreRefusedFirst) {
    // A database that is not opened, so any read from its frame store fails.
    TestDatabase closed(false);
    FakeModelServer server;
    ActivitySummarizer s(sessionOn(server), *closed.frames);
    const Date now = kavio::now();
    // A day after now makes a period ending before it starts, and it is refused before any read.
    EXPECT_THROW(s.summarizeDay(addingCalendarDays(now, 2), now), SearchError);
    EXPECT_THROW(s.summarizeLastHours(-2, now), SearchError);
    // Negative and NaN hour counts are refused the same way.
    EXPECT_THROW(s.summarizeLastHours(std::nan(""), now), SearchError);
    // An explicit period one second backwards is refused even with frames given.
    EXPECT_THROW(s.summarize(frames(3), {now, now - std::chrono::seconds(1)}), SearchError);
    // None of the refusals reached the model.
    EXPECT_EQ(server.requestCount(), 0u);
    // The same store does fail once a valid period asks it.
    EXPECT_THROW(s.summarizeLastHours(2, now), std::exception);
}

// The facade: lifecycle, forwarding and counters.
class AIServiceTest : public ::testing::Test {
protected:
    FakeModelServer server;
    // Preferences pointing at the fake server; the service takes its model from them.
    ModelPreferences prefs{server};
    TestDatabase db;
    AIService service{prefs.model(), *db.frames};
};

// Before initialize, every operation throws sessionNotInitialized and nothing is counted or sent.
TEST_F(AIServiceTest, NothingBeforeInitialize) {
    EXPECT_FALSE(service.ready());
    std::vector<std::function<void()>> calls = {
        [&] { service.categorize("F", std::string("A"), std::string("com.apple.dt.Xcode"), none, none); },
        [&] { service.categorizeBatch({{"F", none, none, none, none}}); },
        [&] { service.categorize(Frame{}); },
        [&] { service.semanticSearch("q"); },
        [&] { service.analyzeQuery("q"); },
        [&] { service.parseNaturalLanguageQuery("q"); },
        [&] { service.parseAndConvertQuery("q"); },
        [&] { service.summarizeActivity({}, {now(), now()}); },
        [&] { service.summarizeDay(now()); },
        [&] { service.summarizeToday(); },
        [&] { service.summarizeWeek(now()); },
        [&] { service.summarizeLastHours(1); },
    };
    for (auto& call : calls) expectAIError(call, Kind::sessionNotInitialized);
    EXPECT_EQ(service.statistics().totalOperations, 0);
    // Component statistics are absent while no components exist.
    EXPECT_FALSE(service.categorizationStatistics());
    EXPECT_FALSE(service.summarizerStatistics());
    // With no components, reset only clears the service's own total.
    service.resetStatistics();  // no components: only the total
    EXPECT_EQ(service.statistics().totalOperations, 0);
    EXPECT_EQ(server.chatRequests().size(), 0u);
}

TEST_F(AIServiceTest, LifecycleAndCounters) {
    service.initialize();
    EXPECT_TRUE(service.ready());
    EXPECT_EQ(service.statistics().initializationCount, 1);
    // The model name comes from the preferences built on the fake server.
    EXPECT_EQ(service.session()->model(), "qwen2.5-3b-instruct-q4_k_m.gguf");

    // A batch of five counts five at once, whatever becomes of the items.
    server.answerChat({500, kLlamaServerError});
    std::vector<ActivityCategorizer::Item> five(5, {"F", std::string("Gedit"), none, none, none});
    auto results = service.categorizeBatch(five);
    EXPECT_EQ(results.size(), 5u);
    EXPECT_EQ(service.statistics().totalOperations, 5);

    // categorize(frame:) asks the model even for a known application.
    server.answerChat({200, llamaChat(R"({"category":"other","confidence":0.2,"subcategory":null})")});
    Frame f = frameOf("Code");
    f.id = "F-7";
    EXPECT_EQ(service.categorize(f).classification.category, ActivityCategory::other);
    // Five batch requests plus this one: six in all.
    EXPECT_EQ(server.chatRequests().size(), 6u);
    EXPECT_EQ(service.statistics().totalOperations, 6);

    server.answerChat({200, llamaChat(kAnalysis)});
    // analyzeQuery does not add to the total; semanticSearch adds one.
    service.analyzeQuery("q");
    EXPECT_EQ(service.statistics().totalOperations, 6);
    service.semanticSearch("q");
    EXPECT_EQ(service.statistics().totalOperations, 7);
    EXPECT_EQ(service.semanticSearchStatistics()->queriesAnalyzed, 1);
    // The categorizer counted all six, the five failed ones included.
    EXPECT_EQ(service.categorizationStatistics()->totalCategorizations, 6);

    // Initializing again: fresh components, counters back at 0.
    service.initialize();
    EXPECT_EQ(service.statistics().initializationCount, 2);
    EXPECT_EQ(service.categorizationStatistics()->totalCategorizations, 0);
    EXPECT_EQ(service.semanticSearchStatistics()->queriesAnalyzed, 0);
    // The service total survives re-initializing; only component counters start over.
    EXPECT_EQ(service.statistics().totalOperations, 7);
    service.resetStatistics();
    // Reset clears the total but not the initialization count.
    EXPECT_EQ(service.statistics().totalOperations, 0);
    EXPECT_EQ(service.statistics().initializationCount, 2);

    // The model goes away: initialize fails and changes nothing;
    // reinitialize fails and leaves no components.
    prefs.prefs.set("aiEnabled", false);
    AIError e = expectAIError([&] { service.initialize(); }, Kind::notAvailable);
    EXPECT_EQ(e.reason(), AIError::UnavailabilityReason::switchedOff);
    // The failed initialize kept the previous components, so the service is still ready.
    EXPECT_TRUE(service.ready());
    EXPECT_EQ(service.statistics().initializationCount, 2);
    // reinitialize drops the components before failing, so afterwards nothing is ready.
    expectAIError([&] { service.reinitialize(); }, Kind::notAvailable);
    EXPECT_FALSE(service.ready());
    EXPECT_FALSE(service.statistics().isInitialized);
    expectAIError([&] { service.summarizeToday(); }, Kind::sessionNotInitialized);
}

TEST_F(AIServiceTest, RequestTimeoutComesFromThePreferences) {
    // A one-second request timeout, read when the service initializes.
    prefs.prefs.set("aiRequestTimeoutSeconds", 1);
    ServerReply never;
    // A reply that never comes, so the request can only end by timing out.
    never.hang = true;
    server.answerChat(never);
    service.initialize();
    // The timeout surfaces as generationFailed, and its message names the one-second limit.
    AIError e = expectAIError([&] { service.parseNaturalLanguageQuery("q"); }, Kind::generationFailed);
    EXPECT_NE(std::string(e.what()).find("within 1 s"), std::string::npos) << e.what();
}
