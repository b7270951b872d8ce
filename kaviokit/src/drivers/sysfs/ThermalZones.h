#pragma once
// Thermal zones and trip points from <root>/class/thermal.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavio::platform {

// One zone as read, temperatures in degrees Celsius.
struct ThermalZoneReading {
    std::string name;  // e.g. "thermal_zone0"
    std::string type;  // e.g. "x86_pkg_temp", "acpitz"
    double temperature = 0;
    // The lowest trip point of each kind; trip points at or below 0 °C are
    // ignored (drivers use them for "unset").
    std::optional<double> passiveTrip;
    std::optional<double> hotTrip;
    std::optional<double> criticalTrip;
};

// Zones whose temperature can be read, in name order.
std::vector<ThermalZoneReading> readThermalZones(const std::filesystem::path& sysfsRoot);

}  // namespace kavio::platform
