/*
 * Implements the capture engine. Public calls take a lifecycle mutex and hand over to Impl, whose
 * mutable state belongs to a serial queue reached through queue.sync and onQueue. Heavy work, such
 * as capture cycles, opening and finishing encoders and rotating segments, goes to a worker
 * through onWorker. A start sets up a stream and an encoder per display, then starts the capture
 * loop, segment rotation and housekeeping. A pause finishes the current segments; a resume opens
 * fresh ones on the worker and uses a generation number to notice a pause in between. A stop
 * drains workers and queue in turn, stops the streams and emits stopped only if capture was
 * running.
 */
#include "kavio/recorder/ScreenCaptureEngine.h"
#include "recorder/EngineImpl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "kavio/capture/CaptureError.h"
#include "kavio/capture/CaptureLog.h"
#include "kavio/capture/CapturePacing.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/CaptureStartup.h"
#include "kavio/capture/DisplayStreams.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/common/Log.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/FrameStore.h"
#include "recorder/CaptureCycle.h"
#include "recorder/CaptureLoop.h"
#include "recorder/QueueTimer.h"
#include "recorder/SegmentWriters.h"
#include "recorder/TextBacklog.h"

namespace kavio {
namespace {

constexpr Logger kLog(kAppSubsystem, "ScreenCaptureEngine");

// Formats with one decimal for log messages; for example, 2.0 gives "2.0".
std::string seconds(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

}  // namespace

const char* ScreenCaptureEngine::text(EventKind kind) {
    switch (kind) {
        case EventKind::started: return "started";
        case EventKind::paused: return "paused";
        case EventKind::resumed: return "resumed";
        case EventKind::segment: return "segment";
        case EventKind::stopped: return "stopped";
        case EventKind::error: return "error";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "";
}


// MARK: - the loop's hooks and the lifecycle (Impl)

void ScreenCaptureEngine::Impl::pacingChangedInterval(double value) {
    // Only the interval changes: the user's codec and segment length
    // stay for the segments made later.
    configuration.captureInterval = CaptureConfiguration::clampInterval(value);
    kLog.info("Capture interval adjusted to %ss by optimizer", seconds(configuration.captureInterval).c_str());
}

void ScreenCaptureEngine::Impl::tick() {
    // With no frame from any display there is nothing to capture, and the tick is not counted as
    // busy.
    if (streams->latestFrames().empty()) {
        captureLog().debug("performCapture: No frames available from %zu displays", streams->count());
        return;
    }
    // At most one cycle runs at a time. A tick that finds one in flight is dropped and counted in
    // busyCycles, not queued.
    if (cycleInFlight) {
        ++busyCycles;
        captureLog().info("performCapture: previous capture task still running, cycle skipped");
        return;
    }
    captureLog().debug("performCapture: Starting capture cycle");
    cycleInFlight = true;
    onWorker([this] {
        cycle->run();
        // The flag is cleared back on the queue, because only queue work reads or writes it.
        onQueue([this] { cycleInFlight = false; });
    });
}

void ScreenCaptureEngine::Impl::didPause(const std::string& reason) {
    // Rotation stops first, so no rotation is posted for segments that are about to be finished.
    rotationTimer.stop();
    kLog.info("Paused capture (reason: %s)", reason.c_str());
    emit(EventKind::paused, reason);
    // With false the encoders stay in the map while they are finished on the worker; on resume,
    // put replaces them with fresh ones.
    finishWriters(false);
}

void ScreenCaptureEngine::Impl::willResume(uint64_t generation) {
    const auto displays = streams->displays();
    onWorker([this, displays, generation] {
        std::map<uint32_t, SegmentWriters::Encoder> fresh;
        // The settings are read through queue.sync because configuration belongs to the queue, and
        // this code runs on the worker.
        const auto settings = queue.sync([&] { return configuration.encoderSettings(); });
        for (const auto& d : displays) {
            try {
                fresh[d.displayID] = writers->open(d, settings);
                kLog.info("Restarted video encoder for display %u", d.displayID);
            } catch (const std::exception& e) {
                // A display whose encoder fails to open gets no fresh encoder; the other displays
                // still resume.
                kLog.error("Failed to restart video encoder for display %u: %s", d.displayID, e.what());
            }
        }
        onQueue([this, fresh, generation] {
            for (const auto& [id, e] : fresh) writers->put(id, e);
            writers->refreshActive();
            // Paused (or stopped) again meanwhile: the fresh segments end at once.
            if (!finishResume(generation)) finishWriters(state() == State::stopped);
        });
    });
}

void ScreenCaptureEngine::Impl::didResume() {
    startRotation();
    kLog.info("Resumed capture");
    emit(EventKind::resumed);
}

void ScreenCaptureEngine::Impl::startRotation() {
    // The period is read from configuration each time the timer is armed, so a changed
    // chunkDuration takes effect from the next rotation.
    rotationTimer.start([this] { return work::durationOf(configuration.chunkDuration); },
                        [this] { onWorker([this] { writers->rotateDue(); }); });
}

void ScreenCaptureEngine::Impl::finishWriters(bool forget) {
    // The list is taken on the caller's thread, so the worker finishes this snapshot even if the
    // map changes afterwards.
    onWorker([list = writers->all(forget)] { SegmentWriters::finish(list); });
}

void ScreenCaptureEngine::Impl::segmentFinished(const SegmentWriters::Finished& f) {
    bytesWritten += f.bytes;
    // The backlog is told so it can read back the now finished segment's pictures.
    backlog.segmentFinished();
    emit(EventKind::segment, f.segmentId, f.frames, f.bytes);
}

void ScreenCaptureEngine::Impl::start(bool allDisplays) {
    // The check and the setup below are separate queue steps; the lifecycle mutex held by
    // startCapture keeps two starts from interleaving.
    if (queue.sync([&] { return state() != State::stopped; })) {
        kLog.info("Already capturing, ignoring duplicate start request");
        return;
    }
    queue.sync([&] { captureAllDisplays = allDisplays; });
    // Display preparation, stream setup and encoder opening run on the calling thread, outside the
    // queue.
    const auto displays = prepareCaptureStart(*deps.source, *deps.exclusionManager, allDisplays);
    const CaptureConfiguration config = queue.sync([&] { return configuration; });
    std::map<uint32_t, SegmentWriters::Encoder> made;
    try {
        // All streams are set up before any encoder opens, and a throw from either step undoes
        // both.
        for (const auto& d : displays) streams->setupStream(d, config);
        for (const auto& d : displays) {
            made[d.displayID] = writers->open(d, config.encoderSettings());
            kLog.info("Initialized video encoder for display %u", d.displayID);
        }
    } catch (...) {
        // Nothing of a failed start keeps running.
        std::vector<SegmentWriters::Encoder> list;
        // Encoders opened before the failure are finished directly here, since none of them
        // reached the map.
        for (auto& [id, e] : made) list.push_back(e);
        SegmentWriters::finish(list);
        for (auto id : streams->displayIds()) streams->stopStream(id);
        streams->removeAll();
        throw;
    }
    // A new start is the user's go: an earlier pause of theirs is over.
    pacing().resumeIfPausedFor(CapturePacing::userReason);
    cycle->reset();
    queue.sync([&] {
        for (const auto& [id, e] : made) writers->put(id, e);
        writers->refreshActive();
        captureCount = 0;
        bytesWritten = 0;
        cycleInFlight = false;
    });
    // The backlog holds only a weak pointer to the writers and counts every segment as inactive
    // once the writers are gone.
    backlog.start([weak = std::weak_ptr<SegmentWriters>(writers)](const std::string& id) {
        auto w = weak.lock();
        return w && w->isActive(id);
    });
    begin(config.captureInterval);
    queue.sync([&] {
        // Rotation starts only if begin left the engine capturing; a start into a pause leaves
        // rotation to didResume.
        if (state() == State::capturing) startRotation();
        armHousekeeping();
        std::string ids;
        for (auto id : streams->displayIds()) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        kLog.info("Started capture for %zu display(s): %s", streams->count(), ids.c_str());
        emit(EventKind::started, std::to_string(displays.size()));
        // A disk already below the floor pauses before the first cycle,
        // not at the first housekeeping tick.
        checkDiskSpace();
    });
}

void ScreenCaptureEngine::Impl::stop() {
    // running decides whether the loop, timers and writers are ended and whether stopped is
    // emitted; the drains below run in either case.
    const bool running = queue.sync([&] { return state() != State::stopped; });
    if (running) {
        end();
        queue.sync([&] {
            rotationTimer.stop();
            housekeepingTimer.stop();
            finishWriters(true);
        });
    }
    // The capture task in flight, its rows and the segment finalizing
    // end here (a failure may have stopped capture already; its work
    // still finishes).
    drainWorkers();
    queue.drain();
    // Workers, then the queue, then workers again, because each posts to the other: a cycle's end
    // posts to the queue, and queue work posts segment finishing to the worker.
    drainWorkers();
    // Streams stop only after the drains, so no cycle still in flight reads from a stopped stream.
    for (auto id : streams->displayIds()) streams->stopStream(id);
    backlog.stop();
    queue.sync([&] {
        streams->removeAll();
        // The map and then the active set are emptied, so the next start begins with no entries.
        writers->all(true);
        writers->refreshActive();
        kLog.info("Stopped capture (total: %lld captures)", static_cast<long long>(captureCount.load()));
    });
    // Emitted last, after all the work has drained.
    if (running) emit(EventKind::stopped);
}

void ScreenCaptureEngine::Impl::pause(const std::optional<std::string>& reason) {
    pauseFor(reason);
    // Draining lets work that the pause posted to the worker, such as finishing segments, complete
    // before pauseCapture returns.
    drainWorkers();
}

void ScreenCaptureEngine::Impl::resume() {
    // A false result means the pause is still held or there was nothing to resume. The remaining
    // reasons are logged only while the engine stays paused.
    if (!resumeForUser()) {
        auto reasons = pacing().activeReasons();
        if (isPaused() && !reasons.empty()) {
            std::string list;
            for (const auto& r : reasons) list += (list.empty() ? "" : ", ") + r;
            kLog.info("Still paused (reasons: %s)", list.c_str());
        }
        return;
    }
    // The new segments are open once the capture thread got to them.
    drainWorkers();
    // The queue drains after the workers because willResume puts the new encoders in from the
    // queue.
    queue.drain();
}

// MARK: - public operations

ScreenCaptureEngine::ScreenCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies)
    : ScreenCaptureEngine(std::move(configuration), std::move(dependencies), Options{}) {}

ScreenCaptureEngine::ScreenCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies,
                                         Options options)
    : impl_(std::make_shared<Impl>(std::move(configuration), std::move(dependencies), options)) {
    // The stream-stopped handler holds only a weak pointer, so a stream stopping after Impl is
    // gone does nothing.
    std::weak_ptr<Impl> weak = impl_;
    impl_->streams->setStreamStoppedHandler([weak](uint32_t displayId, const Error& error) {
        if (auto self = weak.lock()) self->streamStopped(displayId, error);
    });
}

ScreenCaptureEngine::~ScreenCaptureEngine() {
    // Capture is stopped, with its drains, before Impl shuts down.
    stopCapture();
    impl_->shutDown();
}

bool ScreenCaptureEngine::isCapturing() const { return impl_->isCapturing(); }
bool ScreenCaptureEngine::isPaused() const { return impl_->isPaused(); }
int64_t ScreenCaptureEngine::captureCount() const { return impl_->captureCount; }

std::optional<Date> ScreenCaptureEngine::lastCaptureTime() const {
    std::lock_guard lk(impl_->lastCaptureMutex);
    return impl_->lastCaptureTime;
}

CaptureConfiguration ScreenCaptureEngine::configuration() const {
    return impl_->queue.sync([&] { return impl_->configuration; });
}

ScreenCaptureEngine::Statistics ScreenCaptureEngine::statistics() const {
    auto& s = *impl_;
    Statistics out;
    out.isCapturing = s.isCapturing();
    out.isPaused = s.isPaused();
    // Each field is read on its own; no single lock holds the whole snapshot together.
    out.pauseReasons = s.pacing().activeReasons();
    out.displays = s.streams->displayIds();
    out.captureCount = s.captureCount;
    out.duplicatesSkipped = s.cycle->duplicates().skipped;
    out.excludedCycles = s.cycle->excludedCycles();
    out.unverifiedCycles = s.cycle->unverifiedCycles();
    out.redactedCycles = s.cycle->redactedCycles();
    out.unjudgedCycles = s.cycle->unjudgedCycles();
    out.busyCycles = s.busyCycles;
    try {
        out.recognitionBacklog = s.deps.frameStore->awaitingTextCount();
    } catch (...) {
        // -1 marks a backlog count that could not be read.
        out.recognitionBacklog = -1;
    }
    out.recognitionFailures = s.backlog.failures();
    const auto recognized = s.backlog.counts();
    out.recognizedWhole = recognized.whole;
    out.recognizedInPart = recognized.inPart;
    out.recognizedShare = recognized.share;
    out.recognitionFailuresInARow = s.backlog.failuresInARow();
    out.bytesWritten = s.bytesWritten;
    const auto& failures = s.cycle->storageFailures();
    out.storageFailures = failures.total();
    out.storageFailuresInARow = failures.inARow();
    out.lastStorageError = failures.lastError();
    out.interval = s.currentInterval();
    out.lastCaptureTime = lastCaptureTime();
    return out;
}

void ScreenCaptureEngine::startCapture(bool allDisplays) {
    std::lock_guard life(impl_->lifecycle);
    impl_->start(allDisplays);
}

void ScreenCaptureEngine::stopCapture() {
    std::lock_guard life(impl_->lifecycle);
    impl_->stop();
}

void ScreenCaptureEngine::pauseCapture(const std::optional<std::string>& reason) {
    std::lock_guard life(impl_->lifecycle);
    impl_->pause(reason);
}

void ScreenCaptureEngine::resumeCapture() {
    std::lock_guard life(impl_->lifecycle);
    impl_->resume();
}

void ScreenCaptureEngine::updateConfiguration(const CaptureConfiguration& configuration) {
    auto& s = *impl_;
    s.queue.sync([&] {
        s.configuration = configuration;
        // The timer restarts in the same queue step, so the new interval applies at once.
        s.restartTimer();
        kLog.info("Configuration updated (interval: %ss)", seconds(configuration.captureInterval).c_str());
    });
    // The pacing base interval is set after the queue step, not inside it.
    s.pacing().setBaseInterval(configuration.captureInterval);
}

void ScreenCaptureEngine::setFrameStoredHandler(FrameStoredHandler handler) {
    // Replaced on the queue, so the change falls between queue tasks.
    impl_->onQueue([s = impl_.get(), handler = std::move(handler)] { s->onFrameStored = handler; });
}

void ScreenCaptureEngine::setEventHandler(EventHandler handler) {
    std::lock_guard lk(impl_->handlerMutex);
    impl_->onEvent = std::move(handler);
}

bool ScreenCaptureEngine::waitForRecognition(std::chrono::milliseconds timeout) {
    // Waits until the text backlog is idle or the timeout passes, and returns the backlog's
    // answer.
    return impl_->backlog.waitUntilIdle(timeout);
}

}  // namespace kavio
