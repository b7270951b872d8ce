#pragma once
// How capture goes in the capture service: the snapshot a front end gets
// for GetStatus. It crosses the bus as a{sv} under its archive keys (see
// protocols/CaptureServiceProtocol.h); a key that is missing reads as the
// field's default. Plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "kavio/common/Date.h"

namespace kavio {

struct CaptureStatus {
    bool isCapturing = false;
    bool isPaused = false;
    int64_t captureCount = 0;
    std::optional<Date> lastCaptureTime;
    double captureInterval = 2.0;  // seconds
    int64_t displayCount = 0;
    int64_t storageUsedBytes = 0;
    std::optional<std::string> pauseReason;

    CaptureStatus() = default;
    CaptureStatus(bool isCapturing, bool isPaused, int64_t captureCount, std::optional<Date> lastCaptureTime,
                  double captureInterval, int64_t displayCount, int64_t storageUsedBytes,
                  std::optional<std::string> pauseReason)
        : isCapturing(isCapturing),
          isPaused(isPaused),
          captureCount(captureCount),
          lastCaptureTime(lastCaptureTime),
          captureInterval(captureInterval),
          displayCount(displayCount),
          storageUsedBytes(storageUsedBytes),
          pauseReason(std::move(pauseReason)) {}

    // "CaptureStatus(capturing, captures: 12, displays: 2)"; the state is
    // "stopped", "paused" (capturing and paused) or "capturing".
    std::string description() const;

    bool operator==(const CaptureStatus&) const = default;
};

}  // namespace kavio
