/*
 * Talks to the desktop portal's ScreenCast interface over the session bus with sdbus-c++.
 * connect() opens the bus, derives the sender part of request paths and starts the connection's
 * event loop on its own thread. start() runs CreateSession, SelectSources and Start in that order.
 * Each step is a method call followed by a wait for the matching Request Response signal, which
 * the event-loop thread hands back through a shared Response while mutex_ keeps portal calls one
 * at a time. A started session becomes a PortalSession that shares this portal and a closed flag,
 * set either by the portal's Closed signal or by close().
 */
#include "backends/wayland/ScreenCastPortal.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/Log.h"

namespace kavio::wayland {

namespace {

constexpr Logger kLog(kKitSubsystem, "ScreenCastPortal");
constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

using Dict = std::map<std::string, sdbus::Variant>;

// Prefers the error's message text and falls back to its D-Bus error name when the message is
// empty.
std::string busError(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

template <class T>
std::optional<T> lookup(const Dict& d, const std::string& key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

}  // namespace

// Shared between one call in start() and its signal handler on the event-loop thread: the handler
// writes answered, code and results under mutex and signals done.
struct ScreenCastPortal::Response {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    uint32_t code = 0;
    Dict results;
};

std::shared_ptr<ScreenCastPortal> ScreenCastPortal::connect() {
    std::shared_ptr<ScreenCastPortal> p(new ScreenCastPortal());
    try {
        // Any bus error during setup becomes displayUnavailable; the event loop is entered only
        // after the proxy exists.
        p->connection_ = sdbus::createSessionBusConnection();
        p->connection_->setMethodCallTimeout(std::chrono::seconds(10));
        std::string unique = p->connection_->getUniqueName();
        // Drops the leading colon and turns dots into underscores, e.g. ":1.42" becomes "1_42".
        p->sender_ = unique.substr(unique.rfind(':') == 0 ? 1 : 0);
        for (char& c : p->sender_)
            if (c == '.') c = '_';
        p->desktop_ = sdbus::createProxy(*p->connection_, kDesktop, kDesktopPath);
        // Signals, including each Response, are dispatched on the thread this starts, which is why
        // start() can block on a condition variable without reading messages itself.
        p->connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::displayUnavailable("the ScreenCast portal: no session bus (" + busError(e) + ")", CaptureServer::wayland);
    }
    return p;
}

ScreenCastPortal::~ScreenCastPortal() {
    // The proxy is dropped before the event loop is left, and an error while leaving is swallowed
    // so the destructor does not throw.
    desktop_.reset();
    if (connection_) {
        try {
            connection_->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }
}

// The counter keeps tokens apart within this process and the pid across processes, e.g. pid 4242
// on the third call gives "kavio4242_3". It is called with mutex_ held.
std::string ScreenCastPortal::nextToken() { return "kavio" + std::to_string(getpid()) + "_" + std::to_string(++counter_); }

ScreenCastPortal::Info ScreenCastPortal::info() {
    std::lock_guard lk(mutex_);
    Info i;
    try {
        // A property of another type reads as 0 rather than failing.
        auto get = [&](const char* name) -> uint32_t {
            sdbus::Variant v = desktop_->getProperty(name).onInterface(kScreenCast);
            return v.containsValueOfType<uint32_t>() ? v.get<uint32_t>() : 0;
        };
        i.version = get("version");
        i.availableSourceTypes = get("AvailableSourceTypes");
        i.availableCursorModes = get("AvailableCursorModes");
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::displayUnavailable("the ScreenCast portal is not there (" + busError(e) + ")", CaptureServer::wayland);
    }
    return i;
}

std::unique_ptr<PortalSession> ScreenCastPortal::start(const Request& request) {
    std::lock_guard lk(mutex_);
    // Backends are pinged before any session call, so a freshly started one is awake when the
    // portal forwards CreateSession.
    wakeBackendsLocked();
    // Each call subscribes to its Request's Response before it is made, so
    // an answer that comes at once is not missed.
    auto call = [&](const char* method, auto&& withArgs, Dict options, std::chrono::milliseconds timeout) {
        const std::string token = nextToken();
        // The request path is built from the token so the match exists before the call; the handle
        // the call returns is not compared with it.
        const std::string path = std::string(kDesktopPath) + "/request/" + sender_ + "/" + token;
        auto response = std::make_shared<Response>();
        // The match stays registered only as long as slot lives, that is, until this lambda
        // returns.
        auto slot = connection_->addMatch(
            "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'",
            [response](sdbus::Message& msg) {
                // A reply that cannot be read keeps code 2, which the checks below treat as a
                // refusal because it is neither 0 nor 1.
                uint32_t code = 2;
                Dict results;
                try {
                    msg >> code >> results;
                } catch (const sdbus::Error&) {
                }
                std::lock_guard l(response->mutex);
                response->code = code;
                response->results = std::move(results);
                response->answered = true;
                response->done.notify_all();
            });
        options["handle_token"] = sdbus::Variant(token);
        try {
            sdbus::ObjectPath handle;
            withArgs(desktop_->callMethod(method).onInterface(kScreenCast), options).storeResultsTo(handle);
        } catch (const sdbus::Error& e) {
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method + ": " + busError(e));
        }
        std::unique_lock l(response->mutex);
        // The predicate also returns at once when the Response arrived before the wait began.
        if (!response->done.wait_for(l, timeout, [&] { return response->answered; }))
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method + ": no answer from the portal");
        // Code 0 is success, 1 is cancelled, and any other value is a refusal.
        if (response->code == 1)
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method + " was cancelled");
        if (response->code != 0)
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method +
                                                    " was refused by the portal (response " +
                                                    std::to_string(response->code) + ")");
        return std::move(response->results);
    };

    // The session object is made only once the portal has started it: a
    // step failing closes the portal's session here, under this call's lock.
    std::string handle;
    // Shared with the Closed handler and later with the PortalSession, so a close by either side
    // is seen by the other.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<void> closedSlot;
    std::vector<PortalStream> streams;
    std::string restoreToken;
    try {
        Dict created = call(
            "CreateSession", [](auto&& m, Dict& o) -> auto&& { return m.withArguments(o); },
            Dict{{"session_handle_token", sdbus::Variant(nextToken())}}, std::chrono::seconds(10));
        // A missing or non-string handle becomes empty and fails the step.
        handle = lookup<std::string>(created, "session_handle").value_or("");
        if (handle.empty()) throw CaptureSourceError::captureFailed("ScreenCast CreateSession gave no session");
        // The portal (or the user) may end the session at any time.
        closedSlot = std::shared_ptr<void>(connection_->addMatch(
            "type='signal',interface='org.freedesktop.portal.Session',member='Closed',path='" + handle + "'",
            [closed](sdbus::Message&) { *closed = true; }));
        const sdbus::ObjectPath sessionPath(handle);

        Dict select{{"types", sdbus::Variant(kMonitor)},
                    {"multiple", sdbus::Variant(false)},
                    {"cursor_mode", sdbus::Variant(request.showCursor ? kCursorEmbedded : kCursorHidden)},
                    {"persist_mode", sdbus::Variant(kPersistUntilRevoked)}};
        // An empty restore token is not sent at all.
        if (request.restoreToken && !request.restoreToken->empty())
            select["restore_token"] = sdbus::Variant(*request.restoreToken);
        call(
            "SelectSources", [&](auto&& m, Dict& o) -> auto&& { return m.withArguments(sessionPath, o); }, select,
            std::chrono::seconds(10));
        // Only Start waits for request.startTimeout because it may show a chooser; the other steps
        // wait 10 s.
        Dict started = call(
            "Start", [&](auto&& m, Dict& o) -> auto&& { return m.withArguments(sessionPath, std::string(), o); },
            Dict{}, request.startTimeout);

        using StreamList = std::vector<sdbus::Struct<uint32_t, Dict>>;
        // Each entry is a PipeWire node id with a property dictionary; a missing or mistyped
        // streams list leaves streams empty, which fails below.
        if (auto list = lookup<StreamList>(started, "streams")) {
            for (const auto& s : *list) {
                PortalStream ps;
                ps.nodeId = s.get<0>();
                const Dict& props = s.get<1>();
                if (auto v = lookup<sdbus::Struct<int32_t, int32_t>>(props, "size"))
                    ps.size = {v->get<0>(), v->get<1>()};
                if (auto v = lookup<sdbus::Struct<int32_t, int32_t>>(props, "position"))
                    ps.position = {v->get<0>(), v->get<1>()};
                ps.sourceType = lookup<uint32_t>(props, "source_type").value_or(0);
                streams.push_back(ps);
            }
        }
        restoreToken = lookup<std::string>(started, "restore_token").value_or("");
        if (streams.empty()) throw CaptureSourceError::captureFailed("ScreenCast Start gave no stream");
    } catch (...) {
        if (!handle.empty()) closeSessionLocked(handle);
        throw;
    }

    // Built directly because the constructor is private. shared_from_this needs this portal to be
    // owned by a shared_ptr, which connect() provides.
    auto session = std::unique_ptr<PortalSession>(new PortalSession());
    session->portal_ = shared_from_this();
    session->handle_ = handle;
    session->streams_ = std::move(streams);
    session->restoreToken_ = std::move(restoreToken);
    session->closed_ = closed;
    session->closedSlot_ = std::move(closedSlot);
    // streams_[0] exists because an empty list threw above.
    kLog.info("ScreenCast session %s: node %u", session->handle_.c_str(), session->streams_[0].nodeId);
    return session;
}

void ScreenCastPortal::closeSessionLocked(const std::string& handle) {
    try {
        auto proxy = sdbus::createProxy(*connection_, kDesktop, handle);
        // Close is sent without waiting for a reply, and a failure is only logged.
        proxy->callMethod("Close").onInterface("org.freedesktop.portal.Session").dontExpectReply();
    } catch (const sdbus::Error& e) {
        kLog.debug("Closing ScreenCast session %s: %s", handle.c_str(), busError(e).c_str());
    }
}

// A portal backend the bus has just started may hold messages that came
// while it was still starting up until another one arrives
// (xdg-desktop-portal-wlr 0.7.0 does), and the portal waits 25 s on it. A
// backend that answers a ping before the session's calls is awake; the
// second ping wakes one that sat on the first. Best effort: a backend that
// does not answer is left to the portal's own calls.
void ScreenCastPortal::wakeBackendsLocked() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* dir = std::getenv("XDG_DESKTOP_PORTAL_DIR");
    // A non-empty XDG_DESKTOP_PORTAL_DIR replaces both default directories.
    std::vector<std::string> dirs = dir && *dir ? std::vector<std::string>{dir}
                                                : std::vector<std::string>{"/usr/local/share/xdg-desktop-portal/portals",
                                                                           "/usr/share/xdg-desktop-portal/portals"};
    for (const auto& name : screenCastBackends(dirs, desktop ? desktop : "")) {
        bool answered = false;
        // Each backend gets up to three pings of one second each, and the loop stops at the first
        // answer.
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            try {
                auto proxy = sdbus::createProxy(*connection_, name, kDesktopPath);
                auto ping = proxy->createMethodCall("org.freedesktop.DBus.Peer", "Ping");
                proxy->callMethod(ping, std::chrono::seconds(1));
                answered = true;
            } catch (const sdbus::Error& e) {
                kLog.debug("Portal backend %s did not answer a ping: %s", name.c_str(), busError(e).c_str());
            }
        }
    }
}

std::vector<std::string> ScreenCastPortal::screenCastBackends(const std::vector<std::string>& portalDirs,
                                                              const std::string& currentDesktop) {
    // Empty pieces are skipped, so "a::b;" split at ':' gives "a" and "b;".
    auto split = [](const std::string& text, char sep) {
        std::vector<std::string> out;
        std::string item;
        std::istringstream in(text);
        while (std::getline(in, item, sep))
            if (!item.empty()) out.push_back(item);
        return out;
    };
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    std::vector<std::string> desktops;
    // Desktop names are compared case-insensitively: "Sway:wlroots" gives "sway" and "wlroots",
    // which a UseIn of "wlroots;" matches.
    for (const auto& d : split(currentDesktop, ':')) desktops.push_back(lower(d));
    std::vector<std::string> names;
    std::set<std::string> seenFiles;
    for (const auto& dir : portalDirs) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        // A missing or unreadable directory sets ec and yields no entries instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.path().extension() == ".portal") files.push_back(entry.path());
        // Sorting makes the order of names independent of the order the directory lists its files.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // The first directory holding a file name wins, as for the portal.
            if (!seenFiles.insert(file.filename().string()).second) continue;
            std::ifstream in(file);
            std::string line, busName;
            bool screenCast = false, usedHere = false;
            while (std::getline(in, line)) {
                auto eq = line.find('=');
                // Lines without '=' are skipped, and keys are read wherever they appear, whatever
                // section they are in.
                if (eq == std::string::npos) continue;
                const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                if (key == "DBusName") busName = value;
                else if (key == "Interfaces")
                    for (const auto& i : split(value, ';')) screenCast |= i == "org.freedesktop.impl.portal.ScreenCast";
                else if (key == "UseIn")
                    for (const auto& u : split(value, ';'))
                        usedHere |= std::find(desktops.begin(), desktops.end(), lower(u)) != desktops.end();
            }
            // A backend is kept only if it offers the ScreenCast implementation, lists a current
            // desktop and names a bus; a bus name already found is not added again.
            if (screenCast && usedHere && !busName.empty() &&
                std::find(names.begin(), names.end(), busName) == names.end())
                names.push_back(busName);
        }
    }
    return names;
}

PortalSession::~PortalSession() { close(); }

int PortalSession::openPipeWireRemote() {
    // Fails at once on a closed session; otherwise the call is made under the portal's lock like
    // every other portal call.
    if (!portal_ || isClosed()) throw CaptureSourceError::captureFailed("the ScreenCast session is closed");
    std::lock_guard lk(portal_->mutex_);
    try {
        sdbus::UnixFd fd;
        portal_->desktop_->callMethod("OpenPipeWireRemote")
            .onInterface(kScreenCast)
            .withArguments(sdbus::ObjectPath(handle_), Dict{})
            .storeResultsTo(fd);
        // release() hands the descriptor to the caller, who must close it.
        return fd.release();
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::captureFailed("ScreenCast OpenPipeWireRemote: " + busError(e));
    }
}

void PortalSession::close() {
    if (!portal_) return;
    // exchange sends Close at most once: if the Closed signal already set the flag, no Close goes
    // out. A later close() returns early because portal_ is already null.
    if (!closed_->exchange(true)) {
        std::lock_guard lk(portal_->mutex_);
        portal_->closeSessionLocked(handle_);
    }
    // Dropping the slot unsubscribes from Closed; releasing portal_ lets the portal go once
    // nothing else holds it.
    closedSlot_.reset();
    portal_.reset();
}

}  // namespace kavio::wayland
