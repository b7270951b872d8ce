#pragma once
// The ScreenCast portal (org.freedesktop.portal.ScreenCast of
// xdg-desktop-portal) on the session bus: sessions of one monitor each,
// their PipeWire streams and the restore tokens that let a later session
// skip the chooser.
//
// Thread-safety: one object per bus connection; calls are serialized inside
// and block until the portal answers (its Response signal, received on the
// connection's own event-loop thread). A session the portal closes on its
// own is marked closed from that thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
}

namespace kavio::wayland {

struct PortalStream {
    uint32_t nodeId = 0;
    // As the portal reports them; xdg-desktop-portal-wlr 0.7.0 says (0,0)
    // and "window" for every output, so neither is trusted for mapping.
    std::optional<std::pair<int, int>> size;
    std::optional<std::pair<int, int>> position;
    uint32_t sourceType = 0;
};

class ScreenCastPortal;

// What a display stream needs of the session behind it.
class StreamSession {
public:
    virtual ~StreamSession() = default;
    // A new connection to PipeWire that sees the session's stream; the
    // caller owns the descriptor. Throws CaptureSourceError.
    virtual int openPipeWireRemote() = 0;
    // The PipeWire node of the session's (one) stream.
    virtual uint32_t nodeId() const = 0;
    virtual bool isClosed() const = 0;
};

// One portal session. Closing it (or destroying it) ends its streams.
class PortalSession : public StreamSession {
public:
    ~PortalSession() override;
    const std::string& handle() const { return handle_; }
    const std::vector<PortalStream>& streams() const { return streams_; }
    // The token the portal gave at Start; empty when it gave none.
    const std::string& restoreToken() const { return restoreToken_; }
    bool isClosed() const override { return closed_->load(); }
    int openPipeWireRemote() override;
    uint32_t nodeId() const override { return streams_.empty() ? 0 : streams_.front().nodeId; }
    void close();

private:
    friend class ScreenCastPortal;
    PortalSession() = default;
    std::shared_ptr<ScreenCastPortal> portal_;
    std::string handle_;
    std::vector<PortalStream> streams_;
    std::string restoreToken_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<void> closedSlot_;
};

class ScreenCastPortal : public std::enable_shared_from_this<ScreenCastPortal> {
public:
    struct Info {
        uint32_t version = 0;
        uint32_t availableSourceTypes = 0;   // 1 monitor, 2 window, 4 virtual
        uint32_t availableCursorModes = 0;   // 1 hidden, 2 embedded, 4 metadata
    };
    struct Request {
        bool showCursor = false;
        std::optional<std::string> restoreToken;
        // How long a Start may wait (the user's choice in a dialog).
        std::chrono::milliseconds startTimeout{120000};
    };

    // Connects to the session bus; throws CaptureSourceError when the bus or
    // the portal is not there.
    static std::shared_ptr<ScreenCastPortal> connect();
    ~ScreenCastPortal();

    Info info();
    // CreateSession, SelectSources (one monitor, persist_mode 2), Start.
    // Throws CaptureSourceError; a refused or cancelled Start says so. A
    // session the portal made before a later step failed is closed.
    std::unique_ptr<PortalSession> start(const Request& request);

    // The bus names of the ScreenCast backends this desktop uses, from the
    // portal's *.portal files (Interfaces and UseIn against
    // XDG_CURRENT_DESKTOP) in `portalDirs`.
    static std::vector<std::string> screenCastBackends(const std::vector<std::string>& portalDirs,
                                                       const std::string& currentDesktop);

private:
    friend class PortalSession;
    ScreenCastPortal() = default;
    // Calls `method` with `handle_token` added and waits for its Response.
    struct Response;
    std::string nextToken();
    // Both with mutex_ held.
    void closeSessionLocked(const std::string& handle);
    void wakeBackendsLocked();

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> desktop_;
    std::string sender_;  // our unique name as request paths spell it
    std::mutex mutex_;
    uint64_t counter_ = 0;
};

}  // namespace kavio::wayland
