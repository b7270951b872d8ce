#include "kavio/capture/WindowDiscoveryService.h"

#include <algorithm>
#include <cctype>

#include "kavio/common/Log.h"

namespace kavio {

const std::set<std::string>& WindowDiscoveryService::excludedApplicationIds() {
    // The desktop's own shell and Kavio's own windows.
    static const std::set<std::string> ids = {"org.gnome.Shell", "gnome-shell",       "org.kde.plasmashell",
                                              "plasmashell",     "com.kavio.Kavio",   "com.kavio.CaptureService",
                                              "kavio",           "kavio-capture-service"};
    return ids;
}

const std::set<std::string>& WindowDiscoveryService::excludedAppNames() {
    static const std::set<std::string> names = {"gnome-shell", "plasmashell", "Kavio", "KavioCaptureService",
                                                "kavio-capture-service"};
    return names;
}

const std::set<std::string>& WindowDiscoveryService::fileManagerApplicationIds() {
    static const std::set<std::string> ids = {
        "org.gnome.nautilus", "nautilus",  "org.kde.dolphin", "dolphin",
        "thunar",           "org.xfce.thunar",    "nemo",      "caja",            "org.mate.caja",
        "pcmanfm",          "pcmanfm-qt",         "org.kde.konqueror"};
    return ids;
}

namespace {

constexpr Logger kLog(kKitSubsystem, "WindowDiscoveryService");

bool isFileManager(const std::string& appId) {
    std::string lower = appId;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return WindowDiscoveryService::fileManagerApplicationIds().count(lower) > 0;
}

}  // namespace

WindowDiscoveryService::WindowDiscoveryService(ScreenCaptureSource& source) : WindowDiscoveryService(source, {}) {}
WindowDiscoveryService::WindowDiscoveryService(ScreenCaptureSource& source, Options options)
    : source_(source), options_(std::move(options)) {}

std::vector<WindowDiscoveryService::CaptureWindow> WindowDiscoveryService::getCapturableWindows() {
    std::lock_guard lk(mutex_);
    auto content = source_.shareableContent(true, true);
    return capturableIn(content.windows, source_.frontmostApplication());
}

std::vector<WindowDiscoveryService::CaptureWindow> WindowDiscoveryService::capturableIn(
    const std::vector<kavio::CaptureWindow>& windows, const std::optional<RunningApplication>& frontmost) const {
    std::optional<int32_t> frontmostPid;
    if (frontmost) frontmostPid = frontmost->processID;

    std::vector<CaptureWindow> result;
    for (const auto& w : windows) {
        if (w.windowLayer != 0 || !w.isOnScreen) continue;
        // A size the source cannot tell (0x0: Wayland's foreign-toplevel
        // protocol gives none) is no reason to leave a window out.
        const bool sizeUnknown = w.frame.width == 0 && w.frame.height == 0;
        if (!sizeUnknown && (w.frame.width < minimumWindowWidth || w.frame.height < minimumWindowHeight)) continue;
        const auto* app = w.owningApplication ? &*w.owningApplication : nullptr;
        std::optional<std::string> appId = app ? app->applicationId : std::nullopt;
        if (appId && excludedApplicationIds().count(*appId)) continue;
        if (appId && options_.leaveOutFileManagers && isFileManager(*appId)) continue;
        // A file manager's untitled windows draw the desktop's icons.
        if (appId && isFileManager(*appId) && (!w.title || w.title->empty())) continue;
        std::string appName = app && !app->applicationName.empty() ? app->applicationName : "Unknown";
        if (excludedAppNames().count(appName)) continue;

        CaptureWindow cw;
        cw.scWindow = w;
        cw.windowId = w.windowID;
        cw.frame = w.frame;
        cw.title = w.title.value_or("");
        cw.appName = appName;
        cw.applicationId = appId;
        cw.processId = app ? app->processID : 0;
        // A window without _NET_WM_PID has process id 0, which must not make
        // every such window frontmost; then only the active window is.
        cw.isFrontmost = frontmostPid && app && (*frontmostPid != 0 ? *frontmostPid == app->processID : w.isActive);
        result.push_back(std::move(cw));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const CaptureWindow& a, const CaptureWindow& b) { return a.isFrontmost && !b.isFrontmost; });
    if (result.size() > maxWindowsPerCycle) {
        kLog.debug("Limiting from %zu to %zu windows", result.size(), maxWindowsPerCycle);
        result.resize(maxWindowsPerCycle);
    }
    kLog.debug("Found %zu capturable windows", result.size());
    return result;
}

}  // namespace kavio
