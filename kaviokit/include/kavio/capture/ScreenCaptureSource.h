#pragma once
// The screen-capture service the capture pipeline reads the screen through:
// displays and windows, per-display frame streams, single-window
// screenshots, and the few desktop facts that come with them (main display,
// frontmost application, input idle time). The X11 backend
// (makeX11ScreenCaptureSource) and the Wayland one are the real ones; a
// program's Runtime picks one once at start-up and hands it in.
//
// Thread-safety: a source may be used from any thread; its queries are
// serialized inside. A stream is driven by its own thread and calls its
// output on the delivery queue given to addStreamOutput.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/PixelBuffer.h"
#include "kavio/common/Error.h"
#include "kavio/common/Image.h"

namespace kavio {

// 'BGRA': 32-bit pixels, blue first, alpha last.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;

struct CaptureRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CaptureRect&) const = default;
    bool intersects(const CaptureRect& o) const {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// One display (on X11 a RandR monitor). The id is the monitor's first output
// id and stays the same while the output exists.
struct CaptureDisplay {
    uint32_t displayID = 0;
    int width = 0;
    int height = 0;
    // Where the display sits on the desktop (root window coordinates).
    CaptureRect frame;
    bool isPrimary = false;
    std::string name;  // the RandR monitor name, e.g. "DUMMY0"
    bool operator==(const CaptureDisplay&) const = default;
};

// The application that owns a window or is in front.
struct RunningApplication {
    std::string applicationName;
    std::optional<std::string> applicationId;
    int32_t processID = 0;
    bool operator==(const RunningApplication&) const = default;
};

// One top-level window. Layer 0 holds ordinary application windows; desktop
// and dock windows and other chrome sit on other layers.
struct CaptureWindow {
    static constexpr int kDesktopLayer = -2147483623;
    static constexpr int kDockLayer = 20;
    static constexpr int kOverlayLayer = 25;  // notifications, tooltips, menus

    uint32_t windowID = 0;
    CaptureRect frame;  // the client area, without decorations
    // The window with its decorations (title bar, borders), which show its
    // title; empty where the source cannot tell them apart from `frame`.
    CaptureRect outerFrame;
    // What the window covers on the screen.
    const CaptureRect& bounds() const { return outerFrame.width > 0 && outerFrame.height > 0 ? outerFrame : frame; }
    std::optional<std::string> title;
    int windowLayer = 0;
    bool isOnScreen = false;
    bool isFullscreen = false;  // _NET_WM_STATE_FULLSCREEN
    bool isActive = false;      // the window manager's active window
    std::optional<RunningApplication> owningApplication;
    // WM_CLASS as the client set it (instance, class).
    std::string windowClassInstance;
    std::string windowClass;
};

// Windows are listed front to back; displays in the server's monitor order.
struct ShareableContent {
    std::vector<CaptureDisplay> displays;
    std::vector<CaptureWindow> windows;
};

// Settings of one display stream. The defaults are the platform's: the
// display's own size, BGRA, cursor drawn, up to 60 frames per
// second, up to 8 frames in flight.
struct StreamConfiguration {
    struct Time {
        int64_t value = 1;
        int32_t timescale = 60;
        double seconds() const { return timescale > 0 ? static_cast<double>(value) / timescale : 0; }
    };
    int width = 0;   // 0: the display's width
    int height = 0;  // 0: the display's height
    uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    Time minimumFrameInterval;
    int queueDepth = 8;
};

// Settings of one window screenshot; width and height 0 mean the window's size.
struct ScreenshotConfiguration {
    int width = 0;
    int height = 0;
    uint32_t pixelFormat = kPixelFormatBGRA;
    bool showsCursor = true;
    // Where other windows lie in front of the window (desktop coordinates).
    // A picture cut from the screen shows them there, so those parts are
    // painted over; one of the window's own pixels (a compositor's) does not.
    std::vector<CaptureRect> coveredBy;
};

// What a capture source can and cannot do on this desktop, for `kavio doctor`.
struct CaptureSourceDiagnosis {
    struct Feature {
        std::string name;      // e.g. "MIT-SHM"
        bool present = false;
        std::string withoutIt;  // what capture loses without it
    };
    bool connected = false;
    std::string server;  // e.g. "X display :0"
    std::string error;   // why not connected
    std::vector<CaptureDisplay> displays;
    std::vector<Feature> features;
    std::optional<std::string> windowManager;  // the EWMH window manager's name
    // "x11" or "wayland": which backend answered.
    std::string sessionType = "x11";
    // Further checks a backend reports in its own words (Wayland: the
    // portal, PipeWire, the window metadata source, the restore tokens).
    struct Finding {
        enum class Level { ok, warn, fail } level = Level::ok;
        std::string check;
        std::string detail;
        std::string fix;
    };
    std::vector<Finding> findings;
};

// What a stream delivers: the screen (a stream has no other output on Linux).
enum class StreamOutputType { screen = 0 };

// Status of a delivered frame; only `complete` frames carry new pixels.
enum class FrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// One delivery of a stream. `frameStatus` is absent when the sample carries
// no status at all; `imageBuffer` is absent for samples without pixels
// (an idle frame).
struct SampleBuffer {
    std::optional<int> frameStatus;
    PixelBufferRef imageBuffer;
    std::chrono::steady_clock::time_point presentationTime{};
};

// A task runner that delivers samples, e.g. a SerialQueue's async. Tasks
// given to it must run one at a time, in order.
using DeliveryQueue = std::function<void(std::function<void()>)>;

class CaptureStream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // Called on the delivery queue for every delivered sample.
    virtual void stream(CaptureStream& stream, const SampleBuffer& sample, StreamOutputType type) = 0;
};

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    // Called once, on the stream's thread, when the stream stops on its own.
    virtual void stream(CaptureStream& stream, const Error& error) = 0;
};

// A running (or startable) capture of one display. Holds its output and
// delegate weakly: whoever made them keeps them alive.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Throws CaptureSourceError when the output cannot be added.
    virtual void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                 DeliveryQueue queue) = 0;
    // Blocks until the first frame can be taken; throws CaptureSourceError.
    virtual void startCapture() = 0;
    // Blocks until the stream's thread has ended; no delivery starts after
    // that. Throws CaptureSourceError when the stream was not running
    // (never started, or stopped on its own).
    virtual void stopCapture() = 0;
    virtual const CaptureDisplay& display() const = 0;
    // True when the stream delivers a sample every interval, an idle one
    // when nothing changed: a sample after a moment then tells what the
    // display showed after it. A stream that sends only changes says false.
    virtual bool reportsUnchanged() const { return false; }
};

class ScreenCaptureSource {
public:
    virtual ~ScreenCaptureSource() = default;

    // Displays and windows. `excludeDesktopWindows` drops desktop-type
    // windows; `onScreenWindowsOnly` drops minimized, unmapped and off-screen
    // ones. Throws CaptureSourceError (no display, connection lost).
    virtual ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) = 0;
    // Only the displays: what a capture loop checks often to notice a
    // monitor added, removed or resized. Throws CaptureSourceError.
    virtual std::vector<CaptureDisplay> displays() { return shareableContent(true, true).displays; }
    // The main display's id (the primary monitor); absent without a display.
    virtual std::optional<uint32_t> mainDisplayID() = 0;
    // The application of the active window; absent when none is active.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The title of the focused window when it belongs to `processID`.
    virtual std::optional<std::string> focusedWindowTitle(int32_t processID) = 0;
    // Milliseconds since the last keyboard or mouse input; absent when unknown.
    virtual std::optional<std::chrono::milliseconds> idleTime() = 0;
    // Whether the compositor shows a lock screen, for desktops whose screen
    // locker announces nothing on the bus (sway and swaylock); absent where
    // the source cannot tell (X11: the screen saver's signals say it).
    virtual std::optional<bool> compositorLocked() { return std::nullopt; }

    // A stream of the whole display, excluding no windows. Throws
    // CaptureSourceError for settings the source cannot deliver.
    virtual std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) = 0;
    // One picture of a single window at the configured size (at most
    // kMaxImageDimension a side). Only the part of the window on the screen
    // is taken: a window reaching past the screen's edges is clipped to
    // them, and that part's size is the default. Throws CaptureSourceError
    // (window gone or not visible, size refused).
    virtual Image captureWindowImage(uint32_t windowID, const ScreenshotConfiguration& configuration) = 0;
    // Why captureWindowImage can take no window here at all, or nothing
    // when it can.
    virtual std::optional<std::string> windowImagesUnavailable() const { return std::nullopt; }

    // Connects (if needed) and reports what this desktop offers. Never throws.
    virtual CaptureSourceDiagnosis diagnose() {
        CaptureSourceDiagnosis d;
        try {
            d.displays = displays();
            d.connected = true;
        } catch (const std::exception& e) {
            d.error = e.what();
        }
        return d;
    }

};

class ApplicationIdentityResolver;

// The X11 source on `displayName` (default: $DISPLAY at the time of each
// connection). Connecting is lazy: making the source never fails. Window
// owners are resolved with a resolver of the source's own unless one is given.
std::shared_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(std::optional<std::string> displayName = std::nullopt);
std::shared_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(std::optional<std::string> displayName,
                                                                std::shared_ptr<ApplicationIdentityResolver> identities);

// The Wayland source: displays and frames through the ScreenCast portal and
// PipeWire (one long-lived portal session per output), windows, focus and
// the lock screen through sway's IPC, idle time through the compositor's
// idle protocol. Restore tokens are kept in `restoreTokenFile` (0600), one
// per output. Making the source never fails; it connects on first use.
std::shared_ptr<ScreenCaptureSource> makeWaylandScreenCaptureSource(
    std::filesystem::path restoreTokenFile, std::shared_ptr<ApplicationIdentityResolver> identities = nullptr);

// Which backend this process's session calls for: "wayland" when
// KAVIO_CAPTURE_BACKEND says so, or when it is unset, WAYLAND_DISPLAY is set
// and XDG_SESSION_TYPE is not "x11"; otherwise "x11" (also for XWayland-only
// programs).
std::string preferredCaptureBackend();

}  // namespace kavio
