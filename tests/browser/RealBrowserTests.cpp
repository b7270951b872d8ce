// Real Chromium and Firefox windows on the test desktop, read over a real
// accessibility bus (at-spi-bus-launcher, started here on the private
// session bus), with pages served on 127.0.0.1 as bank.localhost and
// news.localhost (both browsers resolve *.localhost to loopback).
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ProcessGroup.h"

using namespace kavio;
using namespace kavio::test;
using namespace std::chrono_literals;

namespace {

using Child = kavio::test::ProcessGroup;

bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(250ms);
    }
    return ready();
}

enum class Kind { chromium, firefox };
std::string name(Kind k) { return k == Kind::chromium ? "chromium" : "firefox"; }

class RealBrowser : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs scripts/with-test-desktop";
        const char* program = GetParam() == Kind::chromium ? "chromium" : "firefox-esr";
        if (runCommand(std::string("command -v ") + program).status != 0 ||
            !fs::exists("/usr/libexec/at-spi-bus-launcher"))
            GTEST_SKIP() << program << " or at-spi2-core is not installed (scripts/install-deps)";
        server_.Get("/bank", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<html><head><title>Bank page</title></head><body><h1>Balance 1234</h1></body></html>",
                          "text/html");
        });
        server_.Get("/news", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<html><head><title>News page</title></head><body><h1>Headlines</h1></body></html>",
                          "text/html");
        });
        server_.Get("/other", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<html><head><title>Other page</title></head><body><p>Other</p></body></html>",
                          "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serverThread_ = std::thread([this] { server_.listen_after_bind(); });
        // The accessibility bus, its setting kept in a file of this test.
        launcher_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
            std::vector<std::string>{"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (settings_ / "").string()});
        ASSERT_TRUE(waitFor([&] { return kavio("a11y status --json").status == 0; }, 20s))
            << "the accessibility bus did not come up";
    }
    void TearDown() override {
        browsers_.clear();
        launcher_.reset();
        server_.stop();
        if (serverThread_.joinable()) serverThread_.join();
    }

    CommandResult kavio(const std::string& args) { return runKavio(home_, args); }

    nlohmann::json frontmost() {
        auto r = kavio("frontmost --json");
        if (r.status != 0) return nlohmann::json::object();
        try {
            return nlohmann::json::parse(r.out);
        } catch (...) {
            return nlohmann::json::object();
        }
    }
    // Waits until the window in front shows `url`; the last answer otherwise.
    nlohmann::json waitForAddress(const std::string& url) {
        nlohmann::json last;
        waitFor([&] {
            last = frontmost();
            return last.value("url", nlohmann::json()) == url;
        }, 60s);
        return last;
    }

    std::string page(const std::string& host, const std::string& path) {
        return "http://" + host + ".localhost:" + std::to_string(port_) + path;
    }

    // Starts the browser (or, for a running one, opens in it) with `args`.
    void open(std::vector<std::string> args, bool accessibilityByEnvironment = true) {
        std::vector<std::string> argv, env;
        if (GetParam() == Kind::chromium) {
            argv = {"chromium", "--user-data-dir=" + (profile_ / "chromium").string(), "--no-first-run",
                    "--no-default-browser-check", "--disable-gpu", "--no-sandbox", "--password-store=basic"};
            if (accessibilityByEnvironment) env.push_back("ACCESSIBILITY_ENABLED=1");
        } else {
            fs::create_directories(profile_ / "firefox");
            writeFile(profile_ / "firefox" / "user.js",
                      "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                      "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                      "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                      "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                      "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n");
            argv = {"firefox-esr", "--profile", (profile_ / "firefox").string()};
        }
        argv.insert(argv.end(), args.begin(), args.end());
        browsers_.push_back(std::make_unique<Child>(argv, env));
    }

    int64_t frames(const std::string& where) {
        auto r = runCommand("sqlite3 '" + (home_ / "kavio.db").string() + "' \"SELECT count(*) FROM frames WHERE " +
                            where + "\"");
        return r.status == 0 ? std::stoll(r.out) : -1;
    }
    CommandResult record() { return kavio("record --interval 1 --for 5s --json"); }
    // The cycles a recording skipped as unverified, from its last status event.
    static int64_t unverifiedCycles(const CommandResult& r) {
        int64_t n = -1;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            auto e = nlohmann::json::parse(line, nullptr, false);
            if (!e.is_discarded() && e.value("event", "") == "status") n = e.value("cyclesUnverified", int64_t{-1});
        }
        return n;
    }

    TempDir home_, profile_, settings_;
    httplib::Server server_;
    int port_ = 0;
    std::thread serverThread_;
    std::unique_ptr<Child> launcher_;
    std::vector<std::unique_ptr<Child>> browsers_;
};

TEST_P(RealBrowser, FrontmostShowsTheAddressOfThePageInFront) {
    ASSERT_EQ(kavio("a11y enable").status, 0);
    auto status = nlohmann::json::parse(kavio("a11y status --json").out);
    EXPECT_EQ(status["enabled"], true);

    open({page("bank", "/bank?token=secret#balance")});
    // Query and fragment never leave the reader.
    auto w = waitForAddress(page("bank", "/bank"));
    ASSERT_EQ(w.value("url", nlohmann::json()), page("bank", "/bank")) << w.dump();
    EXPECT_EQ(w["urlReadable"], true);
    EXPECT_EQ(w["isPrivate"], false);
    EXPECT_EQ(w["privateKnown"], true);

    // Navigating in the same tab.
    runCommand("xdotool key --clearmodifiers ctrl+l && sleep 0.3 && xdotool type --delay 20 '" +
               page("news", "/news") + "' && xdotool key Return");
    w = waitForAddress(page("news", "/news"));
    EXPECT_EQ(w.value("url", nlohmann::json()), page("news", "/news")) << w.dump();

    // Another window in front, then the first one again.
    open({"--new-window", page("news", "/other")});
    w = waitForAddress(page("news", "/other"));
    EXPECT_EQ(w.value("url", nlohmann::json()), page("news", "/other")) << w.dump();
    runCommand("xdotool search --name 'News page' windowactivate");
    w = waitForAddress(page("news", "/news"));
    EXPECT_EQ(w.value("url", nlohmann::json()), page("news", "/news")) << w.dump();

    // The same verdict through the exclusion test of the window in front.
    ASSERT_EQ(kavio("exclude domain news.localhost").status, 0);
    auto t = nlohmann::json::parse(kavio("exclusions test --json").out);
    EXPECT_EQ(t["excluded"], true);
    EXPECT_EQ(t["rule"], "domain");
    EXPECT_EQ(t["url"], page("news", "/news"));
}

TEST_P(RealBrowser, RecordingLeavesOutTheExcludedDomainAndPrivateWindows) {
    ASSERT_EQ(kavio("a11y enable").status, 0);
    ASSERT_EQ(kavio("exclude domain bank.localhost").status, 0);
    open({page("bank", "/bank")});
    ASSERT_EQ(waitForAddress(page("bank", "/bank")).value("url", nlohmann::json()), page("bank", "/bank"));
    auto r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames("1"), 0) << "frames were stored while the excluded bank page was in front";

    runCommand("xdotool key --clearmodifiers ctrl+l && sleep 0.3 && xdotool type --delay 20 '" +
               page("news", "/news") + "' && xdotool key Return");
    ASSERT_EQ(waitForAddress(page("news", "/news")).value("url", nlohmann::json()), page("news", "/news"));
    r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(frames("url = '" + page("news", "/news") + "'"), 1);
    EXPECT_EQ(frames("url IS NULL OR url <> '" + page("news", "/news") + "'"), 0);
    const int64_t before = frames("1");

    open({GetParam() == Kind::chromium ? "--incognito" : "--private-window", page("news", "/other")});
    auto w = waitForAddress(page("news", "/other"));
    ASSERT_EQ(w["isPrivate"], true) << w.dump();
    r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    // The private window is painted over: what the news window shows beside
    // it may be stored, nothing of the private one.
    EXPECT_EQ(frames("url = '" + page("news", "/other") + "' OR windowTitle LIKE '%Other page%' OR "
                     "visibleWindows LIKE '%Other page%'"),
              0)
        << "a private window was stored";
    EXPECT_EQ(frames("url IS NOT NULL AND url <> '" + page("news", "/news") + "'"), 0);
    EXPECT_GE(frames("1"), before);
}

// Chromium decides at its start whether to build its tree; without it an
// incognito window cannot be told from another, so nothing is stored.
TEST_P(RealBrowser, WithoutAccessibilityBrowserWindowsFailClosed) {
    if (GetParam() == Kind::firefox) GTEST_SKIP() << "Firefox's title shows private windows";
    ASSERT_EQ(kavio("a11y disable").status, 0);
    open({page("news", "/news")}, false);
    nlohmann::json w;
    ASSERT_TRUE(waitFor([&] {
        w = frontmost();
        return w.value("windowTitle", nlohmann::json()) == "News page - Chromium";
    }, 60s)) << w.dump();
    EXPECT_EQ(w["privateKnown"], false);
    EXPECT_EQ(w["urlReadable"], false);
    auto r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames("1"), 0);
    EXPECT_GE(unverifiedCycles(r), 2) << r.out;

    ASSERT_EQ(kavio("config set unverifiedBrowserWindows store").status, 0);
    r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(frames("url IS NULL"), 1) << "the user chose to store unverified windows";
    const int64_t stored = frames("1");

    // An address that cannot be read while a domain is excluded is never stored.
    ASSERT_EQ(kavio("exclude domain bank.localhost").status, 0);
    r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames("1"), stored);
}

// A browser that stops answering costs capture nothing: reads run out
// quickly and the cycles are skipped as unverified; so do they once the
// accessibility bus is gone.
TEST_P(RealBrowser, ABrowserThatDoesNotAnswerOrAMissingBusNeverStallsCapture) {
    ASSERT_EQ(kavio("a11y enable").status, 0);
    open({page("news", "/news")});
    auto w = waitForAddress(page("news", "/news"));
    ASSERT_EQ(w.value("url", nlohmann::json()), page("news", "/news"));
    const int pid = w["processIdentifier"].get<int>();
    ASSERT_EQ(kavio("exclude domain bank.localhost").status, 0);

    ::kill(pid, SIGSTOP);
    w = frontmost();
    EXPECT_EQ(w["urlReadable"], false) << w.dump();
    EXPECT_NE(w.value("problem", std::string()).find("did not answer"), std::string::npos) << w.dump();
    auto r = record();
    ::kill(pid, SIGCONT);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames("1"), 0);
    EXPECT_GE(unverifiedCycles(r), 2) << r.out;
    EXPECT_NE(r.out.find("\"stopped\""), std::string::npos) << r.out;

    launcher_.reset();
    w = frontmost();
    EXPECT_EQ(w["urlReadable"], false) << w.dump();
    r = record();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(frames("1"), 0);
}

// `kavio doctor` reads the browser in front as capture does and says
// whether its address and private state can be read; a Chromium started
// before accessibility was on is named with the fix (restart it). The
// address itself stays out of the report.
TEST_P(RealBrowser, DoctorTellsWhetherTheBrowserInFrontCanBeRead) {
    auto browserAddresses = [&] {
        auto r = kavio("doctor --json");
        auto list = nlohmann::json::parse(r.out, nullptr, false);
        if (list.is_array())
            for (const auto& c : list)
                if (c.value("check", "") == "browser addresses") return c;
        ADD_FAILURE() << r.out << r.err;
        return nlohmann::json::object();
    };
    const std::string name = GetParam() == Kind::chromium ? "Chromium" : "Firefox";
    if (GetParam() == Kind::chromium) {
        ASSERT_EQ(kavio("a11y disable").status, 0);
        open({page("news", "/news")}, false);
        ASSERT_TRUE(waitFor([&] {
            return frontmost().value("windowTitle", nlohmann::json()) == "News page - Chromium";
        }, 60s));
        ASSERT_EQ(kavio("a11y enable").status, 0);
        auto c = browserAddresses();
        EXPECT_EQ(c.value("status", ""), "warn") << c.dump();
        EXPECT_NE(c.value("detail", "").find(name + " in front"), std::string::npos) << c.dump();
        EXPECT_NE(c.value("detail", "").find("cannot be read"), std::string::npos) << c.dump();
        EXPECT_NE(c.value("fix", "").find("restart " + name), std::string::npos) << c.dump();
        browsers_.clear();
    } else {
        ASSERT_EQ(kavio("a11y enable").status, 0);
    }
    open({page("news", "/news?q=secret")});
    ASSERT_EQ(waitForAddress(page("news", "/news")).value("url", nlohmann::json()), page("news", "/news"));
    auto c = browserAddresses();
    EXPECT_EQ(c.value("status", ""), "ok") << c.dump();
    EXPECT_NE(c.value("detail", "").find(name + " in front: its address and private state are readable"),
              std::string::npos)
        << c.dump();
    EXPECT_EQ(c.dump().find("news.localhost"), std::string::npos) << c.dump();
}

INSTANTIATE_TEST_SUITE_P(Browsers, RealBrowser, ::testing::Values(Kind::chromium, Kind::firefox),
                         [](const auto& info) { return name(info.param); });

}  // namespace
