#pragma once
// One connection to the X server with what the capture code needs from it:
// the screen, interned atoms, which extensions answer, and reply helpers
// that own what XCB returns. XCB is thread-safe; the helpers may be used
// from any thread.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// The reply of a request, or null; an error reply is freed here and its
// code (0 when the connection failed) reported through `errorCode`.
template <class R, class C>
XcbPtr<R> reply(xcb_connection_t* c, R* (*fn)(xcb_connection_t*, C, xcb_generic_error_t**), C cookie,
                int* errorCode = nullptr) {
    xcb_generic_error_t* err = nullptr;
    XcbPtr<R> r(fn(c, cookie, &err));
    if (errorCode) *errorCode = err ? err->error_code : (r ? -1 : 0);
    std::free(err);
    return r;
}

// Waits for a checked void request; true when it succeeded.
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie);

enum class Atom {
    netClientListStacking,
    netClientList,
    netActiveWindow,
    netWmName,
    utf8String,
    netWmPid,
    netWmWindowType,
    netWmWindowTypeDesktop,
    netWmWindowTypeDock,
    netWmWindowTypeNotification,
    netWmWindowTypeTooltip,
    netWmWindowTypeDropdownMenu,
    netWmWindowTypePopupMenu,
    netWmWindowTypeCombo,
    netWmWindowTypeDnd,
    netWmState,
    netWmStateFullscreen,
    netWmStateHidden,
    netWmDesktop,
    netCurrentDesktop,
    netFrameExtents,
    count
};

class XcbConnection {
public:
    // Throws CaptureSourceError::displayUnavailable.
    static std::shared_ptr<XcbConnection> open(const std::optional<std::string>& displayName);
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    int screenNumber() const { return screenNumber_; }
    const std::string& displayName() const { return displayName_; }
    bool hasError() const { return xcb_connection_has_error(conn_) != 0; }
    // Throws connectionLost when the server went away.
    void checkAlive() const;

    xcb_atom_t atom(Atom a) const { return atoms_[static_cast<size_t>(a)]; }
    xcb_atom_t internAtom(const std::string& name, bool onlyIfExists = false) const;

    bool hasShm() const { return shm_; }
    bool shmCanPassFd() const { return shmFd_; }
    bool hasRandrMonitors() const { return randrMonitors_; }
    bool hasXfixes() const { return xfixes_; }
    bool hasDamage() const { return damage_; }
    bool hasComposite() const { return composite_; }
    bool hasScreenSaver() const { return screensaver_; }
    uint8_t damageEventBase() const { return damageEventBase_; }
    uint8_t xfixesEventBase() const { return xfixesEventBase_; }
    uint8_t randrEventBase() const { return randrEventBase_; }
    // True when pixels come as 32-bit little-endian words with 8-bit RGB
    // channels, i.e. BGRA bytes in memory.
    bool hasBgraPixels() const { return bgra_; }
    int depth() const { return screen_->root_depth; }

    // The displays: RandR 1.5 monitors, else the whole screen.
    std::vector<CaptureDisplay> monitors() const;
    // The screen's size in pixels, as the server reports it now.
    CaptureRect screenRect() const;

    // Property helpers; absent when the property is missing or of another type.
    std::optional<std::string> stringProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) const;
    std::vector<uint32_t> cardinalsProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) const;

private:
    XcbConnection() = default;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    int screenNumber_ = 0;
    std::string displayName_;
    std::vector<xcb_atom_t> atoms_;
    bool shm_ = false, shmFd_ = false, randrMonitors_ = false, xfixes_ = false, damage_ = false,
         composite_ = false, screensaver_ = false, bgra_ = false;
    uint8_t damageEventBase_ = 0, xfixesEventBase_ = 0, randrEventBase_ = 0;
};

}  // namespace kavio::x11
