/*
 * Formats a capture status as text; when isCapturing is false it reads "stopped", whatever
 * isPaused holds.
 */
#include "kavio/models/CaptureStatus.h"

namespace kavio {

std::string CaptureStatus::description() const {
    const char* state = !isCapturing ? "stopped" : isPaused ? "paused" : "capturing";
    return std::string("CaptureStatus(") + state + ", captures: " + std::to_string(captureCount) +
           ", displays: " + std::to_string(displayCount) + ")";
}

}  // namespace kavio
