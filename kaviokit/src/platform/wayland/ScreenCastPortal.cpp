#include "platform/wayland/ScreenCastPortal.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <condition_variable>
#include <map>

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

std::string busError(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

template <class T>
std::optional<T> lookup(const Dict& d, const std::string& key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

}  // namespace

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
        p->connection_ = sdbus::createSessionBusConnection();
        p->connection_->setMethodCallTimeout(std::chrono::seconds(10));
        std::string unique = p->connection_->getUniqueName();
        p->sender_ = unique.substr(unique.rfind(':') == 0 ? 1 : 0);
        for (char& c : p->sender_)
            if (c == '.') c = '_';
        p->desktop_ = sdbus::createProxy(*p->connection_, kDesktop, kDesktopPath);
        p->connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::displayUnavailable("the ScreenCast portal: no session bus (" + busError(e) + ")");
    }
    return p;
}

ScreenCastPortal::~ScreenCastPortal() {
    desktop_.reset();
    if (connection_) {
        try {
            connection_->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }
}

std::string ScreenCastPortal::nextToken() { return "kavio" + std::to_string(getpid()) + "_" + std::to_string(++counter_); }

ScreenCastPortal::Info ScreenCastPortal::info() {
    std::lock_guard lk(mutex_);
    Info i;
    try {
        auto get = [&](const char* name) -> uint32_t {
            sdbus::Variant v = desktop_->getProperty(name).onInterface(kScreenCast);
            return v.containsValueOfType<uint32_t>() ? v.get<uint32_t>() : 0;
        };
        i.version = get("version");
        i.availableSourceTypes = get("AvailableSourceTypes");
        i.availableCursorModes = get("AvailableCursorModes");
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::displayUnavailable("the ScreenCast portal is not there (" + busError(e) + ")");
    }
    return i;
}

std::unique_ptr<PortalSession> ScreenCastPortal::start(const Request& request) {
    std::lock_guard lk(mutex_);
    // Each call subscribes to its Request's Response before it is made, so
    // an answer that comes at once is not missed.
    auto call = [&](const char* method, auto&& withArgs, Dict options, std::chrono::milliseconds timeout) {
        const std::string token = nextToken();
        const std::string path = std::string(kDesktopPath) + "/request/" + sender_ + "/" + token;
        auto response = std::make_shared<Response>();
        auto slot = connection_->addMatch(
            "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'",
            [response](sdbus::Message& msg) {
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
        if (!response->done.wait_for(l, timeout, [&] { return response->answered; }))
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method + ": no answer from the portal");
        if (response->code == 1)
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method + " was cancelled");
        if (response->code != 0)
            throw CaptureSourceError::captureFailed(std::string("ScreenCast ") + method +
                                                    " was refused by the portal (response " +
                                                    std::to_string(response->code) + ")");
        return std::move(response->results);
    };

    auto session = std::unique_ptr<PortalSession>(new PortalSession());
    session->portal_ = shared_from_this();
    Dict created = call(
        "CreateSession", [](auto&& m, Dict& o) -> auto&& { return m.withArguments(o); },
        Dict{{"session_handle_token", sdbus::Variant(nextToken())}}, std::chrono::seconds(10));
    auto handle = lookup<std::string>(created, "session_handle");
    if (!handle) throw CaptureSourceError::captureFailed("ScreenCast CreateSession gave no session");
    session->handle_ = *handle;
    // The portal (or the user) may end the session at any time.
    auto closed = session->closed_;
    session->closedSlot_ = std::shared_ptr<void>(connection_->addMatch(
        "type='signal',interface='org.freedesktop.portal.Session',member='Closed',path='" + *handle + "'",
        [closed](sdbus::Message&) { *closed = true; }));
    const sdbus::ObjectPath sessionPath(*handle);

    Dict select{{"types", sdbus::Variant(kMonitor)},
                {"multiple", sdbus::Variant(false)},
                {"cursor_mode", sdbus::Variant(request.showCursor ? kCursorEmbedded : kCursorHidden)},
                {"persist_mode", sdbus::Variant(kPersistUntilRevoked)}};
    if (request.restoreToken && !request.restoreToken->empty())
        select["restore_token"] = sdbus::Variant(*request.restoreToken);
    call(
        "SelectSources", [&](auto&& m, Dict& o) -> auto&& { return m.withArguments(sessionPath, o); }, select,
        std::chrono::seconds(10));
    Dict started = call(
        "Start", [&](auto&& m, Dict& o) -> auto&& { return m.withArguments(sessionPath, std::string(), o); }, Dict{},
        request.startTimeout);

    using StreamList = std::vector<sdbus::Struct<uint32_t, Dict>>;
    if (auto streams = lookup<StreamList>(started, "streams")) {
        for (const auto& s : *streams) {
            PortalStream ps;
            ps.nodeId = s.get<0>();
            const Dict& props = s.get<1>();
            if (auto v = lookup<sdbus::Struct<int32_t, int32_t>>(props, "size")) ps.size = {v->get<0>(), v->get<1>()};
            if (auto v = lookup<sdbus::Struct<int32_t, int32_t>>(props, "position"))
                ps.position = {v->get<0>(), v->get<1>()};
            ps.sourceType = lookup<uint32_t>(props, "source_type").value_or(0);
            session->streams_.push_back(ps);
        }
    }
    session->restoreToken_ = lookup<std::string>(started, "restore_token").value_or("");
    if (session->streams_.empty()) {
        session->close();
        throw CaptureSourceError::captureFailed("ScreenCast Start gave no stream");
    }
    kLog.info("ScreenCast session %s: node %u", session->handle_.c_str(), session->streams_[0].nodeId);
    return session;
}

PortalSession::~PortalSession() { close(); }

int PortalSession::openPipeWireRemote() {
    if (!portal_ || isClosed()) throw CaptureSourceError::captureFailed("the ScreenCast session is closed");
    std::lock_guard lk(portal_->mutex_);
    try {
        sdbus::UnixFd fd;
        portal_->desktop_->callMethod("OpenPipeWireRemote")
            .onInterface(kScreenCast)
            .withArguments(sdbus::ObjectPath(handle_), Dict{})
            .storeResultsTo(fd);
        return fd.release();
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::captureFailed("ScreenCast OpenPipeWireRemote: " + busError(e));
    }
}

void PortalSession::close() {
    if (!portal_) return;
    if (!closed_->exchange(true)) {
        try {
            std::lock_guard lk(portal_->mutex_);
            auto proxy = sdbus::createProxy(*portal_->connection_, kDesktop, handle_);
            proxy->callMethod("Close").onInterface("org.freedesktop.portal.Session").dontExpectReply();
        } catch (const sdbus::Error& e) {
            kLog.debug("Closing ScreenCast session %s: %s", handle_.c_str(), busError(e).c_str());
        }
    }
    closedSlot_.reset();
    portal_.reset();
}

}  // namespace kavio::wayland
