#include "recorder/CaptureCycle.h"

#include "kavio/capture/CaptureLog.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Log.h"
#include "kavio/models/VisibleWindow.h"
#include "kavio/stores/FrameStore.h"
#include "recorder/SegmentWriters.h"
#include "recorder/TextBacklog.h"

namespace kavio {
namespace {

constexpr Logger kLog(kAppSubsystem, "ScreenCaptureEngine");

// The desktop's windows and the application in front, read once. A part
// that cannot be read is left empty: the window in front then comes from
// what could be read, as WindowInfoExtractor reads it.
struct DesktopWindows {
    std::vector<CaptureWindow> windows;
    bool listed = false;
    std::string listError;
    std::optional<RunningApplication> frontmost;

    static DesktopWindows read(ScreenCaptureSource& source) {
        DesktopWindows d;
        try {
            d.frontmost = source.frontmostApplication();
        } catch (const std::exception& e) {
            kLog.error("Frontmost application unavailable: %s", e.what());
        }
        try {
            d.windows = source.shareableContent(true, true).windows;
            d.listed = true;
        } catch (const std::exception& e) {
            d.listError = e.what();
            kLog.error("Window list unavailable: %s", e.what());
        }
        return d;
    }
};

}  // namespace

CaptureCycle::CaptureCycle(Parts parts, Listener listener, std::chrono::milliseconds storageFailureLimit)
    : parts_(parts), listener_(std::move(listener)), discovery_(parts.source), storageFailures_(storageFailureLimit) {}

void CaptureCycle::reset() {
    excluded_ = 0;
    unverified_ = 0;
    storageFailures_.reset();
    duplicates_.reset();
}

std::vector<VisibleWindow> CaptureCycle::visibleWindows(
    const std::vector<WindowDiscoveryService::CaptureWindow>& listed) const {
    std::vector<VisibleWindow> visible;
    for (const auto& w : listed) {
        VisibleWindow v;
        v.windowId = w.windowId;
        v.frame = VisibleWindow::WindowRect::from(w.frame.x, w.frame.y, w.frame.width, w.frame.height);
        v.appName = w.appName;
        v.applicationId = w.applicationId;
        v.windowTitle = w.title;
        v.isFrontmost = w.isFrontmost;
        visible.push_back(std::move(v));
    }
    return visible;
}

void CaptureCycle::run(const Pictures& pictures, Date captureTime) {
    const auto desktop = DesktopWindows::read(parts_.source);
    const auto window = WindowInfoExtractor::frontmostIn(desktop.windows, desktop.frontmost, parts_.source);

    std::optional<std::string> title;
    if (window) title = window->windowTitle;
    const std::string appName = window ? window->appName : std::string("Unknown");
    auto verdict =
        parts_.admission.check(window ? window->applicationId : std::nullopt, window ? window->processIdentifier : 0,
                               title);
    if (verdict.kind == WindowAdmission::Verdict::Kind::excluded) {
        if (++excluded_ % 10 == 1) kLog.info("Skipping capture (excluded): %s", appName.c_str());
        return;
    }
    if (verdict.kind == WindowAdmission::Verdict::Kind::unverified) {
        if (++unverified_ % 10 == 1)
            kLog.info("Skipping capture (unverified browser window): %s: %s", appName.c_str(), verdict.reason.c_str());
        return;
    }

    std::vector<VisibleWindow> visible;
    if (desktop.listed) visible = visibleWindows(discovery_.capturableIn(desktop.windows, desktop.frontmost));
    else kLog.error("Failed to get visible windows: %s", desktop.listError.c_str());
    const auto visibleJSON = Frame::encodeVisibleWindows(visible);
    // The window in front, for recognition to tell a window switch: its
    // id when the list has it, else its application's process.
    std::optional<std::string> frontWindow;
    for (const auto& v : visible)
        if (v.isFrontmost) {
            frontWindow = "window " + std::to_string(v.windowId);
            break;
        }
    if (!frontWindow && window)
        frontWindow = "process " + std::to_string(window->processIdentifier) + " " + window->appName;

    std::optional<std::string> rowApp, rowTitle;
    if (window) {
        rowApp = window->appName;
        if (!window->windowTitle.empty()) rowTitle = window->windowTitle;
    }
    for (const auto& [displayId, picture] : pictures) {
        const PixelBuffer& buffer = *picture;
        auto encoder = parts_.writers.of(displayId);
        if (!encoder) {
            kLog.info("No video encoder for display %u", displayId);
            continue;
        }
        VideoEncoder::AppendedFrame appended;
        try {
            appended = encoder->append(buffer, captureTime);
        } catch (const std::exception& e) {
            kLog.error("Video encoding failed for display %u: %s", displayId, e.what());
            lost(std::string("video: ") + e.what());
            continue;
        }
        // Every picture goes into the video; only new ones get a row.
        if (!duplicates_.shouldCapture(buffer, displayId)) continue;

        Frame frame = Frame::make(makeUUID(), appended.chunkId, appended.offsetMs, captureTime, rowApp, rowTitle,
                                  verdict.url, displayId, buffer.width(), buffer.height(), std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, false, visibleJSON);
        try {
            parts_.frames.insertAwaitingText(frame);
        } catch (const std::exception& e) {
            kLog.error("Frame storage failed for display %u: %s", displayId, e.what());
            lost(std::string("database: ") + e.what());
            if (listener_.rowFailed) listener_.rowFailed(e.what());
            continue;
        }
        storageFailures_.stored();
        // A copy: the stream's few buffers must go back to it at once.
        // What changed since the picture recognised before, where the
        // stream can tell, goes with it (the history, not the buffer).
        parts_.backlog.submit(frame.id, displayId, Image::fromPixelBuffer(buffer), frontWindow,
                              {buffer.serial(), buffer.changeHistory()});
        if (listener_.stored) listener_.stored(frame);
    }
}

void CaptureCycle::lost(const std::string& why) {
    if (auto stop = storageFailures_.failed(why))
        if (listener_.mustStop) listener_.mustStop(*stop);
}

}  // namespace kavio
