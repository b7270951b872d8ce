#pragma once
// Thermal zones and trip points from <root>/class/thermal.

#include <filesystem>
#include <vector>

#include "kavio/capture/ThermalStateMonitor.h"

namespace kavio::platform {

// Zones whose temperature can be read, in name order, each with its level.
// Trip points at or below 0 °C are ignored (drivers use them for "unset").
std::vector<ThermalZone> readThermalZones(const std::filesystem::path& sysfsRoot);
// The level of a zone from its temperature and trip points.
ThermalState zoneLevel(const ThermalZone& zone);
// The hottest level of the zones; `unknown` when there are none.
ThermalState machineLevel(const std::vector<ThermalZone>& zones);

}  // namespace kavio::platform
