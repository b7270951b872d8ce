#include "kavio/recorder/ScreenCaptureEngine.h"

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
    return "";
}

class ScreenCaptureEngine::Impl : public CaptureLoop {
public:
    Impl(CaptureConfiguration c, Dependencies d, Options o)
        : CaptureLoop({"com.kavio.ScreenCaptureEngine", 1, false}, d.pacing),
          deps(std::move(d)),
          options(o),
          configuration(std::move(c)),
          admission(*deps.exclusionManager, deps.readBrowserPage, deps.unverifiedBrowserWindows),
          backlog(*deps.frameStore, deps.frameExtractor, deps.recognizeText, deps.ocrEngine,
                  o.recognitionBacklogPerDisplay),
          rotationTimer(queue),
          housekeepingTimer(queue) {
        streams = DisplayStreams::make(*deps.source, queue, sampleBufferQueue);
        writers = std::make_shared<SegmentWriters>(*deps.storage, *deps.videoChunkStore,
                                                   [this](const SegmentWriters::Finished& f) { segmentFinished(f); });
        cycle = std::make_unique<CaptureCycle>(
            CaptureCycle::Parts{*deps.source, admission, *deps.frameStore, backlog, *writers},
            CaptureCycle::Listener{
                [this](const Frame& frame) {
                    onQueue([this, frame] {
                        ++captureCount;
                        {
                            std::lock_guard lk(lastCaptureMutex);
                            lastCaptureTime = now();
                        }
                        if (onFrameStored) onFrameStored(FrameStoredResult(frame));
                    });
                },
                [this](const std::string& error) {
                    FrameStoredHandler handler;
                    queue.sync([&] { handler = onFrameStored; });
                    if (handler) handler(FrameStoredResult(error));
                },
                [this](const std::string& message) { onQueue([this, message] { fail(message); }); }},
            o.storageFailureLimit);
    }

    ~Impl() override { backlog.stop(); }

    const Dependencies deps;
    const Options options;
    std::shared_ptr<DisplayStreams> streams;

    // Queue only.
    CaptureConfiguration configuration;
    bool captureAllDisplays = true;
    bool cycleInFlight = false;
    // Displays whose stream is being set up on the capture thread: two
    // streams stopping at once must not set one display up twice.
    std::set<uint32_t> adding;
    FrameStoredHandler onFrameStored;

    mutable std::mutex handlerMutex;
    EventHandler onEvent;

    const WindowAdmission admission;
    TextBacklog backlog;
    std::shared_ptr<SegmentWriters> writers;
    std::unique_ptr<CaptureCycle> cycle;
    QueueTimer rotationTimer;
    QueueTimer housekeepingTimer;

    // Readable from any thread.
    std::atomic<int64_t> captureCount{0};
    std::atomic<int64_t> busyCycles{0};
    std::atomic<int64_t> bytesWritten{0};
    mutable std::mutex lastCaptureMutex;
    std::optional<Date> lastCaptureTime;

    void emit(EventKind kind, std::string text = {}, int64_t frames = 0, int64_t bytes = 0) {
        EventHandler h;
        {
            std::lock_guard lk(handlerMutex);
            h = onEvent;
        }
        if (h) h(Event{kind, std::move(text), frames, bytes});
    }

    // MARK: the loop's hooks (queue)

    double interval() const override { return configuration.captureInterval; }

    void pacingChangedInterval(double value) override {
        // Only the interval changes: the user's codec and segment length
        // stay for the segments made later.
        configuration.captureInterval = CaptureConfiguration::clampInterval(value);
        kLog.info("Capture interval adjusted to %ss by optimizer", seconds(configuration.captureInterval).c_str());
    }

    void tick() override {
        auto frames = streams->latestFrames();
        if (frames.empty()) {
            captureLog().debug("performCapture: No frames available from %zu displays", streams->count());
            return;
        }
        if (cycleInFlight) {
            ++busyCycles;
            captureLog().info("performCapture: previous capture task still running, cycle skipped");
            return;
        }
        captureLog().debug("performCapture: Starting capture cycle");
        cycleInFlight = true;
        onWorker([this, frames = std::move(frames), at = now()] {
            cycle->run(frames, at);
            onQueue([this] { cycleInFlight = false; });
        });
    }

    void didPause(const std::string& reason) override {
        rotationTimer.stop();
        kLog.info("Paused capture (reason: %s)", reason.c_str());
        emit(EventKind::paused, reason);
        finishWriters(false);
    }

    void willResume(uint64_t generation) override {
        const auto displays = streams->displays();
        onWorker([this, displays, generation] {
            std::map<uint32_t, SegmentWriters::Encoder> fresh;
            const auto settings = queue.sync([&] { return configuration.encoderSettings(); });
            for (const auto& d : displays) {
                try {
                    fresh[d.displayID] = writers->open(d, settings);
                    kLog.info("Restarted video encoder for display %u", d.displayID);
                } catch (const std::exception& e) {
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

    void didResume() override {
        startRotation();
        kLog.info("Resumed capture");
        emit(EventKind::resumed);
    }

    // MARK: segments

    void startRotation() {
        rotationTimer.start([this] { return work::durationOf(configuration.chunkDuration); },
                            [this] { onWorker([this] { writers->rotateDue(); }); });
    }

    // Finalizes every segment on the capture thread; with `forget` the
    // encoders go too.
    void finishWriters(bool forget) {
        onWorker([list = writers->all(forget)] { SegmentWriters::finish(list); });
    }

    // A segment was finished (the thread that finished it).
    void segmentFinished(const SegmentWriters::Finished& f) {
        bytesWritten += f.bytes;
        backlog.segmentFinished();
        emit(EventKind::segment, f.segmentId, f.frames, f.bytes);
    }

    // MARK: displays and disk (queue)

    void armHousekeeping() {
        housekeepingTimer.start([this] { return std::chrono::steady_clock::duration(options.housekeepingInterval); },
                                [this] {
                                    checkDiskSpace();
                                    if (state() == State::capturing && captureAllDisplays) checkDisplays();
                                });
    }

    void checkDiskSpace() {
        const uint64_t free = deps.storage->availableDiskSpace();
        auto& pacing = this->pacing();
        auto reasons = pacing.activeReasons();
        const bool pausedForDisk =
            std::count(reasons.begin(), reasons.end(), CapturePacing::lowDiskSpaceReason) > 0;
        if (!pausedForDisk && free < options.minimumFreeSpace) {
            kLog.info("Only %llu MB free on the history's disk, pausing",
                      static_cast<unsigned long long>(free / 1000000));
            pacing.pause(CapturePacing::lowDiskSpaceReason);
            pauseNow(CapturePacing::lowDiskSpaceReason);
        } else if (pausedForDisk && free >= options.minimumFreeSpace + options.minimumFreeSpace / 4) {
            kLog.info("Disk space is back (%llu MB free)", static_cast<unsigned long long>(free / 1000000));
            pacing.resumeIfPausedFor(CapturePacing::lowDiskSpaceReason);
            if (pacing.activeReasons().empty()) resumeNow();
        }
    }

    void checkDisplays() {
        std::vector<CaptureDisplay> present;
        try {
            present = deps.source->displays();
        } catch (const std::exception&) {
            return;  // a lost connection is reported by the streams
        }
        const auto current = streams->displays();
        for (const auto& d : present) {
            const bool known = std::any_of(current.begin(), current.end(),
                                           [&](const CaptureDisplay& c) { return c.displayID == d.displayID; });
            // A known display that changed its size is set up again when its stream reports it.
            if (known || adding.count(d.displayID)) continue;
            addDisplay(d);
        }
        for (const auto& c : current) {
            const bool stillThere = std::any_of(present.begin(), present.end(),
                                                [&](const CaptureDisplay& d) { return d.displayID == c.displayID; });
            if (!stillThere) removeDisplay(c.displayID, "display removed");
        }
    }

    void addDisplay(const CaptureDisplay& display) {
        adding.insert(display.displayID);
        onWorker([this, display] {
            try {
                // A display whose stream is already there gets no second segment.
                if (streams->setupStream(display, queue.sync([&] { return configuration; }))) {
                    auto encoder = writers->open(display, queue.sync([&] { return configuration.encoderSettings(); }));
                    onQueue([this, display, encoder] {
                        writers->put(display.displayID, encoder);
                        if (state() == State::stopped) {
                            finishWriters(true);
                            return;
                        }
                        writers->refreshActive();
                        if (state() == State::paused) finishWriters(false);
                        kLog.info("Added display %u (%dx%d)", display.displayID, display.width, display.height);
                    });
                }
            } catch (const std::exception& e) {
                kLog.error("Failed to set up display %u: %s", display.displayID, e.what());
                streams->stopStream(display.displayID);
            }
            onQueue([this, id = display.displayID] { adding.erase(id); });
        });
    }

    void removeDisplay(uint32_t displayId, const std::string& why) {
        auto encoder = writers->take(displayId);
        kLog.info("Display %u gone (%s), its segment is finalized", displayId, why.c_str());
        backlog.forgetDisplay(displayId);
        onWorker([this, encoder, displayId] {
            if (encoder) SegmentWriters::finish({encoder});
            streams->stopStream(displayId);
        });
    }

    // A stream stopped on its own (stream thread).
    void streamStopped(uint32_t displayId, const Error& error) {
        const auto* sourceError = dynamic_cast<const CaptureSourceError*>(&error);
        const bool connectionLost = sourceError && sourceError->kind() == CaptureSourceError::Kind::connectionLost;
        onQueue([this, displayId, connectionLost, message = std::string(error.what())] {
            if (state() == State::stopped) return;
            if (connectionLost) {
                fail("The X display went away (" + message + "); capture stopped");
                return;
            }
            removeDisplay(displayId, message);
            // Set up again with its new size, when it is still there.
            if (captureAllDisplays) checkDisplays();
        });
    }

    // Stops capture from inside (the display is gone, nothing can be
    // stored): every segment is finalized, then the caller hears "error"
    // and "stopped".
    void fail(const std::string& message) {
        if (state() == State::stopped) return;
        kLog.error("%s", message.c_str());
        rotationTimer.stop();
        housekeepingTimer.stop();
        stopHere();
        pacing().stop();
        finishWriters(true);
        emit(EventKind::error, message);
        onWorker([this] {
            for (auto id : streams->displayIds()) streams->stopStream(id);
            backlog.stop();
            onQueue([this] {
                kLog.info("Stopped capture (total: %lld captures)", static_cast<long long>(captureCount.load()));
                emit(EventKind::stopped);
            });
        });
    }

    // MARK: public operations' parts, under `lifecycle`

    void start(bool allDisplays) {
        if (queue.sync([&] { return state() != State::stopped; })) {
            kLog.info("Already capturing, ignoring duplicate start request");
            return;
        }
        queue.sync([&] { captureAllDisplays = allDisplays; });
        const auto displays = prepareCaptureStart(*deps.source, *deps.exclusionManager, allDisplays);
        const CaptureConfiguration config = queue.sync([&] { return configuration; });
        std::map<uint32_t, SegmentWriters::Encoder> made;
        try {
            for (const auto& d : displays) streams->setupStream(d, config);
            for (const auto& d : displays) {
                made[d.displayID] = writers->open(d, config.encoderSettings());
                kLog.info("Initialized video encoder for display %u", d.displayID);
            }
        } catch (...) {
            // Nothing of a failed start keeps running.
            std::vector<SegmentWriters::Encoder> list;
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
        backlog.start([weak = std::weak_ptr<SegmentWriters>(writers)](const std::string& id) {
            auto w = weak.lock();
            return w && w->isActive(id);
        });
        begin(config.captureInterval);
        queue.sync([&] {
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

    void stop() {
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
        drainWorkers();
        for (auto id : streams->displayIds()) streams->stopStream(id);
        backlog.stop();
        queue.sync([&] {
            streams->removeAll();
            writers->all(true);
            writers->refreshActive();
            kLog.info("Stopped capture (total: %lld captures)", static_cast<long long>(captureCount.load()));
        });
        if (running) emit(EventKind::stopped);
    }

    void pause(const std::optional<std::string>& reason) {
        pauseFor(reason);
        drainWorkers();
    }

    void resume() {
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
        queue.drain();
    }

    using CaptureLoop::drainWorkers;
    using CaptureLoop::onQueue;
    using CaptureLoop::restartTimer;
};

// MARK: - public operations

ScreenCaptureEngine::ScreenCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies)
    : ScreenCaptureEngine(std::move(configuration), std::move(dependencies), Options{}) {}

ScreenCaptureEngine::ScreenCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies,
                                         Options options)
    : impl_(std::make_shared<Impl>(std::move(configuration), std::move(dependencies), options)) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->streams->setStreamStoppedHandler([weak](uint32_t displayId, const Error& error) {
        if (auto self = weak.lock()) self->streamStopped(displayId, error);
    });
}

ScreenCaptureEngine::~ScreenCaptureEngine() {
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
    out.pauseReasons = s.pacing().activeReasons();
    out.displays = s.streams->displayIds();
    out.captureCount = s.captureCount;
    out.duplicatesSkipped = s.cycle->duplicates().skipped;
    out.excludedCycles = s.cycle->excludedCycles();
    out.unverifiedCycles = s.cycle->unverifiedCycles();
    out.busyCycles = s.busyCycles;
    try {
        out.recognitionBacklog = s.deps.frameStore->awaitingTextCount();
    } catch (...) {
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
        s.restartTimer();
        kLog.info("Configuration updated (interval: %ss)", seconds(configuration.captureInterval).c_str());
    });
    s.pacing().setBaseInterval(configuration.captureInterval);
}

void ScreenCaptureEngine::setFrameStoredHandler(FrameStoredHandler handler) {
    impl_->onQueue([s = impl_.get(), handler = std::move(handler)] { s->onFrameStored = handler; });
}

void ScreenCaptureEngine::setEventHandler(EventHandler handler) {
    std::lock_guard lk(impl_->handlerMutex);
    impl_->onEvent = std::move(handler);
}

bool ScreenCaptureEngine::waitForRecognition(std::chrono::milliseconds timeout) {
    return impl_->backlog.waitUntilIdle(timeout);
}

}  // namespace kavio
