#pragma once
// The one object the capture engine asks about pacing. From the user's base
// interval, the power source and the thermal level it works out the
// effective capture interval (multiplier × max(base, power
// recommendation), kept within 1-60 s) and reports each change; it turns a
// critical thermal level and a user idle for more than a minute (checked
// every 5 s) into pause reasons, and forwards every pause transition of the
// system-state monitor. The capture service's pacing leaves out the idle
// check (Options::monitorUserActivity).
//
// Owns its power, thermal, system-state and user-activity monitors. Created
// with its engine and released with it. Thread-safe: operations run one at a time. The idle
// checks and the interval handler run on the coordinator's own serial
// context, the pause handler on the system-state monitor's; both handlers
// must be quick and thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavio/capture/CapturePacing.h"
#include "kavio/pacing/PowerStateMonitor.h"
#include "kavio/pacing/SystemStateMonitor.h"
#include "kavio/pacing/ThermalStateMonitor.h"
#include "kavio/pacing/UserActivityMonitor.h"

namespace kavio {

class OptimizationCoordinator : public CapturePacing {
public:
    struct Options {
        PowerStateMonitor::Options power;
        ThermalStateMonitor::Options thermal;
        SystemStateMonitor::Options system;
        double idleThreshold = UserActivityMonitor::defaultIdleThreshold;
        std::chrono::milliseconds idleCheckInterval{5000};  // 0 or less: checked once, at start
        // Absent: the idle time is never known.
        std::shared_ptr<UserActivityMonitor::IdleTimeSource> idleTimeSource;
        // False: no idle check at all (no loop, no message); an idle user
        // never pauses capture.
        bool monitorUserActivity = true;
    };

    // The pause handler gets the reason's text with a pause ("user",
    // "screenLocked", "screenSharing", "sleep", "fullScreenVideo",
    // "thermalCritical", "userIdle", "lowDiskSpace"); no text with a resume.
    using CapturePacing::IntervalChangeHandler;
    using CapturePacing::PauseChangeHandler;

    static constexpr double minimumInterval = 1.0;
    static constexpr double maximumInterval = 60.0;
    // multiplier × max(base, power), at least 1 s and at most 60 s.
    static double effectiveInterval(double baseInterval, double powerInterval, double thermalMultiplier);

    OptimizationCoordinator();
    explicit OptimizationCoordinator(Options options);
    ~OptimizationCoordinator() override;  // stops
    OptimizationCoordinator(const OptimizationCoordinator&) = delete;
    OptimizationCoordinator& operator=(const OptimizationCoordinator&) = delete;

    // A second start while active is refused with a message; the first
    // handlers stay.
    void start(double baseInterval, IntervalChangeHandler onIntervalChange, PauseChangeHandler onPauseChange) override;
    void stop() override;
    // Stores the base and recomputes, reporting a change, active or not.
    void setBaseInterval(double seconds) override;

    // The reasons of the system-state monitor, by their texts.
    bool pause(const std::string& reason) override;
    bool resumeIfPausedFor(const std::string& reason) override;
    std::vector<std::string> activeReasons() const override;

    bool isActive() const;

    // Calls `marker` on the coordinator's own context once the work queued there
    // before this call has run (idle checks and interval handler
    // calls; pause handler calls run on the system-state monitor's): a caller learns that what it
    // sent was handled, whatever came of it, without waiting a while.
    void afterQueuedWork(std::function<void()> marker) const;
    double baseInterval() const;
    double currentEffectiveInterval() const override;

    // Pacing as it stands at one moment, read without observing anything.
    struct Reading {
        double baseInterval = 0;
        double effectiveInterval = 0;
        PowerStateMonitor::PowerState power;
        ThermalStateMonitor::ThermalRecommendation thermal;
        std::optional<double> idleSeconds;  // absent when unknown
        bool fullScreenVideo = false;
        // The reasons this coordinator would pause for now, as the pause
        // handler names them, in the order of SystemStateMonitor's reasons.
        // Only those that can be seen at once count (full-screen video, a
        // critical thermal level, an idle user): lock and sleep are events,
        // which only a started coordinator follows.
        std::vector<std::string> pauseReasons;
    };
    // For `baseInterval`, which is not stored. Full-screen video is looked
    // for only with a window source or an X display ($DISPLAY).
    Reading currentReading(double baseInterval) const;

    PowerStateMonitor& powerStateMonitor();
    ThermalStateMonitor& thermalStateMonitor();
    SystemStateMonitor& systemStateMonitor();
    UserActivityMonitor& userActivityMonitor();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
