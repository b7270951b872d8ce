#pragma once
// Signals from well-known services on one bus, accepted only from the
// service's real owner. The bus routes a broadcast signal to a match rule
// with a well-known sender only when it comes from that name's current
// owner, but it delivers signals addressed to us directly whatever the rule
// says, and sd-bus cannot check a well-known sender itself. So the watcher
// follows each name's owner (GetNameOwner, then NameOwnerChanged from the
// bus itself) and drops any signal whose sender is not that owner.
//
// Subscribe, then start(); handlers run on the watcher's own bus thread and
// must only hand the work on. Destroying the watcher stops that thread.
//
// A bus that goes away (its daemon restarted or killed) does not end the
// process: the watcher reports itself disconnected once, then connects
// again with growing pauses (0.25 s doubling up to 10 s), subscribes again
// and reports itself connected once it has.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace kavio::platform {

enum class BusKind { session, system };

class BusSignalWatcher {
public:
    using Handler = std::function<void(sdbus::Message&)>;
    // (connected, why it was lost: empty when connected); on the bus thread.
    using StateHandler = std::function<void(bool connected, const std::string& why)>;

    // Throws sdbus::Error when the bus cannot be reached.
    explicit BusSignalWatcher(BusKind bus);
    ~BusSignalWatcher();
    BusSignalWatcher(const BusSignalWatcher&) = delete;
    BusSignalWatcher& operator=(const BusSignalWatcher&) = delete;

    // `sender` is a well-known name; `path` empty = any object. Only before
    // start(). Throws sdbus::Error when the bus refuses the match rule.
    void subscribe(const std::string& sender, const std::string& path, const std::string& interface,
                   const std::string& member, Handler handler);
    // Told when the bus is lost and when the watcher is back. Only before start().
    void onStateChange(StateHandler handler);
    // For method calls made before start() (e.g. finding our login session).
    sdbus::IConnection& connection() { return *connection_; }
    void start();

    bool isConnected() const { return connected_.load(); }
    // The owner the watcher currently believes `name` has ("" = none).
    std::string ownerOf(const std::string& name) const;

    static constexpr std::chrono::milliseconds firstRetryDelay{250};
    static constexpr std::chrono::milliseconds longestRetryDelay{10000};

private:
    struct Subscription {
        std::string sender, path, interface, member;
        Handler handler;
    };

    sdbus::Slot watchOwner(sdbus::IConnection& connection, const std::string& name);
    sdbus::Slot matchSignal(sdbus::IConnection& connection, const Subscription& subscription);
    void readOwners(sdbus::IConnection& connection, bool strict);
    // The bus thread: runs the event loop where its errors are caught, and
    // connects again after a loss.
    void run();
    // A new connection with every match in place; throws when the bus is not there.
    std::unique_ptr<sdbus::IConnection> reconnect(std::vector<sdbus::Slot>& slots);
    void report(bool connected, const std::string& why);

    const BusKind bus_;
    std::vector<Subscription> subscriptions_;
    std::vector<std::string> watchedNames_;
    StateHandler stateHandler_;

    // connection_ and slots_ are swapped only under loopMutex_ (the bus
    // thread uses them outside it, and only it replaces them).
    std::mutex loopMutex_;
    std::condition_variable stopWake_;
    bool stopping_ = false;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::vector<sdbus::Slot> slots_;
    std::thread thread_;

    mutable std::mutex ownersMutex_;
    std::map<std::string, std::string> owners_;
    std::atomic<bool> connected_{false};
    bool started_ = false;
};

}  // namespace kavio::platform
