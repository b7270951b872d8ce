#include "backends/wayland/ForeignToplevels.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "kavio/capture/CaptureSourceError.h"
#include "backends/wayland/WaylandConnection.h"
#include "backends/wayland/WaylandOutputs.h"

namespace kavio::wayland {

namespace {

// wlr-foreign-toplevel-management-unstable-v1 (version 3) as its XML
// describes it; no Debian 12 package carries it as C code.
extern const wl_interface kToplevelHandle;
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kNewToplevelTypes[] = {&kToplevelHandle};
const wl_message kManagerRequests[] = {{"stop", "", kNoTypes}};
const wl_message kManagerEvents[] = {{"toplevel", "n", kNewToplevelTypes}, {"finished", "", kNoTypes}};
const wl_interface kToplevelManager = {"zwlr_foreign_toplevel_manager_v1", 3, 1, kManagerRequests, 2, kManagerEvents};

const wl_interface* kSeatTypes[] = {&wl_seat_interface};
const wl_interface* kRectangleTypes[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kOutputTypes[] = {&wl_output_interface};
const wl_interface* kParentTypes[] = {&kToplevelHandle};
const wl_message kHandleRequests[] = {
    {"set_maximized", "", kNoTypes},        {"unset_maximized", "", kNoTypes},
    {"set_minimized", "", kNoTypes},        {"unset_minimized", "", kNoTypes},
    {"activate", "o", kSeatTypes},          {"close", "", kNoTypes},
    {"set_rectangle", "?oiiii", kRectangleTypes}, {"destroy", "", kNoTypes},
    {"set_fullscreen", "2?o", kOutputTypes}, {"unset_fullscreen", "2", kNoTypes},
};
const wl_message kHandleEvents[] = {
    {"title", "s", kNoTypes},         {"app_id", "s", kNoTypes},  {"output_enter", "o", kOutputTypes},
    {"output_leave", "o", kOutputTypes}, {"state", "a", kNoTypes}, {"done", "", kNoTypes},
    {"closed", "", kNoTypes},         {"parent", "3?o", kParentTypes},
};
const wl_interface kToplevelHandle = {"zwlr_foreign_toplevel_handle_v1", 3, 10, kHandleRequests, 8, kHandleEvents};

constexpr uint32_t kHandleDestroy = 7;
enum State : uint32_t { maximized = 0, minimized = 1, activated = 2, fullscreen = 3 };

}  // namespace

// One toplevel: what the compositor said since the last done (pending) and
// what holds since then (shown).
struct ForeignToplevels::Handle {
    ForeignToplevels* owner = nullptr;
    wl_proxy* proxy = nullptr;
    uint32_t id = 0;
    uint64_t order = 0;        // when it arrived
    uint64_t activatedAt = 0;  // the last activation seen; 0 for none
    struct Fields {
        std::string title, appId;
        std::vector<const wl_output*> outputs;
        bool activated = false, maximized = false, minimized = false, fullscreen = false;
        const Handle* parent = nullptr;
    };
    Fields pending, shown;
    bool everDone = false;

    ~Handle() {
        if (proxy) wl_proxy_marshal_flags(proxy, kHandleDestroy, nullptr, wl_proxy_get_version(proxy),
                                          WL_MARSHAL_FLAG_DESTROY);
    }
};

namespace {

using Handle = ForeignToplevels::Handle;

struct HandleListener {
    void (*title)(void*, wl_proxy*, const char*);
    void (*appId)(void*, wl_proxy*, const char*);
    void (*outputEnter)(void*, wl_proxy*, wl_output*);
    void (*outputLeave)(void*, wl_proxy*, wl_output*);
    void (*state)(void*, wl_proxy*, wl_array*);
    void (*done)(void*, wl_proxy*);
    void (*closed)(void*, wl_proxy*);
    void (*parent)(void*, wl_proxy*, wl_proxy*);
};
const HandleListener kHandleListener = {
    [](void* d, wl_proxy*, const char* t) { static_cast<Handle*>(d)->pending.title = t ? t : ""; },
    [](void* d, wl_proxy*, const char* a) { static_cast<Handle*>(d)->pending.appId = a ? a : ""; },
    [](void* d, wl_proxy*, wl_output* o) {
        auto& outs = static_cast<Handle*>(d)->pending.outputs;
        if (o && std::find(outs.begin(), outs.end(), o) == outs.end()) outs.push_back(o);
    },
    [](void* d, wl_proxy*, wl_output* o) {
        auto& outs = static_cast<Handle*>(d)->pending.outputs;
        outs.erase(std::remove(outs.begin(), outs.end(), o), outs.end());
    },
    [](void* d, wl_proxy*, wl_array* states) {
        auto& p = static_cast<Handle*>(d)->pending;
        p.activated = p.maximized = p.minimized = p.fullscreen = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
            switch (s[i]) {
                case State::maximized: p.maximized = true; break;
                case State::minimized: p.minimized = true; break;
                case State::activated: p.activated = true; break;
                case State::fullscreen: p.fullscreen = true; break;
                default: break;  // a state of a later version
            }
        }
    },
    [](void* d, wl_proxy*) {
        auto* h = static_cast<Handle*>(d);
        h->owner->onDone(*h);
    },
    [](void* d, wl_proxy*) {
        auto* h = static_cast<Handle*>(d);
        h->owner->onClosed(*h);
    },
    [](void* d, wl_proxy*, wl_proxy* parent) {
        static_cast<Handle*>(d)->pending.parent = parent ? static_cast<const Handle*>(wl_proxy_get_user_data(parent)) : nullptr;
    },
};

struct ManagerListener {
    void (*toplevel)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
};
const ManagerListener kManagerListener = {
    [](void* d, wl_proxy*, wl_proxy* handle) { static_cast<ForeignToplevels*>(d)->onToplevel(handle); },
    [](void* d, wl_proxy*) { static_cast<ForeignToplevels*>(d)->onFinished(); },
};

}  // namespace

ForeignToplevels::ForeignToplevels(std::chrono::milliseconds timeout) : timeout_(timeout) {}

ForeignToplevels::~ForeignToplevels() { disconnect(); }

void ForeignToplevels::disconnect() {
    // Proxies first, the connection last.
    handles_.clear();
    if (manager_) wl_proxy_destroy(static_cast<wl_proxy*>(manager_));
    manager_ = nullptr;
    outputs_.reset();
    connection_.reset();
    managerGlobal_ = managerVersion_ = 0;
    finished_ = false;
}

void ForeignToplevels::onToplevel(void* proxy) {
    auto h = std::make_unique<Handle>();
    h->owner = this;
    h->proxy = static_cast<wl_proxy*>(proxy);
    h->id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    h->order = h->id;
    wl_proxy_add_listener(h->proxy, reinterpret_cast<void (**)(void)>(const_cast<HandleListener*>(&kHandleListener)),
                          h.get());
    handles_.push_back(std::move(h));
}

void ForeignToplevels::onDone(Handle& h) {
    // Activated now and not at the last done: an activation.
    if (h.pending.activated && (!h.shown.activated || !h.everDone)) h.activatedAt = ++activations_;
    h.shown = h.pending;
    h.everDone = true;
}

void ForeignToplevels::onClosed(Handle& h) {
    for (auto& other : handles_) {
        if (other->pending.parent == &h) other->pending.parent = nullptr;
        if (other->shown.parent == &h) other->shown.parent = nullptr;
    }
    handles_.erase(std::remove_if(handles_.begin(), handles_.end(), [&](const auto& p) { return p.get() == &h; }),
                   handles_.end());
}

void ForeignToplevels::onFinished() { finished_ = true; }

void ForeignToplevels::fail() {
    const std::string why = connection_ ? connection_->failure() : "no connection";
    disconnect();
    throw CaptureSourceError::connectionLost("foreign toplevels: " + why, CaptureServer::wayland);
}

void ForeignToplevels::connectNow() {
    disconnect();
    outputs_ = std::make_unique<WaylandOutputs>();
    connection_ = std::make_unique<WaylandConnection>(
        [this](wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
            if (outputs_->onGlobal(r, name, interface, version)) return;
            if (!std::strcmp(interface, kToplevelManager.name) && !managerGlobal_) {
                managerGlobal_ = name;
                managerVersion_ = std::min(version, 3u);
            }
        },
        [this](uint32_t name) {
            if (const wl_output* gone = outputs_->onGlobalRemove(name)) {
                for (auto& h : handles_)
                    for (auto* f : {&h->pending, &h->shown})
                        f->outputs.erase(std::remove(f->outputs.begin(), f->outputs.end(), gone), f->outputs.end());
            }
            if (name == managerGlobal_) finished_ = true;
        });
    if (!connection_->roundtrip(timeout_)) fail();
    if (!managerGlobal_) {
        disconnect();
        throw CaptureSourceError::extensionMissing(
            "the compositor does not offer zwlr_foreign_toplevel_manager_v1 (wlr-foreign-toplevel-management)", CaptureServer::wayland);
    }
    // Bound once the outputs are: a window's output_enter names only
    // outputs the client has already bound.
    manager_ = wl_registry_bind(connection_->registry(), managerGlobal_, &kToplevelManager, managerVersion_);
    wl_proxy_add_listener(static_cast<wl_proxy*>(manager_),
                          reinterpret_cast<void (**)(void)>(const_cast<ManagerListener*>(&kManagerListener)), this);
    if (!connection_->roundtrip(timeout_)) fail();
}

void ForeignToplevels::refresh() {
    if (!connection_ || finished_ || !connection_->roundtrip(timeout_)) {
        // Never connected, or the compositor went away (or restarted): once more.
        connectNow();
    }
    // An output plugged in since describes itself in answer to our bind.
    if (!outputs_->complete() && !connection_->roundtrip(timeout_)) fail();
}

std::vector<ForeignToplevels::Toplevel> ForeignToplevels::toplevels(std::vector<CaptureDisplay>* displays) {
    std::lock_guard lk(mutex_);
    refresh();
    if (displays) {
        try {
            *displays = outputs_->displays();
        } catch (const CaptureSourceError&) {
            displays->clear();
        }
    }
    std::vector<const Handle*> order;
    for (const auto& h : handles_)
        if (h->everDone) order.push_back(h.get());
    std::stable_sort(order.begin(), order.end(), [](const Handle* a, const Handle* b) {
        if (a->shown.activated != b->shown.activated) return a->shown.activated;
        if (a->activatedAt != b->activatedAt) return a->activatedAt > b->activatedAt;
        return a->order > b->order;
    });
    std::vector<Toplevel> out;
    for (const auto* h : order) {
        Toplevel t;
        t.id = h->id;
        t.title = h->shown.title;
        t.appId = h->shown.appId;
        for (const auto* o : h->shown.outputs)
            if (auto name = outputs_->nameOf(o)) t.outputs.push_back(*name);
        t.activated = h->shown.activated;
        t.maximized = h->shown.maximized;
        t.minimized = h->shown.minimized;
        t.fullscreen = h->shown.fullscreen;
        t.parent = h->shown.parent ? h->shown.parent->id : 0;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<CaptureDisplay> ForeignToplevels::displays() {
    std::lock_guard lk(mutex_);
    refresh();
    return outputs_->displays();
}

bool ForeignToplevels::offered(std::string* why, std::chrono::milliseconds timeout) {
    try {
        bool found = false;
        WaylandConnection c(
            [&](wl_registry*, uint32_t, const char* interface, uint32_t) {
                if (!std::strcmp(interface, kToplevelManager.name)) found = true;
            },
            nullptr);
        if (!c.roundtrip(timeout)) {
            if (why) *why = "the Wayland compositor did not answer";
            return false;
        }
        if (!found && why) *why = "the compositor does not offer wlr-foreign-toplevel-management";
        return found;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

}  // namespace kavio::wayland
