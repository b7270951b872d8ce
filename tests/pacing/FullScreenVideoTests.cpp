// Full-screen video detection: the size test on given window facts, and
// windows of a known player and of another application on the test X
// server, found through the EWMH window list.
#include <gtest/gtest.h>

#include <atomic>

#include <ostream>

#include <mutex>

#include "PacingFixtures.h"
#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/apps/ApplicationAliases.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/pacing/SystemStateMonitor.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using Reason = SystemStateMonitor::PauseReason;

// The frame starts at x along a row at y 0, so the second screen of kTwoScreens begins at 1920.
CaptureDisplay display(uint32_t id, int x, int width, int height) {
    CaptureDisplay d;
    d.displayID = id;
    d.width = width;
    d.height = height;
    d.frame = {x, 0, width, height};
    return d;
}

// Every window sits at the origin and has only a size, an owning process and an application id.
CaptureWindow window(int32_t pid, std::optional<std::string> bundle, int width, int height) {
    CaptureWindow w;
    w.frame = {0, 0, width, height};
    RunningApplication app;
    app.processID = pid;
    app.applicationId = std::move(bundle);
    w.owningApplication = app;
    return w;
}

RunningApplication app(int32_t pid, std::optional<std::string> bundle) {
    RunningApplication a;
    // The name falls back to "?" when there is no application id.
    a.applicationName = bundle.value_or("?");
    a.processID = pid;
    a.applicationId = std::move(bundle);
    return a;
}

const std::vector<CaptureDisplay> kTwoScreens = {display(1, 0, 1920, 1080), display(2, 1920, 1280, 1024)};

struct SizeCase {
    const char* name;
    std::optional<RunningApplication> frontmost;
    std::vector<CaptureWindow> windows;
    bool expected;
};
// Tests are named by the case, not by its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }


class FullScreenSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FullScreenSizes, WindowOfTheFrontmostPlayerAgainstEachScreen) {
    const auto& c = GetParam();
    // The test is static, working on the given facts without any X server.
    EXPECT_EQ(SystemStateMonitor::isFullScreenVideo(c.frontmost, c.windows, kTwoScreens), c.expected);
}

const char* kChrome = "com.google.Chrome";

// By these cases a window may be up to 40 px less high (1040 passes, 1030 does not) and up to 9 px
// narrower (1911 passes, 1908 does not). The match goes by size against any screen, since the
// 1280×1024 window at x 0 matches screen 2. Only windows of the frontmost process count, and with
// process 0 the application ids must agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullScreenSizes,
    ::testing::Values(
        SizeCase{"ExactScreen", app(10, kChrome), {window(10, kChrome, 1920, 1080)}, true},
        SizeCase{"FortyLessHigh", app(10, kChrome), {window(10, kChrome, 1920, 1040)}, true},
        SizeCase{"SixtyLessHigh", app(10, kChrome), {window(10, kChrome, 1920, 1020)}, false},
        SizeCase{"FiftyLessHighIsNot", app(10, kChrome), {window(10, kChrome, 1920, 1030)}, false},
        SizeCase{"TwelveNarrower", app(10, kChrome), {window(10, kChrome, 1908, 1080)}, false},
        SizeCase{"NineNarrower", app(10, kChrome), {window(10, kChrome, 1911, 1080)}, true},
        SizeCase{"SecondScreen", app(10, "org.videolan.vlc"), {window(10, "org.videolan.vlc", 1280, 1024)}, true},
        SizeCase{"NotInTheList", app(10, "org.libreoffice.LibreOffice.impress"),
                 {window(10, "org.libreoffice.LibreOffice.impress", 1920, 1080)}, false},
        SizeCase{"AnotherProcessFillsTheScreen", app(10, kChrome),
                 {window(10, kChrome, 800, 600), window(11, "org.libreoffice.LibreOffice.impress", 1920, 1080)},
                 false},
        SizeCase{"NoFrontmostApplication", std::nullopt, {window(10, kChrome, 1920, 1080)}, false},
        SizeCase{"NoApplicationId", app(10, std::nullopt), {window(10, std::nullopt, 1920, 1080)}, false},
        SizeCase{"UnknownProcessSameApplication", app(0, "io.mpv"), {window(0, "io.mpv", 1920, 1080)}, true},
        SizeCase{"UnknownProcessOtherApplication", app(0, "io.mpv"), {window(0, "tv.kodi.Kodi", 1920, 1080)},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FullScreenVideo, LinuxPlayersReachTheListThroughTheAliasTable) {
    for (const char* id : {"vlc", "mpv", "io.github.celluloid_player.Celluloid", "org.gnome.Totem", "totem", "kodi",
                           "spotify", "google-chrome", "chromium", "firefox", "firefox-esr"}) {
        // Linux ids such as "vlc" or "firefox-esr" count only after canonicalApplicationId maps
        // them onto an entry of the list.
        EXPECT_TRUE(SystemStateMonitor::knownVideoApps().count(canonicalApplicationId(id))) << id;
    }
    for (const char* id : {"libreoffice-impress", "code", "org.gnome.Nautilus"})
        EXPECT_FALSE(SystemStateMonitor::knownVideoApps().count(canonicalApplicationId(id))) << id;
    // The canonical ids themselves are in the list exactly once, including those of other
    // platforms.
    EXPECT_EQ(SystemStateMonitor::knownVideoApps().count("io.mpv"), 1u);
    EXPECT_EQ(SystemStateMonitor::knownVideoApps().count("com.apple.QuickTimePlayerX"), 1u);
}

// --- on the test X server ------------------------------------------------------

class FullScreenOnX : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        // No desktop entries: the owner is known by WM_CLASS through the alias table.
        auto resolver = std::make_shared<ApplicationIdentityResolver>(
            std::vector<fs::path>{apps_.path()}, fs::path("/proc"));
        // Every test on this fixture reads windows, the frontmost application and the displays
        // through this one source.
        source_ = makeX11ScreenCaptureSource(std::nullopt, resolver);
    }

    SystemStateMonitor::Options options() {
        SystemStateMonitor::Options o;
        o.observeScreenLock = false;
        o.observeSleep = false;
        o.videoCheckInterval = 150ms;
        // The first check runs 50 ms after observation starts, and later ones every 150 ms.
        o.firstVideoCheckDelay = 50ms;
        o.windowSource = source_;
        return o;
    }

    // Waits until the window manager has made `w` active and the source sees it.
    void bringToFront(TestWindow& w, int32_t pid) {
        ASSERT_TRUE(pumpUntil(
            [&] {
                // Activation is sent again on each poll until the source reports pid as frontmost,
                // for up to 5 s.
                w.activate();
                auto front = source_->frontmostApplication();
                return front && front->processID == pid;
            },
            5s))
            << "the window manager did not activate the window";
    }

    bool fillsAMonitor(uint32_t windowID) {
        // Only sizes are compared, as in the static size test, and only for the window with this
        // id.
        auto content = source_->shareableContent(true, true);
        for (const auto& w : content.windows)
            if (w.windowID == windowID)
                for (const auto& d : content.displays)
                    if (w.frame.width == d.frame.width && w.frame.height == d.frame.height) return true;
        return false;
    }

    TempDir apps_;
    std::shared_ptr<ScreenCaptureSource> source_;
};

// The test server's windows as the monitor sees them, counting how often a
// check asked for the frontmost application: proof that checks ran.
class CountingWindows : public ScreenCaptureSource {
public:
    explicit CountingWindows(std::shared_ptr<ScreenCaptureSource> inner) : inner_(std::move(inner)) {}
    // Each call is passed on unchanged; frontmostApplication alone also adds to the count.
    ShareableContent shareableContent(bool excludeDesktop, bool onScreenOnly) override {
        return inner_->shareableContent(excludeDesktop, onScreenOnly);
    }
    std::optional<uint32_t> mainDisplayID() override { return inner_->mainDisplayID(); }
    std::optional<RunningApplication> frontmostApplication() override {
        ++asked_;
        return inner_->frontmostApplication();
    }
    std::optional<std::string> focusedWindowTitle(int32_t pid) override { return inner_->focusedWindowTitle(pid); }
    std::optional<std::chrono::milliseconds> idleTime() override { return inner_->idleTime(); }
    std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& d, const StreamConfiguration& c,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        return inner_->makeStream(d, c, std::move(delegate));
    }
    Image captureWindowImage(uint32_t id, const ScreenshotConfiguration& c) override {
        return inner_->captureWindowImage(id, c);
    }
    // Runs the main executor until two more checks have asked: the first of
    // them has then decided, since the checks run one at a time.
    bool checkedAgain() {
        // The counter is atomic because checks ask from the monitor's side while the test reads it
        // here.
        const int from = asked_.load();
        return pumpUntil([&] { return asked_.load() >= from + 2; });
    }

private:
    std::shared_ptr<ScreenCaptureSource> inner_;
    std::atomic<int> asked_{0};
};

struct Transitions {
    std::mutex mutex;
    std::vector<std::pair<bool, std::optional<Reason>>> seen;
    SystemStateMonitor::StateChangeHandler handler() {
        // Each state change is stored with its paused flag and reason, so size() counts
        // transitions.
        return [this](bool paused, std::optional<Reason> reason) {
            std::lock_guard lk(mutex);
            seen.emplace_back(paused, reason);
        };
    }
    size_t size() {
        std::lock_guard lk(mutex);
        return seen.size();
    }
};

TEST_F(FullScreenOnX, KnownPlayerFillingAMonitorPausesAndLeavingResumes) {
    // The sleeping child provides a real process id to own the window, and is given to
    // bringToFront to recognize it.
    ChildProcess player({"/bin/sleep", "60"});
    TestWindow w("vlc", "vlc", player.pid());
    bringToFront(w, player.pid());
    PrintedLines printed;
    SystemStateMonitor monitor(options());
    // Asked directly before observing, a window that is not full screen gives false.
    EXPECT_FALSE(monitor.detectFullScreenVideo()) << "a small window is no full-screen video";
    Transitions t;
    monitor.startObserving(t.handler());
    // The printed interval is the 150 ms from options(), shown in seconds.
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Full-screen video detection started (0.15s interval)"));

    w.setFullScreen(true);
    // The pause is awaited only after the window manager has really resized the window to a
    // monitor.
    ASSERT_TRUE(pumpUntil([&] { return fillsAMonitor(w.id()); })) << "the window manager did not make it full screen";
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 1; }, 5s));
    EXPECT_EQ(t.seen[0], (std::pair<bool, std::optional<Reason>>{true, Reason::fullScreenVideo}));
    EXPECT_TRUE(monitor.detectFullScreenVideo());

    w.setFullScreen(false);
    // Leaving full screen gives the second transition, a resume.
    ASSERT_TRUE(pumpUntil([&] { return t.size() == 2; }, 5s));
    EXPECT_FALSE(monitor.isPaused());
    EXPECT_TRUE(printed.contains("[SystemStateMonitor] Resumed (was paused for: fullScreenVideo)"));
}

TEST_F(FullScreenOnX, FullScreenWindowOfAnotherApplicationDoesNotPause) {
    ChildProcess slides({"/bin/sleep", "60"});
    TestWindow w("libreoffice", "libreoffice-impress", slides.pid());
    bringToFront(w, slides.pid());
    w.setFullScreen(true);
    ASSERT_TRUE(pumpUntil([&] { return fillsAMonitor(w.id()); }));
    auto front = source_->frontmostApplication();
    ASSERT_TRUE(front && front->applicationId);
    // The owner's id is read from the window's class through the alias table, and this id is not
    // in the video list.
    EXPECT_EQ(*front->applicationId, "libreoffice-impress");

    auto options = this->options();
    auto windows = std::make_shared<CountingWindows>(source_);
    options.windowSource = windows;
    SystemStateMonitor monitor(options);
    Transitions t;
    monitor.startObserving(t.handler());
    // Two checks have run, so at least one of them saw the full-screen window and decided.
    ASSERT_TRUE(windows->checkedAgain());
    // Delivered work is drained, so a pause queued by those checks would already be counted.
    ASSERT_TRUE(queuedWorkDone(monitor));
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(monitor.isPaused());
}

TEST_F(FullScreenOnX, CoordinatorForwardsTheFullScreenPause) {
    ChildProcess player({"/bin/sleep", "60"});
    TestWindow w("mpv", "mpv", player.pid());
    bringToFront(w, player.pid());
    w.setFullScreen(true);
    ASSERT_TRUE(pumpUntil([&] { return fillsAMonitor(w.id()); }));

    FakeSysfs sys;
    OptimizationCoordinator::Options o;
    o.power.sysfsRoot = sys.root();
    o.power.udevEvents = false;
    o.thermal.sysfsRoot = sys.root();
    o.system = options();
    // A long idle check interval keeps the idle loop from acting during the wait, leaving the
    // full-screen pause as the one awaited.
    o.idleCheckInterval = 10s;
    OptimizationCoordinator coordinator(o);
    std::mutex mutex;
    std::vector<std::pair<bool, std::optional<std::string>>> pauses;
    // No interval handler is given; only pauses are recorded, under the test's own mutex.
    coordinator.start(2.0, nullptr, [&](bool paused, std::optional<std::string> reason) {
        std::lock_guard lk(mutex);
        pauses.emplace_back(paused, reason);
    });
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lk(mutex);
        return !pauses.empty();
    }));
    std::lock_guard lk(mutex);
    // The coordinator passes the system monitor's reason on as its name.
    EXPECT_EQ(pauses[0], (std::pair<bool, std::optional<std::string>>{true, "fullScreenVideo"}));
}

TEST(FullScreenVideo, WithoutAWindowListDetectionIsOffAndSaidOnce) {
    PrintedLines printed;
    SystemStateMonitor::Options o;
    o.observeScreenLock = false;
    o.observeSleep = false;
    SystemStateMonitor monitor(o);
    // With no windowSource set, starting again after a stop must not repeat the message.
    monitor.startObserving(nullptr);
    monitor.stopObserving();
    monitor.startObserving(nullptr);
    EXPECT_EQ(printed.count("[SystemStateMonitor] No window list to read; full-screen video is not detected"), 1u);
    // Without a window list, a direct query also gives false.
    EXPECT_FALSE(monitor.detectFullScreenVideo());
}

}  // namespace
}  // namespace kavio::test
