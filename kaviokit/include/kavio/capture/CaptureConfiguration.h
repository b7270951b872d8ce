#pragma once
// Every setting of the capture pipeline: how often the engine samples the
// screen, what the display streams deliver, how segments are encoded. A
// plain value; the engine replaces it whole on every change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

enum class CaptureMode { display };

std::string_view toString(CaptureMode mode);
std::optional<CaptureMode> captureModeFromString(std::string_view text);

struct CaptureConfiguration {
    enum class VideoCodec { hevc, h264 };

    CaptureMode captureMode = CaptureMode::display;
    double captureInterval = 2.0;  // seconds
    uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    bool capturesAudio = false;
    bool useHardwareAcceleration = true;
    double scaleFactor = 1.0;
    double chunkDuration = 300.0;  // seconds
    bool useHardwareVideoEncoding = true;
    VideoCodec videoCodec = VideoCodec::hevc;

    CaptureConfiguration() = default;
    // Every field at its default except the clamped interval.
    explicit CaptureConfiguration(double captureInterval);

    // 1 / captureInterval, in double precision, stored as a float.
    float expectedFrameRate() const { return static_cast<float>(1.0 / captureInterval); }

    static double clampInterval(double seconds);
    // The ready-made configurations (C++ cannot name the first `default`).
    static const CaptureConfiguration& defaultConfiguration();
    static CaptureConfiguration batterySaving();
    static CaptureConfiguration thermalThrottled();

    // Stream settings for one display: its unscaled size, this pixel format
    // and cursor choice, at most 10 frames per second, 3 frames in flight.
    StreamConfiguration makeStreamConfiguration(const CaptureDisplay& display) const;

    bool operator==(const CaptureConfiguration&) const = default;
};

std::string_view toString(CaptureConfiguration::VideoCodec codec);
// Exact, case-sensitive: "hevc" or "h264".
std::optional<CaptureConfiguration::VideoCodec> videoCodecFromString(std::string_view text);

}  // namespace kavio
