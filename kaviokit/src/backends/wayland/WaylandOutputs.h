#pragma once
// The compositor's outputs as displays, from the standard protocols:
// wl_output (up to version 4: name, description, mode, scale, transform)
// and zxdg_output_manager_v1 (the logical position and size, and the name
// where wl_output is older than 4). For compositors without sway's IPC.
//
// A display means what it means on sway's path: the id is
// displayIdForOutput(name), width and height are the current mode's pixels
// (swapped for outputs turned a quarter), the frame is the logical
// rectangle; the output at (0,0), else the first announced, is the main one
// and comes first.
//
// Lives on a WaylandConnection its owner routes the registry's globals
// from; not thread-safe (the owner serialises all use).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"

struct wl_output;
struct wl_registry;

namespace kavio::wayland {

class WaylandOutputs {
public:
    WaylandOutputs();
    ~WaylandOutputs();
    WaylandOutputs(const WaylandOutputs&) = delete;
    WaylandOutputs& operator=(const WaylandOutputs&) = delete;

    // Takes wl_output and zxdg_output_manager_v1 globals; false for others.
    bool onGlobal(wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    // The wl_output of a global that went (already destroyed: only to be
    // compared), or null when it was none of ours.
    const wl_output* onGlobalRemove(uint32_t name);

    // The outputs known now, main first. Throws CaptureSourceError when an
    // output has no name (wl_output before 4 without xdg-output 2).
    std::vector<CaptureDisplay> displays() const;
    // False while an output announced has not yet described itself (its
    // events answer the bind, so they come a roundtrip after its global).
    bool complete() const;
    // The name of one of this connection's outputs; absent for unknown ones.
    std::optional<std::string> nameOf(const wl_output* output) const;

    // One reading on a connection of its own. Throws CaptureSourceError (no
    // compositor, no answer within `timeout`, nameless outputs).
    static std::vector<CaptureDisplay> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    struct Output;

private:
    void watch(Output& o);

    std::vector<std::unique_ptr<Output>> outputs_;
    void* xdgManager_ = nullptr;
    uint32_t xdgVersion_ = 0;
};

}  // namespace kavio::wayland
