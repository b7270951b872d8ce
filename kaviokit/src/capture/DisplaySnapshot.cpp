#include "kavio/capture/DisplaySnapshot.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "kavio/capture/DisplayCapture.h"

namespace kavio {
namespace {

// Where the stream's thread leaves the first frame, or why it stopped.
struct FirstFrame {
    std::mutex mutex;
    std::condition_variable changed;
    PixelBufferRef frame;
    std::optional<std::string> stopReason;
};

}  // namespace

Image takeDisplaySnapshot(ScreenCaptureSource& source, const CaptureDisplay& display,
                          const CaptureConfiguration& configuration, std::chrono::seconds timeout) {
    const uint32_t id = display.displayID;
    auto first = std::make_shared<FirstFrame>();
    auto output = std::make_shared<CaptureStreamOutput>(id, [first](PixelBufferRef buffer, auto) {
        if (!buffer) return;  // nothing new yet
        std::lock_guard lk(first->mutex);
        if (first->frame) return;
        first->frame = std::move(buffer);
        first->changed.notify_all();
    });
    auto delegate = std::make_shared<CaptureStreamDelegate>(id, [first](CaptureStream&, const Error& error) {
        std::lock_guard lk(first->mutex);
        first->stopReason = error.what();
        first->changed.notify_all();
    });

    auto stream = source.makeStream(display, configuration.makeStreamConfiguration(display), delegate);
    // The stream's one thread delivers its samples in order; nothing else
    // needs them, so they are handled right there.
    stream->addStreamOutput(output, StreamOutputType::screen, [](std::function<void()> task) { task(); });
    stream->startCapture();

    PixelBufferRef frame;
    std::optional<std::string> stopReason;
    {
        std::unique_lock lk(first->mutex);
        first->changed.wait_for(lk, timeout, [&] { return first->frame || first->stopReason; });
        frame = first->frame;
        stopReason = first->stopReason;
    }
    try {
        stream->stopCapture();
    } catch (const std::exception&) {
        // It stopped on its own meanwhile; the frame, if any, stands.
    }

    if (frame) return Image::fromPixelBuffer(*frame);
    if (stopReason)
        throw std::runtime_error("no complete frame from display " + std::to_string(id) + ": " + *stopReason);
    throw std::runtime_error("no complete frame from display " + std::to_string(id) + " within " +
                             std::to_string(timeout.count()) + " s");
}

}  // namespace kavio
