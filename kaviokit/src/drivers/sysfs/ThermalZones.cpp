#include "drivers/sysfs/ThermalZones.h"

#include <algorithm>
#include <string>

#include "drivers/sysfs/Sysfs.h"

namespace kavio::platform {

namespace fs = std::filesystem;

namespace {

void lower(std::optional<double>& slot, double value) {
    if (!slot || value < *slot) slot = value;
}

}  // namespace

std::vector<ThermalZoneReading> readThermalZones(const fs::path& sysfsRoot) {
    std::vector<ThermalZoneReading> zones;
    for (const auto& dir : sysfs::listClass(sysfsRoot, "thermal")) {
        std::string name = dir.filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;  // cooling devices live here too
        auto temp = sysfs::readInteger(dir / "temp");
        if (!temp) continue;  // a sensor that fails to read says nothing
        ThermalZoneReading z;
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
        zones.push_back(std::move(z));
    }
    return zones;
}

}  // namespace kavio::platform
