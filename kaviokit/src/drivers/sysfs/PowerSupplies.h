#pragma once
// The power source and battery level as /sys/class/power_supply tells them.

#include <filesystem>

#include <cstdint>
#include <optional>

namespace kavio::platform {

struct PowerSupplyReading {
    enum class Source { mains, battery, unknown };
    Source source = Source::unknown;
    // Percent; present only on battery and only when the battery reports it.
    std::optional<int64_t> batteryLevel;
};

//
// Supplies of peripherals (scope "Device": mice, keyboards, headsets) and
// batteries marked not present are ignored. The first system battery (or
// UPS), in name order, decides: the machine is on battery when it has mains
// or USB adapters and none of them is online, or, without adapters, when
// the battery says "Discharging"; otherwise it is on mains. Without a
// battery, an online adapter means mains, anything else unknown. The level
// is the battery's "capacity" when that is a whole number.
PowerSupplyReading readPowerSupplies(const std::filesystem::path& sysfsRoot);

}  // namespace kavio::platform
