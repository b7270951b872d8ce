#pragma once
// What a running recorder must not keep quiet about: pictures that cannot
// be stored (a read-only or broken disk or database: they are lost), text
// recognition that keeps failing (pictures stored without text), no frame
// stored for a long time although capture is not paused, every cycle
// excluded or unverified, and the disk running out. Fed the recorder's statistics now and then (every status
// tick); says which warnings hold now, so a status line, an event stream or
// the capture service's status can carry them.
//
// Not thread-safe: one caller feeds it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavio/recorder/ScreenCaptureEngine.h"

namespace kavio {

class CaptureHealth {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Pictures in a row whose video or row could not be written.
        int64_t storageFailures = 1;
        // Recognitions in a row that failed.
        int64_t recognitionFailures = 3;
        // Recording, not paused, and no frame stored for this long.
        std::chrono::seconds withoutFrames{10 * 60};
        // Every cycle excluded (or skipped as an unverified browser window) for this long.
        std::chrono::seconds allExcluded{5 * 60};
        // Free space below this (twice the floor at which capture pauses).
        uint64_t lowDiskSpace = 2 * ScreenCaptureEngine::Options{}.minimumFreeSpace;
    };

    struct Warning {
        std::string kind;  // "storageFailing", "recognitionFailing", "noFrames", "allExcluded", "lowDiskSpace"
        std::string text;  // one sentence, with the figures of now
        bool operator==(const Warning&) const = default;
    };

    CaptureHealth() : CaptureHealth(Limits{}) {}
    explicit CaptureHealth(Limits limits) : limits_(limits) {}

    // The warnings that hold at `now`; empty when none. `freeSpace`: bytes
    // free where the segments go, when known.
    std::vector<Warning> update(const ScreenCaptureEngine::Statistics& statistics, Clock::time_point now,
                                    std::optional<uint64_t> freeSpace);

private:
    Limits limits_;
    // Since when the recorder has been running unpaused without storing a
    // frame, and without taking any picture (stored or the same as the one
    // before), with the counts it had then.
    std::optional<Clock::time_point> framesQuietSince_;
    std::optional<Clock::time_point> picturesQuietSince_;
    int64_t framesThen_ = -1;
    int64_t picturesThen_ = -1;
    int64_t excludedThen_ = 0;
    int64_t unverifiedThen_ = 0;
};

}  // namespace kavio
