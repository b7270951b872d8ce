#pragma once
// One stored picture: a row of the frames table. Plain value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavio/common/Date.h"
#include "kavio/models/VisibleWindow.h"

namespace kavio {

class Row;

struct Frame {
    std::string id;
    std::string videoChunkId;
    int64_t timestampOffsetMs = 0;
    int64_t timestamp = 0;  // epoch seconds
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::string> url;
    int64_t displayId = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::optional<std::string> extractedText;
    std::optional<std::string> activityCategory;
    std::optional<int64_t> windowId;
    std::optional<std::string> windowFrame;
    bool isFrontmostWindow = false;
    std::optional<std::string> visibleWindows;
    int64_t createdAt = 0;  // epoch seconds

    static constexpr const char* tableName = "frames";
    // Column names in declaration order; they are also the encoding keys.
    static const std::array<const char*, 17> Columns;

    // The record initializer: `timestamp` is truncated to whole seconds,
    // createdAt is now.
    static Frame make(std::string id, std::string videoChunkId, int64_t timestampOffsetMs,
                      Date timestamp, std::optional<std::string> appName,
                      std::optional<std::string> windowTitle, std::optional<std::string> url,
                      int64_t displayId, int64_t width, int64_t height,
                      std::optional<std::string> extractedText,
                      std::optional<std::string> activityCategory, std::optional<int64_t> windowId,
                      std::optional<std::string> windowFrame, bool isFrontmostWindow,
                      std::optional<std::string> visibleWindows);

    Date date() const { return dateFromEpochSeconds(timestamp); }
    Date creationDate() const { return dateFromEpochSeconds(createdAt); }

    // Compact JSON with "\/" for the solidus; nothing when encoding fails.
    static std::optional<std::string> encodeVisibleWindows(const std::vector<VisibleWindow>& windows);
    // Nothing when absent, not UTF-8 or not a list of windows; never throws.
    std::optional<std::vector<VisibleWindow>> decodedVisibleWindows() const;

    // Database encoding: all seventeen columns, bound in Columns order.
    static const std::string& insertSQL();
    void bindColumns(class Statement& st, int firstIndex = 1) const;
    // Decoding by column name; a missing or NULL required column throws
    // DatabaseError::invalidData.
    static Frame fromRow(const Row& row);

    bool operator==(const Frame&) const = default;
};

// Keyed encoding with the column names as keys (absent values as null).
void to_json(nlohmann::json& j, const Frame& f);

}  // namespace kavio

template <>
struct std::hash<kavio::Frame> {
    size_t operator()(const kavio::Frame& f) const noexcept;
};
