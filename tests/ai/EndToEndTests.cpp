// From a question to frames of a real history: the parsed question's
// search, the enhanced pattern of semantic analysis against the real FTS5
// index whatever the model returns, and the activity category filter.
#include <gtest/gtest.h>

#include <set>

#include "../search/SearchTestSupport.h"
#include "AITestSupport.h"
#include "kavio/ai/NaturalLanguageQueryParser.h"
#include "kavio/ai/SemanticSearch.h"

using namespace kavio;
using namespace kavio::test;

namespace {

std::set<std::string> ids(const SearchResults& r) {
    std::set<std::string> out;
    for (const auto& h : r.results) out.insert(h.id());
    return out;
}

// Epoch seconds of a local clock time `daysBack` days before today.
int64_t daysAgoAt(int daysBack, int hour) {
    LocalDateTime l = localDateTime(addingCalendarDays(now(), -daysBack));
    return epochSeconds(dateFromLocal({l.year, l.month, l.day, hour, 0, 0}));
}

std::string analysisJson(const nlohmann::json& keywords, const nlohmann::json& concepts,
                         const nlohmann::json& hint = nullptr) {
    return nlohmann::json{{"keywords", keywords},
                          {"concepts", concepts},
                          {"appNames", nlohmann::json::array()},
                          {"timeReference", nullptr},
                          {"timeOfDay", nullptr},
                          {"activityHint", hint},
                          {"isTimeQuery", false}}
        .dump();
}

}  // namespace

TEST(QuestionToFramesTest, ParsedQuestionFindsTheFramesItShould) {
    ScopedTimeZone tz("Europe/Berlin");
    SearchHistory h;
    auto wanted = h.addFrame({"Q3 budget spreadsheet totals", "LibreOffice Calc", "budget.ods", {}, daysAgoAt(1, 14)});
    h.addFrame({"Q3 budget spreadsheet totals", "LibreOffice Calc", "budget.ods", {}, daysAgoAt(1, 9)});  // morning
    h.addFrame({"Q3 budget spreadsheet totals", "LibreOffice Calc", "budget.ods", {}, daysAgoAt(3, 14)});  // other day
    h.addFrame({"budget spreadsheet in a browser", "Firefox", "Sheets", {}, daysAgoAt(1, 15)});           // other app
    h.addFrame({"holiday photos", "LibreOffice Calc", "photos.ods", {}, daysAgoAt(1, 16)});               // other words

    FakeModelServer server;
    server.answerChat({200, ollamaChat(R"({"queryType":"contentSearch","keywords":["budget","spreadsheet"],
        "appNames":["LibreOffice Calc"],"timeReference":{"type":"relative","value":"yesterday afternoon"},
        "isTimeQuery":false})")});
    NaturalLanguageQueryParser parser(sessionOn(server));
    auto [parsed, query] = parser.parseAndConvert("the budget sheet I had open yesterday afternoon");
    auto results = h.fuzzy->search(query);
    EXPECT_EQ(ids(results), std::set<std::string>{wanted.id});
    EXPECT_EQ(results.totalCount, 1);

    // Without its time reference the same question finds every day's sheet.
    server.answerChat({200, ollamaChat(R"({"queryType":"contentSearch","keywords":["budget","spreadsheet"],
        "appNames":["LibreOffice Calc"],"timeReference":null,"isTimeQuery":false})")});
    EXPECT_EQ(h.fuzzy->search(parser.parseAndConvert("the budget sheet").second).totalCount, 3);
}

// Whatever keywords and concepts the model returns, the pattern built from
// them is a valid FTS5 query, alone and combined with typed words.
TEST(QuestionToFramesTest, EnhancedPatternCannotBreakTheIndex) {
    SearchHistory h;
    auto budget = h.addFrame({"quarterly budget totals", "LibreOffice Calc"});
    auto report = h.addFrame({"annual report draft", "Writer"});
    h.addFrame({"unrelated text", "Terminal"});

    FakeModelServer server;
    SemanticSearch semantic(sessionOn(server));
    const std::vector<std::string> hostile = {
        "\"", "\"\"", "budget\" OR \"x", "budget) OR (x", "NEAR(budget report)", "extractedText:budget",
        "appName:Terminal", "^budget", "budget*", "*", "-budget", "NOT", "AND", "OR", "(", ")", "{extractedText}",
        "budget\nreport", std::string("\0budget", 7), "\xF0\x9F\x98\x80", "'", "\\", "a\"b\"c", std::string(3000, 'q'),
        "budget AND", "+", ":", "\xEF\xBF\xBD"};
    for (const auto& bad : hostile) {
        SCOPED_TRACE(nlohmann::json(bad).dump());
        // The server has to send valid JSON: what a model could produce.
        server.answerChat({200, llamaChat(analysisJson({bad, "budget"}, {bad}))});
        SemanticSearchResults r;
        ASSERT_NO_THROW(r = semantic.search("q"));
        SearchResults found = SearchResults::empty(SearchQuery(""), 0);
        ASSERT_NO_THROW(found = h.simple->search(SearchQuery(""), r.enhancedQuery)) << r.enhancedQuery;
        EXPECT_TRUE(ids(found).count(budget.id)) << r.enhancedQuery;
        EXPECT_FALSE(ids(found).count(report.id)) << r.enhancedQuery;
        // Combined with typed words, only as "(alternatives) AND (words)".
        ASSERT_NO_THROW(found = h.fuzzy->search(SearchQuery("totals"), r.enhancedQuery));
        EXPECT_EQ(ids(found), std::set<std::string>{budget.id});
        ASSERT_NO_THROW(found = h.fuzzy->search(SearchQuery("draft"), r.enhancedQuery));
        EXPECT_TRUE(found.isEmpty());
        // The hostile term alone.
        server.answerChat({200, llamaChat(analysisJson({bad}, nlohmann::json::array()))});
        ASSERT_NO_THROW(r = semantic.search("q"));
        ASSERT_NO_THROW(h.fuzzy->search(SearchQuery("totals"), r.enhancedQuery));
    }
    // Two alternatives and a typed word: OR inside, AND outside.
    server.answerChat({200, llamaChat(analysisJson({"budget"}, {"report"}))});
    auto r = semantic.search("q");
    EXPECT_EQ(ids(h.simple->search(SearchQuery(""), r.enhancedQuery)), (std::set<std::string>{budget.id, report.id}));
    EXPECT_EQ(ids(h.simple->search(SearchQuery("annual"), r.enhancedQuery)), std::set<std::string>{report.id});
    // No alternatives and no words: nothing, without asking the index.
    EXPECT_TRUE(h.simple->search(SearchQuery(""), "").isEmpty());
}

TEST(QuestionToFramesTest, ActivityCategoryFilter) {
    SearchHistory h;
    auto sheet = h.addFrame({"budget numbers", "LibreOffice Calc"});
    auto chat = h.addFrame({"budget numbers", "Slack"});
    auto plain = h.addFrame({"budget numbers", "Gedit"});
    h.db.frames->updateActivityCategory(sheet.id, std::string("documents"));
    h.db.frames->updateActivityCategory(chat.id, std::string("communication"));

    SearchFilters documents;
    documents.activityCategory = "documents";
    EXPECT_EQ(ids(h.fuzzy->search(SearchQuery("budget", documents))), std::set<std::string>{sheet.id});
    EXPECT_EQ(h.index->countWithFilters("\"budget\"*", documents), 1);
    SearchFilters other;
    other.activityCategory = "Documents";  // stored texts match exactly
    EXPECT_TRUE(h.fuzzy->search(SearchQuery("budget", other)).isEmpty());
    EXPECT_EQ(h.fuzzy->search(SearchQuery("budget")).totalCount, 3);
    EXPECT_TRUE(documents.hasAny());

    // The category semantic analysis derives from a hint filters the same way.
    FakeModelServer server;
    server.answerChat({200, llamaChat(analysisJson({"budget"}, nlohmann::json::array(), "Spreadsheet"))});
    auto r = SemanticSearch(sessionOn(server)).search("budget spreadsheet");
    EXPECT_EQ(ids(h.fuzzy->search(SearchQuery("", r.derivedFilters.searchFilters()), r.enhancedQuery)),
              std::set<std::string>{sheet.id});
    (void)plain;
}
