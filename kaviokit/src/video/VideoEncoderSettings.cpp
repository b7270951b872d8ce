#include "kavio/video/VideoEncoderSettings.h"

namespace kavio {

std::string_view toString(VideoCodec codec) { return codec == VideoCodec::hevc ? "hevc" : "h264"; }

std::optional<VideoCodec> videoCodecFromString(std::string_view text) {
    if (text == "hevc") return VideoCodec::hevc;
    if (text == "h264") return VideoCodec::h264;
    return std::nullopt;
}

}  // namespace kavio
