// SearchService end to end on a real history, and the result values.
#include <algorithm>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "SearchTestSupport.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseError.h"

using namespace kavio;
using namespace kavio::test;

namespace {

const std::nullopt_t none = std::nullopt;

std::set<std::string> hitIds(const SearchResults& r) {
    std::set<std::string> out;
    for (const auto& h : r.results) out.insert(h.id());
    return out;
}

class SearchServiceTest : public ::testing::Test {
protected:
    SearchHistory h;
};

}  // namespace

// Every hit must contain all the query words, each under some OCR look-alike spelling; `partial`
// lacks any form of world and `foo` lacks any form of hello.
TEST_F(SearchServiceTest, FindsWordsThroughOcrConfusions) {
    auto confused = h.addFrame({"greeting he11o w0rld from the screen"});
    auto clean = h.addFrame({"hello world in clear"});
    auto mixed = h.addFrame({"heIIo vvorld again"});
    auto partial = h.addFrame({"hello there"});
    auto foo = h.addFrame({"foo and w0rld"});

    // Five frames go in and three come out: the expected set and totalCount of 3 must both agree,
    // so no hit is counted without being returned.
    auto r = h.fuzzy->search(SearchQuery("hello world"));
    EXPECT_EQ(hitIds(r), (std::set<std::string>{confused.id, clean.id, mixed.id}));
    EXPECT_EQ(r.totalCount, 3);

    // The worked example: he1lo world finds the spellings one pair away.
    // heIIo is not among them: a pair replaces all its occurrences at once.
    EXPECT_EQ(hitIds(h.fuzzy->search(SearchQuery("he1lo world"))), (std::set<std::string>{confused.id, clean.id}));

    // Without fuzzy matching only the exact spelling matches.
    EXPECT_EQ(hitIds(h.simple->search(SearchQuery("hello world"))), (std::set<std::string>{clean.id}));

    // Multi-word patterns that mix single terms and groups: the forms that
    // SQLite 3.40 would reject if joined by a space.
    struct Case {
        const char* text;
        std::set<std::string> expected;
    };
    // Each text is searched by the fuzzy service, where every word must match, apparently as a
    // prefix; "xq hello" finds nothing because no frame has xq, and the lone "he11o" finds all
    // four frames holding a hello spelling, including `partial`.
    const std::vector<Case> cases = {
        {"foo world", {foo.id}},
        {"world foo", {foo.id}},
        {"fo wor an", {foo.id}},
        {"xq hello", {}},
        {"hello there", {partial.id}},
        {"greeting hello world screen", {confused.id}},
        {"he11o", {confused.id, clean.id, mixed.id, partial.id}},
    };
    for (const auto& c : cases) {
        std::optional<SearchResults> res;
        // The assignment sits inside the ASSERT so a query that fails to build stops the loop at
        // once; the failure message prints the pattern handed to the index.
        ASSERT_NO_THROW(res = h.fuzzy->search(SearchQuery(c.text))) << c.text << ": " << h.fuzzy->matchPattern(c.text);
        EXPECT_EQ(hitIds(*res), c.expected) << c.text;
        // totalCount must equal the number of expected ids, so a hit counted by the index but
        // missing from results fails here.
        EXPECT_EQ(res->totalCount, static_cast<int64_t>(c.expected.size())) << c.text;
    }
}

// One service serves both: a search may turn look-alike characters off
// (kavio search --exact) or on, whatever the service does by default.
TEST_F(SearchServiceTest, OneSearchChoosesItsOwnMatching) {
    auto confused = h.addFrame({"he11o w0rld"});
    auto clean = h.addFrame({"hello world"});
    const SearchQuery query("hello world");
    // The second argument overrides the service's default for this call only: fuzzy with false
    // finds just the exact spelling, and simple with true finds both.
    EXPECT_EQ(hitIds(h.fuzzy->search(query, false)), (std::set<std::string>{clean.id}));
    EXPECT_EQ(hitIds(h.simple->search(query, true)), (std::set<std::string>{confused.id, clean.id}));
    // The service's own choice is left as it was.
    EXPECT_EQ(hitIds(h.fuzzy->search(query)), (std::set<std::string>{confused.id, clean.id}));
    // The instance pattern equals the static one built with the flag the service was constructed
    // with: true for fuzzy, false for simple.
    EXPECT_EQ(h.fuzzy->matchPattern("hello"), SearchService::matchPattern("hello", true));
    EXPECT_EQ(h.simple->matchPattern("hello"), SearchService::matchPattern("hello", false));
}

// Hits whose segment file is absent are left out of results but still counted in totalCount, and
// the search logs each segment it checks.
TEST_F(SearchServiceTest, HitsInSegmentsWithoutAFileAreDroppedButCounted) {
    auto present = h.addChunk(true);
    auto missing = h.addChunk(false);
    std::vector<Frame> inMissing;
    // Three frames sit in the segment without a file and one in the present segment; the repeated
    // word gives them a different score from the single-word frame, and the later order check
    // relies on that.
    for (int i = 0; i < 3; ++i) inMissing.push_back(h.addFrame({"orchid orchid orchid"}, missing));
    auto shown = h.addFrame({"orchid"}, present);

    // Capture is on only around this search and is turned off right after, so log lines from other
    // tests are not collected.
    Logger::setCapture(true);
    auto r = h.fuzzy->search(SearchQuery("orchid"));
    std::string log = Logger::takeCaptured();
    Logger::setCapture(false);

    ASSERT_EQ(r.count(), 1);
    EXPECT_EQ(r.results[0].id(), shown.id);
    // 1 shown plus 3 dropped gives the 4 the index counted.
    EXPECT_EQ(r.totalCount, 4);
    EXPECT_NE(log.find("Search called with query: orchid"), std::string::npos) << log;
    // The line names the segment id, the full path resolved by storage, and exists=false.
    EXPECT_NE(log.find("Segment " + missing.id + ": path=" + h.storage->fullPath(missing.filePath).string() +
                       ", exists=false"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Segment " + present.id + ": path="), std::string::npos) << log;
    // The four hits lie in two distinct segments, and only one of them has a file.
    EXPECT_NE(log.find("Finalized: 1 of 2 segments"), std::string::npos) << log;

    // A page whose hits all lie in the missing segment is empty, yet more remain.
    auto page = h.fuzzy->search(SearchQuery("orchid", {}, 3, 0));
    EXPECT_TRUE(page.isEmpty());
    EXPECT_EQ(page.totalCount, 4);
    EXPECT_TRUE(page.hasMoreResults());

    // Once the file is on disk the hits appear, in the index's order.
    writeFile(h.storage->fullPath(missing.filePath), "segment");
    auto all = h.fuzzy->search(SearchQuery("orchid"));
    ASSERT_EQ(all.count(), 4);
    // Results keep the index order, with relevanceScore non-decreasing; the single-word frame
    // comes last.
    for (size_t i = 1; i < all.results.size(); ++i)
        EXPECT_LE(all.results[i - 1].relevanceScore, all.results[i].relevanceScore);
    EXPECT_EQ(all.results.back().id(), shown.id);
}

TEST_F(SearchServiceTest, HitsInASegmentBeingWrittenAreShown) {
    // The recorder writes under the temporary name until the segment is
    // finished; a word on screen must be found before that.
    auto live = h.addChunk(false);
    // addChunk(false) leaves the final path absent, and only the file under the name
    // tempPathForVideoChunk derives from it exists; that file alone must be enough for the hit to
    // be kept.
    writeFile(StorageManager::tempPathForVideoChunk(h.storage->fullPath(live.filePath)), "growing");
    auto hit = h.addFrame({"marigold"}, live);
    // Both services run the segment check, so each must return the hit.
    for (auto* service : {h.fuzzy.get(), h.simple.get()}) {
        auto r = service->search(SearchQuery("marigold"));
        ASSERT_EQ(r.count(), 1);
        EXPECT_EQ(r.results[0].id(), hit.id);
    }
}

TEST_F(SearchServiceTest, PaginationWalksAllHitsWithoutOverlapOrGap) {
    std::set<std::string> expected;
    // Identical texts tie on score; the rest spread the scores out.
    for (int i = 0; i < 37; ++i) expected.insert(h.addFrame({"lantern on the desk"}, h.addChunk()).id);
    for (int i = 0; i < 20; ++i)
        expected.insert(h.addFrame({std::string(i + 1, 'x') + " lantern " + std::to_string(i)}).id);
    h.addFrame({"no light here"});

    for (auto* service : {h.fuzzy.get(), h.simple.get()}) {
        SearchQuery q = SearchQuery("lantern").paginated(10, 0);
        std::vector<std::string> walked;
        int pages = 0;
        while (true) {
            auto r = service->search(q);
            // 37 + 20 = 57 hits; totalPages is ceil(57 / 10) = 6, and currentPage is offset /
            // limit + 1 on every page.
            EXPECT_EQ(r.totalCount, 57);
            EXPECT_EQ(r.totalPages(), 6);
            EXPECT_EQ(r.currentPage(), pages + 1);
            for (const auto& hit : r.results) walked.push_back(hit.id());
            ++pages;
            // The last page, at offset 50, holds 7 hits and ends the loop; the 10-page guard keeps
            // a broken hasMoreResults from looping forever.
            if (!r.hasMoreResults()) break;
            ASSERT_LT(pages, 10);
            q = q.nextPage();
        }
        EXPECT_EQ(pages, 6);
        EXPECT_EQ(walked.size(), 57u);
        // A size of 57 together with set equality proves there are no duplicates across pages and
        // no gaps.
        EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), expected) << "overlap or gap between pages";
        // And back again.
        EXPECT_EQ(q.previousPage().offset, 40);
    }
}

TEST_F(SearchServiceTest, BlankAndTermlessQueries) {
    h.addFrame({"something"});
    // A whitespace-only query returns at once: no hits, searchTime 0, the query text kept
    // verbatim, and nothing added to statistics.
    auto r = h.fuzzy->search(SearchQuery("   \n"));
    EXPECT_TRUE(r.isEmpty());
    EXPECT_EQ(r.totalCount, 0);
    EXPECT_EQ(r.searchTime, 0);
    EXPECT_EQ(r.query.text, "   \n");
    EXPECT_EQ(h.fuzzy->statistics().totalSearches, 0) << "blank searches are not counted";

    // Only asterisks, exact mode: an empty pattern, no hits, but a search.
    r = h.simple->search(SearchQuery("***"));
    EXPECT_TRUE(r.isEmpty());
    EXPECT_EQ(r.totalCount, 0);
    EXPECT_EQ(h.simple->statistics().totalSearches, 1);

    // Words without letters or digits are left out instead of voiding the search.
    for (auto* s : {h.fuzzy.get(), h.simple.get()}) {
        // "-" and the arrow are dropped, leaving "something" to find the one frame; "— ..." drops
        // every word and so matches nothing.
        EXPECT_EQ(s->search(SearchQuery("something -")).totalCount, 1);
        EXPECT_EQ(s->search(SearchQuery("* something \u2192")).totalCount, 1);
        EXPECT_EQ(s->search(SearchQuery("— ...")).totalCount, 0);
    }
}

// Typed text is searched as words: it never reaches FTS5 as syntax.
TEST_F(SearchServiceTest, TypedOperatorsAndSymbolsAreSearchedAsWords) {
    // The frame text holds FTS5 operator words, column syntax, quotes, brackets, CJK, accented
    // letters and an emoji; each should be indexed as plain tokens.
    auto rich = h.addFrame({"say \"hello\" (now) NEAR OR NOT col:x ^caret a-b 日本語テキスト Ünïcödé 🙂 done"});
    auto plain = h.addFrame({"hello world only"});
    auto near = h.addFrame({"alpha beta"});

    struct Case {
        std::string text;
        std::set<std::string> expected;
    };
    // Every remaining word must be present: "hello OR world" fails because rich lacks world and
    // plain lacks OR, while "-b" matches the b of a-b and is also a prefix of beta.
    const std::vector<Case> cases = {
        {"\"hello\"", {rich.id, plain.id}},
        {"\"hello", {rich.id, plain.id}},
        {"hel\"lo", {}},
        {"(now)", {rich.id}},
        {"now)", {rich.id}},
        {"((((", {}},
        {"hello OR world", {}},         // OR is a word here: no frame has all three
        {"hello NOT world", {}},
        {"NOT OR NEAR", {rich.id}},
        {"NEAR(alpha beta)", {}},
        {"alpha NEAR beta", {}},
        {"col:x", {rich.id}},
        {"extractedText:hello", {}},    // not a column filter
        {"^caret", {rich.id}},
        {"-b", {rich.id, near.id}},   // a prefix of beta too
        {"a-b", {rich.id}},
        {"-hello", {rich.id, plain.id}},  // not an exclusion
        {"hello -world", {plain.id}},
        {"*hello*", {rich.id, plain.id}},
        {"日本語", {rich.id}},
        {"unicode", {rich.id}},          // diacritics removed
        {"ÜNÏCÖDÉ", {rich.id}},
        {"🙂", {rich.id}},              // emoji are tokens
        {"\u2192", {}},
        {"say 🙂 done", {rich.id}},
        {"+ - : ^ \" ( ) *", {}},
        {std::string("hel\0lo", 6), {rich.id, plain.id}},
    };
    for (auto* s : {h.fuzzy.get(), h.simple.get()}) {
        for (const auto& c : cases) {
            std::optional<SearchResults> r;
            // On failure the generated pattern is printed next to the typed text, to show what
            // reached the index.
            ASSERT_NO_THROW(r = s->search(SearchQuery(c.text))) << c.text << " -> " << s->matchPattern(c.text);
            EXPECT_EQ(hitIds(*r), c.expected) << c.text << " -> " << s->matchPattern(c.text);
            // suggestApps takes the same raw text and must not throw on any of these inputs
            // either.
            EXPECT_NO_THROW(s->suggestApps(c.text, 10)) << c.text;
        }
        // Bytes that are not UTF-8 are searched, not rejected.
        EXPECT_NO_THROW(s->search(SearchQuery("hello\xff\xfe (\xc3")));
        // The invalid byte is dropped and hello matches rich and plain, giving 2.
        EXPECT_EQ(s->search(SearchQuery("\xff hello")).totalCount, 2);
    }
}

TEST_F(SearchServiceTest, TenThousandCharacterInputs) {
    h.addFrame({"mom and dad"});
    std::string longWord(10000, 'm');
    std::string oneLetterWords, momWords, symbols, mixed;
    while (oneLetterWords.size() < 10000) oneLetterWords += "a ";
    while (momWords.size() < 10000) momWords += "Mom ";
    // sizeof includes the terminating NUL, so sizeof - 1 is the 9 visible characters, and i % 9
    // cycles through them.
    const char sym[] = "\"()*:^-+ ";
    for (int i = 0; i < 10000; ++i) symbols += sym[i % (sizeof sym - 1)];
    while (mixed.size() < 10000) mixed += "mo\"m (d0d) NEAR/3 日本 🙂 ";
    for (auto* s : {h.fuzzy.get(), h.simple.get()}) {
        for (const auto& text : {longWord, oneLetterWords, momWords, symbols, mixed}) {
            std::optional<SearchResults> r;
            ASSERT_NO_THROW(r = s->search(SearchQuery(text))) << text.substr(0, 40);
            // The history has a single frame, so at most one hit exists and it fits on any page;
            // count and results must agree.
            EXPECT_EQ(r->totalCount, static_cast<int64_t>(r->results.size()));
        }
        // "Mom " repeated to 10000 characters: matching ignores case, and the query is still
        // evaluated in full.
        EXPECT_EQ(s->search(SearchQuery(momWords)).totalCount, 1) << "every word is mom";
    }
}

TEST_F(SearchServiceTest, FiltersReachTheIndex) {
    auto a = h.addFrame({"ticket", "Firefox", "t", "https://tracker.example.com/1", localEpoch(2025, 3, 5, 10, 0)});
    auto b = h.addFrame({"ticket", "Terminal", "t", none, localEpoch(2025, 3, 6, 19, 0)});
    auto c = h.addFrame({"ticket", "Firefox", "t", "https://mail.example.org", localEpoch(2025, 3, 7, 11, 0)});
    SearchQuery q("ticket");
    // Only a and c have app Firefox.
    EXPECT_EQ(hitIds(h.fuzzy->search(q.filteringByApp("Firefox"))), (std::set<std::string>{a.id, c.id}));
    // The domain filter keeps a's example.com address; c's example.org address does not match.
    EXPECT_EQ(hitIds(h.fuzzy->search(q.filteringByDomains({"example.com"}))), (std::set<std::string>{a.id}));
    // The hours filter uses local hour of day; only b, at 19:00, falls in 18–23.
    EXPECT_EQ(hitIds(h.fuzzy->search(q.filteringHours(18, 23))), (std::set<std::string>{b.id}));
    // The range runs from a's timestamp to b's, and both endpoints are included.
    EXPECT_EQ(hitIds(h.fuzzy->search(q.filtering(dateFromEpochSeconds(a.timestamp), dateFromEpochSeconds(b.timestamp)))),
              (std::set<std::string>{a.id, b.id}));
    // This overload builds the query itself; the returned query records the app filter and the
    // limit of 10.
    auto r = h.fuzzy->search("ticket", std::string("Terminal"), 10);
    EXPECT_EQ(hitIds(r), (std::set<std::string>{b.id}));
    EXPECT_EQ(r.query.filters.appNames, (std::vector<std::string>{"Terminal"}));
    EXPECT_EQ(r.query.limit, 10);
    // The range from b to c holds two hits, but the limit of 1 returns only one.
    EXPECT_EQ(hitIds(h.fuzzy->search("ticket", dateFromEpochSeconds(b.timestamp), dateFromEpochSeconds(c.timestamp), 1))
                  .size(),
              1u);
    // Apps of the matching frames are returned; Files is added only later, in the loop below.
    EXPECT_EQ(h.fuzzy->suggestApps("ticket", 10), (std::vector<std::string>{"Firefox", "Terminal"}));
    EXPECT_EQ(h.fuzzy->quickSearch("ticket", 2).size(), 2u);
    auto frames = h.fuzzy->quickSearchFrames("ticket", 10);
    EXPECT_EQ(frames.size(), 3u);

    // A frame from now is found today, unless midnight came between adding
    // and searching: then once more, on the new day.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string day = localDayPath(now());
        auto today = h.addFrame({"ticket", "Files", "t", none, epochSeconds(now())});
        auto hits = hitIds(h.fuzzy->searchToday("ticket", 10));
        if (localDayPath(now()) != day) continue;
        EXPECT_EQ(hits, (std::set<std::string>{today.id}));
        break;
    }
}

TEST_F(SearchServiceTest, StatisticsAndErrors) {
    h.addFrame({"counted"});
    std::vector<double> times;
    // Each searchTime reported is kept, so the statistics can be checked against the exact
    // figures.
    for (int i = 0; i < 3; ++i) times.push_back(h.fuzzy->search(SearchQuery("counted")).searchTime);
    auto s = h.fuzzy->statistics();
    EXPECT_EQ(s.totalSearches, 3);
    // The figures are those of the searches each result reported.
    EXPECT_DOUBLE_EQ(s.totalSearchTime, times[0] + times[1] + times[2]);
    EXPECT_GT(s.totalSearchTime, 0);
    // The average must lie between the fastest and slowest of the three searches.
    EXPECT_GE(s.averageSearchTime, *std::min_element(times.begin(), times.end()));
    EXPECT_LE(s.averageSearchTime, *std::max_element(times.begin(), times.end()));

    // Searches from several threads each count once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) h.fuzzy->search(SearchQuery("counted"));
        });
    for (auto& t : threads) t.join();
    // 3 earlier + 4 threads × 5 searches = 23.
    EXPECT_EQ(h.fuzzy->statistics().totalSearches, 23);

    // Errors of the database reach the caller unchanged; the figures stay.
    h.db.manager->close();
    EXPECT_THROW(h.fuzzy->search(SearchQuery("counted")), DatabaseError);
    // The failed search is not counted.
    EXPECT_EQ(h.fuzzy->statistics().totalSearches, 23);

    h.fuzzy->resetStatistics();
    s = h.fuzzy->statistics();
    EXPECT_EQ(s.totalSearches, 0);
    EXPECT_EQ(s.totalSearchTime, 0);
    EXPECT_EQ(s.averageSearchTime, 0);
    // A zero average formats the same as any time below a millisecond.
    EXPECT_EQ(s.formattedAverageTime(), "<1ms");
}

// MARK: result values

// What the user typed and what was on the screen stay out of every log line
// above debug, through each way of searching.
struct SearchEntry {
    const char* name;
    std::function<void(SearchService&)> run;
};
// gtest prints only the entry name, not the bytes of the std::function.
void PrintTo(const SearchEntry& c, std::ostream* os) { *os << c.name; }

class SearchLogging : public ::testing::TestWithParam<SearchEntry> {};

TEST_P(SearchLogging, TypedAndRecognisedTextIsNotLoggedAboveDebug) {
    SearchHistory h;
    // Both the recognised text and the title are treated as private and must not appear in logs.
    h.addFrame({.text = "quartermaster lighthouse ledger", .title = std::string("Private harbour notes")});
    Logger::setCapture(true);
    GetParam().run(*h.fuzzy);
    GetParam().run(*h.simple);
    const std::string logged = Logger::takeCaptured();
    Logger::setCapture(false);
    // An empty log would make the check below pass trivially, so at least one line is required.
    EXPECT_FALSE(logged.empty()) << "the search wrote no log line at all";
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 tests for the "debug " prefix; only lines at debug level may contain
        // the text.
        if (line.rfind("debug ", 0) == 0) continue;
        // "quartermast" is the typed prefix and also part of the stored word, so both typed and
        // recognised text are checked.
        for (const char* secret : {"quartermast", "lighthouse", "ledger", "harbour"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// Each entry runs on both the fuzzy and the simple service within one parameterised test.
INSTANTIATE_TEST_SUITE_P(
    SearchService, SearchLogging,
    ::testing::Values(
        SearchEntry{"Search", [](SearchService& s) { s.search(SearchQuery("quartermast lighthouse")); }},
        SearchEntry{"QuickSearch", [](SearchService& s) { s.quickSearch("lighthouse", 10); }},
        SearchEntry{"QuickSearchFrames", [](SearchService& s) { s.quickSearchFrames("ledger", 10); }},
        SearchEntry{"InApp", [](SearchService& s) { s.search("harbour", "Terminal", 10); }},
        SearchEntry{"Today", [](SearchService& s) { s.searchToday("lighthouse", 10); }},
        SearchEntry{"Between", [](SearchService& s) {
                        // The range 0 to 2000000000 includes the frame's default timestamp of
                        // 1741000000.
                        s.search("lighthouse", dateFromEpochSeconds(int64_t{0}), dateFromEpochSeconds(int64_t{2000000000}), 10);
                    }},
        SearchEntry{"SuggestApps", [](SearchService& s) {
                        s.suggestApps("lighthouse", 10);
                        s.search(SearchQuery("ledger"));
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchResultValues, PagingAndTimes) {
    // Empty results, limit 50, offset 100, totalCount 101: ceil(101 / 50) = 3 pages, and 100 / 50
    // + 1 = page 3.
    SearchResults r{{}, SearchQuery("x", {}, 50, 100), 101, 0.25};
    EXPECT_EQ(r.totalPages(), 3);
    EXPECT_EQ(r.currentPage(), 3);
    EXPECT_TRUE(r.hasMoreResults()) << "an empty page at 100 of 101";
    r.totalCount = 0;
    EXPECT_EQ(r.totalPages(), 0);
    r.query.offset = 0;
    r.totalCount = 1;
    // At offset 0 with no results returned, one counted hit is still ahead.
    EXPECT_TRUE(r.hasMoreResults());
    EXPECT_EQ(r.currentPage(), 1);
    r.query.limit = 0;
    // A limit of 0 gives 0 pages rather than a division by zero.
    EXPECT_EQ(r.totalPages(), 0);

    struct Case {
        double seconds;
        const char* text;
    };
    // Times below a millisecond show "<1ms"; below a second they show whole milliseconds, 0.9994
    // giving 999ms; from one second up they show seconds with two decimals, 1.5 giving 1.50s.
    for (auto c : {Case{0.0004, "<1ms"}, Case{0, "<1ms"}, Case{0.001, "1ms"}, Case{0.25, "250ms"},
                   Case{0.9994, "999ms"}, Case{1.5, "1.50s"}, Case{12.345, "12.35s"}}) {
        EXPECT_EQ(formatSearchDuration(c.seconds), c.text) << c.seconds;
        // Built with totalSearches 1 and the same total and average; formattedAverageTime uses the
        // same rules as formatSearchDuration.
        EXPECT_EQ((SearchStatistics{1, c.seconds, c.seconds}.formattedAverageTime()), c.text);
    }
    // empty() keeps the time it is given; an empty result can still have taken time.
    auto e = SearchResults::empty(SearchQuery("q"), 0.5);
    EXPECT_TRUE(e.isEmpty());
    EXPECT_EQ(e.totalCount, 0);
    EXPECT_EQ(e.searchTime, 0.5);
}

TEST(SearchResultValues, SnippetsAndHighlightedTerms) {
    auto hit = [](std::optional<std::string> snippet) {
        CaptureSearchResult r;
        r.snippet = std::move(snippet);
        return r;
    };
    struct Case {
        std::optional<std::string> snippet;
        std::vector<std::string> terms;
        std::optional<std::string> plain;
        bool hasSnippet;
    };
    // A missing or empty snippet has no snippet; an unclosed mark yields no term but is stripped;
    // a stray closing tag is removed; an empty pair yields an empty term; duplicates are kept;
    // uppercase tags are left verbatim.
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt, false},
        {"", {}, "", false},
        {"a <mark>word</mark> and <mark>word</mark>", {"word", "word"}, "a word and word", true},
        {"<mark>open only", {}, "open only", true},
        {"<mark>one</mark> <mark>two", {"one"}, "one two", true},
        {"<mark></mark>x", {""}, "x", true},
        {"</mark>a<mark>b</mark>", {"b"}, "ab", true},
        {"<MARK>x</MARK>", {}, "<MARK>x</MARK>", true},
    };
    for (const auto& c : cases) {
        auto r = hit(c.snippet);
        EXPECT_EQ(r.highlightedTerms(), c.terms) << c.snippet.value_or("(none)");
        EXPECT_EQ(r.plainSnippet(), c.plain) << c.snippet.value_or("(none)");
        EXPECT_EQ(r.hasSnippet(), c.hasSnippet) << c.snippet.value_or("(none)");
    }
}

TEST(SearchResultValues, Grouping) {
    // A fixed zone makes local-day grouping the same on every machine.
    ScopedTimeZone tz("Europe/Berlin");
    auto hit = [](std::optional<std::string> app, int64_t ts) {
        CaptureSearchResult r;
        r.frame.id = makeUUID();
        r.frame.appName = std::move(app);
        r.frame.timestamp = ts;
        return r;
    };
    // 2025-03-05 23:30 and 2025-03-06 00:30 Berlin are on different local days
    // (but the same UTC day).
    std::vector<CaptureSearchResult> hits = {hit("b", localEpoch(2025, 3, 5, 23, 30)), hit(none, localEpoch(2025, 3, 6, 0, 30)),
                                             hit("B", localEpoch(2025, 3, 6, 9, 0)), hit("b", localEpoch(2025, 3, 6, 10, 0))};
    // Grouping is case-sensitive, giving three groups: "b", "B", and "Unknown" for the hit with no
    // app.
    auto byApp = groupedByApp(hits);
    ASSERT_EQ(byApp.size(), 3u);
    EXPECT_EQ(byApp["Unknown"].size(), 1u);
    ASSERT_EQ(byApp["b"].size(), 2u);
    EXPECT_EQ(byApp["b"][0].id(), hits[0].id()) << "input order kept";
    // The input order is b then B, but the result is B, b, which matches ascending byte order
    // rather than first-seen order.
    EXPECT_EQ(uniqueAppNames(hits), (std::vector<std::string>{"B", "b"}));

    // Half past eleven and half past midnight fall on different local days; the later day collects
    // three hits, including the one without an app.
    auto byDate = groupedByDate(hits);
    ASSERT_EQ(byDate.size(), 2u);
    EXPECT_EQ(byDate.begin()->first, dateFromLocal({2025, 3, 5, 0, 0, 0}));
    EXPECT_EQ(byDate.begin()->second.size(), 1u);
    EXPECT_EQ(byDate.rbegin()->second.size(), 3u);
    // date() is the hit's own timestamp converted, not the start of its day.
    EXPECT_EQ(hits[2].date(), dateFromEpochSeconds(hits[2].frame.timestamp));
}
