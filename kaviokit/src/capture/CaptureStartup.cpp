#include "kavio/capture/CaptureStartup.h"

#include "kavio/capture/CaptureError.h"
#include "kavio/capture/DisplayList.h"
#include "kavio/common/Error.h"
#include "kavio/services/ExclusionManager.h"

namespace kavio {

std::vector<CaptureDisplay> prepareCaptureStart(ScreenCaptureSource& source, ExclusionManager& exclusions,
                                                bool allDisplays) {
    if (!exclusions.loadExclusions())
        throw Error("com.kavio.ExclusionManager", 1,
                    "the exclusion rules could not be loaded: " + exclusions.loadError().value_or("unknown error"));
    std::vector<CaptureDisplay> displays;
    if (allDisplays) {
        displays = DisplayList::available(source);
    } else if (auto main = DisplayList::main(source)) {
        displays.push_back(*main);
    }
    if (displays.empty()) throw CaptureError::noDisplayFound();
    return displays;
}

}  // namespace kavio
