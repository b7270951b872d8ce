#include "kavio/apps/DesktopAccessibility.h"

#include <chrono>

#include "drivers/atspi/AccessibilityBus.h"

namespace kavio {

DesktopAccessibility::Status DesktopAccessibility::status() {
    auto s = platform::readAccessibilityStatus(std::chrono::seconds(1));
    return Status{s.busAvailable, s.isEnabled, s.screenReader, s.error};
}

void DesktopAccessibility::setEnabled(bool enabled) {
    platform::setAccessibilityEnabled(enabled, std::chrono::seconds(1));
}

}  // namespace kavio
