/*
 * Turns the desktop's lock and sleep signals into the caller's callbacks through at most two
 * BusSignalWatchers: one on the session bus for the screen savers, and one on the system bus that
 * is made on first use and shared by logind's lock and sleep subscriptions. The watch methods
 * report failures at once through onProblem. start() then gives each remaining watcher its state
 * handler and starts it.
 */
#include "drivers/dbus/LockAndSleepSignals.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "drivers/dbus/BusSignalWatcher.h"

namespace kavio::platform {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kLoginUser = "org.freedesktop.login1.User";
// Each saver's name is also its interface, so one string fills both the sender and the interface
// of its subscription.
constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

// The object path of this process's login session on logind: from
// XDG_SESSION_ID, else the session of our process, else the user's display
// session. Absent when logind does not know one.
std::optional<std::string> findLoginSessionPath(sdbus::IConnection& systemBus) {
    auto manager = sdbus::createProxy(systemBus, kLogin, kLoginPath);
    sdbus::ObjectPath path;
    // An unset or empty XDG_SESSION_ID, or one that logind rejects, falls through to the next way.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
        try {
            manager->callMethod("GetSession").onInterface(kLoginManager).withArguments(std::string(id)).storeResultsTo(path);
            return std::string(path);
        } catch (const sdbus::Error&) {
        }
    }
    try {
        manager->callMethod("GetSessionByPID")
            .onInterface(kLoginManager)
            .withArguments(static_cast<uint32_t>(::getpid()))
            .storeResultsTo(path);
        return std::string(path);
    } catch (const sdbus::Error&) {
    }
    // A service started by the user's service manager belongs to no session;
    // the user's graphical session is the one whose lock matters.
    try {
        sdbus::ObjectPath userPath;
        manager->callMethod("GetUser")
            .onInterface(kLoginManager)
            .withArguments(static_cast<uint32_t>(::getuid()))
            .storeResultsTo(userPath);
        auto user = sdbus::createProxy(systemBus, kLogin, userPath);
        // Display is a (session id, object path) pair; an empty id or the path "/" means the user
        // has no display session, and the result is then nullopt.
        sdbus::Variant display = user->getProperty("Display").onInterface(kLoginUser);
        auto entry = display.get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
        const std::string& sessionId = std::get<0>(entry);
        const std::string& sessionPath = std::get<1>(entry);
        if (!sessionId.empty() && sessionPath != "/") return sessionPath;
    } catch (const sdbus::Error&) {
    }
    return std::nullopt;
}

// A signal that carries one boolean; others of the same name are not ours.
BusSignalWatcher::Handler onFlag(std::function<void(bool)> tell) {
    // A message whose first argument does not read as a bool throws sdbus::Error and is dropped
    // before tell runs.
    return [tell = std::move(tell)](sdbus::Message& msg) {
        bool flag = false;
        try {
            msg >> flag;
        } catch (const sdbus::Error&) {
            return;
        }
        tell(flag);
    };
}

}  // namespace

LockAndSleepSignals::LockAndSleepSignals(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

// The watchers stop their threads before the callbacks go.
LockAndSleepSignals::~LockAndSleepSignals() {
    session_.reset();
    system_.reset();
}

void LockAndSleepSignals::problem(Problem p, const std::string& why) const {
    if (callbacks_.onProblem) callbacks_.onProblem(p, why);
}

BusSignalWatcher* LockAndSleepSignals::systemBus() {
    // systemBusTried_ makes this a one-shot: once construction has failed, or subscribeOnSystemBus
    // has reset system_, every later call returns nullptr with no second attempt and no second
    // report.
    if (!system_ && !systemBusTried_) {
        systemBusTried_ = true;
        try {
            system_ = std::make_unique<BusSignalWatcher>(BusKind::system);
        } catch (const sdbus::Error& e) {
            problem(Problem::noSystemBus, e.getMessage());
        }
    }
    return system_.get();
}

void LockAndSleepSignals::subscribeOnSystemBus(const std::function<void(BusSignalWatcher&)>& subscribe) {
    try {
        subscribe(*system_);
    } catch (const sdbus::Error& e) {
        // A lock heard without its unlock would pause for good: the system
        // bus is not used at all then.
        system_.reset();
        // The reset also discards subscriptions made earlier on this watcher, such as
        // PrepareForSleep when watchSleep ran first.
        problem(Problem::systemBusRefused, e.getMessage());
    }
}

void LockAndSleepSignals::watchScreenLock() {
    auto lock = [this](LockSource source, bool locked) {
        if (callbacks_.onScreenLock) callbacks_.onScreenLock(locked, source);
    };
    try {
        // An unreachable session bus leaves session_ null; the subscribing step below skips it,
        // and the system bus is still tried.
        session_ = std::make_unique<BusSignalWatcher>(BusKind::session);
    } catch (const sdbus::Error& e) {
        problem(Problem::noSessionBus, e.getMessage());
    }
    try {
        if (session_)
            for (const char* saver : kScreenSavers)
                session_->subscribe(saver, "", saver, "ActiveChanged",
                                    onFlag([lock](bool active) { lock(LockSource::screenSaver, active); }));
    } catch (const sdbus::Error& e) {
        // One saver may already be subscribed when the other is refused; the reset drops both.
        session_.reset();
        problem(Problem::sessionBusRefused, e.getMessage());
    }
    if (auto* bus = systemBus()) {
        std::optional<std::string> session;
        try {
            // An sdbus::Error raised outside the fallbacks' own catches (the manager proxy is made
            // before them) counts as no session.
            session = findLoginSessionPath(bus->connection());
        } catch (const sdbus::Error&) {
        }
        // Without our session's path no Lock or Unlock is subscribed, but the system watcher stays
        // for watchSleep.
        if (!session) {
            problem(Problem::noLoginSession, "");
            return;
        }
        // Lock and Unlock are subscribed in one call, so a refusal of either one drops both.
        subscribeOnSystemBus([&](BusSignalWatcher& b) {
            b.subscribe(kLogin, *session, kLoginSession, "Lock",
                        [lock](sdbus::Message&) { lock(LockSource::logind, true); });
            b.subscribe(kLogin, *session, kLoginSession, "Unlock",
                        [lock](sdbus::Message&) { lock(LockSource::logind, false); });
        });
    }
}

void LockAndSleepSignals::watchSleep() {
    if (!systemBus()) return;
    subscribeOnSystemBus([this](BusSignalWatcher& b) {
        b.subscribe(kLogin, kLoginPath, kLoginManager, "PrepareForSleep", onFlag([this](bool sleeping) {
                        if (callbacks_.onSleep) callbacks_.onSleep(sleeping);
                    }));
    });
}

void LockAndSleepSignals::start() {
    auto state = [this](Bus bus) {
        return [this, bus](bool connected, const std::string& why) {
            if (connected) {
                if (callbacks_.onBusBack) callbacks_.onBusBack(bus);
            } else if (callbacks_.onBusLost) {
                callbacks_.onBusLost(bus, why);
            }
        };
    };
    if (session_) session_->onStateChange(state(Bus::session));
    if (system_) system_->onStateChange(state(Bus::system));
    // A watcher whose start throws is reported as cannotListen, and the other watcher is still
    // started.
    for (auto* watcher : {session_.get(), system_.get()}) {
        if (!watcher) continue;
        try {
            watcher->start();
        } catch (const std::exception& e) {
            problem(Problem::cannotListen, e.what());
        }
    }
}

}  // namespace kavio::platform
