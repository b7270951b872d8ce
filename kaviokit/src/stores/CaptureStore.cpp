/*
 * Stores and queries Capture records in the stills table. Every statement runs inside a read or
 * write callback supplied by the database manager. Inserts bind a record's columns to a cached
 * prepared statement, and queries turn rows back into Capture values. Optional date bounds become
 * epoch seconds, with full-range sentinels when a bound is missing, so one SQL shape covers both
 * open and closed ranges. Text extraction works as a queue: fetchAwaitingText returns rows with
 * ocrProcessed = 0, and completeText sets the flag to 1.
 */
#include "kavio/stores/CaptureStore.h"

#include "kavio/database/DatabaseManager.h"
#include "stores/RecordQuery.h"

namespace kavio {
namespace {

// SQLite treats a negative LIMIT as no upper bound, so passing this returns every matching row.
constexpr int64_t kNoLimit = -1;
// Used when a date bound is missing, so the inclusive comparisons below always hold on that side.
constexpr int64_t kEarliest = INT64_MIN;
constexpr int64_t kLatest = INT64_MAX;

}  // namespace

void CaptureStore::insert(const Capture& capture) {
    database_.write([&](Database& db) {
        auto& st = db.cached(Capture::insertSQL());
        capture.bindColumns(st);
        st.run();
    });
}

std::optional<Capture> CaptureStore::fetch(const std::string& id) {
    return database_.read(
        [&](Database& db) { return queryFirstRecord<Capture>(db, "SELECT * FROM stills WHERE id = ?", id); });
}

std::vector<Capture> CaptureStore::fetch(std::optional<Date> from, std::optional<Date> to,
                                         const std::optional<std::string>& appName, std::optional<int64_t> limit) {
    // For example, when from is absent and to is set, lo is INT64_MIN, and every capture up to and
    // including hi's second is returned.
    const int64_t lo = from ? epochSeconds(*from) : kEarliest;
    const int64_t hi = to ? epochSeconds(*to) : kLatest;
    return database_.read([&](Database& db) {
        if (appName)
            return queryRecords<Capture>(db,
                                         "SELECT * FROM stills WHERE timestamp >= ? AND timestamp <= ? AND appName = ? "
                                         "ORDER BY timestamp DESC, rowid DESC LIMIT ?",
                                         lo, hi, *appName, limit.value_or(kNoLimit));
        return queryRecords<Capture>(db,
                                     "SELECT * FROM stills WHERE timestamp >= ? AND timestamp <= ? "
                                     "ORDER BY timestamp DESC, rowid DESC LIMIT ?",
                                     lo, hi, limit.value_or(kNoLimit));
    });
}

std::vector<Capture> CaptureStore::fetchAll() {
    return database_.read([](Database& db) { return queryRecords<Capture>(db, "SELECT * FROM stills"); });
}

std::vector<Capture> CaptureStore::fetchOldest(int64_t limit) {
    return database_.read([&](Database& db) {
        return queryRecords<Capture>(db, "SELECT * FROM stills ORDER BY timestamp ASC, rowid ASC LIMIT ?", limit);
    });
}

std::vector<Capture> CaptureStore::fetchBefore(Date date) {
    const int64_t t = epochSeconds(date);
    return database_.read([&](Database& db) {
        // The comparison is strict, so captures stamped at exactly the given second are left out.
        return queryRecords<Capture>(db, "SELECT * FROM stills WHERE timestamp < ? ORDER BY timestamp ASC, rowid ASC",
                                     t);
    });
}

int64_t CaptureStore::count() {
    return database_.read([](Database& db) { return db.scalarInt64("SELECT COUNT(*) FROM stills").value_or(0); });
}

int64_t CaptureStore::totalFileSize() {
    // COALESCE makes an empty table yield 0 instead of NULL.
    return database_.read(
        [](Database& db) { return db.scalarInt64("SELECT COALESCE(SUM(fileSize), 0) FROM stills").value_or(0); });
}

bool CaptureStore::deleteById(const std::string& id) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM stills WHERE id = ?", id);
        // Returns false when no row had that id.
        return db.changes() > 0;
    });
}

std::vector<Capture> CaptureStore::fetchAwaitingText(int64_t limit) {
    return database_.read([&](Database& db) {
        return queryRecords<Capture>(
            db, "SELECT * FROM stills WHERE ocrProcessed = 0 ORDER BY timestamp DESC, rowid DESC LIMIT ?", limit);
    });
}

int64_t CaptureStore::awaitingTextCount() {
    return database_.read([](Database& db) {
        return db.scalarInt64("SELECT COUNT(*) FROM stills WHERE ocrProcessed = 0").value_or(0);
    });
}

void CaptureStore::completeText(const std::string& id, const std::optional<std::string>& text) {
    database_.write([&](Database& db) {
        // The row is marked processed even when the text is absent, so it leaves the awaiting
        // queue either way.
        db.execute("UPDATE stills SET extractedText = ?, ocrProcessed = 1 WHERE id = ?", text, id);
    });
}

}  // namespace kavio
