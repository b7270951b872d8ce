// Capture on Wayland against the real thing: sway with two outputs, the
// ScreenCast portal with xdg-desktop-portal-wlr, PipeWire, swaylock, the
// idle protocol, and `kavio` itself (scripts/with-test-wayland). Tests that
// need that desktop skip elsewhere and say why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "RecordFixtures.h"
#include "TestSupport.h"
#include "WaylandTestDesktop.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/stills/StillCaptureEngine.h"
#include "kavio/stores/CaptureStore.h"
#include "backends/wayland/PipeWireStream.h"
#include "backends/wayland/RestoreTokens.h"
#include "backends/wayland/ScreenCastPortal.h"
#include "backends/wayland/SwayTree.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// --- which backend a session gets (no desktop needed) ------------------------

struct BackendCase {
    const char* name;
    std::optional<std::string> forced, waylandDisplay, sessionType;
    const char* expected;
};

class BackendChoice : public ::testing::TestWithParam<BackendCase> {};

TEST_P(BackendChoice, FollowsTheSession) {
    const auto& c = GetParam();
    auto set = [](const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    };
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* n : {"KAVIO_CAPTURE_BACKEND", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
        saved[n] = std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt;
    set("KAVIO_CAPTURE_BACKEND", c.forced);
    set("WAYLAND_DISPLAY", c.waylandDisplay);
    set("XDG_SESSION_TYPE", c.sessionType);
    const std::string got = preferredCaptureBackend();
    for (const auto& [n, v] : saved) set(n.c_str(), v);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, BackendChoice,
    ::testing::Values(
        BackendCase{"WaylandSession", std::nullopt, "wayland-0", "wayland", "wayland"},
        BackendCase{"WaylandWithoutSessionType", std::nullopt, "wayland-0", std::nullopt, "wayland"},
        // An X11 session that also runs a nested compositor stays on X11.
        BackendCase{"X11SessionWithAWaylandSocket", std::nullopt, "wayland-0", "x11", "x11"},
        // No compositor socket: nothing to talk Wayland to (an XWayland-only program).
        BackendCase{"WaylandTypeWithoutDisplay", std::nullopt, std::nullopt, "wayland", "x11"},
        BackendCase{"ForcedX11", "x11", "wayland-0", "wayland", "x11"},
        BackendCase{"ForcedWayland", "wayland", std::nullopt, "x11", "wayland"},
        BackendCase{"UnknownForcedValueIsIgnored", "mir", "wayland-0", "wayland", "wayland"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- restore tokens (no desktop needed) ---------------------------------------

TEST(RestoreTokens, KeptPrivatelyAndReplaced) {
    TempDir dir;
    const auto file = dir / "tokens.json";
    // A file another program left readable by others is made private.
    writeFile(file, "{}");
    ::chmod(file.c_str(), 0644);
    wayland::RestoreTokens tokens(file);
    tokens.replace("HEADLESS-1", "first");
    tokens.replace("HEADLESS-2", "other");
    tokens.replace("HEADLESS-1", "second");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tokens.token("HEADLESS-1"), "second");
    EXPECT_EQ(tokens.token("HEADLESS-2"), "other");
    tokens.replace("HEADLESS-2", "");
    EXPECT_EQ(tokens.token("HEADLESS-2"), std::nullopt);
    EXPECT_EQ(tokens.count(), 1u);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(RestoreTokens, ADamagedFileOnlyCostsAChooser) {
    TempDir dir;
    const auto file = dir / "tokens.json";
    writeFile(file, "{\"HEADLESS-1\": \"tok");
    wayland::RestoreTokens tokens(file);
    EXPECT_EQ(tokens.token("HEADLESS-1"), std::nullopt);
    tokens.replace("HEADLESS-1", "fresh");
    EXPECT_EQ(nlohmann::json::parse(readFile(file))["HEADLESS-1"], "fresh");
}

// --- which portal backends are woken before a session (no desktop needed) ------

struct PortalFile {
    const char* dir;  // "first" or "second"
    const char* name;
    const char* text;
};

struct BackendsCase {
    const char* name;
    std::vector<PortalFile> files;
    const char* currentDesktop;
    std::vector<std::string> expected;
};

class ScreenCastBackends : public ::testing::TestWithParam<BackendsCase> {};

TEST_P(ScreenCastBackends, ComeFromThePortalFilesOfThisDesktop) {
    const auto& c = GetParam();
    TempDir root;
    const auto first = root / "first", second = root / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    for (const auto& f : c.files) writeFile((std::string(f.dir) == "first" ? first : second) / f.name, f.text);
    EXPECT_EQ(wayland::ScreenCastPortal::screenCastBackends({first.string(), second.string()}, c.currentDesktop),
              c.expected);
}

constexpr const char* kWlr =
    "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\n"
    "Interfaces=org.freedesktop.impl.portal.Screenshot;org.freedesktop.impl.portal.ScreenCast;\n"
    "UseIn=wlroots;sway;Wayfire;river;phosh;Hyprland;\n";
constexpr const char* kGnome =
    "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\n"
    "Interfaces=org.freedesktop.impl.portal.ScreenCast;org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=gnome\n";
constexpr const char* kGtk =
    "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\n"
    "Interfaces=org.freedesktop.impl.portal.FileChooser;org.freedesktop.impl.portal.AppChooser;\nUseIn=gnome;sway\n";

INSTANTIATE_TEST_SUITE_P(
    Desktops, ScreenCastBackends,
    ::testing::Values(
        BackendsCase{"Sway", {{"second", "wlr.portal", kWlr}, {"second", "gnome.portal", kGnome}}, "sway",
                     {"org.freedesktop.impl.portal.desktop.wlr"}},
        // A backend that offers no ScreenCast is not woken, even where it is used.
        BackendsCase{"OnlyScreenCastBackends", {{"second", "gtk.portal", kGtk}, {"second", "wlr.portal", kWlr}}, "sway",
                     {"org.freedesktop.impl.portal.desktop.wlr"}},
        BackendsCase{"DesktopListAnyCase", {{"second", "wlr.portal", kWlr}, {"second", "gnome.portal", kGnome}},
                     "ubuntu:GNOME", {"org.freedesktop.impl.portal.desktop.gnome"}},
        BackendsCase{"NoBackendForThisDesktop", {{"second", "wlr.portal", kWlr}}, "KDE", {}},
        BackendsCase{"NoDesktopNamed", {{"second", "wlr.portal", kWlr}}, "", {}},
        // The first directory's file of a name hides the second's.
        BackendsCase{"FirstDirectoryWins",
                     {{"first", "wlr.portal", "[portal]\nDBusName=org.example.Local\nInterfaces=org.freedesktop.impl."
                                              "portal.ScreenCast\nUseIn=sway\n"},
                      {"second", "wlr.portal", kWlr}},
                     "sway", {"org.example.Local"}},
        BackendsCase{"FileWithoutBusName",
                     {{"second", "broken.portal", "[portal]\nInterfaces=org.freedesktop.impl.portal.ScreenCast\nUseIn=sway\n"}},
                     "sway", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the desktop ---------------------------------------------------------------

class WaylandDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_WAYLAND_DESKTOP();
        tokenFile_ = tokens_ / "screencast-restore-tokens.json";
        source_ = makeWaylandScreenCaptureSource(tokenFile_);
    }
    CaptureDisplay display(const std::string& name) {
        for (const auto& d : source_->displays())
            if (d.name == name) return d;
        throw std::runtime_error("no output " + name);
    }

    TempDir tokens_;
    fs::path tokenFile_;
    std::shared_ptr<ScreenCaptureSource> source_;
};

// Streams `d` at one frame a second into `samples` until its first picture
// came (the compositor sends one once the output changes: `window` is
// poked) and the compositor went still (a poke's second change may come a
// tick later). The stream, or none after a test failure.
std::shared_ptr<wayland::PipeWireStream> streamUntilStill(ScreenCaptureSource& source, const CaptureDisplay& d,
                                                          const TerminalWindow& window,
                                                          const std::shared_ptr<Samples>& samples) {
    StreamConfiguration cfg;
    cfg.minimumFrameInterval = {1, 1};
    auto stream = std::dynamic_pointer_cast<wayland::PipeWireStream>(source.makeStream(d, cfg, samples));
    if (!stream) {
        ADD_FAILURE() << "not a PipeWire stream";
        return nullptr;
    }
    stream->addStreamOutput(samples, StreamOutputType::screen, nullptr);
    stream->startCapture();
    window.poke();
    if (!samples->waitFor([&] { return !samples->frames.empty(); }, 15s)) {
        ADD_FAILURE() << "no frame";
        return nullptr;
    }
    if (!pollUntil(
            [&, last = std::optional<uint64_t>()]() mutable {
                auto now = stream->counters().buffers;
                return std::exchange(last, now) == now;
            },
            10s, 1500ms)) {
        ADD_FAILURE() << "the output never went still";
        return nullptr;
    }
    return stream;
}

TEST_F(WaylandDesktop, OutputsAreTheCompositorsWithTheirModes) {
    auto displays = source_->displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, "HEADLESS-1");
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_TRUE(displays[0].isPrimary);
    EXPECT_EQ(displays[1].name, "HEADLESS-2");
    EXPECT_EQ(displays[1].width, 1280);
    EXPECT_EQ(displays[1].height, 1024);
    EXPECT_EQ(displays[1].frame, (CaptureRect{1920, 0, 1280, 1024}));
    EXPECT_NE(displays[0].displayID, displays[1].displayID);
    EXPECT_EQ(source_->mainDisplayID(), displays[0].displayID);
}

// Each output gets pictures of its own size; a still output costs no
// buffer and no copy (idle samples only), and the next change is the next
// frame.
TEST_F(WaylandDesktop, EachOutputStreamsFramesOfItsSizeAndAStillOneCostsNothing) {
    TerminalWindow one("wl-one", "ONE", {"FIRST OUTPUT"}, "HEADLESS-1");
    TerminalWindow two("wl-two", "TWO", {"SECOND OUTPUT"}, "HEADLESS-2");
    for (const auto& [name, window] : {std::pair{"HEADLESS-1", &one}, std::pair{"HEADLESS-2", &two}}) {
        SCOPED_TRACE(name);
        const auto d = display(name);
        auto samples = std::make_shared<Samples>();
        auto pw = streamUntilStill(*source_, d, *window, samples);
        ASSERT_TRUE(pw);
        {
            std::lock_guard lk(samples->mutex_);
            EXPECT_EQ(samples->frames[0]->width(), d.width);
            EXPECT_EQ(samples->frames[0]->height(), d.height);
        }
        // Still: three more ticks bring idle samples only, and no buffer.
        const auto before = pw->counters();
        size_t idleBefore;
        {
            std::lock_guard lk(samples->mutex_);
            idleBefore = samples->idle;
        }
        ASSERT_TRUE(samples->waitFor([&] { return samples->idle >= idleBefore + 3; }, 10s));
        EXPECT_EQ(pw->counters().buffers, before.buffers) << "a still output sent buffers";
        EXPECT_EQ(pw->counters().delivered, before.delivered);
        // A change is the next frame (new text: a poke may be over before
        // the next tick, which then sees the same pixels, no change).
        const size_t framesBefore = before.delivered;
        window->say("A CHANGE");
        EXPECT_TRUE(pollUntil([&] { return pw->counters().delivered > framesBefore; }, 10s));
        pw->stopCapture();
        EXPECT_FALSE(samples->stoppedWith) << *samples->stoppedWith;
    }
    // One session per output, each with its token, in a private file.
    wayland::RestoreTokens tokens(tokenFile_);
    EXPECT_TRUE(tokens.token("HEADLESS-1"));
    EXPECT_TRUE(tokens.token("HEADLESS-2"));
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The compositor tells what changed in each buffer (its damage regions).
// Summed over the buffers between two pictures they say where the later
// one differs from the earlier, across several pictures too: every pixel
// that differs lies inside them, and a line of text is far less than the
// whole output.
TEST_F(WaylandDesktop, ChangedRegionsHoldEveryChangedPixel) {
    TerminalWindow one("wl-damage", "DAMAGE", {"THE FIRST LINES", "STAY AS THEY ARE"}, "HEADLESS-1");
    const auto d = display("HEADLESS-1");
    auto samples = std::make_shared<Samples>();
    auto pw = streamUntilStill(*source_, d, one, samples);
    ASSERT_TRUE(pw);
    auto newest = [&] {
        std::lock_guard lk(samples->mutex_);
        return samples->frames.back();
    };
    const PixelBufferRef first = newest();
    PixelBufferRef previous = first;
    for (const char* line : {"A NEW LINE", "AND ANOTHER ONE"}) {
        SCOPED_TRACE(line);
        one.say(line);
        // A loaded machine (a whole test run beside) has taken sway over 10 s.
        ASSERT_TRUE(samples->waitFor([&] { return samples->frames.back() != previous; }, 30s)) << "no new picture";
        const PixelBufferRef now = newest();
        for (const auto& earlier : {previous, first}) {
            auto areas = now->changedSince(earlier->serial());
            ASSERT_TRUE(areas) << "the compositor's damage did not reach the picture";
            ASSERT_FALSE(areas->empty());
            int64_t covered = 0;
            for (const auto& a : *areas) covered += int64_t{a.width} * a.height;
            EXPECT_LT(covered, int64_t{d.width} * d.height / 2) << "a line of text is not half the output";
            int outside = 0, differing = 0;
            for (int y = 0; y < now->height(); ++y) {
                const auto* p = reinterpret_cast<const uint32_t*>(now->row(y));
                const auto* q = reinterpret_cast<const uint32_t*>(earlier->row(y));
                for (int x = 0; x < now->width(); ++x) {
                    if ((p[x] & 0xffffff) == (q[x] & 0xffffff)) continue;
                    ++differing;
                    bool inside = false;
                    for (const auto& a : *areas)
                        inside = inside || (x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height);
                    if (!inside) ++outside;
                }
            }
            EXPECT_GT(differing, 0);
            EXPECT_EQ(outside, 0) << "changed pixels outside the changed regions";
        }
        previous = now;
    }
    // A picture not of this stream's history (or forgotten) cannot be told against.
    PixelBuffer stranger(4, 4);
    EXPECT_FALSE(newest()->changedSince(stranger.serial()));
    pw->stopCapture();
}

// A compositor also sends buffers whose pixels did not change (here the
// terminal hides and shows its cursor in one go and commits the same
// picture): such a buffer is no new frame, but an idle sample, so the
// engine takes the picture it already has.
TEST_F(WaylandDesktop, ABufferWithTheLastPicturesPixelsIsNoChange) {
    TerminalWindow one("wl-same", "SAME", {"THE SAME PIXELS"}, "HEADLESS-2");
    auto samples = std::make_shared<Samples>();
    auto pw = streamUntilStill(*source_, display("HEADLESS-2"), one, samples);
    ASSERT_TRUE(pw);
    const auto before = pw->counters();
    ASSERT_TRUE(pollUntil(
        [&] {
            one.send("\033[?25l\033[?25h");
            return pw->counters().buffers > before.buffers;
        },
        10s, 500ms))
        << "the compositor sent no buffer for the redrawn cursor";
    size_t idleBefore;
    {
        std::lock_guard lk(samples->mutex_);
        idleBefore = samples->idle;
    }
    ASSERT_TRUE(samples->waitFor([&] { return samples->idle >= idleBefore + 2; }, 10s));
    EXPECT_GT(pw->counters().unchanged, before.unchanged);
    EXPECT_EQ(pw->counters().delivered, before.delivered) << "the same pixels were delivered as a new frame";
    pw->stopCapture();
}

// Starts `stream` on a thread of its own: a start that never returns fails
// the test instead of hanging it. Gives the start's error, if any.
struct StartResult {
    bool returned = false;
    std::optional<std::string> error;
};

StartResult startWithin(const std::shared_ptr<CaptureStream>& stream, std::chrono::seconds limit) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    std::thread([stream, promise] {
        try {
            stream->startCapture();
            promise->set_value(std::nullopt);
        } catch (const std::exception& e) {
            promise->set_value(std::string(e.what()));
        }
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return {};
    return {true, future.get()};
}

// The portal cannot finish a session (its backend is stopped): the start
// fails with the portal named, what the portal made of the session is
// closed, and once the backend answers again the next start streams.
TEST_F(WaylandDesktop, AStartThePortalCannotFinishFailsAndTheNextOneStreams) {
    TerminalWindow one("wl-stuck", "STUCK", {"PORTAL STUCK"}, "HEADLESS-1");
    auto backend = portalBackendPid();
    ASSERT_TRUE(backend);
    StreamConfiguration cfg;
    cfg.minimumFrameInterval = {1, 1};
    const auto d = display("HEADLESS-1");
    auto samples = std::make_shared<Samples>();
    auto stream = source_->makeStream(d, cfg, samples);
    stream->addStreamOutput(samples, StreamOutputType::screen, nullptr);

    ASSERT_EQ(kill(*backend, SIGSTOP), 0);
    std::shared_ptr<void> resume(nullptr, [pid = *backend](void*) { kill(pid, SIGCONT); });
    auto first = startWithin(stream, 60s);
    resume.reset();
    ASSERT_TRUE(first.returned) << "the start never returned";
    ASSERT_TRUE(first.error) << "a start the portal never answered succeeded";
    EXPECT_NE(first.error->find("ScreenCast"), std::string::npos) << *first.error;

    // The next tries may meet the backoff or a portal still catching up.
    StartResult next;
    for (int attempt = 0; attempt < 20; ++attempt) {
        next = startWithin(stream, 60s);
        if (!next.returned || !next.error) break;
        std::this_thread::sleep_for(2s);
    }
    ASSERT_TRUE(next.returned) << "the start never returned";
    ASSERT_FALSE(next.error) << *next.error;
    one.poke();
    EXPECT_TRUE(samples->waitFor([&] { return !samples->frames.empty(); }, 15s)) << "no frame after the portal came back";
    stream->stopCapture();
}

TEST_F(WaylandDesktop, WindowsAndFrontmostComeFromSwayWithPidsAndFocusIsSeenAtOnce) {
    TerminalWindow one("wl-list-one", "LIST ONE", {"ONE"}, "HEADLESS-1");
    TerminalWindow two("wl-list-two", "LIST TWO", {"TWO"}, "HEADLESS-2");
    two.focus();
    auto content = source_->shareableContent(true, true);
    std::map<std::string, CaptureWindow> byTitle;
    for (const auto& w : content.windows) byTitle[w.title.value_or("")] = w;
    ASSERT_TRUE(byTitle.count("LIST ONE") && byTitle.count("LIST TWO"));
    EXPECT_EQ(byTitle["LIST ONE"].owningApplication->processID, one.pid());
    EXPECT_EQ(byTitle["LIST TWO"].owningApplication->processID, two.pid());
    EXPECT_EQ(byTitle["LIST TWO"].frame.x, 1920 + 2) << "on the second output, inside its border";
    EXPECT_EQ(content.windows.front().title, "LIST TWO") << "the focused window is in front";
    EXPECT_TRUE(byTitle["LIST TWO"].isActive);
    EXPECT_EQ(source_->frontmostApplication()->processID, two.pid());
    EXPECT_EQ(source_->focusedWindowTitle(two.pid()), "LIST TWO");
    EXPECT_EQ(source_->focusedWindowTitle(one.pid()), std::nullopt) << "not the focused window's process";

    one.focus();
    EXPECT_EQ(source_->frontmostApplication()->processID, one.pid()) << "the next question sees the focus change";

    // The command line reads the same.
    PrivateHistory history;
    auto r = history.kavio("frontmost --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["processIdentifier"], one.pid());
    EXPECT_EQ(j["windowTitle"], "LIST ONE");
    r = history.kavio("windows --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = nlohmann::json::parse(r.out);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0]["processId"], one.pid());
    EXPECT_EQ(list[0]["isFrontmost"], true);
}

TEST_F(WaylandDesktop, SwayLockScreenIsRecognisedFromTheTree) {
    TerminalWindow one("wl-lock-tree", "LOCK TREE", {"X"}, "HEADLESS-1");
    EXPECT_EQ(source_->compositorLocked(), false);
    pid_t lock = fork();
    if (lock == 0) {
        execlp("swaylock", "swaylock", "-c", "202020", static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_TRUE(pollUntil([&] { return source_->compositorLocked() == true; }, 10s));
    EXPECT_EQ(source_->frontmostApplication(), std::nullopt) << "nothing is in front while locked";
    // swaylock ended before its surfaces are up brings sway 1.7 down: let it settle.
    std::this_thread::sleep_for(2s);
    kill(lock, SIGUSR1);  // swaylock unlocks and exits (a killed locker can bring sway 1.7 down)
    waitpid(lock, nullptr, 0);
    one.focus();
    EXPECT_TRUE(pollUntil([&] { return source_->compositorLocked() == false; }, 10s));
}

// Idle through the compositor's idle protocol pauses capture; input (a
// virtual keyboard) resumes it.
TEST_F(WaylandDesktop, IdleProtocolPausesAndInputResumes) {
    TerminalWindow one("wl-idle", "IDLE", {"IDLE"}, "HEADLESS-1");
    OptimizationCoordinator::Options o;
    o.idleThreshold = 2.0;
    o.idleCheckInterval = 300ms;
    o.idleTimeSource = makeIdleTimeSource(source_);
    o.system.windowSource = source_;
    o.system.detectFullScreenVideo = false;
    OptimizationCoordinator coordinator(o);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<bool, std::string>> changes;
    coordinator.start(
        2.0, [](double) {},
        [&](bool paused, std::optional<std::string> reason) {
            std::lock_guard lk(m);
            changes.emplace_back(paused, reason.value_or(""));
            cv.notify_all();
        });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 15s, [&] { return !changes.empty(); })) << "never idle";
        EXPECT_EQ(changes[0], (std::pair<bool, std::string>{true, "userIdle"}));
    }
    auto r = runCommand("wtype -k Shift_L");
    ASSERT_EQ(r.status, 0) << r.err;
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return changes.size() >= 2; })) << "input did not resume";
        EXPECT_EQ(changes[1], (std::pair<bool, std::string>{false, ""}));
    }
    coordinator.stop();
}

// --- kavio record on Wayland ---------------------------------------------------

std::vector<RowFacts> rowsWith(const PrivateHistory& h, const std::string& word) {
    std::vector<RowFacts> out;
    for (const auto& r : h.rows())
        if (r.text && r.text->find(word) != std::string::npos) out.push_back(r);
    return out;
}

TEST_F(WaylandDesktop, RecordFindsEachOutputsTextOnItsOwnDisplayAndRestoresWithoutAChooser) {
    TerminalWindow one("wl-rec-one", "REC ONE", {"HELLO WAYLAND OUTPUT ONE"}, "HEADLESS-1");
    TerminalWindow two("wl-rec-two", "REC TWO", {"QUICK BROWN FOX TWO"}, "HEADLESS-2");
    PrivateHistory history;
    const size_t choosersBefore = chooserCalls();
    {
        Recorder rec(history, {"--for", "20s", "--json"});
        ASSERT_TRUE(rec.waitForEvent("started", 30s)) << rec.err();
        // Sessions may start after the outputs last changed: show them something.
        std::this_thread::sleep_for(3s);
        one.poke();
        two.poke();
        ASSERT_EQ(rec.wait(60s), 0) << rec.err();
    }
    const auto id1 = wayland::displayIdForOutput("HEADLESS-1"), id2 = wayland::displayIdForOutput("HEADLESS-2");
    auto hello = rowsWith(history, "HELLO WAYLAND");
    auto fox = rowsWith(history, "BROWN FOX");
    ASSERT_FALSE(hello.empty());
    ASSERT_FALSE(fox.empty());
    for (const auto& r : hello) {
        EXPECT_EQ(r.displayId, id1);
        EXPECT_EQ(r.width, 1920);
    }
    for (const auto& r : fox) {
        EXPECT_EQ(r.displayId, id2);
        EXPECT_EQ(r.width, 1280);
    }
    auto s = history.kavio("search HELLO --json");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find(hello[0].id), std::string::npos);
    s = history.kavio("search FOX --json");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find(fox[0].id), std::string::npos);
    EXPECT_EQ(chooserCalls(), choosersBefore + 2) << "one choice per output";
    const auto tokenFile = history.home() / "screencast-restore-tokens.json";
    struct stat st {};
    ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The second recording restores both outputs without a chooser.
    const size_t rowsBefore = history.rows().size();
    {
        Recorder rec(history, {"--for", "12s", "--json"});
        ASSERT_TRUE(rec.waitForEvent("started", 30s)) << rec.err();
        std::this_thread::sleep_for(3s);
        swaymsg("-q '[app_id=\"wl-rec-one\"] border pixel 8'");
        swaymsg("-q '[app_id=\"wl-rec-two\"] border pixel 8'");
        ASSERT_EQ(rec.wait(60s), 0) << rec.err();
    }
    EXPECT_EQ(chooserCalls(), choosersBefore + 2) << "the chooser was asked again";
    std::set<int64_t> displays;
    auto rows = history.rows();
    for (size_t i = rowsBefore; i < rows.size(); ++i) displays.insert(rows[i].displayId);
    EXPECT_EQ(displays, (std::set<int64_t>{id1, id2}));
}

// A still output keeps its segment growing (the slot's last picture) while
// no new row is stored.
// The service's window stills need pictures of single windows, which a
// Wayland compositor does not give: the start is refused with the reason
// instead of reporting success and storing nothing.
TEST_F(WaylandDesktop, WindowStillsAreRefusedAtTheStartWithTheReason) {
    TempDir home;
    Runtime runtime(RuntimeOptions::under(home.path()));
    runtime.database().open();
    auto engine = runtime.makeStillCaptureEngine(CaptureConfiguration::stills(1));
    std::string why;
    try {
        engine->startCapture(true);
    } catch (const std::exception& e) {
        why = e.what();
    }
    EXPECT_NE(why.find("Window stills are not taken on Wayland"), std::string::npos) << why;
    EXPECT_FALSE(engine->isCapturing());
    EXPECT_TRUE(runtime.captureStore().fetchAll().empty());
}

TEST_F(WaylandDesktop, AStillOutputsSegmentStillAdvances) {
    TerminalWindow one("wl-still", "STILL", {"NOTHING MOVES HERE"}, "HEADLESS-2");
    PrivateHistory history;
    Recorder rec(history, {"--for", "16s", "--json"});
    ASSERT_TRUE(rec.waitForEvent("started", 30s)) << rec.err();
    std::this_thread::sleep_for(2s);
    one.poke();
    ASSERT_EQ(rec.wait(60s), 0) << rec.err();
    const auto id2 = wayland::displayIdForOutput("HEADLESS-2");
    int64_t frames = 0, rowsOfIt = 0;
    for (const auto& c : history.chunks())
        if (c.displayId == id2) frames += c.frameCount;
    for (const auto& r : history.rows())
        if (r.displayId == id2) ++rowsOfIt;
    EXPECT_GE(frames, 4) << "the segment took the still picture every cycle" << rec.err();
    EXPECT_LE(rowsOfIt, 3) << "an unchanged picture is no new row";
    EXPECT_GE(rowsOfIt, 1);
}

TEST_F(WaylandDesktop, SwaylockPausesRecordingAndNothingLockedIsStored) {
    TerminalWindow one("wl-rec-lock", "REC LOCK", {"BEFORE THE LOCK"}, "HEADLESS-1");
    PrivateHistory history;
    Recorder rec(history, {"--for", "40s", "--json"});
    ASSERT_TRUE(rec.waitForEvent("started", 30s)) << rec.err();
    one.poke();
    ASSERT_TRUE(pollUntil([&] { return history.hasTables() && !history.rows().empty(); }, 20s));
    pid_t lock = fork();
    if (lock == 0) {
        execlp("swaylock", "swaylock", "-c", "202020", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto paused = rec.waitForEvent("paused", 15s);
    ASSERT_TRUE(paused) << rec.err();
    EXPECT_EQ((*paused)["reason"], "screenLocked");
    const int64_t lockedAt = nowMs();
    std::this_thread::sleep_for(5s);
    kill(lock, SIGUSR1);  // swaylock unlocks and exits (a killed locker can bring sway 1.7 down)
    waitpid(lock, nullptr, 0);
    one.focus();
    ASSERT_TRUE(rec.waitForEvent("resumed", 15s)) << rec.err();
    const int64_t unlockedAt = nowMs();
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(30s), 0) << rec.err();
    for (const auto& r : history.rows())
        EXPECT_FALSE(r.captureMs > lockedAt + 1000 && r.captureMs < unlockedAt - 1000)
            << "a frame stored while locked at " << r.captureMs;
}

// The portal backend dies mid-recording: the outputs' segments are
// finalized, the sessions set up again (the bus starts the backend again,
// the restore tokens skip the chooser) and capture goes on.
TEST_F(WaylandDesktop, PortalBackendKilledMidRecordingReconnects) {
    TerminalWindow one("wl-kill-one", "KILL ONE", {"PORTAL GOES AWAY"}, "HEADLESS-1");
    TerminalWindow two("wl-kill-two", "KILL TWO", {"AND COMES BACK"}, "HEADLESS-2");
    PrivateHistory history;
    Recorder rec(history, {"--for", "60s", "--json"}, verboseLog());
    ASSERT_TRUE(rec.waitForEvent("started", 30s)) << rec.err();
    one.poke();
    two.poke();
    ASSERT_TRUE(pollUntil([&] { return history.hasTables() && history.rows().size() >= 2; }, 20s));
    auto backend = portalBackendPid();
    ASSERT_TRUE(backend);
    ASSERT_EQ(kill(*backend, SIGKILL), 0);
    const int64_t killedAt = nowMs();
    // Both outputs come back (their streams are set up again, once each:
    // both stop at once); what they show next is stored, each on its display.
    const auto id1 = wayland::displayIdForOutput("HEADLESS-1"), id2 = wayland::displayIdForOutput("HEADLESS-2");
    const std::string added1 = "Added display " + std::to_string(id1), added2 = "Added display " + std::to_string(id2);
    ASSERT_TRUE(rec.waitForErr(added1, 1, 40s)) << rec.err();
    ASSERT_TRUE(rec.waitForErr(added2, 1, 40s)) << rec.err();
    one.say("BACK AFTER THE PORTAL DIED");
    two.say("SECOND ALSO BACK");
    bool back = pollUntil(
        [&] {
            auto a = rowsWith(history, "PORTAL DIED"), b = rowsWith(history, "ALSO BACK");
            return !a.empty() && !b.empty() && a[0].displayId == id1 && b[0].displayId == id2 &&
                   a[0].captureMs > killedAt && b[0].captureMs > killedAt;
        },
        40s, 1s);
    EXPECT_TRUE(back) << rec.err();
    EXPECT_EQ(rec.errCount(added1), 1u) << rec.err();
    EXPECT_EQ(rec.errCount(added2), 1u);
    EXPECT_NE(portalBackendPid(), std::nullopt);
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(30s), 0) << rec.err();
    EXPECT_TRUE(history.temporaryFiles().empty()) << "every segment is finalized";
    // Nothing lost: every segment has a readable file.
    for (const auto& c : history.chunks()) EXPECT_GT(c.fileSize, 0) << c.filePath;
}

}  // namespace
}  // namespace kavio::test
