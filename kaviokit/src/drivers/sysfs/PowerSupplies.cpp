#include "drivers/sysfs/PowerSupplies.h"

#include <optional>
#include <string>
#include <vector>

#include "drivers/sysfs/Sysfs.h"

namespace kavio::platform {

namespace fs = std::filesystem;
using PowerSource = PowerSupplyReading::Source;

PowerSupplyReading readPowerSupplies(const fs::path& sysfsRoot) {
    std::vector<fs::path> batteries;
    bool anyAdapter = false;
    bool adapterOnline = false;
    for (const auto& supply : sysfs::listClass(sysfsRoot, "power_supply")) {
        auto type = sysfs::readAttribute(supply / "type");
        if (!type) continue;  // a supply without a type tells nothing
        if (sysfs::readAttribute(supply / "scope").value_or("") == "Device") continue;
        if (*type == "Battery" || *type == "UPS") {
            if (sysfs::readInteger(supply / "present").value_or(1) == 0) continue;
            batteries.push_back(supply);
        } else {
            // Mains, USB, USB_PD, Wireless...: anything that feeds the machine.
            anyAdapter = true;
            if (sysfs::readInteger(supply / "online").value_or(0) > 0) adapterOnline = true;
        }
    }

    PowerSupplyReading state;
    if (batteries.empty()) {
        state.source = adapterOnline ? PowerSource::mains : PowerSource::unknown;
        return state;
    }
    const fs::path& battery = batteries.front();
    bool onBattery = anyAdapter ? !adapterOnline
                                : sysfs::readAttribute(battery / "status").value_or("") == "Discharging";
    if (!onBattery) {
        state.source = PowerSource::mains;
        return state;
    }
    state.source = PowerSource::battery;
    state.batteryLevel = sysfs::readInteger(battery / "capacity");
    return state;
}

}  // namespace kavio::platform
