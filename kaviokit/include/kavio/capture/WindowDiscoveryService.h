#pragma once
// Lists the windows worth a screenshot: ordinary on-screen application
// windows of at least 100 x 100, without Kavio's own and the desktop's
// chrome, the frontmost application's first, at most 20.
//
// Thread-safe: operations run one at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

class WindowDiscoveryService {
public:
    struct CaptureWindow {
        kavio::CaptureWindow scWindow;
        uint32_t windowId = 0;
        CaptureRect frame;
        std::string title;
        std::string appName;
        std::optional<std::string> applicationId;
        int32_t processId = 0;
        bool isFrontmost = false;
    };

    static const std::set<std::string>& excludedApplicationIds();
    static const std::set<std::string>& excludedAppNames();
    static constexpr int minimumWindowWidth = 100;
    static constexpr int minimumWindowHeight = 100;
    static constexpr size_t maxWindowsPerCycle = 20;

    // The file managers' identifiers, in lower case: the desktop-entry ids
    // and window classes of the common ones (Files, Dolphin, Thunar, Nemo,
    // Caja, PCManFM).
    static const std::set<std::string>& fileManagerApplicationIds();

    struct Options {
        // Leaves out every window of a file manager, not only the desktop
        // (the capture service's list: folders are not history it keeps).
        bool leaveOutFileManagers = false;
    };

    explicit WindowDiscoveryService(ScreenCaptureSource& source);
    WindowDiscoveryService(ScreenCaptureSource& source, Options options);

    // Throws the source's error when the window list cannot be read.
    std::vector<CaptureWindow> getCapturableWindows();
    // The same from a window list already read (front to back) and the
    // frontmost application.
    std::vector<CaptureWindow> capturableIn(const std::vector<kavio::CaptureWindow>& windows,
                                            const std::optional<RunningApplication>& frontmost) const;

private:
    ScreenCaptureSource& source_;
    const Options options_;
    std::mutex mutex_;
};

}  // namespace kavio
