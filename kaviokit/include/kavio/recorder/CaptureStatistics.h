#pragma once
// What a capture engine tells of itself since its last start: the figures
// a status line, an event stream, CaptureHealth and the capture service's
// status are made of. Both engines fill it in (the still engine those it has).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"

namespace kavio {

struct CaptureStatistics {
    bool isCapturing = false;
    bool isPaused = false;
    std::vector<std::string> pauseReasons;
    std::vector<uint32_t> displays;
    int64_t captureCount = 0;          // rows stored since the last start
    int64_t duplicatesSkipped = 0;     // pictures appended to the video without a row
    // Cycles that stored nothing because every window shown was refused
    // (unverified: a browser window among them could not be vouched for).
    int64_t excludedCycles = 0;
    int64_t unverifiedCycles = 0;
    // Cycles that painted over refused windows and stored the rest.
    int64_t redactedCycles = 0;
    // Cycles (or pictures) left out: the windows or a current picture could
    // not be had to judge them.
    int64_t unjudgedCycles = 0;
    int64_t busyCycles = 0;            // ticks skipped while the previous task ran
    int64_t recognitionBacklog = 0;    // frames still without their text
    int64_t recognitionFailures = 0;
    int64_t recognitionFailuresInARow = 0;  // the latest recognitions, all failed
    // Pictures recognised whole (a display's first, a window switch, a
    // change almost everywhere, the periodic refresh, read back from a
    // segment) and in part (only what changed); the share of their
    // pixels that went to the recognizer, 0...1.
    int64_t recognizedWhole = 0;
    int64_t recognizedInPart = 0;
    double recognizedShare = 0;
    int64_t bytesWritten = 0;          // finished segments since the last start
    // Pictures lost since the last start: their video append or their
    // row failed. The latest ones in a row, and the last failure's text.
    int64_t storageFailures = 0;
    int64_t storageFailuresInARow = 0;
    std::string lastStorageError;
    double interval = 0;               // seconds, as the timer runs now
    std::optional<Date> lastCaptureTime;
};

}  // namespace kavio
