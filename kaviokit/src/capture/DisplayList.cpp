#include "kavio/capture/DisplayList.h"

#include "kavio/common/Log.h"

namespace kavio {

constexpr Logger kLog(kKitSubsystem, "DisplayList");

std::vector<CaptureDisplay> DisplayList::available(ScreenCaptureSource& source) {
    try {
        return source.shareableContent(false, true).displays;
    } catch (const std::exception& e) {
        kLog.info(std::string("Failed to get displays: ") + e.what());
        return {};
    }
}

std::optional<CaptureDisplay> DisplayList::main(ScreenCaptureSource& source) {
    auto displays = available(source);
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
