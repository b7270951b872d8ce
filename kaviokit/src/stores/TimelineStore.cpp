/*
 * Serves timeline views over the frames and video_chunks tables. It offers a time-window list of
 * frames in a fixed total order, the previous and next frame on the same display, and storage
 * totals per local day. Neighbours are found by comparing the tuple (timestamp, timestampOffsetMs,
 * id). Because that tuple gives a total order, stepping back and forth neither skips nor repeats
 * frames that share a timestamp. Cached statements are driven through `stepping`, so each is reset
 * after use.
 */
#include "kavio/stores/TimelineStore.h"

#include <map>

#include "kavio/common/WhenText.h"
#include "kavio/database/DatabaseManager.h"
#include "stores/RecordQuery.h"

namespace kavio {
namespace {

constexpr int64_t kNoLimit = -1;  // SQLite reads a negative LIMIT as none

// The listed columns leave out `extractedText`, `windowFrame` and `visibleWindows`.
#define KAVIO_TIMELINE_COLUMNS                                                                              \
    "id, videoChunkId, timestampOffsetMs, timestamp, appName, windowTitle, url, displayId, width, height, " \
    "activityCategory, windowId, isFrontmostWindow, createdAt"

// Returns the first column of the first row as text, or `nullopt` when the query matches nothing.
std::optional<std::string> firstId(Statement& st) {
    return stepping(st, [&]() -> std::optional<std::string> {
        if (!st.step()) return std::nullopt;
        return st.columnText(0);
    });
}

}  // namespace

std::vector<Frame> TimelineStore::fetchFrames(Date from, Date to, std::optional<int64_t> limit) {
    return database_.read([&](Database& db) {
        // Ties on timestamp are broken by display, then offset, then id, so the rows cut off by
        // LIMIT are the same on every call.
        return queryRecords<Frame>(db,
                                   "SELECT " KAVIO_TIMELINE_COLUMNS
                                   " FROM frames WHERE timestamp >= ? AND timestamp <= ? "
                                   "ORDER BY timestamp, displayId, timestampOffsetMs, id LIMIT ?",
                                   epochSeconds(from), epochSeconds(to), limit.value_or(kNoLimit));
    });
}

TimelineStore::Neighbours TimelineStore::neighbours(const Frame& frame) {
    return database_.read([&](Database& db) {
        Neighbours n;
        // Example: for a frame at timestamp 100, offset 2000, id "B" on its display, a row at
        // (100, 2000, "A") counts as previous and one at (100, 3000, "A") as next.
        n.previousId = firstId(db.cached("SELECT id FROM frames WHERE displayId = ? AND timestamp <= ? AND "
                                         "(timestamp, timestampOffsetMs, id) < (?, ?, ?) "
                                         "ORDER BY timestamp DESC, timestampOffsetMs DESC, id DESC LIMIT 1")
                                   .bindAll(frame.displayId, frame.timestamp, frame.timestamp,
                                            frame.timestampOffsetMs, frame.id));
        n.nextId = firstId(db.cached("SELECT id FROM frames WHERE displayId = ? AND timestamp >= ? AND "
                                     "(timestamp, timestampOffsetMs, id) > (?, ?, ?) "
                                     "ORDER BY timestamp, timestampOffsetMs, id LIMIT 1")
                               .bindAll(frame.displayId, frame.timestamp, frame.timestamp, frame.timestampOffsetMs,
                                        frame.id));
        return n;
    });
}

std::vector<TimelineStore::DayUsage> TimelineStore::storagePerDay() {
    // Days follow the local calendar, which SQLite does not know: the rows
    // are grouped by their whole-second start first, then by local day.
    std::map<std::string, DayUsage> days;
    database_.read([&](Database& db) {
        auto& st = db.cached(
            "SELECT startTimestamp, SUM(fileSize), COUNT(*) FROM video_chunks GROUP BY startTimestamp");
        // Each group's start second is turned into a local day text; groups that fall on the same
        // day add their bytes and segment counts into one entry.
        stepping(st, [&] {
            while (st.step()) {
                std::string day = localDayText(dateFromEpochSeconds(st.columnInt64(0)));
                auto& d = days[day];
                d.day = day;
                d.bytes += st.columnInt64(1);
                d.segments += st.columnInt64(2);
            }
            // The lambda returns a dummy value because `stepping` stores the block's result in a
            // variable, which a void result cannot fill.
            return 0;
        });
    });
    // `std::map` keeps its keys sorted, so the days come out in ascending order of their day text.
    std::vector<DayUsage> out;
    out.reserve(days.size());
    for (auto& [_, d] : days) out.push_back(std::move(d));
    return out;
}

}  // namespace kavio
