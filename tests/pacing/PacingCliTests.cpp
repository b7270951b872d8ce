// kavio power | thermal | idle | pacing, run as a separate process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PacingFixtures.h"
#include "TestMachine.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a shell command line for the CLI; with a FakeSysfs, a prefix assignment points
// KAVIO_SYSFS_ROOT at its tree for this one command, quoted so a root path with spaces stays one
// word.
std::string kavio(const std::string& args, const FakeSysfs* sys = nullptr) {
    std::string env;
    if (sys) env = "KAVIO_SYSFS_ROOT='" + sys->root().string() + "' ";
    return env + KAVIO_CLI_PATH + std::string(" ") + args;
}

// Checks the exit status first, printing stderr on failure, then reads the whole of stdout as a
// single JSON document.
json parse(const CommandResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

TEST(PacingCli, PowerJson) {
    FakeSysfs sys;
    // An offline adapter and a discharging battery at 15 % make the source Battery, and the test
    // expects a recommended interval of 10 s for this case.
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "15");
    auto j = parse(runCommand(kavio("power --json", &sys)));
    EXPECT_EQ(j["source"], "Battery");
    EXPECT_EQ(j["batteryLevel"], 15);
    EXPECT_EQ(j["isLowPowerMode"], false);
    EXPECT_EQ(j["recommendedInterval"], 10.0);

    // With no power_supply entries at all, the source is Unknown, the level is JSON null rather
    // than a number, and the interval is expected to be 2 s.
    FakeSysfs empty;
    j = parse(runCommand(kavio("power --json", &empty)));
    EXPECT_EQ(j["source"], "Unknown");
    EXPECT_TRUE(j["batteryLevel"].is_null());
    EXPECT_EQ(j["recommendedInterval"], 2.0);

    auto text = runCommand(kavio("power", &sys));
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Battery (15%)"), std::string::npos) << text.out;
}

TEST(PacingCli, ThermalJson) {
    FakeSysfs sys;
    // 95 C lies between the passive trip at 90 C and the critical trip at 105 C, which the test
    // expects to read as serious with a doubled interval.
    sys.zone(0, 95, {{"passive", 90}, {"critical", 105}}, "x86_pkg_temp");
    auto j = parse(runCommand(kavio("thermal --json", &sys)));
    EXPECT_EQ(j, (json{{"state", "serious"}, {"intervalMultiplier", 2.0}, {"shouldReduceQuality", true}}));

    auto text = runCommand(kavio("thermal", &sys));
    EXPECT_EQ(text.status, 0);
    // Temperatures are stored as millidegrees and printed back with one decimal, then each trip in
    // file order, then the resulting state.
    EXPECT_NE(text.out.find("thermal_zone0 (x86_pkg_temp): 95.0 C, passive 90.0 C, critical 105.0 C -> serious"),
              std::string::npos)
        << text.out;

    FakeSysfs empty;
    j = parse(runCommand(kavio("thermal --json", &empty)));
    EXPECT_EQ(j["state"], "unknown");
    EXPECT_EQ(j["intervalMultiplier"], 1.0);
}

TEST(PacingCli, PacingShowsTheWorkedValues) {
    FakeSysfs sys;
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "15");
    // At 103 C the zone is still under its 105 C critical trip, yet pacing is expected to report
    // it as critical, name thermalCritical as the first pause reason and turn the 30 s base into
    // 60 s.
    sys.zone(0, 103, {{"passive", 90}, {"critical", 105}});
    auto j = parse(runCommand(kavio("pacing --json --interval 30", &sys)));
    EXPECT_EQ(j["effectiveInterval"], 60.0);
    EXPECT_EQ(j["baseInterval"], 30.0);
    EXPECT_EQ(j["power"]["recommendedInterval"], 10.0);
    EXPECT_EQ(j["thermal"]["state"], "critical");
    EXPECT_EQ(j["fullScreenVideo"], false);
    EXPECT_EQ(j["pauseReasons"].front(), "thermalCritical");

    auto bad = runCommand(kavio("pacing --interval -1", &sys));
    EXPECT_NE(bad.status, 0);
}

TEST(PacingCli, IdleFromTheXServer) {
    REQUIRE_DISPLAY();
    // Fresh XTest input resets the server's idle counter, so the first reading is expected to be
    // well under 30 s.
    sendXTestInput();
    auto first = parse(runCommand(kavio("idle --json")));
    const double idle = first["idleSeconds"].get<double>();
    EXPECT_LT(idle, 30.0);
    EXPECT_EQ(first["isIdle"], false) << "under the default minute";
    // No input since: the idle time has only grown, so a threshold at the
    // first reading is passed, and one of a day is not.
    auto below = parse(runCommand(kavio("idle --json --threshold " + std::to_string(idle))));
    EXPECT_GT(below["idleSeconds"].get<double>(), idle);
    EXPECT_EQ(below["isIdle"], true);
    auto above = parse(runCommand(kavio("idle --json --threshold 86400")));
    EXPECT_EQ(above["isIdle"], false);
}

TEST(PacingCli, IdleWithoutADisplayIsAClearError) {
    // env -u removes DISPLAY for the CLI only; the command must exit with status 1, explain itself
    // on stderr and leave stdout empty.
    auto r = runCommand("env -u DISPLAY " + kavio("idle --json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kavio: the idle time is unknown"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "no half JSON document: " << r.out;
}

TEST(PacingCli, WatchPrintsPausesAndResumesUntilInterrupted) {
    REQUIRE_PRIVATE_TEST_BUS();
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    FakeSysfs sys;
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "50");
    // ScopedEnv sets the variable in this process, and ChildProcess keeps the environment across
    // execv, so the watcher reads the fake tree.
    ScopedEnv root("KAVIO_SYSFS_ROOT", sys.root().string());
    ChildProcess watch({KAVIO_CLI_PATH, "pacing", "--watch", "--interval", "3"});
    // Polls the child's captured stdout every 50 ms for up to 10 s; the whole output is searched
    // each time, so text printed at any earlier point also matches.
    auto printed = [&](const std::string& part) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (watch.output().find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    // Discharging at 50 % with a 3 s base, the watcher is expected to announce an effective
    // interval of 5 s.
    ASSERT_TRUE(printed("[OptimizationCoordinator] Started with base interval: 3.0s, effective: 5.0s"))
        << watch.output();
    EXPECT_TRUE(printed(" interval 5.0s"));
    // ActiveChanged(true) from the screensaver service is expected to pause pacing with the reason
    // screenLocked; the false signal must resume it.
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    EXPECT_TRUE(printed(" paused (screenLocked)")) << watch.output();
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", false);
    EXPECT_TRUE(printed(" resumed")) << watch.output();
    // SIGINT must end the watch with exit status 0 after it logs its stop line.
    watch.interrupt();
    EXPECT_EQ(watch.wait(), 0) << watch.output();
    EXPECT_NE(watch.output().find("[OptimizationCoordinator] Stopped"), std::string::npos) << watch.output();
}

// Waits until the child has printed `part` (standard output) or 20 s passed.
bool printedBy(const ChildProcess& child, const std::string& part, std::chrono::seconds within = 20s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.output().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Counts matches that may overlap, since each search resumes one character past the last hit: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(PacingCli, WatchSurvivesItsBusDyingAndFollowsTheNewOne) {
    // One private daemon serves as both session and system bus, so killing it takes both away at
    // once.
    PrivateBusDaemon daemon;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    FakeSysfs sys;
    ScopedEnv root("KAVIO_SYSFS_ROOT", sys.root().string());
    ChildProcess watch({KAVIO_CLI_PATH, "pacing", "--watch"});
    ASSERT_TRUE(printedBy(watch, "[SystemStateMonitor] Started observing system state")) << watch.errors();

    // SIGKILL gives the bus no orderly shutdown; the watcher must notice both losses and keep
    // running, which wait(0ms) returning -1 shows.
    daemon.kill();
    ASSERT_TRUE(printedBy(watch, "[SystemStateMonitor] Lost the system bus ("))
        << watch.output() << watch.errors();
    ASSERT_TRUE(printedBy(watch, "[SystemStateMonitor] Lost the session bus ("));
    EXPECT_EQ(watch.wait(0ms), -1) << "still running; stderr: " << watch.errors();

    // The daemon comes back at the same socket path, so the watcher can reconnect without being
    // told a new address.
    daemon.start();
    ASSERT_TRUE(printedBy(watch, "[SystemStateMonitor] The session bus is back")) << watch.output();
    // The screensaver service is created only after the restart, on the new daemon, so the pause
    // shows the watcher's subscriptions were renewed.
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    EXPECT_TRUE(printedBy(watch, " paused (screenLocked)")) << watch.output();

    watch.interrupt();
    EXPECT_EQ(watch.wait(), 0) << watch.output() << watch.errors();
    // The loss is reported once, not again on each reconnection attempt; stderr must not hold the
    // terminate message an uncaught exception produces.
    EXPECT_EQ(occurrences(watch.output(), "Lost the session bus"), 1u) << watch.output();
    EXPECT_EQ(watch.errors().find("terminate"), std::string::npos) << watch.errors();
}

TEST(PacingCli, WatchSaysOnceThatItsXServerIsGoneAndGoesOn) {
    PrivateBusDaemon daemon;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    FakeSysfs sys;
    ScopedEnv root("KAVIO_SYSFS_ROOT", sys.root().string());
    // A private Xvfb server gives the watcher its own display, which the test can kill while the
    // watcher runs.
    PrivateXServer server(640, 480);
    ASSERT_TRUE(server.started()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", server.display());
    ChildProcess watch({KAVIO_CLI_PATH, "pacing", "--watch"});
    ASSERT_TRUE(printedBy(watch, "[OptimizationCoordinator] Started with base interval")) << watch.errors();

    // Without the X server the idle time is unknown: said once, with the
    // reason; the user counts as active and the locks are still followed.
    server.kill();
    ASSERT_TRUE(printedBy(watch, "[UserActivityMonitor] Idle time unknown (cannot open display " + server.display()))
        << watch.output() << watch.errors();
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    saver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    EXPECT_TRUE(printedBy(watch, " paused (screenLocked)")) << watch.output();

    watch.interrupt();
    EXPECT_EQ(watch.wait(), 0) << watch.output() << watch.errors();
    // The lost display is announced once, however often the watcher reads the idle time
    // afterwards.
    EXPECT_EQ(occurrences(watch.output(), "Idle time unknown"), 1u) << watch.output();
    EXPECT_EQ(watch.errors().find("terminate"), std::string::npos) << watch.errors();
}

TEST(PacingCli, WatchOnABusThatRefusesSubscriptionsKeepsGoing) {
    // The daemon accepts only one match rule per connection, so the watcher's further
    // subscriptions are refused on both buses.
    PrivateBusDaemon daemon(/*maxMatchRules=*/1);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
    FakeSysfs sys;
    ScopedEnv root("KAVIO_SYSFS_ROOT", sys.root().string());
    ChildProcess watch({KAVIO_CLI_PATH, "pacing", "--watch"});
    // Despite the refusals the watcher must start with its 2 s base, report each refusal in its
    // output and still exit 0 on SIGINT.
    ASSERT_TRUE(printedBy(watch, "[OptimizationCoordinator] Started with base interval: 2.0s"))
        << watch.output() << watch.errors();
    EXPECT_NE(watch.output().find("[SystemStateMonitor] The system bus refused a subscription ("), std::string::npos)
        << watch.output();
    EXPECT_NE(watch.output().find("[SystemStateMonitor] The session bus refused a subscription ("), std::string::npos);
    watch.interrupt();
    EXPECT_EQ(watch.wait(), 0) << watch.output() << watch.errors();
    EXPECT_EQ(watch.errors().find("terminate"), std::string::npos) << watch.errors();
}

}  // namespace
}  // namespace kavio::test
