/*
 * Answers whether the power-saver profile is active by reading ActiveProfile from the first
 * endpoint whose name has an owner on the system bus. The connection is made on the first call and
 * kept. The mutex is held for the whole call, so concurrent callers wait for each other's bus
 * call. Every failure answers false.
 */
#include "drivers/dbus/PowerProfiles.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <utility>

#include "kavio/common/Log.h"

namespace kavio::platform {
namespace {

// The daemon's current name first, then the one it had before 0.20.
struct Endpoint {
    const char* name;
    const char* path;
};
constexpr Endpoint kEndpoints[] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
};

}  // namespace

PowerProfiles::PowerProfiles(std::string owner) : owner_(std::move(owner)) {}
PowerProfiles::~PowerProfiles() = default;

bool PowerProfiles::isPowerSaverActive() {
    std::lock_guard lk(mutex_);
    static const Logger log(kKitSubsystem, "PowerStateMonitor");
    // A failed connection leaves connection_ null, so each later call tries again, while
    // reportedNoBus_ keeps the message to one line per object.
    if (!connection_) {
        try {
            connection_ = sdbus::createSystemBusConnection();
            connection_->setMethodCallTimeout(std::chrono::seconds(1));
        } catch (const sdbus::Error& e) {
            if (!reportedNoBus_) {
                reportedNoBus_ = true;
                Logger::write(LogLevel::info, kKitSubsystem, owner_,
                              "No system bus (" + e.getMessage() + "); low-power mode is taken as off");
            }
            return false;
        }
    }
    for (const auto& ep : kEndpoints) {
        try {
            auto proxy = sdbus::createProxy(*connection_, ep.name, ep.path);
            sdbus::Variant v = proxy->getProperty("ActiveProfile").onInterface(ep.name);
            // A profile that is not a string answers false without trying the other endpoint.
            if (!v.containsValueOfType<std::string>()) return false;
            return v.get<std::string>() == "power-saver";
        } catch (const sdbus::Error& e) {
            // These two errors mean nobody owns that name, so the next endpoint is asked.
            if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner")
                continue;
            log.debug("power-profiles-daemon did not answer: %s", e.what());
            // A broken connection is made again on the next question.
            if (e.getName() == "org.freedesktop.DBus.Error.Disconnected" ||
                e.getName().rfind("System.Error.", 0) == 0)
                connection_.reset();
            return false;
        }
    }
    log.debug("power-profiles-daemon is not running; low-power mode is off");
    return false;
}

}  // namespace kavio::platform
