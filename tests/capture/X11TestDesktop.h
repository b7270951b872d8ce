#pragma once
// The capture tests' hands on the test X server: windows they open with the
// properties they need (title, WM_CLASS, pid, type, size, colour), the
// window manager's view of them, a second monitor, and reading pixels.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavio/common/Image.h"
#include "kavio/common/PixelBuffer.h"

namespace kavio::test {

// True when an X server answers on $DISPLAY.
bool haveXDisplay();

#define KAVIO_REQUIRE_X()                                                                  \
    do {                                                                                   \
        if (!::kavio::test::haveXDisplay())                                                \
            GTEST_SKIP() << "needs an X display: run under scripts/with-test-desktop";     \
    } while (0)

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct WindowSpec {
    std::string title;
    std::string instance = "kaviotest";
    std::string windowClass = "KavioTest";
    int x = 100, y = 100, width = 300, height = 200;
    uint32_t color = 0x808080;  // 0xRRGGBB background
    std::optional<int32_t> pid;  // _NET_WM_PID
    std::optional<std::string> type;  // "DOCK", "DESKTOP", "NORMAL", ...
    bool overrideRedirect = false;   // bypasses the window manager: exact position, not listed
    bool usPosition = true;          // asks the window manager to keep x, y
};

// A client connection of its own; windows it made vanish with it.
class XTestClient {
public:
    XTestClient();
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }

    // Creates and maps; managed windows are waited for in the client list.
    xcb_window_t open(const WindowSpec& spec);
    void close(xcb_window_t w);
    void unmap(xcb_window_t w);
    void setColor(xcb_window_t w, uint32_t color);
    // Makes the picture the window's background (the server repaints it
    // itself when the window is exposed) and waits until it is shown. The
    // window should have the picture's size; a larger one tiles it.
    void showImage(xcb_window_t w, const Image& picture);
    // Where the window's top-left pixel is on the root window.
    std::pair<int, int> rootPosition(xcb_window_t w);
    // Asks the window manager to activate (focus and raise) and waits for it.
    bool activate(xcb_window_t w);
    // Asks the window manager for _NET_WM_STATE_FULLSCREEN and waits until the window fills `width` x `height`.
    bool makeFullscreen(xcb_window_t w, int width, int height);
    // The window manager's frame around a managed window (the child of the root).
    xcb_window_t frameOf(xcb_window_t w);
    // Acts as a compositing manager for the scope of the returned guard:
    // owns _NET_WM_CM_S0 and redirects `frame` (automatic: still shown).
    void pretendCompositor(xcb_window_t frame);
    std::vector<xcb_window_t> stackingTopFirst();
    xcb_window_t activeWindow();
    void sync();

private:
    xcb_atom_t atom(const char* name);
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_window_t> windows_;
    std::vector<xcb_window_t> ordinary_;  // managed windows of the normal type
};

// DUMMY1 switched on at 1280x1024 right of DUMMY0 for the scope, or another
// dummy output with another mode and place (Xorg's dummy driver only;
// `available()` is false on Xvfb).
class SecondMonitor {
public:
    SecondMonitor() : SecondMonitor("DUMMY1", "1280x1024", 1920) {}
    SecondMonitor(std::string output, std::string mode, int x);
    ~SecondMonitor();
    SecondMonitor(const SecondMonitor&) = delete;
    SecondMonitor& operator=(const SecondMonitor&) = delete;
    bool available() const { return available_; }
    // Switches the output off before the scope ends; true when xrandr did.
    bool switchOff();

private:
    std::string output_;
    bool available_ = false;
    bool on_ = false;
};

// The BGRA pixel at (x, y) as 0xRRGGBB.
uint32_t pixelAt(const PixelBuffer& b, int x, int y);
// True when every pixel of the rectangle has the colour.
bool regionIs(const PixelBuffer& b, int x, int y, int w, int h, uint32_t rgb);

}  // namespace kavio::test
