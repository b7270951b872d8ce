// PowerStateMonitor and ThermalStateMonitor over sysfs trees given as data,
// and low-power mode from a power-profiles-daemon on the private test bus.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <mutex>

#include "PacingFixtures.h"
#include "kavio/pacing/PowerStateMonitor.h"
#include "kavio/pacing/ThermalStateMonitor.h"
#include "kavio/common/MainExecutor.h"

namespace kavio::test {
namespace {

using PowerSource = PowerStateMonitor::PowerSource;
using namespace std::chrono_literals;

// Points the power monitor at the fake tree and sets rereadInterval to 0 ms and udevEvents to
// false. Most tests here then see a supply change only when they call changeNotifier() or read the
// state directly. RereadsSuppliesThatSendNoEvents sets rereadInterval back to 100 ms to test
// rereading on its own.
PowerStateMonitor::Options quietPower(const FakeSysfs& sys) {
    PowerStateMonitor::Options o;
    o.sysfsRoot = sys.root();
    o.rereadInterval = 0ms;
    o.udevEvents = false;
    return o;
}

// The thermal counterpart of quietPower. Its pollInterval is 0 ms, and only the polling tests set
// it to 50 or 30 ms so that the monitor reads the zones by itself.
ThermalStateMonitor::Options quietThermal(const FakeSysfs& sys) {
    ThermalStateMonitor::Options o;
    o.sysfsRoot = sys.root();
    o.pollInterval = 0ms;
    return o;
}

// --- power state from the supplies -----------------------------------------

struct SupplyCase {
    // The case name becomes the gtest test name through the generator at the end of
    // INSTANTIATE_TEST_SUITE_P. It must be unique and may hold only letters, digits and
    // underscores.
    const char* name;
    // Writes the supplies of the case into a fresh FakeSysfs before the monitor is built. A
    // monitor reads the tree as it is at construction and whenever its state is asked for.
    std::function<void(FakeSysfs&)> build;
    PowerSource source;
    // The expected batteryLevel. It is empty on AC, for unknown sources and when the capacity is
    // absent or not a number, as in "lots".
    std::optional<int64_t> level;
    // The expected recommended interval. The table shows the rule: 2.0 for AC or unknown, and 5.0
    // on battery with a level of 20 or more or with no level. Below 20 it is 10.0, so 19 gives
    // 10.0 and 20 gives 5.0.
    double interval;
    const char* description;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const SupplyCase& c, std::ostream* os) { *os << c.name; }


class PowerSupplyTable : public ::testing::TestWithParam<SupplyCase> {};

// Checks the interval twice: once as the state's own recommendedInterval() and once as the
// monitor's recommendedCaptureInterval(). The two must agree for every case.
TEST_P(PowerSupplyTable, ReadsSourceLevelIntervalAndDescription) {
    const auto& c = GetParam();
    FakeSysfs sys;
    c.build(sys);
    PowerStateMonitor monitor(quietPower(sys));
    auto st = monitor.currentState();
    EXPECT_EQ(st.source, c.source);
    EXPECT_EQ(st.batteryLevel, c.level);
    EXPECT_DOUBLE_EQ(st.recommendedInterval(), c.interval);
    EXPECT_DOUBLE_EQ(monitor.recommendedCaptureInterval(), c.interval);
    EXPECT_EQ(st.description(), c.description);
}

// Each case pairs a sysfs layout with the source, level, interval and description the monitor must
// derive from it.
INSTANTIATE_TEST_SUITE_P(
    Supplies, PowerSupplyTable,
    ::testing::Values(
        SupplyCase{"Battery15", [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "15"); },
                   PowerSource::battery, 15, 10.0, "Battery (15%)"},
        SupplyCase{"Battery20", [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "20"); },
                   PowerSource::battery, 20, 5.0, "Battery (20%)"},
        SupplyCase{"Battery19", [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "19"); },
                   PowerSource::battery, 19, 10.0, "Battery (19%)"},
        SupplyCase{"BatteryWithoutCapacity",
                   [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", std::nullopt); },
                   PowerSource::battery, std::nullopt, 5.0, "Battery"},
        SupplyCase{"CapacityNotANumber",
                   [](FakeSysfs& s) { s.adapter("AC", false); s.battery("BAT0", "Discharging", "lots"); },
                   PowerSource::battery, std::nullopt, 5.0, "Battery"},
        SupplyCase{"LaptopOnMains", [](FakeSysfs& s) { s.adapter("AC", true); s.battery("BAT0", "Charging", "45"); },
                   PowerSource::ac, std::nullopt, 2.0, "AC Power"},
        SupplyCase{"UsbCAdapter",
                   [](FakeSysfs& s) { s.adapter("ucsi-source-psy-1", true, "USB"); s.battery("BAT0", "Not charging", "80"); },
                   PowerSource::ac, std::nullopt, 2.0, "AC Power"},
        SupplyCase{"NoAdapterBatteryDischarging", [](FakeSysfs& s) { s.battery("BAT0", "Discharging", "60"); },
                   PowerSource::battery, 60, 5.0, "Battery (60%)"},
        SupplyCase{"NoAdapterBatteryFull", [](FakeSysfs& s) { s.battery("BAT0", "Full", "100"); },
                   PowerSource::ac, std::nullopt, 2.0, "AC Power"},
        SupplyCase{"FirstBatteryDecides",
                   [](FakeSysfs& s) {
                       // BAT0 is written first and decides at 30%. BAT1 at 5% would otherwise have
                       // given the 10.0 interval.
                       s.adapter("AC", false);
                       s.battery("BAT0", "Discharging", "30");
                       s.battery("BAT1", "Discharging", "5");
                   },
                   PowerSource::battery, 30, 5.0, "Battery (30%)"},
        SupplyCase{"UpsOnBattery", [](FakeSysfs& s) { s.battery("ups", "Discharging", "70", "UPS"); },
                   PowerSource::battery, 70, 5.0, "Battery (70%)"},
        SupplyCase{"EmptyTree", [](FakeSysfs&) {}, PowerSource::unknown, std::nullopt, 2.0, "Unknown (assuming AC)"},
        SupplyCase{"DesktopWithWirelessMouse", [](FakeSysfs& s) { s.peripheralBattery("hidpp_battery_0", 10); },
                   PowerSource::unknown, std::nullopt, 2.0, "Unknown (assuming AC)"},
        SupplyCase{"DesktopWithMainsOnly", [](FakeSysfs& s) { s.adapter("AC", true); },
                   PowerSource::ac, std::nullopt, 2.0, "AC Power"},
        SupplyCase{"AdapterOfflineNoBattery", [](FakeSysfs& s) { s.adapter("AC", false); },
                   PowerSource::unknown, std::nullopt, 2.0, "Unknown (assuming AC)"},
        SupplyCase{"BatteryNotPresent",
                   [](FakeSysfs& s) {
                       // The adapter alone decides here. BAT0 reports present = 0, and its
                       // "Unknown" status and 0% capacity leave no trace in the result.
                       s.adapter("AC", true);
                       s.battery("BAT0", "Unknown", "0");
                       s.setAttribute("power_supply", "BAT0", "present", "0");
                   },
                   PowerSource::ac, std::nullopt, 2.0, "AC Power"}),
    [](const auto& info) { return std::string(info.param.name); });

// text() gives the bare source name. A state's description() adds the level, or "(assuming AC)"
// for an unknown source.
TEST(PowerStateMonitor, SourceTexts) {
    EXPECT_STREQ(PowerStateMonitor::text(PowerSource::ac), "AC Power");
    EXPECT_STREQ(PowerStateMonitor::text(PowerSource::battery), "Battery");
    EXPECT_STREQ(PowerStateMonitor::text(PowerSource::unknown), "Unknown");
}

// --- observing ---------------------------------------------------------------

// What change handlers were called with, from any thread.
template <class Value>
struct HandlerCalls {
    // Guards calls, because handlers may be called from a thread other than the test's. Readers
    // outside size() must lock it too while a monitor may still report.
    std::mutex mutex;
    std::vector<std::pair<int, Value>> calls;  // (handler number, value)
    size_t size() {
        std::lock_guard lk(mutex);
        return calls.size();
    }
    // Each registered handler records its own number. A test can then tell which of two
    // startObserving calls actually took effect.
    std::function<void(const Value&)> handler(int number) {
        return [this, number](const Value& v) {
            std::lock_guard lk(mutex);
            calls.emplace_back(number, v);
        };
    }
};
using PowerCalls = HandlerCalls<PowerStateMonitor::PowerState>;

TEST(PowerStateMonitor, ReportsAChangeOfSourceOnceWithTheFirstHandler) {
    FakeSysfs sys;
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "45");
    PrintedLines printed;
    PowerStateMonitor monitor(quietPower(sys));
    PowerCalls calls;
    monitor.startObserving(calls.handler(1));
    monitor.startObserving(calls.handler(2));  // ignored: the first handler stays
    EXPECT_EQ(printed.count("[PowerStateMonitor] Started observing power changes (current: Battery (45%))"), 1u);
    // Waits until whatever startObserving queued on the monitor has run. A count of zero after
    // that means no call was coming.
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(calls.size(), 0u) << "the handler is not called at start";

    sys.adapter("AC", true);
    sys.battery("BAT0", "Charging", "46");
    // Calling the notifier makes the monitor reread the supplies. Its handler call arrives only
    // while the main executor runs, so the test pumps it until the call lands.
    monitor.changeNotifier()();
    ASSERT_TRUE(pumpUntil([&] { return calls.size() == 1; }));
    EXPECT_EQ(calls.calls[0].first, 1);
    EXPECT_EQ(calls.calls[0].second.source, PowerSource::ac);
    EXPECT_EQ(monitor.currentState().source, PowerSource::ac);
    EXPECT_TRUE(printed.contains("[PowerStateMonitor] Power state changed: Battery (45%) -> AC Power"));

    // The same state again is no change.
    monitor.changeNotifier()();
    // The marker proves the reread of the unchanged tree has finished. The count staying at one is
    // therefore final.
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(printed.count("Power state changed"), 1u);

    // Stopping twice must be harmless. The stop message is printed only once.
    monitor.stopObserving();
    monitor.stopObserving();
    EXPECT_EQ(printed.count("[PowerStateMonitor] Stopped observing power changes"), 1u);
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "44");
    // A real change after the stop: the monitor may reread, but it calls no handler.
    monitor.changeNotifier()();
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(calls.size(), 1u) << "no handler after stop";
}

// The source stays battery; only the level moves from 21 to 19. That alone counts as a change, and
// it also crosses the threshold of 20, so the interval goes from 5.0 to 10.0.
TEST(PowerStateMonitor, BatteryLevelChangeIsAChange) {
    FakeSysfs sys;
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "21");
    PrintedLines printed;
    PowerStateMonitor monitor(quietPower(sys));
    PowerCalls calls;
    monitor.startObserving(calls.handler(1));
    sys.battery("BAT0", "Discharging", "19");
    monitor.changeNotifier()();
    ASSERT_TRUE(pumpUntil([&] { return calls.size() == 1; }));
    EXPECT_EQ(calls.calls[0].second.batteryLevel, 19);
    EXPECT_DOUBLE_EQ(monitor.recommendedCaptureInterval(), 10.0);
    EXPECT_TRUE(printed.contains("Power state changed: Battery (21%) -> Battery (19%)"));
}

// No notifier is called here. The switch from AC to battery can only be found by the monitor's own
// reread every 100 ms, and the 3 s limit leaves room for a slow machine.
TEST(PowerStateMonitor, RereadsSuppliesThatSendNoEvents) {
    FakeSysfs sys;
    sys.adapter("AC", true);
    sys.battery("BAT0", "Charging", "50");
    auto options = quietPower(sys);
    options.rereadInterval = 100ms;
    PowerStateMonitor monitor(options);
    PowerCalls calls;
    monitor.startObserving(calls.handler(1));
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "50");
    ASSERT_TRUE(pumpUntil([&] { return calls.size() == 1; }, 3s));
    EXPECT_EQ(calls.calls[0].second.source, PowerSource::battery);
}

// The notifier taken from a monitor can outlive that monitor. When it runs afterwards, it must
// reach no handler.
TEST(PowerStateMonitor, ReleasedMonitorIgnoresPendingNotifications) {
    FakeSysfs sys;
    sys.battery("BAT0", "Discharging", "50");
    PowerCalls calls;
    {
        PowerStateMonitor monitor(quietPower(sys));
        monitor.startObserving(calls.handler(1));
        sys.battery("BAT0", "Full", "100");
        // Queued on the main executor, which does not run until the block ends and the monitor is
        // destroyed. The notification therefore runs against a dead monitor.
        testMainExecutor().post(monitor.changeNotifier());
    }
    // The notification runs on the main executor before this marker.
    ASSERT_TRUE(mainExecutorDone());
    // The state did change from Discharging to Full, which the supply table maps to AC. Only the
    // monitor's release explains the absence of a call.
    EXPECT_EQ(calls.size(), 0u);
}

// The system bus address points at a socket that does not exist. Low-power mode then reads as off,
// while the battery is still read from sysfs.
TEST(PowerStateMonitor, MissingSystemBusMeansLowPowerOffSaidOnce) {
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent/kavio-test-bus"));
    FakeSysfs sys;
    sys.adapter("AC", false);
    sys.battery("BAT0", "Discharging", "40");
    PrintedLines printed;
    PowerStateMonitor monitor(quietPower(sys));
    EXPECT_FALSE(monitor.readPowerState().isLowPowerMode);
    EXPECT_EQ(monitor.readPowerState().batteryLevel, 40);
    // The monitor reads the state at construction and in two explicit calls. The missing bus is
    // still reported only once.
    EXPECT_EQ(printed.count("[PowerStateMonitor] No system bus"), 1u);
}

// --- low-power mode from power-profiles-daemon ------------------------------

struct ProfileCase {
    const char* name;
    // Both the well-known name the fake daemon owns and the interface it serves the property on.
    const char* busName;
    const char* path;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }


class LowPowerMode : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(LowPowerMode, ComesFromTheActiveProfileAndAloneIsNoChange) {
    // Skips unless the private bus serves as both session and system bus. Only there may the test
    // own the power-profiles name.
    REQUIRE_PRIVATE_TEST_BUS();
    const auto& c = GetParam();
    FakeSysfs sys;
    sys.adapter("AC", true);
    sys.battery("BAT0", "Charging", "80");
    {
        PowerStateMonitor monitor(quietPower(sys));
        EXPECT_FALSE(monitor.currentState().isLowPowerMode) << "no daemon: off";
    }

    // The profile is read on the FakeBusService's own bus thread and written here, so both sides
    // go through guard.
    auto profile = std::make_shared<std::string>("balanced");
    auto guard = std::make_shared<std::mutex>();
    FakeBusService daemon(std::string(c.busName));
    daemon.servePowerProfiles(c.busName, c.path, [profile, guard] {
        std::lock_guard lk(*guard);
        return *profile;
    });
    PrintedLines printed;
    PowerStateMonitor monitor(quietPower(sys));
    EXPECT_FALSE(monitor.currentState().isLowPowerMode);
    PowerCalls calls;
    monitor.startObserving(calls.handler(1));
    {
        std::lock_guard lk(*guard);
        *profile = "power-saver";
    }
    // A fresh read sees power-saver at once, so low-power mode comes from asking the daemon at
    // read time.
    EXPECT_TRUE(monitor.readPowerState().isLowPowerMode);
    // The supplies are unchanged, and a changed low-power flag alone produces no handler call and
    // no change message.
    monitor.changeNotifier()();
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(calls.size(), 0u) << "low-power mode alone is not a change";
    EXPECT_FALSE(printed.contains("Power state changed"));
}

// Two daemon names are covered, the current UPower one and the older net.hadess one. Each serves
// the interface named like its bus name at the matching path.
INSTANTIATE_TEST_SUITE_P(Daemons, LowPowerMode,
                         ::testing::Values(ProfileCase{"Current", "org.freedesktop.UPower.PowerProfiles",
                                                       "/org/freedesktop/UPower/PowerProfiles"},
                                           ProfileCase{"Legacy", "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- thermal levels ------------------------------------------------------------

struct ZoneCase {
    const char* name;
    double temperature;
    std::vector<std::pair<std::string, double>> trips;
    // The level expected from the hottest rule that applies to this one zone.
    ThermalState level;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }


class ThermalZoneTable : public ::testing::TestWithParam<ZoneCase> {};

// Writes zone 0 of type acpitz with the case's temperature and trips. The monitor is built on that
// tree and asked for its level.
TEST_P(ThermalZoneTable, LevelFromTemperatureAndTripPoints) {
    const auto& c = GetParam();
    FakeSysfs sys;
    sys.zone(0, c.temperature, c.trips);
    ThermalStateMonitor monitor(quietThermal(sys));
    // On failure the streamed name shows the level the monitor actually found.
    EXPECT_EQ(monitor.currentState(), c.level) << ThermalStateMonitor::name(monitor.currentState());
}

// With passive at 90 and critical at 105: fair starts at 75, which is 15 below passive; serious
// starts at 90; critical starts at 100, which is within 5 of 105.
const std::vector<std::pair<std::string, double>> kLaptopTrips = {{"passive", 90}, {"critical", 105}};

// The boundaries are traced at both sides: 74.9 and 75, 89.9 and 90, 99.9 and 100. A hot trip
// counts like a passive one, and the lower of the two sets the serious threshold, so with hot 80
// and passive 95, 80 is serious. With only a critical trip at 100, 90 stays nominal but 96 is
// critical. A trip of 0 is ignored, active trips do not count, and with no trips even 99 stays
// nominal.
INSTANTIATE_TEST_SUITE_P(
    Zones, ThermalZoneTable,
    ::testing::Values(ZoneCase{"Cool", 50, kLaptopTrips, ThermalState::nominal},
                      ZoneCase{"JustBelowFairBand", 74.9, kLaptopTrips, ThermalState::nominal},
                      ZoneCase{"FairBandStarts", 75, kLaptopTrips, ThermalState::fair},
                      ZoneCase{"JustBelowPassive", 89.9, kLaptopTrips, ThermalState::fair},
                      ZoneCase{"AtPassive", 90, kLaptopTrips, ThermalState::serious},
                      ZoneCase{"JustOutsideCriticalBand", 99.9, kLaptopTrips, ThermalState::serious},
                      ZoneCase{"WithinFiveOfCritical", 100, kLaptopTrips, ThermalState::critical},
                      ZoneCase{"HotTripCounts", 85, {{"hot", 85}, {"critical", 120}}, ThermalState::serious},
                      ZoneCase{"LowerOfPassiveAndHot", 80, {{"hot", 80}, {"passive", 95}}, ThermalState::serious},
                      ZoneCase{"OnlyCriticalCool", 90, {{"critical", 100}}, ThermalState::nominal},
                      ZoneCase{"OnlyCriticalNear", 96, {{"critical", 100}}, ThermalState::critical},
                      ZoneCase{"UnsetTripIgnored", 40, {{"passive", 0}, {"critical", 105}}, ThermalState::nominal},
                      ZoneCase{"ActiveTripsDoNotCount", 70, {{"active", 50}, {"critical", 105}}, ThermalState::nominal},
                      ZoneCase{"NoTrips", 99, {}, ThermalState::nominal}),
    [](const auto& info) { return std::string(info.param.name); });

// The worst level over all zones decides, not the highest temperature. Zone 2 at 16 is critical
// because it is within 5 of its trip at 20, while zone 1 at 92 is only serious.
TEST(ThermalStateMonitor, HottestZoneCountsAndUnreadableZonesAreSkipped) {
    FakeSysfs sys;
    sys.zone(0, 50, kLaptopTrips);
    sys.zone(1, 92, {{"passive", 90}, {"critical", 105}}, "x86_pkg_temp");
    sys.zone(2, 16, {{"critical", 20}});
    // A sensor whose temperature cannot be read, and a cooling device.
    sys.setAttribute("thermal", "thermal_zone3", "type", "iwlwifi_1");
    sys.setAttribute("thermal", "cooling_device0", "type", "Processor");
    // zone2 sits within 5 °C of its critical trip.
    ThermalStateMonitor monitor(quietThermal(sys));
    EXPECT_EQ(monitor.currentState(), ThermalState::critical);
    auto zones = monitor.zones();
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[1].type, "x86_pkg_temp");
    EXPECT_EQ(zones[1].level, ThermalState::serious);
    EXPECT_DOUBLE_EQ(*zones[1].passiveTrip, 90.0);

    // The tree is rebuilt after the monitor exists. The next currentState() reads it anew: zone 1
    // at 92 against passive 90 gives serious.
    sys.removeAll();
    sys.zone(0, 50, kLaptopTrips);
    sys.zone(1, 92, kLaptopTrips);
    EXPECT_EQ(monitor.currentState(), ThermalState::serious) << "nothing is cached";
}

// An empty tree yields unknown, which the monitor treats like nominal: multiplier 1.0 and no
// quality reduction. The missing zones are reported once despite the repeated reads.
TEST(ThermalStateMonitor, NoZonesIsUnknownAndSaidOnce) {
    FakeSysfs sys;
    PrintedLines printed;
    ThermalStateMonitor monitor(quietThermal(sys));
    EXPECT_EQ(monitor.currentState(), ThermalState::unknown);
    EXPECT_DOUBLE_EQ(monitor.intervalMultiplier(), 1.0);
    EXPECT_FALSE(monitor.currentRecommendation().shouldReduceQuality);
    EXPECT_EQ(printed.count("[ThermalStateMonitor] No readable thermal zones"), 1u);
}

// serious doubles the interval and critical quadruples it, and both ask for reduced quality.
// nominal, fair and unknown keep 1.0 with full quality.
TEST(ThermalStateMonitor, Recommendations) {
    struct Row {
        ThermalState state;
        const char* name;
        double multiplier;
        bool reduce;
    };
    for (const auto& r : {Row{ThermalState::nominal, "nominal", 1.0, false}, Row{ThermalState::fair, "fair", 1.0, false},
                          Row{ThermalState::serious, "serious", 2.0, true},
                          Row{ThermalState::critical, "critical", 4.0, true},
                          Row{ThermalState::unknown, "unknown", 1.0, false}}) {
        auto rec = ThermalStateMonitor::makeRecommendation(r.state);
        EXPECT_EQ(rec.state, r.state);
        EXPECT_STREQ(ThermalStateMonitor::name(r.state), r.name);
        EXPECT_DOUBLE_EQ(rec.intervalMultiplier, r.multiplier) << r.name;
        EXPECT_EQ(rec.shouldReduceQuality, r.reduce) << r.name;
    }
}

using ThermalCalls = HandlerCalls<ThermalStateMonitor::ThermalRecommendation>;

// Unlike the power monitor, the thermal monitor reports every notification, even when the level
// stays nominal. A second startObserving is ignored here too, so both calls carry number 1.
TEST(ThermalStateMonitor, EveryNotificationIsReportedEvenAtTheSameLevel) {
    FakeSysfs sys;
    sys.zone(0, 50, kLaptopTrips);
    PrintedLines printed;
    ThermalStateMonitor monitor(quietThermal(sys));
    ThermalCalls calls;
    monitor.startObserving(calls.handler(1));
    monitor.startObserving(calls.handler(2));
    EXPECT_EQ(printed.count("[ThermalStateMonitor] Started observing thermal state: nominal"), 1u);
    monitor.changeNotifier()();
    monitor.changeNotifier()();
    ASSERT_TRUE(pumpUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(printed.count("[ThermalStateMonitor] Thermal state changed: nominal (multiplier: 1.0x)"), 2u);
    EXPECT_EQ(calls.calls[0].first, 1);
    EXPECT_EQ(calls.calls[1].first, 1);
    monitor.stopObserving();
    monitor.stopObserving();
    EXPECT_EQ(printed.count("[ThermalStateMonitor] Stopped observing thermal state"), 1u);
    monitor.changeNotifier()();
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(calls.size(), 2u) << "no handler after stop";
}

TEST(ThermalStateMonitor, PollingNotifiesWhenTheLevelMoves) {
    FakeSysfs sys;
    sys.zone(0, 50, kLaptopTrips);
    PrintedLines printed;
    auto options = quietThermal(sys);
    options.pollInterval = 50ms;
    ThermalStateMonitor monitor(options);
    ThermalCalls calls;
    monitor.startObserving(calls.handler(1));
    // Counts finished reads of zone 0's files, so the test knows polls ran even though the
    // temperature did not change.
    FileReads reads(sys.root() / "class/thermal/thermal_zone0");
    // Two polls have read the unchanged temperature; the first is finished
    // once the second reads, and the marker follows whatever it queued.
    ASSERT_TRUE(reads.waitFor("temp", 2));
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(calls.size(), 0u) << "no change, no notification";
    // 95 is at or above passive 90 but more than 5 below 105, so the next poll reports serious
    // with multiplier 2.0.
    sys.setZoneTemperature(0, 95);
    ASSERT_TRUE(pumpUntil([&] { return calls.size() == 1; }));
    EXPECT_EQ(calls.calls[0].second.state, ThermalState::serious);
    EXPECT_DOUBLE_EQ(calls.calls[0].second.intervalMultiplier, 2.0);
    EXPECT_TRUE(printed.contains("Thermal state changed: serious (multiplier: 2.0x)"));
    // 103 is within 5 of the critical trip at 105, so the level moves to critical with multiplier
    // 4.0.
    sys.setZoneTemperature(0, 103);
    ASSERT_TRUE(pumpUntil([&] { return calls.size() == 2; }));
    EXPECT_TRUE(printed.contains("Thermal state changed: critical (multiplier: 4.0x)"));
}

// Each monitor polls its own tree every 30 ms. A notification from one must not reach the other's
// handler.
TEST(ThermalStateMonitor, TwoMonitorsAliveAtOnceEachReportTheirOwnChangesOnce) {
    FakeSysfs firstZones, secondZones;
    firstZones.zone(0, 50, kLaptopTrips);
    secondZones.zone(0, 50, kLaptopTrips);
    PrintedLines printed;
    auto firstOptions = quietThermal(firstZones), secondOptions = quietThermal(secondZones);
    firstOptions.pollInterval = secondOptions.pollInterval = 30ms;
    ThermalStateMonitor first(firstOptions), second(secondOptions);
    ThermalCalls firstCalls, secondCalls;
    first.startObserving(firstCalls.handler(1));
    second.startObserving(secondCalls.handler(2));

    secondZones.setZoneTemperature(0, 95);
    ASSERT_TRUE(pumpUntil([&] { return secondCalls.size() == 1; }));
    // The first monitor's own change is reported after anything the
    // second's change could have sent it: it is the marker to wait for.
    firstZones.setZoneTemperature(0, 103);
    // Takes the lock because the handler may append from another thread while this predicate scans
    // the list.
    auto sawCritical = [&] {
        std::lock_guard lk(firstCalls.mutex);
        for (const auto& [number, rec] : firstCalls.calls)
            if (rec.state == ThermalState::critical) return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil(sawCritical));

    // A single call, and it is critical: nothing from the second monitor's change at 95 reached
    // the first monitor.
    ASSERT_EQ(firstCalls.size(), 1u) << "a change of the other monitor's zones was reported here";
    EXPECT_EQ(firstCalls.calls[0].second.state, ThermalState::critical);
    ASSERT_EQ(secondCalls.size(), 1u);
    EXPECT_EQ(secondCalls.calls[0].second.state, ThermalState::serious);
    // Neither monitor ever reports nominal as a change. Their starting level appears only in the
    // "Started observing" line.
    EXPECT_EQ(printed.count("Thermal state changed: nominal"), 0u);
    EXPECT_EQ(printed.count("Thermal state changed: serious (multiplier: 2.0x)"), 1u);
    EXPECT_EQ(printed.count("Thermal state changed: critical (multiplier: 4.0x)"), 1u);
}

}  // namespace
}  // namespace kavio::test
