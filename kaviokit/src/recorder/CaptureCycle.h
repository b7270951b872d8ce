#pragma once
// One capture cycle of the recorder, on its capture thread. The desktop's
// windows are read once: the window in front decides whether the cycle may
// store anything (WindowAdmission) and names the rows, and every visible
// window goes into the rows' window list. Then each display's picture is
// appended to its segment (every picture goes into the video), judged
// against the display's previous picture, and a new one gets a Frame row
// whose text joins the backlog.
//
// Thread-safety: run() is called by one thread at a time (the capture
// thread); the counters may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavio/capture/FrameDeduplicator.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/capture/WindowDiscoveryService.h"
#include "kavio/common/Date.h"
#include "kavio/common/PixelBuffer.h"
#include "kavio/models/Frame.h"
#include "kavio/recorder/StorageFailures.h"

namespace kavio {

class FrameStore;
class ScreenCaptureSource;
class SegmentWriters;
class TextBacklog;

class CaptureCycle {
public:
    using Pictures = std::vector<std::pair<uint32_t, PixelBufferRef>>;

    struct Parts {
        ScreenCaptureSource& source;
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
    };

    CaptureCycle(Parts parts, Listener listener, std::chrono::milliseconds storageFailureLimit);

    void run(const Pictures& pictures, Date captureTime);

    // Since the last reset (a start).
    void reset();
    int64_t excludedCycles() const { return excluded_; }
    int64_t unverifiedCycles() const { return unverified_; }
    const StorageFailures& storageFailures() const { return storageFailures_; }
    FrameDeduplicator::Statistics duplicates() const { return duplicates_.statistics(); }
private:
    std::vector<VisibleWindow> visibleWindows(const std::vector<WindowDiscoveryService::CaptureWindow>& listed) const;
    void lost(const std::string& why);

    Parts parts_;
    Listener listener_;
    WindowDiscoveryService discovery_;
    // The recorder's duplicate test (difference threshold 0.08, pixel
    // difference threshold 10); its counts are the status's duplicates.
    FrameDeduplicator duplicates_{0.08f, 10};
    StorageFailures storageFailures_;
    std::atomic<int64_t> excluded_{0};
    std::atomic<int64_t> unverified_{0};
};

}  // namespace kavio
