/*
 * Stores captured screen frames in the frames table and keeps a text_backlog queue of frames still
 * waiting for extracted text. A frame is queued by `insertAwaitingText`, which writes the row and
 * its backlog entry in one write call. `completeText` later sets the text and removes the entry,
 * so `fetchAwaitingText` and `awaitingTextCount` cover exactly the frames between those two calls.
 * Reads decode rows through `queryRecords`. An empty optional limit becomes `kNoLimit`, so one SQL
 * text serves both bounded and unbounded calls. `findId` resolves a typed id prefix to a single
 * frame or reports that it is ambiguous.
 */
#include "kavio/stores/FrameStore.h"

#include <cctype>

#include "kavio/database/DatabaseManager.h"
#include "stores/RecordQuery.h"

namespace kavio {
namespace {

constexpr int64_t kNoLimit = -1;  // SQLite reads a negative LIMIT as none

template <class... A>
std::vector<Frame> query(Database& db, std::string_view sql, const A&... args) {
    // Fixes the record type to `Frame` for the queries in this file.
    return queryRecords<Frame>(db, sql, args...);
}

}  // namespace

void FrameStore::insert(const Frame& frame) {
    database_.write([&](Database& db) {
        auto& st = db.cached(Frame::insertSQL());
        frame.bindColumns(st);
        st.run();
    });
}

// Every frame is bound and run in turn on one cached statement inside a single write call.
void FrameStore::insertBatch(const std::vector<Frame>& frames) {
    database_.write([&](Database& db) {
        auto& st = db.cached(Frame::insertSQL());
        for (const auto& f : frames) {
            f.bindColumns(st);
            st.run();
        }
    });
}

// The backlog row is keyed by `frame.id` and stamped with the frame's `createdAt`, which is the
// first sort key of `fetchAwaitingText`.
void FrameStore::insertAwaitingText(const Frame& frame) {
    database_.write([&](Database& db) {
        auto& st = db.cached(Frame::insertSQL());
        frame.bindColumns(st);
        st.run();
        db.execute("INSERT INTO text_backlog (frameId, queuedAt) VALUES (?, ?)", frame.id, frame.createdAt);
    });
}

// Sets the text and then removes the frame from the backlog, both inside the same write call.
void FrameStore::completeText(const std::string& id, const std::optional<std::string>& text) {
    database_.write([&](Database& db) {
        // Through the row, so the update trigger reindexes it.
        db.execute("UPDATE frames SET extractedText = ? WHERE id = ?", text, id);
        db.execute("DELETE FROM text_backlog WHERE frameId = ?", id);
    });
}

// Takes the earliest queued entries first, breaking ties by the frame's own timestamp; `limit`
// caps how many are returned.
std::vector<Frame> FrameStore::fetchAwaitingText(int64_t limit) {
    return database_.read([&](Database& db) {
        return query(db,
                     "SELECT frames.* FROM text_backlog JOIN frames ON frames.id = text_backlog.frameId "
                     "ORDER BY text_backlog.queuedAt, frames.timestamp LIMIT ?",
                     limit);
    });
}

int64_t FrameStore::awaitingTextCount() {
    return database_.read(
        [](Database& db) { return db.scalarInt64("SELECT COUNT(*) FROM text_backlog").value_or(0); });
}

std::optional<Frame> FrameStore::fetch(const std::string& id) {
    return database_.read(
        [&](Database& db) { return queryFirstRecord<Frame>(db, "SELECT * FROM frames WHERE id = ?", id); });
}

// Example: the typed "ab12" becomes "AB12". Anything shorter than `kShortestIdPrefix` returns a
// default `IdMatch` without touching the database.
FrameStore::IdMatch FrameStore::findId(std::string_view typed) {
    std::string id(typed);
    // Uppercasing means the typed text can only match ids stored in upper case, whatever case the
    // user typed.
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (id.size() < kShortestIdPrefix) return {};
    return database_.read([&](Database& db) {
        // A range of the primary key: ids that start with the prefix.
        auto& st = db.cached("SELECT id FROM frames WHERE id >= ? AND id < ? ORDER BY id LIMIT 2");
        std::string end = id;
        // The upper bound bumps the last character, so "AB12" gives "AB13", and every id beginning
        // with "AB12" sorts between the two.
        end.back() = static_cast<char>(end.back() + 1);
        st.bindAll(id, end);
        // `stepping` resets the cached statement whether the lambda returns or throws.
        return stepping(st, [&] {
            std::vector<std::string> found;
            while (st.step()) found.push_back(st.columnText(0));
            // Cases: ["AB12", "AB12CD"] picks "AB12"; ["AB12CD"] picks "AB12CD"; ["AB12CD",
            // "AB12EF"] sets `ambiguous`; no rows leaves both unset.
            IdMatch m;
            // The whole id wins over longer ones it starts.
            if (!found.empty() && (found.size() == 1 || found[0] == id)) m.id = found[0];
            else m.ambiguous = found.size() > 1;
            return m;
        });
    });
}

// Both bounds are inclusive and compared as epoch seconds; the newest frames come first.
std::vector<Frame> FrameStore::fetch(Date from, Date to, std::optional<int64_t> limit) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM frames WHERE timestamp >= ? AND timestamp <= ? ORDER BY timestamp DESC LIMIT ?",
                     epochSeconds(from), epochSeconds(to), limit.value_or(kNoLimit));
    });
}

// `offset` skips that many rows of the newest-first order, so a caller can step through pages.
std::vector<Frame> FrameStore::fetchRecent(int64_t limit, int64_t offset) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM frames ORDER BY timestamp DESC LIMIT ? OFFSET ?", limit, offset);
    });
}

// Sorted by the position inside the chunk rather than by wall-clock timestamp.
std::vector<Frame> FrameStore::fetchForVideoChunk(const std::string& videoChunkId) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM frames WHERE videoChunkId = ? ORDER BY timestampOffsetMs ASC", videoChunkId);
    });
}

std::vector<Frame> FrameStore::fetchByAppName(const std::string& appName, std::optional<int64_t> limit) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM frames WHERE appName = ? ORDER BY timestamp DESC LIMIT ?", appName,
                     limit.value_or(kNoLimit));
    });
}

std::vector<Frame> FrameStore::fetchByDisplayId(int64_t displayId, std::optional<int64_t> limit) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM frames WHERE displayId = ? ORDER BY timestamp DESC LIMIT ?", displayId,
                     limit.value_or(kNoLimit));
    });
}

std::vector<Frame> FrameStore::fetchBefore(Date date, std::optional<int64_t> limit) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM frames WHERE timestamp < ? ORDER BY timestamp DESC LIMIT ?",
                     epochSeconds(date), limit.value_or(kNoLimit));
    });
}

// Ascending order, so the earliest frames come back first.
std::vector<Frame> FrameStore::fetchOldest(int64_t limit) {
    return database_.read(
        [&](Database& db) { return query(db, "SELECT * FROM frames ORDER BY timestamp ASC LIMIT ?", limit); });
}

// Yields the single newest frame, or `nullopt` when the table is empty.
std::optional<Frame> FrameStore::fetchLatest() {
    return database_.read([&](Database& db) {
        return queryFirstRecord<Frame>(db, "SELECT * FROM frames ORDER BY timestamp DESC LIMIT 1");
    });
}

int64_t FrameStore::count() {
    return database_.read([](Database& db) { return db.scalarInt64("SELECT COUNT(*) FROM frames").value_or(0); });
}

int64_t FrameStore::count(const std::string& forVideoChunk) {
    return database_.read([&](Database& db) {
        return db.scalarInt64("SELECT COUNT(*) FROM frames WHERE videoChunkId = ?", forVideoChunk).value_or(0);
    });
}

std::vector<std::string> FrameStore::fetchUniqueAppNames() {
    return database_.read([](Database& db) {
        // Frames with a NULL `appName` are left out, so each name appears once and is never null.
        auto& st = db.cached("SELECT DISTINCT appName FROM frames WHERE appName IS NOT NULL ORDER BY appName");
        std::vector<std::string> names;
        while (st.step()) names.push_back(st.columnText(0));
        // Resets the cached statement after stepping, so the next user of the same SQL starts from
        // the first row.
        st.reset();
        return names;
    });
}

void FrameStore::update(const Frame& frame) {
    database_.write([&](Database& db) {
        auto& st = db.cached(
            "UPDATE frames SET videoChunkId = ?, timestampOffsetMs = ?, timestamp = ?, appName = ?, "
            "windowTitle = ?, url = ?, displayId = ?, width = ?, height = ?, extractedText = ?, "
            "activityCategory = ?, windowId = ?, windowFrame = ?, isFrontmostWindow = ?, visibleWindows = ?, "
            "createdAt = ? WHERE id = ?");
        // Same order as the columns, with the key moved to the end.
        st.bindAll(frame.videoChunkId, frame.timestampOffsetMs, frame.timestamp, frame.appName, frame.windowTitle,
                   frame.url, frame.displayId, frame.width, frame.height, frame.extractedText,
                   frame.activityCategory, frame.windowId, frame.windowFrame, frame.isFrontmostWindow,
                   frame.visibleWindows, frame.createdAt, frame.id);
        st.run();
        // Zero changed rows means no frame has `frame.id`; this is raised as `notFound` rather
        // than passing silently.
        if (db.changes() == 0) throw DatabaseError::notFound();
    });
}

// Only the text changes; any text_backlog entry for the frame stays in place, unlike in
// `completeText`.
void FrameStore::updateExtractedText(const std::string& id, const std::optional<std::string>& text) {
    database_.write([&](Database& db) { db.execute("UPDATE frames SET extractedText = ? WHERE id = ?", text, id); });
}

void FrameStore::updateActivityCategory(const std::string& id, const std::optional<std::string>& category) {
    database_.write(
        [&](Database& db) { db.execute("UPDATE frames SET activityCategory = ? WHERE id = ?", category, id); });
}

// True only when a row with that id was deleted.
bool FrameStore::deleteById(const std::string& id) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM frames WHERE id = ?", id);
        return db.changes() > 0;
    });
}

// Removes frames strictly earlier than the date and returns how many rows went.
int64_t FrameStore::deleteBefore(Date date) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM frames WHERE timestamp < ?", epochSeconds(date));
        return db.changes();
    });
}

int64_t FrameStore::deleteByAppName(const std::string& appName) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM frames WHERE appName = ?", appName);
        return db.changes();
    });
}

int64_t FrameStore::deleteAll() {
    return database_.write([](Database& db) {
        db.execute("DELETE FROM frames");
        return db.changes();
    });
}

}  // namespace kavio
