#pragma once
// Every setting of the capture pipeline: how often the engine samples the
// screen, what the display streams deliver, how segments are encoded. A
// plain value; the engine replaces it whole on every change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/video/VideoEncoderSettings.h"

namespace kavio {

enum class CaptureMode { display };

std::string_view toString(CaptureMode mode);
std::optional<CaptureMode> captureModeFromString(std::string_view text);

struct CaptureConfiguration {
    using VideoCodec = kavio::VideoCodec;

    CaptureMode captureMode = CaptureMode::display;
    double captureInterval = 2.0;  // seconds
    uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    bool capturesAudio = false;
    bool useHardwareAcceleration = true;
    double scaleFactor = 1.0;
    double chunkDuration = 300.0;  // seconds
    bool useHardwareVideoEncoding = true;
    // x264 stores screen text in a third of the bytes of software x265 at a
    // third of the CPU; no hardware HEVC encoder can be assumed on Linux.
    VideoCodec videoCodec = VideoCodec::h264;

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

    // The encoder settings of a display's segments: this segment length,
    // hardware choice and codec, and 1 / captureInterval pictures per second.
    VideoEncoderSettings encoderSettings() const {
        return {chunkDuration, useHardwareVideoEncoding, videoCodec, expectedFrameRate()};
    }

    // Stream settings for one display: its unscaled size, this pixel format
    // and cursor choice, at most 10 frames per second, 3 frames in flight.
    StreamConfiguration makeStreamConfiguration(const CaptureDisplay& display) const;

    bool operator==(const CaptureConfiguration&) const = default;
};

}  // namespace kavio
