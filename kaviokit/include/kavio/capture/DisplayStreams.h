#pragma once
// The capture engine's display streams: one stream per display keeps
// replacing that display's latest-frame slot, and the engine samples the
// slots on its own timer. The engine owns one DisplayStreams and gives it
// its two serial queues: `engineQueue` (where entries are added and removed)
// and `sampleBufferQueue` (where frames arrive). `frameLock` guards every
// access to the map of DisplayCapture records.
//
// Thread-safety: every operation may be called from any thread. setupStream
// and stopStream wait for engineQueue (run inline when called on it) and for
// the stream to start or stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/capture/DisplayCapture.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/SerialQueue.h"

namespace kavio {

class DisplayStreams : public std::enable_shared_from_this<DisplayStreams> {
public:
    static std::shared_ptr<DisplayStreams> make(ScreenCaptureSource& source, SerialQueue& engineQueue,
                                                SerialQueue& sampleBufferQueue);

    // Starts the display's stream with the configuration's stream settings.
    // A display that already has a running stream is skipped with a message
    // (false).
    // Throws the source's error; the display's entry then stays. A stream
    // that stops on its own (monitor removed or resized) has its entry
    // removed (on engineQueue, asynchronously), so the display can be set up
    // again with its new geometry.
    bool setupStream(const CaptureDisplay& display, const CaptureConfiguration& configuration);
    // Stops the display's stream and then removes its entry (on engineQueue,
    // asynchronously), which releases the stream and its last frame.
    void stopStream(uint32_t displayId);
    // The frame handler's work: replaces the display's latest frame (a null
    // buffer: the latest still stands at `at`), or drops the buffer when the
    // display has no entry. `at` defaults to now.
    void updateLatestFrame(PixelBufferRef buffer, uint32_t displayId,
                           std::chrono::steady_clock::time_point at = {});

    // (display id, latest frame) of every entry that has one, in id order.
    std::vector<std::pair<uint32_t, PixelBufferRef>> latestFrames() const;

    // The same with the display and how current the picture is known to be.
    struct Picture {
        uint32_t displayId = 0;
        CaptureDisplay display;
        PixelBufferRef buffer;
        // The stream last told what the display shows at this time.
        std::chrono::steady_clock::time_point confirmedAt;
        // The stream tells when nothing changed (X11's idle samples): then a
        // picture confirmed after a moment shows the screen after it.
        bool reportsUnchanged = false;
    };
    std::vector<Picture> latestPictures() const;
    std::vector<uint32_t> displayIds() const;
    std::vector<CaptureDisplay> displays() const;
    size_t count() const;
    // Runs `f` with the records while holding frameLock.
    template <class F>
    auto withDisplayCaptures(F&& f) const {
        std::lock_guard lk(frameLock_);
        return f(displayCaptures_);
    }
    // Empties the map (on engineQueue, waiting for it).
    void removeAll();

    // Told, on the stream's thread, when a display's stream stopped on its
    // own (display removed or resized, X server gone). Set before streams
    // are set up.
    using StreamStoppedHandler = std::function<void(uint32_t displayId, const Error& error)>;
    void setStreamStoppedHandler(StreamStoppedHandler handler) { streamStopped_ = std::move(handler); }

private:
    DisplayStreams(ScreenCaptureSource& source, SerialQueue& engineQueue, SerialQueue& sampleBufferQueue);
    void removeStoppedStream(uint32_t displayId, const CaptureStream* stopped);

    ScreenCaptureSource& source_;
    SerialQueue& engineQueue_;
    SerialQueue& sampleBufferQueue_;
    mutable std::mutex frameLock_;
    std::map<uint32_t, DisplayCapture> displayCaptures_;
    StreamStoppedHandler streamStopped_;
};

}  // namespace kavio
