/*
 * Turns sway's JSON replies into capture types. displaysFromOutputs maps the outputs list to
 * displays, viewsFromTree walks the window tree to collect client windows with their output and
 * visibility, and focusLeftTree says whether any node still holds focus. Fields are read through
 * value() and rectOf(), so missing, null or wrongly typed fields become defaults instead of
 * exceptions. Display ids depend only on output names, so an output keeps its id across calls.
 */
#include "backends/wayland/SwayTree.h"

#include <algorithm>
#include <functional>

namespace kavio::wayland {

namespace {

template <class T>
T value(const nlohmann::json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

CaptureRect rectOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // A missing or non-object rectangle is all zeros.
    if (it == j.end() || !it->is_object()) return {};
    return {value(*it, "x", 0), value(*it, "y", 0), value(*it, "width", 0), value(*it, "height", 0)};
}

// A leaf container with a pid or app_id; a missing nodes array counts as no children.
bool isView(const nlohmann::json& n) {
    std::string type = value<std::string>(n, "type", "");
    return (type == "con" || type == "floating_con") && (n.contains("pid") || n.contains("app_id")) &&
           value(n, "nodes", nlohmann::json::array()).empty();
}

}  // namespace

uint32_t displayIdForOutput(const std::string& name) {
    // Hashes the name byte by byte, xor then multiply with 32-bit wraparound, so one name always
    // gives one id. A hash of 0 becomes 1, so the id is never 0.
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h ? h : 1;
}

std::vector<CaptureDisplay> displaysFromOutputs(const nlohmann::json& outputs) {
    std::vector<CaptureDisplay> out;
    if (!outputs.is_array()) return out;
    for (const auto& o : outputs) {
        // Inactive outputs and outputs without a name are left out.
        if (!value(o, "active", false)) continue;
        CaptureDisplay d;
        d.name = value<std::string>(o, "name", "");
        if (d.name.empty()) continue;
        d.displayID = displayIdForOutput(d.name);
        d.frame = rectOf(o, "rect");
        // Pictures come at the mode's size; the rectangle is in layout
        // coordinates (scaled).
        auto mode = o.find("current_mode");
        // A missing current_mode or mode field falls back to the layout rectangle. Otherwise the
        // mode wins: a scaled output reporting mode 2560x1440 and rect 1280x720 gets 2560x1440.
        d.width = mode != o.end() && mode->is_object() ? value(*mode, "width", d.frame.width) : d.frame.width;
        d.height = mode != o.end() && mode->is_object() ? value(*mode, "height", d.frame.height) : d.frame.height;
        // Any transform containing 90 or 270, flipped ones included, swaps the sides: mode
        // 1920x1080 with "90" gives 1080x1920, while "normal" and "180" keep them.
        if (value<std::string>(o, "transform", "normal").find("90") != std::string::npos ||
            value<std::string>(o, "transform", "normal").find("270") != std::string::npos)
            std::swap(d.width, d.height);
        out.push_back(d);
    }
    // The first kept output, in the reply's order, is marked primary.
    if (!out.empty()) out.front().isPrimary = true;
    return out;
}

std::vector<SwayView> viewsFromTree(const nlohmann::json& tree) {
    std::vector<SwayView> views;
    // Walks children in focus order (the node's "focus" list: most recent
    // first), then any child the list leaves out.
    std::function<void(const nlohmann::json&, const std::string&, bool)> walk =
        [&](const nlohmann::json& node, const std::string& output, bool shown) {
            std::string type = value<std::string>(node, "type", "");
            std::string name = value<std::string>(node, "name", "");
            // Carries the name of the nearest output ancestor down the walk.
            std::string here = output;
            if (type == "output") {
                here = name;
                if (name == "__i3") shown = false;  // the scratchpad
            }
            if (isView(node)) {
                SwayView v;
                v.window.windowID = static_cast<uint32_t>(value<int64_t>(node, "id", 0));
                // The client area: the container's rectangle holds the border too.
                const CaptureRect outer = rectOf(node, "rect"), inner = rectOf(node, "window_rect");
                // window_rect is relative to the container: rect {100,50,800,600} with window_rect
                // {2,24,796,574} gives frame {102,74,796,574}. An empty window_rect falls back to
                // the container's rectangle.
                v.window.frame = inner.width > 0 && inner.height > 0
                                     ? CaptureRect{outer.x + inner.x, outer.y + inner.y, inner.width, inner.height}
                                     : outer;
                v.window.outerFrame = outer;  // border and title bar included
                if (auto t = node.find("name"); t != node.end() && t->is_string()) v.window.title = t->get<std::string>();
                v.window.isActive = value(node, "focused", false);
                v.window.isFullscreen = value(node, "fullscreen_mode", 0) != 0;
                // On screen only when no ancestor is the scratchpad output and the node itself is
                // marked visible.
                v.window.isOnScreen = shown && value(node, "visible", false);
                v.appId = value<std::string>(node, "app_id", "");
                v.pid = value(node, "pid", 0);
                v.output = here;
                // Nodes with window_properties take class and instance from it; the others use
                // app_id for both.
                if (auto props = node.find("window_properties"); props != node.end() && props->is_object()) {
                    v.window.windowClassInstance = value<std::string>(*props, "instance", "");
                    v.window.windowClass = value<std::string>(*props, "class", "");
                } else {
                    v.window.windowClassInstance = v.appId;
                    v.window.windowClass = v.appId;
                }
                views.push_back(std::move(v));
                // Views are leaves, so the walk stops here.
                return;
            }
            std::vector<const nlohmann::json*> children;
            for (const char* key : {"nodes", "floating_nodes"}) {
                auto it = node.find(key);
                if (it == node.end() || !it->is_array()) continue;
                for (const auto& c : *it) children.push_back(&c);
            }
            std::vector<const nlohmann::json*> ordered;
            if (auto f = node.find("focus"); f != node.end() && f->is_array()) {
                for (const auto& id : *f) {
                    for (auto*& c : children) {
                        if (c && value<int64_t>(*c, "id", -1) == id.get<int64_t>()) {
                            ordered.push_back(c);
                            // Nulling a matched child makes it taken once even if the focus list
                            // repeats its id.
                            c = nullptr;
                        }
                    }
                }
            }
            // Children the focus list leaves out follow in nodes-then-floating_nodes order.
            for (auto* c : children)
                if (c) ordered.push_back(c);
            for (auto* c : ordered) walk(*c, here, shown);
        };
    // The root starts with no output and as shown.
    walk(tree, "", true);
    // The windows seen first are the most recently focused: those on screen
    // go before those on hidden workspaces.
    std::stable_partition(views.begin(), views.end(), [](const SwayView& v) { return v.window.isOnScreen; });
    return views;
}

bool focusLeftTree(const nlohmann::json& tree) {
    std::function<bool(const nlohmann::json&)> anyFocused = [&](const nlohmann::json& n) {
        if (value(n, "focused", false)) return true;
        for (const char* key : {"nodes", "floating_nodes"}) {
            auto it = n.find(key);
            if (it == n.end() || !it->is_array()) continue;
            for (const auto& c : *it)
                if (anyFocused(c)) return true;
        }
        return false;
    };
    // True only for an object tree in which no node, the root included, has focused set; any other
    // input gives false.
    return tree.is_object() && !anyFocused(tree);
}

}  // namespace kavio::wayland
