#pragma once
// One still image of the capture service: a HEIC file under the storage
// root and its row of the stills table. Plain value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kavio/common/Date.h"

namespace kavio {

class Row;
class Statement;

struct Capture {
    std::string id;
    int64_t timestamp = 0;  // epoch seconds of the capture cycle
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::string> url;
    int64_t displayId = 0;   // 1 for a window still
    std::string filePath;    // relative to the storage root
    int64_t width = 0;       // a window still: the window's size in points
    int64_t height = 0;
    int64_t fileSize = 0;    // bytes of the HEIC data
    bool ocrProcessed = false;
    std::optional<std::string> extractedText;
    std::optional<std::string> activityCategory;
    std::optional<int64_t> windowId;
    std::optional<std::string> windowFrame;  // {"x":..,"y":..,"width":..,"height":..}
    bool isFrontmostWindow = false;
    std::optional<std::string> captureSessionId;  // shared by the stills of one window cycle
    int64_t createdAt = 0;  // epoch seconds the row was made

    static constexpr const char* tableName = "stills";
    // Column names in declaration order; they are also the encoding keys.
    static const std::array<const char*, 18> Columns;

    // The record initializer: `timestamp` is truncated to whole seconds,
    // createdAt is now.
    static Capture make(std::string id, Date timestamp, std::optional<std::string> appName,
                        std::optional<std::string> windowTitle, std::optional<std::string> url, int64_t displayId,
                        std::string filePath, int64_t width, int64_t height, int64_t fileSize, bool ocrProcessed,
                        std::optional<std::string> extractedText, std::optional<std::string> activityCategory,
                        std::optional<int64_t> windowId, std::optional<std::string> windowFrame,
                        bool isFrontmostWindow, std::optional<std::string> captureSessionId);

    // {"x":100.0,"y":20.5,"width":800.0,"height":600.0}: the keys in this
    // order, no blanks, each number the shortest decimal that reads back
    // the same, with at least one fractional digit.
    static std::string encodeWindowFrame(double x, double y, double width, double height);

    Date date() const { return dateFromEpochSeconds(timestamp); }

    static const std::string& insertSQL();
    void bindColumns(Statement& st, int firstIndex = 1) const;
    // A missing or NULL required column throws DatabaseError::invalidData.
    static Capture fromRow(const Row& row);

    bool operator==(const Capture&) const = default;
};

// Keyed encoding with the column names as keys (absent values as null).
void to_json(nlohmann::json& j, const Capture& c);

}  // namespace kavio
