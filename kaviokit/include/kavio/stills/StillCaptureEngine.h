#pragma once
// The capture service's engine: instead of video it stores HEIC still
// images. In window mode (the service's: CaptureConfiguration::stills) every
// capture interval lists up to 20 capturable windows, drops the excluded
// ones (excluded applications and domains, password managers, private
// browser windows), takes a screenshot of each remaining window and stores
// it as one still with one Capture record when it differs from that
// window's previous screenshot (8 x 8 hash). Browser windows that cannot
// be vouched for (WindowAdmission) are left out as the recorder leaves
// them out. In display mode it stores one
// still per display whose latest stream picture changed, unless the window
// in front is excluded. Pacing (interval, lock, sleep, full-screen video,
// heat, the user's pause) comes from its own OptimizationCoordinator, which
// leaves out the idle check.
//
// Files: StorageManager::pathForWindowStill / pathForDisplayStill (the
// still's id in the name), written atomically without ever replacing a file;
// the record is inserted after the file is in place, and a record that
// cannot be inserted takes its file away again. Its log lines go under
// "ScreenCaptureEngine", the name the service's log readers know.
//
// How work runs (the recorder's shell, CaptureLoop, with only the cycle its own):
// - State lives on the serial queue "com.kavio.ScreenCaptureEngine", which
//   also runs the capture timer.
// - Cycles and stills run on the engine's own worker threads (screenshots,
//   encoding, files, records) at a lower priority (nice 10), so neither
//   the queue nor the rest of the process waits for them. A tick
//   starts a new window cycle while an earlier one still runs, up to
//   Options::maximumCyclesInFlight; further ticks are skipped (counted).
// - stopCapture waits for every cycle and still in flight: none is cut off.
//
// Thread-safety: every operation may be called from any thread except the
// engine's queue and workers (handlers must not call back in). Handlers are
// called on the engine's queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/recorder/CaptureStatistics.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/capture/WindowDiscoveryService.h"
#include "kavio/common/Date.h"
#include "kavio/models/Capture.h"

namespace kavio {

class CaptureStore;
class ExclusionManager;
class OptimizationCoordinator;
class ScreenCaptureSource;
class StorageManager;

class StillCaptureEngine {
public:
    struct Dependencies {
        std::shared_ptr<ScreenCaptureSource> source;
        // A fresh one per engine; it is started and stopped with capture.
        std::shared_ptr<OptimizationCoordinator> pacing;
        ExclusionManager* exclusionManager = nullptr;
        StorageManager* storage = nullptr;
        CaptureStore* captureStore = nullptr;
        // A browser window's address and private state, and what to do with
        // one that cannot be vouched for: as the recorder's (WindowAdmission).
        WindowAdmission::ReadBrowserPage readBrowserPage;
        WindowAdmission::ReadPolicy unverifiedBrowserWindows;
        WindowDiscoveryService::Options windowDiscovery;
    };

    struct Options {
        // Stills screenshot, encoded and stored at the same time.
        int workerThreads = 2;
        int maximumCyclesInFlight = 2;
        // Stills lost this long in a row (a read-only or full disk, a
        // database that refuses records) end capture (see StorageFailures).
        std::chrono::milliseconds storageFailureLimit{30000};
    };

    // A stored still, or the text of the error that kept a display's still
    // from being stored (window stills report success only).
    using CaptureResult = std::variant<Capture, std::string>;
    using CompletionHandler = std::function<void(const CaptureResult&)>;
    // Every pause and resume carried out: (paused, reason); a pause the
    // caller asked for without a reason comes with none.
    using PauseStateHandler = std::function<void(bool paused, const std::optional<std::string>& reason)>;
    // Capture cannot go on: the X display went away, or no still could be
    // stored for long. Called once per start, with one sentence; the owner
    // stops the engine (stopCapture, not from the handler).
    using FailureHandler = std::function<void(const std::string& message)>;

    StillCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies);
    StillCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies, Options options);
    ~StillCaptureEngine();  // stops
    StillCaptureEngine(const StillCaptureEngine&) = delete;
    StillCaptureEngine& operator=(const StillCaptureEngine&) = delete;

    void setCompletionHandler(CompletionHandler handler);
    void setPauseStateHandler(PauseStateHandler handler);
    void setFailureHandler(FailureHandler handler);

    // Throws CaptureError (permissionDenied, noDisplayFound), an error when
    // the exclusion rules cannot be read (capture would store what the user
    // excluded), or the source's error when a stream cannot start; nothing
    // of a failed start keeps running. A start while capturing does nothing.
    void startCapture(bool allDisplays);
    // Stops pacing, the timer and the streams, and returns once every
    // cycle and still in flight is done. Never throws.
    void stopCapture();
    // True when capture was running and is paused now. Without a reason it
    // is the user's pause: pacing keeps it as a reason of its own, so a
    // system resume (an unlock, say) does not end it.
    bool pauseCapture(const std::optional<std::string>& reason = std::nullopt);
    // Ends the user's pause; true when capture runs again. False when it
    // was not paused, or still is for another reason (see pauseReasons).
    bool resumeCapture();
    // Replaces the configuration (the timer restarts with its interval) and
    // gives its interval to pacing as the new base.
    void updateConfiguration(const CaptureConfiguration& configuration);

    bool isCapturing() const;
    bool isPaused() const;
    int64_t captureCount() const;        // stills stored since the last start
    int64_t excludedCount() const;       // cycles with nothing left to capture
    int64_t skippedTicks() const;        // ticks skipped while cycles were in flight
    std::optional<Date> lastCaptureTime() const;
    CaptureConfiguration configuration() const;
    std::vector<std::string> pauseReasons() const;
    OptimizationCoordinator& pacing() const;
    // The figures CaptureHealth judges, as the recorder's: stills stored,
    // screenshots unchanged since the last still (duplicatesSkipped), cycles
    // with nothing left to capture (excluded or unverified) and stills lost.
    CaptureStatistics statistics() const;

    // Waits until no cycle and no still is in flight.
    void waitUntilIdle();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
