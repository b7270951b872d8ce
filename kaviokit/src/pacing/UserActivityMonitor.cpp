/*
 * Decides whether the user is idle by comparing the idle time from a pluggable source, in seconds,
 * with a threshold. The adapter over a screen-capture source asks that source for the idle time;
 * the first time it gets no answer, it logs a one-off diagnosis of why. When no source is given, a
 * placeholder always answers unknown and says so once. An unknown idle time counts as zero, so the
 * user is treated as active.
 */
#include "kavio/pacing/UserActivityMonitor.h"

#include <atomic>
#include <cstdlib>

#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "UserActivityMonitor");

class CaptureSourceIdleTime : public UserActivityMonitor::IdleTimeSource {
public:
    explicit CaptureSourceIdleTime(std::shared_ptr<ScreenCaptureSource> source) : source_(std::move(source)) {}

    // reported_ makes the diagnosis run and log at most once per adapter. Later unknown answers
    // pass through silently.
    std::optional<std::chrono::milliseconds> idleTime() override {
        auto& source = *source_;
        auto idle = source.idleTime();
        if (!idle && !reported_.exchange(true))
            kLog.info("Idle time unknown (" + whyUnknown(source) +
                      "); the user counts as active");
        return idle;
    }

private:
    // Asked once, after the source answered nothing: what stands in the way.
    static std::string whyUnknown(ScreenCaptureSource& source) {
        const char* display = std::getenv("DISPLAY");
        const std::string name = display ? display : "";
        try {
            // Called only to see whether it throws. A displayUnavailable error is replaced by a
            // message built from DISPLAY, and any other error's own text is used.
            source.displays();
        } catch (const CaptureSourceError& e) {
            if (e.kind() != CaptureSourceError::Kind::displayUnavailable) return e.what();
            return name.empty() ? "DISPLAY is not set" : "cannot open display " + name;
        } catch (const std::exception& e) {
            return e.what();
        }
        return "the display gives no idle time";
    }

    const std::shared_ptr<ScreenCaptureSource> source_;
    std::atomic<bool> reported_{false};
};

// No source was given: the time is never known, which is said once.
class NoIdleTime : public UserActivityMonitor::IdleTimeSource {
public:
    std::optional<std::chrono::milliseconds> idleTime() override {
        if (!reported_.exchange(true)) kLog.info("Idle time unknown (no idle time source); the user counts as active");
        return std::nullopt;
    }

private:
    std::atomic<bool> reported_{false};
};

}  // namespace

std::shared_ptr<UserActivityMonitor::IdleTimeSource> makeIdleTimeSource(std::shared_ptr<ScreenCaptureSource> source) {
    return std::make_shared<CaptureSourceIdleTime>(std::move(source));
}

// A null source is replaced by NoIdleTime, so source_ is never null.
UserActivityMonitor::UserActivityMonitor(double idleThreshold, std::shared_ptr<IdleTimeSource> source)
    : idleThreshold_(idleThreshold), source_(source ? std::move(source) : std::make_shared<NoIdleTime>()) {}

std::optional<double> UserActivityMonitor::knownIdleTime() const {
    auto ms = source_->idleTime();
    if (!ms) return std::nullopt;
    // Example: 1500 ms becomes 1.5 seconds.
    return static_cast<double>(ms->count()) / 1000.0;
}

double UserActivityMonitor::currentIdleTime() const { return knownIdleTime().value_or(0.0); }

// The comparison is strict, so an idle time equal to the threshold still counts as active. An
// unknown time reads as 0, which is never idle for a non-negative threshold.
bool UserActivityMonitor::isUserIdle() const { return currentIdleTime() > idleThreshold_; }

}  // namespace kavio
