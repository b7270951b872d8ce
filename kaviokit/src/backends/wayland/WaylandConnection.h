#pragma once
// A private connection to the Wayland compositor ($WAYLAND_DISPLAY) with
// its registry: each global goes to the handler given at construction, and
// a roundtrip gives up after a timeout instead of hanging on a compositor
// that stopped answering. Once a roundtrip failed the connection stays
// broken; its owner connects anew.
//
// Not thread-safe: its owner serialises all use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct wl_display;
struct wl_registry;

namespace kavio::wayland {

class WaylandConnection {
public:
    using GlobalHandler = std::function<void(wl_registry*, uint32_t name, const char* interface, uint32_t version)>;
    using RemoveHandler = std::function<void(uint32_t name)>;

    // Connects and asks for the registry; the globals arrive at the first
    // roundtrip. Throws CaptureSourceError (displayUnavailable) when there
    // is no compositor.
    WaylandConnection(GlobalHandler onGlobal, RemoveHandler onRemove);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Sends what is queued and dispatches every event up to the
    // compositor's answer. False (and broken from then on) when the
    // connection failed or no answer came within `timeout`.
    bool roundtrip(std::chrono::milliseconds timeout);
    bool broken() const { return broken_; }
    // Why the connection broke, for an error message: the protocol error
    // the compositor raised, the socket's error, or no answer in time.
    std::string failure() const;
    wl_display* display() const { return display_; }
    wl_registry* registry() const { return registry_; }

    // Registry callbacks.
    void onGlobal(wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
        if (onGlobal_) onGlobal_(r, name, interface, version);
    }
    void onGlobalRemove(uint32_t name) {
        if (onRemove_) onRemove_(name);
    }

private:
    GlobalHandler onGlobal_;
    RemoveHandler onRemove_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    bool broken_ = false;
};

}  // namespace kavio::wayland
