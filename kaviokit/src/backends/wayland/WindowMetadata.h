#pragma once
// Where a Wayland session's outputs, windows and focus come from: sway's
// IPC (process ids, window rectangles, the lock screen), else the
// wlr-foreign-toplevel-management protocol that other wlroots compositors
// offer (app_id, title, output and state only; a window is on screen unless
// minimized, as the protocol does not tell hidden workspaces), else KWin
// through a script of ours (process ids, rectangles, desktops; the lock
// screen is the screen saver's on the bus), else nothing (windows unknown;
// the outputs still come from wl_output and xdg-output).
//
// Implementations are thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio::wayland {

// One window with what identifies its application (before the identity is
// resolved).
struct WaylandView {
    CaptureWindow window;
    std::string appId;   // Wayland app_id; empty for XWayland
    std::string output;  // the output it is on
    int32_t pid = 0;     // 0: unknown
};

class WindowMetadata {
public:
    enum class Kind { sway, toplevel, kwin, none };

    virtual ~WindowMetadata() = default;
    virtual Kind kind() const = 0;
    // The outputs, main first. Throws CaptureSourceError.
    virtual std::vector<CaptureDisplay> displays() = 0;
    // Windows front to back. Throws CaptureSourceError.
    virtual std::vector<WaylandView> views() = 0;
    // Whether a lock screen holds the seat; absent when this source cannot tell.
    virtual std::optional<bool> locked() = 0;
    // For `kavio doctor`: the source and what it gives, and what it lacks
    // (empty when nothing).
    virtual std::string describe() const = 0;
    virtual std::string lacks() const = 0;

    // The source for this session. KAVIO_WAYLAND_METADATA=sway, toplevel or
    // kwin forces one; otherwise sway's IPC when SWAYSOCK names a socket
    // sway answers on, else the foreign-toplevel protocol when the
    // compositor offers it, else KWin when it is on the session bus, else
    // none. `why` says how it was chosen.
    static std::unique_ptr<WindowMetadata> choose(std::string* why = nullptr);
    static std::unique_ptr<WindowMetadata> make(Kind kind);
    static const char* name(Kind kind);  // "sway", "toplevel", "kwin", "none"
};

}  // namespace kavio::wayland
