// SystemStateMonitor: the reasons set and its messages, and lock, unlock,
// sleep and wake driven by real signals on the private test bus.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <mutex>

#include "PacingFixtures.h"
#include "kavio/pacing/SystemStateMonitor.h"
#include "drivers/dbus/BusSignalWatcher.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using Reason = SystemStateMonitor::PauseReason;
using Transition = std::pair<bool, std::optional<Reason>>;

// Options with screen-lock, sleep and full-screen-video observation all off, so the monitor
// subscribes to no bus and only the test's own pause and resume calls change its reasons; the bus
// fixture and the bus-loss test switch lock and sleep back on from this base.
SystemStateMonitor::Options noObservers() {
    SystemStateMonitor::Options o;
    o.observeScreenLock = false;
    o.observeSleep = false;
    o.detectFullScreenVideo = false;
    return o;
}

// Records each (paused, reason) pair the monitor reports, in order; the handler and the readers
// both lock the mutex, so a callback that arrives while a test polls through size() or get() never
// races the copy.
struct Transitions {
    std::mutex mutex;
    std::vector<Transition> seen;
    // The lambda captures this, not a copy, so every handler made from one Transitions appends to
    // the same list; a restarted monitor given a second handler keeps adding after the first
    // session's entries.
    SystemStateMonitor::StateChangeHandler handler() {
        return [this](bool paused, std::optional<Reason> reason) {
            std::lock_guard lk(mutex);
            seen.emplace_back(paused, reason);
        };
    }
    // Returns a copy taken under the lock, so callers compare or count it after the lock is
    // released.
    std::vector<Transition> get() {
        std::lock_guard lk(mutex);
        return seen;
    }
    size_t size() { return get().size(); }
};

// The table lists the texts in the order of allReasons, and each text must round-trip through
// text() and reasonFromText().
TEST(SystemStateMonitor, ReasonTexts) {
    const char* texts[] = {"user", "screenLocked", "screenSharing", "sleep", "fullScreenVideo", "thermalCritical",
                           "userIdle", "lowDiskSpace"};
    // The size check stops the loop from indexing past either array when a reason and the table
    // disagree in length.
    ASSERT_EQ(SystemStateMonitor::allReasons.size(), std::size(texts));
    for (size_t i = 0; i < std::size(texts); ++i) {
        auto r = SystemStateMonitor::allReasons[i];
        EXPECT_STREQ(SystemStateMonitor::text(r), texts[i]);
        EXPECT_EQ(SystemStateMonitor::reasonFromText(texts[i]), r);
    }
    // Only the exact text is recognised: the reason named userRequested prints as "user", so its
    // enumerator name gives nullopt.
    EXPECT_EQ(SystemStateMonitor::reasonFromText("userRequested"), std::nullopt);
    EXPECT_EQ(SystemStateMonitor::reasonFromText(""), std::nullopt);
}

TEST(SystemStateMonitor, LockIdleUnlockActivityGivesOnePauseAndOneResume) {
    PrintedLines printed;
    SystemStateMonitor monitor(noObservers());
    Transitions t;
    monitor.startObserving(t.handler());
    // Trace: the first lock makes the set {screenLocked} and the one true transition; the repeated
    // lock adds and prints nothing; userIdle makes it {screenLocked, userIdle} with an
    // "Additional" line; clearing screenLocked leaves {userIdle}, still paused; clearing userIdle
    // empties the set and sends the false transition; clearing sleep, never set, does nothing.
    monitor.pause(Reason::screenLocked);
    monitor.pause(Reason::screenLocked);  // a second lock changes nothing
    monitor.pause(Reason::userIdle);
    monitor.resumeIfPausedFor(Reason::screenLocked);
    EXPECT_TRUE(monitor.isPaused());
    monitor.resumeIfPausedFor(Reason::userIdle);
    EXPECT_FALSE(monitor.isPaused());
    monitor.resumeIfPausedFor(Reason::sleep);  // never paused for it
    // The handler's entries are compared only once queuedWorkDone has succeeded; ASSERT ends the
    // test there instead of reporting a partial list as a mismatch.
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::screenLocked}, {false, std::nullopt}}));

    std::vector<std::string> expected = {
        "[SystemStateMonitor] Started observing system state",
        "[SystemStateMonitor] Paused for reason: screenLocked",
        "[SystemStateMonitor] Additional pause reason: userIdle",
        "[SystemStateMonitor] Cleared reason screenLocked, still paused for: [\"userIdle\"]",
        "[SystemStateMonitor] Resumed (was paused for: userIdle)",
    };
    // The list must match exactly and in order, so the duplicate lock and the resume for sleep
    // must each print nothing.
    EXPECT_EQ(printed.lines(), expected);
}

TEST(SystemStateMonitor, SeveralRemainingReasonsAreListed) {
    PrintedLines printed;
    SystemStateMonitor monitor(noObservers());
    // No startObserving and no handler here: pause and resume still update the reasons and print.
    monitor.pause(Reason::sleep);
    monitor.pause(Reason::thermalCritical);
    monitor.pause(Reason::userIdle);
    monitor.resumeIfPausedFor(Reason::sleep);
    // The remaining reasons print quoted and comma-separated, in the same order as the set
    // activeReasons returns, here thermalCritical before userIdle.
    EXPECT_TRUE(printed.contains(
        "[SystemStateMonitor] Cleared reason sleep, still paused for: [\"thermalCritical\", \"userIdle\"]"));
    EXPECT_EQ(monitor.activeReasons(), (std::set<Reason>{Reason::thermalCritical, Reason::userIdle}));
}

TEST(SystemStateMonitor, ReasonsSurviveStopAndAreNotReportedAgain) {
    PrintedLines printed;
    SystemStateMonitor monitor(noObservers());
    Transitions t;
    monitor.startObserving(t.handler());
    // Trace: this pause gives the first true transition; the two stops print one line between them
    // and leave the reason set; after the restart, pausing again for the same reason changes
    // nothing, and the resume sends the false transition through the second handler, so t ends
    // with two entries across both sessions.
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
    // One pause line in all, because the second pause found the reason already set; the substring
    // would also match a userIdle line, which this test never produces.
    EXPECT_EQ(printed.count("Paused for reason: user"), 1u);
}

// --- real signals on the private bus ----------------------------------------

class SystemStateBus : public ::testing::Test {
protected:
    // XDG_SESSION_ID is set to c7 so the monitor's own session is c7, whose object path is
    // kSession; the fake logind serves that pair, and the session-lock case and
    // AnotherSessionsLockIsNotOurs depend on it; kept in an optional member, the variable lives as
    // long as the fixture.
    void SetUp() override {
        REQUIRE_PRIVATE_TEST_BUS();
        sessionId_.emplace("XDG_SESSION_ID", "c7");
    }

    // Lock and sleep observers on, full-screen video still off, so only the bus signals under test
    // can pause the monitor.
    SystemStateMonitor::Options busOnly() {
        auto o = noObservers();
        o.observeScreenLock = true;
        o.observeSleep = true;
        return o;
    }

    std::optional<ScopedEnv> sessionId_;
    static constexpr const char* kSession = "/org/freedesktop/login1/session/c7";
};

// A service whose signal locks (or puts to sleep) and unlocks (or wakes):
// the screen savers' ActiveChanged, logind's PrepareForSleep, and logind's
// Lock and Unlock of our session.
struct LockSignalCase {
    const char* name;
    const char* owner;  // the well-known name that alone may send it
    const char* path;
    const char* interface;
    // For signals that carry a bool the same member serves both on and off; logind's session
    // signals use two members, Lock and Unlock, and no argument.
    const char* onMember;
    const char* offMember;
    bool withArgument;  // the member carries true for on, false for off
    // The reason the owner's on signal must pause for, whose text the test also counts in the
    // printed lines.
    Reason reason;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const LockSignalCase& c, std::ostream* os) { *os << c.name; }

class LockSignals : public SystemStateBus, public ::testing::WithParamInterface<LockSignalCase> {
protected:
    // Sends the case's on or off member from the given service; with withArgument set, on travels
    // as the signal's bool, otherwise the signal carries none.
    void emit(FakeBusService& from, bool on) {
        const auto& c = GetParam();
        from.emit(c.path, c.interface, on ? c.onMember : c.offMember,
                  c.withArgument ? std::optional<bool>(on) : std::nullopt);
    }
};

TEST_P(LockSignals, OnlyTheOwnerPausesAndResumes) {
    const auto& c = GetParam();
    FakeBusService owner{std::string(c.owner)};
    // For the two logind cases the owner also serves session c7 at kSession, matching the
    // XDG_SESSION_ID set in SetUp.
    if (std::string(c.owner) == "org.freedesktop.login1") owner.serveLogind("c7", kSession);
    // The stranger is given no well-known name, so its signals come from a sender other than the
    // case's owner.
    FakeBusService stranger;
    PrintedLines printed;
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Screen lock observers registered"));
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Sleep/wake observers registered"));

    // A stranger's "on" is not taken. The owner's off and on after it are
    // the marker: taken, the stranger's would have made them a resume and
    // a second pause.
    emit(stranger, true);
    emit(owner, false);
    emit(owner, true);
    // Waiting for one entry only proves the owner's on arrived; the exact comparison at the end is
    // what catches a stranger's signal that was taken.
    ASSERT_TRUE(pumpUntil([&] { return t.size() >= 1; }));
    // Nor is its "off"; the owner's on (nothing new) and off are the marker.
    emit(stranger, false);
    emit(owner, true);
    emit(owner, false);
    ASSERT_TRUE(pumpUntil([&] { return t.size() >= 2; }));
    ASSERT_TRUE(queuedWorkDone(monitor));
    // Had both of the stranger's signals been taken, t would hold six entries, alternating pause
    // and resume, instead of these two, and three pause lines would have been printed instead of
    // one.
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, c.reason}, {false, std::nullopt}}));
    EXPECT_FALSE(monitor.isPaused());
    EXPECT_EQ(printed.count(std::string("Paused for reason: ") + SystemStateMonitor::text(c.reason)), 1u);
}

// Five cases; the second differs from the first only in the object path "/ScreenSaver", so the
// monitor must take ActiveChanged at either path, and the last uses session c7's path with Lock
// and Unlock and no argument; the final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Services, LockSignals,
    ::testing::Values(
        LockSignalCase{"Freedesktop", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       "org.freedesktop.ScreenSaver", "ActiveChanged", "ActiveChanged", true, Reason::screenLocked},
        LockSignalCase{"KdeStylePath", "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", "ActiveChanged", true, Reason::screenLocked},
        LockSignalCase{"Gnome", "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
                       "ActiveChanged", "ActiveChanged", true, Reason::screenLocked},
        LockSignalCase{"LogindSleep", "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "PrepareForSleep", "PrepareForSleep", true, Reason::sleep},
        LockSignalCase{"LogindSessionLock", "org.freedesktop.login1", "/org/freedesktop/login1/session/c7",
                       "org.freedesktop.login1.Session", "Lock", "Unlock", false, Reason::screenLocked}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemStateBus, AnotherSessionsLockIsNotOurs) {
    FakeBusService logind{std::string("org.freedesktop.login1")};
    logind.serveLogind("c7", kSession);
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());

    // Session c9 is not the c7 set in SetUp, so this Lock must leave the reasons alone; the
    // PrepareForSleep after it comes from the same connection, so once its pause arrives the Lock
    // has been handled.
    logind.emit("/org/freedesktop/login1/session/c9", "org.freedesktop.login1.Session", "Lock");
    // The marker: the same sender's next signal, for another reason.
    logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    ASSERT_TRUE(pumpUntil([&] { return t.size() >= 1; }));
    ASSERT_TRUE(queuedWorkDone(monitor));
    // Had the c9 Lock been taken, the one transition would name screenLocked and sleep would have
    // arrived only as an additional reason.
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::sleep}}));
    EXPECT_EQ(monitor.activeReasons(), std::set<Reason>{Reason::sleep}) << "another session's lock is not ours";
}

TEST_F(SystemStateBus, WithoutLogindTheScreenSaverStillWorksAndItIsSaidOnce) {
    PrintedLines printed;
    // Only the screen saver's name is held on the bus; nothing serves org.freedesktop.login1.
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());
    EXPECT_EQ(printed.count("No logind session found"), 1u);
    monitor.stopObserving();
    monitor.startObserving(t.handler());
    // The restart must not print the missing-session line again: the count stays at one across
    // both starts.
    EXPECT_EQ(printed.count("No logind session found"), 1u);
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    ASSERT_TRUE(pumpUntil([&] { return t.size() >= 1; }));
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::screenLocked}}));
}

TEST_F(SystemStateBus, SignalsAfterStopAreIgnored) {
    const std::string name = "org.freedesktop.ScreenSaver";
    FakeBusService saver{name};
    // A watcher of the test's own: the bus hands a signal to every listener
    // before the sender's next, so once this one has it, a watcher the stop
    // had left behind would have it too.
    std::atomic<int> heard{0};
    platform::BusSignalWatcher witness(platform::BusKind::session);
    witness.subscribe(name, "", name, "ActiveChanged", [&](sdbus::Message&) { ++heard; });
    witness.start();
    // The witness has to know the saver as the name's owner first, since its sender check lets
    // through only the current owner's signals.
    ASSERT_TRUE(pumpUntil([&] { return witness.ownerOf(name) == saver.uniqueName(); }));
    SystemStateMonitor monitor(busOnly());
    Transitions t;
    monitor.startObserving(t.handler());
    // Started and stopped before anything is sent, so every subscription the monitor made should
    // already be gone when the signal goes out.
    monitor.stopObserving();
    saver.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true);
    ASSERT_TRUE(pumpUntil([&] { return heard.load() == 1; }));
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_FALSE(monitor.isPaused()) << "paused by a signal sent while stopped";
    // Observing again, the same sender's next lock is the marker: had the
    // first been taken after the stop, this one would change nothing.
    monitor.startObserving(t.handler());
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    ASSERT_TRUE(pumpUntil([&] { return t.size() >= 1; })) << "paused by the signal sent while stopped";
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(t.get(), (std::vector<Transition>{{true, Reason::screenLocked}}));
}

TEST(SystemStateNoBus, MissingBusesOnlyTurnDetectionOff) {
    // Both bus addresses point at a socket path that does not exist, so neither connection can be
    // made.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/kavio-test-bus"));
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent/kavio-test-bus"));
    PrintedLines printed;
    // Apart from full-screen video the options keep their defaults.
    SystemStateMonitor::Options o;
    o.detectFullScreenVideo = false;
    SystemStateMonitor monitor(o);
    Transitions t;
    monitor.startObserving(t.handler());
    // Each missing bus gets exactly one line, and starting still completes.
    EXPECT_EQ(printed.count("[SystemStateMonitor] No session bus"), 1u);
    EXPECT_EQ(printed.count("[SystemStateMonitor] No system bus"), 1u);
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Started observing system state"));
    // With detection off, a manual pause still reaches the handler.
    monitor.pause(Reason::userIdle);
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 1; }));
}

TEST(SystemStateNoBus, ABusThatRefusesSubscriptionsOnlyTurnsDetectionOff) {
    // One match rule per connection: the watcher's second subscription is refused.
    PrivateBusDaemon daemon(/*maxMatchRules=*/1);
    // Both buses point at the same daemon, so each connection meets the one-rule limit.
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    PrintedLines printed;
    SystemStateMonitor::Options o;
    o.detectFullScreenVideo = false;
    SystemStateMonitor monitor(o);
    Transitions t;
    // A refused subscription must not escape startObserving as an exception.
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
    // The count stays at two, one line per bus from the first start: the repeated refusal after
    // the restart prints nothing more.
    EXPECT_EQ(printed.count("refused a subscription"), 2u);
}

// --- the watcher's sender check ----------------------------------------------

TEST(BusSignalWatcher, AcceptsOnlyTheCurrentOwnerEvenForSignalsSentToUs) {
    REQUIRE_PRIVATE_TEST_BUS();
    const std::string name = "org.freedesktop.ScreenSaver";
    // Whoever sent a signal that must not count sends this one after it on
    // the same connection: the bus keeps one sender's signals in order, so
    // once it is here the other was handled.
    const std::string markerName = "org.kavio.Test.Marker", markerInterface = "org.kavio.Test";
    FakeBusService owner{name};
    FakeBusService imposter{markerName};
    std::mutex mutex;
    std::vector<std::string> senders;
    int markers = 0;
    platform::BusSignalWatcher watcher(platform::BusKind::session);
    // me is the watcher's own unique name, used below as the destination of the signals addressed
    // to us.
    std::string me = watcher.connection().getUniqueName();
    watcher.subscribe(name, "", name, "ActiveChanged", [&](sdbus::Message& msg) {
        std::lock_guard lk(mutex);
        senders.push_back(msg.getSender());
    });
    watcher.subscribe(markerName, "", markerInterface, "Marker", [&](sdbus::Message&) {
        std::lock_guard lk(mutex);
        ++markers;
    });
    watcher.start();
    auto seen = [&] {
        std::lock_guard lk(mutex);
        return senders;
    };
    auto markersSeen = [&] {
        std::lock_guard lk(mutex);
        return markers;
    };

    // The imposter owns only the marker name, so neither its addressed nor its broadcast
    // ActiveChanged may count.
    imposter.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true, me);  // addressed to us
    imposter.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true);
    imposter.emit("/", markerInterface, "Marker");
    owner.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true, me);
    // Two conditions: the marker proves the imposter's two signals were handled, while the owner's
    // signal, on another connection, may arrive before or after it.
    ASSERT_TRUE(pumpUntil([&] { return markersSeen() == 1 && !seen().empty(); }));
    EXPECT_EQ(seen(), std::vector<std::string>{owner.uniqueName()});

    // The name moves to another program: the new owner counts, the old does not.
    owner.releaseName();
    FakeBusService successor{name};
    ASSERT_TRUE(pumpUntil([&] { return watcher.ownerOf(name) == successor.uniqueName(); }))
        << "owner seen: " << watcher.ownerOf(name);
    // The imposter gives up the marker name and the old owner takes it, so the next marker follows
    // the old owner's ActiveChanged on the same connection.
    imposter.releaseName();
    owner.requestName(markerName);
    ASSERT_TRUE(pumpUntil([&] { return watcher.ownerOf(markerName) == owner.uniqueName(); }));
    // Addressed to us but sent by a connection that no longer owns the name, so it must be
    // dropped.
    owner.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", false, me);
    owner.emit("/", markerInterface, "Marker");
    successor.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", false);
    ASSERT_TRUE(pumpUntil([&] { return markersSeen() == 2 && seen().size() >= 2; }));
    // One sender from each half: the first owner before the move, the successor after.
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
    // rfind(prefix, 0) == 0 is a starts-with test; signal entries are bus unique names, which
    // begin with ":", so count(":") counts signals handled, while "connected" and "lost: ..."
    // never match it.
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
        // The saver lives only in this block, so its service is gone before the daemon is killed.
        FakeBusService saver{name};
        firstOwner = saver.uniqueName();
        saver.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", true);
        ASSERT_TRUE(pumpUntil([&] { return events.count(":") == 1; })) << ::testing::PrintToString(events.get());
    }

    daemon.kill();
    ASSERT_TRUE(pumpUntil([&] { return events.count("lost: ") == 1; }, 10s)) << "the process is still here";
    EXPECT_FALSE(watcher.isConnected());
    // While the bus is lost, ownerOf gives an empty string for the name.
    EXPECT_EQ(watcher.ownerOf(name), "");

    daemon.start();
    ASSERT_TRUE(pumpUntil([&] { return events.count("connected") == 1; }, 30s));
    EXPECT_TRUE(watcher.isConnected());
    FakeBusService successor{name};
    // The watcher takes only the current owner's signals, so the successor must be known as owner
    // before it emits.
    ASSERT_TRUE(pumpUntil([&] { return watcher.ownerOf(name) == successor.uniqueName(); }));
    successor.emit("/org/freedesktop/ScreenSaver", name, "ActiveChanged", false);
    ASSERT_TRUE(pumpUntil([&] { return events.count(":") == 2; }));
    auto seen = events.get();
    // Exactly four events in order: the first owner's signal, one loss, one reconnection and the
    // successor's signal, with nothing reported twice.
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
    // reset returned, and no "connected" was reported, since the daemon never came back.
    EXPECT_EQ(events.get(), std::vector<std::string>{"lost"});
}

TEST(SystemStateMonitorBusLoss, LockAndSleepAreUnknownWhileTheBusIsGoneAndWatchedAgainAfter) {
    PrivateBusDaemon daemon;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    // Both buses are the same daemon, so killing it loses both at once.
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    PrintedLines printed;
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
    // The screen saver's lock gives the one transition.
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 1; }));
    // Sleep adds a second reason to a monitor that is already paused, which sends no transition,
    // so the wait is on activeReasons rather than on t.
    logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", true);
    ASSERT_TRUE(pumpUntil([&] { return monitor.activeReasons().size() == 2; }));
    EXPECT_EQ(monitor.activeReasons(), (std::set<Reason>{Reason::screenLocked, Reason::sleep}));
    monitor.stopObserving();
}

}  // namespace
}  // namespace kavio::test
