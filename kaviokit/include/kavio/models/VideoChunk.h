#pragma once
// One video segment file of one display: a row of the video_chunks table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kavio/common/Date.h"

namespace kavio {

class Row;
class Statement;

struct VideoChunk {
    std::string id;
    std::string filePath;  // relative to the storage root
    int64_t startTimestamp = 0;
    int64_t endTimestamp = 0;  // equals startTimestamp while being written
    int64_t displayId = 0;
    int64_t fileSize = 0;
    int64_t frameCount = 0;
    int64_t createdAt = 0;

    static constexpr const char* tableName = "video_chunks";
    static const std::array<const char*, 8> Columns;

    // The record initializer: no end date means the start date; createdAt is now.
    static VideoChunk make(std::string id, std::string filePath, Date startTimestamp,
                           std::optional<Date> endTimestamp, int64_t displayId, int64_t fileSize,
                           int64_t frameCount);

    Date startDate() const { return dateFromEpochSeconds(startTimestamp); }
    Date endDate() const { return dateFromEpochSeconds(endTimestamp); }
    double duration() const { return static_cast<double>(endTimestamp - startTimestamp); }

    static const std::string& insertSQL();
    void bindColumns(Statement& st, int firstIndex = 1) const;
    static VideoChunk fromRow(const Row& row);

    bool operator==(const VideoChunk&) const = default;
};

}  // namespace kavio

template <>
struct std::hash<kavio::VideoChunk> {
    size_t operator()(const kavio::VideoChunk& c) const noexcept;
};
