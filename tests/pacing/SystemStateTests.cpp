// SystemStateMonitor: the reasons set and its messages, and lock, unlock,
// sleep and wake driven by real signals on the private test bus.
#include <gtest/gtest.h>

#include <ostream>

#include <mutex>

#include "PacingFixtures.h"
#include "kavio/pacing/SystemStateMonitor.h"
#include "platform/dbus/BusSignalWatcher.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using Reason = SystemStateMonitor::PauseReason;
using Transition = std::pair<bool, std::optional<Reason>>;

SystemStateMonitor::Options noObservers() {
    SystemStateMonitor::Options o;
    o.observeScreenLock = false;
    o.observeSleep = false;
    o.detectFullScreenVideo = false;
    return o;
}

struct Transitions {
    std::mutex mutex;
    std::vector<Transition> seen;
    SystemStateMonitor::StateChangeHandler handler() {
        return [this](bool paused, std::optional<Reason> reason) {
            std::lock_guard lk(mutex);
            seen.emplace_back(paused, reason);
        };
    }
    std::vector<Transition> get() {
        std::lock_guard lk(mutex);
        return seen;
    }
    size_t size() { return get().size(); }
};

TEST(SystemStateMonitor, ReasonTexts) {
    const char* texts[] = {"user", "screenLocked", "screenSharing", "sleep", "fullScreenVideo", "thermalCritical",
                           "userIdle", "lowDiskSpace"};
    ASSERT_EQ(SystemStateMonitor::allReasons.size(), std::size(texts));
    for (size_t i = 0; i < std::size(texts); ++i) {
        auto r = SystemStateMonitor::allReasons[i];
        EXPECT_STREQ(SystemStateMonitor::text(r), texts[i]);
        EXPECT_EQ(SystemStateMonitor::reasonFromText(texts[i]), r);
    }
    EXPECT_EQ(SystemStateMonitor::reasonFromText("userRequested"), std::nullopt);
    EXPECT_EQ(SystemStateMonitor::reasonFromText(""), std::nullopt);
}

TEST(SystemStateMonitor, LockIdleUnlockActivityGivesOnePauseAndOneResume) {
    PrintCapture printed;
    SystemStateMonitor monitor(noObservers());
    Transitions t;
    monitor.startObserving(t.handler());
    monitor.pause(Reason::screenLocked);
    monitor.pause(Reason::screenLocked);  // a second lock changes nothing
    monitor.pause(Reason::userIdle);
    monitor.resumeIfPausedFor(Reason::screenLocked);
    EXPECT_TRUE(monitor.isPaused());
    monitor.resumeIfPausedFor(Reason::userIdle);
    EXPECT_FALSE(monitor.isPaused());
    monitor.resumeIfPausedFor(Reason::sleep);  // never paused for it
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 2; }));
    pumpFor(50ms);
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::screenLocked}, {false, std::nullopt}}));

    std::vector<std::string> expected = {
        "[SystemStateMonitor] Started observing system state",
        "[SystemStateMonitor] Paused for reason: screenLocked",
        "[SystemStateMonitor] Additional pause reason: userIdle",
        "[SystemStateMonitor] Cleared reason screenLocked, still paused for: [\"userIdle\"]",
        "[SystemStateMonitor] Resumed (was paused for: userIdle)",
    };
    EXPECT_EQ(printed.lines(), expected);
}

TEST(SystemStateMonitor, SeveralRemainingReasonsAreListed) {
    PrintCapture printed;
    SystemStateMonitor monitor(noObservers());
    monitor.pause(Reason::sleep);
    monitor.pause(Reason::thermalCritical);
    monitor.pause(Reason::userIdle);
    monitor.resumeIfPausedFor(Reason::sleep);
    EXPECT_TRUE(printed.contains(
        "[SystemStateMonitor] Cleared reason sleep, still paused for: [\"thermalCritical\", \"userIdle\"]"));
    EXPECT_EQ(monitor.activeReasons(), (std::set<Reason>{Reason::thermalCritical, Reason::userIdle}));
}

TEST(SystemStateMonitor, ReasonsSurviveStopAndAreNotReportedAgain) {
    PrintCapture printed;
    SystemStateMonitor monitor(noObservers());
    Transitions t;
    monitor.startObserving(t.handler());
    monitor.pause(Reason::userRequested);
    monitor.stopObserving();
    monitor.stopObserving();
    EXPECT_EQ(printed.count("[SystemStateMonitor] Stopped observing system state"), 1u);
    EXPECT_TRUE(monitor.isPaused());
    monitor.startObserving(t.handler());
    monitor.pause(Reason::userRequested);
    monitor.resumeIfPausedFor(Reason::userRequested);
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 2; }));
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::userRequested}, {false, std::nullopt}}));
    EXPECT_EQ(printed.count("Paused for reason: user"), 1u);
}

// --- real signals on the private bus ----------------------------------------

class SystemStateBus : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_TEST_BUS();
        sessionId_.emplace("XDG_SESSION_ID", "c7");
    }

    SystemStateMonitor::Options busOnly() {
        auto o = noObservers();
        o.observeScreenLock = true;
        o.observeSleep = true;
        return o;
    }

    // Sends, then waits until the main executor has had time to hand the
    // signal on (or the expected transitions have come).
    void settle(Transitions& t, size_t expected) {
        ASSERT_TRUE(pumpUntil([&] { return t.size() >= expected; }, 5s)) << "expected " << expected;
        pumpFor(150ms);
        EXPECT_EQ(t.size(), expected);
    }

    std::optional<ScopedEnv> sessionId_;
    static constexpr const char* kSession = "/org/freedesktop/login1/session/c7";
};

struct SaverCase {
    const char* name;
    const char* busName;
    const char* path;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const SaverCase& c, std::ostream* os) { *os << c.name; }


class ScreenSaverSignals : public SystemStateBus, public ::testing::WithParamInterface<SaverCase> {};

TEST_P(ScreenSaverSignals, ActiveChangedFromTheOwnerLocksAndUnlocks) {
    const auto& c = GetParam();
    FakeBusService saver{std::string(c.busName)};
    FakeBusService imposter;
    PrintCapture printed;
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Screen lock observers registered"));
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Sleep/wake observers registered"));

    imposter.emit(c.path, c.busName, "ActiveChanged", true);
    pumpFor(300ms);
    EXPECT_EQ(t.size(), 0u) << "a program that does not own the name cannot lock";

    saver.emit(c.path, c.busName, "ActiveChanged", true);
    settle(t, 1);
    imposter.emit(c.path, c.busName, "ActiveChanged", false);
    pumpFor(300ms);
    EXPECT_TRUE(monitor.isPaused()) << "nor unlock";
    saver.emit(c.path, c.busName, "ActiveChanged", false);
    settle(t, 2);
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::screenLocked}, {false, std::nullopt}}));
    EXPECT_TRUE(printed.contains("Paused for reason: screenLocked"));
}

INSTANTIATE_TEST_SUITE_P(
    Savers, ScreenSaverSignals,
    ::testing::Values(SaverCase{"Freedesktop", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                      SaverCase{"KdeStylePath", "org.freedesktop.ScreenSaver", "/ScreenSaver"},
                      SaverCase{"Gnome", "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemStateBus, PrepareForSleepPausesAndResumes) {
    FakeBusService logind{std::string("org.freedesktop.login1")};
    logind.serveLogind("c7", kSession);
    FakeBusService imposter;
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());

    imposter.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    pumpFor(300ms);
    EXPECT_EQ(t.size(), 0u) << "only logind can put us to sleep";

    logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    settle(t, 1);
    EXPECT_EQ(monitor.activeReasons(), std::set<Reason>{Reason::sleep});
    logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", false);
    settle(t, 2);
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::sleep}, {false, std::nullopt}}));
}

TEST_F(SystemStateBus, LogindLockOfOurSessionOnly) {
    FakeBusService logind{std::string("org.freedesktop.login1")};
    logind.serveLogind("c7", kSession);
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());

    logind.emit("/org/freedesktop/login1/session/c9", "org.freedesktop.login1.Session", "Lock");
    pumpFor(300ms);
    EXPECT_EQ(t.size(), 0u) << "another session's lock is not ours";

    logind.emit(kSession, "org.freedesktop.login1.Session", "Lock");
    settle(t, 1);
    logind.emit(kSession, "org.freedesktop.login1.Session", "Unlock");
    settle(t, 2);
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::screenLocked}, {false, std::nullopt}}));
}

TEST_F(SystemStateBus, WithoutLogindTheScreenSaverStillWorksAndItIsSaidOnce) {
    PrintCapture printed;
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());
    EXPECT_EQ(printed.count("No logind session found"), 1u);
    monitor.stopObserving();
    monitor.startObserving(t.handler());
    EXPECT_EQ(printed.count("No logind session found"), 1u);
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    settle(t, 1);
}

TEST_F(SystemStateBus, SignalsAfterStopAreIgnored) {
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());
    monitor.stopObserving();
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    pumpFor(300ms);
    EXPECT_FALSE(monitor.isPaused());
}

TEST(SystemStateNoBus, MissingBusesOnlyTurnDetectionOff) {
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/kavio-test-bus"));
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent/kavio-test-bus"));
    PrintCapture printed;
    SystemStateMonitor::Options o;
    o.detectFullScreenVideo = false;
    SystemStateMonitor monitor(o);
    Transitions t;
    monitor.startObserving(t.handler());
    EXPECT_EQ(printed.count("[SystemStateMonitor] No session bus"), 1u);
    EXPECT_EQ(printed.count("[SystemStateMonitor] No system bus"), 1u);
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Started observing system state"));
    monitor.pause(Reason::userIdle);
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 1; }));
}

TEST(SystemStateNoBus, ABusThatRefusesSubscriptionsOnlyTurnsDetectionOff) {
    // One match rule per connection: the watcher's second subscription is refused.
    PrivateBusDaemon daemon(/*maxMatchRules=*/1);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    PrintCapture printed;
    SystemStateMonitor::Options o;
    o.detectFullScreenVideo = false;
    SystemStateMonitor monitor(o);
    Transitions t;
    ASSERT_NO_THROW(monitor.startObserving(t.handler()));
    EXPECT_EQ(printed.count("[SystemStateMonitor] The session bus refused a subscription ("), 1u)
        << ::testing::PrintToString(printed.lines());
    EXPECT_EQ(printed.count("[SystemStateMonitor] The system bus refused a subscription ("), 1u);
    EXPECT_TRUE(printed.contains("); logind's lock and sleep signals are not observed"));
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Started observing system state"));
    monitor.pause(Reason::userIdle);
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 1; }));
    monitor.stopObserving();
    monitor.startObserving(t.handler());  // refused again, said once
    EXPECT_EQ(printed.count("refused a subscription"), 2u);
}

// --- the watcher's sender check ----------------------------------------------

TEST(BusSignalWatcher, AcceptsOnlyTheCurrentOwnerEvenForSignalsSentToUs) {
    REQUIRE_PRIVATE_TEST_BUS();
    const std::string name = "org.freedesktop.ScreenSaver";
    FakeBusService owner{name};
    FakeBusService imposter;
    std::mutex mutex;
    std::vector<std::string> senders;
    platform::BusSignalWatcher watcher(platform::BusKind::session);
    std::string me = watcher.connection().getUniqueName();
    watcher.subscribe(name, "", name, "ActiveChanged", [&](sdbus::Message& msg) {
        std::lock_guard lk(mutex);
        senders.push_back(msg.getSender());
    });
    watcher.start();
    auto seen = [&] {
        std::lock_guard lk(mutex);
        return senders;
    };

    imposter.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true, me);  // addressed to us
    imposter.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true);
    owner.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true, me);
    ASSERT_TRUE(pumpUntil([&] { return seen().size() >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen(), std::vector<std::string>{owner.uniqueName()});

    // The name moves to another program: the new owner counts, the old does not.
    owner.releaseName();
    FakeBusService successor{name};
    ASSERT_TRUE(pumpUntil([&] { return watcher.ownerOf(name) == successor.uniqueName(); }))
        << "owner seen: " << watcher.ownerOf(name);
    owner.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", false, me);
    successor.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", false);
    ASSERT_TRUE(pumpUntil([&] { return seen().size() >= 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen(), (std::vector<std::string>{owner.uniqueName(), successor.uniqueName()}));
}

// --- a bus that goes away and comes back ----------------------------------

// What a watcher told, in order: "connected", "lost: <why>" and the senders
// of the signals its handler got.
struct WatcherEvents {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string e) {
        std::lock_guard lk(mutex);
        seen.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lk(mutex);
        return seen;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : get()) n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST(BusSignalWatcher, ABusThatDiesIsReportedAndSubscribedAgainWhenItReturns) {
    PrivateBusDaemon daemon;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    const std::string name = "org.freedesktop.ScreenSaver";
    WatcherEvents events;
    platform::BusSignalWatcher watcher(platform::BusKind::session);
    watcher.subscribe(name, "", name, "ActiveChanged", [&](sdbus::Message& msg) { events.add(msg.getSender()); });
    watcher.onStateChange([&](bool connected, const std::string& why) {
        events.add(connected ? "connected" : "lost: " + why);
    });
    watcher.start();
    std::string firstOwner;
    {
        FakeBusService saver{name};
        firstOwner = saver.uniqueName();
        saver.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true);
        ASSERT_TRUE(pumpUntil([&] { return events.count(":") == 1; })) << ::testing::PrintToString(events.get());
    }

    daemon.kill();
    ASSERT_TRUE(pumpUntil([&] { return events.count("lost: ") == 1; }, 10s)) << "the process is still here";
    EXPECT_FALSE(watcher.isConnected());
    EXPECT_EQ(watcher.ownerOf(name), "");

    daemon.start();
    ASSERT_TRUE(pumpUntil([&] { return events.count("connected") == 1; }, 30s));
    EXPECT_TRUE(watcher.isConnected());
    FakeBusService successor{name};
    ASSERT_TRUE(pumpUntil([&] { return watcher.ownerOf(name) == successor.uniqueName(); }));
    successor.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", false);
    ASSERT_TRUE(pumpUntil([&] { return events.count(":") == 2; }));
    auto seen = events.get();
    ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], firstOwner);
    EXPECT_EQ(seen[1].rfind("lost: ", 0), 0u);
    EXPECT_EQ(seen[2], "connected");
    EXPECT_EQ(seen[3], successor.uniqueName());
}

TEST(BusSignalWatcher, ItCanBeDestroyedWhileItsBusIsGone) {
    PrivateBusDaemon daemon;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    WatcherEvents events;
    auto watcher = std::make_unique<platform::BusSignalWatcher>(platform::BusKind::session);
    watcher->subscribe("org.gnome.ScreenSaver", "", "org.gnome.ScreenSaver", "ActiveChanged", [](sdbus::Message&) {});
    watcher->onStateChange([&](bool connected, const std::string&) { events.add(connected ? "connected" : "lost"); });
    watcher->start();
    daemon.kill();
    ASSERT_TRUE(pumpUntil([&] { return events.count("lost") == 1; }, 10s));
    watcher.reset();  // between two attempts to connect again
    EXPECT_EQ(events.get(), std::vector<std::string>{"lost"});
}

TEST(SystemStateMonitorBusLoss, LockAndSleepAreUnknownWhileTheBusIsGoneAndWatchedAgainAfter) {
    PrivateBusDaemon daemon;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    PrintCapture printed;
    auto o = noObservers();
    o.observeScreenLock = o.observeSleep = true;
    SystemStateMonitor monitor(o);
    Transitions t;
    monitor.startObserving(t.handler());

    daemon.kill();
    ASSERT_TRUE(pumpUntil([&] { return printed.count("[SystemStateMonitor] Lost the ") == 2; }, 10s))
        << ::testing::PrintToString(printed.lines());
    EXPECT_EQ(printed.count("[SystemStateMonitor] Lost the session bus ("), 1u);
    EXPECT_EQ(printed.count("); the screen saver's lock is unknown until it is back"), 1u);
    EXPECT_EQ(printed.count("[SystemStateMonitor] Lost the system bus ("), 1u);
    EXPECT_EQ(printed.count("); logind's lock and sleep state are unknown until it is back"), 1u);

    daemon.start();
    ASSERT_TRUE(pumpUntil([&] { return printed.count(" is back; ") == 2; }, 30s))
        << ::testing::PrintToString(printed.lines());
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] The session bus is back; the screen saver's lock is observed again"));
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] The system bus is back; logind's lock and sleep state are observed again"));
    // Every failed attempt in between was quiet: one line each way.
    EXPECT_EQ(printed.count("Lost the "), 2u);

    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    FakeBusService logind{std::string("org.freedesktop.login1")};
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 1; }));
    logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    ASSERT_TRUE(pumpUntil([&] { return monitor.activeReasons().size() == 2; }));
    EXPECT_EQ(monitor.activeReasons(), (std::set<Reason>{Reason::screenLocked, Reason::sleep}));
    monitor.stopObserving();
}

}  // namespace
}  // namespace kavio::test
