#pragma once
// Access to the video_chunks table. Deleting a chunk row deletes its frames
// (foreign-key cascade) and their index entries; files on disk are never
// touched here. Thread-safe, no cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/models/VideoChunk.h"

namespace kavio {

class DatabaseManager;

class VideoChunkStore {
public:
    explicit VideoChunkStore(DatabaseManager& database) : database_(database) {}

    void insert(const VideoChunk& chunk);
    std::optional<VideoChunk> fetch(const std::string& id);
    std::optional<VideoChunk> fetchByFilePath(const std::string& filePath);
    std::vector<VideoChunk> fetchContaining(Date timestamp);
    // Chunks overlapping [from, to], newest start first.
    std::vector<VideoChunk> fetch(Date from, Date to, std::optional<int64_t> limit = std::nullopt);
    std::optional<VideoChunk> fetchLatest();
    std::optional<VideoChunk> fetchActiveChunk(int64_t displayId);
    std::vector<VideoChunk> fetchAll();
    std::vector<VideoChunk> fetchOldest(int64_t limit);
    // Chunks whose endTimestamp is earlier than `date`, oldest start first.
    std::vector<VideoChunk> fetchEndingBefore(Date date);
    int64_t count();
    int64_t totalStorageUsed();

    // Throws DatabaseError::notFound when no row has the chunk's id.
    void update(const VideoChunk& chunk);
    void finalizeChunk(const std::string& id, Date endTimestamp, int64_t fileSize, int64_t frameCount);

    bool deleteById(const std::string& id);
    // Atomically reads and deletes every chunk with endTimestamp < date;
    // returns the deleted rows so the caller can remove their files.
    std::vector<VideoChunk> deleteBefore(Date date);
    int64_t deleteAll();

    DatabaseManager& database() const { return database_; }

private:
    DatabaseManager& database_;
};

}  // namespace kavio
