// The X11 screen-capture source and the readers above it, on the test X
// server with windows the tests open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "TestSupport.h"
#include "PrintedLines.h"
#include "X11TestDesktop.h"
#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/DisplayList.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowDiscoveryService.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Log.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// A source whose windows are named by desktop entries in a private tree.
class X11SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAVIO_REQUIRE_X();
        writeFile(apps / "org.example.KavioNotes.desktop",
                  "[Desktop Entry]\nType=Application\nName=Kavio Test Notes\nStartupWMClass=KavioTestNotes\n");
        writeFile(apps / "org.gnome.Nautilus.desktop",
                  "[Desktop Entry]\nType=Application\nName=Files\nStartupWMClass=KavioTestFiles\n");
        resolver = std::make_shared<ApplicationIdentityResolver>(std::vector<fs::path>{apps});
        source = makeX11ScreenCaptureSource(std::nullopt, resolver);
        client = std::make_unique<XTestClient>();
    }

    // The listed windows that this test opened, in the listed order.
    template <class W, class Id>
    std::vector<W> ours(const std::vector<W>& all, Id id) {
        std::vector<W> out;
        for (const auto& w : all)
            if (opened.count(id(w))) out.push_back(w);
        return out;
    }

    xcb_window_t open(WindowSpec spec) {
        auto w = client->open(spec);
        opened.insert(w);
        return w;
    }

    TempDir tmp;
    fs::path apps = tmp / "applications";
    std::shared_ptr<ApplicationIdentityResolver> resolver;
    std::shared_ptr<ScreenCaptureSource> source;
    std::unique_ptr<XTestClient> client;
    bool haveCompositeExtension() {
        auto* c = client->connection();
        auto* r = xcb_query_extension_reply(c, xcb_query_extension(c, 9, "Composite"), nullptr);
        bool present = r && r->present;
        std::free(r);
        return present;
    }

    std::set<uint32_t> opened;
    const int32_t self = getpid();
    const int32_t other = getppid();
};

}  // namespace

TEST_F(X11SourceTest, TwoMonitorsAreTwoDisplaysAndThePrimaryIsMain) {
    auto before = source->shareableContent(false, true).displays;
    ASSERT_FALSE(before.empty());
    SecondMonitor second;
    if (!second.available()) GTEST_SKIP() << "needs Xorg's dummy driver for a second monitor";
    std::vector<CaptureDisplay> displays;
    ASSERT_TRUE(waitUntil([&] {
        displays = source->shareableContent(false, true).displays;
        return displays.size() == 2;
    }));
    std::sort(displays.begin(), displays.end(), [](auto& a, auto& b) { return a.frame.x < b.frame.x; });
    EXPECT_EQ(displays[0].name, "DUMMY0");
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_TRUE(displays[0].isPrimary);
    EXPECT_EQ(displays[1].name, "DUMMY1");
    EXPECT_EQ(displays[1].width, 1280);
    EXPECT_EQ(displays[1].height, 1024);
    EXPECT_EQ(displays[1].frame, (CaptureRect{1920, 0, 1280, 1024}));
    EXPECT_FALSE(displays[1].isPrimary);
    EXPECT_NE(displays[0].displayID, displays[1].displayID);
    EXPECT_EQ(source->mainDisplayID(), displays[0].displayID);
    // The id of a display stays as long as its output exists.
    EXPECT_EQ(before.front().displayID, displays[0].displayID);

    auto main = DisplayList::main(*source);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->name, "DUMMY0");
    EXPECT_EQ(DisplayList::available(*source).size(), 2u);
}

TEST_F(X11SourceTest, WindowsFrontToBackWithTitlesPidsAndApplications) {
    auto notes = open({.title = "Notes — draft", .instance = "notes", .windowClass = "KavioTestNotes",
                       .x = 100, .y = 100, .width = 400, .height = 300, .pid = self});
    auto chat = open({.title = "Chat", .instance = "chromium", .windowClass = "Chromium",
                      .x = 200, .y = 150, .width = 320, .height = 240, .pid = other});
    auto plain = open({.title = "Plain", .instance = "plain", .windowClass = "KavioPlain",
                       .x = 300, .y = 200, .width = 200, .height = 150});
    ASSERT_TRUE(client->activate(notes));

    auto content = source->shareableContent(true, true);
    auto windows = ours<CaptureWindow>(content.windows, [](auto& w) { return w.windowID; });
    ASSERT_EQ(windows.size(), 3u);
    // The activated window was raised; the others keep their mapping order, last on top.
    EXPECT_EQ(windows[0].windowID, notes);
    EXPECT_EQ(windows[1].windowID, plain);
    EXPECT_EQ(windows[2].windowID, chat);

    const auto& n = windows[0];
    EXPECT_EQ(n.title, "Notes — draft");
    EXPECT_EQ(n.frame.width, 400);
    EXPECT_EQ(n.frame.height, 300);
    EXPECT_TRUE(n.isOnScreen);
    EXPECT_TRUE(n.isActive);
    EXPECT_EQ(n.windowLayer, 0);
    ASSERT_TRUE(n.owningApplication);
    EXPECT_EQ(n.owningApplication->applicationName, "Kavio Test Notes");
    EXPECT_EQ(n.owningApplication->applicationId, "org.example.KavioNotes");
    EXPECT_EQ(n.owningApplication->processID, self);

    ASSERT_TRUE(windows[2].owningApplication);
    EXPECT_EQ(windows[2].owningApplication->applicationId, "org.chromium.Chromium");
    EXPECT_EQ(windows[2].owningApplication->processID, other);
    EXPECT_FALSE(windows[2].isActive);
    EXPECT_EQ(windows[1].owningApplication->processID, 0);  // no _NET_WM_PID

    EXPECT_FALSE(n.isFullscreen);

    auto front = source->frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->processID, self);
    EXPECT_EQ(front->applicationName, "Kavio Test Notes");

    auto info = WindowInfoExtractor::getFrontmostWindowInfo(*source);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, WindowInfo("Kavio Test Notes", "Notes — draft", "org.example.KavioNotes", std::nullopt, self));
    EXPECT_EQ(WindowInfoExtractor::focusedWindowTitle(self, *source), "Notes — draft");

    // Activating another application moves it to the front.
    ASSERT_TRUE(client->activate(chat));
    info = WindowInfoExtractor::getFrontmostWindowInfo(*source);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->appName, "Chromium");
    EXPECT_EQ(info->windowTitle, "Chat");
    EXPECT_EQ(info->processIdentifier, other);

    WindowDiscoveryService discovery(*source);
    auto listed = ours<WindowDiscoveryService::CaptureWindow>(discovery.getCapturableWindows(),
                                                              [](auto& w) { return w.windowId; });
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].windowId, chat);
    EXPECT_TRUE(listed[0].isFrontmost);
    EXPECT_EQ(listed[0].appName, "Chromium");
    EXPECT_EQ(listed[1].windowId, notes);
    EXPECT_FALSE(listed[1].isFrontmost);
    EXPECT_EQ(listed[1].applicationId, "org.example.KavioNotes");
    EXPECT_EQ(listed[1].processId, self);
    EXPECT_EQ(listed[2].windowId, plain);
    EXPECT_FALSE(listed[2].isFrontmost);
}

TEST_F(X11SourceTest, DiscoveryLeavesOutChromeSmallWindowsAndExcludedNames) {
    auto normal = open({.title = "Kept", .instance = "kept", .windowClass = "KavioKept", .pid = self});
    auto dock = open({.title = "Panel", .instance = "panel", .windowClass = "KavioPanel", .y = 0, .width = 800,
                      .height = 120, .pid = self, .type = "DOCK"});
    auto desktop = open({.title = "Desktop", .instance = "desk", .windowClass = "KavioDesk", .x = 0, .y = 0,
                         .width = 1920, .height = 1080, .pid = self, .type = "DESKTOP"});
    auto small = open({.title = "Small", .instance = "small", .windowClass = "KavioSmall", .width = 99,
                       .height = 300, .pid = self});
    auto kavio = open({.title = "Kavio", .instance = "kavio", .windowClass = "Kavio", .pid = self});
    auto service = open({.title = "Service", .instance = "svc", .windowClass = "KavioCaptureService", .pid = self});
    auto untitledFiles = open({.title = "", .instance = "files", .windowClass = "KavioTestFiles", .pid = self});
    auto titledFiles = open({.title = "Home", .instance = "files", .windowClass = "KavioTestFiles", .pid = self});
    auto unmapped = open({.title = "Gone", .instance = "gone", .windowClass = "KavioGone", .pid = self});
    client->unmap(unmapped);
    ASSERT_TRUE(client->activate(normal));

    // The raw list: the desktop window only without the desktop filter; layers tell chrome apart.
    auto all = ours<CaptureWindow>(source->shareableContent(false, false).windows, [](auto& w) { return w.windowID; });
    auto find = [&](uint32_t id) {
        return std::find_if(all.begin(), all.end(), [&](auto& w) { return w.windowID == id; });
    };
    ASSERT_NE(find(desktop), all.end());
    EXPECT_EQ(find(desktop)->windowLayer, CaptureWindow::kDesktopLayer);
    ASSERT_NE(find(dock), all.end());
    EXPECT_EQ(find(dock)->windowLayer, CaptureWindow::kDockLayer);
    auto onScreen = ours<CaptureWindow>(source->shareableContent(true, true).windows, [](auto& w) { return w.windowID; });
    for (const auto& w : onScreen) {
        EXPECT_NE(w.windowID, desktop);
        EXPECT_NE(w.windowID, unmapped);
    }

    WindowDiscoveryService discovery(*source);
    auto listed = ours<WindowDiscoveryService::CaptureWindow>(discovery.getCapturableWindows(),
                                                              [](auto& w) { return w.windowId; });
    std::set<uint32_t> ids;
    for (const auto& w : listed) ids.insert(w.windowId);
    EXPECT_EQ(ids, (std::set<uint32_t>{normal, titledFiles}));
    for (const auto& w : listed) {
        if (w.windowId == titledFiles) {
            EXPECT_EQ(w.applicationId, "org.gnome.Nautilus");
        }
    }
    (void)small, (void)kavio, (void)service, (void)untitledFiles;
}

TEST_F(X11SourceTest, MoreThanTwentyWindowsKeepTheFrontmostApplicationFirst) {
    PrintedLines printed;
    // The frontmost application owns the bottom window and the top one.
    auto bottom = open({.title = "front app, bottom", .instance = "front", .windowClass = "KavioFront", .pid = self});
    std::vector<xcb_window_t> others;
    for (int i = 0; i < 21; ++i)
        others.push_back(open({.title = "other " + std::to_string(i), .instance = "other", .windowClass = "KavioOther",
                               .x = 50 + 10 * i, .y = 50 + 10 * i, .width = 150, .height = 150, .pid = other}));
    auto top = open({.title = "front app, top", .instance = "front", .windowClass = "KavioFront", .pid = self});
    ASSERT_TRUE(client->activate(top));

    WindowDiscoveryService discovery(*source);
    auto listed = discovery.getCapturableWindows();
    EXPECT_EQ(listed.size(), 20u);
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].windowId, top);
    EXPECT_EQ(listed[1].windowId, bottom);  // moved up from the bottom of the stack
    EXPECT_TRUE(listed[1].isFrontmost);
    // The others follow front to back: the last mapped first.
    EXPECT_EQ(listed[2].windowId, others.back());
    auto lines = printed.lines();
    bool limited = std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.starts_with("[WindowDiscoveryService] Limiting from ") && l.ends_with(" to 20 windows");
    });
    EXPECT_TRUE(limited);
    EXPECT_TRUE(printed.has("[WindowDiscoveryService] Found 20 capturable windows"));
}

TEST_F(X11SourceTest, FrontmostApplicationWithOnlyNarrowWindowsIsPassedOver) {
    auto wide = open({.title = "Wide", .instance = "wide", .windowClass = "KavioWide", .width = 300, .height = 300,
                      .pid = other});
    auto narrow = open({.title = "Narrow", .instance = "narrow", .windowClass = "KavioNarrow", .width = 50,
                        .height = 400, .pid = self});
    ASSERT_TRUE(client->activate(narrow));
    auto info = WindowInfoExtractor::getFrontmostWindowInfo(*source);
    ASSERT_TRUE(info);
    // The first qualifying window of any application stands in.
    EXPECT_EQ(info->windowTitle, "Wide");
    EXPECT_EQ(info->processIdentifier, other);
    (void)wide;
}

TEST_F(X11SourceTest, FullscreenWindowsAreMarkedAndFillTheirMonitor) {
    auto main = DisplayList::main(*source);
    ASSERT_TRUE(main);
    auto player = open({.title = "Movie", .instance = "player", .windowClass = "KavioPlayer", .pid = self});
    ASSERT_TRUE(client->makeFullscreen(player, main->width, main->height));
    auto windows = ours<CaptureWindow>(source->shareableContent(true, true).windows, [](auto& w) { return w.windowID; });
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].isFullscreen);
    EXPECT_EQ(windows[0].frame, main->frame);
}

TEST_F(X11SourceTest, WithACompositorCoveredPartsOfAWindowAreCaptured) {
    if (!haveCompositeExtension()) GTEST_SKIP() << "the X server has no Composite extension";
    auto w = open({.title = "Covered", .instance = "covered", .windowClass = "KavioCovered", .x = 400, .y = 300,
                   .width = 200, .height = 150, .color = 0x40c040, .pid = self});
    ASSERT_TRUE(client->activate(w));
    client->pretendCompositor(client->frameOf(w));
    // A window on top hides the left half; without the window's own
    // (composited) picture the screenshot would show it.
    auto cover = client->open({.title = "", .x = 350, .y = 250, .width = 150, .height = 300, .color = 0xc04040,
                               .overrideRedirect = true});
    ScreenshotConfiguration cfg;
    cfg.showsCursor = false;
    ASSERT_TRUE(waitUntil([&] {
        Image img = source->captureWindowImage(w, cfg);
        PixelBuffer b(img.width, img.height, 0, img.pixels.data(), nullptr);
        return img.width == 200 && img.height == 150 && regionIs(b, 0, 0, 200, 150, 0x40c040);
    }));
    (void)cover;
}

TEST_F(X11SourceTest, WindowScreenshotsAtScale) {
    auto w = open({.title = "Shot", .instance = "shot", .windowClass = "KavioShot", .x = 300, .y = 300,
                   .width = 240, .height = 160, .color = 0x2080c0, .pid = self});
    ASSERT_TRUE(client->activate(w));
    ScreenshotConfiguration cfg;
    cfg.showsCursor = false;
    Image full;
    // The window manager may still be drawing; wait for our colour.
    std::string seen;
    ASSERT_TRUE(waitUntil([&] {
        full = source->captureWindowImage(w, cfg);
        PixelBuffer b(full.width, full.height, 0, full.pixels.data(), nullptr);
        seen = std::to_string(full.width) + "x" + std::to_string(full.height);
        for (int y = 0; y < full.height && seen.find('@') == std::string::npos; ++y)
            for (int x = 0; x < full.width; ++x)
                if (pixelAt(b, x, y) != 0x2080c0) {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, " @%d,%d=%06x", x, y, pixelAt(b, x, y));
                    seen += buf;
                    break;
                }
        return full.width == 240 && full.height == 160 && regionIs(b, 0, 0, 240, 160, 0x2080c0);
    })) << seen;
    EXPECT_EQ(full.pixels[3], 0xff);  // opaque

    cfg.width = 120;
    cfg.height = 80;
    Image half = source->captureWindowImage(w, cfg);
    ASSERT_EQ(half.width, 120);
    ASSERT_EQ(half.height, 80);
    PixelBuffer hb(half.width, half.height, 0, half.pixels.data(), nullptr);
    EXPECT_TRUE(regionIs(hb, 10, 10, 100, 60, 0x2080c0));

    try {
        source->captureWindowImage(0x7ffffff0, {});
        FAIL() << "a window that does not exist was captured";
    } catch (const CaptureSourceError& e) {
        EXPECT_EQ(e.kind(), CaptureSourceError::Kind::windowNotFound);
    }
    client->unmap(w);
    try {
        source->captureWindowImage(w, {});
        FAIL() << "an unmapped window was captured";
    } catch (const CaptureSourceError& e) {
        EXPECT_EQ(e.kind(), CaptureSourceError::Kind::windowNotVisible);
    }
}

// A window that reaches past the screen is captured where it lies on the
// screen, and only that part is allocated, whatever size it claims.
struct ClippedWindow {
    const char* name;
    int x, y, width, height;  // negative x, y: past the left or top edge
    bool fromRight;           // x counts back from the right edge of the screen
};
void PrintTo(const ClippedWindow& c, std::ostream* os) { *os << c.name; }

class WindowScreenshotClipping : public X11SourceTest, public ::testing::WithParamInterface<ClippedWindow> {};

TEST_P(WindowScreenshotClipping, OnlyThePartOnTheScreenIsTaken) {
    const auto& c = GetParam();
    ShareableContent content = source->shareableContent(true, true);
    CaptureRect screen{0, 0, 0, 0};
    for (const auto& d : content.displays) {
        screen.width = std::max(screen.width, d.frame.x + d.frame.width);
        screen.height = std::max(screen.height, d.frame.y + d.frame.height);
    }
    const int x = c.fromRight ? screen.width - c.x : c.x;
    auto w = open({.title = "", .x = x, .y = c.y, .width = c.width, .height = c.height, .color = 0x30a050,
                   .overrideRedirect = true});
    const int x0 = std::max(x, 0), y0 = std::max(c.y, 0);
    const int x1 = std::min(x + c.width, screen.width), y1 = std::min(c.y + c.height, screen.height);
    ScreenshotConfiguration cfg;
    cfg.showsCursor = false;
    Image img;
    ASSERT_TRUE(waitUntil([&] {
        img = source->captureWindowImage(w, cfg);
        PixelBuffer b(img.width, img.height, 0, img.pixels.data(), nullptr);
        return img.width == x1 - x0 && img.height == y1 - y0 && regionIs(b, 0, 0, img.width, img.height, 0x30a050);
    })) << "got " << img.width << "x" << img.height << ", the screen part is " << x1 - x0 << "x" << y1 - y0;
}

INSTANTIATE_TEST_SUITE_P(
    X11Source, WindowScreenshotClipping,
    ::testing::Values(ClippedWindow{"ClaimsTheLargestSize", -200, -150, 65535, 65535, false},
                      ClippedWindow{"PastTheTopLeftCorner", -50, -40, 300, 200, false},
                      ClippedWindow{"PastTheRightEdge", 100, 300, 400, 200, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11SourceTest, WindowScreenshotSizesAboveTheLimitAreRefused) {
    auto w = open({.title = "", .x = 10, .y = 10, .width = 50, .height = 50, .overrideRedirect = true});
    ScreenshotConfiguration cfg;
    cfg.width = 65535;
    cfg.height = 100;
    try {
        source->captureWindowImage(w, cfg);
        FAIL() << "a 65535 pixel wide screenshot was made";
    } catch (const CaptureSourceError& e) {
        EXPECT_EQ(e.kind(), CaptureSourceError::Kind::unsupportedConfiguration);
    }
}

TEST_F(X11SourceTest, IdleTimeCountsFromTheLastInput) {
    if (runCommand("xdotool mousemove 400 400 mousemove 500 500").status != 0) GTEST_SKIP() << "xdotool could not move the pointer";
    auto first = source->idleTime();
    ASSERT_TRUE(first);
    EXPECT_LT(first->count(), 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto later = source->idleTime();
    ASSERT_TRUE(later);
    EXPECT_GE(later->count(), first->count() + 200);
}

// MARK: - Without an X display

class NoDisplay : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(NoDisplay, ReadersReportAbsenceAndListingsFail) {
    ScopedEnv display("DISPLAY", GetParam());
    auto source = makeX11ScreenCaptureSource();
    PrintedLines printed;
    Logger::setCapture(true);
    Logger::takeCaptured();

    EXPECT_THROW(source->shareableContent(false, true), CaptureSourceError);
    EXPECT_EQ(source->mainDisplayID(), std::nullopt);
    EXPECT_EQ(source->frontmostApplication(), std::nullopt);
    EXPECT_EQ(source->focusedWindowTitle(getpid()), std::nullopt);
    EXPECT_EQ(source->idleTime(), std::nullopt);
    for (int poll = 0; poll < 5; ++poll) EXPECT_EQ(source->frontmostApplication(), std::nullopt);
    // Polling while the display is gone: one error line, the rest quiet.
    const std::string log = Logger::takeCaptured();
    Logger::setCapture(false);
    size_t errors = 0;
    for (size_t at = 0; (at = log.find("\nerror ", at)) != std::string::npos; ++at) ++errors;
    if (log.starts_with("error ")) ++errors;
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("Main display unavailable: "));
    EXPECT_THAT(log, ::testing::HasSubstr("Frontmost application unavailable: "));
    EXPECT_THROW(source->captureWindowImage(1, {}), CaptureSourceError);
    CaptureDisplay d;
    d.displayID = 1;
    d.width = d.height = 100;
    d.frame = {0, 0, 100, 100};
    auto stream = source->makeStream(d, {}, {});
    EXPECT_THROW(stream->startCapture(), CaptureSourceError);
    EXPECT_THROW(stream->stopCapture(), CaptureSourceError);

    EXPECT_TRUE(DisplayList::available(*source).empty());
    EXPECT_EQ(DisplayList::main(*source), std::nullopt);
    EXPECT_EQ(WindowInfoExtractor::getFrontmostWindowInfo(*source), std::nullopt);
    WindowDiscoveryService discovery(*source);
    EXPECT_THROW(discovery.getCapturableWindows(), CaptureSourceError);

    EXPECT_TRUE(printed.has("[WindowInfoExtractor] No frontmost application"));
    auto lines = printed.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) {
        return l.starts_with("[DisplayList] Failed to get displays: Cannot open the X display");
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDisplay, ::testing::Values(std::nullopt, std::string(":9871")),
                         [](const auto& info) { return info.param ? std::string("DeadServer") : std::string("Unset"); });

// MARK: - Display choice with a listing order the server does not offer

namespace {

// Displays and a main id given as data; everything else is absent.
class ListedDisplays : public ScreenCaptureSource {
public:
    ListedDisplays(std::vector<CaptureDisplay> d, std::optional<uint32_t> main) : displays_(std::move(d)), main_(main) {}
    ShareableContent shareableContent(bool, bool) override { return {displays_, {}}; }
    std::optional<uint32_t> mainDisplayID() override { return main_; }
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    std::optional<std::string> focusedWindowTitle(int32_t) override { return std::nullopt; }
    std::optional<std::chrono::milliseconds> idleTime() override { return std::nullopt; }
    std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay&, const StreamConfiguration&,
                                              std::weak_ptr<StreamDelegate>) override {
        throw CaptureSourceError::unsupportedConfiguration("no streams");
    }
    Image captureWindowImage(uint32_t, const ScreenshotConfiguration&) override { return {}; }

private:
    std::vector<CaptureDisplay> displays_;
    std::optional<uint32_t> main_;
};

CaptureDisplay display(uint32_t id) {
    CaptureDisplay d;
    d.displayID = id;
    d.width = 100;
    d.height = 100;
    return d;
}

}  // namespace

TEST(DisplayList, MainDisplayIsTheOneWithTheMainIdElseTheFirst) {
    ListedDisplays secondaryFirst({display(2), display(1)}, 1);
    EXPECT_EQ(DisplayList::main(secondaryFirst)->displayID, 1u);
    ListedDisplays unknownMain({display(2), display(1)}, 9);
    EXPECT_EQ(DisplayList::main(unknownMain)->displayID, 2u);
    ListedDisplays none({}, 1);
    EXPECT_EQ(DisplayList::main(none), std::nullopt);
}
