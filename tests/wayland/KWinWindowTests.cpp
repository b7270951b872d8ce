// KDE's windows: read from the real KWin of
// `KAVIO_TEST_COMPOSITOR=kwin scripts/with-test-wayland` (kwin_wayland
// --virtual, two outputs) through Kavio's window script. Skipped elsewhere.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "RecordFixtures.h"
#include "TestSupport.h"
#include "WaylandTestDesktop.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "backends/wayland/WaylandOutputs.h"
#include "backends/wayland/WindowMetadata.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using wayland::WindowMetadata;

// Skips the current test with the reason notUnderKWinDesktop gives, whenever it gives one. The
// do/while(0) lets the macro stand as one statement ending in a semicolon, even inside an unbraced
// if. GTEST_SKIP returns from the enclosing void function, so the macro only works in SetUp or
// directly in a test body.
#define REQUIRE_KWIN_DESKTOP()                                       \
    do {                                                             \
        if (auto why = notUnderKWinDesktop()) GTEST_SKIP() << *why; \
    } while (0)

// Activation differs between KWin 5 and 6.
constexpr const char* kActivate = "if (workspace.windowList) workspace.activeWindow = w; else workspace.activeClient = w;";

// Each test runs only under the KWin desktop and gets a fresh Wayland capture source. Its restore
// tokens sit in a temporary directory owned by the fixture, so tests never share tokens.
class KWinDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_KWIN_DESKTOP();
        // The skip check runs first. When it skips, source_ stays null and gtest does not run the
        // test body.
        source_ = makeWaylandScreenCaptureSource(tokens_ / "screencast-restore-tokens.json");
    }
    // Untitled windows fall under the empty string, and windows with the same title overwrite each
    // other. Passing false keeps windows that are not on screen, such as minimized ones. Callers
    // index the result with operator[], so a missing title yields a default CaptureWindow rather
    // than an error.
    std::map<std::string, CaptureWindow> byTitle(bool onScreenOnly = true) {
        std::map<std::string, CaptureWindow> out;
        for (const auto& w : source_->shareableContent(true, onScreenOnly).windows) out[w.title.value_or("")] = w;
        return out;
    }
    // -1 stands for no frontmost application and never equals a child window's pid.
    int32_t frontPid() {
        auto app = source_->frontmostApplication();
        return app ? app->processID : -1;
    }
    // Polls because a new window reaches the list only after KWin has mapped it.
    bool listed(const std::string& title) {
        return pollUntil([&] { return byTitle().count(title) > 0; }, 5s);
    }

    TempDir tokens_;
    std::shared_ptr<ScreenCaptureSource> source_;
};

TEST_F(KWinDesktop, WindowsComeWithAppTitlePidGeometryAndOutput) {
    PlainWindow one("org.kavio.kwin-one", "KWIN ONE");
    ASSERT_TRUE(listed("KWIN ONE"));
    PlainWindow two("org.kavio.kwin-two", "KWIN TWO");
    ASSERT_TRUE(listed("KWIN TWO"));
    // x 2100 lies past the first 1920-wide output, so the rectangle 2100..2600 sits wholly on the
    // second output.
    const CaptureRect placed{2100, 100, 500, 300};
    KWinAction move("KWIN TWO", "w.frameGeometry = {x: 2100, y: 100, width: 500, height: 300};");
    // On failure the message re-reads the frame to show where KWin actually put the window.
    ASSERT_TRUE(pollUntil([&] { return byTitle()["KWIN TWO"].frame == placed; }, 5s))
        << byTitle()["KWIN TWO"].frame.x << "," << byTitle()["KWIN TWO"].frame.y;

    auto windows = source_->shareableContent(true, true).windows;
    ASSERT_GE(windows.size(), 2u);
    // The newest window took the focus and is in front.
    EXPECT_EQ(windows[0].title, "KWIN TWO");
    EXPECT_TRUE(windows[0].isActive);
    // Pointers to the PlainWindow objects let the loop read each pid without copying the windows.
    for (const auto& [title, window] : {std::pair{"KWIN ONE", &one}, std::pair{"KWIN TWO", &two}}) {
        SCOPED_TRACE(title);
        auto w = byTitle()[title];
        ASSERT_TRUE(w.owningApplication);
        // The owning application's pid must be the child process that opened the window.
        EXPECT_EQ(w.owningApplication->processID, window->pid()) << "KWin knows each window's process";
        EXPECT_TRUE(w.isOnScreen);
        EXPECT_NE(w.windowID, 0u);
        EXPECT_GT(w.frame.width, 0);
    }
    EXPECT_EQ(byTitle()["KWIN ONE"].windowClass, "org.kavio.kwin-one");
    EXPECT_NE(byTitle()["KWIN ONE"].windowID, byTitle()["KWIN TWO"].windowID);

    // The outputs are KWin's, and a window is on the one it overlaps.
    auto displays = source_->displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, "Virtual-0");
    EXPECT_EQ(displays[0].frame, (CaptureRect{0, 0, 1920, 1080}));
    EXPECT_EQ(displays[1].name, "Virtual-1");
    EXPECT_EQ(displays[1].frame.x, 1920);
    // Reads KWin's metadata directly because its views carry the output name each window was
    // assigned to.
    auto metadata = WindowMetadata::make(WindowMetadata::Kind::kwin);
    std::map<std::string, std::string> outputs;
    for (const auto& v : metadata->views()) outputs[v.window.title.value_or("")] = v.output;
    // With the frame traced above, KWIN TWO overlaps only Virtual-1, which starts at x 1920.
    EXPECT_EQ(outputs["KWIN TWO"], "Virtual-1");
    EXPECT_EQ(outputs["KWIN ONE"], "Virtual-0");
}

// What a capture cycle asks: a focus change, a new title and a closed
// window are each seen at the next question.
TEST_F(KWinDesktop, FocusTitleAndClosingAreSeenAtTheNextQuestion) {
    PlainWindow one("org.kavio.kwin-focus-one", "FOCUS ONE");
    ASSERT_TRUE(listed("FOCUS ONE"));
    // Kept in an optional so the window can be closed mid-test by reset below.
    std::optional<PlainWindow> two;
    two.emplace("org.kavio.kwin-focus-two", "FOCUS TWO");
    ASSERT_TRUE(listed("FOCUS TWO"));
    // Waits until TWO, the newest window, holds the focus, so the switch to ONE below is a real
    // change.
    ASSERT_TRUE(pollUntil([&] { return frontPid() == two->pid(); }, 5s));

    {
        KWinAction activate("FOCUS ONE", kActivate);
        // Two seconds bounds a capture cycle, per the failure message.
        ASSERT_TRUE(pollUntil([&] { return frontPid() == one.pid(); }, 2s))
            << "the focus change was not seen within a capture cycle";
    }
    auto windows = source_->shareableContent(true, true).windows;
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0].title, "FOCUS ONE") << "the focused window is in front";
    EXPECT_EQ(source_->focusedWindowTitle(one.pid()), "FOCUS ONE");
    // A pid whose window is not focused gets no title at all.
    EXPECT_EQ(source_->focusedWindowTitle(two->pid()), std::nullopt);

    // The rename must be seen without any focus change.
    one.retitle("FOCUS ONE RENAMED");
    ASSERT_TRUE(pollUntil([&] { return source_->focusedWindowTitle(one.pid()) == "FOCUS ONE RENAMED"; }, 2s));

    two.reset();
    // byTitle(false) includes off-screen windows, so this only passes once the window is gone, not
    // merely hidden.
    ASSERT_TRUE(pollUntil([&] { return byTitle(false).count("FOCUS TWO") == 0; }, 2s)) << "a closed window is still listed";
}

TEST_F(KWinDesktop, MinimizedIsOffScreenAndFullscreenCoversItsOutput) {
    PlainWindow one("org.kavio.kwin-state", "KWIN STATE");
    ASSERT_TRUE(listed("KWIN STATE"));
    {
        KWinAction minimize("KWIN STATE", "w.minimized = true;");
        // The default on-screen-only listing must drop the minimized window.
        ASSERT_TRUE(pollUntil([&] { return byTitle().count("KWIN STATE") == 0; }, 5s)) << "a minimized window on screen";
        auto all = byTitle(false);
        ASSERT_TRUE(all.count("KWIN STATE")) << "a minimized window is still a window";
        EXPECT_FALSE(all["KWIN STATE"].isOnScreen);
    }
    // One script un-minimizes the window, makes it fullscreen and activates it, so it is focused
    // when checked.
    KWinAction restore("KWIN STATE", std::string("w.minimized = false; w.fullScreen = true; ") + kActivate);
    CaptureRect frame;
    EXPECT_TRUE(pollUntil(
        [&] {
            auto w = byTitle()["KWIN STATE"];
            frame = w.frame;
            // The frame is kept on every try so the failure message shows the last one seen. A
            // fullscreen window on the first output covers exactly 0,0 1920x1080.
            return w.isFullscreen && w.isOnScreen && w.frame == CaptureRect{0, 0, 1920, 1080};
        },
        5s))
        << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
}

// Anyone on the session bus can call the method KWin's script calls: a
// forged list (a password manager passed off as something else) must not
// be taken.
TEST_F(KWinDesktop, AListFromAnyoneButKWinIsDropped) {
    PlainWindow one("org.kavio.kwin-real", "KWIN REAL");
    auto metadata = WindowMetadata::make(WindowMetadata::Kind::kwin);
    // Maps each title in KWin's views to the pid reported for it.
    auto titles = [&] {
        std::map<std::string, int32_t> out;
        for (const auto& v : metadata->views()) out[v.window.title.value_or("")] = v.pid;
        return out;
    };
    ASSERT_TRUE(pollUntil([&] { return titles().count("KWIN REAL") > 0; }, 5s));

    // Our connections are this process's unique names; each is sent a forged list.
    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    bus->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    const std::string forged =
        R"([{"id":"forged","title":"FORGED","pid":1,"active":true,"shown":true,"x":0,"y":0,"width":10,"height":10,"stack":99}])";
    int delivered = 0;
    for (const auto& name : names) {
        // Unique names begin with ':'. Well-known names are skipped because each is also owned by
        // some unique name.
        if (name.empty() || name[0] != ':' || name == connection->getUniqueName()) continue;
        uint32_t pid = 0;
        try {
            // Only connections owned by this test process are targeted, so the forged list goes to
            // this process's window-list receivers.
            bus->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(pid);
            if (pid != static_cast<uint32_t>(getpid())) continue;
            // Connections that do not export this object and interface throw sdbus::Error, which
            // the catch below skips.
            sdbus::createProxy(*connection, name, "/org/kavio/KWinWindows")
                ->callMethod("Windows")
                .onInterface("org.kavio.KWinWindows")
                .withArguments(forged);
            // A connection counts only when the call returned without error.
            ++delivered;
        } catch (const sdbus::Error&) {
            // Not the window list's connection.
        }
    }
    ASSERT_GE(delivered, 1) << "the forged list reached no window list";
    auto after = titles();
    // A forged list that was taken would add FORGED or replace the real window's pid.
    EXPECT_EQ(after.count("FORGED"), 0u);
    EXPECT_EQ(after["KWIN REAL"], one.pid());
}

TEST_F(KWinDesktop, TheCommandLineAndDoctorReadKWin) {
    PlainWindow one("org.kavio.kwin-cli", "KWIN CLI");
    ASSERT_TRUE(listed("KWIN CLI"));
    // kavio runs the command line and returns its exit status, stdout and stderr.
    PrivateHistory history;

    auto r = history.kavio("frontmost --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto front = nlohmann::json::parse(r.out);
    EXPECT_EQ(front["windowTitle"], "KWIN CLI");
    EXPECT_EQ(front["processIdentifier"], one.pid());

    r = history.kavio("windows --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = nlohmann::json::parse(r.out);
    ASSERT_FALSE(list.empty()) << r.out;
    EXPECT_EQ(list[0]["title"], "KWIN CLI");
    EXPECT_EQ(list[0]["isFrontmost"], true);

    r = history.kavio("displays --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 2u) << r.out;

    // Only the "window metadata" finding is checked, so doctor's exit status is not asserted. If
    // several findings carry that check, the last one wins.
    r = history.kavio("doctor --json");
    nlohmann::json finding;
    for (const auto& f : nlohmann::json::parse(r.out))
        if (f["check"] == "window metadata") finding = f;
    ASSERT_TRUE(finding.is_object()) << r.out;
    EXPECT_EQ(finding["status"], "ok") << finding;
    const std::string detail = finding.value("detail", "");
    EXPECT_NE(detail.find("KWin"), std::string::npos) << detail;
    EXPECT_NE(detail.find("KWin is on the session bus"), std::string::npos) << "the reason it was chosen: " << detail;
}

// KWin restarted (Plasma's wrapper does so after a crash): the script went
// with the old one, and the next questions load it into the new one. Run
// on a desktop of its own, whose KWin it replaces.
TEST(KWinRestart, TheWindowScriptIsLoadedAgainIntoANewKWin) {
    // A plain TEST with no fixture, so no capture source exists. Only the metadata reader talks to
    // KWin here.
    REQUIRE_KWIN_DESKTOP();
    auto metadata = WindowMetadata::make(WindowMetadata::Kind::kwin);
    auto titles = [&] {
        std::set<std::string> out;
        for (const auto& v : metadata->views()) out.insert(v.window.title.value_or(""));
        return out;
    };
    // Asks the bus daemon for the pid owning org.kde.KWin. busctl prints the type and then the
    // value, so a reply of "u 4242" gives 4242. A failed call gives -1.
    auto kwinPid = [] {
        auto r = runCommand("busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
                            "GetConnectionUnixProcessID s org.kde.KWin");
        std::istringstream reply(r.out);
        std::string type;
        long pid = -1;
        reply >> type >> pid;
        return r.status == 0 ? static_cast<pid_t>(pid) : pid_t{-1};
    };
    {
        PlainWindow before("org.kavio.kwin-before", "BEFORE RESTART");
        ASSERT_TRUE(pollUntil([&] { return titles().count("BEFORE RESTART") > 0; }, 5s));
        const pid_t old = kwinPid();
        ASSERT_GT(old, 0);
        // Ends the running KWin. Its script, and the window list it fed, go with it.
        ASSERT_EQ(kill(old, SIGTERM), 0);
        // Without KWin a question fails and says why.
        std::string why;
        // While KWin still answers, titles() returns and polling continues. The first
        // CaptureSourceError ends the wait and keeps its message.
        EXPECT_TRUE(pollUntil(
            [&] {
                try {
                    titles();
                    return false;
                } catch (const CaptureSourceError& e) {
                    why = e.what();
                    return true;
                }
            },
            10s));
        EXPECT_NE(why.find("KWin"), std::string::npos) << why;
    }

    // The later window must connect to the socket the new KWin is started on.
    ScopedEnv socket("WAYLAND_DISPLAY", std::string("wayland-restarted"));
    const char* binary = std::getenv("KAVIO_TEST_KWIN");
    ASSERT_TRUE(binary);
    // The child sends its output to /dev/null and replaces itself with kwin_wayland. _exit(127)
    // runs only if execl fails, and skips the parent's atexit handlers and gtest state.
    pid_t kwin = fork();
    if (kwin == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(binary, "kwin_wayland", "--virtual", "--width", "1920", "--height", "1080", "--socket",
              "wayland-restarted", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(kwin, 0);
    // Terminates and reaps the new KWin on every exit from the test, including a failed ASSERT.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{kwin};
    // The new KWin is only usable once it owns org.kde.KWin on the bus.
    ASSERT_TRUE(pollUntil([&] { return kwinPid() == kwin; }, 20s)) << "the new KWin never took its bus name";

    PlainWindow after("org.kavio.kwin-after", "AFTER RESTART");
    std::set<std::string> seen;
    EXPECT_TRUE(pollUntil(
        [&] {
            try {
                // Errors while the script is being loaded into the new KWin count as "not yet".
                seen = titles();
            } catch (const CaptureSourceError&) {
                return false;
            }
            return seen.count("AFTER RESTART") > 0;
        },
        10s))
        << "the window script was not loaded into the new KWin";
    // BEFORE RESTART was closed at the end of its block and belonged to the old KWin, so stale
    // entries must not survive the restart.
    EXPECT_EQ(seen.count("BEFORE RESTART"), 0u);
}

}  // namespace
}  // namespace kavio::test
