#pragma once
// One capture cycle of the recorder, on its capture thread. Every display's
// picture is judged window by window before anything else sees it:
//
// 1. The desktop's windows are read, then the pictures are taken once the
//    streams have told what the displays show after that read, then the
//    windows are read again. A list that cannot be read stores nothing; a
//    stack that changed in between is judged on both lists (every refused
//    window painted whole, wherever either list has it).
// 2. Each window is judged as if it were in front (WindowAdmission:
//    excluded applications and sites, password managers, private and
//    unverifiable browser windows). A refused window is painted over
//    wherever it shows on a display (Redaction.h).
// 3. A display whose windows were all refused stores nothing this cycle.
//    Otherwise its picture is appended to its segment (every picture goes
//    into the video), judged against its previous picture, and a new one
//    gets a Frame row named after that display's frontmost admitted
//    window, listing the admitted windows it shows; its text joins the
//    backlog.
//
// Thread-safety: run() is called by one thread at a time (the capture
// thread); the counters may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/DisplayStreams.h"
#include "kavio/capture/FrameDeduplicator.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/capture/WindowDiscoveryService.h"
#include "kavio/common/Date.h"
#include "kavio/models/Frame.h"
#include "kavio/recorder/StorageFailures.h"

namespace kavio {

class FrameStore;
class SegmentWriters;
class TextBacklog;

class CaptureCycle {
public:
    struct Parts {
        ScreenCaptureSource& source;
        DisplayStreams& streams;
        const WindowAdmission& admission;
        FrameStore& frames;
        TextBacklog& backlog;
        SegmentWriters& writers;
    };
    // What the engine hears of a cycle, on the capture thread.
    struct Listener {
        // A row was stored.
        std::function<void(const Frame&)> stored;
        // A row could not be stored (the database's error).
        std::function<void(const std::string& error)> rowFailed;
        // Nothing could be kept for long: capture must stop, with this message.
        std::function<void(const std::string& message)> mustStop;
        // Whether capture still runs (not paused or stopped): asked once the
        // pictures are taken, as a pause may have come while the cycle waited.
        std::function<bool()> running;
    };
    struct Options {
        std::chrono::milliseconds storageFailureLimit{30000};
        // How long a cycle waits for the streams to tell what the displays
        // show after the windows were read; a picture still older is left
        // out of the cycle.
        std::chrono::milliseconds pictureWait{500};
        // For streams that say nothing while nothing changes (PipeWire): the
        // time within which they deliver a change.
        std::chrono::milliseconds streamLatency{300};
    };

    CaptureCycle(Parts parts, Listener listener, Options options);

    // The rows carry the time the pictures were taken.
    void run();

    // Since the last reset (a start).
    void reset();
    // Cycles that stored nothing because every window shown was refused,
    // among them those where a browser window could not be vouched for.
    int64_t excludedCycles() const { return excluded_; }
    int64_t unverifiedCycles() const { return unverified_; }
    // Cycles that painted over at least one window.
    int64_t redactedCycles() const { return redacted_; }
    // Cycles or pictures left out because the windows or the pictures
    // could not be known well enough to judge them.
    int64_t unjudgedCycles() const { return unjudged_; }
    const StorageFailures& storageFailures() const { return storageFailures_; }
    FrameDeduplicator::Statistics duplicates() const { return duplicates_.statistics(); }

private:
    struct Judged;
    struct DisplayPlan;
    std::vector<DisplayStreams::Picture> freshPictures(std::chrono::steady_clock::time_point listedAt);
    DisplayPlan plan(const DisplayStreams::Picture& picture, const Judged& judged) const;
    void store(const DisplayStreams::Picture& picture, const DisplayPlan& plan, Date captureTime);
    void lost(const std::string& why);

    Parts parts_;
    Listener listener_;
    const Options options_;
    WindowDiscoveryService discovery_;
    // The recorder's duplicate test (difference threshold 0.08, pixel
    // difference threshold 10); its counts are the status's duplicates.
    FrameDeduplicator duplicates_{0.08f, 10};
    StorageFailures storageFailures_;
    // Per display, the picture last painted over and where: the same
    // picture with the same areas is not painted (and renewed) again.
    std::map<uint32_t, std::pair<uint64_t, std::vector<CaptureRect>>> painted_;
    std::atomic<int64_t> excluded_{0};
    std::atomic<int64_t> unverified_{0};
    std::atomic<int64_t> redacted_{0};
    std::atomic<int64_t> unjudged_{0};
};

}  // namespace kavio
