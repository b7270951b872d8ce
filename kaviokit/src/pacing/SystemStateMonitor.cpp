#include "kavio/pacing/SystemStateMonitor.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "pacing/PacingContext.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"
#include "platform/dbus/BusSignalWatcher.h"

namespace kavio {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
// Screen savers that announce their state with ActiveChanged(b): the name
// they own is also their interface.
constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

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

    void say(const std::string& text) const { printLine("[" + options.name + "] " + text); }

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

    // From a bus thread: hop to the main executor, which schedules the
    // operation on the monitor (held weakly all the way).
    static void viaMain(const std::weak_ptr<Impl>& weak, uint64_t generation, Operation op, PauseReason reason) {
        MainExecutor::shared().post([weak, generation, op, reason] {
            if (auto self = weak.lock()) self->schedule(generation, op, reason);
        });
    }

    // A handler for a signal that carries one boolean: true pauses for
    // `reason`, false clears it.
    static platform::BusSignalWatcher::Handler onFlag(std::weak_ptr<Impl> weak, uint64_t generation,
                                                      PauseReason reason) {
        return [weak, generation, reason](sdbus::Message& msg) {
            bool flag = false;
            try {
                msg >> flag;
            } catch (const sdbus::Error&) {
                return;  // not the signature we know
            }
            viaMain(weak, generation, flag ? &Impl::pause : &Impl::resumeIfPausedFor, reason);
        };
    }

    // A bus lost or back, told once each time: while it is gone the lock
    // (and, for the system bus, sleep) state it carries is unknown; the
    // reasons in force stay as they are until its signals say otherwise.
    static platform::BusSignalWatcher::StateHandler busState(std::weak_ptr<Impl> weak, uint64_t generation,
                                                             std::string bus, std::string carries) {
        return [weak, generation, bus, carries](bool connected, const std::string& why) {
            MainExecutor::shared().post([weak, generation, bus, carries, connected, why] {
                auto self = weak.lock();
                if (!self) return;
                boost::asio::post(self->strand, [self, generation, bus, carries, connected, why] {
                    if (self->generation.load() != generation) return;
                    if (connected) self->say("The " + bus + " is back; " + carries + " observed again");
                    else self->say("Lost the " + bus + " (" + why + "); " + carries + " unknown until it is back");
                });
            });
        };
    }

    static platform::BusSignalWatcher::Handler always(std::weak_ptr<Impl> weak, uint64_t generation, Operation op,
                                                      PauseReason reason) {
        return [weak, generation, op, reason](sdbus::Message&) { viaMain(weak, generation, op, reason); };
    }

    ScreenCaptureSource& windows() const {
        return options.windowSource ? *options.windowSource : ScreenCaptureSource::shared();
    }
    bool detectFullScreenVideo() const;
    void checkFullScreenVideo(uint64_t gen);
    void installVideoDetection(uint64_t gen);
    void installScreenLockObservers(uint64_t gen);
    void installSleepObservers(uint64_t gen);
    platform::BusSignalWatcher* systemBus();
    // Runs `subscribe` on the system bus; a refusal drops that bus (said once).
    void subscribeOnSystemBus(const std::function<void(platform::BusSignalWatcher&)>& subscribe);

    const Options options;
    detail::PacingStrand strand;

    mutable std::mutex mutex;
    bool isPaused = false;
    std::set<PauseReason> activeReasons;
    StateChangeHandler stateChangeHandler;
    bool isObserving = false;
    std::atomic<uint64_t> generation{0};
    std::unique_ptr<platform::BusSignalWatcher> sessionWatcher;
    std::unique_ptr<platform::BusSignalWatcher> systemWatcher;
    std::shared_ptr<RepeatingTimer> videoCheckTimer;
    bool reportedNoDisplay = false;
    bool systemBusTried = false;
    bool reportedNoSessionBus = false, reportedNoSystemBus = false, reportedNoLoginSession = false;
};

platform::BusSignalWatcher* SystemStateMonitor::Impl::systemBus() {
    if (!systemWatcher && !systemBusTried) {
        systemBusTried = true;
        try {
            systemWatcher = std::make_unique<platform::BusSignalWatcher>(platform::BusKind::system);
        } catch (const sdbus::Error& e) {
            if (!reportedNoSystemBus) {
                reportedNoSystemBus = true;
                say("No system bus (" + e.getMessage() + "); logind's lock and sleep signals are not observed");
            }
        }
    }
    return systemWatcher.get();
}

void SystemStateMonitor::Impl::installScreenLockObservers(uint64_t gen) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto activeChanged = onFlag(weak, gen, PauseReason::screenLocked);
    try {
        sessionWatcher = std::make_unique<platform::BusSignalWatcher>(platform::BusKind::session);
    } catch (const sdbus::Error& e) {
        if (!reportedNoSessionBus) {
            reportedNoSessionBus = true;
            say("No session bus (" + e.getMessage() + "); the screen saver's lock is not observed");
        }
    }
    try {
        if (sessionWatcher)
            for (const char* saver : kScreenSavers)
                sessionWatcher->subscribe(saver, "", saver, "ActiveChanged", activeChanged);
    } catch (const sdbus::Error& e) {
        // Half a subscription could lock without ever unlocking: none at all.
        sessionWatcher.reset();
        if (!reportedNoSessionBus) {
            reportedNoSessionBus = true;
            say("The session bus refused a subscription (" + e.getMessage() +
                "); the screen saver's lock is not observed");
        }
    }
    if (auto* bus = systemBus()) {
        std::optional<std::string> session;
        try {
            session = platform::findLoginSessionPath(bus->connection());
        } catch (const sdbus::Error&) {
        }
        if (session) {
            subscribeOnSystemBus([&](platform::BusSignalWatcher& b) {
                b.subscribe(kLogin, *session, kLoginSession, "Lock",
                            always(weak, gen, &Impl::pause, PauseReason::screenLocked));
                b.subscribe(kLogin, *session, kLoginSession, "Unlock",
                            always(weak, gen, &Impl::resumeIfPausedFor, PauseReason::screenLocked));
            });
        } else if (!reportedNoLoginSession) {
            reportedNoLoginSession = true;
            say("No logind session found for this process; logind's Lock and Unlock are not observed");
        }
    }
    say("Screen lock observers registered");
}

void SystemStateMonitor::Impl::installSleepObservers(uint64_t gen) {
    if (systemBus()) {
        subscribeOnSystemBus([&](platform::BusSignalWatcher& b) {
            b.subscribe(kLogin, kLoginPath, kLoginManager, "PrepareForSleep",
                        onFlag(weak_from_this(), gen, PauseReason::sleep));
        });
    }
    say("Sleep/wake observers registered");
}

void SystemStateMonitor::Impl::subscribeOnSystemBus(const std::function<void(platform::BusSignalWatcher&)>& subscribe) {
    try {
        subscribe(*systemWatcher);
    } catch (const sdbus::Error& e) {
        // A lock heard without its unlock would pause for good: the system
        // bus is not used at all then.
        systemWatcher.reset();
        if (!reportedNoSystemBus) {
            reportedNoSystemBus = true;
            say("The system bus refused a subscription (" + e.getMessage() +
                "); logind's lock and sleep signals are not observed");
        }
    }
}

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
    if (!frontmost || !frontmost->bundleIdentifier) return false;
    if (!knownVideoApps().count(*frontmost->bundleIdentifier)) return false;
    for (const auto& w : windows) {
        if (!w.owningApplication) continue;
        const auto& owner = *w.owningApplication;
        // Without _NET_WM_PID the process is unknown (0); then the
        // application's identifier has to match instead.
        bool same = frontmost->processID != 0 ? owner.processID == frontmost->processID
                                              : owner.processID == 0 && owner.bundleIdentifier == frontmost->bundleIdentifier;
        if (!same) continue;
        for (const auto& d : displays) {
            if (std::abs(w.frame.width - d.frame.width) < 10 && std::abs(w.frame.height - d.frame.height) < 50)
                return true;
        }
    }
    return false;
}

bool SystemStateMonitor::Impl::detectFullScreenVideo() const {
    try {
        auto& source = windows();
        auto frontmost = source.frontmostApplication();
        if (!frontmost || !frontmost->bundleIdentifier || !knownVideoApps().count(*frontmost->bundleIdentifier))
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
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            if (!reportedNoDisplay) {
                reportedNoDisplay = true;
                say("No X display (DISPLAY is not set); full-screen video is not detected");
            }
            return;
        }
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto check = [weak, gen] {
        if (auto self = weak.lock())
            boost::asio::post(self->strand, [self, gen] { self->checkFullScreenVideo(gen); });
    };
    auto interval = options.videoCheckInterval;
    auto firstDelay = options.firstVideoCheckDelay;
    // The timers are made on the main executor; the repeating one is kept.
    MainExecutor::shared().post([weak, gen, check, interval, firstDelay] {
        auto self = weak.lock();
        if (!self || self->generation.load() != gen) return;
        auto first = std::make_shared<std::shared_ptr<RepeatingTimer>>();
        *first = MainExecutor::shared().scheduleRepeating(firstDelay, [check, first] {
            if (*first) (*first)->cancel();
            first->reset();
            check();
        });
        auto repeating = MainExecutor::shared().scheduleRepeating(interval, check);
        std::lock_guard lk(self->mutex);
        if (self->generation.load() != gen) {
            repeating->cancel();
            return;
        }
        self->videoCheckTimer = repeating;
    });
    say("Full-screen video detection started (" + seconds(interval) + "s interval)");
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
    s.systemBusTried = false;
    if (s.options.observeScreenLock) s.installScreenLockObservers(gen);
    if (s.options.observeSleep) s.installSleepObservers(gen);
    if (s.options.detectFullScreenVideo) s.installVideoDetection(gen);
    std::weak_ptr<Impl> weak = impl_;
    if (s.sessionWatcher)
        s.sessionWatcher->onStateChange(Impl::busState(weak, gen, "session bus", "the screen saver's lock is"));
    if (s.systemWatcher)
        s.systemWatcher->onStateChange(Impl::busState(weak, gen, "system bus", "logind's lock and sleep state are"));
    for (auto* watcher : {s.sessionWatcher.get(), s.systemWatcher.get()}) {
        if (!watcher) continue;
        try {
            watcher->start();
        } catch (const std::exception& e) {
            s.say(std::string("Cannot listen on the bus (") + e.what() + ")");
        }
    }
    s.say("Started observing system state");
}

void SystemStateMonitor::stopObserving() {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (!s.isObserving) return;
    ++s.generation;  // work still queued from the observers is dropped
    s.sessionWatcher.reset();
    s.systemWatcher.reset();
    if (auto timer = std::move(s.videoCheckTimer)) MainExecutor::shared().post([timer] { timer->cancel(); });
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

}  // namespace kavio
