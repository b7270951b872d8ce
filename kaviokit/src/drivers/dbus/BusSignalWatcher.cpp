#include "drivers/dbus/BusSignalWatcher.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kavio::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

std::string quoted(const std::string& key, const std::string& value) { return key + "='" + value + "'"; }

}  // namespace

namespace {

std::unique_ptr<sdbus::IConnection> connect(BusKind bus) {
    auto connection =
        bus == BusKind::session ? sdbus::createSessionBusConnection() : sdbus::createSystemBusConnection();
    connection->setMethodCallTimeout(std::chrono::seconds(2));
    return connection;
}

}  // namespace

BusSignalWatcher::BusSignalWatcher(BusKind bus) : bus_(bus), connection_(connect(bus)) { connected_ = true; }

BusSignalWatcher::~BusSignalWatcher() {
    {
        std::lock_guard lk(loopMutex_);
        stopping_ = true;
        // Before the loop is entered this still counts: the loop then ends at once.
        if (started_ && connection_) {
            try {
                connection_->leaveEventLoop();
            } catch (const sdbus::Error&) {
            }
        }
    }
    stopWake_.notify_all();
    if (thread_.joinable()) thread_.join();
    slots_.clear();  // the slots belong to the connection and go first
    connection_.reset();
}

sdbus::Slot BusSignalWatcher::watchOwner(sdbus::IConnection& connection, const std::string& name) {
    std::string rule = "type='signal'," + quoted("sender", kBusName) + "," + quoted("path", kBusPath) + "," +
                       quoted("interface", kBusName) + ",member='NameOwnerChanged'," + quoted("arg0", name);
    return connection.addMatch(rule, [this](sdbus::Message& msg) {
        // Only the bus itself can send with its own name as the sender.
        if (msg.getSender() != kBusName) return;
        std::string changed, oldOwner, newOwner;
        try {
            msg >> changed >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
            return;
        }
        std::lock_guard lk(ownersMutex_);
        auto it = owners_.find(changed);
        if (it != owners_.end()) it->second = newOwner;
    });
}

sdbus::Slot BusSignalWatcher::matchSignal(sdbus::IConnection& connection, const Subscription& sub) {
    std::string rule = "type='signal'," + quoted("sender", sub.sender) + "," + quoted("interface", sub.interface) +
                       "," + quoted("member", sub.member);
    if (!sub.path.empty()) rule += "," + quoted("path", sub.path);
    return connection.addMatch(rule, [this, sub](sdbus::Message& msg) {
        // sd-bus compares a well-known sender only on the bus side; a
        // signal sent to us directly must be checked here.
        if (msg.getSender() != ownerOf(sub.sender)) return;
        if (msg.getInterfaceName() != sub.interface || msg.getMemberName() != sub.member) return;
        if (!sub.path.empty() && msg.getPath() != sub.path) return;
        sub.handler(msg);
    });
}

void BusSignalWatcher::subscribe(const std::string& sender, const std::string& path, const std::string& interface,
                                 const std::string& member, Handler handler) {
    if (started_) throw std::logic_error("BusSignalWatcher::subscribe after start");
    if (std::find(watchedNames_.begin(), watchedNames_.end(), sender) == watchedNames_.end()) {
        slots_.push_back(watchOwner(*connection_, sender));
        watchedNames_.push_back(sender);
        std::lock_guard lk(ownersMutex_);
        owners_[sender] = "";
    }
    Subscription sub{sender, path, interface, member, std::move(handler)};
    slots_.push_back(matchSignal(*connection_, sub));
    subscriptions_.push_back(std::move(sub));
}

void BusSignalWatcher::onStateChange(StateHandler handler) {
    if (started_) throw std::logic_error("BusSignalWatcher::onStateChange after start");
    stateHandler_ = std::move(handler);
}

void BusSignalWatcher::readOwners(sdbus::IConnection& connection, bool strict) {
    // The matches are in place before the owners are asked, so a change in
    // between arrives as NameOwnerChanged afterwards.
    auto bus = sdbus::createProxy(connection, kBusName, kBusPath);
    for (const auto& name : watchedNames_) {
        std::string owner;
        try {
            bus->callMethod("GetNameOwner").onInterface(kBusName).withArguments(name).storeResultsTo(owner);
        } catch (const sdbus::Error& e) {
            // Nobody owns it (yet). After a loss, a bus that does not answer
            // counts as not back yet.
            if (strict && e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") throw;
            owner.clear();
        }
        std::lock_guard lk(ownersMutex_);
        owners_[name] = owner;
    }
}

void BusSignalWatcher::start() {
    if (started_) return;
    readOwners(*connection_, false);
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

std::unique_ptr<sdbus::IConnection> BusSignalWatcher::reconnect(std::vector<sdbus::Slot>& slots) {
    auto connection = connect(bus_);
    for (const auto& name : watchedNames_) slots.push_back(watchOwner(*connection, name));
    for (const auto& sub : subscriptions_) slots.push_back(matchSignal(*connection, sub));
    readOwners(*connection, true);
    return connection;
}

void BusSignalWatcher::report(bool connected, const std::string& why) {
    connected_ = connected;
    if (!stateHandler_) return;
    try {
        stateHandler_(connected, why);
    } catch (...) {
        // A handler's failure must not end the bus thread.
    }
}

void BusSignalWatcher::run() {
    pthread_setname_np(pthread_self(), "kavio-bus");
    for (;;) {
        std::string why;
        try {
            connection_->enterEventLoop();
        } catch (const std::exception& e) {
            why = e.what();
        }
        {
            std::unique_lock lk(loopMutex_);
            if (stopping_) return;
        }
        if (why.empty()) why = "the bus event loop ended";
        // Lost: let go of the dead connection (its slots first) and say so once.
        std::unique_ptr<sdbus::IConnection> dead;
        std::vector<sdbus::Slot> deadSlots;
        {
            std::lock_guard lk(loopMutex_);
            deadSlots.swap(slots_);
            dead = std::move(connection_);
        }
        deadSlots.clear();
        dead.reset();
        {
            std::lock_guard lk(ownersMutex_);
            for (auto& entry : owners_) entry.second.clear();
        }
        report(false, why);

        auto delay = firstRetryDelay;
        for (;;) {
            {
                std::unique_lock lk(loopMutex_);
                if (stopWake_.wait_for(lk, delay, [this] { return stopping_; })) return;
            }
            delay = std::min(delay * 2, longestRetryDelay);
            std::vector<sdbus::Slot> slots;
            std::unique_ptr<sdbus::IConnection> connection;
            try {
                connection = reconnect(slots);
            } catch (const std::exception&) {
                slots.clear();
                continue;  // not back yet
            }
            {
                std::lock_guard lk(loopMutex_);
                if (stopping_) {
                    slots.clear();
                    return;
                }
                connection_ = std::move(connection);
                slots_ = std::move(slots);
            }
            break;
        }
        report(true, "");
    }
}

std::string BusSignalWatcher::ownerOf(const std::string& name) const {
    std::lock_guard lk(ownersMutex_);
    auto it = owners_.find(name);
    return it == owners_.end() ? std::string() : it->second;
}

}  // namespace kavio::platform
