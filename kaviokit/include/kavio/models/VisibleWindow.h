#pragma once
// One window that was on screen when a frame was taken; a frame keeps the
// list as JSON text in its visibleWindows column.

#include <cstdint>
#include <optional>
#include <string>

namespace kavio {

struct VisibleWindow {
    struct WindowRect {
        double x = 0, y = 0, width = 0, height = 0;
        // From a platform rectangle that may have a negative extent: the
        // origin is kept, the extent is reported as the platform does (positive).
        static WindowRect from(double x, double y, double width, double height);
        bool operator==(const WindowRect&) const = default;
    };

    uint32_t windowId = 0;
    WindowRect frame;
    std::string appName;
    std::optional<std::string> applicationId;
    std::string windowTitle;
    bool isFrontmost = false;

    bool operator==(const VisibleWindow&) const = default;
};

}  // namespace kavio
