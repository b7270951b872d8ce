#include "drivers/dbus/BusProbe.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kavio::platform {
namespace {

std::unique_ptr<sdbus::IConnection> connect(Bus bus, std::chrono::milliseconds timeout) {
    auto c = bus == Bus::session ? sdbus::createSessionBusConnection() : sdbus::createSystemBusConnection();
    c->setMethodCallTimeout(timeout);
    return c;
}

}  // namespace

BusAnswer probeBus(Bus bus, std::chrono::milliseconds timeout) {
    BusAnswer a;
    try {
        auto c = connect(bus, timeout);
        auto proxy = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::string id;
        proxy->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);
        a.reachable = true;
    } catch (const sdbus::Error& e) {
        a.error = e.getMessage().empty() ? e.getName() : e.getMessage();
    } catch (const std::exception& e) {
        a.error = e.what();
    }
    return a;
}

std::optional<bool> nameHasOwner(Bus bus, const std::string& name, std::chrono::milliseconds timeout,
                                 std::string* error) {
    try {
        auto c = connect(bus, timeout);
        auto proxy = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
        return owned;
    } catch (const sdbus::Error& e) {
        if (error) *error = e.getMessage().empty() ? e.getName() : e.getMessage();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return std::nullopt;
}

std::optional<bool> nameActivatable(Bus bus, const std::string& name, std::chrono::milliseconds timeout,
                                    std::string* error) {
    try {
        auto c = connect(bus, timeout);
        auto proxy = sdbus::createProxy(*c, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::vector<std::string> names;
        proxy->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        return std::find(names.begin(), names.end(), name) != names.end();
    } catch (const sdbus::Error& e) {
        if (error) *error = e.getMessage().empty() ? e.getName() : e.getMessage();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return std::nullopt;
}

bool pingName(Bus bus, const std::string& name, std::chrono::milliseconds timeout, std::string* error) {
    try {
        auto c = connect(bus, timeout);
        auto proxy = sdbus::createProxy(*c, name, "/");
        proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
        return true;
    } catch (const sdbus::Error& e) {
        if (error) *error = e.getMessage().empty() ? e.getName() : e.getMessage();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return false;
}

std::optional<std::string> logindSessionOf(pid_t pid, std::chrono::milliseconds timeout, std::string* error) {
    try {
        auto c = connect(Bus::system, timeout);
        auto proxy = sdbus::createProxy(*c, "org.freedesktop.login1", "/org/freedesktop/login1");
        sdbus::ObjectPath path;
        proxy->callMethod("GetSessionByPID")
            .onInterface("org.freedesktop.login1.Manager")
            .withArguments(static_cast<uint32_t>(pid))
            .storeResultsTo(path);
        return std::string(path);
    } catch (const sdbus::Error& e) {
        if (error) *error = e.getMessage().empty() ? e.getName() : e.getMessage();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return std::nullopt;
}

}  // namespace kavio::platform
