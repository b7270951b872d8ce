#pragma once
// What the capture engine asks about pacing: the effective interval and its
// changes, the set of reasons to stand still (the engine adds the user's
// own and a full disk), and whether a display's picture is new. The
// optimization coordinator is the real one; the engine receives it from
// whoever builds the engine.
//
// Thread-safe. The handlers are called on the pacing's own serial context
// and must be quick.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/FrameDeduplicator.h"
#include "kavio/common/PixelBuffer.h"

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

    // True: the picture differs enough from the display's previous one.
    virtual bool shouldCaptureFrame(const PixelBuffer& pixelBuffer, uint32_t displayId) = 0;
    virtual FrameDeduplicator::Statistics deduplicationStats() const = 0;
};

}  // namespace kavio
