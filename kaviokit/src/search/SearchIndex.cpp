/*
 * Runs full-text searches over frames and stills, joining each table to its "_fts" index on rowid.
 * The plain search methods search frames only, after patternFor has turned typed text into prefix
 * terms. searchWithFilters and countWithFilters bind their query text to MATCH exactly as given,
 * so it must already be a pattern. They cover both tables through buildFiltered, which grows one
 * SQL text and its positional arguments in the same order. The filtered search collects ranked ids
 * first, then loads each row inside the same read and gives stills a Frame shape. Reads go through
 * database_.read and writes through database_.write.
 */
#include "kavio/search/SearchIndex.h"

#include <variant>

#include "kavio/database/DatabaseManager.h"
#include "kavio/search/MatchPattern.h"
#include "stores/RecordQuery.h"

namespace kavio {
namespace {

using Argument = std::variant<int64_t, std::string>;

// Kept in step throughout: each "?" added to sql is paired with exactly one argument, added in the
// same order.
struct BuiltStatement {
    std::string sql;
    std::vector<Argument> arguments;
};

// The conditions of the filters on one table's rows (`t`: its alias).
void addConditions(BuiltStatement& b, const char* t, const std::optional<std::vector<std::string>>& appNames,
                   const std::optional<DateRange>& dateRange, const std::optional<HourRange>& timeOfDayRange,
                   const std::optional<std::vector<std::string>>& domains,
                   const std::optional<std::string>& activityCategory) {
    // Every condition begins with " AND ", so it attaches to the "WHERE ... MATCH ?" already
    // written. An empty appNames or domains list adds nothing, the same as no filter.
    const std::string a(t);
    if (appNames && !appNames->empty()) {
        // The unary plus keeps the planner off the appName index: without it
        // SQLite walks every frame of the application and probes the
        // full-text index once per frame, which makes a filtered count
        // thousands of times slower than matching first. Same rows either way.
        // As people type them: "xterm" finds XTerm's rows.
        b.sql += " AND +" + a + ".appName COLLATE NOCASE IN (";
        for (size_t i = 0; i < appNames->size(); ++i) {
            b.sql += i ? ", ?" : "?";
            b.arguments.emplace_back((*appNames)[i]);
        }
        b.sql += ")";
    }
    if (dateRange) {
        // Both bounds are inclusive and compared as epoch seconds.
        b.sql += " AND " + a + ".timestamp >= ? AND " + a + ".timestamp <= ?";
        b.arguments.emplace_back(epochSeconds(dateRange->lowerBound));
        b.arguments.emplace_back(epochSeconds(dateRange->upperBound));
    }
    if (timeOfDayRange) {
        // The hour is taken in local time, and BETWEEN is inclusive, so 9 to 17 keeps everything
        // up to 17:59:59.
        b.sql += " AND CAST(strftime('%H', " + a + ".timestamp, 'unixepoch', 'localtime') AS INTEGER) BETWEEN ? AND ?";
        b.arguments.emplace_back(int64_t{timeOfDayRange->lowerBound});
        b.arguments.emplace_back(int64_t{timeOfDayRange->upperBound});
    }
    if (domains && !domains->empty()) {
        b.sql += " AND (";
        for (size_t i = 0; i < domains->size(); ++i) {
            // Each domain is a substring test: "github" becomes "%github%". Any % or _ inside a
            // domain acts as a LIKE wildcard.
            b.sql += (i ? " OR " : "") + a + ".url LIKE ?";
            b.arguments.emplace_back("%" + (*domains)[i] + "%");
        }
        b.sql += ")";
    }
    if (activityCategory) {
        // Unary plus for the reason given for appName above.
        b.sql += " AND +" + a + ".activityCategory = ?";
        b.arguments.emplace_back(*activityCategory);
    }
}

// Frames and the capture service's stills match alike: one ranked list of
// (kind, id, snippet, score), or one count, over both indexes.
BuiltStatement buildFiltered(bool count, std::string_view query, const SearchFilters& f) {
    // The count form is "SELECT (SELECT COUNT(*) ...frames...) + (SELECT COUNT(*) ...stills...)".
    // The list form is two SELECTs joined by UNION ALL, so an ORDER BY or LIMIT the caller appends
    // applies to the whole union. The arguments run: query, frame filters, query, still filters.
    BuiltStatement b;
    // One table's part: its matches, or their count, under the filters.
    auto part = [&](const std::string& kind, const std::string& table, const std::string& a) {
        const std::string fts = table + "_fts";
        const std::string from = " FROM " + table + " " + a + " JOIN " + fts + " ON " + a + ".rowid = " + fts +
                                 ".rowid WHERE " + fts + " MATCH ?";
        // The reader expects kind as column 0, id as 1 and score as 3. snippet uses index column 0
        // and at most 32 tokens, and a lower bm25 value means a better match. ts exists for ORDER
        // BY.
        b.sql += count ? "(SELECT COUNT(*)" + from
                       : "SELECT '" + kind + "' AS kind, " + a + ".id AS id, snippet(" + fts +
                             ", 0, '<mark>', '</mark>', '...', 32) AS snippet, bm25(" + fts + ") AS score, " + a +
                             ".timestamp AS ts" + from;
        b.arguments.emplace_back(std::string(query));
        addConditions(b, a.c_str(), f.appNames, f.dateRange, f.timeOfDayRange, f.domains, f.activityCategory);
        if (count) b.sql += ")";
    };
    if (count) b.sql = "SELECT ";
    part("frame", "frames", "f");
    b.sql += count ? " + " : " UNION ALL ";
    part("still", "stills", "s");
    return b;
}

// Binds positions first, first + 1 and so on; std::visit selects the int64_t or string overload of
// bind.
void bindArguments(Statement& st, const std::vector<Argument>& args, int first = 1) {
    int i = first;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(i++, v); }, a);
}

// Returns nullopt when the column is absent or not text, for example a NULL snippet.
std::optional<std::string> textColumn(Statement& st, const char* name) {
    int i = st.columnIndex(name);
    if (i < 0 || !st.columnIsText(i)) return std::nullopt;
    return st.columnText(i);
}

// Returns 0 when there is no row or the value is NULL.
int64_t countOf(Statement& st) {
    return stepping(st, [&]() -> int64_t {
        if (st.step() && !st.columnIsNull(0)) return st.columnInt64(0);
        return 0;
    });
}

}  // namespace

// "hello, wor" becomes "hello,"* "wor"*; words with no token are dropped before quoting.
std::string SearchIndex::prepareFTSQuery(std::string_view text) {
    return MatchPattern::simple(MatchPattern::searchableText(text));
}

// The match pattern of typed text, or nothing when the text leaves no term
// the index could match (such a search finds nothing).
static std::optional<std::string> patternFor(std::string_view query) {
    // Text that is not blank can still leave nothing, such as "-- !!", whose words all produce no
    // token.
    if (MatchPattern::isBlank(query)) return std::nullopt;
    std::string pattern = SearchIndex::prepareFTSQuery(query);
    if (pattern.empty()) return std::nullopt;
    return pattern;
}

// Frames only, ordered by FTS5 rank and paged with limit and offset.
std::vector<Frame> SearchIndex::search(std::string_view query, int64_t limit, int64_t offset) {
    auto pattern = patternFor(query);
    if (!pattern) return {};
    return database_.read([&](Database& db) {
        return queryRecords<Frame>(
            db,
            "SELECT f.*\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE frames_fts MATCH ?\n"
            "ORDER BY rank\nLIMIT ? OFFSET ?",
            *pattern, limit, offset);
    });
}

// The snippet is read by column name, so an absent or NULL snippet becomes nullopt.
std::vector<SearchIndex::SearchResult> SearchIndex::searchWithSnippets(std::string_view query, int64_t limit) {
    auto pattern = patternFor(query);
    if (!pattern) return {};
    return database_.read([&](Database& db) {
        auto& st = db.cached(
            "SELECT\n    f.*,\n    snippet(frames_fts, 0, '<mark>', '</mark>', '...', 32) as snippet\n"
            "FROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE frames_fts MATCH ?\n"
            "ORDER BY rank\nLIMIT ?");
        st.bindAll(*pattern, limit);
        return stepping(st, [&] {
            std::vector<SearchResult> out;
            while (st.step()) {
                try {
                    out.push_back({Frame::fromRow(st.row()), textColumn(st, "snippet")});
                } catch (const DatabaseError&) {
                    // A row that does not decode is left out; the rest still count.
                }
            }
            return out;
        });
    });
}

// Both date bounds are inclusive epoch seconds, and only frames are searched.
std::vector<Frame> SearchIndex::search(std::string_view query, Date from, Date to, int64_t limit) {
    auto pattern = patternFor(query);
    if (!pattern) return {};
    return database_.read([&](Database& db) {
        return queryRecords<Frame>(
            db,
            "SELECT f.*\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE frames_fts MATCH ?\n"
            "AND f.timestamp >= ?\nAND f.timestamp <= ?\nORDER BY rank\nLIMIT ?",
            *pattern, epochSeconds(from), epochSeconds(to), limit);
    });
}

// The name comparison here uses the column's default collation, whereas the filtered search
// compares names without regard to case.
std::vector<Frame> SearchIndex::search(std::string_view query, const std::string& appName, int64_t limit) {
    auto pattern = patternFor(query);
    if (!pattern) return {};
    return database_.read([&](Database& db) {
        return queryRecords<Frame>(
            db,
            "SELECT f.*\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE frames_fts MATCH ?\n"
            "AND f.appName = ?\nORDER BY rank\nLIMIT ?",
            *pattern, appName, limit);
    });
}

// Counts matching frames only, and returns 0 for text that leaves no term.
int64_t SearchIndex::searchCount(std::string_view query) {
    auto pattern = patternFor(query);
    if (!pattern) return 0;
    return database_.read([&](Database& db) {
        auto& st = db.cached(
            "SELECT COUNT(*)\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE frames_fts MATCH ?");
        st.bindAll(*pattern);
        return countOf(st);
    });
}

// Carries no activityCategory and uses the default value of the order parameter.
std::vector<SearchIndex::FilteredSearchResult> SearchIndex::searchWithFilters(
    std::string_view query, const std::optional<std::vector<std::string>>& appNames,
    const std::optional<DateRange>& dateRange, const std::optional<HourRange>& timeOfDayRange,
    const std::optional<std::vector<std::string>>& domains, int64_t limit, int64_t offset) {
    return searchWithFilters(query, SearchFilters(appNames, dateRange, timeOfDayRange, domains), limit, offset);
}

// Only blankness is checked here: query goes straight into MATCH, so a string that is not a valid
// pattern reaches SQLite unchanged.
std::vector<SearchIndex::FilteredSearchResult> SearchIndex::searchWithFilters(std::string_view query,
                                                                             const SearchFilters& f, int64_t limit,
                                                                             int64_t offset, SearchOrder order) {
    if (MatchPattern::isBlank(query)) return {};
    BuiltStatement b = buildFiltered(false, query, f);
    // Ties by time then id, so that pages never overlap.
    b.sql += order == SearchOrder::newest   ? " ORDER BY ts DESC, score, id"
             : order == SearchOrder::oldest ? " ORDER BY ts ASC, score, id"
                                            : " ORDER BY score, ts DESC, id";
    // LIMIT and OFFSET are appended last, matching the order of the arguments that follow.
    b.sql += " LIMIT ? OFFSET ?";
    b.arguments.emplace_back(limit);
    b.arguments.emplace_back(offset);
    return database_.read([&](Database& db) {
        struct Hit {
            bool still;
            std::string id;
            std::optional<std::string> snippet;
            double score;
        };
        std::vector<Hit> hits;
        {
            // All ids are collected before any row is loaded, so this statement has finished
            // stepping before the per-row queries run on the same database.
            auto& st = db.cached(b.sql);
            bindArguments(st, b.arguments);
            stepping(st, [&] {
                while (st.step())
                    hits.push_back({st.columnText(0) == "still", st.columnText(1), textColumn(st, "snippet"),
                                    st.columnIsNull(3) || st.columnIsText(3) ? 0.0 : st.columnDouble(3)});
                return 0;
            });
        }
        // The rows of the page, read in the same snapshot.
        std::vector<FilteredSearchResult> out;
        out.reserve(hits.size());
        for (auto& h : hits) {
            try {
                // The still is found by id in stills, given Frame's shape, and also kept whole in
                // r.still; ids with no row are skipped.
                if (h.still) {
                    auto still = queryFirstRecord<Capture>(db, "SELECT * FROM stills WHERE id = ?", h.id);
                    if (!still) continue;
                    FilteredSearchResult r{frameShapeOf(*still), std::move(h.snippet), h.score};
                    r.still = std::move(still);
                    out.push_back(std::move(r));
                } else {
                    auto frame = queryFirstRecord<Frame>(db, "SELECT * FROM frames WHERE id = ?", h.id);
                    if (frame) out.push_back({std::move(*frame), std::move(h.snippet), h.score});
                }
            } catch (const DatabaseError&) {
                // A row that does not decode is left out; the rest still count.
            }
        }
        return out;
    });
}

int64_t SearchIndex::countWithFilters(std::string_view query, const std::optional<std::vector<std::string>>& appNames,
                                      const std::optional<DateRange>& dateRange,
                                      const std::optional<HourRange>& timeOfDayRange,
                                      const std::optional<std::vector<std::string>>& domains) {
    return countWithFilters(query, SearchFilters(appNames, dateRange, timeOfDayRange, domains));
}

// Adds up matches from both tables under the same filters, without any limit or offset, so a page
// count can be derived.
int64_t SearchIndex::countWithFilters(std::string_view query, const SearchFilters& f) {
    if (MatchPattern::isBlank(query)) return 0;
    BuiltStatement b = buildFiltered(true, query, f);
    return database_.read([&](Database& db) {
        auto& st = db.cached(b.sql);
        bindArguments(st, b.arguments);
        return countOf(st);
    });
}

// UNION removes only exact duplicates, so "Firefox" and "firefox" both appear. The pattern is
// bound twice, once per table, and ORDER BY and LIMIT apply to the combined set.
std::vector<std::string> SearchIndex::appNamesInResults(std::string_view query, int64_t limit) {
    auto pattern = patternFor(query);
    if (!pattern) return {};
    return database_.read([&](Database& db) {
        auto& st = db.cached(
            "SELECT f.appName AS appName\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\n"
            "WHERE frames_fts MATCH ?\nAND f.appName IS NOT NULL\nUNION\n"
            "SELECT s.appName\nFROM stills s\nJOIN stills_fts sfts ON s.rowid = sfts.rowid\n"
            "WHERE stills_fts MATCH ?\nAND s.appName IS NOT NULL\nORDER BY appName\nLIMIT ?");
        st.bindAll(*pattern, *pattern, limit);
        return stepping(st, [&] {
            std::vector<std::string> out;
            while (st.step()) out.push_back(st.columnText(0));
            return out;
        });
    });
}

// Every distinct non-null appName across both tables, sorted, with no limit.
std::vector<std::string> SearchIndex::applicationNames() {
    return database_.read([&](Database& db) {
        auto& st = db.cached(
            "SELECT appName FROM frames WHERE appName IS NOT NULL UNION SELECT appName FROM stills WHERE appName "
            "IS NOT NULL ORDER BY appName");
        return stepping(st, [&] {
            std::vector<std::string> out;
            while (st.step()) out.push_back(st.columnText(0));
            return out;
        });
    });
}

void SearchIndex::updateExtractedText(const std::string& frameId, const std::string& text) {
    // Writing frames_fts itself would leave the external-content index
    // disagreeing with frames: its delete trigger would then remove terms that
    // were never indexed and keep the new ones searchable after the frame is gone.
    database_.write([&](Database& db) { db.execute("UPDATE frames SET extractedText = ? WHERE id = ?", text, frameId); });
}

// The FTS5 'rebuild' command regenerates each index from its content table, and both run in one
// write.
void SearchIndex::rebuildIndex() {
    database_.write([](Database& db) {
        db.execute("INSERT INTO frames_fts(frames_fts) VALUES('rebuild')");
        db.execute("INSERT INTO stills_fts(stills_fts) VALUES('rebuild')");
    });
}

// Copies the fields the two types share; Frame fields not listed, such as videoChunkId, keep their
// defaults.
Frame SearchIndex::frameShapeOf(const Capture& c) {
    Frame f;
    f.id = c.id;
    f.timestamp = c.timestamp;
    f.appName = c.appName;
    f.windowTitle = c.windowTitle;
    f.url = c.url;
    f.displayId = c.displayId;
    f.width = c.width;
    f.height = c.height;
    f.extractedText = c.extractedText;
    f.activityCategory = c.activityCategory;
    f.windowId = c.windowId;
    f.windowFrame = c.windowFrame;
    f.isFrontmostWindow = c.isFrontmostWindow;
    f.createdAt = c.createdAt;
    return f;
}

}  // namespace kavio
