#pragma once
// The recorder's engine inside: its parts and the work that joins them.
// ScreenCaptureEngine.cpp holds the loop's hooks and the lifecycle,
// EngineDisplays.cpp the displays that come and go and the disk.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kavio/capture/DisplayStreams.h"
#include "kavio/capture/WindowAdmission.h"
#include "kavio/recorder/ScreenCaptureEngine.h"
#include "recorder/CaptureCycle.h"
#include "recorder/CaptureLoop.h"
#include "recorder/QueueTimer.h"
#include "recorder/SegmentWriters.h"
#include "recorder/TextBacklog.h"

namespace kavio {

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
            CaptureCycle::Parts{*deps.source, *streams, admission, *deps.frameStore, backlog, *writers},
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
                [this](const std::string& message) { onQueue([this, message] { fail(message); }); },
                [this] { return isCapturing() && !isPaused(); }},
            CaptureCycle::Options{o.storageFailureLimit});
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

    void pacingChangedInterval(double value) override;

    void tick() override;

    void didPause(const std::string& reason) override;

    void willResume(uint64_t generation) override;

    void didResume() override;

    // MARK: segments

    void startRotation();

    // Finalizes every segment on the capture thread; with `forget` the
    // encoders go too.
    void finishWriters(bool forget);

    // A segment was finished (the thread that finished it).
    void segmentFinished(const SegmentWriters::Finished& f);

    // MARK: displays and disk (queue)
    void armHousekeeping();
    void checkDiskSpace();
    void checkDisplays();
    void addDisplay(const CaptureDisplay& display);
    void removeDisplay(uint32_t displayId, const std::string& why);
    // A stream stopped on its own (stream thread).
    void streamStopped(uint32_t displayId, const Error& error);
    // Stops capture from inside (the display is gone, nothing can be
    // stored): every segment is finalized, then the caller hears "error"
    // and "stopped".
    void fail(const std::string& message);

    // MARK: public operations' parts, under `lifecycle`

    void start(bool allDisplays);

    void stop();

    void pause(const std::optional<std::string>& reason);

    void resume();

    using CaptureLoop::drainWorkers;
    using CaptureLoop::onQueue;
    using CaptureLoop::restartTimer;
};

}  // namespace kavio
