// The screen-capture source on X11: RandR monitors are the displays, the
// EWMH client list (top of the stacking order first) the windows, X11Stream
// the display streams, GetImage (of the composited window pixmap when a
// compositor runs) the window screenshots, XScreenSaver the idle time.
#include <xcb/composite.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/Redaction.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/StreamConfigurationCheck.h"
#include "kavio/common/ImageIO.h"
#include "kavio/common/Log.h"
#include "backends/x11/PixelOps.h"
#include "backends/x11/X11Stream.h"
#include "backends/x11/XcbConnection.h"

namespace kavio {

namespace x11 {
namespace {

constexpr Logger kLog(kKitSubsystem, "X11ScreenCaptureSource");

// Each byte of 0x80 or above becomes a two-byte UTF-8 sequence. Example: 0xE9 gives 0xC3 (0xC0 |
// 3) then 0xA9 (0x80 | 0x29). Lower bytes pass through unchanged.
std::string latin1ToUtf8(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xc0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3f));
        }
    }
    return out;
}

// The buffer is zeroed and one byte less than its size is passed, so the result stays terminated
// even if the name is cut off. On failure it returns empty.
std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// What one client window says about itself, read with pipelined requests.
struct WindowFacts {
    // exists stays false when the attribute, geometry or coordinate request failed; every other
    // field then keeps its default.
    xcb_window_t id = 0;
    bool exists = false;
    bool viewable = false;
    // The window's own area in root coordinates: its origin translated to the root, with its
    // geometry's width and height.
    CaptureRect frame;
    CaptureRect outerFrame;  // with the window manager's decorations
    std::optional<std::string> title;
    int32_t pid = 0;
    std::string instance, windowClass;
    std::vector<xcb_atom_t> types, states;
    std::optional<uint32_t> desktop;
    std::optional<std::string> machine;
};

// Keeps a reference to the connection, so it must not outlive the XcbConnection it was made with.
class WindowReader {
public:
    explicit WindowReader(const XcbConnection& x) : x_(x), c_(x.get()) {}

    // Sends every request for every window before waiting on any reply, so the whole list costs
    // about one round trip. The result has one entry per id, in the same order, including entries
    // whose exists is false.
    std::vector<WindowFacts> read(const std::vector<xcb_window_t>& ids) {
        struct Cookies {
            xcb_get_window_attributes_cookie_t attrs;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
            xcb_get_property_cookie_t netName, name, pid, cls, type, state, desktop, machine, extents;
        };
        // The last argument is the length in 32-bit units, so 1024 reads up to 4096 bytes. delete
        // is 0, so properties stay in place.
        auto prop = [&](xcb_window_t w, xcb_atom_t a, xcb_atom_t type, uint32_t len) {
            return xcb_get_property(c_, 0, w, a, type, 0, len);
        };
        std::vector<Cookies> cookies;
        cookies.reserve(ids.size());
        for (xcb_window_t w : ids) {
            Cookies k;
            k.attrs = xcb_get_window_attributes(c_, w);
            k.geometry = xcb_get_geometry(c_, w);
            k.origin = xcb_translate_coordinates(c_, w, x_.root(), 0, 0);
            k.netName = prop(w, x_.atom(Atom::netWmName), x_.atom(Atom::utf8String), 1024);
            k.name = prop(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024);
            k.pid = prop(w, x_.atom(Atom::netWmPid), XCB_ATOM_CARDINAL, 1);
            k.cls = prop(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
            k.type = prop(w, x_.atom(Atom::netWmWindowType), XCB_ATOM_ATOM, 32);
            k.state = prop(w, x_.atom(Atom::netWmState), XCB_ATOM_ATOM, 32);
            k.desktop = prop(w, x_.atom(Atom::netWmDesktop), XCB_ATOM_CARDINAL, 1);
            k.machine = prop(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 256);
            k.extents = prop(w, x_.atom(Atom::netFrameExtents), XCB_ATOM_CARDINAL, 4);
            cookies.push_back(k);
        }
        std::vector<WindowFacts> out;
        out.reserve(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            const auto& k = cookies[i];
            WindowFacts f;
            f.id = ids[i];
            // All twelve replies are collected before any check, so each cookie is consumed even
            // for a window that vanished.
            auto attrs = reply(c_, xcb_get_window_attributes_reply, k.attrs);
            auto geometry = reply(c_, xcb_get_geometry_reply, k.geometry);
            auto origin = reply(c_, xcb_translate_coordinates_reply, k.origin);
            auto netName = reply(c_, xcb_get_property_reply, k.netName);
            auto name = reply(c_, xcb_get_property_reply, k.name);
            auto pid = reply(c_, xcb_get_property_reply, k.pid);
            auto cls = reply(c_, xcb_get_property_reply, k.cls);
            auto type = reply(c_, xcb_get_property_reply, k.type);
            auto state = reply(c_, xcb_get_property_reply, k.state);
            auto desktop = reply(c_, xcb_get_property_reply, k.desktop);
            auto machine = reply(c_, xcb_get_property_reply, k.machine);
            auto extents = reply(c_, xcb_get_property_reply, k.extents);
            // A window destroyed since the list was read answers with errors: left out.
            if (!attrs || !geometry || !origin) {
                out.push_back(f);
                continue;
            }
            f.exists = true;
            f.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            f.frame = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
            f.outerFrame = f.frame;
            // Left, right, top, bottom: the title bar shows the window's title too.
            if (auto e = cardinals(extents.get()); e.size() == 4 && e[0] < 4096 && e[1] < 4096 && e[2] < 4096 &&
                                                   e[3] < 4096) {
                const int l = static_cast<int>(e[0]), r = static_cast<int>(e[1]), t = static_cast<int>(e[2]),
                          b = static_cast<int>(e[3]);
                f.outerFrame = {f.frame.x - l, f.frame.y - t, f.frame.width + l + r, f.frame.height + t + b};
            }
            // _NET_WM_NAME in UTF8_STRING wins. Otherwise an 8-bit WM_NAME of any type is used:
            // STRING is converted from Latin-1, and other types are kept byte for byte.
            if (auto t = text(netName.get(), x_.atom(Atom::utf8String))) f.title = t;
            else if (name && name->format == 8 && name->type != XCB_ATOM_NONE) {
                std::string raw = bytes(name.get());
                f.title = name->type == XCB_ATOM_STRING ? latin1ToUtf8(raw) : raw;
            }
            if (auto v = cardinals(pid.get()); !v.empty()) f.pid = static_cast<int32_t>(v[0]);
            // WM_CLASS holds two NUL-separated strings. Example: "xterm\0XTerm\0" gives instance
            // "xterm" and class "XTerm". Without a NUL, the whole value is the instance and the
            // class stays empty.
            if (cls && cls->format == 8) {
                std::string raw = bytes(cls.get());
                auto nul = raw.find('\0');
                f.instance = raw.substr(0, nul);
                if (nul != std::string::npos) {
                    std::string rest = raw.substr(nul + 1);
                    f.windowClass = rest.substr(0, rest.find('\0'));
                }
            }
            f.types = cardinals(type.get());
            f.states = cardinals(state.get());
            if (auto v = cardinals(desktop.get()); !v.empty()) f.desktop = v[0];
            // Cut at the first NUL; an unset or non-8-bit property leaves machine absent.
            if (machine && machine->format == 8 && machine->type != XCB_ATOM_NONE) {
                std::string raw = bytes(machine.get());
                f.machine = raw.substr(0, raw.find('\0'));
            }
            out.push_back(std::move(f));
        }
        return out;
    }

private:
    static std::string bytes(xcb_get_property_reply_t* r) {
        return std::string(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    }
    // Null unless the reply exists, has exactly the expected type and uses 8-bit format.
    static std::optional<std::string> text(xcb_get_property_reply_t* r, xcb_atom_t type) {
        if (!r || r->type != type || r->format != 8) return std::nullopt;
        return bytes(r);
    }
    // The value length is in bytes, so dividing by 4 gives the item count; for example, 16 bytes
    // give 4 values. Unset or non-32-bit properties give an empty list.
    static std::vector<uint32_t> cardinals(xcb_get_property_reply_t* r) {
        if (!r || r->type == XCB_ATOM_NONE || r->format != 32) return {};
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
        return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
    }

    const XcbConnection& x_;
    xcb_connection_t* c_;
};

// The name an EWMH window manager gives itself on its check window
// (_NET_SUPPORTING_WM_CHECK); absent without such a manager.
std::optional<std::string> windowManagerName(XcbConnection& x) {
    xcb_connection_t* c = x.get();
    auto intern = [&](const char* name) -> xcb_atom_t {
        // only_if_exists is 1, so no atom is created; an atom never interned comes back as NONE.
        auto r = reply(c, xcb_intern_atom_reply, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name));
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    };
    const xcb_atom_t check = intern("_NET_SUPPORTING_WM_CHECK");
    if (check == static_cast<xcb_atom_t>(XCB_ATOM_NONE)) return std::nullopt;
    auto windows = x.cardinalsProperty(x.root(), check, XCB_ATOM_WINDOW);
    // A missing property or window 0 means no EWMH manager announced itself.
    if (windows.empty() || windows[0] == 0) return std::nullopt;
    auto name = x.stringProperty(windows[0], x.atom(Atom::netWmName), x.atom(Atom::utf8String));
    // A manager whose check window carries no UTF-8 name is reported as "unnamed".
    return name ? *name : std::string("unnamed");
}

// Every public method except makeStream takes mutex_, which guards the lazily opened connection x_
// and failing_.
class X11ScreenCaptureSource : public ScreenCaptureSource {
public:
    X11ScreenCaptureSource(std::optional<std::string> displayName,
                           std::shared_ptr<ApplicationIdentityResolver> identities)
        : displayName_(std::move(displayName)), identities_(std::move(identities)), host_(hostName()) {}

    ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override {
        std::lock_guard lk(mutex_);
        return withConnection([&](XcbConnection& x) {
            ShareableContent content;
            content.displays = x.monitors();
            // The active window and the current desktop are read once per call and shared by all
            // windows in the list.
            const xcb_window_t active = activeWindow(x);
            const auto current = x.cardinalsProperty(x.root(), x.atom(Atom::netCurrentDesktop), XCB_ATOM_CARDINAL);
            const CaptureRect screen = x.screenRect();
            for (const auto& f : WindowReader(x).read(clientWindows(x))) {
                if (!f.exists) continue;
                CaptureWindow w = makeWindow(x, f, active);
                // The desktop counts as current when the window states none, the root states none,
                // the window has 0xFFFFFFFF (EWMH's value for all desktops), or the two numbers
                // match.
                bool onCurrentDesktop = !f.desktop || current.empty() || *f.desktop == 0xFFFFFFFF ||
                                        *f.desktop == current[0];
                bool hidden = std::count(f.states.begin(), f.states.end(), x.atom(Atom::netWmStateHidden)) > 0;
                // On screen needs all of these: viewable, not hidden, on the current desktop, and
                // overlapping the screen rectangle.
                w.isOnScreen = f.viewable && !hidden && onCurrentDesktop && w.frame.intersects(screen);
                // Filtering comes after makeWindow, since the layer is only known from the
                // window's types.
                if (excludeDesktopWindows && w.windowLayer == CaptureWindow::kDesktopLayer) continue;
                if (onScreenWindowsOnly && !w.isOnScreen) continue;
                content.windows.push_back(std::move(w));
            }
            return content;
        });
    }

    CaptureSourceDiagnosis diagnose() override {
        CaptureSourceDiagnosis d;
        const char* env = std::getenv("DISPLAY");
        d.server = "X display " + displayName_.value_or(env ? env : "(DISPLAY not set)");
        std::lock_guard lk(mutex_);
        try {
            withConnection([&](XcbConnection& x) {
                d.connected = true;
                d.displays = x.monitors();
                // Each entry pairs an extension with what is lost without it.
                d.features = {
                    {"RandR monitors", x.hasRandrMonitors(), "every monitor is captured as one picture"},
                    {"MIT-SHM", x.hasShm(), "pictures are copied through the X protocol (more CPU)"},
                    {"DAMAGE", x.hasDamage(), "an unchanged screen is grabbed again every time (more CPU)"},
                    {"XFixes", x.hasXfixes(), "the pointer is not drawn into pictures"},
                    {"XScreenSaver", x.hasScreenSaver(), "idle time is unknown, so capture never pauses when idle"},
                };
                d.windowManager = windowManagerName(x);
                // withConnection needs a result value; the 0 is thrown away.
                return 0;
            });
        } catch (const std::exception& e) {
            d.connected = false;
            d.error = e.what();
        }
        return d;
    }

    std::vector<CaptureDisplay> displays() override {
        std::lock_guard lk(mutex_);
        return withConnection([](XcbConnection& x) { return x.monitors(); });
    }

    std::optional<uint32_t> mainDisplayID() override {
        std::lock_guard lk(mutex_);
        // The first monitor stands in when none is marked primary.
        return orNothing("Main display", [](XcbConnection& x) -> std::optional<uint32_t> {
            auto monitors = x.monitors();
            for (const auto& m : monitors)
                if (m.isPrimary) return m.displayID;
            return monitors.front().displayID;
        });
    }

    std::optional<RunningApplication> frontmostApplication() override {
        std::lock_guard lk(mutex_);
        return orNothing("Frontmost application", [&](XcbConnection& x) -> std::optional<RunningApplication> {
            xcb_window_t active = activeWindow(x);
            // A missing _NET_ACTIVE_WINDOW reads as window 0.
            if (!active) return std::nullopt;
            auto facts = WindowReader(x).read({active});
            if (!facts[0].exists) return std::nullopt;
            return application(facts[0]);
        });
    }

    std::optional<std::string> focusedWindowTitle(int32_t processID) override {
        std::lock_guard lk(mutex_);
        return orNothing("Focused window", [&](XcbConnection& x) -> std::optional<std::string> {
            xcb_window_t active = activeWindow(x);
            if (!active) return std::nullopt;
            auto facts = WindowReader(x).read({active});
            // A pid of 0 never matches, so a window without _NET_WM_PID gives no title.
            if (!facts[0].exists || facts[0].pid == 0 || facts[0].pid != processID) return std::nullopt;
            return facts[0].title;
        });
    }

    std::optional<std::chrono::milliseconds> idleTime() override {
        std::lock_guard lk(mutex_);
        try {
            // Without the XScreenSaver extension or without a reply, idle time is absent rather
            // than an error.
            return withConnection([](XcbConnection& x) -> std::optional<std::chrono::milliseconds> {
                if (!x.hasScreenSaver()) return std::nullopt;
                auto r = reply(x.get(), xcb_screensaver_query_info_reply,
                               xcb_screensaver_query_info(x.get(), x.root()));
                if (!r) return std::nullopt;
                return std::chrono::milliseconds(r->ms_since_user_input);
            });
        } catch (const CaptureSourceError& e) {
            // The one who asks tells the user (the user-activity monitor
            // says it once): no second report of the same failure here.
            kLog.debug("Idle time unavailable: %s", e.what());
            return std::nullopt;
        }
    }

    std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display, const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        // The configuration is checked before the stream exists. The stream gets the display name
        // and opens its own connection, not this source's x_.
        checkStreamConfiguration(configuration);
        return std::make_shared<X11Stream>(displayName_, display, configuration, std::move(delegate));
    }

    Image captureWindowImage(uint32_t windowID, const ScreenshotConfiguration& configuration) override {
        // These checks run before the lock and the connection. A width or height of 0 keeps the
        // captured size.
        if (configuration.pixelFormat != kPixelFormatBGRA)
            throw CaptureSourceError::unsupportedConfiguration("pixel formats other than 'BGRA'");
        if (configuration.width < 0 || configuration.height < 0)
            throw CaptureSourceError::unsupportedConfiguration("negative screenshot size");
        if (configuration.width > kMaxImageDimension || configuration.height > kMaxImageDimension)
            throw CaptureSourceError::unsupportedConfiguration("screenshot size above " +
                                                               std::to_string(kMaxImageDimension) + " pixels a side");
        std::lock_guard lk(mutex_);
        return withConnection([&](XcbConnection& x) { return screenshot(x, windowID, configuration); });
    }

private:
    // Runs `f` like withConnection; a failure gives an empty answer. While
    // the display stays unavailable only the first failure is an error in
    // the log, so a poll every few seconds does not flood it.
    template <class F>
    auto orNothing(const char* what, F&& f) -> std::invoke_result_t<F&, XcbConnection&> {
        // A success clears failing_, so the next failure after it is logged as an error again.
        try {
            auto result = withConnection(f);
            failing_ = false;
            return result;
        } catch (const CaptureSourceError& e) {
            if (failing_) kLog.debug("%s unavailable: %s", what, e.what());
            else kLog.error("%s unavailable: %s", what, e.what());
            failing_ = true;
            return std::nullopt;
        }
    }

    // Runs `f` on the (re)opened connection; a connection that broke is
    // dropped so the next call connects again.
    template <class F>
    auto withConnection(F&& f) -> std::invoke_result_t<F&, XcbConnection&> {
        // A connection that broke is dropped before use, and open may throw when the display is
        // unreachable.
        if (x_ && x_->hasError()) x_.reset();
        if (!x_) x_ = XcbConnection::open(displayName_);
        try {
            // checkAlive runs after f even when f succeeded.
            auto result = f(*x_);
            x_->checkAlive();
            return result;
        } catch (const CaptureSourceError&) {
            // Only a connection with an error is dropped; other exceptions pass through and leave
            // x_ as it is.
            if (x_->hasError()) x_.reset();
            throw;
        }
    }

    static xcb_window_t activeWindow(XcbConnection& x) {
        auto v = x.cardinalsProperty(x.root(), x.atom(Atom::netActiveWindow), XCB_ATOM_WINDOW);
        return v.empty() ? 0 : v[0];
    }

    // Top of the stack first. Without an EWMH window manager there is no list.
    static std::vector<xcb_window_t> clientWindows(XcbConnection& x) {
        // EWMH lists the stacking order bottom first, so reversing puts the top window first.
        auto v = x.cardinalsProperty(x.root(), x.atom(Atom::netClientListStacking), XCB_ATOM_WINDOW);
        if (!v.empty()) {
            std::reverse(v.begin(), v.end());
            return v;
        }
        // The fallback list is kept in the order the window manager gives it.
        return x.cardinalsProperty(x.root(), x.atom(Atom::netClientList), XCB_ATOM_WINDOW);
    }

    std::optional<RunningApplication> application(const WindowFacts& f) {
        // Without a pid, instance or class there is nothing to resolve.
        if (f.pid == 0 && f.instance.empty() && f.windowClass.empty()) return std::nullopt;
        ApplicationIdentityResolver::Query q;
        q.processID = f.pid;
        q.windowClassInstance = f.instance;
        q.windowClass = f.windowClass;
        // Another machine's client: its process id means nothing here.
        q.processIsLocal = !f.machine || f.machine->empty() || *f.machine == host_ || *f.machine == "localhost";
        auto identity = identities_->resolve(q);
        return RunningApplication{identity.name, identity.applicationId, f.pid};
    }

    CaptureWindow makeWindow(XcbConnection& x, const WindowFacts& f, xcb_window_t active) {
        CaptureWindow w;
        w.windowID = f.id;
        w.frame = f.frame;
        w.outerFrame = f.outerFrame;
        w.title = f.title;
        w.isActive = f.id == active;
        w.windowClassInstance = f.instance;
        w.windowClass = f.windowClass;
        w.isFullscreen = std::count(f.states.begin(), f.states.end(), x.atom(Atom::netWmStateFullscreen)) > 0;
        // The first type the window lists that we know decides its layer.
        for (xcb_atom_t t : f.types) {
            if (t == x.atom(Atom::netWmWindowTypeDesktop)) w.windowLayer = CaptureWindow::kDesktopLayer;
            else if (t == x.atom(Atom::netWmWindowTypeDock)) w.windowLayer = CaptureWindow::kDockLayer;
            else if (t == x.atom(Atom::netWmWindowTypeNotification) || t == x.atom(Atom::netWmWindowTypeTooltip) ||
                     t == x.atom(Atom::netWmWindowTypeDropdownMenu) || t == x.atom(Atom::netWmWindowTypePopupMenu) ||
                     t == x.atom(Atom::netWmWindowTypeCombo) || t == x.atom(Atom::netWmWindowTypeDnd))
                w.windowLayer = CaptureWindow::kOverlayLayer;
            else
                continue;
            break;
        }
        w.owningApplication = application(f);
        return w;
    }

    // The window is captured only where it overlaps the screen rectangle.
    Image screenshot(XcbConnection& x, uint32_t windowID, const ScreenshotConfiguration& cfg) {
        xcb_connection_t* c = x.get();
        auto facts = WindowReader(x).read({windowID});
        const auto& f = facts[0];
        if (!f.exists) {
            x.checkAlive();
            throw CaptureSourceError::windowNotFound(std::to_string(windowID));
        }
        if (!f.viewable) throw CaptureSourceError::windowNotVisible(std::to_string(windowID));
        // A window may claim up to 65535 x 65535 pixels; only its part on the
        // screen is captured, so only that much is allocated.
        const CaptureRect screen = x.screenRect();
        // Example: frame (-100,50,800,600) on screen (0,0,1920,1080) gives r = (0,50,700,600).
        const int x0 = std::max(f.frame.x, screen.x), y0 = std::max(f.frame.y, screen.y);
        const int x1 = std::min(f.frame.x + f.frame.width, screen.x + screen.width);
        const int y1 = std::min(f.frame.y + f.frame.height, screen.y + screen.height);
        if (x1 <= x0 || y1 <= y0) throw CaptureSourceError::windowNotVisible(std::to_string(windowID));
        const CaptureRect r{x0, y0, x1 - x0, y1 - y0};
        Image full(r.width, r.height);

        bool done = false;
        // A compositor keeps every window's own picture, covered parts included.
        if (x.hasComposite() && compositorRuns(x)) done = fromWindowPixmap(x, windowID, r, full);
        if (!done) {
            // Otherwise the window is what the screen shows where it sits.
            int error = 0;
            // Reads the root at r, so whatever covers the window is in the picture.
            auto img = reply(c, xcb_get_image_reply,
                             xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<int16_t>(r.x),
                                           static_cast<int16_t>(r.y), static_cast<uint16_t>(r.width),
                                           static_cast<uint16_t>(r.height), ~0u),
                             &error);
            if (!img) {
                x.checkAlive();
                throw CaptureSourceError::captureFailed("GetImage of window " + std::to_string(windowID) +
                                                        " (X error " + std::to_string(error) + ")");
            }
            copyRows(xcb_get_image_data(img.get()), xcb_get_image_data_length(img.get()), r.width, r.height, full,
                     0, 0);
            // What lies in front of the window is another window's, which may be refused.
            std::vector<CaptureRect> covered;
            // Covered rectangles move from root coordinates to picture coordinates before painting
            // over.
            for (const auto& a : cfg.coveredBy) covered.push_back({a.x - r.x, a.y - r.y, a.width, a.height});
            paintOver(full, covered);
        }
        makeOpaque(full.pixels.data(), full.width, full.height, full.bytesPerRow());
        // Cursor drawing happens after either path and only when the cursor's bounds meet r.
        if (cfg.showsCursor)
            if (auto cursor = fetchCursor(x); cursor && cursor->bounds().intersects(r))
                drawCursor(full.pixels.data(), full.width, full.height, full.bytesPerRow(), r.x, r.y, *cursor);

        // Zero width or height means the captured size; when both match, the picture is returned
        // without scaling.
        const int outW = cfg.width > 0 ? cfg.width : r.width;
        const int outH = cfg.height > 0 ? cfg.height : r.height;
        if (outW == r.width && outH == r.height) return full;
        Image scaled(outW, outH);
        if (!scaleBGRA(full.pixels.data(), full.width, full.height, full.bytesPerRow(), scaled.pixels.data(), outW,
                       outH, scaled.bytesPerRow()))
            throw CaptureSourceError::captureFailed("cannot scale the window picture");
        return scaled;
    }

    // Reply rows are packed at w*4 bytes. Negative or short lengths are refused before copying,
    // and dx, dy place the rows inside dst.
    static void copyRows(const uint8_t* src, int length, int w, int h, Image& dst, int dx, int dy) {
        const size_t rowBytes = static_cast<size_t>(w) * 4;
        if (length < 0 || static_cast<size_t>(length) < rowBytes * h)
            throw CaptureSourceError::captureFailed("short GetImage reply");
        for (int y = 0; y < h; ++y) std::memcpy(dst.row(y + dy) + static_cast<size_t>(dx) * 4, src + y * rowBytes, rowBytes);
    }

    static bool compositorRuns(XcbConnection& x) {
        // The atom is looked up with only_if_exists true, so a compositor is detected by an owner
        // of _NET_WM_CM_S<screen> without creating the atom.
        xcb_atom_t sel = x.internAtom("_NET_WM_CM_S" + std::to_string(x.screenNumber()), true);
        if (sel == XCB_ATOM_NONE) return false;
        auto r = reply(x.get(), xcb_get_selection_owner_reply, xcb_get_selection_owner(x.get(), sel));
        return r && r->owner != XCB_NONE;
    }

    // The part `r` (root coordinates) of the window's picture, from its
    // frame's composite pixmap; false when the window is not redirected.
    static bool fromWindowPixmap(XcbConnection& x, xcb_window_t window, const CaptureRect& r, Image& out) {
        xcb_connection_t* c = x.get();
        // The redirected window is the top-level frame the window manager made.
        xcb_window_t top = window;
        // Climbs at most 16 parents until the parent is the root, reaching the frame the window
        // manager wraps around the window.
        for (int depth = 0; depth < 16; ++depth) {
            auto t = reply(c, xcb_query_tree_reply, xcb_query_tree(c, top));
            if (!t) return false;
            if (t->parent == t->root || t->parent == XCB_NONE) break;
            top = t->parent;
        }
        auto topOrigin = reply(c, xcb_translate_coordinates_reply, xcb_translate_coordinates(c, top, x.root(), 0, 0));
        if (!topOrigin) return false;
        xcb_pixmap_t pixmap = xcb_generate_id(c);
        // Naming the pixmap fails when the frame is not redirected, which sends the caller back to
        // the root GetImage.
        if (!succeeded(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap))) return false;
        auto img = reply(c, xcb_get_image_reply,
                         xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap,
                                       static_cast<int16_t>(r.x - topOrigin->dst_x),
                                       static_cast<int16_t>(r.y - topOrigin->dst_y), static_cast<uint16_t>(r.width),
                                       static_cast<uint16_t>(r.height), ~0u));
        // The reply has already arrived, so the pixmap can be freed here whatever the outcome.
        xcb_free_pixmap(c, pixmap);
        // A 32-bit (ARGB) frame gives the same byte layout; other depths do not.
        if (!img || img->depth < 24) return false;
        try {
            copyRows(xcb_get_image_data(img.get()), xcb_get_image_data_length(img.get()), r.width, r.height, out, 0, 0);
        } catch (const CaptureSourceError&) {
            return false;
        }
        return true;
    }

    const std::optional<std::string> displayName_;
    const std::shared_ptr<ApplicationIdentityResolver> identities_;
    const std::string host_;
    std::mutex mutex_;
    std::shared_ptr<XcbConnection> x_;
    bool failing_ = false;  // the last answer failed: later failures are not errors again
};

}  // namespace
}  // namespace x11

std::shared_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(std::optional<std::string> displayName) {
    // A resolver of its own: it only caches what the desktop entries say.
    return makeX11ScreenCaptureSource(std::move(displayName), std::make_shared<ApplicationIdentityResolver>());
}

std::shared_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(
    std::optional<std::string> displayName, std::shared_ptr<ApplicationIdentityResolver> identities) {
    // Every call makes a new source with its own lazily opened connection.
    return std::make_shared<x11::X11ScreenCaptureSource>(std::move(displayName), std::move(identities));
}

}  // namespace kavio
