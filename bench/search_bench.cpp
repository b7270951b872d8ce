// SearchService.search latency on a realistic history, side by side with the
// index's filtered statements run directly in SQLite for the same pattern.
//
//   search_bench [--frames N] [--cache DIR] [--runs R] [--generate-only]
//
// The history (default 100 000 frames, SearchCorpus.h) is generated once
// and kept under DIR (default /tmp/kavio-search-corpus-N) for later runs.
// Generation runs in a child process, so the peak memory printed at the end
// is that of the searching process alone.
//
// Per query: median and 95th percentile of the raw page statement, the raw
// count statement and the whole SearchService.search (fuzzy, as shipped),
// interleaved run by run; the ratio service / (page + count); and
// countWithFilters on its own.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "SearchCorpus.h"

#include "kavio/common/Calendar.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/search/SearchService.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/stores/VideoChunkStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using bench::ms;
using bench::stats;
using bench::Steady;

namespace {

// MARK: measuring

// The index's filtered statements, built as the index builds them, on a
// connection of their own.
class RawIndex {
public:
    explicit RawIndex(const fs::path& db) {
        sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawIndex() { sqlite3_close_v2(db_); }

    // `asWritten`: the application condition without the index's unary plus.
    int64_t run(bool page, const std::string& pattern, const SearchFilters& f, int64_t limit, bool asWritten = false) {
        std::string sql = page ? "SELECT\n    f.*,\n    snippet(frames_fts, 0, '<mark>', '</mark>', '...', 32) as "
                                 "snippet,\n    bm25(frames_fts) as score\nFROM frames f\nJOIN frames_fts fts ON "
                                 "f.rowid = fts.rowid\nWHERE frames_fts MATCH ?"
                               : "SELECT COUNT(*)\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE "
                                 "frames_fts MATCH ?";
        std::vector<std::string> texts{pattern};
        std::vector<int64_t> ints;
        std::vector<char> kinds{'t'};
        if (f.appNames && !f.appNames->empty()) {
            sql += asWritten ? " AND f.appName IN (" : " AND +f.appName IN (";
            for (size_t i = 0; i < f.appNames->size(); ++i) {
                sql += i ? ", ?" : "?";
                texts.push_back((*f.appNames)[i]);
                kinds.push_back('t');
            }
            sql += ")";
        }
        if (f.dateRange) {
            sql += " AND f.timestamp >= ? AND f.timestamp <= ?";
            ints.push_back(epochSeconds(f.dateRange->lowerBound));
            ints.push_back(epochSeconds(f.dateRange->upperBound));
            kinds.insert(kinds.end(), {'i', 'i'});
        }
        if (f.timeOfDayRange) {
            sql += " AND CAST(strftime('%H', f.timestamp, 'unixepoch', 'localtime') AS INTEGER) BETWEEN ? AND ?";
            ints.push_back(f.timeOfDayRange->lowerBound);
            ints.push_back(f.timeOfDayRange->upperBound);
            kinds.insert(kinds.end(), {'i', 'i'});
        }
        if (f.domains && !f.domains->empty()) {
            sql += " AND (";
            for (size_t i = 0; i < f.domains->size(); ++i) {
                sql += i ? " OR f.url LIKE ?" : "f.url LIKE ?";
                texts.push_back("%" + (*f.domains)[i] + "%");
                kinds.push_back('t');
            }
            sql += ")";
        }
        if (page) {
            sql += " ORDER BY score LIMIT ? OFFSET ?";
            ints.push_back(limit);
            ints.push_back(0);
            kinds.insert(kinds.end(), {'i', 'i'});
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db_));
            std::exit(1);
        }
        size_t ti = 0, ii = 0;
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (kinds[k] == 't') {
                sqlite3_bind_text(st, static_cast<int>(k + 1), texts[ti].data(), static_cast<int>(texts[ti].size()),
                                  SQLITE_TRANSIENT);
                ++ti;
            } else {
                sqlite3_bind_int64(st, static_cast<int>(k + 1), ints[ii++]);
            }
        }
        int64_t rows = 0, count = 0;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            ++rows;
            if (!page) count = sqlite3_column_int64(st, 0);
            else {  // read the row as a caller would
                for (int c = 0; c < sqlite3_column_count(st); ++c) sqlite3_column_text(st, c);
            }
        }
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "step: %s\n", sqlite3_errmsg(db_));
            std::exit(1);
        }
        sqlite3_finalize(st);
        return page ? rows : count;
    }

private:
    sqlite3* db_ = nullptr;
};

struct BenchQuery {
    std::string label;
    SearchQuery query;
};

long peakRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t total = 100000;
    fs::path cache;
    int runs = 15;
    bool generateOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) total = std::atoll(argv[++i]);
        else if (a == "--cache" && i + 1 < argc) cache = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(3, std::atoi(argv[++i]));
        else if (a == "--generate-only") generateOnly = true;
        else {
            std::fprintf(stderr, "usage: search_bench [--frames N] [--cache DIR] [--runs R] [--generate-only]\n");
            return 2;
        }
    }
    const bench::SearchCorpus corpus = bench::SearchCorpus::openOrGenerate(total, cache);
    if (generateOnly) return 0;
    cache = corpus.directory();
    const auto& meta = corpus.meta();

    // Query words by the share of frames they occur in.
    auto wordNear = [&](double share, std::set<std::string>& used) { return corpus.wordNear(share, used); };
    auto share = [&](const std::string& w) { return corpus.sharePercent(w); };
    std::set<std::string> used;
    const std::string rare = wordNear(0.0002, used), rare2 = wordNear(0.0003, used);
    const std::string medium = wordNear(0.0015, used), medium2 = wordNear(0.002, used);
    const std::string percent = wordNear(0.013, used);
    const std::string common = wordNear(0.70, used), common2 = wordNear(0.5, used);

    DatabaseManager db(cache / "kavio.db");
    db.open();
    FrameStore frames(db);
    VideoChunkStore chunks(db);
    StorageManager storage(cache / "Captures", chunks, frames);
    SearchIndex index(db);
    SearchService service(index, true, chunks, storage);
    RawIndex raw(cache / "kavio.db");

    const Date last = dateFromEpochSeconds(meta.lastTimestamp);
    auto q = [](std::string text) { return SearchQuery(std::move(text)); };
    std::vector<BenchQuery> queries = {
        {"1 word, rare", q(rare)},
        {"1 word, medium", q(medium)},
        {"1 word, in ~1.3%", q(percent)},
        {"1 word, common (~70%)", q(common)},
        {"1 word, 3-letter prefix 'tra'", q("tra")},
        {"2 words, rare + rare", q(rare + " " + rare2)},
        {"2 words, common + rare", q(common + " " + rare)},
        {"2 words, common + medium", q(common + " " + medium)},
        {"2 words, 1.3% + medium", q(percent + " " + medium)},
        {"2 words, common + common", q(common + " " + common2)},
        {"3 words, rare + medium + 1.3%", q(rare + " " + medium + " " + percent)},
        {"3 words, common + 1.3% + medium", q(common + " " + percent + " " + medium)},
        {"3 words, common + common + medium", q(common + " " + common2 + " " + medium)},
        {"medium, app filter", q(medium).filteringByApp("Firefox")},
        {"medium, last 30 days", q(medium).filtering(addingCalendarDays(last, -30), last)},
        {"medium, hours 9-17", q(medium).filteringHours(9, 17)},
        {"medium, domain github.com", q(medium).filteringByDomains({"github.com"})},
        {"1.3%, app + 30 days + hours", q(percent).filteringByApp("Code").filtering(addingCalendarDays(last, -30), last).filteringHours(9, 17)},
        {"common, app + 30 days", q(common).filteringByApp("Terminal").filtering(addingCalendarDays(last, -30), last)},
    };

    std::printf("history: %lld frames, %lld segments, kavio.db %.0f MB, %s\n", static_cast<long long>(meta.frames),
                static_cast<long long>(meta.chunks), db.databaseFileSize() / 1e6, cache.c_str());
    std::printf("words (share of frames holding the exact word): rare %s %.3f%%, %s %.3f%%; medium %s %.3f%%, "
                "%s %.3f%%; %s %.2f%%; common %s %.1f%%, %s %.1f%%\n",
                rare.c_str(), share(rare), rare2.c_str(), share(rare2), medium.c_str(), share(medium), medium2.c_str(),
                share(medium2), percent.c_str(), share(percent), common.c_str(), share(common), common2.c_str(),
                share(common2));
    std::printf("SQLite %s; times in ms; raw = the index's statement run directly on its own connection; "
                "service = SearchService.search (fuzzy), 50 per page\n\n",
                sqlite3_libversion());
    std::printf("%-36s %9s | %15s %15s | %15s | %6s | %13s\n", "query", "matches", "raw page med/p95",
                "raw count med/p95", "service med/p95", "ratio", "count alone");

    for (const auto& bq : queries) {
        const std::string pattern = service.matchPattern(bq.query.text);
        const auto& f = bq.query.filters;
        // Warm-up, and how long one takes decides the number of runs.
        auto w0 = Steady::now();
        auto first = service.search(bq.query);
        double warm = ms(Steady::now() - w0);
        int n = warm > 1500 ? 3 : warm > 300 ? 5 : runs;
        std::vector<double> page, count, whole, countAlone;
        for (int i = 0; i < n; ++i) {
            auto t0 = Steady::now();
            raw.run(true, pattern, f, bq.query.limit);
            page.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            raw.run(false, pattern, f, bq.query.limit);
            count.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            auto r = service.search(bq.query);
            whole.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            index.countWithFilters(pattern, f.appNames, f.dateRange, f.timeOfDayRange, f.domains);
            countAlone.push_back(ms(Steady::now() - t0));
        }
        auto p = stats(page), c = stats(count), s = stats(whole), ca = stats(countAlone);
        char rawPage[32], rawCount[32], svc[32], alone[32];
        std::snprintf(rawPage, sizeof rawPage, "%.1f/%.1f", p.median, p.p95);
        std::snprintf(rawCount, sizeof rawCount, "%.1f/%.1f", c.median, c.p95);
        std::snprintf(svc, sizeof svc, "%.1f/%.1f", s.median, s.p95);
        std::snprintf(alone, sizeof alone, "%.1f", ca.median);
        std::printf("%-36s %9lld | %15s %15s | %15s | %5.2fx | %13s\n", bq.label.c_str(),
                    static_cast<long long>(first.totalCount), rawPage, rawCount, svc,
                    s.median / std::max(p.median + c.median, 1e-6), alone);
        std::fflush(stdout);
    }
    // The application filter as first written, without the unary plus.
    {
        const auto& bq = queries[std::find_if(queries.begin(), queries.end(), [](const BenchQuery& b) {
                                     return b.label == "medium, app filter";
                                 }) - queries.begin()];
        const std::string pattern = service.matchPattern(bq.query.text);
        std::vector<double> t;
        for (int i = 0; i < 3; ++i) {
            auto t0 = Steady::now();
            raw.run(false, pattern, bq.query.filters, bq.query.limit, true);
            t.push_back(ms(Steady::now() - t0));
        }
        std::printf("\n'medium, app filter' count with \"f.appName IN (?)\" (no unary plus, the planner walks the "
                    "appName index): median %.1f ms\n",
                    stats(t).median);
    }
    std::printf("\npeak resident memory of this process: %.1f MB; statistics: %lld searches, average %s\n",
                peakRssKb() / 1024.0, static_cast<long long>(service.statistics().totalSearches),
                service.statistics().formattedAverageTime().c_str());
    return 0;
}
