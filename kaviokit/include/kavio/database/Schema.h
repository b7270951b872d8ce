#pragma once
// Table names of the database, the schema version and the stored exclusion kinds.
// Column names live with their records (RecordTable).

namespace kavio::Schema {

inline constexpr int currentVersion = 9;

namespace Tables {
inline constexpr const char* frames = "frames";
inline constexpr const char* framesFts = "frames_fts";
inline constexpr const char* videoChunks = "video_chunks";
inline constexpr const char* exclusions = "exclusions";
inline constexpr const char* settings = "settings";
inline constexpr const char* textBacklog = "text_backlog";
inline constexpr const char* stills = "stills";  // the capture service's still images
inline constexpr const char* stillsFts = "stills_fts";
// Tables of the earlier still-image design, created and later dropped by the migrations.
inline constexpr const char* captures = "captures";
inline constexpr const char* capturesFts = "captures_fts";
}  // namespace Tables

// The kind of an exclusion, stored as its text ("app" or "domain").
enum class ExclusionType { app, domain };

inline constexpr const char* text(ExclusionType type) { return type == ExclusionType::app ? "app" : "domain"; }

}  // namespace kavio::Schema
