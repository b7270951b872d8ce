#pragma once
// The power source and battery level as /sys/class/power_supply tells them.

#include <filesystem>

#include "kavio/capture/PowerStateMonitor.h"

namespace kavio::platform {

// Source and level; isLowPowerMode is left false (it comes from the bus).
//
// Supplies of peripherals (scope "Device": mice, keyboards, headsets) and
// batteries marked not present are ignored. The first system battery (or
// UPS), in name order, decides: the machine is on battery when it has mains
// or USB adapters and none of them is online, or, without adapters, when
// the battery says "Discharging"; otherwise it is on mains. Without a
// battery, an online adapter means mains, anything else unknown. The level
// is the battery's "capacity" when that is a whole number.
PowerStateMonitor::PowerState readPowerSupplies(const std::filesystem::path& sysfsRoot);

}  // namespace kavio::platform
