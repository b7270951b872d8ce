// What pacing costs (run it under scripts/with-test-desktop for the X and
// bus parts).
//
//   pacing_bench [--frames N] [--checks N]
//
// 1. The per-frame path: OptimizationCoordinator::shouldCaptureFrame side
//    by side with FrameDeduplicator::shouldCapture called directly, on the
//    same 1920x1080 frames, in alternating rounds: median ns per call and
//    the ratio (the coordinator should add nothing).
// 2. The periodic checks: one idle-time question (an X round trip), one
//    power read (sysfs and power-profiles-daemon on the system bus), one
//    thermal read (sysfs), one full-screen check (the EWMH window list):
//    median µs each, and the share of one core at the period each runs
//    (5 s, on change, 5 s, 30 s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/common/Log.h"

using namespace kavio;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median time of `f` in microseconds over `n` calls.
double timeEach(int n, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    return median(t);
}

PixelBufferRef frame(int seed) {
    auto b = std::make_shared<PixelBuffer>(1920, 1080);
    for (int y = 0; y < b->height(); ++y) {
        uint8_t* row = b->mutableRow(y);
        for (int x = 0; x < b->width() * 4; ++x) row[x] = static_cast<uint8_t>((x + y + seed * 37) & 0xff);
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 20000, checks = 200;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--checks")) checks = std::atoi(argv[++i]);
    }
    setPrintSink([](const std::string&) {});  // the monitors' own lines are not the figures

    OptimizationCoordinator::Options o;
    o.system.observeScreenLock = o.system.observeSleep = o.system.detectFullScreenVideo = false;
    OptimizationCoordinator coordinator(o);
    FrameDeduplicator direct(0.08f, 10);
    std::vector<PixelBufferRef> pictures = {frame(0), frame(1), frame(1), frame(2)};

    std::vector<double> viaCoordinator, viaDirect;
    const int rounds = 10, perRound = std::max(1, frames / rounds);
    for (int r = 0; r < rounds; ++r) {
        for (int pass = 0; pass < 2; ++pass) {
            auto a = Clock::now();
            for (int i = 0; i < perRound; ++i) {
                const auto& p = *pictures[i % pictures.size()];
                if (pass == 0) coordinator.shouldCaptureFrame(p, 1);
                else direct.shouldCapture(p, 1);
            }
            double ns = std::chrono::duration<double, std::nano>(Clock::now() - a).count() / perRound;
            (pass == 0 ? viaCoordinator : viaDirect).push_back(ns);
        }
    }
    double c = median(viaCoordinator), d = median(viaDirect);
    std::printf("per-frame duplicate test, 1920x1080, %d calls each in %d alternating rounds\n", perRound * rounds,
                rounds);
    std::printf("  coordinator.shouldCaptureFrame  %8.0f ns/call\n", c);
    std::printf("  deduplicator.shouldCapture      %8.0f ns/call\n", d);
    std::printf("  ratio coordinator/direct        %8.2f\n", d > 0 ? c / d : 0);

    auto& activity = coordinator.userActivityMonitor();
    auto& power = coordinator.powerStateMonitor();
    auto& thermal = coordinator.thermalStateMonitor();
    SystemStateMonitor::Options so;
    so.observeScreenLock = so.observeSleep = so.detectFullScreenVideo = false;
    SystemStateMonitor system(so);
    bool haveDisplay = std::getenv("DISPLAY") && *std::getenv("DISPLAY");

    struct Row {
        const char* what;
        double periodSeconds;  // 0: only on a change
        std::function<void()> f;
        bool available;
    };
    std::vector<Row> rows = {
        {"idle time (XScreenSaver)", 5, [&] { (void)activity.isUserIdle(); }, haveDisplay},
        {"power read (sysfs + bus)", 0, [&] { (void)power.readPowerState(); }, true},
        {"thermal read (sysfs)", 5, [&] { (void)thermal.currentState(); }, true},
        {"full-screen check (EWMH)", 30, [&] { (void)system.detectFullScreenVideo(); }, haveDisplay},
    };
    std::printf("periodic checks, median of %d\n", checks);
    for (const auto& r : rows) {
        if (!r.available) {
            std::printf("  %-28s  skipped (no DISPLAY)\n", r.what);
            continue;
        }
        double us = timeEach(checks, r.f);
        if (r.periodSeconds > 0)
            std::printf("  %-28s %9.1f us   every %2.0f s = %.5f %% of one core\n", r.what, us, r.periodSeconds,
                        us / (r.periodSeconds * 1e6) * 100);
        else
            std::printf("  %-28s %9.1f us   on each power change\n", r.what, us);
    }
    return 0;
}
