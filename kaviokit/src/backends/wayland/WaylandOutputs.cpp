/*
 * Gathers each output's description from wl_output and, when the compositor offers
 * zxdg_output_manager_v1, from an xdg_output as well. onGlobal binds each wl_output, up to version
 * 4, into an Output record that both listeners fill in. It binds the xdg manager once and asks it
 * for an xdg_output for every output, whether bound before or after. displays() turns the
 * described records into CaptureDisplays, preferring the xdg logical rectangle over the output's
 * own position and scaled mode. read() runs all of this on a throwaway connection: one roundtrip
 * for the globals, then a second for the events each bind answers with.
 */
#include "backends/wayland/WaylandOutputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "kavio/capture/CaptureSourceError.h"
#include "backends/wayland/SwayTree.h"
#include "backends/wayland/WaylandConnection.h"

namespace kavio::wayland {

namespace {

// xdg-output-unstable-v1 as its XML describes it (Debian 12's
// wayland-protocols carries only the XML).
extern const wl_interface kXdgOutput;
const wl_interface* kNoTypes[] = {nullptr, nullptr};
// get_xdg_output creates an xdg_output and takes a wl_output, so its types name both interfaces in
// argument order.
const wl_interface* kGetXdgOutputTypes[] = {&kXdgOutput, &wl_output_interface};
const wl_message kXdgManagerRequests[] = {{"destroy", "", kNoTypes}, {"get_xdg_output", "no", kGetXdgOutputTypes}};
const wl_interface kXdgOutputManager = {"zxdg_output_manager_v1", 3, 2, kXdgManagerRequests, 0, nullptr};
const wl_message kXdgOutputRequests[] = {{"destroy", "", kNoTypes}};
// libwayland dispatches by index into XdgOutputListener, so these events and that struct's members
// must keep the same order.
const wl_message kXdgOutputEvents[] = {{"logical_position", "ii", kNoTypes}, {"logical_size", "ii", kNoTypes},
                                       {"done", "", kNoTypes},           {"name", "2s", kNoTypes},
                                       {"description", "2s", kNoTypes}};
const wl_interface kXdgOutput = {"zxdg_output_v1", 3, 1, kXdgOutputRequests, 5, kXdgOutputEvents};

}  // namespace

// Both listeners hold this record as their user data, so it must not move. outputs_ therefore
// keeps each record behind a unique_ptr.
struct WaylandOutputs::Output {
    uint32_t global = 0;
    wl_output* output = nullptr;
    wl_proxy* xdg = nullptr;
    std::string name, xdgName, description;
    int32_t x = 0, y = 0;  // wl_output's own position (geometry)
    int32_t modeWidth = 0, modeHeight = 0;
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int32_t scale = 1;
    bool logical = false;
    int32_t lx = 0, ly = 0, lw = 0, lh = 0;
    bool described = false;  // its first done (version 1: its mode) came

    ~Output() {
        // Opcode 0 of zxdg_output_v1 is destroy, and the DESTROY flag frees the proxy as the
        // request is sent.
        if (xdg) wl_proxy_marshal_flags(xdg, 0, nullptr, wl_proxy_get_version(xdg), WL_MARSHAL_FLAG_DESTROY);
        if (output) {
            // wl_output.release exists only from version 3 on. An older bind can only drop its
            // proxy locally.
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(output)) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
                wl_output_release(output);
            else
                wl_output_destroy(output);
        }
    }
};

namespace {

using Output = WaylandOutputs::Output;

const wl_output_listener kOutputListener = {
    [](void* d, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
       int32_t transform) {
        auto* o = static_cast<Output*>(d);
        o->x = x;
        o->y = y;
        o->transform = transform;
    },
    [](void* d, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        auto* o = static_cast<Output*>(d);
        o->modeWidth = width;
        o->modeHeight = height;
        // Before version 2 there is no done event, so the current mode counts as the end of the
        // description.
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(o->output)) < WL_OUTPUT_DONE_SINCE_VERSION)
            o->described = true;
    },
    [](void* d, wl_output*) { static_cast<Output*>(d)->described = true; },
    [](void* d, wl_output*, int32_t factor) { static_cast<Output*>(d)->scale = factor > 0 ? factor : 1; },
    [](void* d, wl_output*, const char* name) { static_cast<Output*>(d)->name = name ? name : ""; },
    [](void* d, wl_output*, const char* text) { static_cast<Output*>(d)->description = text ? text : ""; },
};

struct XdgOutputListener {
    void (*logicalPosition)(void*, wl_proxy*, int32_t, int32_t);
    void (*logicalSize)(void*, wl_proxy*, int32_t, int32_t);
    void (*done)(void*, wl_proxy*);
    void (*name)(void*, wl_proxy*, const char*);
    void (*description)(void*, wl_proxy*, const char*);
};
const XdgOutputListener kXdgOutputListener = {
    [](void* d, wl_proxy*, int32_t x, int32_t y) {
        auto* o = static_cast<Output*>(d);
        o->lx = x;
        o->ly = y;
        o->logical = true;
    },
    [](void* d, wl_proxy*, int32_t w, int32_t h) {
        auto* o = static_cast<Output*>(d);
        o->lw = w;
        o->lh = h;
        o->logical = true;
    },
    [](void*, wl_proxy*) {},
    [](void* d, wl_proxy*, const char* name) { static_cast<Output*>(d)->xdgName = name ? name : ""; },
    [](void* d, wl_proxy*, const char* text) {
        auto* o = static_cast<Output*>(d);
        // A description from wl_output, when one came, takes precedence over xdg_output's.
        if (o->description.empty() && text) o->description = text;
    },
};

// Turned a quarter (90 or 270, flipped or not): the mode's sides swap.
bool quarterTurn(int32_t transform) { return transform & 1; }

}  // namespace

WaylandOutputs::WaylandOutputs() = default;

WaylandOutputs::~WaylandOutputs() {
    // The records, and with them the xdg_outputs made from the manager, are destroyed before the
    // manager itself.
    outputs_.clear();
    if (xdgManager_) wl_proxy_marshal_flags(static_cast<wl_proxy*>(xdgManager_), 0, nullptr,
                                            wl_proxy_get_version(static_cast<wl_proxy*>(xdgManager_)),
                                            WL_MARSHAL_FLAG_DESTROY);
}

void WaylandOutputs::watch(Output& o) {
    // An output bound before the manager is watched twice. The xdg check keeps one xdg_output per
    // output.
    if (o.xdg || !xdgManager_) return;
    o.xdg = wl_proxy_marshal_flags(static_cast<wl_proxy*>(xdgManager_), 1, &kXdgOutput, xdgVersion_, 0, nullptr,
                                   o.output);
    if (o.xdg)
        wl_proxy_add_listener(o.xdg, reinterpret_cast<void (**)(void)>(const_cast<XdgOutputListener*>(&kXdgOutputListener)),
                              &o);
}

bool WaylandOutputs::onGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    if (!std::strcmp(interface, wl_output_interface.name)) {
        auto o = std::make_unique<Output>();
        o->global = name;
        // Capped at 4, the highest version whose events kOutputListener covers. An offered version
        // 5, for example, is bound as 4.
        o->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
        if (!o->output) return true;
        wl_output_add_listener(o->output, &kOutputListener, o.get());
        watch(*o);
        outputs_.push_back(std::move(o));
        return true;
    }
    if (!std::strcmp(interface, kXdgOutputManager.name)) {
        if (xdgManager_) return true;
        xdgVersion_ = std::min(version, 3u);
        xdgManager_ = wl_registry_bind(registry, name, &kXdgOutputManager, xdgVersion_);
        // Outputs announced before the manager get their xdg_output now.
        for (auto& o : outputs_) watch(*o);
        return true;
    }
    return false;
}

const wl_output* WaylandOutputs::onGlobalRemove(uint32_t name) {
    auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const auto& o) { return o->global == name; });
    if (it == outputs_.end()) return nullptr;
    // The pointer is kept only for comparison: erasing the record releases the proxy through
    // ~Output.
    const wl_output* gone = (*it)->output;
    outputs_.erase(it);
    return gone;
}

std::optional<std::string> WaylandOutputs::nameOf(const wl_output* output) const {
    for (const auto& o : outputs_)
        if (o->output == output) {
            // wl_output's own name takes precedence, and the xdg name is used otherwise. An output
            // with neither counts as unknown.
            const std::string& n = o->name.empty() ? o->xdgName : o->name;
            if (!n.empty()) return n;
        }
    return std::nullopt;
}

bool WaylandOutputs::complete() const {
    for (const auto& o : outputs_)
        if (!o->described || (o->xdg && !o->logical)) return false;
    return true;
}

std::vector<CaptureDisplay> WaylandOutputs::displays() const {
    std::vector<CaptureDisplay> out;
    for (const auto& o : outputs_) {
        if (!o->described) continue;  // announced, not yet described: not there yet
        CaptureDisplay d;
        d.name = o->name.empty() ? o->xdgName : o->name;
        // The display id comes from the name, so a described output without one stops the whole
        // listing.
        if (d.name.empty())
            throw CaptureSourceError::extensionMissing(
                "the compositor names no outputs (it offers wl_output " +
                std::to_string(wl_proxy_get_version(reinterpret_cast<wl_proxy*>(o->output))) +
                (xdgManager_ ? " and xdg-output " + std::to_string(xdgVersion_) : std::string(" without xdg-output")) +
                "; names need wl_output 4 or xdg-output 2)", CaptureServer::wayland);
        if (o->modeWidth <= 0 || o->modeHeight <= 0) continue;  // no current mode: not showing anything
        d.displayID = displayIdForOutput(d.name);
        d.width = o->modeWidth;
        d.height = o->modeHeight;
        // For example, a 3840x2160 mode turned 90 degrees gives 2160x3840. At scale 2 and without
        // xdg-output, that yields a 1080x1920 frame at the output's own position.
        if (quarterTurn(o->transform)) std::swap(d.width, d.height);
        // Without xdg-output the layout is the output's own position and its
        // mode scaled down, which is what a compositor without fractional
        // scales lays out.
        d.frame = o->logical && o->lw > 0 && o->lh > 0
                      ? CaptureRect{o->lx, o->ly, o->lw, o->lh}
                      : CaptureRect{o->x, o->y, d.width / o->scale, d.height / o->scale};
        out.push_back(std::move(d));
    }
    // Displays at the origin move to the front and keep their relative order. For example, outputs
    // at (1920,0) and (0,0) come out with the second first and marked as the main one.
    std::stable_partition(out.begin(), out.end(), [](const CaptureDisplay& d) { return d.frame.x == 0 && d.frame.y == 0; });
    if (!out.empty()) out.front().isPrimary = true;
    // Each display after the first is explicitly set as not the main one.
    for (size_t i = 1; i < out.size(); ++i) out[i].isPrimary = false;
    return out;
}

std::vector<CaptureDisplay> WaylandOutputs::read(std::chrono::milliseconds timeout) {
    // The outputs' proxies go before the connection does.
    WaylandOutputs* target = nullptr;
    WaylandConnection connection(
        [&](wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
            if (target) target->onGlobal(r, name, interface, version);
        },
        [&](uint32_t name) {
            if (target) target->onGlobalRemove(name);
        });
    WaylandOutputs outputs;
    target = &outputs;
    // The globals; then what each bound output says about itself.
    if (!connection.roundtrip(timeout) || !connection.roundtrip(timeout))
        throw CaptureSourceError::connectionLost("reading the Wayland outputs: " + connection.failure(), CaptureServer::wayland);
    // If displays() throws for a nameless output, outputs is still destroyed before the
    // connection, just as on a normal return.
    auto displays = outputs.displays();
    return displays;
}

}  // namespace kavio::wayland
