#pragma once
// The per-display pieces of the capture engine's streams: the record kept
// for each captured display, the output that receives a stream's frames and
// the delegate that hears when a stream stops on its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kavio/common/PixelBuffer.h"
#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

// Receives a display stream's samples on the engine's sample-buffer queue
// and hands every complete frame to its frame handler. A sample without
// new pixels (idle: nothing changed) goes to the frame handler without a
// buffer: it tells that the latest picture still stands at its time.
class CaptureStreamOutput : public StreamOutput {
public:
    using FrameHandler = std::function<void(PixelBufferRef, std::chrono::steady_clock::time_point at)>;

    CaptureStreamOutput(uint32_t displayId, FrameHandler frameHandler);
    ~CaptureStreamOutput() override;
    CaptureStreamOutput(const CaptureStreamOutput&) = delete;
    CaptureStreamOutput& operator=(const CaptureStreamOutput&) = delete;

    // Called by the stream on the delivery queue (serial).
    void stream(CaptureStream& stream, const SampleBuffer& sample, StreamOutputType type) override;

    uint32_t displayId() const { return displayId_; }
    int64_t frameCount() const { return frameCount_.load(); }

private:
    FrameHandler frameHandler_;
    // Written on the serial delivery queue only; atomic so others may read it.
    std::atomic<int64_t> frameCount_{0};
    uint32_t displayId_;
};

// Reports a stream that stopped on its own (its monitor went away or
// changed size) and hands the stopped stream to its stop handler: the
// engine's streams then drop the display's entry, so that the display can
// be set up again, with its new geometry. Nothing restarts the stream here.
class CaptureStreamDelegate : public StreamDelegate {
public:
    // Called on the stream's thread, after the report; must only hand the work on.
    using StopHandler = std::function<void(CaptureStream& stopped, const Error& error)>;

    explicit CaptureStreamDelegate(uint32_t displayId, StopHandler onStop = nullptr)
        : displayId_(displayId), onStop_(std::move(onStop)) {}
    CaptureStreamDelegate(const CaptureStreamDelegate&) = delete;
    CaptureStreamDelegate& operator=(const CaptureStreamDelegate&) = delete;

    void stream(CaptureStream& stream, const Error& error) override;
    uint32_t displayId() const { return displayId_; }

private:
    uint32_t displayId_;
    StopHandler onStop_;
};

// One captured display. Owns its stream, output and delegate: dropping the
// record releases them and the last frame.
struct DisplayCapture {
    CaptureDisplay display;
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<CaptureStreamOutput> streamOutput;
    std::shared_ptr<CaptureStreamDelegate> streamDelegate;
    PixelBufferRef latestFrameBuffer;
    // When the stream last said what the display shows (a new picture, or
    // none: the same one still); whether it says so every interval
    // (CaptureStream::reportsUnchanged).
    std::chrono::steady_clock::time_point confirmedAt{};
    bool reportsUnchanged = false;
};

}  // namespace kavio
