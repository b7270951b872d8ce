#include "kavio/capture/CaptureConfiguration.h"

#include <cmath>

namespace kavio {

std::string_view toString(CaptureMode mode) { return mode == CaptureMode::window ? "window" : "display"; }

std::optional<CaptureMode> captureModeFromString(std::string_view text) {
    if (text == "display") return CaptureMode::display;
    if (text == "window") return CaptureMode::window;
    return std::nullopt;
}

CaptureConfiguration::CaptureConfiguration(double interval) : captureInterval(clampInterval(interval)) {}

CaptureConfiguration CaptureConfiguration::stills(double interval) {
    CaptureConfiguration c(interval);
    c.captureMode = CaptureMode::window;
    c.maximumStreamFrameRate = 1;
    return c;
}

double CaptureConfiguration::clampInterval(double seconds) {
    // NaN compares false both ways and would reach the timer unchanged.
    if (seconds <= 1.0 || std::isnan(seconds)) return 1.0;
    if (seconds > 60.0) return 60.0;
    return seconds;
}

const CaptureConfiguration& CaptureConfiguration::defaultConfiguration() {
    static const CaptureConfiguration value;
    return value;
}

CaptureConfiguration CaptureConfiguration::batterySaving() {
    CaptureConfiguration c;
    c.captureInterval = 5.0;
    return c;
}

CaptureConfiguration CaptureConfiguration::thermalThrottled() {
    CaptureConfiguration c;
    c.captureInterval = 4.0;
    return c;
}

StreamConfiguration CaptureConfiguration::makeStreamConfiguration(const CaptureDisplay& display) const {
    StreamConfiguration s;
    s.width = display.width;
    s.height = display.height;
    s.pixelFormat = pixelFormat;
    s.showsCursor = showsCursor;
    s.minimumFrameInterval = {1, maximumStreamFrameRate > 0 ? maximumStreamFrameRate : 10};
    s.queueDepth = 3;
    return s;
}

}  // namespace kavio
