/*
 * Chooses and implements where a Wayland session's outputs and windows come from. choose() probes
 * sway's IPC first, then the foreign-toplevel protocol, then KWin on the session bus, and make()
 * builds the matching WindowMetadata subclass. Each subclass turns its source into the shared
 * CaptureDisplay and WaylandView shapes. The sway source opens a new IPC connection on every call,
 * while the toplevel and KWin sources keep their clients as members. NoMetadata refuses displays()
 * outright, so capture stops when no window source exists.
 */
#include "backends/wayland/WindowMetadata.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "kavio/capture/CaptureSourceError.h"
#include "backends/wayland/ForeignToplevels.h"
#include "backends/wayland/KWinWindows.h"
#include "backends/wayland/SwayIpc.h"
#include "backends/wayland/SwayTree.h"
#include "backends/wayland/WaylandOutputs.h"

namespace kavio::wayland {

namespace {

// Each sway call connects anew through SWAYSOCK. Without that variable, displays() and views()
// throw displayUnavailable.
SwayIpc swayIpc() {
    auto sock = SwayIpc::socketFromEnvironment();
    if (!sock)
        throw CaptureSourceError::displayUnavailable(
            "no sway IPC socket (SWAYSOCK is not set): outputs and windows are read through sway's IPC", CaptureServer::wayland);
    return SwayIpc(*sock);
}

class SwayMetadata : public WindowMetadata {
public:
    Kind kind() const override { return Kind::sway; }
    std::vector<CaptureDisplay> displays() override {
        return displaysFromOutputs(swayIpc().request(SwayIpc::Message::getOutputs));
    }
    std::vector<WaylandView> views() override {
        std::vector<WaylandView> out;
        for (auto& v : viewsFromTree(swayIpc().request(SwayIpc::Message::getTree)))
            out.push_back({std::move(v.window), std::move(v.appId), std::move(v.output), v.pid});
        return out;
    }
    // Unlike displays() and views(), this never throws for a missing socket or a
    // CaptureSourceError; both give nullopt, meaning unknown.
    std::optional<bool> locked() override {
        auto sock = SwayIpc::socketFromEnvironment();
        if (!sock) return std::nullopt;
        try {
            return focusLeftTree(SwayIpc(*sock).request(SwayIpc::Message::getTree));
        } catch (const CaptureSourceError&) {
            return std::nullopt;
        }
    }
    std::string describe() const override {
        return "sway IPC (" + SwayIpc::socketFromEnvironment().value_or("SWAYSOCK not set") +
               "): windows, app_id, pid, focus, lock screen";
    }
    std::string lacks() const override { return ""; }
};

class ToplevelMetadata : public WindowMetadata {
public:
    Kind kind() const override { return Kind::toplevel; }
    std::vector<CaptureDisplay> displays() override { return toplevels_.displays(); }
    std::vector<WaylandView> views() override {
        std::vector<CaptureDisplay> displays;
        auto list = toplevels_.toplevels(&displays);
        std::vector<WaylandView> out;
        for (auto& t : list) {
            WaylandView v;
            v.window.windowID = t.id;
            v.window.title = t.title;
            v.window.isActive = t.activated;
            v.window.isFullscreen = t.fullscreen;
            // Only minimized says hidden: a compositor may list a window
            // with no output for a moment (sway while it moves one).
            v.window.isOnScreen = !t.minimized;
            v.window.windowClassInstance = t.appId;
            v.window.windowClass = t.appId;
            v.appId = t.appId;
            // A window on several outputs is placed on the first one listed; an empty list gives
            // "".
            v.output = t.outputs.empty() ? "" : t.outputs.front();
            // No geometry in this protocol: a fullscreen window covers its
            // output; any other is placed at its output with its size
            // unknown (0x0), never guessed as the whole output, which would
            // read as a full-screen window.
            for (const auto& d : displays) {
                if (d.name != v.output) continue;
                v.window.frame = t.fullscreen ? d.frame : CaptureRect{d.frame.x, d.frame.y, 0, 0};
            }
            out.push_back(std::move(v));
        }
        return out;
    }
    std::optional<bool> locked() override { return std::nullopt; }
    std::string describe() const override {
        return "wlr-foreign-toplevel-management: windows, app_id, title, focus";
    }
    std::string lacks() const override {
        return "no process ids (applications are told by app_id), no window geometry, no lock screen";
    }

private:
    ForeignToplevels toplevels_;
};

class KWinMetadata : public WindowMetadata {
public:
    Kind kind() const override { return Kind::kwin; }
    std::vector<CaptureDisplay> displays() override { return outputs(); }
    std::vector<WaylandView> views() override {
        // Windows are read before outputs. An error from windows_ propagates, while an error from
        // outputs only leaves `known` empty.
        auto list = windows_.windows();
        std::vector<CaptureDisplay> known;
        try {
            known = outputs();
        } catch (const CaptureSourceError&) {
            // Windows without their outputs still tell what is in front.
        }
        // Taken only after outputs(), which locks the same non-recursive mutex itself, so calling
        // outputs() under this lock would deadlock. This lock guards ids_.
        std::lock_guard lk(mutex_);
        return viewsFromKWin(list, known, ids_);
    }
    // KDE's lock screen is told on the bus (the screen saver's ActiveChanged).
    std::optional<bool> locked() override { return std::nullopt; }
    std::string describe() const override {
        return "KWin, through a window script of Kavio's loaded over D-Bus: windows, app_id, pid, focus, geometry";
    }
    std::string lacks() const override { return ""; }

private:
    // A capture cycle asks several times: the outputs read on a connection
    // of their own hold for a second (an output plugged in is seen then).
    std::vector<CaptureDisplay> outputs() {
        std::lock_guard lk(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Three calls within 0.5 s read the outputs once; a call 1.2 s after the last read reads
        // them again.
        if (!outputs_ || now - outputsRead_ > std::chrono::seconds(1)) {
            outputs_ = WaylandOutputs::read();
            outputsRead_ = now;
        }
        return *outputs_;
    }

    KWinWindows windows_;
    std::mutex mutex_;
    KWinWindowIds ids_;
    std::optional<std::vector<CaptureDisplay>> outputs_;
    // Compared only after outputs_ is set, so its default value never matters.
    std::chrono::steady_clock::time_point outputsRead_;
};

class NoMetadata : public WindowMetadata {
public:
    Kind kind() const override { return Kind::none; }
    // Nothing is recorded without a window source: the application in
    // front would be unknown, so a password manager or a private window
    // would be stored like any other.
    std::vector<CaptureDisplay> displays() override {
        throw CaptureSourceError::displayUnavailable(
            "no window source on this compositor (sway's IPC, wlr-foreign-toplevel-management or KWin; GNOME "
            "Shell gives its window list to its own portals only): without one, excluded applications and private "
            "windows could not be recognised, so nothing is recorded", CaptureServer::wayland);
    }
    // Returns an empty list instead of throwing, so callers looking for focus simply find none.
    std::vector<WaylandView> views() override { return {}; }
    std::optional<bool> locked() override { return std::nullopt; }
    std::string describe() const override { return "none"; }
    std::string lacks() const override {
        return "no window source on this compositor: the application in front is unknown, so exclusions and "
               "private windows could not be recognised, and nothing is recorded";
    }
};

// The version request gets a one-second timeout, and any exception, not only a timeout, counts as
// no answer.
bool swayAnswers(const std::string& socket) {
    try {
        SwayIpc(socket, std::chrono::milliseconds(1000)).request(SwayIpc::Message::getVersion);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The return after the switch covers a value outside the enum.
const char* WindowMetadata::name(Kind kind) {
    switch (kind) {
        case Kind::sway: return "sway";
        case Kind::toplevel: return "toplevel";
        case Kind::kwin: return "kwin";
        case Kind::none: return "none";
    }
    return "none";
}

std::unique_ptr<WindowMetadata> WindowMetadata::make(Kind kind) {
    switch (kind) {
        case Kind::sway: return std::make_unique<SwayMetadata>();
        case Kind::toplevel: return std::make_unique<ToplevelMetadata>();
        case Kind::kwin: return std::make_unique<KWinMetadata>();
        case Kind::none: break;
    }
    // Kind::none, and any value the switch does not list, give NoMetadata.
    return std::make_unique<NoMetadata>();
}

std::unique_ptr<WindowMetadata> WindowMetadata::choose(std::string* why) {
    auto say = [&](const std::string& s) {
        if (why) *why = s;
    };
    // A forced value must match exactly. Any other value is noted in the prefix and the automatic
    // choice runs.
    const char* forcedEnv = std::getenv("KAVIO_WAYLAND_METADATA");
    const std::string forced = forcedEnv ? forcedEnv : "";
    if (forced == "sway") {
        say("KAVIO_WAYLAND_METADATA=sway");
        return make(Kind::sway);
    }
    if (forced == "toplevel") {
        say("KAVIO_WAYLAND_METADATA=toplevel");
        return make(Kind::toplevel);
    }
    if (forced == "kwin") {
        say("KAVIO_WAYLAND_METADATA=kwin");
        return make(Kind::kwin);
    }
    std::string prefix = forced.empty() ? ""
                                        : "KAVIO_WAYLAND_METADATA=" + forced +
                                              " is not sway, toplevel or kwin, so chosen by itself: ";
    // A set SWAYSOCK whose socket does not answer falls through to the other probes, with the
    // reason kept in the prefix.
    if (auto sock = SwayIpc::socketFromEnvironment()) {
        if (swayAnswers(*sock)) {
            say(prefix + "sway answers on " + *sock);
            return make(Kind::sway);
        }
        prefix += "sway does not answer on " + *sock + "; ";
    }
    std::string notOffered;
    if (ForeignToplevels::offered(&notOffered)) {
        say(prefix + "the compositor offers wlr-foreign-toplevel-management");
        return make(Kind::toplevel);
    }
    std::string noKWin;
    if (KWinWindows::offered(&noKWin)) {
        // notOffered stays in the message, so the reason the toplevel protocol was passed over is
        // also shown.
        say(prefix + notOffered + "; KWin is on the session bus");
        return make(Kind::kwin);
    }
    // Both failure reasons reach `why`, which diagnose() shows after "chosen:".
    say(prefix + notOffered + "; " + noKWin);
    return make(Kind::none);
}

}  // namespace kavio::wayland
