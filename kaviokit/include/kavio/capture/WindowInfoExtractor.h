#pragma once
// Reads which application and window are in front, from the window list
// (front to back) and the frontmost application.
//
// Stateless; callable from any thread.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowInfo.h"

namespace kavio {

class WindowInfoExtractor {
public:
    // Owner names that never count as the frontmost window.
    static const std::set<std::string>& skippedOwnerNames();

    // Absent (never an error) when nothing is in front or the display is gone.
    static std::optional<WindowInfo> getFrontmostWindowInfo(ScreenCaptureSource& source);

    // The same from a window list already read (on-screen windows without
    // desktop elements, front to back) and the frontmost application.
    static std::optional<WindowInfo> frontmostIn(const std::vector<CaptureWindow>& windows,
                                                 const std::optional<RunningApplication>& frontmost,
                                                 ScreenCaptureSource& source);

    // The focused window's title of a process, falling back to the first
    // titled window of that process in the window list.
    static std::optional<std::string> focusedWindowTitle(int32_t processID,
                                                         ScreenCaptureSource& source);
};

}  // namespace kavio
