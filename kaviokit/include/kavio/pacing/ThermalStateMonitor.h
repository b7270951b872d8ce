#pragma once
// How hot the machine runs, as a pressure level, and what capture should do
// about it (stretch the interval, lower the quality). The level is worked
// out from the thermal zones under <root>/class/thermal (root =
// KAVIO_SYSFS_ROOT or /sys) and their trip points: nominal below the
// passive trip - 15 °C, fair below the passive trip, serious from the
// passive (or hot) trip, critical within 5 °C of the critical trip; the
// hottest zone counts. Nothing is cached: every query reads the zones. While
// observing, the monitor polls the zones on its own serial context and
// reports each change of level to the handler, as it reports every call of
// its change notifier. Each monitor reports only what it saw itself.
//
// Owned by the optimization coordinator (or a command). Thread-safe; the
// handler is called on the monitor's own serial context and must not block.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavio {

// The machine's thermal pressure. `unknown` when no zone can be read.
enum class ThermalState { nominal, fair, serious, critical, unknown };

// One zone as read, temperatures in degrees Celsius.
struct ThermalZone {
    std::string name;  // e.g. "thermal_zone0"
    std::string type;  // e.g. "x86_pkg_temp", "acpitz"
    double temperature = 0;
    std::optional<double> passiveTrip;
    std::optional<double> hotTrip;
    std::optional<double> criticalTrip;
    ThermalState level = ThermalState::nominal;
};

class ThermalStateMonitor {
public:
    struct ThermalRecommendation {
        ThermalState state = ThermalState::nominal;
        double intervalMultiplier = 1.0;
        bool shouldReduceQuality = false;
        bool operator==(const ThermalRecommendation&) const = default;
    };

    struct Options {
        std::filesystem::path sysfsRoot;  // empty: KAVIO_SYSFS_ROOT or /sys
        std::chrono::milliseconds pollInterval{5000};
    };

    using ChangeHandler = std::function<void(const ThermalRecommendation&)>;

    ThermalStateMonitor();
    explicit ThermalStateMonitor(Options options);
    ~ThermalStateMonitor();  // stops observing
    ThermalStateMonitor(const ThermalStateMonitor&) = delete;
    ThermalStateMonitor& operator=(const ThermalStateMonitor&) = delete;

    // Ignored while observing (the first handler stays); the handler is not
    // called at start.
    void startObserving(ChangeHandler handler);
    void stopObserving();
    bool isObserving() const;

    ThermalState currentState() const;
    double intervalMultiplier() const;
    ThermalRecommendation currentRecommendation() const;
    std::vector<ThermalZone> zones() const;

    // What a source of thermal events calls: the monitor reports the level
    // as it is then (even when it did not move) on its own context, while
    // observing. Callable from any thread; it holds the monitor weakly, so
    // it does nothing once the monitor is gone.
    std::function<void()> changeNotifier() const;

    // Calls `marker` on the monitor's own context once the work queued there
    // before this call has run (change notifications, polls and the
    // handler calls they made): a caller learns that what it
    // sent was handled, whatever came of it, without waiting a while.
    void afterQueuedWork(std::function<void()> marker) const;

    // nominal/fair 1.0, serious 2.0 (reduce quality), critical 4.0 (reduce
    // quality), unknown 1.0.
    static ThermalRecommendation makeRecommendation(ThermalState state);
    // "nominal", "fair", "serious", "critical", "unknown".
    static const char* name(ThermalState state);
    // The hottest level among `zones`; unknown when there are none.
    static ThermalState level(const std::vector<ThermalZone>& zones);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
