// Outputs and windows from the standard Wayland protocols (wl_output,
// xdg-output, wlr-foreign-toplevel-management), as on wlroots compositors
// without sway's IPC: checked against the real sway of
// scripts/with-test-wayland, which offers them too, with the protocol
// source forced (KAVIO_WAYLAND_METADATA=toplevel). Skipped elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "RecordFixtures.h"
#include "TestSupport.h"
#include "WaylandTestDesktop.h"
#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "backends/wayland/ForeignToplevels.h"
#include "backends/wayland/SwayTree.h"
#include "backends/wayland/WaylandOutputs.h"
#include "backends/wayland/WindowMetadata.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using wayland::WindowMetadata;

// Sets environment variables for a scope and puts them back after.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first.c_str(), it->second);
    }

private:
    static void set(const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<CaptureDisplay> swayOutputs() {
    return wayland::displaysFromOutputs(nlohmann::json::parse(swaymsg("-t get_outputs -r")));
}

// --- outputs ---------------------------------------------------------------

TEST(WaylandProtocols, OutputsReadFromTheProtocolsAreSwaysOwn) {
    REQUIRE_WAYLAND_DESKTOP();
    const auto sway = swayOutputs();
    ASSERT_EQ(sway.size(), 2u);
    const auto direct = wayland::WaylandOutputs::read();
    wayland::ForeignToplevels toplevels;
    const auto onToplevelConnection = toplevels.displays();
    for (const auto* got : {&direct, &onToplevelConnection}) {
        ASSERT_EQ(got->size(), sway.size());
        for (size_t i = 0; i < sway.size(); ++i) {
            SCOPED_TRACE(sway[i].name);
            // Name, id, mode size, logical rectangle and which is main.
            EXPECT_EQ((*got)[i], sway[i]);
        }
    }
    EXPECT_EQ(direct[0].name, "HEADLESS-1");
    EXPECT_EQ(direct[0].displayID, wayland::displayIdForOutput("HEADLESS-1"));
    EXPECT_EQ(direct[1].frame, (CaptureRect{1920, 0, 1280, 1024}));
}

// A scaled output: the mode's pixels stay the size (what its stream
// delivers) while the logical rectangle shrinks, on both paths alike.
TEST(WaylandProtocols, AScaledOutputKeepsItsModeSizeAndShrinksItsLayout) {
    REQUIRE_WAYLAND_DESKTOP();
    swaymsg("-q output HEADLESS-2 scale 2");
    std::shared_ptr<void> back(nullptr, [](void*) { swaymsg("-q output HEADLESS-2 scale 1"); });
    ASSERT_TRUE(pollUntil([] { return swayOutputs().at(1).frame.width == 640; }, 5s));
    const auto sway = swayOutputs();
    const auto got = wayland::WaylandOutputs::read();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], sway[1]);
    EXPECT_EQ(got[1].width, 1280);
    EXPECT_EQ(got[1].frame, (CaptureRect{1920, 0, 640, 512}));
}

// An output plugged in later is seen on a connection kept open meanwhile,
// at the next question, as sway lists it (its description arrives after
// its global). It stays for the rest of the desktop's life (sway 1.7
// cannot unplug it), so this test gets a desktop of its own.
TEST(WaylandProtocols, AnOutputPluggedInLaterIsSeenOnTheSameConnection) {
    REQUIRE_WAYLAND_DESKTOP();
    wayland::ForeignToplevels toplevels;
    ASSERT_EQ(toplevels.displays().size(), 2u);
    swaymsg("-q create_output");
    ASSERT_TRUE(pollUntil([] { return swayOutputs().size() == 3; }, 5s));
    const auto sway = swayOutputs();
    EXPECT_EQ(toplevels.displays(), sway);
    EXPECT_EQ(wayland::WaylandOutputs::read(), sway);
}

// No compositor at the first question (a recorder started before it):
// the question fails with the reason, and a later one connects.
TEST(WaylandProtocols, ToplevelsConnectOnceTheCompositorIsThere) {
    REQUIRE_WAYLAND_DESKTOP();
    TerminalWindow one("wl-tl-late", "TL LATE", {"X"}, "HEADLESS-1");
    wayland::ForeignToplevels toplevels;
    {
        ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-nonexistent"}});
        try {
            toplevels.toplevels();
            ADD_FAILURE() << "windows without a compositor";
        } catch (const CaptureSourceError& e) {
            EXPECT_EQ(e.kind(), CaptureSourceError::Kind::displayUnavailable) << e.what();
        }
    }
    bool found = false;
    for (const auto& t : toplevels.toplevels()) found = found || (t.title == "TL LATE" && t.appId == "wl-tl-late");
    EXPECT_TRUE(found);
}

// A child process with its own environment additions, ended (SIGTERM,
// then waited for) when destroyed.
class Child {
public:
    Child(const std::vector<std::pair<std::string, std::string>>& env, std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            unsetenv("SWAYSOCK");
            if (int quiet = open("/dev/null", O_WRONLY); quiet >= 0) {
                dup2(quiet, 1);
                dup2(quiet, 2);
            }
            execvp(args[0], args.data());
            _exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~Child() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A second headless sway beside the desktop's, on a Wayland socket of its
// own (the first free wayland-N): a compositor a test may stop.
class SecondCompositor {
public:
    SecondCompositor() {
        const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
        auto sockets = [&] {
            std::set<std::string> out;
            for (const auto& e : fs::directory_iterator(runtime)) {
                const std::string n = e.path().filename();
                if (n.rfind("wayland-", 0) == 0 && n.find('.') == std::string::npos) out.insert(n);
            }
            return out;
        };
        const auto before = sockets();
        writeFile(config_ / "config", "xwayland disable\n");
        sway_.emplace(std::vector<std::pair<std::string, std::string>>{},
                      std::vector<std::string>{"sway", "-c", (config_ / "config").string()});
        if (!pollUntil(
                [&] {
                    for (const auto& n : sockets())
                        if (!before.count(n)) socket_ = n;
                    return !socket_.empty();
                },
                15s))
            throw std::runtime_error("the second sway made no Wayland socket");
    }
    const std::string& socket() const { return socket_; }
    void stop() { sway_.reset(); }

private:
    TempDir config_;
    std::optional<Child> sway_;
    std::string socket_;
};

bool hasToplevel(wayland::ForeignToplevels& toplevels, const std::string& appId) {
    try {
        for (const auto& t : toplevels.toplevels())
            if (t.appId == appId) return true;
    } catch (const CaptureSourceError&) {
    }
    return false;
}

// The compositor goes away under a kept connection: the next question
// fails with the reason, and once a compositor is there again a question
// connects anew and reads its windows (none of the old one's).
TEST(WaylandProtocols, ToplevelsConnectAgainAfterTheCompositorWentAway) {
    REQUIRE_WAYLAND_DESKTOP();
    wayland::ForeignToplevels toplevels;
    {
        SecondCompositor first;
        ScopedEnv env({{"WAYLAND_DISPLAY", first.socket()}});
        Child foot({{"WAYLAND_DISPLAY", first.socket()}},
                   {"foot", "--app-id=wl-second-first", "--title=FIRST COMPOSITOR", "sh", "-c", "exec sleep 120"});
        ASSERT_TRUE(pollUntil([&] { return hasToplevel(toplevels, "wl-second-first"); }, 15s));
        foot.stop();
        first.stop();
        try {
            toplevels.toplevels();
            ADD_FAILURE() << "windows from a compositor that went away";
        } catch (const CaptureSourceError& e) {
            EXPECT_EQ(e.kind(), CaptureSourceError::Kind::displayUnavailable) << e.what();
        }
    }
    SecondCompositor again;
    ScopedEnv env({{"WAYLAND_DISPLAY", again.socket()}});
    Child foot({{"WAYLAND_DISPLAY", again.socket()}},
               {"foot", "--app-id=wl-second-again", "--title=AGAIN", "sh", "-c", "exec sleep 120"});
    ASSERT_TRUE(pollUntil([&] { return hasToplevel(toplevels, "wl-second-again"); }, 15s));
    EXPECT_FALSE(hasToplevel(toplevels, "wl-second-first"));
    auto displays = toplevels.displays();
    ASSERT_EQ(displays.size(), 1u) << "the new compositor's one output";
    EXPECT_TRUE(displays[0].isPrimary);
}

// --- which source a session gets -------------------------------------------

struct ChoiceCase {
    const char* name;
    std::optional<std::string> forced;
    enum { liveSocket, missingSocket, noSocket } sway;
    bool compositor;  // WAYLAND_DISPLAY names the desktop's compositor
    WindowMetadata::Kind expected;
    const char* why;  // a part of the reason given
};

class MetadataChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(MetadataChoice, FollowsTheEnvironmentAndWhatTheCompositorOffers) {
    REQUIRE_WAYLAND_DESKTOP();
    const auto& c = GetParam();
    std::optional<std::string> sock = c.sway == ChoiceCase::liveSocket    ? std::optional<std::string>(std::getenv("SWAYSOCK"))
                                      : c.sway == ChoiceCase::missingSocket ? std::optional<std::string>("/nonexistent/sway-ipc.sock")
                                                                            : std::nullopt;
    ScopedEnv env({{"KAVIO_WAYLAND_METADATA", c.forced},
                   {"SWAYSOCK", sock},
                   {"I3SOCK", std::nullopt},
                   {"WAYLAND_DISPLAY", c.compositor ? std::optional<std::string>(std::getenv("WAYLAND_DISPLAY"))
                                                    : std::optional<std::string>("wayland-nonexistent")}});
    std::string why;
    auto chosen = WindowMetadata::choose(&why);
    EXPECT_EQ(WindowMetadata::name(chosen->kind()), std::string(WindowMetadata::name(c.expected)));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, MetadataChoice,
    ::testing::Values(
        ChoiceCase{"SwayAnswers", std::nullopt, ChoiceCase::liveSocket, true, WindowMetadata::Kind::sway, "sway answers"},
        // A stale SWAYSOCK (sway gone, another compositor now) is no reason to read nothing.
        ChoiceCase{"StaleSwaySocket", std::nullopt, ChoiceCase::missingSocket, true, WindowMetadata::Kind::toplevel,
                   "does not answer"},
        ChoiceCase{"NoSwaySocket", std::nullopt, ChoiceCase::noSocket, true, WindowMetadata::Kind::toplevel,
                   "offers wlr-foreign-toplevel-management"},
        ChoiceCase{"ForcedToplevelOnSway", "toplevel", ChoiceCase::liveSocket, true, WindowMetadata::Kind::toplevel,
                   "KAVIO_WAYLAND_METADATA=toplevel"},
        // Forced is forced: its failures are then said on each question.
        ChoiceCase{"ForcedSwayWithoutItsSocket", "sway", ChoiceCase::missingSocket, true, WindowMetadata::Kind::sway,
                   "KAVIO_WAYLAND_METADATA=sway"},
        ChoiceCase{"UnknownValueIsNamedAndIgnored", "river", ChoiceCase::liveSocket, true, WindowMetadata::Kind::sway,
                   "KAVIO_WAYLAND_METADATA=river is not sway, toplevel or kwin"},
        ChoiceCase{"NoCompositorNoSway", std::nullopt, ChoiceCase::noSocket, false, WindowMetadata::Kind::none,
                   "no Wayland compositor"}),
    [](const auto& info) { return std::string(info.param.name); });

// Forced sources that cannot work fail each question with the reason.
TEST(WaylandProtocols, AForcedSourceThatCannotWorkSaysWhy) {
    REQUIRE_WAYLAND_DESKTOP();
    {
        ScopedEnv env({{"KAVIO_WAYLAND_METADATA", "sway"}, {"SWAYSOCK", std::nullopt}, {"I3SOCK", std::nullopt}});
        auto m = WindowMetadata::choose();
        try {
            m->views();
            ADD_FAILURE() << "windows without sway's socket";
        } catch (const CaptureSourceError& e) {
            EXPECT_NE(std::string(e.what()).find("SWAYSOCK"), std::string::npos) << e.what();
        }
    }
    {
        ScopedEnv env({{"KAVIO_WAYLAND_METADATA", "toplevel"}, {"WAYLAND_DISPLAY", "wayland-nonexistent"}});
        auto m = WindowMetadata::choose();
        try {
            m->views();
            ADD_FAILURE() << "windows without a compositor";
        } catch (const CaptureSourceError& e) {
            EXPECT_EQ(e.kind(), CaptureSourceError::Kind::displayUnavailable) << e.what();
        }
    }
}

// A compositor that gives no window list (GNOME Shell): its outputs are
// there, but nothing is recorded, since a password manager or a private
// window in front could not be recognised.
TEST(WaylandProtocols, WithoutAWindowSourceNothingIsRecorded) {
    REQUIRE_WAYLAND_DESKTOP();
    ASSERT_FALSE(wayland::WaylandOutputs::read().empty()) << "the outputs are readable";
    auto none = WindowMetadata::make(WindowMetadata::Kind::none);
    try {
        none->displays();
        ADD_FAILURE() << "displays to record without a window source";
    } catch (const CaptureSourceError& e) {
        EXPECT_EQ(e.kind(), CaptureSourceError::Kind::displayUnavailable) << e.what();
        EXPECT_NE(std::string(e.what()).find("private windows"), std::string::npos) << e.what();
        // Worded for the desktop it came from, not for X.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot reach the Wayland desktop: no window source", 0), 0u) << e.what();
    }
}

// --- windows from foreign toplevels ------------------------------------------

class ToplevelDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_WAYLAND_DESKTOP();
        env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"KAVIO_WAYLAND_METADATA", "toplevel"}});
        tokenFile_ = tokens_ / "screencast-restore-tokens.json";
        source_ = makeWaylandScreenCaptureSource(tokenFile_);
    }
    std::map<std::string, CaptureWindow> byTitle() {
        std::map<std::string, CaptureWindow> out;
        for (const auto& w : source_->shareableContent(true, true).windows) out[w.title.value_or("")] = w;
        return out;
    }

    // sway tells a moved window's new output, and a focus change, once the
    // window has been drawn again: a question asked sooner sees the old ones.
    bool settled(const std::map<std::string, int>& xByTitle, const std::string& front) {
        return pollUntil(
            [&] {
                auto windows = source_->shareableContent(true, true).windows;
                if (windows.empty() || windows[0].title != front) return false;
                for (const auto& [title, x] : xByTitle) {
                    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.title == title; });
                    if (it == windows.end() || it->frame.x != x) return false;
                }
                return true;
            },
            5s);
    }

    std::optional<ScopedEnv> env_;
    TempDir tokens_;
    fs::path tokenFile_;
    std::shared_ptr<ScreenCaptureSource> source_;
};

// Without process ids an application is known by its app_id: foot's own
// ("foot") finds its desktop entry as sway's path does through the
// process; a made-up one is what the resolver makes of that app_id alone.
TEST_F(ToplevelDesktop, TerminalsAppearWithAppIdTitleAndOutputAndNoPid) {
    TerminalWindow one("foot", "TL ONE", {"ONE"}, "HEADLESS-1");
    TerminalWindow two("wl-tl-two", "TL TWO", {"TWO"}, "HEADLESS-2");
    // sway tells a moved window's new output once the move is done.
    std::map<std::string, CaptureWindow> windows;
    ASSERT_TRUE(pollUntil(
        [&] {
            windows = byTitle();
            return windows.count("TL ONE") && windows.count("TL TWO") && windows["TL TWO"].frame.x == 1920;
        },
        5s));
    std::map<std::string, CaptureWindow> fromSway;
    {
        // The source chooses at its first question: the variable holds until then.
        ScopedEnv sway({{"KAVIO_WAYLAND_METADATA", "sway"}});
        auto swaySource = makeWaylandScreenCaptureSource(tokenFile_);
        for (const auto& w : swaySource->shareableContent(true, true).windows) fromSway[w.title.value_or("")] = w;
    }
    for (const auto& [title, appId, x] : {std::tuple{"TL ONE", "foot", 0}, std::tuple{"TL TWO", "wl-tl-two", 1920}}) {
        SCOPED_TRACE(title);
        const auto& w = windows[title];
        EXPECT_EQ(w.windowClass, appId);
        EXPECT_EQ(w.windowClassInstance, appId);
        ASSERT_TRUE(w.owningApplication);
        EXPECT_EQ(w.owningApplication->processID, 0) << "the protocol has no process ids";
        EXPECT_TRUE(w.isOnScreen);
        EXPECT_NE(w.windowID, 0u);
        // On its output, its size unknown (never the whole output).
        EXPECT_EQ(w.frame, (CaptureRect{x, 0, 0, 0}));
        ASSERT_TRUE(fromSway.count(title));
        ASSERT_GT(fromSway[title].owningApplication->processID, 0) << "not sway's own source";
    }
    const auto& foot = *windows["TL ONE"].owningApplication;
    EXPECT_EQ(foot.applicationName, fromSway["TL ONE"].owningApplication->applicationName);
    EXPECT_EQ(foot.applicationId, fromSway["TL ONE"].owningApplication->applicationId);
    ApplicationIdentityResolver::Query byAppId;
    byAppId.windowClassInstance = byAppId.windowClass = "wl-tl-two";
    const auto made = ApplicationIdentityResolver().resolve(byAppId);
    EXPECT_EQ(windows["TL TWO"].owningApplication->applicationName, made.name);
    EXPECT_EQ(windows["TL TWO"].owningApplication->applicationId, made.applicationId);

    EXPECT_NE(windows["TL ONE"].windowID, windows["TL TWO"].windowID);
    // The ids hold from one question to the next.
    auto again = byTitle();
    EXPECT_EQ(again["TL ONE"].windowID, windows["TL ONE"].windowID);
    EXPECT_EQ(again["TL TWO"].windowID, windows["TL TWO"].windowID);
}

TEST_F(ToplevelDesktop, AFocusChangeIsInFrontAtTheNextQuestionWithItsTitle) {
    TerminalWindow one("wl-tl-focus-one", "FOCUS ONE", {"ONE"}, "HEADLESS-1");
    TerminalWindow two("wl-tl-focus-two", "FOCUS TWO", {"TWO"}, "HEADLESS-2");
    TerminalWindow three("wl-tl-focus-three", "FOCUS THREE", {"THREE"}, "HEADLESS-1");
    const std::map<std::string, const TerminalWindow*> terminals = {
        {"FOCUS ONE", &one}, {"FOCUS TWO", &two}, {"FOCUS THREE", &three}};
    // The order behind the focused window is what the source's connection
    // saw: it connects now, before the rounds.
    source_->shareableContent(true, true);
    // Each round focuses all three in turn: front to back is the reverse
    // of that order, whatever order the windows were opened in.
    const std::vector<std::vector<std::string>> rounds = {{"FOCUS ONE", "FOCUS TWO", "FOCUS THREE"},
                                                          {"FOCUS THREE", "FOCUS ONE", "FOCUS TWO"},
                                                          {"FOCUS TWO", "FOCUS THREE", "FOCUS ONE"}};
    for (const auto& focusOrder : rounds) {
        const std::string& front = focusOrder.back();
        SCOPED_TRACE(front);
        for (const auto& title : focusOrder) terminals.at(title)->focus();
        auto windows = source_->shareableContent(true, true).windows;
        std::vector<std::string> order;
        for (const auto& w : windows)
            if (terminals.count(w.title.value_or(""))) order.push_back(*w.title);
        EXPECT_EQ(order, std::vector<std::string>(focusOrder.rbegin(), focusOrder.rend()));
        ASSERT_FALSE(windows.empty());
        EXPECT_EQ(windows[0].title, front);
        EXPECT_TRUE(windows[0].isActive);
        for (size_t i = 1; i < windows.size(); ++i) EXPECT_FALSE(windows[i].isActive) << *windows[i].title;
        auto app = source_->frontmostApplication();
        ASSERT_TRUE(app);
        EXPECT_EQ(app->processID, 0);
        EXPECT_EQ(app->applicationName, windows[0].owningApplication->applicationName);
        // Process 0 is every window's here: the focused one's title answers.
        EXPECT_EQ(source_->focusedWindowTitle(0), front);
        EXPECT_EQ(source_->focusedWindowTitle(12345), std::nullopt);
        // The engine's path to the title of what is in front.
        auto info = WindowInfoExtractor::getFrontmostWindowInfo(*source_);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->windowTitle, front);
        EXPECT_EQ(info->appName, app->applicationName);
    }
}

// A fullscreen window covers its output: its frame is the output's (what
// the full-screen video check compares); back from fullscreen its size is
// unknown again.
TEST_F(ToplevelDesktop, AFullscreenWindowCoversItsOutput) {
    TerminalWindow one("wl-tl-full", "TL FULL", {"FULL"}, "HEADLESS-2");
    CaptureDisplay second;
    for (const auto& d : source_->displays())
        if (d.name == "HEADLESS-2") second = d;
    // The compositor tells a client of the move to another output only once
    // the window has been drawn there, which may come after its new state.
    CaptureRect frame;
    const auto fullscreenOn = [&](bool fullscreen, const CaptureRect& expected) {
        return pollUntil(
            [&] {
                auto w = byTitle()["TL FULL"];
                frame = w.frame;
                return w.isFullscreen == fullscreen && w.frame == expected;
            },
            5s);
    };
    swaymsg("-q '[app_id=\"wl-tl-full\"] fullscreen enable'");
    EXPECT_TRUE(fullscreenOn(true, second.frame)) << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
    swaymsg("-q '[app_id=\"wl-tl-full\"] fullscreen disable'");
    EXPECT_TRUE(fullscreenOn(false, CaptureRect{second.frame.x, second.frame.y, 0, 0}))
        << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height;
}

TEST_F(ToplevelDesktop, AClosedWindowLeavesAndANewTitleIsSeen) {
    TerminalWindow stays("wl-tl-stays", "STAYS", {"STAYS"}, "HEADLESS-1");
    std::optional<uint32_t> goneId;
    {
        TerminalWindow goes("wl-tl-goes", "GOES", {"GOES"}, "HEADLESS-1");
        auto windows = byTitle();
        ASSERT_TRUE(windows.count("GOES"));
        goneId = windows["GOES"].windowID;
    }
    ASSERT_TRUE(pollUntil([&] { return !byTitle().count("GOES"); }, 10s)) << "a closed window is still listed";
    // The terminal renames its window (an OSC 2 sequence): the next question has the new title.
    stays.say("\033]2;STAYS RENAMED\007");
    ASSERT_TRUE(pollUntil([&] { return byTitle().count("STAYS RENAMED") > 0; }, 10s)) << "the new title never came";
    // A window that comes later gets a new id, never the closed one's.
    TerminalWindow later("wl-tl-later", "LATER", {"LATER"}, "HEADLESS-2");
    auto windows = byTitle();
    ASSERT_TRUE(windows.count("LATER") && windows.count("STAYS RENAMED"));
    EXPECT_FALSE(windows.count("STAYS"));
    EXPECT_NE(windows["LATER"].windowID, *goneId);
    EXPECT_NE(windows["STAYS RENAMED"].windowID, *goneId);
}

TEST_F(ToplevelDesktop, NoLockStateAndTheOutputsAreTheProtocols) {
    TerminalWindow one("wl-tl-lock", "TL LOCK", {"X"}, "HEADLESS-1");
    EXPECT_EQ(source_->compositorLocked(), std::nullopt) << "the protocol cannot tell a lock screen";
    EXPECT_EQ(source_->displays(), swayOutputs());
    EXPECT_EQ(source_->mainDisplayID(), wayland::displayIdForOutput("HEADLESS-1"));
}

// --- the command line -------------------------------------------------------------

TEST_F(ToplevelDesktop, TheCommandLineReadsTheToplevels) {
    TerminalWindow one("wl-tl-cli-one", "CLI ONE", {"ONE"}, "HEADLESS-1");
    TerminalWindow two("wl-tl-cli-two", "CLI TWO", {"TWO"}, "HEADLESS-2");
    one.focus();
    ASSERT_TRUE(settled({{"CLI ONE", 0}, {"CLI TWO", 1920}}, "CLI ONE"));
    PrivateHistory history;
    const std::string forced = "KAVIO_WAYLAND_METADATA=toplevel";

    auto r = history.kavio("frontmost --json", forced);
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["windowTitle"], "CLI ONE");
    EXPECT_EQ(j["processIdentifier"], 0);

    r = history.kavio("windows --json", forced);
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = nlohmann::json::parse(r.out);
    std::map<std::string, nlohmann::json> byTitle;
    for (const auto& w : list) byTitle[w["title"].get<std::string>()] = w;
    ASSERT_TRUE(byTitle.count("CLI ONE") && byTitle.count("CLI TWO")) << r.out;
    EXPECT_EQ(list[0]["title"], "CLI ONE");
    EXPECT_EQ(byTitle["CLI ONE"]["isFrontmost"], true);
    EXPECT_EQ(byTitle["CLI TWO"]["isFrontmost"], false) << "process 0 alone makes no window frontmost";
    EXPECT_EQ(byTitle["CLI TWO"]["frame"]["x"], 1920);

    r = history.kavio("displays --json", forced);
    ASSERT_EQ(r.status, 0) << r.err;
    auto displays = nlohmann::json::parse(r.out);
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0]["id"], wayland::displayIdForOutput("HEADLESS-1"));
    EXPECT_EQ(displays[0]["isMain"], true);
    EXPECT_EQ(displays[1]["id"], wayland::displayIdForOutput("HEADLESS-2"));
    EXPECT_EQ(displays[1]["width"], 1280);

    // doctor names the source in use and what it lacks.
    auto metadataFinding = [&](const std::string& env) {
        auto out = history.kavio("doctor --json", env);
        nlohmann::json finding = nlohmann::json::object();
        for (const auto& f : nlohmann::json::parse(out.out))
            if (f["check"] == "window metadata") finding = f;
        EXPECT_TRUE(finding.contains("check")) << out.out;
        return finding;
    };
    auto metadata = metadataFinding(forced);
    const std::string detail = metadata.value("detail", "");
    EXPECT_EQ(metadata["status"], "ok") << detail;
    EXPECT_NE(detail.find("wlr-foreign-toplevel-management"), std::string::npos) << detail;
    EXPECT_NE(detail.find("no process ids"), std::string::npos) << detail;

    // Without the variable sway's IPC is chosen here, with its pids.
    metadata = metadataFinding("-u KAVIO_WAYLAND_METADATA");
    EXPECT_EQ(metadata["status"], "ok");
    EXPECT_NE(metadata.value("detail", "").find("sway IPC"), std::string::npos) << metadata["detail"];

    // Neither sway nor a compositor to ask: said, with what is not read yet.
    metadata = metadataFinding("-u KAVIO_WAYLAND_METADATA -u SWAYSOCK WAYLAND_DISPLAY=wayland-nonexistent");
    EXPECT_EQ(metadata["status"], "warn");
    EXPECT_NE(metadata.value("detail", "").find("application in front is unknown"), std::string::npos)
        << metadata["detail"];
    EXPECT_NE(metadata.value("fix", "").find("GNOME Shell gives its window list to its own portals only"), std::string::npos)
        << metadata["fix"];
}

// --- kavio record with the toplevel source ----------------------------------------

TEST_F(ToplevelDesktop, RecordStoresTheTerminalsAppAndTitle) {
    TerminalWindow one("wl-tl-rec", "TOPLEVEL RECORDING", {"PROTOCOL WINDOWS RECORDED"}, "HEADLESS-1");
    PrivateHistory history;
    {
        Recorder rec(history, {"--for", "20s", "--json"}, {{"KAVIO_WAYLAND_METADATA", "toplevel"}});
        ASSERT_TRUE(rec.waitForEvent("started", 30s)) << rec.err();
        std::this_thread::sleep_for(3s);
        one.poke();
        ASSERT_EQ(rec.wait(60s), 0) << rec.err();
    }
    const std::string expectedApp = source_->frontmostApplication().value_or(RunningApplication{}).applicationName;
    ASSERT_FALSE(expectedApp.empty());
    auto rows = history.sql("SELECT id, appName, windowTitle, displayId, extractedText FROM frames "
                            "WHERE extractedText LIKE '%PROTOCOL WINDOWS%'");
    ASSERT_FALSE(rows.empty()) << "no row with the terminal's text";
    for (const auto& r : rows) {
        EXPECT_EQ(r["appName"], expectedApp);
        EXPECT_EQ(r["windowTitle"], "TOPLEVEL RECORDING");
        EXPECT_EQ(r["displayId"], wayland::displayIdForOutput("HEADLESS-1"));
    }
    auto s = history.kavio("search RECORDING --json");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find(rows[0]["id"].get<std::string>()), std::string::npos) << s.out;
}

}  // namespace
}  // namespace kavio::test
