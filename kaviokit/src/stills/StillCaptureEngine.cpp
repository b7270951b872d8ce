#include "kavio/stills/StillCaptureEngine.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/CaptureStartup.h"
#include "kavio/capture/DisplayStreams.h"
#include "kavio/capture/FrameDeduplicator.h"
#include "kavio/capture/Redaction.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Decimal.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/Log.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/recorder/StorageFailures.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"
#include "recorder/CaptureLoop.h"

namespace kavio {
namespace {

// The service's log readers know the engine by the recorder's name.
constexpr Logger kLog(kKitSubsystem, "ScreenCaptureEngine");

}  // namespace

class StillCaptureEngine::Impl : public CaptureLoop {
public:
    Impl(CaptureConfiguration c, Dependencies d, Options o)
        : CaptureLoop({"com.kavio.ScreenCaptureEngine", static_cast<size_t>(std::max(1, o.workerThreads)), true},
                      d.pacing),
          deps(std::move(d)),
          options(o),
          configuration(std::move(c)),
          windowDiscovery(*deps.source, deps.windowDiscovery),
          admission(*deps.exclusionManager, deps.readBrowserPage, deps.unverifiedBrowserWindows) {
        streams = DisplayStreams::make(*deps.source, queue, sampleBufferQueue);
        // The exclusion rules ask the browsers' table whether a window is private.
        deps.exclusionManager->setPrivateWindowChecker(&BrowserURLExtractor::isPrivateWindow);
    }

    const Dependencies deps;
    const Options options;
    std::shared_ptr<DisplayStreams> streams;

    // Queue only.
    CaptureConfiguration configuration;
    CompletionHandler onCaptureCompleted;
    PauseStateHandler onPauseStateChanged;
    FailureHandler onFailure;
    bool failureTold = false;  // once per start

    // Readable from any thread.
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
    // The engine's duplicate test, for windows and displays alike.
    FrameDeduplicator duplicates{0.08f, 10};
    std::atomic<int64_t> unverifiedWindows{0};
    // Since the last start, for the status: cycles that stored nothing for
    // an excluded window, or for a browser window that could not be vouched for.
    std::atomic<int64_t> excludedCycles{0};
    std::atomic<int64_t> unverifiedCycles{0};
    std::atomic<int64_t> unchangedCount{0};  // screenshots the same as the window's or display's last still
    StorageFailures storageFailures{options.storageFailureLimit};

    // MARK: the loop's hooks (queue)

    double interval() const override { return configuration.captureInterval; }

    void pacingChangedInterval(double seconds) override {
        // Back to the service's configuration for the new interval.
        configuration = CaptureConfiguration::stills(seconds);
        kLog.info("Capture interval adjusted to " + shortestDecimal(configuration.captureInterval) +
                  "s by optimizer");
    }

    void didPause(const std::string& reason) override {
        kLog.info("Paused capture (reason: " + reason + ")");
        // The caller's own pause is told without a reason.
        if (onPauseStateChanged)
            onPauseStateChanged(true, reason == CapturePacing::userReason ? std::nullopt
                                                                           : std::optional<std::string>(reason));
    }

    void didResume() override {
        kLog.info("Resumed capture");
        if (onPauseStateChanged) onPauseStateChanged(false, std::nullopt);
    }

    void tick() override {
        if (configuration.captureMode == CaptureMode::display) {
            displayCycle();
            return;
        }
        {
            std::lock_guard lk(flightMutex);
            if (cyclesInFlight >= options.maximumCyclesInFlight) {
                ++skippedTicks;
                kLog.info("Window cycle skipped: " + std::to_string(cyclesInFlight) + " cycles still in flight");
                return;
            }
            ++cyclesInFlight;
        }
        onWorker([this, config = configuration] { windowCycle(config); });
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
        std::vector<CaptureWindow> stack;  // every window, front to back
        try {
            stack = deps.source->shareableContent(true, true).windows;
            windows = windowDiscovery.capturableIn(stack, deps.source->frontmostApplication());
        } catch (const CaptureSourceError& e) {
            kLog.info(std::string("Window capture failed: ") + e.what());
            // Without its X server no cycle will ever find a window again
            // (the source opens a new connection after a lost one: that
            // fails as unavailable).
            if (e.kind() == CaptureSourceError::Kind::connectionLost ||
                e.kind() == CaptureSourceError::Kind::displayUnavailable)
                fail(std::string("The X display went away (") + e.what() + "); capture stopped");
            endCycle();
            return;
        } catch (const std::exception& e) {
            kLog.info(std::string("Window capture failed: ") + e.what());
            endCycle();
            return;
        }
        if (windows.empty()) {
            kLog.info("No capturable windows found");
            endCycle();
            return;
        }
        // Each window kept with the address it was judged by, which its record keeps.
        std::vector<std::pair<WindowDiscoveryService::CaptureWindow, std::optional<std::string>>> remaining;
        bool anyUnverified = false;
        for (auto& w : windows) {
            auto verdict = admission.check(w.applicationId, w.processId, w.title);
            if (verdict.kind == WindowAdmission::Verdict::Kind::unverified) {
                anyUnverified = true;
                if (++unverifiedWindows % 10 == 1)
                    kLog.info("Skipping window (unverified browser window): " + w.appName + ": " + verdict.reason);
            }
            if (!verdict.admitted()) continue;
            remaining.emplace_back(std::move(w), std::move(verdict.url));
        }
        if (remaining.empty()) {
            ++(anyUnverified ? unverifiedCycles : excludedCycles);
            ++excludedCount;
            endCycle();
            return;
        }
        std::set<uint32_t> ids;
        for (const auto& [w, url] : remaining) ids.insert(w.windowId);
        duplicates.pruneStaleWindowHashes(ids);

        auto cycle = std::make_shared<Cycle>();
        cycle->sessionId = makeUUID();
        cycle->timestamp = now();
        cycle->configuration = config;
        cycle->remaining = remaining.size();
        for (auto& [w, url] : remaining) {
            beginStill();
            auto covered = coveringWindows(stack, w.windowId);
            onWorker([this, cycle, w = std::move(w), url = std::move(url), covered = std::move(covered)] {
                captureAndStoreWindow(w, url, covered, *cycle);
                endStill();
                if (--cycle->remaining == 0) endCycle();
            });
        }
    }

    void captureAndStoreWindow(const WindowDiscoveryService::CaptureWindow& window,
                               const std::optional<std::string>& url, const std::vector<CaptureRect>& covered,
                               const Cycle& cycle) {
        const auto& config = cycle.configuration;
        auto failed = [&](const std::string& why) {
            kLog.info("Failed to capture window " + std::to_string(window.windowId) + " (" + window.appName +
                      "): " + why);
        };
        ScreenshotConfiguration shot;
        shot.width = static_cast<int>(window.frame.width * config.windowCaptureScale);
        shot.height = static_cast<int>(window.frame.height * config.windowCaptureScale);
        shot.pixelFormat = kPixelFormatBGRA;
        shot.showsCursor = config.showsCursor;
        shot.coveredBy = covered;
        Image image;
        try {
            image = deps.source->captureWindowImage(window.windowId, shot);
        } catch (const std::exception& e) {
            failed(e.what());
            return;
        }
        if (!duplicates.shouldCaptureWindow(image, window.windowId)) {
            ++unchangedCount;
            return;
        }

        std::string data;
        try {
            data = encodeHEIC(image, config.heicQuality);
        } catch (const std::exception& e) {
            kLog.error("HEIC encoding failed for window " + std::to_string(window.windowId) + ": " + e.what());
            // Its next screenshot is new again: this one was never stored.
            duplicates.forgetWindow(window.windowId);
            return;
        }
        image = Image();  // only the encoded data is kept from here on

        const std::string id = makeUUID();
        const auto location = deps.storage->pathForWindowStill(cycle.timestamp, window.windowId, id);
        try {
            deps.storage->saveCapture(data, location, false);
        } catch (const std::exception& e) {
            failed(e.what());
            lost(std::string("file: ") + e.what());
            duplicates.forgetWindow(window.windowId);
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
            lost(std::string("database: ") + e.what());
            // A file without a record is history nobody can find: it goes.
            removeStill(location);
            duplicates.forgetWindow(window.windowId);
            return;
        }
        stored(std::move(capture));
    }

    void removeStill(const std::filesystem::path& location) {
        try {
            deps.storage->deleteCaptureAt(location);
        } catch (const std::exception& d) {
            kLog.error(std::string("Removing the still without a record failed: ") + d.what());
        }
    }

    // A still that could not be stored (worker). Counted; capture ends once
    // nothing could be kept for long.
    void lost(const std::string& why) {
        if (auto stop = storageFailures.failed(why)) fail(*stop);
    }

    // Capture cannot go on (any thread): the owner hears it once and stops.
    void fail(const std::string& message) {
        onQueue([this, message] {
            if (state() == State::stopped || failureTold) return;
            failureTold = true;
            kLog.error(message);
            if (onFailure) onFailure(message);
        });
    }

    // Success bookkeeping of one still.
    void stored(Capture capture) {
        storageFailures.stored();
        onQueue([this, capture = std::move(capture)] {
            ++captureCount;
            {
                std::lock_guard lk(lastCaptureMutex);
                lastCaptureTime = now();
            }
            if (onCaptureCompleted) onCaptureCompleted(CaptureResult(capture));
        });
    }

    // MARK: display cycle (queue)

    void displayCycle() {
        auto frames = streams->latestFrames();
        if (frames.empty()) return;
        auto window = WindowInfoExtractor::getFrontmostWindowInfo(*deps.source);
        std::optional<std::string> title;
        if (window) title = window->windowTitle;
        const std::string appName = window ? window->appName : std::string("Unknown");
        auto verdict = admission.check(window ? window->applicationId : std::nullopt,
                                       window ? window->processIdentifier : 0, title);
        if (verdict.kind == WindowAdmission::Verdict::Kind::excluded) {
            ++excludedCycles;
            if (++excludedCount % 10 == 1) kLog.info("Skipping capture (excluded): " + appName);
            return;
        }
        if (verdict.kind == WindowAdmission::Verdict::Kind::unverified) {
            ++unverifiedCycles;
            if (++unverifiedWindows % 10 == 1)
                kLog.info("Skipping capture (unverified browser window): " + appName + ": " + verdict.reason);
            return;
        }
        const std::optional<std::string> url = std::move(verdict.url);
        const Date captureTime = now();
        for (const auto& [id, buffer] : frames) {
            if (!duplicates.shouldCapture(*buffer, id)) {
                ++unchangedCount;
                continue;
            }
            // Encoding takes a worker: a display's still costs most of a
            // second of one core, which the queue's shared threads must not wait for.
            beginStill();
            onWorker([this, id = id, picture = Image::fromPixelBuffer(*buffer), captureTime, window, url,
                      quality = configuration.heicQuality] {
                storeDisplayStill(id, picture, captureTime, window, url, quality);
                endStill();
            });
        }
    }

    void storeDisplayStill(uint32_t displayId, const Image& picture, Date captureTime,
                           const std::optional<WindowInfo>& window, const std::optional<std::string>& url,
                           float quality) {
        std::string data;
        try {
            data = encodeHEIC(picture, quality);
        } catch (const std::exception& e) {
            kLog.error("HEIC encoding failed for display " + std::to_string(displayId) + ": " + e.what());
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
            kLog.info("Capture storage failed for display " + std::to_string(displayId) + ": " + e.what());
            lost(std::string(saved ? "database: " : "file: ") + e.what());
            if (saved) removeStill(location);
            onQueue([this, message = std::string(e.what())] {
                if (onCaptureCompleted) onCaptureCompleted(CaptureResult(message));
            });
        }
    }

    // MARK: public operations' parts, under `lifecycle`

    void start(bool allDisplays) {
        if (isCapturing()) return;
        const CaptureConfiguration config = queue.sync([&] { return configuration; });
        // Refused at the start: every cycle would fail, and a start that said
        // all was well would store nothing.
        if (config.captureMode == CaptureMode::window)
            if (auto why = deps.source->windowImagesUnavailable())
                throw Error(CaptureSourceError::errorDomain,
                            static_cast<int>(CaptureSourceError::Kind::unsupportedConfiguration), *why);
        const auto displays = prepareCaptureStart(*deps.source, *deps.exclusionManager, allDisplays);
        try {
            for (const auto& d : displays) streams->setupStream(d, config);
        } catch (...) {
            for (auto id : streams->displayIds()) streams->stopStream(id);
            streams->removeAll();
            throw;
        }
        queue.sync([&] {
            captureCount = 0;
            excludedCycles = 0;
            unverifiedCycles = 0;
            unchangedCount = 0;
            storageFailures.reset();
            duplicates.reset();
            failureTold = false;
        });
        // Started before returning, so a stop that follows at once stops it too.
        begin(config.captureInterval);
        queue.sync([&] {
            kLog.info("Started capture timer (interval: " + shortestDecimal(config.captureInterval) + "s, mode: " +
                      std::string(toString(config.captureMode)) + ")");
            std::string ids;
            for (auto id : streams->displayIds()) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
            kLog.info("Started capture for " + std::to_string(streams->count()) + " display(s): " + ids);
        });
    }

    void stop() {
        if (!isCapturing()) return;
        end();
        for (auto id : streams->displayIds()) streams->stopStream(id);
        // Every still a cycle began is finished and recorded before capture
        // counts as stopped.
        waitUntilIdle();
        queue.sync([&] {
            streams->removeAll();
            kLog.info("Stopped capture (total: " + std::to_string(captureCount.load()) + " captures)");
        });
    }

    using CaptureLoop::onQueue;
    using CaptureLoop::pauseFor;
    using CaptureLoop::resumeForUser;
    using CaptureLoop::restartTimer;
};

// MARK: - public operations

StillCaptureEngine::StillCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies)
    : StillCaptureEngine(std::move(configuration), std::move(dependencies), Options{}) {}

StillCaptureEngine::StillCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies,
                                       Options options)
    : impl_(std::make_shared<Impl>(std::move(configuration), std::move(dependencies), options)) {}

StillCaptureEngine::~StillCaptureEngine() {
    stopCapture();
    impl_->shutDown();
}

void StillCaptureEngine::setCompletionHandler(CompletionHandler handler) {
    impl_->onQueue([s = impl_.get(), handler = std::move(handler)] { s->onCaptureCompleted = handler; });
}

void StillCaptureEngine::setPauseStateHandler(PauseStateHandler handler) {
    impl_->onQueue([s = impl_.get(), handler = std::move(handler)] { s->onPauseStateChanged = handler; });
}

void StillCaptureEngine::setFailureHandler(FailureHandler handler) {
    impl_->onQueue([s = impl_.get(), handler = std::move(handler)] { s->onFailure = handler; });
}

void StillCaptureEngine::startCapture(bool allDisplays) {
    std::lock_guard life(impl_->lifecycle);
    impl_->start(allDisplays);
}

void StillCaptureEngine::stopCapture() {
    std::lock_guard life(impl_->lifecycle);
    impl_->stop();
}

bool StillCaptureEngine::pauseCapture(const std::optional<std::string>& reason) {
    std::lock_guard life(impl_->lifecycle);
    return impl_->pauseFor(reason);
}

bool StillCaptureEngine::resumeCapture() {
    std::lock_guard life(impl_->lifecycle);
    return impl_->resumeForUser();
}

void StillCaptureEngine::updateConfiguration(const CaptureConfiguration& configuration) {
    auto& s = *impl_;
    std::lock_guard life(s.lifecycle);
    s.queue.sync([&] {
        s.configuration = configuration;
        s.restartTimer();
        kLog.info("Configuration updated (interval: " + shortestDecimal(configuration.captureInterval) + "s)");
    });
    s.pacing().setBaseInterval(configuration.captureInterval);
}

bool StillCaptureEngine::isCapturing() const { return impl_->isCapturing(); }
bool StillCaptureEngine::isPaused() const { return impl_->isPaused(); }
int64_t StillCaptureEngine::captureCount() const { return impl_->captureCount; }
int64_t StillCaptureEngine::excludedCount() const { return impl_->excludedCount; }
int64_t StillCaptureEngine::skippedTicks() const { return impl_->skippedTicks; }

std::optional<Date> StillCaptureEngine::lastCaptureTime() const {
    std::lock_guard lk(impl_->lastCaptureMutex);
    return impl_->lastCaptureTime;
}

CaptureConfiguration StillCaptureEngine::configuration() const {
    return impl_->queue.sync([&] { return impl_->configuration; });
}

std::vector<std::string> StillCaptureEngine::pauseReasons() const { return impl_->pacing().activeReasons(); }

OptimizationCoordinator& StillCaptureEngine::pacing() const { return *impl_->deps.pacing; }

CaptureStatistics StillCaptureEngine::statistics() const {
    const auto& s = *impl_;
    CaptureStatistics out;
    out.isCapturing = s.isCapturing();
    out.isPaused = s.isPaused();
    out.pauseReasons = pauseReasons();
    out.captureCount = s.captureCount;
    out.duplicatesSkipped = s.unchangedCount;
    out.excludedCycles = s.excludedCycles;
    out.unverifiedCycles = s.unverifiedCycles;
    out.busyCycles = s.skippedTicks;
    out.storageFailures = s.storageFailures.total();
    out.storageFailuresInARow = s.storageFailures.inARow();
    out.lastStorageError = s.storageFailures.lastError();
    out.lastCaptureTime = lastCaptureTime();
    return out;
}

void StillCaptureEngine::waitUntilIdle() {
    impl_->waitUntilIdle();
    impl_->queue.drain();
}

}  // namespace kavio
