// SearchIndex against a real database file and FTS5 index.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "SearchTestSupport.h"
#include "kavio/database/DatabaseError.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// A set, so comparisons ignore result order.
std::set<std::string> ids(const std::vector<Frame>& frames) {
    std::set<std::string> out;
    for (const auto& f : frames) out.insert(f.id);
    return out;
}

// Same as ids for any result type with a frame member.
template <class R>
std::set<std::string> resultIds(const std::vector<R>& results) {
    std::set<std::string> out;
    for (const auto& r : results) out.insert(r.frame.id);
    return out;
}

// Shorthand for an absent filter inside brace-initialised SearchFilters and Case lists.
const std::nullopt_t none = std::nullopt;

class SearchIndexTest : public ::testing::Test {
protected:
    SearchHistory h;
    SearchIndex& index() { return *h.index; }

    // filtered and counted unpack a SearchFilters into the positional arguments of
    // searchWithFilters and countWithFilters, in field order. Tests can then build filters as one
    // value; the defaults are no filters, limit 100, offset 0.
    std::vector<SearchIndex::FilteredSearchResult> filtered(const std::string& pattern,
                                                            const SearchFilters& f = {}, int64_t limit = 100,
                                                            int64_t offset = 0) {
        return index().searchWithFilters(pattern, f.appNames, f.dateRange, f.timeOfDayRange, f.domains, limit,
                                         offset);
    }
    int64_t counted(const std::string& pattern, const SearchFilters& f = {}) {
        return index().countWithFilters(pattern, f.appNames, f.dateRange, f.timeOfDayRange, f.domains);
    }
};

}  // namespace

TEST_F(SearchIndexTest, PreparedQueriesRankByRelevanceAndAgreeWithTheCount) {
    // weak has the word once among many others, strong three times, and titled only in its title
    // as part of invoices. Together they show ranking, prefix matching and that the title is
    // indexed.
    auto weak = h.addFrame({"one invoice among many other words here and there", "Mail", "inbox", none, 1000});
    auto strong = h.addFrame({"invoice invoice invoice", "Mail", "inbox", none, 2000});
    auto other = h.addFrame({"nothing relevant", "Firefox", "page", none, 3000});
    auto titled = h.addFrame({"unrelated text", "Files", "invoices folder", none, 4000});

    // A limit of -1 returns all matches here.
    auto all = index().search("invoice", -1, 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().id, strong.id) << "best match first";
    EXPECT_EQ(ids(all), (std::set<std::string>{weak.id, strong.id, titled.id})) << "any column, prefix match";
    EXPECT_EQ(index().searchCount("invoice"), 3);
    EXPECT_EQ(index().searchCount("INVOICE"), 3);
    EXPECT_EQ(index().search("invoice", 1, 1).size(), 1u);
    // An offset of 3 skips all three matches.
    EXPECT_EQ(index().search("invoice", 10, 3).size(), 0u);
    EXPECT_EQ(index().searchCount("invoice relevant"), 0) << "all words must match";
    EXPECT_EQ(index().searchCount("mail"), 2) << "the application name is indexed";

    auto byApp = index().search("invoice", std::string("Mail"), 10);
    EXPECT_EQ(ids(byApp), (std::set<std::string>{weak.id, strong.id}));
    // This overload compares the application name exactly, unlike the filtered search, which
    // ignores case.
    EXPECT_TRUE(index().search("invoice", std::string("mail"), 10).empty()) << "exact application name";

    auto byDate = index().search("invoice", dateFromEpochSeconds(int64_t{1000}), dateFromEpochSeconds(int64_t{2000}), 10);
    EXPECT_EQ(ids(byDate), (std::set<std::string>{weak.id, strong.id})) << "both ends included";

    // Names come back in name order, and a limit of 1 keeps Files even though the best-ranked
    // frames are Mail.
    EXPECT_EQ(index().appNamesInResults("invoice", 10), (std::vector<std::string>{"Files", "Mail"}));
    EXPECT_EQ(index().appNamesInResults("invoice", 1), (std::vector<std::string>{"Files"}));
    (void)other;
}

// Three frames: a short one matching report, a long one with needle between 80 filler words on
// each side, and one whose text is empty and whose title alone holds quarterly.
TEST_F(SearchIndexTest, SnippetsMarkTheMatchedTokens) {
    auto shortFrame = h.addFrame({"the quarterly report is due", "Mail", "x"});
    std::string longText;
    for (int i = 0; i < 80; ++i) longText += "filler" + std::to_string(i) + " ";
    longText += "needle ";
    for (int i = 0; i < 80; ++i) longText += "tail" + std::to_string(i) + " ";
    h.addFrame({longText, "Mail", "x"});
    h.addFrame({"", "Mail", "quarterly title only"});

    auto r = index().searchWithSnippets("report", 10);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].frame, shortFrame);
    EXPECT_EQ(r[0].snippet, "the quarterly <mark>report</mark> is due");

    r = index().searchWithSnippets("needle", 10);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].snippet);
    EXPECT_NE(r[0].snippet->find("<mark>needle</mark>"), std::string::npos);
    EXPECT_NE(r[0].snippet->find("..."), std::string::npos);
    // The long text is cut to a window around the match, marked with an ellipsis and kept to fewer
    // than 32 spaces.
    EXPECT_LT(std::count(r[0].snippet->begin(), r[0].snippet->end(), ' '), 32);

    // Prefix terms mark the whole token.
    auto f = filtered("\"quart\"*");
    ASSERT_EQ(f.size(), 2u);
    for (const auto& hit : f) {
        if (hit.frame.id == shortFrame.id) {
            EXPECT_EQ(hit.snippet, "the <mark>quarterly</mark> report is due");
        } else {
            EXPECT_TRUE(!hit.snippet || hit.snippet->empty()) << *hit.snippet;  // matched in the title only
        }
    }
}

// Frame i has i alphas and 13 - i betas, so every text is 13 words long and only the alpha count
// differs.
TEST_F(SearchIndexTest, FilteredResultsComeInAscendingNegativeScoreOrder) {
    for (int i = 1; i <= 12; ++i) {
        std::string text;
        for (int k = 0; k < i; ++k) text += "alpha ";
        for (int k = 0; k < 13 - i; ++k) text += "beta ";
        h.addFrame({text});
    }
    auto r = filtered("\"alpha\"*");
    ASSERT_EQ(r.size(), 12u);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_LT(r[i].relevanceScore, 0) << i;
        if (i) {
            // Scores never decrease down the list, so the most negative (best) comes first.
            EXPECT_LE(r[i - 1].relevanceScore, r[i].relevanceScore) << i;
        }
    }
    // alpha has one p and beta none, so 12 p characters means the frame with 12 alphas.
    EXPECT_EQ(std::count(r.front().frame.extractedText->begin(), r.front().frame.extractedText->end(), 'p'), 12)
        << "the frame with most occurrences ranks first";
    EXPECT_EQ(counted("\"alpha\"*"), 12);
    // Limit 5 at offset 10 leaves the last 2 of 12.
    EXPECT_EQ(filtered("\"alpha\"*", {}, 5, 10).size(), 2u);
}

TEST_F(SearchIndexTest, ApplicationDateAndDomainFilters) {
    // a's host is mixed case and b has the same host text only in its path. d's application name
    // is lowercase. Domain and application tests lean on these differences.
    auto a = h.addFrame({"kiwi", "Firefox", "t", "https://GitHub.com/kavio", 1000});
    auto b = h.addFrame({"kiwi", "Firefox", "t", "https://example.org/github.com-mirror", 2000});
    auto c = h.addFrame({"kiwi", "Terminal", "t", none, 3000});
    auto d = h.addFrame({"kiwi", "firefox", "t", "https://docs.rs", 4000});
    const std::string p = "\"kiwi\"*";
    auto dates = [](int64_t from, int64_t to) {
        return DateRange{dateFromEpochSeconds(from), dateFromEpochSeconds(to)};
    };

    // All four frames match when no filter is set.
    EXPECT_EQ(resultIds(filtered(p)), (std::set<std::string>{a.id, b.id, c.id, d.id}));
    SearchFilters emptyApps;
    emptyApps.appNames = std::vector<std::string>{};
    EXPECT_EQ(filtered(p, emptyApps), filtered(p)) << "an empty list adds nothing";
    EXPECT_EQ(counted(p, emptyApps), 4);

    struct Case {
        const char* name;
        SearchFilters filters;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one app, any case", {std::vector<std::string>{"Firefox"}, none, none, none}, {a.id, b.id, d.id}},
        {"two apps", {std::vector<std::string>{"terminal", "FIREFOX"}, none, none, none}, {a.id, b.id, c.id, d.id}},
        {"unknown app", {std::vector<std::string>{"Nope"}, none, none, none}, {}},
        {"dates inclusive", {none, dates(2000, 3000), none, none}, {b.id, c.id}},
        {"one second", {none, dates(4000, 4000), none, none}, {d.id}},
        {"domain anywhere, any case", {none, none, none, std::vector<std::string>{"github.com"}}, {a.id, b.id}},
        {"domains OR", {none, none, none, std::vector<std::string>{"docs.rs", "GITHUB.COM/kavio"}}, {a.id, d.id}},
        {"all together",
         {std::vector<std::string>{"Firefox"}, dates(1500, 5000), HourRange{0, 23}, std::vector<std::string>{"github"}},
         {b.id}},
    };
    // The count must agree with the result set in every case.
    for (const auto& cs : cases) {
        EXPECT_EQ(resultIds(filtered(p, cs.filters)), cs.expected) << cs.name;
        EXPECT_EQ(counted(p, cs.filters), static_cast<int64_t>(cs.expected.size())) << cs.name;
    }
}

class HourFilter : public ::testing::TestWithParam<const char*> {};

// 9...17 keeps 17:59:59 and drops 18:00:00 in the machine's time zone.
TEST_P(HourFilter, KeepsTheLastMinuteOfTheUpperHour) {
    ScopedTimeZone tz(GetParam());
    SearchHistory h;
    struct At {
        int hour, minute, second;
        bool kept;
    };
    const At times[] = {{8, 59, 59, false}, {9, 0, 0, true}, {12, 30, 0, true}, {17, 59, 0, true},
                        {17, 59, 59, true}, {18, 0, 0, false}, {23, 0, 0, false}};
    std::set<std::string> expected;
    for (const auto& t : times) {
        auto f = h.addFrame({"hourly", "App", "t", none, localEpoch(2025, 3, 5, t.hour, t.minute, t.second)});
        if (t.kept) expected.insert(f.id);
    }
    auto r = h.index->searchWithFilters("\"hourly\"*", none, none, HourRange{9, 17}, none, 100, 0);
    EXPECT_EQ(resultIds(r), expected);
    // Kept are 9:00, 12:30, 17:59 and 17:59:59, four in all.
    EXPECT_EQ(h.index->countWithFilters("\"hourly\"*", none, none, HourRange{9, 17}, none), 4);
    // The evening preset (18-23) keeps 18:00 and 23:00.
    EXPECT_EQ(h.index->countWithFilters("\"hourly\"*", none, none, SearchFilters::evening().timeOfDayRange, none), 2);
    EXPECT_EQ(h.index->countWithFilters("\"hourly\"*", none, none, HourRange{18, 18}, none), 1);
}

INSTANTIATE_TEST_SUITE_P(Zones, HourFilter, ::testing::Values("UTC", "Europe/Berlin", "America/Santiago"));

TEST_F(SearchIndexTest, BlankTextNeverTouchesTheDatabase) {
    h.addFrame({"present"});
    // With the database closed, any query that reached it would throw, as the end of the test
    // shows. The empty answers prove that blank text returns before touching the database.
    h.db.manager->close();
    for (const char* blank : {"", "  ", "\n\t"}) {
        EXPECT_TRUE(index().search(blank, 10, 0).empty());
        EXPECT_TRUE(index().searchWithSnippets(blank, 10).empty());
        EXPECT_EQ(index().searchCount(blank), 0);
        EXPECT_TRUE(index().appNamesInResults(blank, 10).empty());
        EXPECT_TRUE(filtered(blank).empty());
        EXPECT_EQ(counted(blank), 0);
    }
    // Text that leaves no term is answered the same way, not with an FTS5 error.
    for (const char* noTerm : {"***", "( )", "-", "\u2192 —"}) {
        EXPECT_TRUE(index().search(noTerm, 10, 0).empty()) << noTerm;
        EXPECT_EQ(index().searchCount(noTerm), 0) << noTerm;
        EXPECT_TRUE(index().appNamesInResults(noTerm, 10).empty()) << noTerm;
    }
    // Real text does reach the database and fails with a DatabaseError.
    try {
        index().searchCount("present");
        FAIL() << "a closed database answered";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "Failed to open database: Database not opened");
    }
}

TEST_F(SearchIndexTest, RawPatternsAreNotRepaired) {
    h.addFrame({"present"});
    // The filtered operations take finished FTS5 syntax; a broken one is FTS5's error.
    EXPECT_THROW(filtered("(\"present\"*"), SQLiteError);
    EXPECT_THROW(counted("\"present\"* AND"), SQLiteError);
    // OR is taken as an operator here, so present OR absent finds the one frame.
    EXPECT_EQ(counted("present OR absent"), 1) << "raw means raw: operators work";
}

// FTS5's own check of an external-content index against its content table.
bool ftsInStep(DatabaseManager& db) {
    try {
        db.write([](Database& d) { d.execute("INSERT INTO frames_fts(frames_fts, rank) VALUES('integrity-check', 1)"); });
        return true;
    } catch (const SQLiteError&) {
        return false;
    }
}

TEST_F(SearchIndexTest, UpdateExtractedTextChangesTheRowAndKeepsTheIndexInStep) {
    auto f = h.addFrame({"original wording"});
    auto other = h.addFrame({"original neighbour"});
    // An unknown id is ignored silently; both frames still match original.
    index().updateExtractedText("NO-SUCH-ID", "anything");  // no error, no change
    EXPECT_EQ(index().searchCount("original"), 2);

    // After the update the index is in step: the new word finds f, and the old word only finds
    // other.
    index().updateExtractedText(f.id, "replacement phrase");
    EXPECT_TRUE(ftsInStep(*h.db.manager));
    EXPECT_EQ(index().searchCount("replacement"), 1);
    EXPECT_EQ(index().searchCount("original"), 1);
    EXPECT_EQ(h.db.frames->fetch(f.id)->extractedText, "replacement phrase");
    auto hits = index().searchWithSnippets("replacement", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, "<mark>replacement</mark> phrase");

    // A deleted frame's text is searchable no more, and the other frame's still is.
    h.db.frames->deleteById(f.id);
    EXPECT_TRUE(ftsInStep(*h.db.manager));
    EXPECT_EQ(index().searchCount("replacement"), 0);
    EXPECT_EQ(index().searchCount("original"), 1);
    EXPECT_EQ(index().search("original", 10, 0).front().id, other.id);
    EXPECT_TRUE(h.db.manager->checkIntegrity());
}

TEST_F(SearchIndexTest, RebuildKeepsAnIndexThatWasInStep) {
    // Thirty frames: those where i % 3 is nonzero (20 of them) say odd, and the application
    // alternates between A and B.
    for (int i = 0; i < 30; ++i)
        h.addFrame({"entry " + std::to_string(i) + (i % 3 ? " odd" : " even"), i % 2 ? "A" : "B", "t", none, 1000 + i});
    auto before = filtered("\"odd\"*");
    auto countBefore = counted("\"entry\"*");
    index().rebuildIndex();
    // Vector equality: after the rebuild the same frames come back in the same order with the same
    // scores.
    EXPECT_EQ(filtered("\"odd\"*"), before);
    EXPECT_EQ(counted("\"entry\"*"), countBefore);
    EXPECT_EQ(countBefore, 30);
    EXPECT_TRUE(h.db.manager->checkIntegrity());
}
