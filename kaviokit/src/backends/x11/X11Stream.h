#pragma once
// A display stream on X11: a thread that wakes once per minimum frame
// interval, asks DAMAGE whether anything on its monitor changed (and, when
// the cursor is drawn, whether the pointer moved or changed shape), and
// then delivers either a complete frame grabbed through MIT-SHM or an idle
// sample without pixels. It has its own X connection, so its events are its
// own.

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"
#include "backends/x11/FrameGrabber.h"
#include "backends/x11/XcbConnection.h"

namespace kavio::x11 {

class X11Stream : public CaptureStream, public std::enable_shared_from_this<X11Stream> {
public:
    X11Stream(std::optional<std::string> displayName, CaptureDisplay display, StreamConfiguration configuration,
              std::weak_ptr<StreamDelegate> delegate);
    ~X11Stream() override;

    void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type, DeliveryQueue queue) override;
    void startCapture() override;
    void stopCapture() override;
    const CaptureDisplay& display() const override { return display_; }
    bool reportsUnchanged() const override { return true; }  // an idle sample every interval

    // Figures for tests and benchmarks.
    bool usesSharedMemory() const { return usesShm_; }
    bool usesDamage() const { return usesDamage_; }

private:
    struct Output {
        std::weak_ptr<StreamOutput> output;
        StreamOutputType type;
        DeliveryQueue queue;
    };

    void run();
    void deliver(const SampleBuffer& sample);
    void finish(const Error& error);
    void joinThread();
    // Re-reads the monitor after a RandR change; false when it cannot go on.
    bool followMonitor();

    const std::optional<std::string> displayName_;
    CaptureDisplay display_;
    const StreamConfiguration configuration_;
    const std::weak_ptr<StreamDelegate> delegate_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Output> outputs_;
    bool running_ = false;
    bool stopRequested_ = false;
    std::thread thread_;
    // Cleared on stop: deliveries still queued then do nothing.
    std::shared_ptr<std::atomic<bool>> live_;

    // Owned by the stream's thread while it runs.
    std::shared_ptr<XcbConnection> x_;
    std::unique_ptr<FrameGrabber> grabber_;
    uint32_t damage_ = 0;
    std::atomic<bool> usesShm_{false};
    std::atomic<bool> usesDamage_{false};
};

}  // namespace kavio::x11
