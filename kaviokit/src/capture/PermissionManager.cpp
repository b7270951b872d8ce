#include "kavio/capture/PermissionManager.h"

#include "kavio/common/Log.h"

namespace kavio {

constexpr Logger kLog(kKitSubsystem, "PermissionManager");

bool PermissionManager::checkScreenRecordingPermission(ScreenCaptureSource& source) {
    return source.preflightScreenCaptureAccess();
}

bool PermissionManager::requestScreenRecordingPermission(ScreenCaptureSource& source) {
    return source.requestScreenCaptureAccess();
}

void PermissionManager::openSystemPreferences() {
    // No settings pane grants screen recording on X11.
}

bool PermissionManager::verifyScreenRecordingPermission(ScreenCaptureSource& source) {
    try {
        source.shareableContent(false, true);
        return true;
    } catch (const std::exception& e) {
        kLog.info(std::string("Screen recording verification failed: ") + e.what());
        return false;
    }
}

bool PermissionManager::ensureScreenRecordingPermission(ScreenCaptureSource& source) {
    if (!checkScreenRecordingPermission(source)) requestScreenRecordingPermission(source);
    return verifyScreenRecordingPermission(source);
}

std::vector<CaptureDisplay> PermissionManager::getAvailableDisplays(ScreenCaptureSource& source) {
    try {
        return source.shareableContent(false, true).displays;
    } catch (const std::exception& e) {
        kLog.info(std::string("Failed to get displays: ") + e.what());
        return {};
    }
}

std::optional<CaptureDisplay> PermissionManager::getMainDisplay(ScreenCaptureSource& source) {
    auto displays = getAvailableDisplays(source);
    if (displays.empty()) return std::nullopt;
    std::optional<uint32_t> mainId;
    try {
        mainId = source.mainDisplayID();
    } catch (const std::exception&) {
        // The list was just read; fall back to its first display.
    }
    if (mainId)
        for (const auto& d : displays)
            if (d.displayID == *mainId) return d;
    return displays.front();
}

}  // namespace kavio
