#pragma once
// Real applications on the test desktop, each showing words the test
// knows: xterm in several fonts, sizes and themes, a GTK and a Qt text
// editor, Chromium and Firefox pages, KeePassXC, on Debian's wallpapers.
// Windows are found by their title and measured as the window manager
// placed them, decorations included.
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProcessGroup.h"
#include "TestSupport.h"
#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio::test {

struct ShownWindow {
    std::string kind;                // "xterm Monospace 16 light", "chromium", ...
    std::string title;               // a part of the title only this window has
    std::vector<std::string> words;  // words the window shows
    xcb_window_t window = 0;         // the client window
    CaptureRect outer;               // on the root window, with its decorations
};

struct XtermSpec {
    std::string font = "Monospace";
    int size = 12;
    std::optional<std::string> background, foreground;  // e.g. "#1e1e1e"
    std::optional<std::string> windowClass;             // WM_CLASS's class: an application of its own
    int x = 100, y = 100, columns = 60, rows = 8;
};

class RealApps {
public:
    RealApps();
    ~RealApps();
    RealApps(const RealApps&) = delete;
    RealApps& operator=(const RealApps&) = delete;

    // Each shows `lines` and is placed at its spec's spot (the window
    // manager's choice may differ a little: `outer` tells where it is).
    // Absent when the application did not show its window in time.
    std::optional<ShownWindow> xterm(const std::string& title, const XtermSpec& spec,
                                     const std::vector<std::string>& lines);
    enum class Editor { gtk, qt };  // mousepad, featherpad
    std::optional<ShownWindow> editor(Editor kind, const std::string& name, const CaptureRect& place,
                                      const std::vector<std::string>& lines);
    enum class Browser { chromium, firefox };
    // A page of `lines` as paragraphs, titled `title`, from a file. With
    // `privateWindow` in an incognito or private window. Chromium builds
    // its accessibility tree only with `accessible`.
    std::optional<ShownWindow> browser(Browser kind, const std::string& title, const CaptureRect& place,
                                       const std::vector<std::string>& lines, bool privateWindow = false,
                                       bool accessible = false);
    std::optional<ShownWindow> keepassxc(const CaptureRect& place);

    // Debian's wallpapers (desktop-base), one per area of the root window.
    struct Wallpaper {
        CaptureRect area;
        std::string theme;  // "homeworld", "emerald", "softwaves", ...
    };
    bool setWallpapers(const std::vector<Wallpaper>& papers);
    static bool wallpapersInstalled();

    // Raises and focuses the window; true once the window manager did.
    static bool activate(const ShownWindow& w);
    static bool move(ShownWindow& w, int x, int y);
    // Where the window is now, decorations included.
    static std::optional<CaptureRect> outerRect(xcb_window_t window);

    static bool installed(const std::string& program);

private:
    std::optional<ShownWindow> waitForWindow(const std::string& kind, const std::string& title,
                                             const std::vector<std::string>& words, const CaptureRect* place);
    TempDir home_;
    std::vector<std::unique_ptr<ProcessGroup>> apps_;
};

}  // namespace kavio::test
