#pragma once
// The compositor's windows from wlr-foreign-toplevel-management (version 1
// to 3): what river, labwc, wayfire, Hyprland and sway offer a task bar.
// For each window: title, app_id, the outputs it is on, and whether it is
// activated, maximized, minimized or fullscreen. The protocol gives no
// process id and no geometry.
//
// One connection for the object's life (connected at the first question,
// again after the compositor went away); each question first brings the
// state up to date with a roundtrip, so a focus change is seen at once.
// Front to back: the activated window, then by the most recent activation
// this connection saw, then the rest, newest first. A window's id holds
// while the connection lasts (a new connection numbers its windows anew);
// ids are never 0 and never reused by this object.
//
// Thread-safe: every question holds the object's mutex.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

struct wl_output;
struct wl_registry;

namespace kavio::wayland {

class WaylandConnection;
class WaylandOutputs;

class ForeignToplevels {
public:
    struct Toplevel {
        uint32_t id = 0;
        std::string title;
        std::string appId;
        std::vector<std::string> outputs;  // names, in the order entered
        bool activated = false, maximized = false, minimized = false, fullscreen = false;
        uint32_t parent = 0;  // the parent's id; 0 for none
    };

    explicit ForeignToplevels(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    ~ForeignToplevels();
    ForeignToplevels(const ForeignToplevels&) = delete;
    ForeignToplevels& operator=(const ForeignToplevels&) = delete;

    // Front to back. Throws CaptureSourceError: no compositor
    // (displayUnavailable), the protocol not offered (extensionMissing), no
    // answer (connectionLost). With `displays`, also the outputs as the same
    // roundtrip left them (left empty when they cannot be named), so a
    // window list with its outputs costs one roundtrip, not two.
    std::vector<Toplevel> toplevels(std::vector<CaptureDisplay>* displays = nullptr);
    // The outputs as this connection sees them (WaylandOutputs). Throws as above.
    std::vector<CaptureDisplay> displays();
    // Whether the compositor offers the protocol; `why` says why not.
    static bool offered(std::string* why = nullptr, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    struct Handle;
    // Protocol callbacks.
    void onToplevel(void* handle);
    void onDone(Handle& h);
    void onClosed(Handle& h);
    void onFinished();

private:
    void refresh();  // mutex held
    void connectNow();
    [[noreturn]] void fail();  // drops the connection and throws why it broke
    void disconnect();

    const std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::unique_ptr<WaylandOutputs> outputs_;
    std::unique_ptr<WaylandConnection> connection_;
    void* manager_ = nullptr;
    uint32_t managerGlobal_ = 0, managerVersion_ = 0;
    bool finished_ = false;
    std::vector<std::unique_ptr<Handle>> handles_;
    uint32_t nextId_ = 1;
    uint64_t activations_ = 0;
};

}  // namespace kavio::wayland
