// What reading a browser's address costs: the read a capture cycle makes
// (BrowserURLExtractor::readPage, as the recorder calls it) and the CPU the
// browsers spend with accessibility on. Run it under scripts/with-test-desktop
// (or on a desktop without another accessibility bus running).
//
//   browser_url_bench [--minutes N] [--cached N] [--first N] [--only chromium|firefox]
//
// Real Chromium and Firefox ESR with fresh profiles in temporary folders, a
// page served here on 127.0.0.1 as news.localhost (a long article with a
// ticker that changes every second), and the accessibility bus
// (at-spi-bus-launcher, its setting kept in a folder of the bench's own).
// 1. With the browser in front: the first read (nothing learned yet, with a
//    new bus connection as in a new recorder, and with the connection
//    kept), then the cached read, as a capture cycle makes it: median, p95
//    and the slowest, and how many reads came back with the address.
// 2. Per browser, two instances side by side for N minutes: one started with
//    accessibility off (Chromium started while it was off, Firefox with
//    accessibility.force_disabled), one with it on, both read every 2 s as a
//    recorder with them in front would: the CPU of each browser's process
//    tree (utime + stime from /proc), its memory (PSS) at the end, and the
//    CPU of the accessibility bus itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchStats.h"
#include "ProcessGroup.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/apps/DesktopAccessibility.h"
#include "kavio/capture/WindowDiscoveryService.h"
#include "kavio/capture/WindowInfoExtractor.h"

using namespace kavio;
using namespace kavio::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The X desktop the browsers run on, read as a capture cycle reads it.
ScreenCaptureSource& desktop() {
    static auto source = makeX11ScreenCaptureSource();
    return *source;
}

using Child = kavio::test::ProcessGroup;

bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(250ms);
    }
    return ready();
}

// --- process trees from /proc -------------------------------------------------

struct ProcessStat {
    pid_t ppid = 0, pgid = 0;
    uint64_t ticks = 0;  // utime + stime
};

std::map<pid_t, ProcessStat> readProcesses() {
    std::map<pid_t, ProcessStat> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string t; fields >> t;) f.push_back(t);
        if (f.size() < 13) continue;
        // After the name: state(0) ppid(1) pgrp(2) ... utime(11) stime(12).
        out[std::stoi(name)] = {std::stoi(f[1]), std::stoi(f[2]), std::stoull(f[11]) + std::stoull(f[12])};
    }
    return out;
}

// `root`, its descendants, and whatever else runs in its process group (a
// helper that was moved out from under its parent still counts).
std::set<pid_t> tree(pid_t root, const std::map<pid_t, ProcessStat>& all) {
    std::set<pid_t> members{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, s] : all)
            if (!members.count(pid) && (members.count(s.ppid) || s.pgid == root)) grew = members.insert(pid).second;
    }
    std::set<pid_t> alive;
    for (pid_t p : members)
        if (all.count(p)) alive.insert(p);
    return alive;
}

// CPU ticks of a tree since `before` (processes started since count whole).
struct TreeClock {
    pid_t root;
    std::map<pid_t, uint64_t> before;

    explicit TreeClock(pid_t r) : root(r) {
        auto all = readProcesses();
        for (pid_t p : tree(root, all)) before[p] = all[p].ticks;
    }
    double secondsSince() const {
        auto all = readProcesses();
        uint64_t ticks = 0;
        for (pid_t p : tree(root, all)) {
            auto it = before.find(p);
            const uint64_t now = all[p].ticks;
            ticks += it == before.end() ? now : now - std::min(now, it->second);
        }
        return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

// Proportional set size of a tree, in MB.
double pssMB(pid_t root) {
    uint64_t kb = 0;
    for (pid_t p : tree(root, readProcesses())) {
        std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Pss:", 0) == 0) kb += std::stoull(line.substr(4));
    }
    return kb / 1024.0;
}

// --- browsers ------------------------------------------------------------------------

enum class Kind { chromium, firefox };

struct Browser {
    Kind kind;
    fs::path profile;
    bool accessibility;
    std::unique_ptr<Child> child;

    const char* name() const { return kind == Kind::chromium ? "chromium" : "firefox-esr"; }
    const char* bundle() const { return kind == Kind::chromium ? "org.chromium.Chromium" : "org.mozilla.firefox"; }
    std::string title() const {
        return kind == Kind::chromium ? "News page - Chromium" : "News page \u2014 Mozilla Firefox";
    }

    // `left`: where on the screen Chromium puts its window (two side by side).
    void start(const std::string& url, int left) {
        std::vector<std::string> argv, env;
        if (kind == Kind::chromium) {
            argv = {"chromium", "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check",
                    "--disable-gpu", "--no-sandbox", "--password-store=basic",
                    "--window-position=" + std::to_string(left) + ",0", "--window-size=940,1000", url};
            // As the tests start it; off, it also finds IsEnabled false.
            if (accessibility) env.push_back("ACCESSIBILITY_ENABLED=1");
        } else {
            fs::create_directories(profile);
            std::ofstream(profile / "user.js")
                << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                   "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                   "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                   "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                   "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                << (accessibility ? "" : "user_pref(\"accessibility.force_disabled\", 1);\n");
            argv = {"firefox-esr", "--new-instance", "--profile", profile.string(), url};
            if (!accessibility) env.push_back("GNOME_ACCESSIBILITY=0");
        }
        child = std::make_unique<Child>(argv, env);
    }
    void stop() { child.reset(); }

    // The browser's window showing the page: its process and title.
    std::optional<WindowDiscoveryService::CaptureWindow> window() const {
        if (!child) return std::nullopt;
        auto members = tree(child->pid(), readProcesses());
        try {
            WindowDiscoveryService discovery(desktop());
            for (const auto& w : discovery.getCapturableWindows())
                if (members.count(w.processId) && w.title.rfind("News page", 0) == 0) return w;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    std::optional<BrowserPage> read(const WindowDiscoveryService::CaptureWindow& w) const {
        return BrowserURLExtractor::readPage(bundle(), w.processId, w.title);
    }
};

struct Samples {
    std::vector<double> ms;
    int withAddress = 0;
    std::string lastProblem;
};

void printRow(const char* browser, const char* what, const Samples& s) {
    auto st = stats(s.ms);
    const double slowest = s.ms.empty() ? 0 : *std::max_element(s.ms.begin(), s.ms.end());
    std::printf("  %-12s %-32s %6zu  %5d/%-5zu %9.2f %8.2f %8.2f\n", browser, what, s.ms.size(), s.withAddress,
                s.ms.size(), st.median, st.p95, slowest);
    if (s.withAddress < static_cast<int>(s.ms.size()) && !s.lastProblem.empty())
        std::printf("  %-12s   (without address: %s)\n", "", s.lastProblem.c_str());
}

Samples timeReads(const Browser& b, const WindowDiscoveryService::CaptureWindow& w, const std::string& url, int n,
                  std::optional<bool> forgetFirst) {
    Samples s;
    for (int i = 0; i < n; ++i) {
        if (forgetFirst) BrowserURLExtractor::forgetEarlierReads(*forgetFirst);
        const auto start = Steady::now();
        auto page = b.read(w);
        s.ms.push_back(ms(Steady::now() - start));
        if (page && page->url == url) ++s.withAddress;
        else if (page) s.lastProblem = page->problem;
        std::this_thread::sleep_for(10ms);
    }
    return s;
}

std::string pageHtml() {
    std::string html =
        "<html><head><title>News page</title></head><body><h1>Headlines</h1><p id=ticker>Ticker 0</p>"
        "<script>let n = 0; setInterval(() => { document.getElementById('ticker').textContent = "
        "'Ticker ' + (++n); }, 1000);</script>";
    for (int i = 0; i < 300; ++i) {
        html += "<h2>Story " + std::to_string(i) + "</h2><p>Paragraph " + std::to_string(i) +
                " of a long article: markets, weather, sport and the city council's budget, with <a href='/story/" +
                std::to_string(i) + "'>a link</a> and <em>some emphasis</em>.</p><ul><li>one</li><li>two</li></ul>";
    }
    return html + "</body></html>";
}

struct Options {
    double minutes = 1;
    int cached = 300;
    int first = 30;
    std::vector<Kind> kinds{Kind::chromium, Kind::firefox};
};

int run(const Options& o) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        throw std::runtime_error("needs a desktop: run it under scripts/with-test-desktop");
    if (!fs::exists("/usr/libexec/at-spi-bus-launcher"))
        throw std::runtime_error("at-spi2-core is not installed (scripts/install-deps)");
    if (DesktopAccessibility::status().busAvailable)
        throw std::runtime_error("an accessibility bus already runs on this session bus; run under "
                                 "scripts/with-test-desktop so that the bench can keep its own");

    char templ[] = "/tmp/kavio-browser-bench.XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("cannot make a temporary folder");
    const fs::path scratch = templ;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{scratch};

    httplib::Server server;
    const std::string html = pageHtml();
    server.Get("/news", [&](const httplib::Request&, httplib::Response& r) { r.set_content(html, "text/html"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serverThread([&] { server.listen_after_bind(); });
    struct StopServer {
        httplib::Server& s;
        std::thread& t;
        ~StopServer() {
            s.stop();
            if (t.joinable()) t.join();
        }
    } stopServer{server, serverThread};
    const std::string url = "http://news.localhost:" + std::to_string(port) + "/news";

    Child launcher({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                   {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (scratch / "settings").string()});
    if (!waitFor([] { return DesktopAccessibility::status().busAvailable; }, 20s))
        throw std::runtime_error("the accessibility bus did not come up");

    std::printf("browser_url_bench: page %s (%zu KB, a ticker changes every second)\n", url.c_str(),
                html.size() / 1024);
    std::printf("machine: %ld cores online\n\n", ::sysconf(_SC_NPROCESSORS_ONLN));

    // --- 1. the read a capture cycle makes --------------------------------------
    DesktopAccessibility::setEnabled(true);
    std::printf("Address read with the browser in front (BrowserURLExtractor::readPage, as a capture cycle calls it)\n");
    std::printf("  %-12s %-32s %6s  %-11s %9s %8s %8s\n", "browser", "read", "reads", "address", "median ms", "p95 ms",
                "max ms");
    std::map<Kind, Stats> cachedStats;
    for (Kind k : o.kinds) {
        Browser b{k, scratch / (std::string("front-") + (k == Kind::chromium ? "chromium" : "firefox")), true, {}};
        b.start(url, 0);
        std::optional<WindowDiscoveryService::CaptureWindow> w;
        const bool ready = waitFor([&] {
            w = b.window();
            if (!w) return false;
            auto front = WindowInfoExtractor::getFrontmostWindowInfo(desktop());
            if (!front || front->processIdentifier != w->processId) return false;
            auto page = b.read(*w);
            return page && page->url == url;
        }, 90s);
        if (!ready) {
            std::printf("  %-12s the page's address could not be read within 90 s; left out\n", b.name());
            continue;
        }
        auto newProcess = timeReads(b, *w, url, o.first, true);
        auto connectionKept = timeReads(b, *w, url, o.first, false);
        auto cached = timeReads(b, *w, url, o.cached, std::nullopt);
        printRow(b.name(), "first (new bus connection)", newProcess);
        printRow(b.name(), "first (bus connection kept)", connectionKept);
        printRow(b.name(), "cached", cached);
        cachedStats[k] = stats(cached.ms);
        b.stop();
        std::this_thread::sleep_for(1s);
    }
    for (const auto& [k, s] : cachedStats)
        std::printf("  goal p95 <= 5 ms cached, %s: %.2f ms, %s\n", k == Kind::chromium ? "chromium" : "firefox-esr",
                    s.p95, s.p95 <= 5 ? "met" : "NOT met");

    // --- 2. what the browsers spend --------------------------------------------
    std::printf("\nBrowser CPU over %.1f min of capture at a 2 s cycle (both instances read every 2 s), "
                "accessibility off vs on side by side\n",
                o.minutes);
    std::printf("  %-12s %-14s %6s %9s %10s %12s %9s %11s\n", "browser", "accessibility", "reads", "address",
                "CPU s", "% of a core", "PSS MB", "read p95 ms");
    for (Kind k : o.kinds) {
        const std::string tag = k == Kind::chromium ? "chromium" : "firefox";
        // Off first, while the switch is off (Chromium looks only at its start).
        DesktopAccessibility::setEnabled(false);
        Browser off{k, scratch / ("off-" + tag), false, {}};
        off.start(url, 0);
        std::optional<WindowDiscoveryService::CaptureWindow> offWindow;
        waitFor([&] { return (offWindow = off.window()).has_value(); }, 90s);
        DesktopAccessibility::setEnabled(true);
        Browser on{k, scratch / ("on-" + tag), true, {}};
        on.start(url, 960);
        std::optional<WindowDiscoveryService::CaptureWindow> onWindow;
        const bool ready = waitFor([&] {
            onWindow = on.window();
            auto page = onWindow ? on.read(*onWindow) : std::nullopt;
            return page && page->url == url;
        }, 90s);
        if (!offWindow || !ready) {
            std::printf("  %-12s the two windows did not come up within 90 s; left out\n", off.name());
            continue;
        }
        // Let both settle after loading before the clock starts.
        std::this_thread::sleep_for(5s);
        TreeClock offClock(off.child->pid()), onClock(on.child->pid()), busClock(launcher.pid());
        const auto start = Steady::now();
        const auto end = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(o.minutes * 60));
        Samples offReads, onReads;
        for (auto tick = start; tick < end; tick += 2s) {
            std::this_thread::sleep_until(tick);
            auto t0 = Steady::now();
            auto page = on.read(*onWindow);
            onReads.ms.push_back(ms(Steady::now() - t0));
            if (page && page->url == url) ++onReads.withAddress;
            else if (page) onReads.lastProblem = page->problem;
            t0 = Steady::now();
            page = off.read(*offWindow);
            offReads.ms.push_back(ms(Steady::now() - t0));
            if (page && page->url) ++offReads.withAddress;
            else if (page) offReads.lastProblem = page->problem;
        }
        const double wall = std::chrono::duration<double>(Steady::now() - start).count();
        const double offCpu = offClock.secondsSince(), onCpu = onClock.secondsSince(), busCpu = busClock.secondsSince();
        for (auto [label, b, s, cpu] : {std::tuple{"off", &off, &offReads, offCpu}, std::tuple{"on", &on, &onReads, onCpu}})
            std::printf("  %-12s %-14s %6zu %4d/%-4zu %10.2f %12.2f %9.0f %11.2f\n", b->name(), label, s->ms.size(),
                        s->withAddress, s->ms.size(), cpu, 100 * cpu / wall, pssMB(b->child->pid()), stats(s->ms).p95);
        std::printf("  %-12s accessibility bus (dbus-daemon and registry): %.2f s CPU, %.2f%% of a core\n", "", busCpu,
                    100 * busCpu / wall);
        if (offReads.withAddress > 0)
            std::printf("  %-12s WARNING: the instance started without accessibility answered; its figures are not "
                        "those of accessibility off\n", "");
        else if (!offReads.lastProblem.empty())
            std::printf("  %-12s off instance, as a cycle sees it: %s\n", "", offReads.lastProblem.c_str());
        if (onReads.withAddress < static_cast<int>(onReads.ms.size()) && !onReads.lastProblem.empty())
            std::printf("  %-12s on instance without address: %s\n", "", onReads.lastProblem.c_str());
        on.stop();
        off.stop();
        std::this_thread::sleep_for(1s);
    }
    DesktopAccessibility::setEnabled(false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--minutes" && hasValue) o.minutes = std::atof(argv[++i]);
        else if (a == "--cached" && hasValue) o.cached = std::atoi(argv[++i]);
        else if (a == "--first" && hasValue) o.first = std::atoi(argv[++i]);
        else if (a == "--only" && hasValue) {
            const std::string k = argv[++i];
            if (k != "chromium" && k != "firefox") {
                std::fprintf(stderr, "browser_url_bench: --only takes chromium or firefox\n");
                return 2;
            }
            o.kinds = {k == "chromium" ? Kind::chromium : Kind::firefox};
        } else {
            std::fprintf(stderr,
                         "usage: browser_url_bench [--minutes N] [--cached N] [--first N] [--only chromium|firefox]\n");
            return 2;
        }
    }
    if (o.minutes <= 0 || o.cached <= 0 || o.first <= 0) {
        std::fprintf(stderr, "browser_url_bench: --minutes, --cached and --first must be positive\n");
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "browser_url_bench: %s\n", e.what());
        return 1;
    }
}
