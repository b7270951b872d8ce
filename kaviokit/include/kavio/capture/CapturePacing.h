#pragma once
// What a capture engine asks about pacing: the effective interval and its
// changes, and the set of reasons to stand still (the engine adds the
// user's own and a full disk). The optimization coordinator is the real
// one; the engine receives it from whoever builds the engine.
//
// Thread-safe. The handlers are called on the pacing's own serial context
// and must be quick.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>


namespace kavio {

class CapturePacing {
public:
    using IntervalChangeHandler = std::function<void(double seconds)>;
    // paused, and the reason's text with a pause; no text with a resume.
    using PauseChangeHandler = std::function<void(bool paused, std::optional<std::string> reason)>;

    // Reason texts the engine itself adds.
    static constexpr const char* userReason = "user";
    static constexpr const char* lowDiskSpaceReason = "lowDiskSpace";

    virtual ~CapturePacing() = default;

    virtual void start(double baseInterval, IntervalChangeHandler onIntervalChange,
                       PauseChangeHandler onPauseChange) = 0;
    virtual void stop() = 0;
    virtual void setBaseInterval(double seconds) = 0;
    virtual double currentEffectiveInterval() const = 0;

    // Adds or clears one reason by its text; capture runs again only when
    // the last reason is cleared. Unknown texts are refused (false).
    virtual bool pause(const std::string& reason) = 0;
    virtual bool resumeIfPausedFor(const std::string& reason) = 0;
    virtual std::vector<std::string> activeReasons() const = 0;
};

}  // namespace kavio
