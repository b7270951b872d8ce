#include "kavio/stills/StillCaptureEngine.h"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/Work.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/capture/CaptureError.h"
#include "kavio/capture/CaptureStartup.h"
#include "kavio/capture/DisplayStreams.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Decimal.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/Log.h"
#include "kavio/common/SerialQueue.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"

namespace kavio {
namespace {

void say(const std::string& text) { printLine("[ScreenCaptureEngine] " + text); }

constexpr Logger kLog(kKitSubsystem, "StillCaptureEngine");

}  // namespace

struct StillCaptureEngine::Impl : std::enable_shared_from_this<Impl> {
    Impl(CaptureConfiguration c, Dependencies d, Options o)
        : deps(std::move(d)),
          options(o),
          workers(static_cast<size_t>(std::max(1, o.workerThreads))),
          configuration(std::move(c)),
          captureTimer(work::strandOf(engineQueue)),
          windowDiscovery(*deps.source, deps.windowDiscovery),
          admission(*deps.exclusionManager, deps.readBrowserPage, deps.unverifiedBrowserWindows) {
        streams = DisplayStreams::make(*deps.source, engineQueue, sampleBufferQueue);
        // The exclusion rules ask the browsers' table whether a window is private.
        deps.exclusionManager->setPrivateWindowChecker(&BrowserURLExtractor::isPrivateWindow);
    }

    const Dependencies deps;
    const Options options;
    SerialQueue engineQueue{"com.kavio.ScreenCaptureEngine"};
    SerialQueue sampleBufferQueue{"com.kavio.ScreenCaptureEngine.sampleBuffer"};
    boost::asio::thread_pool workers;
    std::shared_ptr<DisplayStreams> streams;

    // Queue only.
    CaptureConfiguration configuration;
    bool capturing = false;
    bool paused = false;
    bool captureAllDisplays = true;
    boost::asio::steady_timer captureTimer;
    uint64_t timerGeneration = 0;
    CompletionHandler onCaptureCompleted;
    PauseStateHandler onPauseStateChanged;

    // Readable from any thread.
    std::atomic<bool> capturingFlag{false};
    std::atomic<bool> pausedFlag{false};
    std::atomic<int64_t> captureCount{0};
    std::atomic<int64_t> excludedCount{0};
    std::atomic<int64_t> skippedTicks{0};
    mutable std::mutex lastCaptureMutex;
    std::optional<Date> lastCaptureTime;

    // Cycles and stills in flight.
    std::mutex flightMutex;
    std::condition_variable flightDone;
    int cyclesInFlight = 0;
    int stillsInFlight = 0;

    WindowDiscoveryService windowDiscovery;
    const WindowAdmission admission;
    std::atomic<int64_t> unverifiedWindows{0};
    // start, stop, pause, resume and updateConfiguration, one at a time.
    std::mutex lifecycle;

    void onQueue(std::function<void(Impl&)> job) {
        engineQueue.async([weak = weak_from_this(), job = std::move(job)] {
            if (auto self = weak.lock()) job(*self);
        });
    }
    void onWorker(std::function<void(Impl&)> job) {
        boost::asio::post(workers, [weak = weak_from_this(), job = std::move(job)] {
            // Screenshots and encoding yield to everything else on the
            // machine (a front end waiting for a reply among it): nothing
            // waits for a still. The encoder's own threads inherit it.
            work::lowerThreadPriority();
            if (auto self = weak.lock()) job(*self);
        });
    }

    void setCapturing(bool c, bool p) {
        capturing = c;
        paused = p;
        capturingFlag = c;
        pausedFlag = p;
    }

    // MARK: timer (queue)

    void startCaptureTimer() {
        const uint64_t generation = ++timerGeneration;
        const double period = configuration.captureInterval;
        armTimer(generation, std::chrono::steady_clock::now() + work::durationOf(period));
        say("Started capture timer (interval: " + shortestDecimal(period) + "s, mode: " +
            std::string(toString(configuration.captureMode)) + ")");
    }
    void stopCaptureTimer() {
        ++timerGeneration;
        captureTimer.cancel();
    }
    void armTimer(uint64_t generation, std::chrono::steady_clock::time_point at) {
        captureTimer.expires_at(at);
        captureTimer.async_wait([weak = weak_from_this(), generation, at](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->timerGeneration != generation) return;
            self->tick();
            if (self->timerGeneration != generation) return;
            // A late tick does not make up for lost ones in a burst.
            auto next = at + work::durationOf(self->configuration.captureInterval);
            if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
            self->armTimer(generation, next);
        });
    }

    void tick() {
        if (configuration.captureMode == CaptureMode::display) {
            displayCycle();
            return;
        }
        if (!capturing || paused) return;
        {
            std::lock_guard lk(flightMutex);
            if (cyclesInFlight >= options.maximumCyclesInFlight) {
                ++skippedTicks;
                kLog.info("Window cycle skipped: %d cycles still in flight", cyclesInFlight);
                return;
            }
            ++cyclesInFlight;
        }
        onWorker([configuration = configuration](Impl& s) { s.windowCycle(configuration); });
    }

    // MARK: flight accounting (any thread)

    void beginStill() {
        std::lock_guard lk(flightMutex);
        ++stillsInFlight;
    }
    void endStill() {
        std::lock_guard lk(flightMutex);
        --stillsInFlight;
        flightDone.notify_all();
    }
    void endCycle() {
        std::lock_guard lk(flightMutex);
        --cyclesInFlight;
        flightDone.notify_all();
    }
    void waitUntilIdle() {
        std::unique_lock lk(flightMutex);
        flightDone.wait(lk, [&] { return cyclesInFlight == 0 && stillsInFlight == 0; });
    }

    // MARK: window cycle (worker)

    struct Cycle {
        std::string sessionId;
        Date timestamp;
        CaptureConfiguration configuration;
        std::atomic<size_t> remaining{0};
    };

    void windowCycle(const CaptureConfiguration& config) {
        std::vector<WindowDiscoveryService::CaptureWindow> windows;
        try {
            windows = windowDiscovery.getCapturableWindows();
        } catch (const std::exception& e) {
            say(std::string("Window capture failed: ") + e.what());
            endCycle();
            return;
        }
        if (windows.empty()) {
            say("No capturable windows found");
            endCycle();
            return;
        }
        // Each window kept with the address it was judged by, which its record keeps.
        std::vector<std::pair<WindowDiscoveryService::CaptureWindow, std::optional<std::string>>> remaining;
        for (auto& w : windows) {
            auto verdict = admission.check(w.bundleIdentifier, w.processId, w.title);
            if (verdict.kind == WindowAdmission::Verdict::Kind::unverified) {
                if (++unverifiedWindows % 10 == 1)
                    say("Skipping window (unverified browser window): " + w.appName + ": " + verdict.reason);
            }
            if (!verdict.admitted()) continue;
            remaining.emplace_back(std::move(w), std::move(verdict.url));
        }
        if (remaining.empty()) {
            onQueue([](Impl& q) { ++q.excludedCount; });
            endCycle();
            return;
        }
        std::set<uint32_t> ids;
        for (const auto& [w, url] : remaining) ids.insert(w.windowId);
        deps.pacing->pruneStaleWindowHashes(ids);

        auto cycle = std::make_shared<Cycle>();
        cycle->sessionId = makeUUID();
        cycle->timestamp = now();
        cycle->configuration = config;
        cycle->remaining = remaining.size();
        for (auto& [w, url] : remaining) {
            beginStill();
            onWorker([cycle, w = std::move(w), url = std::move(url)](Impl& s) {
                s.captureAndStoreWindow(w, url, *cycle);
                s.endStill();
                if (--cycle->remaining == 0) s.finishCycle();
            });
        }
    }

    void finishCycle() {
        onQueue([](Impl& q) {
            const int64_t count = q.captureCount;
            if (count > 0 && count % 100 == 0) q.printStatistics();
        });
        endCycle();
    }

    void captureAndStoreWindow(const WindowDiscoveryService::CaptureWindow& window,
                               const std::optional<std::string>& url, const Cycle& cycle) {
        const auto& config = cycle.configuration;
        auto failed = [&](const std::string& why) {
            say("Failed to capture window " + std::to_string(window.windowId) + " (" + window.appName + "): " + why);
        };
        ScreenshotConfiguration shot;
        shot.width = static_cast<int>(window.frame.width * config.windowCaptureScale);
        shot.height = static_cast<int>(window.frame.height * config.windowCaptureScale);
        shot.pixelFormat = kPixelFormatBGRA;
        shot.showsCursor = config.showsCursor;
        Image image;
        try {
            image = deps.source->captureWindowImage(window.windowId, shot);
        } catch (const std::exception& e) {
            failed(e.what());
            return;
        }
        if (!deps.pacing->shouldCaptureWindowFrame(image, window.windowId)) return;

        std::string data;
        try {
            data = encodeHEIC(image, config.heicQuality);
        } catch (const std::exception& e) {
            say("HEIC encoding failed for window " + std::to_string(window.windowId));
            kLog.error("HEIC encoding failed for window %u: %s", window.windowId, e.what());
            // Its next screenshot is new again: this one was never stored.
            deps.pacing->frameDeduplicator().forgetWindow(window.windowId);
            return;
        }
        image = Image();  // only the encoded data is kept from here on

        const std::string id = makeUUID();
        const auto location = deps.storage->pathForWindowStill(cycle.timestamp, window.windowId, id);
        try {
            deps.storage->saveCapture(data, location, false);
        } catch (const std::exception& e) {
            failed(e.what());
            deps.pacing->frameDeduplicator().forgetWindow(window.windowId);
            return;
        }
        Capture capture = Capture::make(
            id, cycle.timestamp, window.appName, window.title, url, 1, deps.storage->relativePath(location),
            window.frame.width, window.frame.height, static_cast<int64_t>(data.size()), false, std::nullopt,
            std::nullopt, static_cast<int64_t>(window.windowId),
            Capture::encodeWindowFrame(window.frame.x, window.frame.y, window.frame.width, window.frame.height),
            window.isFrontmost, cycle.sessionId);
        try {
            deps.captureStore->insert(capture);
        } catch (const std::exception& e) {
            failed(e.what());
            // A file without a record is history nobody can find: it goes.
            try {
                deps.storage->deleteCaptureAt(location);
            } catch (const std::exception& d) {
                kLog.error("Removing the still without a record failed: %s", d.what());
            }
            deps.pacing->frameDeduplicator().forgetWindow(window.windowId);
            return;
        }
        stored(std::move(capture));
    }

    // Success bookkeeping of one still.
    void stored(Capture capture) {
        onQueue([capture = std::move(capture)](Impl& q) {
            ++q.captureCount;
            {
                std::lock_guard lk(q.lastCaptureMutex);
                q.lastCaptureTime = now();
            }
            if (q.onCaptureCompleted) q.onCaptureCompleted(CaptureResult(capture));
        });
    }

    // MARK: display cycle (queue)

    void displayCycle() {
        if (!capturing || paused) return;
        auto frames = streams->latestFrames();
        if (frames.empty()) return;
        auto window = WindowInfoExtractor::getFrontmostWindowInfo(*deps.source);
        std::optional<std::string> bundle = window ? window->bundleIdentifier : std::nullopt;
        std::optional<std::string> title;
        if (window) title = window->windowTitle;
        const std::string appName = window ? window->appName : std::string("Unknown");
        auto verdict = admission.check(bundle, window ? window->processIdentifier : 0, title);
        if (verdict.kind == WindowAdmission::Verdict::Kind::excluded) {
            const int64_t n = ++excludedCount;
            if (n % 10 == 1) say("Skipping capture (excluded): " + appName);
            return;
        }
        if (verdict.kind == WindowAdmission::Verdict::Kind::unverified) {
            if (++unverifiedWindows % 10 == 1)
                say("Skipping capture (unverified browser window): " + appName + ": " + verdict.reason);
            return;
        }
        const std::optional<std::string> url = std::move(verdict.url);
        const Date captureTime = now();
        for (const auto& [id, buffer] : frames) {
            if (!deps.pacing->shouldCaptureFrame(*buffer, id)) continue;
            // Encoding takes a worker: a display's still costs most of a
            // second of one core, which the queue's shared threads must not wait for.
            beginStill();
            onWorker([id = id, picture = Image::fromPixelBuffer(*buffer), captureTime, window, url,
                      quality = configuration.heicQuality](Impl& s) {
                s.storeDisplayStill(id, picture, captureTime, window, url, quality);
                s.endStill();
            });
        }
        const int64_t count = captureCount;
        if (count > 0 && count % 100 == 0) printStatistics();
    }

    void storeDisplayStill(uint32_t displayId, const Image& picture, Date captureTime,
                           const std::optional<WindowInfo>& window, const std::optional<std::string>& url,
                           float quality) {
        std::string data;
        try {
            data = encodeHEIC(picture, quality);
        } catch (const std::exception& e) {
            say("HEIC encoding failed for display " + std::to_string(displayId));
            kLog.error("HEIC encoding failed for display %u: %s", displayId, e.what());
            return;
        }
        const std::string id = makeUUID();
        const auto location = deps.storage->pathForDisplayStill(captureTime, displayId, id);
        std::optional<std::string> appName, windowTitle;
        if (window) {
            appName = window->appName;
            windowTitle = window->windowTitle;
        }
        bool saved = false;
        try {
            deps.storage->saveCapture(data, location, false);
            saved = true;
            Capture capture = Capture::make(id, captureTime, appName, windowTitle, url, displayId,
                                            deps.storage->relativePath(location), picture.width, picture.height,
                                            static_cast<int64_t>(data.size()), false, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, false, std::nullopt);
            deps.captureStore->insert(capture);
            stored(std::move(capture));
        } catch (const std::exception& e) {
            say("Capture storage failed for display " + std::to_string(displayId) + ": " + e.what());
            if (saved) {
                try {
                    deps.storage->deleteCaptureAt(location);
                } catch (const std::exception& d) {
                    kLog.error("Removing the still without a record failed: %s", d.what());
                }
            }
            onQueue([message = std::string(e.what())](Impl& q) {
                if (q.onCaptureCompleted) q.onCaptureCompleted(CaptureResult(message));
            });
        }
    }

    void printStatistics() {
        auto d = deps.pacing->deduplicationStats();
        if (d.captured + d.skipped >= 1) say(d.summary());
        auto e = deps.exclusionManager->statistics();
        if (e.totalExclusions() > 0) say(e.summary());
    }

    // MARK: pause and resume (queue)

    bool pauseInternal(const std::optional<std::string>& reason) {
        if (!capturing || paused) return false;
        stopCaptureTimer();
        setCapturing(true, true);
        say("Paused capture (reason: " + reason.value_or("user") + ")");
        if (onPauseStateChanged) onPauseStateChanged(true, reason);
        return true;
    }

    bool resumeInternal() {
        if (!capturing || !paused) return false;
        startCaptureTimer();
        setCapturing(true, false);
        say("Resumed capture");
        if (onPauseStateChanged) onPauseStateChanged(false, std::nullopt);
        return true;
    }
};

// MARK: - public operations

StillCaptureEngine::StillCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies)
    : StillCaptureEngine(std::move(configuration), std::move(dependencies), Options{}) {}

StillCaptureEngine::StillCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies,
                                       Options options)
    : impl_(std::make_shared<Impl>(std::move(configuration), std::move(dependencies), options)) {}

StillCaptureEngine::~StillCaptureEngine() {
    stopCapture();
    impl_->workers.join();
    // A late frame or pacing callback may still hold the state for a moment;
    // it must not end inside one of its own queue tasks.
    for (int i = 0; i < 500 && impl_.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    impl_->engineQueue.drain();
}

void StillCaptureEngine::setCompletionHandler(CompletionHandler handler) {
    impl_->onQueue([handler = std::move(handler)](Impl& s) { s.onCaptureCompleted = handler; });
}

void StillCaptureEngine::setPauseStateHandler(PauseStateHandler handler) {
    impl_->onQueue([handler = std::move(handler)](Impl& s) { s.onPauseStateChanged = handler; });
}

void StillCaptureEngine::startCapture(bool allDisplays) {
    auto& s = *impl_;
    std::lock_guard life(s.lifecycle);
    if (s.capturingFlag) return;
    s.engineQueue.sync([&] { s.captureAllDisplays = allDisplays; });

    const auto displays = prepareCaptureStart(*s.deps.source, *s.deps.exclusionManager, allDisplays);

    const CaptureConfiguration configuration = s.engineQueue.sync([&] { return s.configuration; });
    try {
        for (const auto& d : displays) s.streams->setupStream(d, configuration);
    } catch (...) {
        for (auto id : s.streams->displayIds()) s.streams->stopStream(id);
        s.streams->removeAll();
        throw;
    }

    s.engineQueue.sync([&] {
        if (s.capturing) return;
        s.setCapturing(true, false);
        s.captureCount = 0;
        s.startCaptureTimer();
        std::string ids;
        for (auto id : s.streams->displayIds()) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        say("Started capture for " + std::to_string(s.streams->count()) + " display(s): " + ids);
    });

    // Started before returning, so a stop that follows at once stops it too.
    std::weak_ptr<Impl> weak = impl_;
    s.deps.pacing->start(
        configuration.captureInterval,
        [weak](double interval) {
            auto self = weak.lock();
            if (!self) return;
            self->onQueue([interval](Impl& q) {
                if (!q.capturing || q.paused) return;
                // Back to the service's configuration for the new interval.
                q.configuration = CaptureConfiguration::stills(interval);
                q.stopCaptureTimer();
                q.startCaptureTimer();
                say("Capture interval adjusted to " + shortestDecimal(q.configuration.captureInterval) + "s by optimizer");
            });
        },
        [weak](bool pause, std::optional<std::string> reason) {
            auto self = weak.lock();
            if (!self) return;
            self->onQueue([pause, reason](Impl& q) {
                if (pause) {
                    if (q.pauseInternal(reason)) say("Paused by optimizer (reason: " + reason.value_or("unknown") + ")");
                } else if (q.resumeInternal()) {
                    say("Resumed by optimizer");
                }
            });
        });
}

void StillCaptureEngine::stopCapture() {
    auto& s = *impl_;
    std::lock_guard life(s.lifecycle);
    if (!s.capturingFlag) return;
    s.deps.pacing->stop();
    s.engineQueue.sync([&] { s.stopCaptureTimer(); });
    for (auto id : s.streams->displayIds()) s.streams->stopStream(id);
    // Every still a cycle began is finished and recorded before capture
    // counts as stopped.
    s.waitUntilIdle();
    s.engineQueue.sync([&] {
        s.streams->removeAll();
        s.setCapturing(false, false);
        say("Stopped capture (total: " + std::to_string(s.captureCount.load()) + " captures)");
    });
}

bool StillCaptureEngine::pauseCapture(const std::optional<std::string>& reason) {
    auto& s = *impl_;
    std::lock_guard life(s.lifecycle);
    if (!s.capturingFlag) return false;
    const bool changed = s.engineQueue.sync([&] { return s.pauseInternal(reason); });
    // The user's pause becomes a reason pacing keeps, so a system resume (an
    // unlock, the end of a video) leaves capture paused. Told after the
    // engine paused: pacing's own pause call then finds nothing to do.
    if (changed && !reason) s.deps.pacing->pause(CapturePacing::userReason);
    return changed;
}

bool StillCaptureEngine::resumeCapture() {
    auto& s = *impl_;
    std::lock_guard life(s.lifecycle);
    if (!s.capturingFlag) return false;
    auto reasons = s.deps.pacing->activeReasons();
    std::erase(reasons, std::string(CapturePacing::userReason));
    if (!reasons.empty()) {
        // Paused for the system as well: the user's part ends now, capture
        // resumes when pacing's last reason clears.
        s.deps.pacing->resumeIfPausedFor(CapturePacing::userReason);
        return false;
    }
    const bool changed = s.engineQueue.sync([&] { return s.resumeInternal(); });
    s.deps.pacing->resumeIfPausedFor(CapturePacing::userReason);
    return changed;
}

void StillCaptureEngine::updateConfiguration(const CaptureConfiguration& configuration) {
    auto& s = *impl_;
    std::lock_guard life(s.lifecycle);
    s.engineQueue.sync([&] {
        s.configuration = configuration;
        if (s.capturing && !s.paused) {
            s.stopCaptureTimer();
            s.startCaptureTimer();
        }
        say("Configuration updated (interval: " + shortestDecimal(configuration.captureInterval) + "s)");
    });
    s.deps.pacing->setBaseInterval(configuration.captureInterval);
}

bool StillCaptureEngine::isCapturing() const { return impl_->capturingFlag; }
bool StillCaptureEngine::isPaused() const { return impl_->pausedFlag; }
int64_t StillCaptureEngine::captureCount() const { return impl_->captureCount; }
int64_t StillCaptureEngine::excludedCount() const { return impl_->excludedCount; }
int64_t StillCaptureEngine::skippedTicks() const { return impl_->skippedTicks; }

std::optional<Date> StillCaptureEngine::lastCaptureTime() const {
    std::lock_guard lk(impl_->lastCaptureMutex);
    return impl_->lastCaptureTime;
}

CaptureConfiguration StillCaptureEngine::configuration() const {
    return impl_->engineQueue.sync([&] { return impl_->configuration; });
}

std::vector<std::string> StillCaptureEngine::pauseReasons() const { return impl_->deps.pacing->activeReasons(); }

OptimizationCoordinator& StillCaptureEngine::pacing() const { return *impl_->deps.pacing; }

void StillCaptureEngine::waitUntilIdle() {
    impl_->waitUntilIdle();
    impl_->engineQueue.drain();
}

}  // namespace kavio
