/*
 * Keeps the rows of video_chunks, each a recorded segment file with its path, time span, display,
 * size and frame count. Writes go through `database_.write` and reads through `database_.read`,
 * decoding rows with `queryRecords`. Range lookups select the chunks whose [start, end] span meets
 * a time or interval, with times compared as epoch seconds. `finalizeChunk` fills in a chunk's end
 * time, size and frame count. `deleteBefore` hands back the rows it removes, read inside the same
 * write call.
 */
#include "kavio/stores/VideoChunkStore.h"

#include "kavio/database/DatabaseManager.h"
#include "stores/RecordQuery.h"

namespace kavio {
namespace {

// A negative LIMIT is read by SQLite as no limit; it stands in for an empty optional limit.
constexpr int64_t kNoLimit = -1;

template <class... A>
std::vector<VideoChunk> query(Database& db, std::string_view sql, const A&... args) {
    return queryRecords<VideoChunk>(db, sql, args...);
}

// Returns the first decoded row, or `nullopt` when nothing matches.
template <class... A>
std::optional<VideoChunk> first(Database& db, std::string_view sql, const A&... args) {
    return queryFirstRecord<VideoChunk>(db, sql, args...);
}

}  // namespace

void VideoChunkStore::insert(const VideoChunk& chunk) {
    database_.write([&](Database& db) {
        auto& st = db.cached(VideoChunk::insertSQL());
        chunk.bindColumns(st);
        st.run();
    });
}

std::optional<VideoChunk> VideoChunkStore::fetch(const std::string& id) {
    return database_.read([&](Database& db) { return first(db, "SELECT * FROM video_chunks WHERE id = ?", id); });
}

std::optional<VideoChunk> VideoChunkStore::fetchByFilePath(const std::string& filePath) {
    return database_.read(
        [&](Database& db) { return first(db, "SELECT * FROM video_chunks WHERE filePath = ?", filePath); });
}

// Both ends are inclusive: a chunk spanning [100, 160] contains both t=100 and t=160. Several
// chunks can match, for example ones on different displays.
std::vector<VideoChunk> VideoChunkStore::fetchContaining(Date timestamp) {
    int64_t t = epochSeconds(timestamp);
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM video_chunks WHERE startTimestamp <= ? AND endTimestamp >= ?", t, t);
    });
}

// Overlap test: a chunk spanning [100, 160] is returned for the window [150, 300], because 160 >=
// 150 and 100 <= 300.
std::vector<VideoChunk> VideoChunkStore::fetch(Date from, Date to, std::optional<int64_t> limit) {
    return database_.read([&](Database& db) {
        return query(db,
                     "SELECT * FROM video_chunks WHERE endTimestamp >= ? AND startTimestamp <= ? "
                     "ORDER BY startTimestamp DESC LIMIT ?",
                     epochSeconds(from), epochSeconds(to), limit.value_or(kNoLimit));
    });
}

std::optional<VideoChunk> VideoChunkStore::fetchLatest() {
    return database_.read(
        [&](Database& db) { return first(db, "SELECT * FROM video_chunks ORDER BY endTimestamp DESC LIMIT 1"); });
}

// The display's chunk with the latest end time; nothing here checks whether it is still being
// written.
std::optional<VideoChunk> VideoChunkStore::fetchActiveChunk(int64_t displayId) {
    return database_.read([&](Database& db) {
        return first(db, "SELECT * FROM video_chunks WHERE displayId = ? ORDER BY endTimestamp DESC LIMIT 1",
                     displayId);
    });
}

std::vector<VideoChunk> VideoChunkStore::fetchAll() {
    // No ORDER BY, so the row order is whatever SQLite returns.
    return database_.read([&](Database& db) { return query(db, "SELECT * FROM video_chunks"); });
}

std::vector<VideoChunk> VideoChunkStore::fetchOldest(int64_t limit) {
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM video_chunks ORDER BY startTimestamp ASC LIMIT ?", limit);
    });
}

// Chunks ending strictly before the date, earliest start first.
std::vector<VideoChunk> VideoChunkStore::fetchEndingBefore(Date date) {
    int64_t t = epochSeconds(date);
    return database_.read([&](Database& db) {
        return query(db, "SELECT * FROM video_chunks WHERE endTimestamp < ? ORDER BY startTimestamp ASC", t);
    });
}

int64_t VideoChunkStore::count() {
    return database_.read(
        [](Database& db) { return db.scalarInt64("SELECT COUNT(*) FROM video_chunks").value_or(0); });
}

// COALESCE turns the NULL sum of an empty table into 0 inside SQL.
int64_t VideoChunkStore::totalStorageUsed() {
    return database_.read([](Database& db) {
        return db.scalarInt64("SELECT COALESCE(SUM(fileSize), 0) FROM video_chunks").value_or(0);
    });
}

// Raises `notFound` when no row has `c.id`.
void VideoChunkStore::update(const VideoChunk& c) {
    database_.write([&](Database& db) {
        db.execute(
            "UPDATE video_chunks SET filePath = ?, startTimestamp = ?, endTimestamp = ?, displayId = ?, "
            "fileSize = ?, frameCount = ?, createdAt = ? WHERE id = ?",
            c.filePath, c.startTimestamp, c.endTimestamp, c.displayId, c.fileSize, c.frameCount, c.createdAt, c.id);
        if (db.changes() == 0) throw DatabaseError::notFound();
    });
}

void VideoChunkStore::finalizeChunk(const std::string& id, Date endTimestamp, int64_t fileSize,
                                    int64_t frameCount) {
    database_.write([&](Database& db) {
        // Only the end time, size and frame count change, and the end time is stored as epoch
        // seconds. The change count is not checked, so an unknown id passes silently.
        db.execute("UPDATE video_chunks\nSET endTimestamp = ?, fileSize = ?, frameCount = ?\nWHERE id = ?",
                   epochSeconds(endTimestamp), fileSize, frameCount, id);
    });
}

bool VideoChunkStore::deleteById(const std::string& id) {
    return database_.write([&](Database& db) {
        db.execute("DELETE FROM video_chunks WHERE id = ?", id);
        return db.changes() > 0;
    });
}

// Selects and then deletes with the same bound inside one write call, and returns the rows that
// matched.
std::vector<VideoChunk> VideoChunkStore::deleteBefore(Date date) {
    int64_t t = epochSeconds(date);
    return database_.write([&](Database& db) {
        auto chunks = query(db, "SELECT * FROM video_chunks WHERE endTimestamp < ?", t);
        db.execute("DELETE FROM video_chunks WHERE endTimestamp < ?", t);
        return chunks;
    });
}

// Deletes every chunk row and returns how many went.
int64_t VideoChunkStore::deleteAll() {
    return database_.write([](Database& db) {
        db.execute("DELETE FROM video_chunks");
        return db.changes();
    });
}

}  // namespace kavio
