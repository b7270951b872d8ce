#include "kavio/capture/WindowInfoExtractor.h"

#include <vector>

#include "kavio/common/Log.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "WindowInfoExtractor");

// The window list the extractor reads: on-screen windows without desktop
// elements, front to back. A failure reads as an empty list.
std::vector<CaptureWindow> windowList(ScreenCaptureSource& source) {
    try {
        return source.shareableContent(true, true).windows;
    } catch (const std::exception& e) {
        kLog.error("Window list unavailable: %s", e.what());
        return {};
    }
}

bool qualifies(const CaptureWindow& w) {
    if (w.windowLayer != 0 || !w.owningApplication) return false;
    const auto& name = w.owningApplication->applicationName;
    if (name.empty() || WindowInfoExtractor::skippedOwnerNames().count(name)) return false;
    return w.frame.width > 50 && w.frame.height > 50;
}

WindowInfo infoFrom(const CaptureWindow& w) {
    const auto& app = *w.owningApplication;
    return WindowInfo(app.applicationName, w.title.value_or(""), app.applicationId, std::nullopt, app.processID);
}

}  // namespace

const std::set<std::string>& WindowInfoExtractor::skippedOwnerNames() {
    static const std::set<std::string> names = {"gnome-shell", "plasmashell", "Kavio", "KavioCaptureService",
                                                "kavio-capture-service"};
    return names;
}

std::optional<WindowInfo> WindowInfoExtractor::getFrontmostWindowInfo(ScreenCaptureSource& source) {
    std::optional<RunningApplication> frontmost;
    try {
        frontmost = source.frontmostApplication();
    } catch (const std::exception& e) {
        kLog.error("Frontmost application unavailable: %s", e.what());
    }
    return frontmostIn(windowList(source), frontmost, source);
}

std::optional<WindowInfo> WindowInfoExtractor::frontmostIn(const std::vector<CaptureWindow>& windows,
                                                           const std::optional<RunningApplication>& frontmost,
                                                           ScreenCaptureSource& source) {
    if (frontmost) {
        // Without _NET_WM_PID the process id is 0; then the active window itself stands for the application.
        for (const auto& w : windows)
            if (qualifies(w) && (frontmost->processID != 0 ? w.owningApplication->processID == frontmost->processID
                                                           : w.isActive))
                return infoFrom(w);
    }
    for (const auto& w : windows)
        if (qualifies(w) && w.owningApplication->processID != 0) return infoFrom(w);

    if (!frontmost) {
        kLog.debug("No frontmost application");
        return std::nullopt;
    }
    std::string name = frontmost->applicationName.empty() ? "Unknown" : frontmost->applicationName;
    return WindowInfo(name, focusedWindowTitle(frontmost->processID, source).value_or(""),
                      frontmost->applicationId, std::nullopt, frontmost->processID);
}

std::optional<std::string> WindowInfoExtractor::focusedWindowTitle(int32_t processID, ScreenCaptureSource& source) {
    try {
        if (auto t = source.focusedWindowTitle(processID)) return t;
    } catch (const std::exception& e) {
        kLog.error("Focused window unavailable: %s", e.what());
    }
    for (const auto& w : windowList(source))
        if (w.owningApplication && w.owningApplication->processID == processID && w.title && !w.title->empty())
            return w.title;
    return std::nullopt;
}

}  // namespace kavio
