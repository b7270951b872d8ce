/*
 * Keeps the owner tracking that the header describes. Each subscribe first registers its sender
 * name, which adds one NameOwnerChanged match filtered on that name, and then adds a match for the
 * signal itself. That second match's callback checks the sender, interface, member and path again
 * before calling the handler. start() fills in each tracked name's owner with GetNameOwner and
 * then runs the connection's event loop on its own thread. The owners map is shared by that thread
 * and callers, so every access takes ownersMutex_. The file also finds the login session's object
 * path on logind.
 */
#include "platform/dbus/BusSignalWatcher.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kavio::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

std::string quoted(const std::string& key, const std::string& value) { return key + "='" + value + "'"; }

}  // namespace

BusSignalWatcher::BusSignalWatcher(BusKind bus) {
    // The two-second timeout bounds each blocking call made on this connection, including the
    // GetNameOwner calls in start() and the logind calls.
    connection_ = bus == BusKind::session ? sdbus::createSessionBusConnection() : sdbus::createSystemBusConnection();
    connection_->setMethodCallTimeout(std::chrono::seconds(2));
}

BusSignalWatcher::~BusSignalWatcher() {
    // The event loop is asked to end before the slots are released, because the match callbacks
    // capture this.
    if (started_) connection_->leaveEventLoop();
    slots_.clear();
}

void BusSignalWatcher::watchOwner(const std::string& name) {
    {
        std::lock_guard lk(ownersMutex_);
        // Each name gets only one owner match, however many subscriptions use it. The empty owner
        // stays until start() asks the bus.
        if (owners_.count(name)) return;
        owners_[name] = "";
    }
    // The arg0 filter limits the match to owner changes of this one name.
    std::string rule = "type='signal'," + quoted("sender", kBusName) + "," + quoted("path", kBusPath) + "," +
                       quoted("interface", kBusName) + ",member='NameOwnerChanged'," + quoted("arg0", name);
    slots_.push_back(connection_->addMatch(rule, [this](sdbus::Message& msg) {
        // Only the bus itself can send with its own name as the sender.
        if (msg.getSender() != kBusName) return;
        std::string changed, oldOwner, newOwner;
        try {
            // A message whose arguments cannot be read as three strings is dropped, and the
            // recorded owner stays as it was.
            msg >> changed >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
            return;
        }
        std::lock_guard lk(ownersMutex_);
        auto it = owners_.find(changed);
        if (it != owners_.end()) it->second = newOwner;
    }));
}

void BusSignalWatcher::subscribe(const std::string& sender, const std::string& path, const std::string& interface,
                                 const std::string& member, Handler handler) {
    // Owners are queried only in start(), so a later subscription would leave its sender's owner
    // unknown; it throws instead.
    if (started_) throw std::logic_error("BusSignalWatcher::subscribe after start");
    watchOwner(sender);
    std::string rule = "type='signal'," + quoted("sender", sender) + "," + quoted("interface", interface) + "," +
                       quoted("member", member);
    // With no path, the rule and the check in the callback accept any object path.
    if (!path.empty()) rule += "," + quoted("path", path);
    slots_.push_back(connection_->addMatch(
        rule, [this, sender, path, interface, member, handler = std::move(handler)](sdbus::Message& msg) {
            // sd-bus compares a well-known sender only on the bus side; a
            // signal sent to us directly must be checked here.
            if (msg.getSender() != ownerOf(sender)) return;
            if (msg.getInterfaceName() != interface || msg.getMemberName() != member) return;
            if (!path.empty() && msg.getPath() != path) return;
            handler(msg);
        }));
}

void BusSignalWatcher::start() {
    if (started_) return;
    // The matches are in place before the owners are asked, so a change in
    // between arrives as NameOwnerChanged afterwards.
    auto bus = sdbus::createProxy(*connection_, kBusName, kBusPath);
    // The names are copied under the lock and then asked for one at a time without it, so the
    // blocking calls never hold the mutex.
    std::vector<std::string> names;
    {
        std::lock_guard lk(ownersMutex_);
        for (const auto& entry : owners_) names.push_back(entry.first);
    }
    for (const auto& name : names) {
        std::string owner;
        try {
            bus->callMethod("GetNameOwner").onInterface(kBusName).withArguments(name).storeResultsTo(owner);
        } catch (const sdbus::Error&) {
            owner.clear();  // nobody owns it (yet)
        }
        std::lock_guard lk(ownersMutex_);
        owners_[name] = owner;
    }
    // The loop starts only after every owner is filled in, so no match callback can compare a
    // sender against an owner that has not been asked yet.
    connection_->enterEventLoopAsync();
    started_ = true;
}

// Returns an empty string both for an untracked name and for a name that has no owner.
std::string BusSignalWatcher::ownerOf(const std::string& name) const {
    std::lock_guard lk(ownersMutex_);
    auto it = owners_.find(name);
    return it == owners_.end() ? std::string() : it->second;
}

// Tries the three lookups in order and moves on whenever one throws sdbus::Error. It returns the
// first path found.
std::optional<std::string> findLoginSessionPath(sdbus::IConnection& systemBus) {
    constexpr const char* kLogin = "org.freedesktop.login1";
    constexpr const char* kManager = "org.freedesktop.login1.Manager";
    auto manager = sdbus::createProxy(systemBus, kLogin, "/org/freedesktop/login1");
    sdbus::ObjectPath path;
    // An unset or empty XDG_SESSION_ID skips straight to the lookup by process ID.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
        try {
            manager->callMethod("GetSession").onInterface(kManager).withArguments(std::string(id)).storeResultsTo(path);
            return std::string(path);
        } catch (const sdbus::Error&) {
        }
    }
    try {
        manager->callMethod("GetSessionByPID")
            .onInterface(kManager)
            .withArguments(static_cast<uint32_t>(::getpid()))
            .storeResultsTo(path);
        return std::string(path);
    } catch (const sdbus::Error&) {
    }
    // A service started by the user's service manager belongs to no session;
    // the user's graphical session is the one whose lock matters.
    try {
        sdbus::ObjectPath userPath;
        manager->callMethod("GetUser").onInterface(kManager).withArguments(static_cast<uint32_t>(::getuid())).storeResultsTo(userPath);
        auto user = sdbus::createProxy(systemBus, kLogin, userPath);
        sdbus::Variant display = user->getProperty("Display").onInterface("org.freedesktop.login1.User");
        auto entry = display.get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
        const std::string& sessionId = std::get<0>(entry);
        const std::string& sessionPath = std::get<1>(entry);
        // An empty session ID or the root path counts as no display session, so the function falls
        // through to nullopt.
        if (!sessionId.empty() && sessionPath != "/") return sessionPath;
    } catch (const sdbus::Error&) {
    }
    return std::nullopt;
}

}  // namespace kavio::platform
