#include "kavio/capture/CaptureStartup.h"

#include "kavio/capture/CaptureError.h"
#include "kavio/capture/PermissionManager.h"
#include "kavio/common/Error.h"
#include "kavio/services/ExclusionManager.h"

namespace kavio {

std::vector<CaptureDisplay> prepareCaptureStart(ScreenCaptureSource& source, ExclusionManager& exclusions,
                                                bool allDisplays) {
    if (!PermissionManager::checkScreenRecordingPermission(source)) {
        PermissionManager::requestScreenRecordingPermission(source);
        throw CaptureError::permissionDenied();
    }
    if (!exclusions.loadExclusions())
        throw Error("com.kavio.ExclusionManager", 1,
                    "the exclusion rules could not be loaded: " + exclusions.loadError().value_or("unknown error"));
    std::vector<CaptureDisplay> displays;
    if (allDisplays) {
        displays = PermissionManager::getAvailableDisplays(source);
    } else if (auto main = PermissionManager::getMainDisplay(source)) {
        displays.push_back(*main);
    }
    if (displays.empty()) throw CaptureError::noDisplayFound();
    return displays;
}

}  // namespace kavio
