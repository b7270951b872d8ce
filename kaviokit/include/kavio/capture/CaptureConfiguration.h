#pragma once
// Every setting of the capture pipeline: how often the engine samples the
// screen, what the display streams deliver, how segments are encoded, and
// for the capture service's still-image engine (stills/StillCaptureEngine.h)
// whether a cycle takes one still per display or per window and how stills
// are encoded. A plain value; an engine replaces it whole on every change.
// The video engine records displays only and ignores the still fields; the
// still engine ignores the segment fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/video/VideoEncoderSettings.h"

namespace kavio {

// `window`: one still per visible window (the still engine only).
enum class CaptureMode { display, window };

std::string_view toString(CaptureMode mode);
std::optional<CaptureMode> captureModeFromString(std::string_view text);

struct CaptureConfiguration {
    using VideoCodec = kavio::VideoCodec;

    CaptureMode captureMode = CaptureMode::display;
    double captureInterval = 2.0;  // seconds
    uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    bool useHardwareAcceleration = true;
    double scaleFactor = 1.0;
    double chunkDuration = 300.0;  // seconds
    bool useHardwareVideoEncoding = true;
    // x264 stores screen text in a third of the bytes of software x265 at a
    // third of the CPU; no hardware HEVC encoder can be assumed on Linux.
    VideoCodec videoCodec = VideoCodec::h264;
    // Still images: lossy quality (0-1) of every HEIC still, and the factor
    // applied to a window's size for its screenshot.
    float heicQuality = 0.55f;
    double windowCaptureScale = 1.0;
    // At most this many frames per second from each display stream.
    int maximumStreamFrameRate = 10;

    CaptureConfiguration() = default;
    // Every field at its default except the clamped interval.
    explicit CaptureConfiguration(double captureInterval);

    // 1 / captureInterval, in double precision, stored as a float.
    float expectedFrameRate() const { return static_cast<float>(1.0 / captureInterval); }

    // The still engine's configuration for an interval: window mode, the
    // clamped interval, streams at one frame per second, every other field
    // at its default. The capture service makes all its configurations so.
    static CaptureConfiguration stills(double captureInterval);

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
    // and cursor choice, at most maximumStreamFrameRate frames per second
    // (10 by default), 3 frames in flight.
    StreamConfiguration makeStreamConfiguration(const CaptureDisplay& display) const;

    bool operator==(const CaptureConfiguration&) const = default;
};

}  // namespace kavio
