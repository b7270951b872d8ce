/*
 * Lets the capture tests drive a live X server. Free functions check for a display, poll a
 * condition, and read pixels from a captured buffer. XTestClient keeps one xcb connection through
 * which windows are created, restyled, activated and inspected. open is the centre of it: it maps
 * a window, records it in windows_ (destroyed with the client) and, if the window is managed and
 * of the normal type, in ordinary_, which activate uses to judge stacking; it then polls the
 * window manager until the window is listed and viewable. Most mutators end with sync, so the
 * server has handled them before the test looks, and SecondMonitor switches an xrandr output on
 * for its lifetime when KAVIO_TEST_DESKTOP_XSERVER is "xorg".
 */
#include "X11TestDesktop.h"

#include <xcb/composite.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace kavio::test {

// Opens a throwaway connection and closes it at once, so the answer reflects whether a server
// accepted a client at call time; an unset or empty DISPLAY returns false without trying.
// xcb_connect hands back a connection object even when it fails, so it is disconnected either way.
bool haveXDisplay() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    xcb_connection_t* c = xcb_connect(d, nullptr);
    bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

// done is tested before the deadline, so it runs at least once and a condition already true
// returns at once even with a zero timeout; the 20 ms sleep means the wait can overrun the
// deadline by one sleep plus one call of done.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A null display name means $DISPLAY; only the first screen's root is kept and every window in
// this client is made on it.
XTestClient::XTestClient() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

// Every window still recorded, including compositor selection owners, is destroyed; the flush
// sends those requests before the connection goes.
XTestClient::~XTestClient() {
    for (auto w : windows_) xcb_destroy_window(c_, w);
    xcb_flush(c_);
    xcb_disconnect(c_);
}

// only_if_exists is 0, so a missing atom is created rather than returned as none; only a failed
// reply gives XCB_ATOM_NONE. Each call is a round trip, including the calls made on every poll of
// stackingTopFirst.
xcb_atom_t XTestClient::atom(const char* name) {
    auto cookie = xcb_intern_atom(c_, 0, std::strlen(name), name);
    auto* r = xcb_intern_atom_reply(c_, cookie, nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

// GetInputFocus has a reply, and waiting for it means the server has processed every request sent
// earlier on this connection; the reply itself is discarded.
void XTestClient::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

// The length argument counts 32-bit units, so up to 4096 windows are read; the value length is in
// bytes, so 3 windows give 12 bytes and 3 entries. The property lists windows bottom to top, hence
// the reversal; a missing property or a format other than 32 yields an empty list.
std::vector<xcb_window_t> XTestClient::stackingTopFirst() {
    auto cookie = xcb_get_property(c_, 0, root_, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096);
    auto* r = xcb_get_property_reply(c_, cookie, nullptr);
    std::vector<xcb_window_t> out;
    if (r && r->format == 32) {
        auto* v = static_cast<xcb_window_t*>(xcb_get_property_value(r));
        out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    std::reverse(out.begin(), out.end());
    return out;
}

// Returns 0 when the property is missing, shorter than one window id, or not 32-bit.
xcb_window_t XTestClient::activeWindow() {
    auto cookie = xcb_get_property(c_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1);
    auto* r = xcb_get_property_reply(c_, cookie, nullptr);
    xcb_window_t w = 0;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
        w = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
    std::free(r);
    return w;
}

xcb_window_t XTestClient::open(const WindowSpec& s) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t w = xcb_generate_id(c_);
    // xcb takes the values in ascending mask-bit order, and BACK_PIXEL comes before
    // OVERRIDE_REDIRECT, so the colour must be first.
    uint32_t values[] = {s.color, s.overrideRedirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, static_cast<int16_t>(s.x), static_cast<int16_t>(s.y),
                      static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    auto setString = [&](xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, 8, v.size(), v.data());
    };
    // The title is written both as UTF-8 _NET_WM_NAME and as legacy WM_NAME so either kind of
    // reader finds it; an empty title sets neither.
    if (!s.title.empty()) {
        setString(atom("_NET_WM_NAME"), atom("UTF8_STRING"), s.title);
        setString(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, s.title);
    }
    // WM_CLASS is two NUL-terminated strings, instance then class; the defaults give 9+1+9+1 = 20
    // bytes. std::string(1, '\0') is needed because appending a "\0" literal would add nothing.
    std::string cls = s.instance + std::string(1, '\0') + s.windowClass + std::string(1, '\0');
    setString(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, cls);
    if (s.pid) {
        uint32_t pid = static_cast<uint32_t>(*s.pid);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (s.type) {
        // The type is appended to the prefix, so "DOCK" becomes _NET_WM_WINDOW_TYPE_DOCK.
        xcb_atom_t t = atom(("_NET_WM_WINDOW_TYPE_" + *s.type).c_str());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
    }
    // The hints are 18 longs, the size of WM_SIZE_HINTS; the fields after height stay zero.
    // Override-redirect windows are skipped because they are not placed by the manager anyway.
    if (s.usPosition && !s.overrideRedirect) {
        // WM_NORMAL_HINTS: flags USPosition | USSize | PPosition | PSize, then x, y, width, height.
        uint32_t hints[18] = {};
        hints[0] = 1 | 2 | 4 | 8;
        hints[1] = static_cast<uint32_t>(s.x);
        hints[2] = static_cast<uint32_t>(s.y);
        hints[3] = static_cast<uint32_t>(s.width);
        hints[4] = static_cast<uint32_t>(s.height);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
    }
    // The manager acts only on the map request, so it is flushed before any polling starts.
    xcb_map_window(c_, w);
    xcb_flush(c_);
    // Recorded before the waits, so a throw below still leaves the window to the destructor.
    windows_.push_back(w);
    // Docks, desktops and other typed windows are left out, so activate does not require a window
    // to rise above them.
    if (!s.overrideRedirect && (!s.type || *s.type == "NORMAL")) ordinary_.push_back(w);
    if (!s.overrideRedirect) {
        // Override-redirect windows are never listed, so only managed ones are waited for, up to
        // the default 5 s.
        bool managed = waitUntil([&] {
            auto list = stackingTopFirst();
            return std::find(list.begin(), list.end(), w) != list.end();
        });
        if (!managed) throw std::runtime_error("the window manager did not list window " + std::to_string(w));
        // The manager lists a window before it maps it; an unmap sent in
        // between would be undone by that later map.
        waitUntil([&] {
            // The result of this second wait is not checked: a window that never becomes viewable
            // makes open return after the timeout instead of throwing.
            auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
            bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            return viewable;
        });
    }
    sync();
    return w;
}

// Removing the id from both lists keeps the destructor from destroying it again and keeps activate
// from counting it; an id not in the lists is simply not found.
void XTestClient::close(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
    ordinary_.erase(std::remove(ordinary_.begin(), ordinary_.end(), w), ordinary_.end());
    sync();
}

// The window stays in both lists, so it is still destroyed at teardown and still counts as
// ordinary for activate.
void XTestClient::unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
}

// Changing the background does not repaint; clearing an area of width and height 0 clears the
// whole window with the new background, without exposure events.
void XTestClient::setColor(xcb_window_t w, uint32_t color) {
    xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXEL, &color);
    xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
    sync();
}

void XTestClient::showImage(xcb_window_t w, const Image& picture) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_pixmap_t pixmap = xcb_generate_id(c_);
    // The pixmap has the root depth and is created on w's screen, so it can serve as w's
    // background.
    xcb_create_pixmap(c_, screen->root_depth, pixmap, w, static_cast<uint16_t>(picture.width),
                      static_cast<uint16_t>(picture.height));
    xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    // Depth 24 in 32-bit units is BGRX on this little-endian server: the
    // picture's own bytes. Strips keep every request far below the limit.
    const size_t maxBytes = xcb_get_maximum_request_length(c_) * 4 - 1024;
    const int rowsPerStrip = std::max<int>(1, static_cast<int>(std::min<size_t>(maxBytes, 256 * 1024) /
                                                               picture.bytesPerRow()));
    for (int y = 0; y < picture.height; y += rowsPerStrip) {
        // The last strip takes the remainder: a height of 500 with 218-row strips sends 218, 218
        // and 64 rows.
        int rows = std::min(rowsPerStrip, picture.height - y);
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<uint16_t>(picture.width),
                      static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y), 0, screen->root_depth,
                      static_cast<uint32_t>(rows * picture.bytesPerRow()), picture.row(y));
    }
    // Setting the pixmap as background and clearing the window makes the server paint it now and
    // on every later exposure.
    xcb_change_window_attributes(c_, w, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(c_, 0, w, 0, 0, 0, 0);
    // The window keeps its own reference to the background.
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    sync();
}

std::pair<int, int> XTestClient::rootPosition(xcb_window_t w) {
    // Translating the window's (0, 0) into root coordinates includes any frame offset the manager
    // added; a failed reply reads as (0, 0).
    auto* r = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    std::pair<int, int> at{r ? r->dst_x : 0, r ? r->dst_y : 0};
    std::free(r);
    return at;
}

bool XTestClient::activate(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;  // from a pager: no focus-stealing rules
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // A request to the manager goes to the root with both substructure masks, which is where a
    // manager listens for client messages.
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
    // Raised above our other ordinary windows (docks stay above everything).
    return waitUntil([&] {
        if (activeWindow() != w) return false;
        auto stack = stackingTopFirst();
        for (xcb_window_t s : stack) {
            if (s == w) return true;
            if (std::find(ordinary_.begin(), ordinary_.end(), s) != ordinary_.end()) return false;
        }
        return false;
    });
}

bool XTestClient::makeFullscreen(xcb_window_t w, int width, int height) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("_NET_WM_STATE");
    // data32[2], a second property to change, stays 0 because only fullscreen is added.
    ev.data.data32[0] = 1;  // add
    ev.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
    ev.data.data32[3] = 2;  // from a pager
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
    // Only the size of w itself is checked, not its position; false after 5 s without a match.
    return waitUntil([&] {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        bool done = g && g->width == width && g->height == height;
        std::free(g);
        return done;
    });
}

// Climbs parents until the next one is the root, so it returns the top-level ancestor, or w itself
// when w is a direct child of the root; a failed query returns the window reached so far. After 16
// levels the walk stops where it is.
xcb_window_t XTestClient::frameOf(xcb_window_t w) {
    xcb_window_t cur = w;
    for (int i = 0; i < 16; ++i) {
        auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, cur), nullptr);
        if (!t) return cur;
        xcb_window_t parent = t->parent, root = t->root;
        std::free(t);
        if (parent == root || parent == XCB_NONE) return cur;
        cur = parent;
    }
    return cur;
}

void XTestClient::pretendCompositor(xcb_window_t frame) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_window_t owner = xcb_generate_id(c_);
    // An off-screen 1x1 input-only window is enough to own a selection.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner, root_, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    // Owning _NET_WM_CM_S0 announces a compositing manager on screen 0; ownership lapses when this
    // owner window is destroyed.
    xcb_set_selection_owner(c_, owner, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    // Automatic redirection keeps the server drawing the frame on screen while it is redirected.
    xcb_composite_redirect_window(c_, frame, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Recorded so the owner window, and with it the selection, goes away with the client.
    windows_.push_back(owner);
    sync();
}

SecondMonitor::SecondMonitor(std::string output, std::string mode, int x) : output_(std::move(output)) {
    const char* server = std::getenv("KAVIO_TEST_DESKTOP_XSERVER");
    // On any other server available_ and on_ stay false, so the destructor does nothing.
    if (!server || std::string(server) != "xorg") return;
    runCommand("xrandr --addmode " + output_ + " " + mode);  // fails harmlessly when already added
    // Only this command's status counts; with the defaults it runs "xrandr --output DUMMY1 --mode
    // 1280x1024 --pos 1920x0".
    available_ = runCommand("xrandr --output " + output_ + " --mode " + mode + " --pos " + std::to_string(x) + "x0")
                     .status == 0;
    on_ = available_;
}

SecondMonitor::~SecondMonitor() { switchOff(); }

// on_ is cleared before xrandr runs, so a failed switch-off is never retried by a later call or by
// the destructor.
bool SecondMonitor::switchOff() {
    if (!on_) return false;
    on_ = false;
    return runCommand("xrandr --output " + output_ + " --off").status == 0;
}

uint32_t pixelAt(const PixelBuffer& b, int x, int y) {
    // Four bytes per pixel, B, G, R then one ignored; bytes {0x10, 0x20, 0x30, 0xFF} give
    // 0x302010. Coordinates are not checked against the buffer.
    const uint8_t* p = b.row(y) + static_cast<size_t>(x) * 4;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Scans row by row and stops at the first mismatch; a width or height of 0 or less checks nothing
// and returns true.
bool regionIs(const PixelBuffer& b, int x, int y, int w, int h, uint32_t rgb) {
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx)
            if (pixelAt(b, xx, yy) != rgb) return false;
    return true;
}

}  // namespace kavio::test
