/*
 * Wraps one libwayland client connection whose registry listener forwards each global and each
 * removal through the WaylandConnection to the owner's handlers. roundtrip() sends a sync request
 * and drives the prepare_read, poll and read_events loop itself, so it can give up at a deadline.
 * Any failure sets broken_. After that roundtrip() returns false at once, and failure() explains
 * the cause from the display's error state.
 */
#include "backends/wayland/WaylandConnection.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

#include "kavio/capture/CaptureSourceError.h"

namespace kavio::wayland {

namespace {

const wl_registry_listener kRegistryListener = {
    [](void* d, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
        static_cast<WaylandConnection*>(d)->onGlobal(r, name, interface, version);
    },
    [](void* d, wl_registry*, uint32_t name) { static_cast<WaylandConnection*>(d)->onGlobalRemove(name); },
};

const wl_callback_listener kSyncListener = {
    [](void* d, wl_callback*, uint32_t) { *static_cast<bool*>(d) = true; },
};

}  // namespace

WaylandConnection::WaylandConnection(GlobalHandler onGlobal, RemoveHandler onRemove)
    : onGlobal_(std::move(onGlobal)), onRemove_(std::move(onRemove)) {
    display_ = wl_display_connect(nullptr);
    if (!display_)
        throw CaptureSourceError::displayUnavailable("no Wayland compositor to connect to (WAYLAND_DISPLAY)", CaptureServer::wayland);
    registry_ = wl_display_get_registry(display_);
    if (!registry_) {
        // A constructor that throws runs no destructor, so the display has to be released here.
        wl_display_disconnect(display_);
        throw CaptureSourceError::displayUnavailable("the Wayland compositor gave no registry", CaptureServer::wayland);
    }
    wl_registry_add_listener(registry_, &kRegistryListener, this);
}

WaylandConnection::~WaylandConnection() {
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
}

bool WaylandConnection::roundtrip(std::chrono::milliseconds timeout) {
    if (broken_) return false;
    bool done = false;
    wl_callback* sync = wl_display_sync(display_);
    // A failed sync request marks the connection broken, and the expression yields false.
    if (!sync) return !(broken_ = true);
    wl_callback_add_listener(sync, &kSyncListener, &done);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    while (!done) {
        if (wl_display_dispatch_pending(display_) < 0) {
            ok = false;
            break;
        }
        if (done) break;
        if (wl_display_prepare_read(display_) != 0) continue;  // events queued meanwhile: dispatch them first
        // EAGAIN only means the socket buffer is full. The rest goes out with a later flush, so
        // the wait goes on.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display_);
            ok = false;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd = {wl_display_get_fd(display_), POLLIN, 0};
        // Once the deadline has passed, no poll is made: r is 0, and the branch below treats it as
        // a timeout.
        int r = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
        // Each prepare_read must be matched by read_events or cancel_read. An interrupted poll
        // therefore cancels before the next pass prepares again.
        if (r < 0 && errno == EINTR) {
            wl_display_cancel_read(display_);
            continue;
        }
        if (r <= 0) {
            wl_display_cancel_read(display_);
            ok = false;  // no answer in time, or poll failed
            break;
        }
        if (wl_display_read_events(display_) < 0) {
            ok = false;
            break;
        }
    }
    // The callback is destroyed on every path, so a late done event cannot write into this frame's
    // `done`.
    wl_callback_destroy(sync);
    if (!ok || wl_display_get_error(display_) != 0) broken_ = true;
    return !broken_;
}

std::string WaylandConnection::failure() const {
    const int error = wl_display_get_error(display_);
    // EPROTO means the compositor raised a protocol error, whose code and object libwayland can
    // report.
    if (error == EPROTO) {
        const wl_interface* interface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
        return "the compositor raised protocol error " + std::to_string(code) + " on " +
               (interface ? interface->name : "an unknown object");
    }
    if (error != 0) return std::string("the connection to the compositor failed: ") + std::strerror(error);
    // Empty when nothing failed.
    return broken_ ? "the compositor did not answer in time" : "";
}

}  // namespace kavio::wayland
