#pragma once
// The screen lock and sleep as the desktop's services announce them on
// D-Bus: the screen saver's ActiveChanged(b) on the session bus (from
// org.freedesktop.ScreenSaver or org.gnome.ScreenSaver, whose name is also
// their interface), logind's Lock and Unlock of our login session and its
// PrepareForSleep(b) on the system bus. Signals count only when they come
// from the current owner of those names (BusSignalWatcher). A bus that is
// lost is told once, and so is its return, by which time the subscriptions
// are in place again.
//
// Made for one period of watching: choose what to watch, then start();
// destroying it stops the bus threads, after which no callback runs.
// Signal and bus callbacks run on a bus thread and must only hand the work
// on. Problems are told synchronously, from the call that met them: a bus
// that cannot be reached or refuses a subscription only leaves out what it
// carries (a half subscription, which could lock without ever unlocking,
// is dropped whole).

#include <functional>
#include <memory>
#include <string>

namespace kavio::platform {

class BusSignalWatcher;

class LockAndSleepSignals {
public:
    enum class Bus { session, system };
    enum class LockSource { screenSaver, logind };
    enum class Problem {
        noSessionBus,       // the session bus cannot be reached
        sessionBusRefused,  // it refused a subscription
        noSystemBus,
        systemBusRefused,
        noLoginSession,     // logind knows no session of this process
        cannotListen,       // a bus's thread could not start
    };

    struct Callbacks {
        std::function<void(bool locked, LockSource source)> onScreenLock;
        std::function<void(bool sleeping)> onSleep;
        std::function<void(Bus bus, const std::string& why)> onBusLost;
        std::function<void(Bus bus)> onBusBack;
        // `why`: the bus's own words; empty for noLoginSession.
        std::function<void(Problem problem, const std::string& why)> onProblem;
    };

    explicit LockAndSleepSignals(Callbacks callbacks);
    ~LockAndSleepSignals();
    LockAndSleepSignals(const LockAndSleepSignals&) = delete;
    LockAndSleepSignals& operator=(const LockAndSleepSignals&) = delete;

    // The screen saver's ActiveChanged and logind's Lock and Unlock. Before start().
    void watchScreenLock();
    // logind's PrepareForSleep. Before start().
    void watchSleep();
    // Signals are delivered from here on.
    void start();

private:
    // Made on first use; a bus that could not be reached is not tried again.
    BusSignalWatcher* systemBus();
    void subscribeOnSystemBus(const std::function<void(BusSignalWatcher&)>& subscribe);
    void problem(Problem problem, const std::string& why) const;

    const Callbacks callbacks_;
    std::unique_ptr<BusSignalWatcher> session_;
    std::unique_ptr<BusSignalWatcher> system_;
    bool systemBusTried_ = false;
};

}  // namespace kavio::platform
