#pragma once
// How long the user has been away from keyboard and pointer, as the
// screen-capture source reads it (on X11 the XScreenSaver extension's
// "milliseconds since the last input"), so the connection that captures
// the screen answers this too. When the idle time is unknown (no display)
// the user counts as active (idle time 0), which never stops capture, and
// the monitor says so once.
//
// Thread-safe; each question is one question to the source.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kavio {

class ScreenCaptureSource;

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

    // `source` absent: the idle time is never known (the user counts as active).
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

// The idle time as `source` reads it. The first time it is unknown, why is
// logged once.
std::shared_ptr<UserActivityMonitor::IdleTimeSource> makeIdleTimeSource(std::shared_ptr<ScreenCaptureSource> source);

}  // namespace kavio
