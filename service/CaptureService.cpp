#include "CaptureService.h"

#include <chrono>
#include <cmath>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kavio/capture/CaptureError.h"
#include "kavio/recorder/CaptureHealth.h"
#include "kavio/common/Decimal.h"
#include "kavio/common/Error.h"
#include "kavio/common/Log.h"
#include "kavio/common/SerialQueue.h"
#include "kavio/protocols/CaptureServiceProtocol.h"
#include "kavio/stills/StillCaptureEngine.h"

namespace kavio {
namespace {

void say(const std::string& text) { Logger("com.kavio.CaptureService", "CaptureService").info(text); }

CaptureService::ErrorInfo captureError(CaptureError::Kind kind, const std::string& detail = {}) {
    std::string message = CaptureError::describe(kind);
    if (!detail.empty()) message += " " + detail;
    return {CaptureServiceProtocol::errorDomain, static_cast<int64_t>(kind), message};
}

// The engine's own capture errors travel in the service's domain; every
// other error keeps its domain and code.
CaptureService::ErrorInfo errorInfo(const std::exception& e) {
    if (const auto* c = dynamic_cast<const CaptureError*>(&e)) return captureError(c->kind());
    if (const auto* k = dynamic_cast<const Error*>(&e)) return {k->domain(), k->code(), k->what()};
    return {"com.kavio.CaptureService", 0, e.what()};
}

}  // namespace

struct CaptureService::Impl : std::enable_shared_from_this<Impl> {
    enum class Phase { idle, starting, running, stopping };

    explicit Impl(Dependencies d) : deps(std::move(d)) {}

    const Dependencies deps;
    SerialQueue stateQueue{"com.kavio.CaptureService.state"};
    // Engine starts, stops, pauses, resumes and new intervals, in order.
    boost::asio::thread_pool lifecycle{1};
    // Measure the display and storage figures of status replies, and
    // answer the very first status, which waits for them.
    boost::asio::thread_pool displayWorker{1};
    // Measuring storage walks the whole tree: never in a display's way.
    boost::asio::thread_pool storageWorker{1};

    // State queue only.
    Phase phase = Phase::idle;
    bool shuttingDown = false;
    uint64_t session = 0;  // callbacks of an older engine are ignored
    std::shared_ptr<StillCaptureEngine> captureEngine;
    double captureInterval = 2.0;
    int64_t cachedCaptureCount = 0;
    std::optional<Date> cachedLastCaptureTime;
    bool cachedIsPaused = false;
    std::optional<std::string> pauseReason;
    std::vector<BoolReply> pendingStops;  // stops asked for while starting or stopping
    CaptureHealth health;
    // Why capture ended on its own; told in every status until the next start.
    std::optional<std::string> failure;

    // A figure of status replies: the last measurement, and whether a new
    // one is under way. Under figuresMutex.
    struct Figure {
        std::optional<int64_t> value;
        std::chrono::steady_clock::time_point measuredAt;
        bool refreshing = false;
    };
    std::mutex figuresMutex;
    Figure displays;
    Figure storage;
    std::optional<uint64_t> freeSpace;  // measured with storage
    // Bytes of the stills stored since the storage measurement began, so a
    // status shows new stills at once without walking the tree for each.
    int64_t storedSinceMeasurement = 0;

    bool cachedIsCapturing() const { return phase == Phase::running || phase == Phase::stopping; }

    // Runs on the state queue while the controller exists; `gone` otherwise.
    void onQueue(std::function<void(Impl&)> job, std::function<void()> gone = {}) {
        stateQueue.async([weak = weak_from_this(), job = std::move(job), gone = std::move(gone)] {
            if (auto self = weak.lock()) job(*self);
            else if (gone) gone();
        });
    }
    void onLifecycle(std::function<void(Impl&)> job) {
        boost::asio::post(lifecycle, [weak = weak_from_this(), job = std::move(job)] {
            if (auto self = weak.lock()) job(*self);
        });
    }
    // An engine is released off the state queue: its destructor waits.
    void release(std::shared_ptr<StillCaptureEngine> engine) {
        if (engine) boost::asio::post(lifecycle, [engine = std::move(engine)]() mutable { engine.reset(); });
    }

    // MARK: start (state queue, then lifecycle thread)

    void start(StartReply reply) {
        if (shuttingDown) {
            reply(false, captureError(CaptureError::Kind::serviceUnavailable));
            return;
        }
        if (phase != Phase::idle) {
            say("Already capturing");
            reply(false, captureError(CaptureError::Kind::alreadyCapturing));
            return;
        }
        phase = Phase::starting;
        const uint64_t id = ++session;
        const double interval = captureInterval;
        onLifecycle([id, interval, reply](Impl& s) { s.runStart(id, interval, reply); });
    }

    void runStart(uint64_t id, double interval, const StartReply& reply) {
        std::shared_ptr<StillCaptureEngine> engine;
        std::optional<ErrorInfo> error;
        // Stills need the database: without it every one would fail on its own
        // while the start said all was well.
        if (auto reason = deps.openDatabase()) {
            error = captureError(CaptureError::Kind::storageFailed, "The database could not be opened: " + *reason);
        } else {
            try {
                engine = deps.makeEngine(CaptureConfiguration::stills(interval));
                std::weak_ptr<Impl> weak = weak_from_this();
                engine->setCompletionHandler([weak, id](const StillCaptureEngine::CaptureResult& result) {
                    if (auto self = weak.lock()) self->onQueue([id, result](Impl& q) { q.captureCompleted(id, result); });
                });
                engine->setPauseStateHandler([weak, id](bool paused, const std::optional<std::string>& reason) {
                    if (auto self = weak.lock())
                        self->onQueue([id, paused, reason](Impl& q) { q.pauseStateChanged(id, paused, reason); });
                });
                engine->setFailureHandler([weak, id](const std::string& message) {
                    if (auto self = weak.lock()) self->onQueue([id, message](Impl& q) { q.captureFailed(id, message); });
                });
                engine->startCapture(true);
            } catch (const std::exception& e) {
                error = errorInfo(e);
            }
        }
        if (error) {
            say("Failed to start capture: " + error->message);
            release(std::move(engine));
            onQueue(
                [reply, error](Impl& q) {
                    q.phase = Phase::idle;
                    reply(false, error);
                    // A stop asked for during the start finds nothing to stop.
                    auto stops = std::move(q.pendingStops);
                    q.pendingStops.clear();
                    for (auto& stop : stops) {
                        say("Not capturing");
                        stop(false);
                    }
                },
                [reply, error] { reply(false, error); });
            return;
        }
        // Written at once: a status asked right after the reply sees it.
        stateQueue.sync([&] {
            phase = Phase::running;
            captureEngine = engine;
            cachedIsPaused = false;
            cachedCaptureCount = 0;
            cachedLastCaptureTime.reset();
            pauseReason.reset();
            failure.reset();
            health = CaptureHealth();
            say("Capture started (interval: " + shortestDecimal(interval) + "s)");
            reply(true, std::nullopt);
            if (!pendingStops.empty() || shuttingDown) beginStop({});
        });
    }

    // MARK: stop (state queue)

    void stop(BoolReply reply) {
        switch (phase) {
            case Phase::idle:
                say("Not capturing");
                reply(false);
                return;
            case Phase::starting:
            case Phase::stopping:
                pendingStops.push_back(std::move(reply));
                return;
            case Phase::running:
                if (!captureEngine) {
                    reply(false);
                    return;
                }
                beginStop(std::move(reply));
                return;
        }
    }

    // `reply` may be empty (a stop of its own, for pending stops or shutdown).
    void beginStop(BoolReply reply) {
        if (reply) pendingStops.push_back(std::move(reply));
        phase = Phase::stopping;
        auto engine = captureEngine;
        onLifecycle([engine](Impl& s) {
            engine->stopCapture();
            s.onQueue([engine](Impl& q) {
                q.phase = Phase::idle;
                q.cachedIsPaused = false;
                q.pauseReason.reset();
                q.release(std::move(q.captureEngine));
                say("Capture stopped (total: " + std::to_string(q.cachedCaptureCount) + " captures)");
                auto stops = std::move(q.pendingStops);
                q.pendingStops.clear();
                for (auto& r : stops) r(true);
            });
        });
    }

    // MARK: pause and resume (state queue, then lifecycle thread)

    // Runs `step` on the engine on the lifecycle thread, then `finish` with
    // its outcome on the state queue; a controller gone by then replies false.
    template <class Step, class Finish>
    void onEngine(const BoolReply& reply, Step step, Finish finish) {
        onLifecycle([engine = captureEngine, reply, step, finish](Impl& s) {
            auto outcome = step(*engine);
            s.onQueue([outcome, finish](Impl& q) { finish(q, outcome); }, [reply] { reply(false); });
        });
    }

    void pause(BoolReply reply) {
        if (phase != Phase::running || cachedIsPaused) {
            say("Cannot pause - not capturing or already paused");
            reply(false);
            return;
        }
        if (!captureEngine) {
            reply(false);
            return;
        }
        onEngine(
            reply, [](StillCaptureEngine& engine) { return engine.pauseCapture(std::nullopt); },
            [reply](Impl& q, bool paused) {
                if (!paused) {
                    say("Cannot pause - not capturing or already paused");
                    reply(false);
                    return;
                }
                q.cachedIsPaused = true;
                q.pauseReason = "user";
                say("Capture paused");
                reply(true);
            });
    }

    void resume(BoolReply reply) {
        if (phase != Phase::running || !cachedIsPaused) {
            say("Cannot resume - not paused");
            reply(false);
            return;
        }
        if (!captureEngine) {
            reply(false);
            return;
        }
        // Not resumed: the reasons that keep it paused, if any.
        using Outcome = std::optional<std::string>;
        onEngine(
            reply,
            [](StillCaptureEngine& engine) -> Outcome {
                if (engine.resumeCapture()) return std::nullopt;
                std::string reasons;
                for (const auto& r : engine.pauseReasons()) reasons += (reasons.empty() ? "" : ", ") + r;
                return reasons;
            },
            [reply](Impl& q, const Outcome& stillPaused) {
                if (stillPaused) {
                    // Locked, asleep, hot or showing a video: capture
                    // resumes by itself when that ends.
                    say(stillPaused->empty() ? std::string("Cannot resume - not paused")
                                             : "Cannot resume - still paused (reasons: " + *stillPaused + ")");
                    reply(false);
                    return;
                }
                q.cachedIsPaused = false;
                q.pauseReason.reset();
                say("Capture resumed");
                reply(true);
            });
    }

    // MARK: status

    // Answered from the state queue with the last display and storage
    // figures, so a status never waits for the X server or the disk while
    // capture keeps them busy; stale figures are measured again in the
    // background. Only the first status waits for its figures.
    void status(StatusReply reply) {
        CaptureStatus snapshot(cachedIsCapturing(), cachedIsPaused, cachedCaptureCount, cachedLastCaptureTime,
                               captureInterval, 0, 0, pauseReason);
        std::optional<uint64_t> free;
        {
            std::lock_guard lk(figuresMutex);
            free = freeSpace;
        }
        fillWarnings(snapshot, free);
        {
            std::lock_guard lk(figuresMutex);
            refreshIfStale(displays, displayRefreshInterval, displayWorker, &Impl::measureDisplays);
            refreshIfStale(storage, storageRefreshInterval, storageWorker, &Impl::measureStorage);
            if (displays.value && storage.value) {
                fillFigures(snapshot);
                reply(snapshot);
                return;
            }
        }
        // The display measurement asked for above runs first on its worker.
        boost::asio::post(displayWorker, [weak = weak_from_this(), snapshot, reply]() mutable {
            auto self = weak.lock();
            if (!self) {
                reply(snapshot);
                return;
            }
            std::promise<void> measured;
            boost::asio::post(self->storageWorker, [&measured] { measured.set_value(); });
            measured.get_future().wait();
            std::lock_guard lk(self->figuresMutex);
            self->fillFigures(snapshot);
            reply(snapshot);
        });
    }

    // State queue. The engine's figures are counters read without waiting.
    void fillWarnings(CaptureStatus& status, std::optional<uint64_t> free) {
        if (failure) status.warnings["captureStopped"] = *failure;
        if (phase != Phase::running || !captureEngine) return;
        for (auto& w : health.update(captureEngine->statistics(), std::chrono::steady_clock::now(), free))
            status.warnings[w.kind] = std::move(w.text);
    }

    // Under figuresMutex.
    void fillFigures(CaptureStatus& status) const {
        status.displayCount = displays.value.value_or(0);
        status.storageUsedBytes = storage.value.value_or(0) + storedSinceMeasurement;
    }

    // Under figuresMutex.
    void refreshIfStale(Figure& figure, double maxAge, boost::asio::thread_pool& worker, void (Impl::*measure)()) {
        const auto age = std::chrono::steady_clock::now() - figure.measuredAt;
        if (figure.refreshing || (figure.value && age <= std::chrono::duration<double>(maxAge))) return;
        figure.refreshing = true;
        boost::asio::post(worker, [weak = weak_from_this(), measure] {
            if (auto self = weak.lock()) ((*self).*measure)();
        });
    }

    // A failed measurement keeps the last figure (0 before the first).
    void measureDisplays() {
        std::optional<int64_t> count;
        try {
            count = deps.displayCount();
        } catch (const std::exception& e) {
            Logger("com.kavio.CaptureService", "CaptureService").error(std::string("Display count unavailable: ") + e.what());
        }
        std::lock_guard lk(figuresMutex);
        displays.refreshing = false;
        if (count || !displays.value) displays.value = count.value_or(0);
        displays.measuredAt = std::chrono::steady_clock::now();
    }

    void measureStorage() {
        int64_t counted;
        {
            std::lock_guard lk(figuresMutex);
            counted = storedSinceMeasurement;
        }
        std::optional<int64_t> bytes;
        try {
            bytes = deps.storageUsedBytes();
        } catch (const std::exception& e) {
            Logger("com.kavio.CaptureService", "CaptureService").error(std::string("Storage usage unavailable: ") + e.what());
        }
        std::optional<uint64_t> free;
        try {
            if (deps.freeSpace) free = deps.freeSpace();
        } catch (const std::exception&) {
            // Unknown: no low-disk warning rather than a wrong one.
        }
        std::lock_guard lk(figuresMutex);
        freeSpace = free;
        storage.refreshing = false;
        if (bytes || !storage.value) storage.value = bytes.value_or(0);
        // Stills stored while the tree was walked stay counted (at worst
        // twice, until the next measurement).
        if (bytes) storedSinceMeasurement -= counted;
        storage.measuredAt = std::chrono::steady_clock::now();
    }

    // MARK: interval (state queue)

    void setInterval(double interval, BoolReply reply) {
        if (!(interval >= CaptureServiceProtocol::minimumInterval && interval <= CaptureServiceProtocol::maximumInterval)) {
            say("Invalid interval: " + shortestDecimal(interval));
            reply(false);
            return;
        }
        captureInterval = interval;
        if (auto engine = captureEngine)
            onLifecycle([engine, interval](Impl&) { engine->updateConfiguration(CaptureConfiguration::stills(interval)); });
        say("Capture interval set to " + shortestDecimal(interval) + "s");
        reply(true);
    }

    // MARK: engine callbacks (state queue)

    void captureCompleted(uint64_t id, const StillCaptureEngine::CaptureResult& result) {
        if (id != session) return;
        if (const auto* capture = std::get_if<Capture>(&result)) {
            ++cachedCaptureCount;
            cachedLastCaptureTime = capture->date();
            {
                std::lock_guard lk(figuresMutex);
                storedSinceMeasurement += capture->fileSize;
            }
            if (deps.stillStored) deps.stillStored(*capture);
            say("Capture completed: " + capture->id + " (" + std::to_string(capture->fileSize) + " bytes)");
        } else {
            say("Capture failed: " + std::get<std::string>(result));
        }
    }

    // Capture cannot go on: stopped as a client's stop would, and the
    // reason kept for the status.
    void captureFailed(uint64_t id, const std::string& message) {
        if (id != session || phase != Phase::running || !captureEngine) return;
        say("Capture failed: " + message);
        failure = message;
        beginStop({});
    }

    void pauseStateChanged(uint64_t id, bool paused, const std::optional<std::string>& reason) {
        if (id != session || !cachedIsCapturing()) return;
        cachedIsPaused = paused;
        pauseReason = paused ? reason : std::nullopt;
        say(std::string("Pause state synced: isPaused=") + (paused ? "true" : "false") +
            ", reason=" + reason.value_or("none"));
    }
};

CaptureService::CaptureService(Dependencies dependencies) : impl_(std::make_shared<Impl>(std::move(dependencies))) {
    say("Initialized");
}

CaptureService::~CaptureService() {
    shutdown();
    impl_->lifecycle.join();
    impl_->displayWorker.join();
    impl_->storageWorker.join();
    impl_->stateQueue.drain();
}

void CaptureService::startCapture(StartReply reply) {
    impl_->onQueue([reply](Impl& s) { s.start(reply); },
                   [reply] { reply(false, captureError(CaptureError::Kind::serviceUnavailable)); });
}

void CaptureService::stopCapture(BoolReply reply) {
    impl_->onQueue([reply](Impl& s) { s.stop(reply); }, [reply] { reply(false); });
}

void CaptureService::pauseCapture(BoolReply reply) {
    impl_->onQueue([reply](Impl& s) { s.pause(reply); }, [reply] { reply(false); });
}

void CaptureService::resumeCapture(BoolReply reply) {
    impl_->onQueue([reply](Impl& s) { s.resume(reply); }, [reply] { reply(false); });
}

void CaptureService::getStatus(StatusReply reply) {
    impl_->onQueue([reply](Impl& s) { s.status(reply); }, [reply] { reply(CaptureStatus()); });
}

void CaptureService::setCaptureInterval(double interval, BoolReply reply) {
    impl_->onQueue([interval, reply](Impl& s) { s.setInterval(interval, reply); }, [reply] { reply(false); });
}

void CaptureService::shutdown() {
    auto done = std::make_shared<std::promise<void>>();
    impl_->stateQueue.async([s = impl_, done] {
        s->shuttingDown = true;
        switch (s->phase) {
            case Impl::Phase::idle:
                done->set_value();
                return;
            case Impl::Phase::starting:
            case Impl::Phase::stopping:
                s->pendingStops.push_back([done](bool) { done->set_value(); });
                return;
            case Impl::Phase::running:
                s->beginStop([done](bool) { done->set_value(); });
                return;
        }
    });
    done->get_future().wait();
    // The released engine's destructor has run once this returns.
    std::promise<void> released;
    boost::asio::post(impl_->lifecycle, [&released] { released.set_value(); });
    released.get_future().wait();
}

}  // namespace kavio
