#pragma once
// What a video encoder needs to know beyond the display's size: the codec,
// how long a segment lasts and how often pictures arrive. Plain values.

#include <optional>
#include <string_view>

namespace kavio {

enum class VideoCodec { hevc, h264 };

std::string_view toString(VideoCodec codec);
// Exact, case-sensitive: "hevc" or "h264".
std::optional<VideoCodec> videoCodecFromString(std::string_view text);

struct VideoEncoderSettings {
    double chunkDuration = 300.0;  // seconds
    bool useHardwareAcceleration = true;
    VideoCodec codec = VideoCodec::h264;
    float expectedFrameRate = 0.5f;  // pictures per second

    bool operator==(const VideoEncoderSettings&) const = default;
};

}  // namespace kavio
