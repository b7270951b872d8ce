/*
 * Reads and toggles the accessibility bus status over the D-Bus session bus. Both public functions
 * open their own session connection with the given timeout and build a proxy to org.a11y.Bus. They
 * then use the standard Properties interface on org.a11y.Status. Reads report failures inside the
 * returned status rather than throwing, while writes wrap D-Bus failures in Error.
 */
#include "drivers/atspi/AccessibilityBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include "kavio/common/Error.h"

namespace kavio::platform {
namespace {

constexpr const char* kBusName = "org.a11y.Bus";
constexpr const char* kBusPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";

std::unique_ptr<sdbus::IConnection> sessionBus(std::chrono::milliseconds timeout) {
    auto c = sdbus::createSessionBusConnection();
    c->setMethodCallTimeout(timeout);
    return c;
}

std::optional<bool> boolProperty(sdbus::IProxy& proxy, const char* name, std::chrono::milliseconds timeout) {
    sdbus::Variant v;
    proxy.callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(timeout)
        .withArguments(std::string(kStatus), std::string(name))
        .storeResultsTo(v);
    // A property whose value is not a bool yields nullopt rather than being read as the wrong
    // type.
    if (!v.containsValueOfType<bool>()) return std::nullopt;
    return v.get<bool>();
}

}  // namespace

AccessibilityStatus readAccessibilityStatus(std::chrono::milliseconds timeout) {
    AccessibilityStatus s;
    try {
        auto bus = sessionBus(timeout);
        auto proxy = sdbus::createProxy(*bus, kBusName, kBusPath);
        std::string address;
        proxy->callMethod("GetAddress").onInterface(kBusName).withTimeout(timeout).storeResultsTo(address);
        // Set only after GetAddress succeeds, so a later property failure leaves busAvailable true
        // while error is also filled in.
        s.busAvailable = true;
        // An empty address leaves s.address unset.
        if (!address.empty()) s.address = address;
        s.isEnabled = boolProperty(*proxy, "IsEnabled", timeout);
        s.screenReader = boolProperty(*proxy, "ScreenReaderEnabled", timeout);
    } catch (const sdbus::Error& e) {
        // Falls back to the D-Bus error name when the message text is empty.
        s.error = e.getMessage().empty() ? e.getName() : e.getMessage();
    }
    return s;
}

void setAccessibilityEnabled(bool enabled, std::chrono::milliseconds timeout) {
    try {
        auto bus = sessionBus(timeout);
        auto proxy = sdbus::createProxy(*bus, kBusName, kBusPath);
        proxy->callMethod("Set")
            .onInterface("org.freedesktop.DBus.Properties")
            .withTimeout(timeout)
            .withArguments(std::string(kStatus), std::string("IsEnabled"), sdbus::Variant(enabled));
    } catch (const sdbus::Error& e) {
        throw Error("com.kavio.accessibility", 1,
                    "the accessibility bus (org.a11y.Bus) cannot be reached: " +
                        (e.getMessage().empty() ? e.getName() : e.getMessage()));
    }
}

}  // namespace kavio::platform
