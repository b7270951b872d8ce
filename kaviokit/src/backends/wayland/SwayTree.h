#pragma once
// What sway's IPC answers mean for capture: outputs as displays, the
// window tree as a front-to-back window list, the focused window, and a
// lock screen (nothing in the tree focused: the seat's focus went to a
// surface outside it, as swaylock's is).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio::wayland {

// The display id of an output: stable for its name (FNV-1a), never 0.
uint32_t displayIdForOutput(const std::string& name);

// Active outputs of get_outputs, in sway's order; the first is the main one.
std::vector<CaptureDisplay> displaysFromOutputs(const nlohmann::json& outputs);

// One view of the tree with what identifies its application.
struct SwayView {
    CaptureWindow window;
    std::string appId;          // Wayland app_id; empty for XWayland
    std::string output;         // the output its workspace is on
    int32_t pid = 0;
};

// Views front to back (most recently focused first, by the tree's focus
// lists); windows of hidden workspaces and scratchpad are listed as not on
// screen.
std::vector<SwayView> viewsFromTree(const nlohmann::json& tree);

// True when no node of the tree has the focus: a lock screen (or another
// surface outside the tree) holds the seat.
bool focusLeftTree(const nlohmann::json& tree);

}  // namespace kavio::wayland
