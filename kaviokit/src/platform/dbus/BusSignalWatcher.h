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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace kavio::platform {

enum class BusKind { session, system };

class BusSignalWatcher {
public:
    using Handler = std::function<void(sdbus::Message&)>;

    // Throws sdbus::Error when the bus cannot be reached.
    explicit BusSignalWatcher(BusKind bus);
    ~BusSignalWatcher();
    BusSignalWatcher(const BusSignalWatcher&) = delete;
    BusSignalWatcher& operator=(const BusSignalWatcher&) = delete;

    // `sender` is a well-known name; `path` empty = any object. Only before start().
    void subscribe(const std::string& sender, const std::string& path, const std::string& interface,
                   const std::string& member, Handler handler);
    // For method calls made before start() (e.g. finding our login session).
    sdbus::IConnection& connection() { return *connection_; }
    void start();

    // The owner the watcher currently believes `name` has ("" = none).
    std::string ownerOf(const std::string& name) const;

private:
    void watchOwner(const std::string& name);

    std::unique_ptr<sdbus::IConnection> connection_;
    mutable std::mutex ownersMutex_;
    std::map<std::string, std::string> owners_;
    std::vector<sdbus::Slot> slots_;
    bool started_ = false;
};

// The object path of this process's login session on logind: from
// XDG_SESSION_ID, else the session of our process, else the user's display
// session. Absent when logind does not know one.
std::optional<std::string> findLoginSessionPath(sdbus::IConnection& systemBus);

}  // namespace kavio::platform
