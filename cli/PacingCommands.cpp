// kavio power | thermal | idle | pacing [--watch]
#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/pacing/OptimizationCoordinator.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"

namespace kavio::cli {
namespace {

std::string decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    // Keep a finer value whole rather than rounding it away.
    if (std::stod(buf) != v) std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

nlohmann::json powerJson(const PowerStateMonitor::PowerState& st) {
    return {{"source", PowerStateMonitor::text(st.source)},
            {"batteryLevel", st.batteryLevel ? nlohmann::json(*st.batteryLevel) : nlohmann::json()},
            {"isLowPowerMode", st.isLowPowerMode},
            {"recommendedInterval", st.recommendedInterval()}};
}

nlohmann::json thermalJson(const ThermalStateMonitor::ThermalRecommendation& r) {
    return {{"state", ThermalStateMonitor::name(r.state)},
            {"intervalMultiplier", r.intervalMultiplier},
            {"shouldReduceQuality", r.shouldReduceQuality}};
}

std::string clock() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// A thread that waits for SIGINT or SIGTERM and then stops the main
// executor. The signals are blocked before any other thread starts, so
// only it takes them. Leaving the scope by any path (an exception too)
// wakes and joins it: a joinable thread must never be destroyed.
class StopSignalWaiter {
public:
    StopSignalWaiter() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this] {
            int sig = 0;
            sigwait(&signals_, &sig);
            runtime().mainExecutor().stop();
        });
    }
    ~StopSignalWaiter() {
        // A signal of our own ends its wait (a pending one is dropped when it ends).
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    StopSignalWaiter(const StopSignalWaiter&) = delete;
    StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

private:
    sigset_t signals_;
    std::thread thread_;
};

// One line on standard output from any thread.
void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lk(mutex);
    std::cout << line << std::endl;
}

// Runs the coordinator until SIGINT or SIGTERM, printing what it decides
// and what its monitors log as they go ("[Monitor] text").
void watchPacing(double baseInterval) {
    StopSignalWaiter waiter;
    setLogObserver(LogLevel::info, [](LogLevel, const std::string& category, const std::string& message) {
        say("[" + category + "] " + message);
    });

    // Each effective interval once: the first comes from start() or from
    // the change it reports, whichever is printed first.
    auto last = std::make_shared<std::pair<std::mutex, std::optional<double>>>();
    auto showInterval = [last](double s) {
        std::lock_guard lk(last->first);
        if (last->second == s) return;
        last->second = s;
        say(clock() + " interval " + decimal(s) + "s");
    };
    OptimizationCoordinator coordinator(runtime().pacingOptions());
    coordinator.start(baseInterval, showInterval, [](bool paused, std::optional<std::string> reason) {
        say(clock() + (paused ? " paused (" + reason.value_or("") + ")" : std::string(" resumed")));
    });
    showInterval(coordinator.currentEffectiveInterval());
    runtime().mainExecutor().run();
    coordinator.stop();
    runtime().mainExecutor().poll();
    setLogObserver(LogLevel::none, nullptr);
}

}  // namespace

void addPacingCommands(CLI::App& app) {
    auto json = std::make_shared<bool>(false);

    auto* power = app.add_subcommand("power", "Show the power source, battery level and low-power mode");
    power->add_flag("--json", *json, "Print JSON");
    power->callback([json] {
        PowerStateMonitor monitor;
        auto st = monitor.currentState();
        if (*json) {
            printJson(powerJson(st));
            return;
        }
        std::cout << "Power source:         " << st.description() << "\n"
                  << "Low-power mode:       " << (st.isLowPowerMode ? "on" : "off") << "\n"
                  << "Recommended interval: " << decimal(st.recommendedInterval()) << "s\n";
    });

    auto* thermal = app.add_subcommand("thermal", "Show the thermal state and what it does to capture");
    thermal->add_flag("--json", *json, "Print JSON");
    thermal->callback([json] {
        ThermalStateMonitor monitor;
        auto zones = monitor.zones();
        auto rec = ThermalStateMonitor::makeRecommendation(ThermalStateMonitor::level(zones));
        if (*json) {
            printJson(thermalJson(rec));
            return;
        }
        std::cout << "Thermal state:       " << ThermalStateMonitor::name(rec.state) << "\n"
                  << "Interval multiplier: " << decimal(rec.intervalMultiplier) << "x\n"
                  << "Reduce quality:      " << (rec.shouldReduceQuality ? "yes" : "no") << "\n";
        for (const auto& z : zones) {
            std::cout << "  " << z.name << " (" << (z.type.empty() ? "?" : z.type) << "): " << decimal(z.temperature)
                      << " C";
            if (z.passiveTrip) std::cout << ", passive " << decimal(*z.passiveTrip) << " C";
            if (z.hotTrip) std::cout << ", hot " << decimal(*z.hotTrip) << " C";
            if (z.criticalTrip) std::cout << ", critical " << decimal(*z.criticalTrip) << " C";
            std::cout << " -> " << ThermalStateMonitor::name(z.level) << "\n";
        }
    });

    auto threshold = std::make_shared<double>(UserActivityMonitor::defaultIdleThreshold);
    auto* idle = app.add_subcommand("idle", "Show the seconds since the last keyboard or pointer input");
    idle->add_flag("--json", *json, "Print JSON");
    idle->add_option("--threshold", *threshold, "Seconds without input that count as idle (default 60)")
        ->check(numberAbove0(true));
    idle->callback([json, threshold] {
        UserActivityMonitor monitor(*threshold, makeIdleTimeSource(runtime().captureSource()));
        auto seconds = monitor.knownIdleTime();
        if (!seconds) throw std::runtime_error("the idle time is unknown: no usable X display");
        bool isIdle = *seconds > monitor.idleThreshold();
        if (*json) {
            printJson({{"idleSeconds", *seconds}, {"isIdle", isIdle}});
            return;
        }
        std::cout << "Idle: " << decimal(*seconds) << "s" << (isIdle ? " (idle)" : "") << "\n";
    });

    auto interval = std::make_shared<double>(2.0);
    auto watch = std::make_shared<bool>(false);
    auto* pacing = app.add_subcommand(
        "pacing", "Show the effective capture interval; with --watch, follow it and every pause and resume");
    pacing->add_option("--interval", *interval, "Base capture interval in seconds (default 2)")
        ->check(numberAbove0());
    pacing->add_flag("--watch", *watch, "Run until interrupted, printing each change as it happens");
    pacing->add_flag("--json", *json, "Print JSON (without --watch)");
    pacing->callback([json, interval, watch] {
        if (!std::isfinite(*interval)) throw usageError("--interval must be a finite number of seconds");
        if (*watch) {
            if (*json) throw usageError("--json cannot be used with --watch");
            watchPacing(*interval);
            return;
        }
        const auto now = OptimizationCoordinator(runtime().pacingOptions()).currentReading(*interval);
        const auto& st = now.power;
        const auto& rec = now.thermal;
        if (*json) {
            printJson({{"baseInterval", now.baseInterval},
                       {"effectiveInterval", now.effectiveInterval},
                       {"power", powerJson(st)},
                       {"thermal", thermalJson(rec)},
                       {"idleSeconds", now.idleSeconds ? nlohmann::json(*now.idleSeconds) : nlohmann::json()},
                       {"fullScreenVideo", now.fullScreenVideo},
                       {"pauseReasons", now.pauseReasons}});
            return;
        }
        std::string paused;
        for (const auto& r : now.pauseReasons) paused += (paused.empty() ? "" : ", ") + r;
        std::cout << "Base interval:      " << decimal(*interval) << "s\n"
                  << "Power:              " << st.description() << " (" << decimal(st.recommendedInterval())
                  << "s)\n"
                  << "Thermal:            " << ThermalStateMonitor::name(rec.state) << " ("
                  << decimal(rec.intervalMultiplier) << "x)\n"
                  << "Effective interval: " << decimal(now.effectiveInterval) << "s\n"
                  << "Paused now for:     " << (paused.empty() ? "nothing" : paused) << "\n";
    });
}

}  // namespace kavio::cli
