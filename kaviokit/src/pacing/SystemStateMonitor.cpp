#include "kavio/pacing/SystemStateMonitor.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "pacing/PacingContext.h"
#include "kavio/common/Log.h"
#include "drivers/dbus/LockAndSleepSignals.h"

namespace kavio {
namespace {

using Signals = platform::LockAndSleepSignals;

std::string seconds(std::chrono::milliseconds ms) {
    return detail::formatWholeOrDecimal(static_cast<double>(ms.count()) / 1000.0);
}

}  // namespace

const char* SystemStateMonitor::text(PauseReason reason) {
    switch (reason) {
        case PauseReason::userRequested: return "user";
        case PauseReason::screenLocked: return "screenLocked";
        case PauseReason::screenSharing: return "screenSharing";
        case PauseReason::sleep: return "sleep";
        case PauseReason::fullScreenVideo: return "fullScreenVideo";
        case PauseReason::thermalCritical: return "thermalCritical";
        case PauseReason::userIdle: return "userIdle";
        case PauseReason::lowDiskSpace: return "lowDiskSpace";
    }
    return "";
}

std::optional<SystemStateMonitor::PauseReason> SystemStateMonitor::reasonFromText(std::string_view t) {
    for (auto r : allReasons)
        if (t == text(r)) return r;
    return std::nullopt;
}

struct SystemStateMonitor::Impl : std::enable_shared_from_this<Impl> {
    using Operation = void (Impl::*)(PauseReason);

    explicit Impl(Options o) : options(std::move(o)), strand(detail::makePacingStrand()) {}

    // Logged under the monitor's name (the service's is "CaptureStateManager").
    void say(const std::string& text) const { Logger::write(LogLevel::info, kKitSubsystem, options.name, text); }

    void pause(PauseReason reason) {
        std::lock_guard lk(mutex);
        if (activeReasons.count(reason)) return;
        bool wasPaused = !activeReasons.empty();
        activeReasons.insert(reason);
        if (wasPaused) {
            say(std::string("Additional pause reason: ") + text(reason));
            return;
        }
        isPaused = true;
        say(std::string("Paused for reason: ") + text(reason));
        report(true, reason);
    }

    void resumeIfPausedFor(PauseReason reason) {
        std::lock_guard lk(mutex);
        if (!activeReasons.erase(reason)) return;
        if (!activeReasons.empty()) {
            std::string list = "[";
            for (auto r : activeReasons) {
                if (list.size() > 1) list += ", ";
                list += std::string("\"") + text(r) + "\"";
            }
            list += "]";
            say(std::string("Cleared reason ") + text(reason) + ", still paused for: " + list);
            return;
        }
        isPaused = false;
        say(std::string("Resumed (was paused for: ") + text(reason) + ")");
        report(false, std::nullopt);
    }

    // Called under the lock, so the strand gets the transitions in order.
    void report(bool paused, std::optional<PauseReason> reason) {
        if (!stateChangeHandler) return;
        boost::asio::post(strand, [h = stateChangeHandler, paused, reason] { h(paused, reason); });
    }

    // Work from observers runs only for the observation that installed them.
    void schedule(uint64_t generation, Operation op, PauseReason reason) {
        boost::asio::post(strand, [self = shared_from_this(), generation, op, reason] {
            if (self->generation.load() != generation) return;
            ((*self).*op)(reason);
        });
    }

    // What a bus (or a timer) asks for, on the monitor's strand; held weakly.
    static void post(const std::weak_ptr<Impl>& weak, uint64_t generation, Operation op, PauseReason reason) {
        if (auto self = weak.lock()) self->schedule(generation, op, reason);
    }

    // The lock, sleep and bus callbacks for one observation. Problems are
    // told while startObserving holds the lock; each kind is said once per
    // monitor.
    Signals::Callbacks signalCallbacks(uint64_t gen) {
        std::weak_ptr<Impl> weak = weak_from_this();
        Signals::Callbacks c;
        c.onScreenLock = [weak, gen](bool locked, Signals::LockSource) {
            post(weak, gen, locked ? &Impl::pause : &Impl::resumeIfPausedFor, PauseReason::screenLocked);
        };
        c.onSleep = [weak, gen](bool sleeping) {
            post(weak, gen, sleeping ? &Impl::pause : &Impl::resumeIfPausedFor, PauseReason::sleep);
        };
        // While a bus is gone the lock (and, for the system bus, sleep)
        // state it carries is unknown; the reasons in force stay as they are
        // until its signals say otherwise.
        c.onBusLost = [weak, gen](Signals::Bus bus, const std::string& why) {
            sayOnStrand(weak, gen, "Lost the " + busName(bus) + " (" + why + "); " + carries(bus) +
                                       " unknown until it is back");
        };
        c.onBusBack = [weak, gen](Signals::Bus bus) {
            sayOnStrand(weak, gen, "The " + busName(bus) + " is back; " + carries(bus) + " observed again");
        };
        c.onProblem = [this](Signals::Problem problem, const std::string& why) { tell(problem, why); };
        return c;
    }

    static std::string busName(Signals::Bus bus) { return bus == Signals::Bus::session ? "session bus" : "system bus"; }
    static std::string carries(Signals::Bus bus) {
        return bus == Signals::Bus::session ? "the screen saver's lock is" : "logind's lock and sleep state are";
    }
    static void sayOnStrand(const std::weak_ptr<Impl>& weak, uint64_t generation, std::string text) {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->strand, [weak, generation, text = std::move(text)] {
            auto s = weak.lock();
            if (s && s->generation.load() == generation) s->say(text);
        });
    }

    // Under the lock.
    void tell(Signals::Problem problem, const std::string& why) {
        using P = Signals::Problem;
        const std::string saverOff = "; the screen saver's lock is not observed";
        const std::string logindOff = "; logind's lock and sleep signals are not observed";
        auto once = [this](bool& said, const std::string& text) {
            if (!std::exchange(said, true)) say(text);
        };
        switch (problem) {
            case P::noSessionBus: return once(reportedNoSessionBus, "No session bus (" + why + ")" + saverOff);
            case P::sessionBusRefused:
                return once(reportedNoSessionBus, "The session bus refused a subscription (" + why + ")" + saverOff);
            case P::noSystemBus: return once(reportedNoSystemBus, "No system bus (" + why + ")" + logindOff);
            case P::systemBusRefused:
                return once(reportedNoSystemBus, "The system bus refused a subscription (" + why + ")" + logindOff);
            case P::noLoginSession:
                return once(reportedNoLoginSession,
                            "No logind session found for this process; logind's Lock and Unlock are not observed");
            case P::cannotListen: return say("Cannot listen on the bus (" + why + ")");
        }
    }

    ScreenCaptureSource& windows() const { return *options.windowSource; }
    bool detectFullScreenVideo() const;
    void checkFullScreenVideo(uint64_t gen);
    void installVideoDetection(uint64_t gen);
    // Lock screens the compositor shows but nobody announces (swaylock).
    void installCompositorLockWatch(uint64_t gen);
    void checkCompositorLock(uint64_t gen);

    const Options options;
    detail::PacingStrand strand;

    mutable std::mutex mutex;
    bool isPaused = false;
    std::set<PauseReason> activeReasons;
    StateChangeHandler stateChangeHandler;
    bool isObserving = false;
    std::atomic<uint64_t> generation{0};
    std::unique_ptr<Signals> signals;
    std::shared_ptr<detail::StrandTimer> videoCheckTimer;
    std::shared_ptr<detail::StrandTimer> compositorLockTimer;
    bool pausedForCompositorLock = false;  // strand only
    bool reportedNoDisplay = false;
    bool reportedNoSessionBus = false, reportedNoSystemBus = false, reportedNoLoginSession = false;
};

const std::set<std::string>& SystemStateMonitor::knownVideoApps() {
    static const std::set<std::string> apps = {
        "com.apple.QuickTimePlayerX", "com.apple.TV", "com.netflix.Netflix", "com.amazon.aiv.AIVApp",
        "tv.plex.Plex", "tv.plex.plexamp", "com.disney.disneyplus", "com.hbo.hbonow", "com.hbo.hbomax",
        "com.apple.podcasts", "com.spotify.client", "tv.twitch", "com.google.Chrome", "com.apple.Safari",
        "org.videolan.vlc", "io.mpv", "com.colliderli.iina", "com.plexapp.plexmediaplayer",
        // Players and browsers of Linux desktops without a counterpart above.
        "org.mozilla.firefox", "org.chromium.Chromium", "tv.kodi.Kodi",
    };
    return apps;
}

bool SystemStateMonitor::isFullScreenVideo(const std::optional<RunningApplication>& frontmost,
                                           const std::vector<CaptureWindow>& windows,
                                           const std::vector<CaptureDisplay>& displays) {
    if (!frontmost || !frontmost->applicationId) return false;
    if (!knownVideoApps().count(*frontmost->applicationId)) return false;
    for (const auto& w : windows) {
        if (!w.owningApplication) continue;
        const auto& owner = *w.owningApplication;
        // Without _NET_WM_PID the process is unknown (0); then the
        // application's identifier has to match instead.
        bool same = frontmost->processID != 0 ? owner.processID == frontmost->processID
                                              : owner.processID == 0 && owner.applicationId == frontmost->applicationId;
        if (!same) continue;
        for (const auto& d : displays) {
            if (std::abs(w.frame.width - d.frame.width) < 10 && std::abs(w.frame.height - d.frame.height) < 50)
                return true;
        }
    }
    return false;
}

bool SystemStateMonitor::Impl::detectFullScreenVideo() const {
    if (!options.windowSource) return false;
    try {
        auto& source = windows();
        auto frontmost = source.frontmostApplication();
        if (!frontmost || !frontmost->applicationId || !knownVideoApps().count(*frontmost->applicationId))
            return false;
        auto content = source.shareableContent(/*excludeDesktopWindows=*/true, /*onScreenWindowsOnly=*/true);
        return isFullScreenVideo(frontmost, content.windows, content.displays);
    } catch (const std::exception&) {
        return false;  // no window list: no full-screen video
    }
}

void SystemStateMonitor::Impl::checkFullScreenVideo(uint64_t gen) {
    if (generation.load() != gen) return;
    bool showing = detectFullScreenVideo();
    bool active;
    {
        std::lock_guard lk(mutex);
        active = activeReasons.count(PauseReason::fullScreenVideo) > 0;
    }
    if (showing && !active) pause(PauseReason::fullScreenVideo);
    else if (!showing && active) resumeIfPausedFor(PauseReason::fullScreenVideo);
}

void SystemStateMonitor::Impl::installVideoDetection(uint64_t gen) {
    if (!options.windowSource) {
        if (!reportedNoDisplay) {
            reportedNoDisplay = true;
            say("No window list to read; full-screen video is not detected");
        }
        return;
    }
    // The first check comes soon after the start, then one every interval.
    videoCheckTimer = detail::StrandTimer::start(strand, options.firstVideoCheckDelay, options.videoCheckInterval,
                                                 [weak = weak_from_this(), gen] {
                                                     if (auto self = weak.lock()) self->checkFullScreenVideo(gen);
                                                 });
    say("Full-screen video detection started (" + seconds(options.videoCheckInterval) + "s interval)");
}

void SystemStateMonitor::Impl::installCompositorLockWatch(uint64_t gen) {
    if (!options.windowSource) return;
    std::optional<bool> locked;
    try {
        locked = windows().compositorLocked();
    } catch (const std::exception&) {
    }
    if (!locked) return;  // this desktop's locker announces itself on the bus, or nothing can tell
    compositorLockTimer = detail::StrandTimer::start(strand, std::chrono::milliseconds(0), options.compositorLockInterval,
                                                     [weak = weak_from_this(), gen] {
                                                         if (auto self = weak.lock()) self->checkCompositorLock(gen);
                                                     });
    say("Compositor lock screen observer registered (" + seconds(options.compositorLockInterval) + "s interval)");
}

void SystemStateMonitor::Impl::checkCompositorLock(uint64_t gen) {
    if (generation.load() != gen || !options.windowSource) return;
    std::optional<bool> locked;
    try {
        locked = windows().compositorLocked();
    } catch (const std::exception&) {
    }
    if (!locked) return;  // unknown for now: the state in force stays
    if (*locked && !pausedForCompositorLock) {
        pausedForCompositorLock = true;
        pause(PauseReason::screenLocked);
    } else if (!*locked && pausedForCompositorLock) {
        pausedForCompositorLock = false;
        resumeIfPausedFor(PauseReason::screenLocked);
    }
}

SystemStateMonitor::SystemStateMonitor() : SystemStateMonitor(Options{}) {}
SystemStateMonitor::SystemStateMonitor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
SystemStateMonitor::~SystemStateMonitor() { stopObserving(); }

void SystemStateMonitor::startObserving(StateChangeHandler handler) {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (s.isObserving) return;
    s.stateChangeHandler = std::move(handler);
    s.isObserving = true;
    uint64_t gen = ++s.generation;
    if (s.options.observeScreenLock || s.options.observeSleep) s.signals = std::make_unique<Signals>(s.signalCallbacks(gen));
    if (s.options.observeScreenLock) {
        s.signals->watchScreenLock();
        s.say("Screen lock observers registered");
        s.installCompositorLockWatch(gen);
    }
    if (s.options.observeSleep) {
        s.signals->watchSleep();
        s.say("Sleep/wake observers registered");
    }
    if (s.options.detectFullScreenVideo) s.installVideoDetection(gen);
    if (s.signals) s.signals->start();
    s.say("Started observing system state");
}

void SystemStateMonitor::stopObserving() {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (!s.isObserving) return;
    ++s.generation;  // work still queued from the observers is dropped
    s.signals.reset();  // joins the bus threads: their callbacks only post
    if (auto timer = std::move(s.videoCheckTimer)) timer->cancel();
    if (auto timer = std::move(s.compositorLockTimer)) timer->cancel();
    s.stateChangeHandler = nullptr;
    s.isObserving = false;
    s.say("Stopped observing system state");
}

bool SystemStateMonitor::isObserving() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->isObserving;
}

void SystemStateMonitor::pause(PauseReason reason) { impl_->pause(reason); }
void SystemStateMonitor::resumeIfPausedFor(PauseReason reason) { impl_->resumeIfPausedFor(reason); }

bool SystemStateMonitor::isPaused() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->isPaused;
}

bool SystemStateMonitor::detectFullScreenVideo() const { return impl_->detectFullScreenVideo(); }

std::set<SystemStateMonitor::PauseReason> SystemStateMonitor::activeReasons() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->activeReasons;
}

void SystemStateMonitor::afterQueuedWork(std::function<void()> marker) const {
    boost::asio::post(impl_->strand, std::move(marker));
}

}  // namespace kavio
