#pragma once
// How long the user has been away from keyboard and pointer. On X11 the
// XScreenSaver extension's "milliseconds since the last input" answers it.
// Without an X display the idle time is unknown: the user counts as active
// (idle time 0), which never stops capture, and the monitor says so once.
//
// Thread-safe; each question is one X round trip.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kavio {

class UserActivityMonitor {
public:
    // Where the time since the last input comes from.
    class IdleTimeSource {
    public:
        virtual ~IdleTimeSource() = default;
        // Absent when it cannot be known (no display, server gone).
        virtual std::optional<std::chrono::milliseconds> idleTime() = 0;
    };

    static constexpr double defaultIdleThreshold = 60.0;

    // `source` absent: the X server on $DISPLAY.
    explicit UserActivityMonitor(double idleThreshold = defaultIdleThreshold,
                                 std::shared_ptr<IdleTimeSource> source = nullptr);

    double idleThreshold() const { return idleThreshold_; }
    // Seconds since the last input; 0 when unknown.
    double currentIdleTime() const;
    // Seconds since the last input, when known.
    std::optional<double> knownIdleTime() const;
    // More than idleThreshold seconds without input.
    bool isUserIdle() const;

private:
    double idleThreshold_;
    std::shared_ptr<IdleTimeSource> source_;
};

// The XScreenSaver extension of an X server (`display` absent: $DISPLAY,
// read at each connection). Connects lazily and again after the server
// went away; the first failure is printed once.
std::shared_ptr<UserActivityMonitor::IdleTimeSource> makeX11IdleTimeSource(
    std::optional<std::string> display = std::nullopt);

}  // namespace kavio
