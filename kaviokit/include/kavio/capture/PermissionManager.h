#pragma once
// The screen-recording permission and the list of capturable displays. X11
// asks for no permission: the checks report true and opening the settings
// does nothing; verifying means the display can be reached.
//
// Stateless; callable from any thread. Nothing here fails to its caller.

#include <optional>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio {

class PermissionManager {
public:
    static bool checkScreenRecordingPermission(ScreenCaptureSource& source);
    static bool requestScreenRecordingPermission(ScreenCaptureSource& source);
    static void openSystemPreferences();
    // True when the source lists its content (even without a display).
    static bool verifyScreenRecordingPermission(ScreenCaptureSource& source);
    static bool ensureScreenRecordingPermission(ScreenCaptureSource& source);
    // The source's displays in its order; empty (with a message) on failure.
    static std::vector<CaptureDisplay> getAvailableDisplays(ScreenCaptureSource& source);
    // The display carrying the main display id, else the first one.
    static std::optional<CaptureDisplay> getMainDisplay(ScreenCaptureSource& source);
};

}  // namespace kavio
