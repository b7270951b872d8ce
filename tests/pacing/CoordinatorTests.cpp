// OptimizationCoordinator and UserActivityMonitor: the interval formula from
// sysfs trees, thermal pauses, and the idle loop on a real X server with
// lock signals on the private test bus.
#include <gtest/gtest.h>

#include <ostream>

#include <mutex>

#include "PacingFixtures.h"
#include "kavio/pacing/OptimizationCoordinator.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using Pause = std::pair<bool, std::optional<std::string>>;

// An idle time given as data, for the cases that need an exact value.
// It counts its reads, so a test knows an idle check has run.
class GivenIdleTime : public UserActivityMonitor::IdleTimeSource {
public:
    // The value is returned as given by every idleTime call; std::nullopt stands for an idle time
    // that cannot be known, which UnknownIdleTimeNeverPauses and the UnknownIdleNeverCounts
    // reading rely on.
    explicit GivenIdleTime(std::optional<std::chrono::milliseconds> v) : value_(v) {}
    // Checks call this on the coordinator's side while the test thread polls reads(), so both the
    // count and the value sit under one mutex.
    std::optional<std::chrono::milliseconds> idleTime() override {
        std::lock_guard lk(mutex_);
        ++reads_;
        return value_;
    }
    // A new value is seen only by the next read; a check already past its read still decides on
    // the old one, which is why the tests wait with checkedAgain after each set.
    void set(std::optional<std::chrono::milliseconds> v) {
        std::lock_guard lk(mutex_);
        value_ = v;
    }
    int reads() {
        std::lock_guard lk(mutex_);
        return reads_;
    }
    // Runs the main executor until two more checks have read the value: the
    // first of them has then decided, since the checks run one at a time.
    bool checkedAgain() {
        // The count is taken before pumping; the result is false when pumpUntil gives up before
        // two more reads arrive, and the callers turn that into a failed ASSERT.
        const int from = reads();
        return pumpUntil([&] { return reads() >= from + 2; });
    }

private:
    std::mutex mutex_;
    std::optional<std::chrono::milliseconds> value_;
    int reads_ = 0;
};

// Collects what the coordinator reports. The handlers capture this, so the Recorder is used in
// place, and its vectors are only read through the copying getters.
struct Recorder {
    std::mutex mutex;
    std::vector<double> intervals;
    std::vector<Pause> pauses;
    OptimizationCoordinator::IntervalChangeHandler onInterval() {
        // Each call appends one reported effective interval in seconds, so the vector's size
        // counts the changes reported.
        return [this](double s) {
            std::lock_guard lk(mutex);
            intervals.push_back(s);
        };
    }
    OptimizationCoordinator::PauseChangeHandler onPause() {
        // A pause arrives with the reason's name; a resume arrives as {false, std::nullopt}, as
        // the expected vectors further down show.
        return [this](bool paused, std::optional<std::string> reason) {
            std::lock_guard lk(mutex);
            pauses.emplace_back(paused, reason);
        };
    }
    std::vector<double> getIntervals() {
        // The copy is taken under the lock, so an assertion never sees a vector while a handler is
        // appending to it.
        std::lock_guard lk(mutex);
        return intervals;
    }
    std::vector<Pause> getPauses() {
        std::lock_guard lk(mutex);
        return pauses;
    }
};

// Sysfs trees as data; no bus observers; a user who is always there.
OptimizationCoordinator::Options optionsFor(const FakeSysfs& sys,
                                            std::shared_ptr<UserActivityMonitor::IdleTimeSource> idle = nullptr) {
    OptimizationCoordinator::Options o;
    o.power.sysfsRoot = sys.root();
    o.power.rereadInterval = 0ms;
    // With udev events off, a power change reaches the coordinator only when a test calls the
    // power monitor's change notifier itself, as PowerChangeRecomputesTheInterval does.
    o.power.udevEvents = false;
    o.thermal.sysfsRoot = sys.root();
    // CriticalHeatWhileLockedIsAnAdditionalReason raises this to 30 ms so that temperature changes
    // written to the tree are picked up while it waits.
    o.thermal.pollInterval = 0ms;
    o.system.observeScreenLock = false;
    o.system.observeSleep = false;
    o.system.detectFullScreenVideo = false;
    // A short check interval keeps checkedAgain, which waits for two checks, to about 100 ms.
    o.idleCheckInterval = 50ms;
    // The default source reports 0 ms, which is never above any threshold, so no test pauses for
    // userIdle unless it passes its own source.
    o.idleTimeSource = idle ? idle : std::make_shared<GivenIdleTime>(0ms);
    return o;
}

// Passive trip at 90 and critical trip at 105. By the worked cases, 50 gives a 1.0x multiplier, 95
// gives 2.0x and 103 gives 4.0x with the reason thermalCritical, even though 103 is below the 105
// trip.
const std::vector<std::pair<std::string, double>> kTrips = {{"passive", 90}, {"critical", 105}};
constexpr double kNominal = 50, kSerious = 95, kCritical = 103;

// --- the formula's worked values ---------------------------------------------

struct WorkedCase {
    const char* name;
    // Writes the supply entries into the fake tree before the coordinator is built; an empty
    // function leaves no supplies at all.
    std::function<void(FakeSysfs&)> power;
    double temperature;
    double base;
    double effective;
    // The three texts must appear in the printed change line; powerText is the interval that the
    // supplies alone call for, such as 5.0s at 50 % battery.
    const char* baseText;
    const char* powerText;
    const char* multiplierText;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }


class WorkedValues : public ::testing::TestWithParam<WorkedCase> {};

TEST_P(WorkedValues, EffectiveIntervalFromBasePowerAndHeat) {
    const auto& c = GetParam();
    FakeSysfs sys;
    c.power(sys);
    sys.zone(0, c.temperature, kTrips);
    PrintedLines printed;
    OptimizationCoordinator coordinator(optionsFor(sys));
    Recorder r;
    coordinator.start(c.base, r.onInterval(), r.onPause());
    // The effective interval is already known when start returns, before any pumping.
    EXPECT_DOUBLE_EQ(coordinator.currentEffectiveInterval(), c.effective);
    // A change is reported only against 2.0, the starting value in the line "2.0s -> 20.0s". So
    // MainsNominal and HalfSecondOnMains, where 0.5 is raised to 2.0, report nothing.
    if (c.effective != 2.0) {
        ASSERT_TRUE(pumpUntil([&] { return r.getIntervals().size() == 1; }));
        EXPECT_DOUBLE_EQ(r.getIntervals()[0], c.effective);
        EXPECT_TRUE(printed.contains(std::string("(base: ") + c.baseText + "s, power: " + c.powerText +
                                     ", thermal multiplier: " + c.multiplierText + ")"));
    } else {
        // Waiting for queued work makes sure no late report is still on its way before the empty
        // check.
        ASSERT_TRUE(queuedWorkDone(coordinator));
        EXPECT_TRUE(r.getIntervals().empty()) << "no change from 2.0 s, nothing reported";
    }
}

// The cases fit max(base, power) × multiplier, clamped to 1–60 s. Battery15Serious: max(2, 10) × 2
// = 20. Base30LowBatteryCriticalClamped: max(30, 10) × 4 = 120, clamped to 60. NoSuppliesBase3:
// max(3, 2) × 1 = 3.
INSTANTIATE_TEST_SUITE_P(
    Formula, WorkedValues,
    ::testing::Values(
        WorkedCase{"MainsNominal", [](FakeSysfs& s) { s.adapter("AC", true); }, kNominal, 2.0, 2.0, "2.0", "2.0s", "1.0x"},
        WorkedCase{"BatteryHalf", [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "50"); },
                   kNominal, 2.0, 5.0, "2.0", "5.0s", "1.0x"},
        WorkedCase{"Battery15Serious",
                   [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "15"); }, kSerious, 2.0,
                   20.0, "2.0", "10.0s", "2.0x"},
        WorkedCase{"Base30LowBatteryCriticalClamped",
                   [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "12"); }, kCritical,
                   30.0, 60.0, "30.0", "10.0s", "4.0x"},
        WorkedCase{"HalfSecondOnMains", [](FakeSysfs& s) { s.adapter("AC", true); }, kNominal, 0.5, 2.0, "0.5", "2.0s", "1.0x"},
        WorkedCase{"NoSuppliesBase3", [](FakeSysfs&) {}, kNominal, 3.0, 3.0, "3.0", "2.0s", "1.0x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptimizationCoordinator, FormulaClampsToOneAndSixtySeconds) {
    // Traced with the same formula: max(0.2, 0.5) = 0.5 is raised to 1.0; max(30, 10) × 2 = 60
    // stays at 60; × 4 = 120 is cut to 60; max(7, 5) = 7 is kept.
    EXPECT_DOUBLE_EQ(OptimizationCoordinator::effectiveInterval(0.2, 0.5, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(OptimizationCoordinator::effectiveInterval(1.0, 0.0, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(OptimizationCoordinator::effectiveInterval(1.5, 0.0, 1.0), 1.5);
    EXPECT_DOUBLE_EQ(OptimizationCoordinator::effectiveInterval(30, 10, 2.0), 60.0);
    EXPECT_DOUBLE_EQ(OptimizationCoordinator::effectiveInterval(30, 10, 4.0), 60.0);
    EXPECT_DOUBLE_EQ(OptimizationCoordinator::effectiveInterval(7, 5, 1.0), 7.0);
}

TEST(OptimizationCoordinator, MessagesOfAnIntervalChange) {
    FakeSysfs sys;
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "15");
    sys.zone(0, kSerious, kTrips);
    PrintedLines printed;
    OptimizationCoordinator coordinator(optionsFor(sys));
    coordinator.start(2.0, nullptr, nullptr);
    // The lines are copied right after start, so the last one is the line that start prints last.
    auto lines = printed.lines();
    EXPECT_TRUE(printed.has("[OptimizationCoordinator] Effective interval changed: 2.0s -> 20.0s (base: 2.0s, "
                            "power: 10.0s, thermal multiplier: 2.0x)"));
    // optionsFor sets no idleThreshold, so the printed 60 s is the default.
    EXPECT_TRUE(printed.contains("[OptimizationCoordinator] User idle monitoring started (60s threshold)"));
    // The "Started" line follows both the interval change line and the idle monitoring line.
    EXPECT_EQ(lines.back(), "[OptimizationCoordinator] Started with base interval: 2.0s, effective: 20.0s");
}

TEST(OptimizationCoordinator, SetBaseIntervalReportsOnlyChanges) {
    FakeSysfs sys;
    sys.adapter("AC", true);
    sys.zone(0, kNominal, kTrips);
    OptimizationCoordinator coordinator(optionsFor(sys));
    Recorder r;
    coordinator.start(2.0, r.onInterval(), r.onPause());
    // On mains the power interval is 2.0 s. A base of 10 reports 10, a base of 1 is raised to 2.0
    // and is reported, and the following base of 2 also gives 2.0 and is not reported, hence
    // {10.0, 2.0}.
    coordinator.setBaseInterval(10);
    coordinator.setBaseInterval(1);
    coordinator.setBaseInterval(2);
    ASSERT_TRUE(queuedWorkDone(coordinator));
    EXPECT_EQ(r.getIntervals(), (std::vector<double>{10.0, 2.0}));
    // The base keeps the last value set, even though the intermediate 1 gave the same effective
    // interval.
    EXPECT_DOUBLE_EQ(coordinator.baseInterval(), 2.0);

    // Also while inactive; the interval survives a stop.
    coordinator.stop();
    // Stopped, the coordinator still recomputes: max(4, 2) × 1 = 4.
    coordinator.setBaseInterval(4);
    EXPECT_DOUBLE_EQ(coordinator.currentEffectiveInterval(), 4.0);
}

TEST(OptimizationCoordinator, SecondStartKeepsTheFirstHandlersAndStopWithoutStartIsSilent) {
    FakeSysfs sys;
    sys.adapter("AC", true);
    PrintedLines printed;
    {
        OptimizationCoordinator idle(optionsFor(sys));
        // A coordinator that was never started and is stopped must not print any line with the
        // coordinator's prefix.
        idle.stop();
    }
    EXPECT_EQ(printed.count("[OptimizationCoordinator]"), 0u) << "stop without start prints nothing";

    OptimizationCoordinator coordinator(optionsFor(sys));
    Recorder first, second;
    coordinator.start(2.0, first.onInterval(), first.onPause());
    // The second start is ignored as a whole: the base stays 2.0, and only the first Recorder
    // receives anything later.
    coordinator.start(7.0, second.onInterval(), second.onPause());
    EXPECT_EQ(printed.count("[OptimizationCoordinator] Already active, ignoring start request"), 1u);
    EXPECT_DOUBLE_EQ(coordinator.baseInterval(), 2.0);
    // A pause made directly on the system monitor reaches the coordinator's pause handler with the
    // reason's name as a string.
    coordinator.systemStateMonitor().pause(SystemStateMonitor::PauseReason::screenSharing);
    // On mains, 6 gives an effective interval of 6, which is a change, so the first Recorder gets
    // exactly one interval.
    coordinator.setBaseInterval(6);
    ASSERT_TRUE(pumpUntil([&] { return first.getPauses().size() == 1 && first.getIntervals().size() == 1; }));
    EXPECT_EQ(first.getPauses()[0], (Pause{true, "screenSharing"}));
    EXPECT_TRUE(second.getPauses().empty());
    EXPECT_TRUE(second.getIntervals().empty());
    coordinator.stop();
    EXPECT_EQ(printed.count("[OptimizationCoordinator] Stopped"), 1u);
    // A second stop prints nothing more.
    coordinator.stop();
    EXPECT_EQ(printed.count("[OptimizationCoordinator] Stopped"), 1u);
}

TEST(OptimizationCoordinator, PowerChangeRecomputesTheInterval) {
    FakeSysfs sys;
    sys.adapter("AC", true);
    sys.battery("BAT0", "Charging", "70");
    OptimizationCoordinator coordinator(optionsFor(sys));
    Recorder r;
    coordinator.start(2.0, r.onInterval(), r.onPause());
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "70");
    // The notifier is fetched and then called, standing in for a udev event. At 70 % discharging
    // the power interval is 5.0, as at 50 %, so max(2, 5) = 5.
    coordinator.powerStateMonitor().changeNotifier()();
    ASSERT_TRUE(pumpUntil([&] { return r.getIntervals().size() == 1; }));
    EXPECT_EQ(r.getIntervals()[0], 5.0);
}

TEST(OptimizationCoordinator, CriticalHeatWhileLockedIsAnAdditionalReason) {
    FakeSysfs sys;
    sys.adapter("AC", true);
    sys.zone(0, kNominal, kTrips);
    PrintedLines printed;
    auto options = optionsFor(sys);
    options.thermal.pollInterval = 30ms;
    OptimizationCoordinator coordinator(options);
    Recorder r;
    coordinator.start(2.0, r.onInterval(), r.onPause());
    auto& system = coordinator.systemStateMonitor();
    // The screen is locked first, so the pause handler reports screenLocked and the later heat
    // only adds a reason.
    system.pause(SystemStateMonitor::PauseReason::screenLocked);

    sys.setZoneTemperature(0, kCritical);
    // Critical heat while already paused is printed as an additional reason and brings no second
    // pause call; the pause vector still holds two entries at the end.
    ASSERT_TRUE(pumpUntil([&] { return printed.contains("Additional pause reason: thermalCritical"); }));
    ASSERT_TRUE(pumpUntil([&] { return r.getIntervals().size() == 1; }));
    // On mains with the 4.0x multiplier: 2 × 4 = 8.
    EXPECT_EQ(r.getIntervals()[0], 8.0);
    // Clearing screenLocked alone does not resume, because thermalCritical still holds the pause.
    system.resumeIfPausedFor(SystemStateMonitor::PauseReason::screenLocked);
    EXPECT_TRUE(system.isPaused());
    EXPECT_TRUE(printed.contains("Cleared reason screenLocked, still paused for: [\"thermalCritical\"]"));

    sys.setZoneTemperature(0, kNominal);
    // Back at nominal, the last reason is gone: a single resume comes, and the interval returns to
    // 2 × 1.
    ASSERT_TRUE(pumpUntil([&] { return r.getPauses().size() == 2; }));
    EXPECT_EQ(r.getPauses(), (std::vector<Pause>{{true, "screenLocked"}, {false, std::nullopt}}));
    ASSERT_TRUE(pumpUntil([&] { return r.getIntervals().size() == 2; }));
    EXPECT_EQ(r.getIntervals()[1], 2.0);
}

TEST(OptimizationCoordinator, IdleLoopPausesAndResumes) {
    FakeSysfs sys;
    auto idle = std::make_shared<GivenIdleTime>(0ms);
    auto options = optionsFor(sys, idle);
    // The threshold is in seconds, while the idle source works in milliseconds: 60 stands for
    // 60000 ms.
    options.idleThreshold = 60;
    PrintedLines printed;
    OptimizationCoordinator coordinator(options);
    Recorder r;
    coordinator.start(2.0, r.onInterval(), r.onPause());
    auto& system = coordinator.systemStateMonitor();
    ASSERT_TRUE(idle->checkedAgain());
    // Waiting for the system monitor's queued work lets a pause that the check queued be delivered
    // before the empty check.
    ASSERT_TRUE(queuedWorkDone(system));
    EXPECT_TRUE(r.getPauses().empty());
    idle->set(60000ms);  // exactly the threshold is not idle
    ASSERT_TRUE(idle->checkedAgain());
    ASSERT_TRUE(queuedWorkDone(system));
    EXPECT_TRUE(r.getPauses().empty());
    // 61000 ms is above 60000 ms, so the next check pauses for userIdle.
    idle->set(61000ms);
    ASSERT_TRUE(pumpUntil([&] { return r.getPauses().size() == 1; }));
    // 100 ms is under the threshold, so the next check resumes.
    idle->set(100ms);
    ASSERT_TRUE(pumpUntil([&] { return r.getPauses().size() == 2; }));
    EXPECT_EQ(r.getPauses(), (std::vector<Pause>{{true, "userIdle"}, {false, std::nullopt}}));

    // Stopped, the loop checks no more: no check queued before the stop
    // reads the value after it.
    coordinator.stop();
    ASSERT_TRUE(queuedWorkDone(coordinator));  // a check under way at the stop has ended
    const int readsAtStop = idle->reads();
    // A value that would pause if read is set after the stop, so any read after the stop would
    // show up in the count.
    idle->set(120000ms);
    ASSERT_TRUE(queuedWorkDone(coordinator));
    EXPECT_EQ(idle->reads(), readsAtStop);
    EXPECT_FALSE(system.isPaused());
}

TEST(OptimizationCoordinator, UnknownIdleTimeNeverPauses) {
    FakeSysfs sys;
    auto options = optionsFor(sys, std::make_shared<GivenIdleTime>(std::nullopt));
    // Even with a zero threshold an unknown idle time does not count, whereas any known idle time
    // above 0 would.
    options.idleThreshold = 0;
    OptimizationCoordinator coordinator(options);
    Recorder r;
    coordinator.start(2.0, r.onInterval(), r.onPause());
    // The cast matches the GivenIdleTime built a few lines up and shared through options.
    auto& idle = static_cast<GivenIdleTime&>(*options.idleTimeSource);
    ASSERT_TRUE(idle.checkedAgain());
    ASSERT_TRUE(queuedWorkDone(coordinator.systemStateMonitor()));
    EXPECT_TRUE(r.getPauses().empty());
    EXPECT_FALSE(coordinator.systemStateMonitor().isPaused());
}

// --- one reading without observing (kavio pacing) ---------------------------

struct ReadingCase {
    const char* name;
    double temperature;
    std::optional<std::chrono::milliseconds> idle;
    double idleThreshold;
    double effective;
    std::vector<std::string> reasons;
};
void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class Readings : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(Readings, TheReasonsTheCoordinatorWouldPauseForNow) {
    const auto& c = GetParam();
    FakeSysfs sys;
    sys.zone(0, c.temperature, kTrips);
    auto options = optionsFor(sys, std::make_shared<GivenIdleTime>(c.idle));
    options.idleThreshold = c.idleThreshold;
    // No X server there: no window facts, so no full-screen video.
    options.system.windowSource = makeX11ScreenCaptureSource(std::string(":4711"));
    OptimizationCoordinator coordinator(options);
    // The reading is computed from the current state for the given base, without start, so no
    // handler or loop is involved.
    auto r = coordinator.currentReading(2.0);
    EXPECT_EQ(r.baseInterval, 2.0);
    EXPECT_DOUBLE_EQ(r.effectiveInterval, c.effective);
    EXPECT_FALSE(r.fullScreenVideo);
    EXPECT_EQ(r.pauseReasons, c.reasons);
    // Idle seconds are the source's milliseconds divided by 1000, for example 120 s gives 120.0;
    // with an unknown idle time the field is empty.
    if (c.idle) EXPECT_DOUBLE_EQ(r.idleSeconds.value_or(-1), std::chrono::duration<double>(*c.idle).count());
    else EXPECT_FALSE(r.idleSeconds);
    // Reading changes nothing.
    EXPECT_FALSE(coordinator.isActive());
    EXPECT_FALSE(coordinator.systemStateMonitor().isPaused());
}

// Effective intervals follow base 2 × multiplier: 2, 4 and 8. Reasons come in the order
// thermalCritical, then userIdle, and 60 s at a 60 s threshold is not idle.
INSTANTIATE_TEST_SUITE_P(
    Now, Readings,
    ::testing::Values(ReadingCase{"NominalAndPresent", kNominal, 0ms, 60, 2.0, {}},
                      ReadingCase{"SeriousAndPresent", kSerious, 0ms, 60, 4.0, {}},
                      ReadingCase{"CriticalAndAway", kCritical, 120s, 60, 8.0, {"thermalCritical", "userIdle"}},
                      ReadingCase{"AwayExactlyTheThreshold", kNominal, 60s, 60, 2.0, {}},
                      ReadingCase{"UnknownIdleNeverCounts", kNominal, std::nullopt, 0, 2.0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- real X server ------------------------------------------------------------

TEST(UserActivityMonitor, IdleTimeFromTheXServer) {
    REQUIRE_DISPLAY();
    // Two seconds: a bound that a loaded machine keeps between an input and
    // the next reading.
    UserActivityMonitor monitor(2.0, makeIdleTimeSource(makeX11ScreenCaptureSource()));
    sendXTestInput();
    // Right after the synthetic input, the idle time is known and lies under the bound.
    auto fresh = monitor.knownIdleTime();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_LT(*fresh, 2.0);
    EXPECT_FALSE(monitor.isUserIdle());
    // Nobody touches the machine: the idle time grows past the threshold.
    ASSERT_TRUE(pumpUntil([&] { return monitor.currentIdleTime() > 2.0; }, 20s));
    EXPECT_TRUE(monitor.isUserIdle());
    sendXTestInput();
    // isUserIdle reads the idle time again, so the new input makes the user active at once.
    EXPECT_FALSE(monitor.isUserIdle());
}

TEST(UserActivityMonitor, WithoutADisplayTheUserCountsAsActiveAndItIsSaidOnce) {
    // With DISPLAY removed, no idle time can be read.
    ScopedEnv display("DISPLAY", std::nullopt);
    PrintedLines printed;
    UserActivityMonitor monitor(0, makeIdleTimeSource(makeX11ScreenCaptureSource()));
    EXPECT_EQ(monitor.knownIdleTime(), std::nullopt);
    // An unknown idle time reads as 0.0, which is not above a 0 threshold, so the user counts as
    // active.
    EXPECT_EQ(monitor.currentIdleTime(), 0.0);
    EXPECT_FALSE(monitor.isUserIdle());
    // Three queries produce one message, not three.
    EXPECT_EQ(printed.count("[UserActivityMonitor] Idle time unknown (DISPLAY is not set)"), 1u);

    // A display that is set but cannot be opened is also treated as active, and its error is
    // printed once.
    ScopedEnv elsewhereDisplay("DISPLAY", std::string(":4711"));
    UserActivityMonitor elsewhere(0, makeIdleTimeSource(makeX11ScreenCaptureSource()));
    EXPECT_FALSE(elsewhere.isUserIdle());
    EXPECT_EQ(printed.count("cannot open display :4711"), 1u);
}

TEST(OptimizationCoordinator, LockThenIdleThenUnlockThenInputPausesOnceAndResumesOnce) {
    REQUIRE_DISPLAY();
    REQUIRE_PRIVATE_TEST_BUS();
    // Stands in for the screen saver service on the private bus; ActiveChanged signals sent from
    // it lock and unlock the screen for the coordinator.
    FakeBusService saver{std::string("org.freedesktop.ScreenSaver")};
    FakeSysfs sys;
    sys.adapter("AC", true);
    // Built by hand rather than by optionsFor, so screen lock and sleep observation keep their
    // defaults and the lock signal is observed.
    OptimizationCoordinator::Options options;
    options.power.sysfsRoot = sys.root();
    options.power.udevEvents = false;
    options.thermal.sysfsRoot = sys.root();
    options.system.detectFullScreenVideo = false;
    options.idleThreshold = 1.0;
    options.idleCheckInterval = 100ms;
    options.idleTimeSource = makeIdleTimeSource(makeX11ScreenCaptureSource());
    PrintedLines printed;
    OptimizationCoordinator coordinator(options);
    Recorder r;
    // Input just before start makes the idle time begin near zero, so userIdle comes only after
    // the lock.
    sendXTestInput();
    coordinator.start(2.0, r.onInterval(), r.onPause());

    const std::string path = "/org/freedesktop/ScreenSaver", iface = "org.freedesktop.ScreenSaver";
    saver.emit(path, iface, "ActiveChanged", true);
    ASSERT_TRUE(pumpUntil([&] { return r.getPauses().size() == 1; }));
    // Nobody touches the machine for longer than the threshold.
    ASSERT_TRUE(pumpUntil([&] { return printed.contains("Additional pause reason: userIdle"); }, 5s));
    saver.emit(path, iface, "ActiveChanged", false);
    ASSERT_TRUE(pumpUntil([&] { return printed.contains("Cleared reason screenLocked"); }));
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Cleared reason screenLocked, still paused for: [\"userIdle\"]"));
    EXPECT_TRUE(coordinator.systemStateMonitor().isPaused());
    // The input clears userIdle, the last reason, so the single resume follows.
    sendXTestInput();
    ASSERT_TRUE(pumpUntil([&] { return r.getPauses().size() == 2; }, 5s));
    ASSERT_TRUE(queuedWorkDone(coordinator.systemStateMonitor()));
    EXPECT_EQ(r.getPauses(), (std::vector<Pause>{{true, "screenLocked"}, {false, std::nullopt}}));
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Resumed (was paused for: userIdle)"));
}

}  // namespace
}  // namespace kavio::test
