/*
 * Maps video-chunk records onto the "video_chunks" table with one RecordTable, which gives the
 * column names, insert SQL, binding and decoding. make converts Dates to epoch seconds, sets
 * createdAt to the time of the call, and uses the start time as the end when no end is given. The
 * hash mixes id, the six integer fields and filePath.
 */
#include "kavio/models/VideoChunk.h"

#include "kavio/database/RecordTable.h"

namespace kavio {
namespace {

constexpr RecordTable kTable{"video_chunks",
                             Column{"id", &VideoChunk::id},
                             Column{"filePath", &VideoChunk::filePath},
                             Column{"startTimestamp", &VideoChunk::startTimestamp},
                             Column{"endTimestamp", &VideoChunk::endTimestamp},
                             Column{"displayId", &VideoChunk::displayId},
                             Column{"fileSize", &VideoChunk::fileSize},
                             Column{"frameCount", &VideoChunk::frameCount},
                             Column{"createdAt", &VideoChunk::createdAt}};

}  // namespace

const std::array<const char*, 8> VideoChunk::Columns = kTable.names();

VideoChunk VideoChunk::make(std::string id, std::string filePath, Date startTimestamp,
                            std::optional<Date> endTimestamp, int64_t displayId, int64_t fileSize,
                            int64_t frameCount) {
    VideoChunk c;
    c.id = std::move(id);
    c.filePath = std::move(filePath);
    c.startTimestamp = epochSeconds(startTimestamp);
    // A missing end becomes the start, so endTimestamp is always filled and equals startTimestamp
    // for such chunks.
    c.endTimestamp = epochSeconds(endTimestamp.value_or(startTimestamp));
    c.displayId = displayId;
    c.fileSize = fileSize;
    c.frameCount = frameCount;
    // createdAt is when make runs, independent of both timestamps.
    c.createdAt = epochSeconds(now());
    return c;
}

// Built on the first call and kept in a function-local static, so every later call returns the
// same string.
const std::string& VideoChunk::insertSQL() {
    static const std::string sql = kTable.insertSQL();
    return sql;
}

void VideoChunk::bindColumns(Statement& st, int i) const { kTable.bind(*this, st, i); }

VideoChunk VideoChunk::fromRow(const Row& r) { return kTable.decode(r); }

}  // namespace kavio

// Combines the fields in a fixed order, so chunks equal in every field always hash alike; filePath
// is shifted left one bit before the final XOR.
size_t std::hash<kavio::VideoChunk>::operator()(const kavio::VideoChunk& c) const noexcept {
    size_t h = std::hash<std::string>{}(c.id);
    for (int64_t v : {c.startTimestamp, c.endTimestamp, c.displayId, c.fileSize, c.frameCount, c.createdAt})
        h ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (std::hash<std::string>{}(c.filePath) << 1);
}
