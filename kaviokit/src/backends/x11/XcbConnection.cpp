/*
 * Opens one X connection and describes what it offers. open() resolves the display name, connects,
 * and picks the screen. It sends every extension and atom request before reading any reply, and
 * records which of SHM, RandR, XFixes, Damage, Composite and ScreenSaver are usable, the interned
 * atoms, and whether root pixels are 32-bit BGRA. The other methods are thin queries on that
 * connection: monitors through RandR with a whole-screen fallback, screen geometry, and 8-bit or
 * 32-bit window properties. succeeded() and checkAlive() turn X failures into a boolean or a
 * CaptureSourceError.
 */
#include "backends/x11/XcbConnection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstring>
#include <iterator>

#include "kavio/capture/CaptureSourceError.h"

namespace kavio::x11 {

namespace {

// These are indexed by the Atom enum, and open() stores their interned values in atoms_ in this
// order. The static_assert keeps the list the same length as Atom::count.
const char* const kAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_STATE",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_NET_FRAME_EXTENTS",
};
static_assert(std::size(kAtomNames) == static_cast<size_t>(Atom::count));

// Maps the connection error code from xcb_connect to a readable suffix; any other code falls to
// the default text.
std::string connectFailure(int code) {
    switch (code) {
        case XCB_CONN_CLOSED_PARSE_ERR: return "(the display name is not valid)";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "(no such screen)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "(an extension is not supported)";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "(out of memory)";
        default: return "(no X server answers there)";
    }
}

}  // namespace

// Waits for the outcome of a checked request. It returns true only when there was no error and the
// connection is still intact, and it frees the error struct itself.
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    if (!err) return xcb_connection_has_error(c) == 0;
    std::free(err);
    return false;
}

// An explicit name takes priority over DISPLAY, and an empty result throws before any connection
// attempt.
std::shared_ptr<XcbConnection> XcbConnection::open(const std::optional<std::string>& displayName) {
    std::string name;
    if (displayName) name = *displayName;
    else if (const char* env = std::getenv("DISPLAY")) name = env;
    if (name.empty()) throw CaptureSourceError::displayUnavailable("(DISPLAY is not set)");

    std::shared_ptr<XcbConnection> x(new XcbConnection());
    x->displayName_ = name;
    // xcb_connect returns a connection object even when it fails, so the error is read from that
    // object. The destructor disconnects it when the exception drops x.
    x->conn_ = xcb_connect(name.c_str(), &x->screenNumber_);
    if (int err = xcb_connection_has_error(x->conn_))
        throw CaptureSourceError::displayUnavailable("\"" + name + "\" " + connectFailure(err));

    const xcb_setup_t* setup = xcb_get_setup(x->conn_);
    auto it = xcb_setup_roots_iterator(setup);
    // Steps forward to the screen number parsed from the name; e.g. ":0.1" gives screen 1, and a
    // server with fewer screens than that throws.
    for (int i = 0; i < x->screenNumber_ && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) throw CaptureSourceError::displayUnavailable("\"" + name + "\" (no such screen)");
    x->screen_ = it.data;

    // Ask for everything at once; one round trip for all answers.
    xcb_connection_t* c = x->conn_;
    for (auto* ext : {&xcb_shm_id, &xcb_randr_id, &xcb_xfixes_id, &xcb_damage_id, &xcb_composite_id,
                      &xcb_screensaver_id})
        xcb_prefetch_extension_data(c, ext);
    std::vector<xcb_intern_atom_cookie_t> atomCookies;
    for (const char* n : kAtomNames) atomCookies.push_back(xcb_intern_atom(c, 0, std::strlen(n), n));

    auto present = [&](xcb_extension_t* ext) {
        const auto* data = xcb_get_extension_data(c, ext);
        return data && data->present;
    };
    const bool shmPresent = present(&xcb_shm_id), randrPresent = present(&xcb_randr_id),
               xfixesPresent = present(&xcb_xfixes_id), damagePresent = present(&xcb_damage_id),
               compositePresent = present(&xcb_composite_id), ssPresent = present(&xcb_screensaver_id);
    xcb_shm_query_version_cookie_t shmC{};
    xcb_randr_query_version_cookie_t randrC{};
    xcb_xfixes_query_version_cookie_t xfixesC{};
    xcb_damage_query_version_cookie_t damageC{};
    xcb_composite_query_version_cookie_t compositeC{};
    xcb_screensaver_query_version_cookie_t ssC{};
    if (shmPresent) shmC = xcb_shm_query_version(c);
    // RandR 1.5 is requested because monitors() relies on its GetMonitors request.
    if (randrPresent) randrC = xcb_randr_query_version(c, 1, 5);
    // XFixes and Damage must be told the version a client speaks before use.
    if (xfixesPresent) xfixesC = xcb_xfixes_query_version(c, 5, 0);
    if (damagePresent) damageC = xcb_damage_query_version(c, 1, 1);
    if (compositePresent) compositeC = xcb_composite_query_version(c, 0, 4);
    if (ssPresent) ssC = xcb_screensaver_query_version(c, 1, 1);

    for (auto cookie : atomCookies) {
        auto r = reply(c, xcb_intern_atom_reply, cookie);
        // Atoms that cannot be interned are stored as XCB_ATOM_NONE, which the property getters
        // treat as an absent property.
        x->atoms_.push_back(r ? r->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    if (shmPresent)
        if (auto r = reply(c, xcb_shm_query_version_reply, shmC)) {
            x->shm_ = true;
            // Passing file descriptors needs SHM 1.2 or later; e.g. a 1.1 server gives shm_ true
            // but shmFd_ false.
            x->shmFd_ = r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 2);
        }
    if (randrPresent)
        if (auto r = reply(c, xcb_randr_query_version_reply, randrC))
            x->randrMonitors_ = r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5);
    if (randrPresent) x->randrEventBase_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    if (xfixesPresent)
        if (reply(c, xcb_xfixes_query_version_reply, xfixesC)) {
            x->xfixes_ = true;
            x->xfixesEventBase_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
        }
    if (damagePresent)
        if (reply(c, xcb_damage_query_version_reply, damageC)) {
            x->damage_ = true;
            x->damageEventBase_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
        }
    if (compositePresent)
        if (auto r = reply(c, xcb_composite_query_version_reply, compositeC))
            x->composite_ = r->major_version > 0 || r->minor_version >= 2;
    if (ssPresent)
        if (reply(c, xcb_screensaver_query_version_reply, ssC)) x->screensaver_ = true;

    // BGRA in memory: 32 bits per pixel, least significant byte first, blue in the low byte.
    if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
        // Two checks must pass: a 32-bits-per-pixel format must exist for the root depth, and the
        // root visual's masks must put red, green and blue in the top, middle and low bytes. E.g.
        // a depth-24 screen with 32-bit pixels and masks 0xff0000, 0xff00 and 0xff passes.
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
            if (f.data->depth == x->screen_->root_depth && f.data->bits_per_pixel == 32) x->bgra_ = true;
        if (x->bgra_) {
            x->bgra_ = false;
            for (auto d = xcb_screen_allowed_depths_iterator(x->screen_); d.rem; xcb_depth_next(&d))
                for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                    if (v.data->visual_id == x->screen_->root_visual)
                        x->bgra_ = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                                   v.data->blue_mask == 0xff;
        }
    }
    x->checkAlive();
    return x;
}

XcbConnection::~XcbConnection() {
    if (conn_) xcb_disconnect(conn_);
}

void XcbConnection::checkAlive() const {
    if (hasError()) throw CaptureSourceError::connectionLost("\"" + displayName_ + "\"");
}

xcb_atom_t XcbConnection::internAtom(const std::string& name, bool onlyIfExists) const {
    auto r = reply(conn_, xcb_intern_atom_reply, xcb_intern_atom(conn_, onlyIfExists, name.size(), name.c_str()));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

CaptureRect XcbConnection::screenRect() const {
    auto g = reply(conn_, xcb_get_geometry_reply, xcb_get_geometry(conn_, root()));
    // If the geometry request fails while the connection is still alive, the screen size from the
    // setup data is used.
    if (!g) {
        checkAlive();
        return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    }
    return {0, 0, g->width, g->height};
}

std::vector<CaptureDisplay> XcbConnection::monitors() const {
    std::vector<CaptureDisplay> out;
    if (randrMonitors_) {
        // The final argument 1 asks only for active monitors.
        auto r = reply(conn_, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(conn_, root(), 1));
        if (r) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const auto* m = it.data;
                CaptureDisplay d;
                // A monitor without outputs (set up with --setmonitor ... none)
                // is named by its atom, which is as stable.
                d.displayID = m->nOutput > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
                d.width = m->width;
                d.height = m->height;
                d.frame = {m->x, m->y, m->width, m->height};
                d.isPrimary = m->primary != 0;
                // Zero-sized monitors are skipped before their name request is sent, so names[i]
                // always lines up with out[i].
                if (d.width <= 0 || d.height <= 0) continue;
                out.push_back(d);
                names.push_back(xcb_get_atom_name(conn_, m->name));
            }
            for (size_t i = 0; i < out.size(); ++i)
                if (auto n = reply(conn_, xcb_get_atom_name_reply, names[i]))
                    out[i].name.assign(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
        }
    }
    // This throws on a broken connection, so the fallback below is never built from a dead
    // connection.
    checkAlive();
    if (out.empty()) {
        // No RandR monitors (old server, all outputs off): the screen is the display.
        CaptureDisplay d;
        // The root window ID serves as the display ID, so startCapture and followMonitor can find
        // this single display again by that ID.
        d.displayID = root();
        d.frame = screenRect();
        d.width = d.frame.width;
        d.height = d.frame.height;
        d.isPrimary = true;
        d.name = "screen";
        out.push_back(d);
    }
    return out;
}

std::optional<std::string> XcbConnection::stringProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) const {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    // Reads at most 4096 32-bit units, which is 16 KiB. Only 8-bit data is accepted, so a missing
    // property or a property of another type gives nullopt.
    auto r = reply(conn_, xcb_get_property_reply, xcb_get_property(conn_, 0, w, property, type, 0, 4096));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
}

std::vector<uint32_t> XcbConnection::cardinalsProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) const {
    if (property == XCB_ATOM_NONE) return {};
    auto r = reply(conn_, xcb_get_property_reply, xcb_get_property(conn_, 0, w, property, type, 0, 65536));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 32) return {};
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    // The value length is in bytes, so dividing by 4 gives the number of 32-bit items; up to 65536
    // of them are read.
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

}  // namespace kavio::x11
