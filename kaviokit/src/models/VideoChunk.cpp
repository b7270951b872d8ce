#include "kavio/models/VideoChunk.h"

#include "kavio/database/SQLite.h"

namespace kavio {

VideoChunk VideoChunk::make(std::string id, std::string filePath, Date startTimestamp,
                            std::optional<Date> endTimestamp, int64_t displayId, int64_t fileSize,
                            int64_t frameCount) {
    VideoChunk c;
    c.id = std::move(id);
    c.filePath = std::move(filePath);
    c.startTimestamp = epochSeconds(startTimestamp);
    c.endTimestamp = epochSeconds(endTimestamp.value_or(startTimestamp));
    c.displayId = displayId;
    c.fileSize = fileSize;
    c.frameCount = frameCount;
    c.createdAt = epochSeconds(now());
    return c;
}

const std::string& VideoChunk::insertSQL() {
    static const std::string sql =
        "INSERT INTO \"video_chunks\" (\"id\", \"filePath\", \"startTimestamp\", \"endTimestamp\", "
        "\"displayId\", \"fileSize\", \"frameCount\", \"createdAt\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
    return sql;
}

void VideoChunk::bindColumns(Statement& st, int i) const {
    st.bind(i++, id);
    st.bind(i++, filePath);
    st.bind(i++, startTimestamp);
    st.bind(i++, endTimestamp);
    st.bind(i++, displayId);
    st.bind(i++, fileSize);
    st.bind(i++, frameCount);
    st.bind(i++, createdAt);
}

VideoChunk VideoChunk::fromRow(const Row& r) {
    VideoChunk c;
    c.id = r.text("id");
    c.filePath = r.text("filePath");
    c.startTimestamp = r.int64("startTimestamp");
    c.endTimestamp = r.int64("endTimestamp");
    c.displayId = r.int64("displayId");
    c.fileSize = r.int64("fileSize");
    c.frameCount = r.int64("frameCount");
    c.createdAt = r.int64("createdAt");
    return c;
}

}  // namespace kavio

size_t std::hash<kavio::VideoChunk>::operator()(const kavio::VideoChunk& c) const noexcept {
    size_t h = std::hash<std::string>{}(c.id);
    for (int64_t v : {c.startTimestamp, c.endTimestamp, c.displayId, c.fileSize, c.frameCount, c.createdAt})
        h ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (std::hash<std::string>{}(c.filePath) << 1);
}
