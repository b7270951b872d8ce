#pragma once
// The compression of video segments. Text values "hevc" and "h264" are what
// configurations and the command line carry.

#include <optional>
#include <string>
#include <string_view>

namespace kavio {

enum class VideoCodec { hevc, h264 };

inline const char* videoCodecName(VideoCodec c) { return c == VideoCodec::hevc ? "hevc" : "h264"; }

// Exact, case-sensitive: "HEVC" is not a codec name.
inline std::optional<VideoCodec> videoCodecFromName(std::string_view s) {
    if (s == "hevc") return VideoCodec::hevc;
    if (s == "h264") return VideoCodec::h264;
    return std::nullopt;
}

}  // namespace kavio
