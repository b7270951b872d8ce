#pragma once
// KDE's windows on Wayland. KWin offers clients no window list, but it runs
// scripts loaded over D-Bus (org.kde.KWin /Scripting), and a script may call
// out over D-Bus. So a small script of ours, loaded into KWin, sends the
// whole window list to this object's bus connection at once and again at
// every change (a window opened, closed, activated, renamed, moved to
// another desktop, minimized, made fullscreen, resized or raised); a
// question reads the last list, so a focus change is seen at the next one.
// Lists from anyone but KWin's own bus name are dropped.
//
// The script goes with this object (unloaded at destruction); KWin
// restarting (its bus name changing hands) loads it again at the next
// question. Written for KWin 5.27 and 6 (their scripting names differ).
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/wayland/WindowMetadata.h"

namespace kavio::wayland {

// A KWin window list (as the script sends it) as views front to back, on
// screen first. Each window goes to the display it overlaps most; `ids`
// keeps KWin's window ids (UUIDs) as small numbers that hold while it lives.
class KWinWindowIds {
public:
    uint32_t idFor(const std::string& uuid);
    void keepOnly(const std::vector<std::string>& uuids);

private:
    std::map<std::string, uint32_t> ids_;
    uint32_t next_ = 1;
};
std::vector<WaylandView> viewsFromKWin(const nlohmann::json& list, const std::vector<CaptureDisplay>& displays,
                                       KWinWindowIds& ids);

class KWinWindows {
public:
    explicit KWinWindows(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    ~KWinWindows();
    KWinWindows(const KWinWindows&) = delete;
    KWinWindows& operator=(const KWinWindows&) = delete;

    // The last window list KWin sent, as the script describes each window.
    // Loads the script first when it is not running (the first question,
    // or KWin restarted) and waits up to the timeout for its first list.
    // Throws CaptureSourceError: no session bus or no KWin on it
    // (displayUnavailable), KWin refusing the script or never sending a
    // list (connectionLost).
    nlohmann::json windows();

    // Whether KWin's scripting is on the session bus; `why` says why not.
    static bool offered(std::string* why = nullptr);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kavio::wayland
