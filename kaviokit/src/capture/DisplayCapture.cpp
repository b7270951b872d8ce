#include "kavio/capture/DisplayCapture.h"

#include "kavio/capture/CaptureLog.h"
#include "kavio/capture/CaptureSourceError.h"

namespace kavio {

constexpr Logger kCaptureStreamDelegateLog(kKitSubsystem, "CaptureStreamDelegate");
constexpr Logger kCaptureStreamOutputLog(kKitSubsystem, "CaptureStreamOutput");

CaptureStreamOutput::CaptureStreamOutput(uint32_t displayId, FrameHandler frameHandler)
    : frameHandler_(std::move(frameHandler)), displayId_(displayId) {
    kCaptureStreamOutputLog.info("Created output handler for display " + std::to_string(displayId_));
}

CaptureStreamOutput::~CaptureStreamOutput() {
    const auto frames = frameCount_.load();
    kCaptureStreamOutputLog.info("Deallocated output handler for display " + std::to_string(displayId_) +
              " after " + std::to_string(frames) + " frames");
}

void CaptureStreamOutput::stream(CaptureStream&, const SampleBuffer& sample, StreamOutputType type) {
    captureLog().debug("stream callback received, type=%d", static_cast<int>(type));
    if (type != StreamOutputType::screen) return;
    // Idle samples say the picture still stands; blank, suspended, started
    // and stopped ones bring no picture.
    if (sample.frameStatus && *sample.frameStatus == static_cast<int>(FrameStatus::idle)) {
        if (frameHandler_) frameHandler_(nullptr, sample.presentationTime);
        return;
    }
    if (sample.frameStatus && *sample.frameStatus != static_cast<int>(FrameStatus::complete)) return;
    if (!sample.imageBuffer) {
        kCaptureStreamOutputLog.info("Display " + std::to_string(displayId_) +
                  ": Failed to get image buffer from sample buffer");
        return;
    }
    const int64_t count = ++frameCount_;
    if (count < 4 || count % 10 == 0) {
        const int w = sample.imageBuffer->width(), h = sample.imageBuffer->height();
        kCaptureStreamOutputLog.debug("Display " + std::to_string(displayId_) + ": Received frame #" +
                  std::to_string(count) + " (" + std::to_string(w) + "x" + std::to_string(h) + ")");
    }
    if (frameHandler_) frameHandler_(sample.imageBuffer, sample.presentationTime);
}

void CaptureStreamDelegate::stream(CaptureStream& stopped, const Error& error) {
    const std::string id = std::to_string(displayId_);
    kCaptureStreamDelegateLog.info("Stream for display " + id + " stopped with error: " + error.what());
    kCaptureStreamDelegateLog.info("Error domain: " + error.domain() + ", code: " + std::to_string(error.code()));
    if (onStop_) onStop_(stopped, error);
}

}  // namespace kavio
