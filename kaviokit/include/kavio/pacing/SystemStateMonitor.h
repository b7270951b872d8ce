#pragma once
// The set of reasons for which capture must stand still, and the
// transitions between running and paused. It sees three reasons itself:
// the screen locked (the screen saver's ActiveChanged on the session bus,
// from org.freedesktop.ScreenSaver or org.gnome.ScreenSaver, and logind's
// Lock/Unlock of our session on the system bus), the machine going to sleep
// (logind's PrepareForSleep) and a known video player filling a monitor
// (checked every 30 s, first after 1 s). On compositors whose lock screen
// announces nothing on the bus (sway with swaylock) the capture source is
// asked every second whether a lock screen holds the seat. The others (thermal emergency, user
// idle, a user's request, screen sharing) come from callers. Capture stays
// paused until the last reason is cleared. Signals count only when they come
// from the real owner of those names.
//
// Owned by the optimization coordinator. Thread-safe: operations run one at
// a time; the handler is called on the monitor's own serial context, in the
// order of the transitions, and must not block. Bus signals (from the
// buses' threads) and the video check (a timer) are handed straight to that
// context. A missing bus or X display, or a bus that refuses our
// subscriptions, only turns the matching detection off (said once). A bus
// lost while observing is said once: the lock (and sleep) state it carries
// is unknown until it is back, the reasons in force stay, and the monitor
// subscribes again by itself.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

class SystemStateMonitor {
public:
    enum class PauseReason {
        userRequested, screenLocked, screenSharing, sleep, fullScreenVideo, thermalCritical, userIdle, lowDiskSpace };
    static constexpr std::array<PauseReason, 8> allReasons = {
        PauseReason::userRequested, PauseReason::screenLocked,    PauseReason::screenSharing, PauseReason::sleep,
        PauseReason::fullScreenVideo, PauseReason::thermalCritical, PauseReason::userIdle, PauseReason::lowDiskSpace};
    // "user", "screenLocked", "screenSharing", "sleep", "fullScreenVideo", "thermalCritical", "userIdle",
    // "lowDiskSpace".
    static const char* text(PauseReason reason);
    // The reason for one of those texts; absent for any other text.
    static std::optional<PauseReason> reasonFromText(std::string_view text);

    using StateChangeHandler = std::function<void(bool paused, std::optional<PauseReason> reason)>;

    struct Options {
        bool observeScreenLock = true;
        bool observeSleep = true;
        bool detectFullScreenVideo = true;
        std::chrono::milliseconds videoCheckInterval{30000};
        std::chrono::milliseconds firstVideoCheckDelay{1000};
        // How often a compositor that announces no lock (sway) is asked
        // whether a lock screen holds the seat.
        std::chrono::milliseconds compositorLockInterval{1000};
        // Windows, monitors and the frontmost application; absent: no
        // full-screen video is detected and no compositor lock is watched.
        std::shared_ptr<ScreenCaptureSource> windowSource;
        // The name its messages begin with ("[name] ..."): the capture
        // service knows this monitor as its CaptureStateManager.
        std::string name = "SystemStateMonitor";
    };

    // Application ids of video players (and browsers, which count
    // whatever they show), after the alias table of ApplicationAliases.h.
    static const std::set<std::string>& knownVideoApps();

    SystemStateMonitor();
    explicit SystemStateMonitor(Options options);
    ~SystemStateMonitor();  // stops observing
    SystemStateMonitor(const SystemStateMonitor&) = delete;
    SystemStateMonitor& operator=(const SystemStateMonitor&) = delete;

    // Ignored while observing. Installs the lock, sleep and video observers.
    void startObserving(StateChangeHandler handler);
    // Removes the observers; the active reasons stay as they are.
    void stopObserving();
    bool isObserving() const;

    void pause(PauseReason reason);
    void resumeIfPausedFor(PauseReason reason);

    bool isPaused() const;
    std::set<PauseReason> activeReasons() const;

    // Calls `marker` on the monitor's own context once the work queued there
    // before this call has run (signals taken from the buses, video
    // checks and the transitions reported to the handler): a caller learns that what it
    // sent was handled, whatever came of it, without waiting a while.
    void afterQueuedWork(std::function<void()> marker) const;

    // Whether the frontmost application is a known video player with a
    // window that fills a monitor. Free of side effects; false whenever a
    // fact is missing.
    bool detectFullScreenVideo() const;
    // The same test on given facts: a window of the frontmost application
    // (same process; same identifier when the process is unknown) within 10
    // of a monitor's width and 50 of its height, both strictly.
    static bool isFullScreenVideo(const std::optional<RunningApplication>& frontmost,
                                  const std::vector<CaptureWindow>& windows,
                                  const std::vector<CaptureDisplay>& displays);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
