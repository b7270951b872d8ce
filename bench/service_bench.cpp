// service_bench: what the capture service costs while it captures real
// windows, how fast it answers a status, and what its stills weigh.
//
//   scripts/with-test-desktop build/bench/service_bench [--minutes M] [--windows N] [--interval S]
//       [--change P] [--burst K] [--seed S]
//
// N windows (default 10) in a grid on the test display each show a part of a
// UI-like screen full of text (an editor, a chat, an article, menus; light
// and dark, drawn by ImageMagick). A private dbus-daemon activates the real
// kavio-capture-service of the build tree (a private KAVIO_HOME), and window
// capture is started through the generated proxy, every S seconds (default
// 2). Every S seconds each window scrolls by one to three text lines with
// probability P (default 0.3), so about a third of the windows change per
// cycle; the others must be recognised as unchanged.
//
// Figures, after M minutes (default 10):
// - CPU of the service (utime + stime from /proc) as % of one core, and its
//   resident memory at the end and at its peak (VmHWM);
// - GetStatus round trips through the bus while capturing: the first (it
//   waits for the display and storage figures), then one a second during
//   the run, as a tray applet would ask, then K (default 2000) back to
//   back: median, p99 and max; beside the one-a-second calls, a Peer.Ping
//   that the bus library answers on its own shows what the bus and the
//   machine's load add;
// - stills stored and their mean size, and for the N windows' final
//   pictures the bytes of the service's HEIC (quality 0.55) beside PNG
//   (FFmpeg) and WebP (libwebp, lossless and lossy at quality 55).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ScreenFixtures.h"
#include "ServiceFixtures.h"
#include "X11TestDesktop.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/ImageIO.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/protocols/CaptureServiceProtocol.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/stores/CaptureStore.h"

namespace {

using namespace kavio;
using namespace kavio::test;
using Steady = std::chrono::steady_clock;

struct Args {
    double minutes = 10;
    int windows = 10;
    double interval = 2.0;
    double change = 0.3;
    int burst = 2000;
    uint32_t seed = 1;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(k + " needs a value");
            return argv[++i];
        };
        if (k == "--minutes") a.minutes = std::stod(next());
        else if (k == "--windows") a.windows = std::stoi(next());
        else if (k == "--interval") a.interval = std::stod(next());
        else if (k == "--change") a.change = std::stod(next());
        else if (k == "--burst") a.burst = std::stoi(next());
        else if (k == "--seed") a.seed = static_cast<uint32_t>(std::stoul(next()));
        else throw std::runtime_error("unknown option " + k);
    }
    if (a.windows < 1 || a.windows > 20) throw std::runtime_error("--windows must be 1 to 20");
    return a;
}

// CPU seconds (user + system) of a process.
double cpuSeconds(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("no /proc stat for the service");
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3.. after the name: utime is the 14th field, stime the 15th.
    for (int n = 3; n <= 15 && in >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS:" style line of /proc/PID/status, in MB.
double statusMB(pid_t pid, const std::string& key) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

struct Latency {
    std::vector<double> ms;
    void add(Steady::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
    double at(double q) const {
        if (ms.empty()) return 0;
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(i, sorted.size() - 1)];
    }
    std::string line() const {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%zu calls: median %.2f ms, p99 %.2f ms, max %.2f ms", ms.size(), at(0.5),
                      at(0.99), at(1.0));
        return buf;
    }
};

Image crop(const Image& screen, int x, int y, int w, int h) {
    Image out(w, h);
    for (int r = 0; r < h; ++r) {
        const int sy = (y + r) % screen.height;
        const int sx = std::min(x, screen.width - w);
        std::copy_n(screen.row(sy) + static_cast<size_t>(sx) * 4, static_cast<size_t>(w) * 4, out.row(r));
    }
    return out;
}

struct Shown {
    xcb_window_t id;
    int screen;
    int x, y;
    Image picture;
};

int64_t fileBytes(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    try {
        args = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "service_bench: " << e.what() << "\n";
        return 2;
    }
    if (!haveXDisplay()) {
        std::cerr << "service_bench: needs an X display: run under scripts/with-test-desktop\n";
        return 1;
    }
    try {
        TempDir scratch;
        std::vector<Image> screens;
        for (auto kind : allScreenKinds())
            for (bool dark : {false, true}) {
                const auto png = scratch / (std::string(screenKindName(kind)) + (dark ? "-dark.png" : ".png"));
                renderScreenFixture(kind, dark, png);
                screens.push_back(readImageFile(png));
            }

        // The grid: five columns, as many rows as needed, room for the frames.
        XTestClient x;
        std::mt19937 rng(args.seed);
        const int columns = std::min(args.windows, 5), rows = (args.windows + 4) / 5;
        const int cellW = 1920 / columns, cellH = 1080 / rows;
        const int w = cellW - 24, h = cellH - 60;
        std::vector<Shown> shown;
        for (int i = 0; i < args.windows; ++i) {
            Shown s{0, i % static_cast<int>(screens.size()), static_cast<int>(rng() % 400),
                    static_cast<int>(rng() % 600), {}};
            s.picture = crop(screens[s.screen], s.x, s.y, w, h);
            s.id = x.open({.title = "Window " + std::to_string(i + 1), .x = (i % 5) * cellW + 4,
                           .y = (i / 5) * cellH + 30, .width = w, .height = h});
            x.showImage(s.id, s.picture);
            shown.push_back(std::move(s));
        }

        TempDir home;
        ServiceBus bus(home.path());
        ServiceClient client(bus);
        if (!client.setCaptureInterval(args.interval)) throw std::runtime_error("the interval was refused");
        auto [started, domain, code, message] = client.startCapture();
        if (!started) throw std::runtime_error("capture did not start: " + message);
        const auto pid = bus.servicePid();
        if (!pid) throw std::runtime_error("no service process");
        std::cout << "service_bench: " << args.windows << " windows of " << w << "x" << h << ", interval "
                  << args.interval << " s, change " << args.change << " per window and interval, " << args.minutes
                  << " min\n";

        const double cpu0 = cpuSeconds(*pid);
        const auto t0 = Steady::now();
        const auto end = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(args.minutes * 60));
        const auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(args.interval));
        auto nextChange = t0 + period / 2;  // between two capture ticks
        auto nextStatus = t0 + std::chrono::seconds(1);
        // The bus's own answer beside it: org.freedesktop.DBus.Peer.Ping, which
        // the service's bus library answers without the controller.
        auto pingConnection = sdbus::createSessionBusConnectionWithAddress(bus.address());
        auto pingProxy = sdbus::createProxy(*pingConnection, CaptureServiceProtocol::busName, "/");
        Latency pinged;
        Latency polled;
        double firstStatusMs = -1;  // measures the displays and the storage: reported on its own
        int64_t changes = 0;
        std::bernoulli_distribution changed(args.change);
        while (Steady::now() < end) {
            const auto wake = std::min(nextChange, nextStatus);
            std::this_thread::sleep_until(wake);
            if (Steady::now() >= nextStatus) {
                const auto pingStart = Steady::now();
                pingProxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
                pinged.add(Steady::now() - pingStart);
                const auto before = Steady::now();
                client.status();
                if (firstStatusMs < 0)
                    firstStatusMs = std::chrono::duration<double, std::milli>(Steady::now() - before).count();
                else
                    polled.add(Steady::now() - before);
                nextStatus += std::chrono::seconds(1);
            }
            if (Steady::now() >= nextChange) {
                for (auto& s : shown) {
                    if (!changed(rng)) continue;
                    s.y = (s.y + 20 * (1 + static_cast<int>(rng() % 3))) % screens[s.screen].height;
                    s.picture = crop(screens[s.screen], s.x, s.y, w, h);
                    x.showImage(s.id, s.picture);
                    ++changes;
                }
                nextChange += period;
            }
        }
        const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
        const double cpu = cpuSeconds(*pid) - cpu0;
        const double rss = statusMB(*pid, "VmRSS:"), peak = statusMB(*pid, "VmHWM:");
        const auto status = client.status();

        Latency burst;
        for (int i = 0; i < args.burst; ++i) {
            const auto before = Steady::now();
            client.status();
            burst.add(Steady::now() - before);
        }
        if (!client.stopCapture()) throw std::runtime_error("capture did not stop");

        Runtime runtime(RuntimeOptions::under(home.path()));
        runtime.database().open();
        const int64_t stills = runtime.captureStore().count();
        const int64_t stillBytes = runtime.captureStore().totalFileSize();

        // The final pictures of the windows in each format.
        int64_t heic = 0, png = 0, webpLossless = 0, webpLossy = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            heic += static_cast<int64_t>(encodeHEIC(shown[i].picture, 0.55f).size());
            const fs::path p = scratch / ("window-" + std::to_string(i) + ".png");
            writeImageFile(shown[i].picture, p);
            png += fileBytes(p);
            const fs::path lossless = scratch / ("window-" + std::to_string(i) + "-lossless.webp");
            const fs::path lossy = scratch / ("window-" + std::to_string(i) + ".webp");
            auto r = runCommand("ffmpeg -v error -y -i '" + p.string() + "' -c:v libwebp -lossless 1 '" +
                                lossless.string() + "' && ffmpeg -v error -y -i '" + p.string() +
                                "' -c:v libwebp -quality 55 '" + lossy.string() + "'");
            if (r.status != 0) throw std::runtime_error("ffmpeg could not write WebP: " + r.err);
            webpLossless += fileBytes(lossless);
            webpLossy += fileBytes(lossy);
        }
        const double n = static_cast<double>(shown.size());

        std::printf("window changes shown: %lld over %.0f s; stills stored: %lld (status said %lld)\n",
                    static_cast<long long>(changes), wall, static_cast<long long>(stills),
                    static_cast<long long>(status.captureCount));
        std::printf("service CPU: %.2f%% of one core (%.1f s in %.0f s)\n", 100.0 * cpu / wall, cpu, wall);
        std::printf("service memory: %.1f MB resident at the end, %.1f MB at its peak\n", rss, peak);
        std::printf("GetStatus while capturing, the first (measures displays and storage): %.2f ms\n", firstStatusMs);
        std::printf("GetStatus while capturing, one a second after it: %s\n", polled.line().c_str());
        std::printf("Peer.Ping just before each of those, for the bus alone: %s\n", pinged.line().c_str());
        std::printf("GetStatus while capturing, back to back: %s\n", burst.line().c_str());
        std::printf("bytes per still as stored: %.0f\n", stills ? static_cast<double>(stillBytes) / stills : 0.0);
        std::printf("the %zu windows' final pictures, bytes per picture: HEIC q0.55 %.0f, PNG %.0f (%.1fx), "
                    "WebP lossless %.0f (%.1fx), WebP q55 %.0f (%.1fx)\n",
                    shown.size(), heic / n, png / n, static_cast<double>(png) / heic, webpLossless / n,
                    static_cast<double>(webpLossless) / heic, webpLossy / n, static_cast<double>(webpLossy) / heic);
    } catch (const std::exception& e) {
        std::cerr << "service_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
