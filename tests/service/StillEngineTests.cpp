// The still engine in this process, on the test X server: window stills at
// another scale, display mode, the user's pause against system resumes, the
// optimizer's configuration, and a record that cannot be written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "database/Migrations.h"
#include "PrintedLines.h"
#include "ProcessGroup.h"
#include "ServiceFixtures.h"
#include "X11TestDesktop.h"
#include "kavio/apps/BrowserVerification.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/Preferences.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

class StillEngine : public ::testing::Test {
protected:
    void SetUp() override {
        KAVIO_REQUIRE_X();
        printed = std::make_unique<PrintedLines>();
        runtime = std::make_unique<Runtime>(RuntimeOptions::under(home.path()));
        runtime->database().open();
    }
    void TearDown() override {
        engine.reset();
        printed.reset();
    }
    bool wasPrinted(const std::string& part) const { return printed->contains(part); }
    std::vector<Capture> stillsOfWindow(uint32_t window) {
        std::vector<Capture> out;
        for (const auto& c : runtime->captureStore().fetchAll())
            if (c.windowId == static_cast<int64_t>(window)) out.push_back(c);
        return out;
    }
    void start(const CaptureConfiguration& configuration) {
        engine = runtime->makeStillCaptureEngine(configuration);
        engine->setPauseStateHandler([this](bool paused, const std::optional<std::string>& reason) {
            std::lock_guard lk(pauseMutex);
            pauseStates.push_back({paused, reason});
        });
        engine->startCapture(true);
    }

    TempDir home;
    // No power supplies, no thermal zones: on mains, nominal heat, so the
    // effective interval is the base interval (at least 2 s).
    TempDir sysfs;
    ScopedEnv sysfsRoot{"KAVIO_SYSFS_ROOT", sysfs.path().string()};
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<StillCaptureEngine> engine;
    std::unique_ptr<PrintedLines> printed;
    std::mutex pauseMutex;
    std::vector<std::pair<bool, std::optional<std::string>>> pauseStates;
};

}  // namespace

TEST_F(StillEngine, WindowStillsAreTakenAtTheScaleAndRecordedInPoints) {
    XTestClient x;
    auto window = x.open({.title = "Scaled", .x = 60, .y = 60, .width = 400, .height = 300, .color = 0x3060c0});
    auto other = x.open({.title = "Beside", .x = 600, .y = 60, .width = 240, .height = 160, .color = 0xc06030});
    auto config = CaptureConfiguration::stills(1.0);
    config.windowCaptureScale = 2.0;
    start(config);
    ASSERT_TRUE(eventually([&] { return !stillsOfWindow(window).empty() && !stillsOfWindow(other).empty(); }));
    engine->stopCapture();

    const auto mine = stillsOfWindow(window).front();
    const auto beside = stillsOfWindow(other).front();
    EXPECT_EQ(mine.width, 400);
    EXPECT_EQ(mine.height, 300);
    EXPECT_EQ(mine.displayId, 1);
    EXPECT_FALSE(mine.ocrProcessed);
    EXPECT_EQ(mine.windowTitle, "Scaled");
    EXPECT_EQ(mine.appName, "KavioTest");
    auto [px, py] = x.rootPosition(window);
    EXPECT_EQ(mine.windowFrame, Capture::encodeWindowFrame(px, py, 400, 300));
    // One cycle's stills share their time and session.
    const auto first = runtime->captureStore().fetchOldest(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].captureSessionId, first[1].captureSessionId);
    EXPECT_EQ(first[0].timestamp, first[1].timestamp);
    EXPECT_TRUE(first[0].captureSessionId);

    const auto picture = decodeHEIC(runtime->storage().readCapture(mine.filePath));
    EXPECT_EQ(picture.width, 800);
    EXPECT_EQ(picture.height, 600);
    EXPECT_EQ(decodeHEIC(runtime->storage().readCapture(beside.filePath)).width, 480);
    EXPECT_EQ(mine.fileSize, static_cast<int64_t>(fs::file_size(runtime->storage().fullPath(mine.filePath))));
}

// Browser windows read as the recorder reads them: a Chromium window whose
// private state cannot be told is stored only once the user chose so; a
// browser window whose address cannot be read while a domain is excluded
// never is. (No browser answers on the accessibility bus for these
// windows, so none can be vouched for.) A plain window's still marks each
// session's first cycle.
TEST_F(StillEngine, BrowserWindowsThatCannotBeVouchedForAreLeftOutAsTheRecorderLeavesThemOut) {
    XTestClient x;
    const auto plain = x.open({.title = "Plain", .x = 40, .y = 40, .width = 200, .height = 150, .color = 0x406080});
    const auto chromium = x.open({.title = "Budget - Chromium", .instance = "chromium", .windowClass = "Chromium",
                                  .x = 300, .y = 40, .width = 200, .height = 150, .color = 0x804020,
                                  .pid = static_cast<int32_t>(::getpid())});
    const auto firefox = x.open({.title = "Budget - Mozilla Firefox", .instance = "Navigator",
                                 .windowClass = "firefox", .x = 560, .y = 40, .width = 200, .height = 150,
                                 .color = 0x208040, .pid = static_cast<int32_t>(::getpid())});
    start(CaptureConfiguration::stills(1.0));
    ASSERT_TRUE(eventually([&] { return !stillsOfWindow(plain).empty(); }));
    engine->waitUntilIdle();
    EXPECT_TRUE(stillsOfWindow(chromium).empty()) << "a Chromium window nobody vouched for was stored";
    EXPECT_FALSE(stillsOfWindow(firefox).empty()) << "Firefox tells private windows by their title";
    EXPECT_TRUE(wasPrinted("Skipping window (unverified browser window): "));

    // The user's choice applies to the running capture.
    runtime->preferences().set(BrowserVerification::preferenceKey, "store");
    ASSERT_TRUE(eventually([&] { return !stillsOfWindow(chromium).empty(); }));
    engine->stopCapture();

    // With a domain excluded, no browser window whose address is unknown is
    // stored, whatever the choice.
    runtime->exclusionManager().addDomainExclusion("bank.example");
    const size_t plainBefore = stillsOfWindow(plain).size();
    const size_t chromiumBefore = stillsOfWindow(chromium).size();
    const size_t firefoxBefore = stillsOfWindow(firefox).size();
    start(CaptureConfiguration::stills(1.0));
    // A new session knows no window yet: the plain one is stored again.
    ASSERT_TRUE(eventually([&] { return stillsOfWindow(plain).size() > plainBefore; }));
    engine->waitUntilIdle();
    EXPECT_EQ(stillsOfWindow(chromium).size(), chromiumBefore) << "a page that may be excluded was stored";
    EXPECT_EQ(stillsOfWindow(firefox).size(), firefoxBefore) << "a page that may be excluded was stored";
}

TEST_F(StillEngine, DisplayModeStoresOneStillPerDisplayThatChanged) {
    XTestClient x;
    // Large enough to cover a fifth of the display's 64 samples.
    auto window = x.open({.title = "Changing", .x = 60, .y = 60, .width = 900, .height = 600, .color = 0x208020});
    auto config = CaptureConfiguration::stills(1.0);
    config.captureMode = CaptureMode::display;
    start(config);
    auto displayStills = [&] {
        std::vector<Capture> out;
        for (const auto& c : runtime->captureStore().fetchAll())
            if (!c.windowId) out.push_back(c);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !displayStills().empty(); }));
    const auto first = displayStills();
    std::set<int64_t> known;
    for (const auto& d : runtime->captureSource()->displays()) known.insert(d.displayID);

    // The screen changes: the display showing the window gets one more still.
    x.setColor(window, 0xe0e020);
    ASSERT_TRUE(eventually([&] { return displayStills().size() > first.size(); }));
    engine->stopCapture();
    const auto all = displayStills();
    for (const auto& c : all) {
        EXPECT_TRUE(known.count(c.displayId)) << c.displayId;
        EXPECT_FALSE(c.windowFrame);
        EXPECT_FALSE(c.captureSessionId);
        EXPECT_EQ(c.windowTitle.has_value(), c.appName.has_value());
        const auto picture = decodeHEIC(runtime->storage().readCapture(c.filePath));
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
    }
}

TEST_F(StillEngine, TheUsersPauseOutlastsASystemPauseAndItsEnd) {
    XTestClient x;
    x.open({.title = "Paused", .width = 200, .height = 150});
    start(CaptureConfiguration::stills(1.0));
    ASSERT_TRUE(engine->pauseCapture());
    EXPECT_TRUE(engine->isPaused());
    EXPECT_FALSE(engine->pauseCapture());  // already paused
    // The user's pause is a reason pacing keeps: the lock and unlock below
    // cannot end it.
    EXPECT_EQ(engine->pauseReasons(), std::vector<std::string>{"user"});
    EXPECT_TRUE(wasPrinted("[CaptureStateManager] Paused for reason: user"));
    auto& monitor = engine->pacing().systemStateMonitor();
    monitor.pause(SystemStateMonitor::PauseReason::screenLocked);
    monitor.resumeIfPausedFor(SystemStateMonitor::PauseReason::screenLocked);
    EXPECT_EQ(engine->pauseReasons(), std::vector<std::string>{"user"});
    EXPECT_TRUE(engine->isPaused());

    // Resuming while the system still holds its own reason does not capture.
    monitor.pause(SystemStateMonitor::PauseReason::sleep);
    EXPECT_FALSE(engine->resumeCapture());
    EXPECT_TRUE(engine->isPaused());
    EXPECT_EQ(engine->pauseReasons(), std::vector<std::string>{"sleep"});
    // The system's end resumes capture: the user asked for it already.
    monitor.resumeIfPausedFor(SystemStateMonitor::PauseReason::sleep);
    ASSERT_TRUE(eventually([&] { return !engine->isPaused(); }, 5s));
    EXPECT_TRUE(wasPrinted("[ScreenCaptureEngine] Resumed by optimizer"));
    std::lock_guard lk(pauseMutex);
    ASSERT_EQ(pauseStates.size(), 2u);
    EXPECT_EQ(pauseStates[0], (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
    EXPECT_EQ(pauseStates[1], (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
}

TEST_F(StillEngine, AnIntervalFromTheOptimizerBringsBackTheServicesConfiguration) {
    XTestClient x;
    x.open({.title = "Configured", .width = 200, .height = 150});
    start(CaptureConfiguration::stills(2.0));
    // The effective interval stays 2.0 (no battery, no heat): pacing has no
    // reason to replace this configuration yet.
    auto custom = CaptureConfiguration::stills(2.0);
    custom.heicQuality = 0.3f;
    custom.windowCaptureScale = 2.0;
    engine->updateConfiguration(custom);
    EXPECT_EQ(engine->configuration(), custom);
    EXPECT_TRUE(wasPrinted("[ScreenCaptureEngine] Configuration updated (interval: 2.0s)"));
    engine->pacing().setBaseInterval(5.0);
    ASSERT_TRUE(eventually([&] { return engine->configuration().captureInterval == 5.0; }, 5s));
    EXPECT_EQ(engine->configuration(), CaptureConfiguration::stills(5.0));
    EXPECT_TRUE(wasPrinted("[ScreenCaptureEngine] Capture interval adjusted to 5.0s by optimizer"));
}

TEST_F(StillEngine, AStillWhoseRecordCannotBeWrittenLeavesNoFileAndIsTakenAgain) {
    XTestClient x;
    auto window = x.open({.title = "Unrecorded", .width = 220, .height = 140, .color = 0x405060});
    // The table is gone: every insert fails after the file was written.
    runtime->database().write([](Database& d) { d.execute("DROP TABLE stills"); });
    start(CaptureConfiguration::stills(1.0));
    ASSERT_TRUE(eventually(
        [&] { return wasPrinted("[ScreenCaptureEngine] Failed to capture window " + std::to_string(window)); }));
    // Back again: the window, unchanged all along, is stored now because its
    // failed still did not count as seen.
    runtime->database().write([](Database& d) {
        for (const auto& m : migrations())
            if (m.identifier == "v8_still_captures") m.run(d);
    });
    ASSERT_TRUE(eventually([&] { return !stillsOfWindow(window).empty(); }));
    engine->stopCapture();
    std::vector<std::string> recorded;
    for (const auto& c : runtime->captureStore().fetchAll()) recorded.push_back(c.filePath);
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(stillFiles(home.path(), true), recorded) << "a file without its record was left";
}

// A terminal that prints a line a second changes few of a window's 64
// means but many of its cells: each cycle that shows a new line stores a
// still, as the recorder stores a display whose text changed.
TEST_F(StillEngine, ATerminalWhoseTextChangesIsStoredAsItChanges) {
    if (std::system("command -v xterm >/dev/null 2>&1") != 0) GTEST_SKIP() << "xterm is missing (scripts/install-deps)";
    ProcessGroup term({"xterm", "-T", "Ticking", "-geometry", "80x24+80+80", "-e", "sh", "-c",
                       "i=0; while :; do i=$((i+1)); echo \"line $i of a steady trickle\"; sleep 1; done"});
    auto ofTicking = [&] {
        size_t n = 0;
        for (const auto& c : runtime->captureStore().fetchAll()) n += c.windowTitle == "Ticking";
        return n;
    };
    start(CaptureConfiguration::stills(1.0));
    ASSERT_TRUE(eventually([&] { return ofTicking() > 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    engine->stopCapture();
    // At least one cycle in two (the interval is 2 s at the least).
    EXPECT_GE(ofTicking(), 3u);
}

// Without a compositor a window's still is cut from the screen: where
// another window lies over it (a password manager, say), that window's
// pixels would be in the still. Those parts are painted over; the rest of
// the window is kept.
TEST_F(StillEngine, WhatLiesInFrontOfAWindowIsPaintedOverInItsStill) {
    if (std::system("command -v xterm >/dev/null 2>&1") != 0) GTEST_SKIP() << "xterm is missing (scripts/install-deps)";
    ProcessGroup below({"xterm", "-T", "Underneath", "-bg", "#ffffff", "-geometry", "80x24+80+80", "-e", "sh", "-c",
                        "echo visible words; exec sleep 100000"});
    ASSERT_TRUE(eventually([&] { return runCommand("xdotool search --name '^Underneath$'").status == 0; }));
    // Another terminal over the first one's middle.
    ProcessGroup above({"xterm", "-T", "Above", "-bg", "#ff00ff", "-geometry", "30x8+240+180", "-e", "sh", "-c",
                        "exec sleep 100000"});
    ASSERT_TRUE(eventually([&] { return runCommand("xdotool search --name '^Above$'").status == 0; }));

    auto ofTitle = [&](const std::string& title) {
        std::vector<Capture> out;
        for (const auto& c : runtime->captureStore().fetchAll())
            if (c.windowTitle == title) out.push_back(c);
        return out;
    };
    start(CaptureConfiguration::stills(1.0));
    const bool stored = eventually([&] { return !ofTitle("Underneath").empty(); });
    engine->stopCapture();
    ASSERT_TRUE(stored);
    for (const auto& still : ofTitle("Underneath")) {
        const auto picture = decodeHEIC(runtime->storage().readCapture(still.filePath));
        int magenta = 0, grey = 0, white = 0;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                const uint8_t* p = picture.row(y) + x * 4;  // B, G, R
                if (p[2] > 200 && p[0] > 200 && p[1] < 80) ++magenta;
                else if (std::abs(p[0] - 128) < 16 && std::abs(p[1] - 128) < 16 && std::abs(p[2] - 128) < 16) ++grey;
                else if (p[0] > 230 && p[1] > 230 && p[2] > 230) ++white;
            }
        EXPECT_EQ(magenta, 0) << "the other window's pixels are in the still";
        // The other terminal is about 200 x 120 pixels; the rest is the window's own.
        EXPECT_GT(grey, 10000);
        EXPECT_GT(white, grey);
    }
}

}  // namespace kavio::test
