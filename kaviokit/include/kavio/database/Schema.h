#pragma once
// Table and column names of the database, and the schema version.

namespace kavio::Schema {

inline constexpr int currentVersion = 6;

namespace Tables {
inline constexpr const char* frames = "frames";
inline constexpr const char* framesFts = "frames_fts";
inline constexpr const char* videoChunks = "video_chunks";
inline constexpr const char* exclusions = "exclusions";
inline constexpr const char* settings = "settings";
// Tables of the earlier still-image design, created and later dropped by the migrations.
inline constexpr const char* captures = "captures";
inline constexpr const char* capturesFts = "captures_fts";
}  // namespace Tables

namespace FrameColumns {
inline constexpr const char* id = "id";
inline constexpr const char* videoChunkId = "videoChunkId";
inline constexpr const char* timestampOffsetMs = "timestampOffsetMs";
inline constexpr const char* timestamp = "timestamp";
inline constexpr const char* appName = "appName";
inline constexpr const char* windowTitle = "windowTitle";
inline constexpr const char* url = "url";
inline constexpr const char* displayId = "displayId";
inline constexpr const char* width = "width";
inline constexpr const char* height = "height";
inline constexpr const char* extractedText = "extractedText";
inline constexpr const char* activityCategory = "activityCategory";
inline constexpr const char* windowId = "windowId";
inline constexpr const char* windowFrame = "windowFrame";
inline constexpr const char* isFrontmostWindow = "isFrontmostWindow";
inline constexpr const char* visibleWindows = "visibleWindows";
inline constexpr const char* createdAt = "createdAt";
}  // namespace FrameColumns

namespace VideoChunkColumns {
inline constexpr const char* id = "id";
inline constexpr const char* filePath = "filePath";
inline constexpr const char* startTimestamp = "startTimestamp";
inline constexpr const char* endTimestamp = "endTimestamp";
inline constexpr const char* displayId = "displayId";
inline constexpr const char* fileSize = "fileSize";
inline constexpr const char* frameCount = "frameCount";
inline constexpr const char* createdAt = "createdAt";
}  // namespace VideoChunkColumns

namespace CaptureColumns {
inline constexpr const char* id = "id";
inline constexpr const char* timestamp = "timestamp";
inline constexpr const char* appName = "appName";
inline constexpr const char* windowTitle = "windowTitle";
inline constexpr const char* url = "url";
inline constexpr const char* displayId = "displayId";
inline constexpr const char* filePath = "filePath";
inline constexpr const char* width = "width";
inline constexpr const char* height = "height";
inline constexpr const char* fileSize = "fileSize";
inline constexpr const char* ocrProcessed = "ocrProcessed";
inline constexpr const char* extractedText = "extractedText";
inline constexpr const char* activityCategory = "activityCategory";
inline constexpr const char* createdAt = "createdAt";
inline constexpr const char* windowId = "windowId";
inline constexpr const char* windowFrame = "windowFrame";
inline constexpr const char* isFrontmostWindow = "isFrontmostWindow";
inline constexpr const char* captureSessionId = "captureSessionId";
}  // namespace CaptureColumns

namespace ExclusionColumns {
inline constexpr const char* id = "id";
inline constexpr const char* type = "type";
inline constexpr const char* value = "value";
inline constexpr const char* createdAt = "createdAt";
}  // namespace ExclusionColumns

// The kind of an exclusion, stored as its text ("app" or "domain").
enum class ExclusionType { app, domain };

inline constexpr const char* text(ExclusionType type) { return type == ExclusionType::app ? "app" : "domain"; }

}  // namespace kavio::Schema
