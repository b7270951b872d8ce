// What pacing costs (run it under scripts/with-test-desktop for the X and
// bus parts).
//
//   pacing_bench [--checks N]
//
// The periodic checks: one idle-time question (an X round trip), one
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

}  // namespace

int main(int argc, char** argv) {
    int checks = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--checks")) checks = std::atoi(argv[++i]);

    OptimizationCoordinator::Options o;
    o.system.observeScreenLock = o.system.observeSleep = o.system.detectFullScreenVideo = false;
    OptimizationCoordinator coordinator(o);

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
