#pragma once
// Whether the machine runs on mains power or on battery, how full the
// battery is, and the capture interval that suits it. The supplies are read
// from sysfs (<root>/class/power_supply, root = KAVIO_SYSFS_ROOT or /sys),
// low-power mode from power-profiles-daemon on the system bus. While
// observing, udev's power_supply events (from udev's thread), and a slow
// re-read for batteries that send none (a timer), make the monitor read the
// state anew on its own serial context.
//
// Owned by the optimization coordinator (or a command). Thread-safe: its
// operations run one at a time; the change handler is called on the
// monitor's own serial context and must not block.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavio {

class PowerStateMonitor {
public:
    enum class PowerSource { ac, battery, unknown };
    // "AC Power", "Battery", "Unknown".
    static const char* text(PowerSource source);

    struct PowerState {
        PowerSource source = PowerSource::unknown;
        // Percent; present only on battery and only when the battery reports it.
        std::optional<int64_t> batteryLevel;
        bool isLowPowerMode = false;

        // Seconds: 2.0 on mains or unknown, 5.0 on battery, 10.0 below 20 %.
        double recommendedInterval() const;
        std::string description() const;
        bool operator==(const PowerState&) const = default;
    };

    struct Options {
        std::filesystem::path sysfsRoot;  // empty: KAVIO_SYSFS_ROOT or /sys
        // Supplies are read again this often while observing, since many
        // batteries send no event when their charge changes; 0 turns it off.
        std::chrono::milliseconds rereadInterval{60000};
        // Listen to udev's power_supply events.
        bool udevEvents = true;
    };

    using ChangeHandler = std::function<void(const PowerState&)>;

    PowerStateMonitor();
    explicit PowerStateMonitor(Options options);
    ~PowerStateMonitor();  // stops observing
    PowerStateMonitor(const PowerStateMonitor&) = delete;
    PowerStateMonitor& operator=(const PowerStateMonitor&) = delete;

    // Ignored while observing (the first handler stays). The handler is not
    // called at start.
    void startObserving(ChangeHandler handler);
    void stopObserving();
    bool isObserving() const;

    PowerState currentState() const;
    double recommendedCaptureInterval() const;

    // The state as the platform reports it now (supplies and low-power mode).
    PowerState readPowerState() const;

    // What a source of power events calls (udev's events do the same): the
    // monitor reads the state anew on its own context and reports a change
    // while observing. Callable from any thread; it holds the monitor
    // weakly, so it does nothing once the monitor is gone.
    std::function<void()> changeNotifier() const;

    // Calls `marker` on the monitor's own context once the work queued there
    // before this call has run (change notifications, timer ticks and
    // the handler calls they made): a caller learns that what it
    // sent was handled, whatever came of it, without waiting a while.
    void afterQueuedWork(std::function<void()> marker) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
