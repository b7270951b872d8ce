#include "platform/sysfs/ThermalZones.h"

#include <algorithm>
#include <string>

#include "platform/sysfs/Sysfs.h"

namespace kavio::platform {

namespace fs = std::filesystem;

namespace {

constexpr double kFairBand = 15.0;      // below the passive trip
constexpr double kCriticalBand = 5.0;   // below the critical trip

int rank(ThermalState s) {
    switch (s) {
        case ThermalState::unknown: return -1;
        case ThermalState::nominal: return 0;
        case ThermalState::fair: return 1;
        case ThermalState::serious: return 2;
        case ThermalState::critical: return 3;
    }
    return -1;
}

void lower(std::optional<double>& slot, double value) {
    if (!slot || value < *slot) slot = value;
}

}  // namespace

ThermalState zoneLevel(const ThermalZone& z) {
    if (z.criticalTrip && z.temperature >= *z.criticalTrip - kCriticalBand) return ThermalState::critical;
    std::optional<double> serious;
    if (z.passiveTrip) lower(serious, *z.passiveTrip);
    if (z.hotTrip) lower(serious, *z.hotTrip);
    if (serious && z.temperature >= *serious) return ThermalState::serious;
    if (serious && z.temperature >= *serious - kFairBand) return ThermalState::fair;
    return ThermalState::nominal;
}

std::vector<ThermalZone> readThermalZones(const fs::path& sysfsRoot) {
    std::vector<ThermalZone> zones;
    for (const auto& dir : sysfs::listClass(sysfsRoot, "thermal")) {
        std::string name = dir.filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;  // cooling devices live here too
        auto temp = sysfs::readInteger(dir / "temp");
        if (!temp) continue;  // a sensor that fails to read says nothing
        ThermalZone z;
        z.name = name;
        z.type = sysfs::readAttribute(dir / "type").value_or("");
        z.temperature = static_cast<double>(*temp) / 1000.0;
        for (int k = 0;; ++k) {
            std::string base = "trip_point_" + std::to_string(k);
            auto type = sysfs::readAttribute(dir / (base + "_type"));
            if (!type) break;
            auto t = sysfs::readInteger(dir / (base + "_temp"));
            if (!t || *t <= 0) continue;
            double c = static_cast<double>(*t) / 1000.0;
            if (*type == "passive") lower(z.passiveTrip, c);
            else if (*type == "hot") lower(z.hotTrip, c);
            else if (*type == "critical") lower(z.criticalTrip, c);
        }
        z.level = zoneLevel(z);
        zones.push_back(std::move(z));
    }
    return zones;
}

ThermalState machineLevel(const std::vector<ThermalZone>& zones) {
    ThermalState level = ThermalState::unknown;
    for (const auto& z : zones)
        if (rank(z.level) > rank(level)) level = z.level;
    return level;
}

}  // namespace kavio::platform
