// The screen-capture source on Wayland. Frames: the ScreenCast portal and
// PipeWire, one long-lived portal session per output (portal backends give
// one stream per session and lose frames when sessions churn). Displays,
// windows, focus and the lock screen: sway's IPC, else the standard
// protocols (wl_output, xdg-output, wlr-foreign-toplevel-management; see
// WindowMetadata). Idle time: the compositor's idle protocol, else the
// screen saver's or Mutter's idle time on the session bus.
#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/StreamConfigurationCheck.h"
#include "kavio/common/Log.h"
#include "backends/wayland/PipeWireStream.h"
#include "backends/wayland/RestoreTokens.h"
#include "backends/wayland/ScreenCastPortal.h"
#include "backends/wayland/SwayIpc.h"
#include "backends/wayland/SwayTree.h"
#include "backends/wayland/WaylandIdle.h"
#include "backends/wayland/WindowMetadata.h"

namespace kavio {

namespace wayland {
namespace {

// Every log line of this source goes out under this subsystem and name.
constexpr Logger kLog(kKitSubsystem, "WaylandScreenCaptureSource");
// Upper bound for Sessions::backOff; a longer computed delay is clamped to it.
constexpr auto kMaxBackoff = std::chrono::seconds(30);

// An unset variable and an empty one both read as "", so callers cannot tell the two apart.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The output Kavio asks the portal for, where a chooser can read it (for
// xdg-desktop-portal-wlr: chooser_cmd=cat $XDG_RUNTIME_DIR/kavio-screencast-output).
void writeChooserHint(const std::string& output) {
    // Without XDG_RUNTIME_DIR no hint is written and a chooser reading it gets nothing, but the
    // portal start still goes on.
    const std::string dir = env("XDG_RUNTIME_DIR");
    if (dir.empty()) return;
    const std::string path = dir + "/kavio-screencast-output";
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_TRUNC
    // leaves only the newest output name in the file; any failure here is silent.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string line = output + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Sessions of the outputs, shared with the streams (which hold it weakly).
class Sessions : public SessionProvider {
public:
    // `outputs` lists the current displays; it is called only from checkMapping, to tell which
    // other output a stream's size belongs to.
    Sessions(std::filesystem::path tokenFile, std::function<std::vector<CaptureDisplay>()> outputs)
        : tokens_(std::move(tokenFile)), outputs_(std::move(outputs)) {}

    // Returns the output's live session or starts a new one, and a closed session is dropped
    // first. The mutex is held through the whole portal start, so a request for another output
    // waits until this start finishes or fails.
    std::shared_ptr<StreamSession> session(const CaptureDisplay& display, bool showCursor) override {
        std::lock_guard lk(mutex_);
        auto& slot = slots_[display.name];
        if (slot.session && !slot.session->isClosed()) return slot.session;
        slot.session.reset();
        const auto now = std::chrono::steady_clock::now();
        // Inside the back-off window no portal call is made. The wait is truncated to whole
        // seconds and one is added, so 2.4 s left reads as 3 s.
        if (now < slot.nextAttempt) {
            auto wait = std::chrono::duration_cast<std::chrono::seconds>(slot.nextAttempt - now).count() + 1;
            throw CaptureSourceError::captureFailed("the ScreenCast session of " + display.name +
                                                    " failed; set up again in " + std::to_string(wait) + " s");
        }
        try {
            // One portal connection is shared by all outputs and made lazily; a failed connect is
            // caught below and counts as a failure of this output.
            if (!portal_) portal_ = ScreenCastPortal::connect();
            ScreenCastPortal::Request request;
            request.showCursor = showCursor;
            request.restoreToken = tokens_.token(display.name);
            // A restored session asks nobody: a Start that hangs is given up
            // on and tried anew, instead of holding capture for the two
            // minutes a person may take in the chooser.
            if (request.restoreToken) request.startTimeout = std::chrono::seconds(15);
            writeChooserHint(display.name);
            std::shared_ptr<PortalSession> s = portal_->start(request);
            // Every Start gives a new token; the old one is spent.
            try {
                // A token that cannot be stored is only logged, so the session that already runs
                // is still used.
                tokens_.replace(display.name, s->restoreToken());
            } catch (const std::exception& e) {
                kLog.error("Restore token of %s not kept: %s", display.name.c_str(), e.what());
            }
            // Runs after the fresh token is stored, so a refused mapping overwrites that token.
            // Its throw is caught below like any portal failure and advances the back-off.
            checkMapping(display, *s);
            slot.session = s;
            slot.startedAt = now;
            return s;
        } catch (const CaptureSourceError& e) {
            backOff(slot);
            // The bus connection itself may be what broke.
            if (std::string(e.what()).find("no answer") != std::string::npos) portal_.reset();
            throw;
        }
    }

    // Reported when a session breaks. A null session drops whatever the slot holds. A session that
    // is no longer the slot's is stale and ignored, so a late report cannot close its replacement.
    void sessionFailed(const CaptureDisplay& display, const std::shared_ptr<StreamSession>& session) override {
        std::shared_ptr<PortalSession> dead;
        {
            std::lock_guard lk(mutex_);
            auto& slot = slots_[display.name];
            if (session && slot.session != session) return;
            dead = std::move(slot.session);
            // A session that ran a while failing is news; one failing at
            // once again backs off further.
            if (std::chrono::steady_clock::now() - slot.startedAt > std::chrono::seconds(60)) slot.failures = 0;
            backOff(slot);
        }
        // The close runs outside the mutex, so a slow close does not hold up session() for other
        // outputs.
        if (dead) dead->close();
    }

    // Reads the stored token under the same mutex that session() writes it under.
    bool holdsToken(const std::string& output) {
        std::lock_guard lk(mutex_);
        return tokens_.token(output).has_value();
    }
    size_t tokenCount() {
        std::lock_guard lk(mutex_);
        return tokens_.count();
    }
    // This is the same lazy connection that session() uses; diagnose() reaches the portal through
    // here.
    std::shared_ptr<ScreenCastPortal> portal() {
        std::lock_guard lk(mutex_);
        if (!portal_) portal_ = ScreenCastPortal::connect();
        return portal_;
    }
    std::filesystem::path tokenFile() const { return tokens_.file(); }

private:
    // One slot per output name, created on first use by operator[]. failures and nextAttempt carry
    // the back-off from one attempt to the next.
    struct Slot {
        std::shared_ptr<PortalSession> session;
        int failures = 0;
        std::chrono::steady_clock::time_point nextAttempt{};
        std::chrono::steady_clock::time_point startedAt{};
    };

    // The first failure is tried again at once; then 1, 2, 4 ... 30 s.
    static void backOff(Slot& slot) {
        // Worked through: failures 1 → 0 s, 2 → 1 s, 3 → 2 s, 4 → 4 s, 5 → 8 s, 6 → 16 s, and 7 →
        // 32 s, clamped to 30 s. The shift is capped at 5, so any number of failures stays at 30
        // s.
        ++slot.failures;
        auto delay = slot.failures <= 1 ? std::chrono::seconds(0)
                                        : std::min<std::chrono::seconds>(
                                              std::chrono::seconds(1) * (1 << std::min(slot.failures - 2, 5)), kMaxBackoff);
        slot.nextAttempt = std::chrono::steady_clock::now() + delay;
    }

    // The portal's position and source type are not trusted; the stream's
    // size is checked against the output asked for. A stream of another
    // output's size means the user chose another output: refused, so that
    // no display records another's pictures.
    void checkMapping(const CaptureDisplay& display, PortalSession& s) {
        // Expects the portal to return at least one stream; only the first stream is checked.
        const auto& stream = s.streams().front();
        // A stream that reports no size is accepted as it is.
        if (!stream.size) return;
        const auto [w, h] = *stream.size;
        if (w == display.width && h == display.height) return;
        std::vector<CaptureDisplay> outputs;
        // If the output list cannot be read, the loop sees no outputs and the session is accepted
        // with the log line below.
        try {
            outputs = outputs_();
        } catch (const std::exception&) {
        }
        for (const auto& o : outputs) {
            // Only an exact size match with a differently named output refuses the session; a size
            // that matches no output is taken as this output scaled or rotated.
            if (o.name != display.name && o.width == w && o.height == h) {
                s.close();
                // The token just kept for this output is replaced with an empty one, so the
                // refused choice's token is not kept.
                tokens_.replace(display.name, "");
                throw CaptureSourceError::captureFailed("the output chosen for " + display.name + " is " + o.name +
                                                        " (" + std::to_string(w) + "x" + std::to_string(h) + ")");
            }
        }
        // Scaled or rotated outputs give another size; the compositor's
        // own output is still the one asked for.
        kLog.info("Stream of %s is %dx%d, the output %dx%d", display.name.c_str(), w, h, display.width, display.height);
    }

    std::mutex mutex_;
    RestoreTokens tokens_;
    std::function<std::vector<CaptureDisplay>()> outputs_;
    std::shared_ptr<ScreenCastPortal> portal_;
    std::map<std::string, Slot> slots_;
};

// Opens its own session-bus connection on each call, with a 1 s call timeout. Mutter's monitor is
// asked first, in milliseconds, then the screen saver, in seconds, so that answer moves in 1 s
// steps. Any bus error, including a failed connect, gives nullopt.
std::optional<std::chrono::milliseconds> busIdleTime() {
    try {
        auto c = sdbus::createSessionBusConnection();
        c->setMethodCallTimeout(std::chrono::seconds(1));
        try {
            auto p = sdbus::createProxy(*c, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core");
            uint64_t ms = 0;
            p->callMethod("GetIdletime").onInterface("org.gnome.Mutter.IdleMonitor").storeResultsTo(ms);
            return std::chrono::milliseconds(ms);
        } catch (const sdbus::Error&) {
        }
        auto p = sdbus::createProxy(*c, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
        uint32_t seconds = 0;
        p->callMethod("GetSessionIdleTime").onInterface("org.freedesktop.ScreenSaver").storeResultsTo(seconds);
        // Widened to 64 bits before the multiplication by 1000.
        return std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

// The window metadata of the session, chosen at its first use and kept
// (shared with the sessions, which may outlive the source).
class MetadataSlot {
public:
    // The source is chosen once under the lock, so concurrent first calls probe the compositor
    // only once. The returned reference stays valid while the slot lives, because metadata_ is
    // never reset.
    WindowMetadata& get() {
        std::lock_guard lk(mutex_);
        if (!metadata_) {
            metadata_ = WindowMetadata::choose(&why_);
            kLog.info("Window metadata: %s (%s)", WindowMetadata::name(metadata_->kind()), why_.c_str());
        }
        return *metadata_;
    }
    // get() runs first so that choose() has filled why_; get() takes the lock itself, so the lock
    // here is taken afterwards, not around it.
    std::string why() {
        get();
        std::lock_guard lk(mutex_);
        return why_;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<WindowMetadata> metadata_;
    std::string why_;
};

class WaylandScreenCaptureSource : public ScreenCaptureSource {
public:
    // Members initialise in declaration order, so metadata_ exists before sessions_'s lambda
    // copies it. That copy keeps the metadata alive as long as the sessions live. A null resolver
    // is replaced by a default one.
    WaylandScreenCaptureSource(std::filesystem::path tokenFile, std::shared_ptr<ApplicationIdentityResolver> identities)
        : identities_(identities ? std::move(identities) : std::make_shared<ApplicationIdentityResolver>()),
          metadata_(std::make_shared<MetadataSlot>()),
          sessions_(std::make_shared<Sessions>(std::move(tokenFile), [slot = metadata_] { return slot->get().displays(); })) {}

    // Errors from displays() and views() reach the caller; window owners are resolved inside
    // views().
    ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override {
        ShareableContent content;
        content.displays = displays();
        for (auto& v : views()) {
            if (onScreenWindowsOnly && !v.window.isOnScreen) continue;
            content.windows.push_back(std::move(v.window));
        }
        return content;
    }

    // Each call asks the metadata source anew; with sway that is a fresh IPC request.
    std::vector<CaptureDisplay> displays() override { return metadata_->get().displays(); }

    // The first display counts as the main one, because displays() lists the main display first.
    // An empty list or unreadable outputs give nullopt instead of an error.
    std::optional<uint32_t> mainDisplayID() override {
        try {
            auto d = displays();
            if (d.empty()) return std::nullopt;
            return d.front().displayID;
        } catch (const CaptureSourceError& e) {
            kLog.debug("Main display unavailable: %s", e.what());
            return std::nullopt;
        }
    }

    // views() runs front to back, so the first active window decides.
    std::optional<RunningApplication> frontmostApplication() override {
        try {
            for (auto& v : views())
                if (v.window.isActive) return v.window.owningApplication;
        } catch (const CaptureSourceError& e) {
            kLog.debug("Frontmost application unavailable: %s", e.what());
        }
        return std::nullopt;
    }

    // A source without process ids gives 0 for every window: asked for
    // process 0, the focused window of unknown process answers.
    std::optional<std::string> focusedWindowTitle(int32_t processID) override {
        try {
            for (auto& v : views())
                if (v.window.isActive && v.pid == processID) return v.window.title;
        } catch (const CaptureSourceError& e) {
            kLog.debug("Focused window unavailable: %s", e.what());
        }
        return std::nullopt;
    }

    // Answers are tried in order: the cached idle-protocol connection, then a new connection,
    // attempted at most every 30 s after a failed one, then the session bus on every call left
    // unanswered.
    std::optional<std::chrono::milliseconds> idleTime() override {
        std::lock_guard lk(idleMutex_);
        if (idle_) {
            if (auto t = idle_->idleTime()) return t;
            idle_.reset();  // the compositor went away: connect again below
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextIdleConnect_) {
            std::string why;
            // If the connect works but gives no time, idle_ is kept and the bus answers this call;
            // the branch above drops idle_ on the next call.
            idle_ = WaylandIdle::connect(std::chrono::milliseconds(1000), &why);
            if (!idle_) {
                nextIdleConnect_ = now + std::chrono::seconds(30);
                kLog.debug("No idle protocol: %s", why.c_str());
            } else if (auto t = idle_->idleTime()) {
                return t;
            }
        }
        return busIdleTime();
    }

    // Of the sources in WindowMetadata.cpp, only sway's ever returns a value; the others give
    // nullopt.
    std::optional<bool> compositorLocked() override { return metadata_->get().locked(); }

    std::shared_ptr<CaptureStream> makeStream(const CaptureDisplay& display, const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        // A requested width or height of 0 means unset and passes; any other value must equal the
        // output's size. For example, height 720 on a 1920x1080 output is refused.
        checkStreamConfiguration(configuration);
        if ((configuration.width && configuration.width != display.width) ||
            (configuration.height && configuration.height != display.height))
            throw CaptureSourceError::unsupportedConfiguration("Wayland streams come at the output's own size");
        // All streams share the one Sessions object, whose per-output slot holds the portal
        // session.
        return std::make_shared<PipeWireStream>(sessions_, display, configuration, std::move(delegate));
    }

    Image captureWindowImage(uint32_t windowID, const ScreenshotConfiguration&) override {
        throw CaptureSourceError::unsupportedConfiguration(
            "pictures of single windows are not taken on Wayland (window " + std::to_string(windowID) + ")");
    }
    std::optional<std::string> windowImagesUnavailable() const override {
        return "Window stills are not taken on Wayland: the compositor gives no pictures of single windows. "
               "kavio record records whole displays there.";
    }

    // Each check catches its own errors and records them as a finding, so one broken part does not
    // stop the report.
    CaptureSourceDiagnosis diagnose() override {
        using L = CaptureSourceDiagnosis::Finding::Level;
        CaptureSourceDiagnosis d;
        d.sessionType = "wayland";
        const std::string wl = env("WAYLAND_DISPLAY");
        d.server = "Wayland display " + (wl.empty() ? std::string("(WAYLAND_DISPLAY not set)") : wl);
        auto sock = SwayIpc::socketFromEnvironment();
        std::string compositor = "unknown compositor";
        if (sock) {
            try {
                // Only a sway that answers names the compositor; otherwise it stays "unknown
                // compositor" and windowManager is left empty.
                auto v = SwayIpc(*sock).request(SwayIpc::Message::getVersion);
                compositor = "sway " + v.value("human_readable", std::string("?"));
            } catch (const std::exception& e) {
                kLog.debug("sway IPC: %s", e.what());
            }
        }
        // This get() may be the first one and so make the choice of metadata source.
        auto& metadata = metadata_->get();
        try {
            d.displays = metadata.displays();
            d.connected = true;
        } catch (const std::exception& e) {
            d.error = e.what();
        }
        d.server += " (" + compositor + ")";
        d.windowManager = compositor != "unknown compositor" ? std::optional<std::string>(compositor) : std::nullopt;

        d.findings.push_back({L::ok, "session", "Wayland (XDG_SESSION_TYPE=" + env("XDG_SESSION_TYPE") +
                                                    ", XDG_CURRENT_DESKTOP=" + env("XDG_CURRENT_DESKTOP") + ")", ""});
        try {
            auto info = sessions_->portal()->info();
            // The low bit of availableSourceTypes is read as "monitors offered".
            bool monitors = info.availableSourceTypes & 1;
            d.findings.push_back({monitors ? L::ok : L::fail, "ScreenCast portal",
                                  "org.freedesktop.portal.ScreenCast version " + std::to_string(info.version) +
                                      (monitors ? ", monitors offered" : ", offers no monitors"),
                                  monitors ? "" : "install the portal backend of your desktop (xdg-desktop-portal-wlr "
                                                  "for sway)"});
        } catch (const std::exception& e) {
            d.findings.push_back({L::fail, "ScreenCast portal", std::string("not reachable: ") + e.what(),
                                  "install xdg-desktop-portal and your desktop's backend (xdg-desktop-portal-wlr for "
                                  "sway) and start them with the session"});
        }
        const std::string runtime = env("XDG_RUNTIME_DIR");
        // The path is $XDG_RUNTIME_DIR/ followed by PIPEWIRE_REMOTE or pipewire-0. Only the file's
        // existence is checked, not whether anything listens on it.
        const std::string pwSocket = runtime + "/" + (env("PIPEWIRE_REMOTE").empty() ? "pipewire-0" : env("PIPEWIRE_REMOTE"));
        bool pipewire = !runtime.empty() && ::access(pwSocket.c_str(), F_OK) == 0;
        d.findings.push_back({pipewire ? L::ok : L::fail, "PipeWire",
                              pipewire ? "socket " + pwSocket : "no PipeWire socket at " + pwSocket,
                              pipewire ? "" : "start pipewire and wireplumber with the session"});
        const std::string chosen = " (chosen: " + metadata_->why() + ")";
        if (metadata.kind() == WindowMetadata::Kind::none) {
            d.findings.push_back({L::warn, "window metadata", metadata.lacks() + chosen,
                                  "run sway, KDE Plasma (KWin) or a compositor that offers "
                                  "wlr-foreign-toplevel-management (river, labwc, wayfire, Hyprland); GNOME Shell "
                                  "gives its window list to its own portals only"});
        } else {
            std::optional<std::string> failed;
            try {
                // Called only to see whether it throws; the returned list is discarded.
                metadata.views();
            } catch (const std::exception& e) {
                failed = e.what();
            }
            const std::string lacks = metadata.lacks();
            if (failed)
                d.findings.push_back({L::fail, "window metadata", metadata.describe() + ": " + *failed + chosen,
                                      "unset KAVIO_WAYLAND_METADATA to let Kavio choose what this compositor offers"});
            else
                d.findings.push_back({L::ok, "window metadata",
                                      metadata.describe() + (lacks.empty() ? "" : "; " + lacks) + chosen, ""});
        }
        std::string why;
        // A separate probe connection that is independent of idleTime()'s cached one and dropped
        // when diagnose returns.
        auto idle = WaylandIdle::connect(std::chrono::milliseconds(1000), &why);
        d.findings.push_back({idle ? L::ok : L::warn, "idle time",
                              idle ? idle->protocol() : why + "; the screen saver's idle time on the bus is used",
                              ""});
        size_t tokens = sessions_->tokenCount();
        std::string held;
        for (const auto& o : d.displays)
            if (sessions_->holdsToken(o.name)) held += (held.empty() ? "" : ", ") + o.name;
        d.findings.push_back({L::ok, "restore token",
                              tokens ? std::to_string(tokens) + " held (" + (held.empty() ? "none for these outputs" : held) +
                                           ") in " + sessions_->tokenFile().string()
                                     : "none held: the first recording asks which output to share, once per output",
                              ""});
        return d;
    }

private:
    // Views with no pid, no app_id and no class are skipped and keep whatever owningApplication
    // they came with. The others get a RunningApplication from the resolver that carries the
    // view's pid, which is 0 when unknown.
    std::vector<WaylandView> views() {
        auto list = metadata_->get().views();
        for (auto& v : list) {
            if (v.pid == 0 && v.appId.empty() && v.window.windowClass.empty()) continue;
            ApplicationIdentityResolver::Query q;
            q.processID = v.pid;
            q.windowClassInstance = v.window.windowClassInstance;
            q.windowClass = v.window.windowClass;
            auto identity = identities().resolve(q);
            v.window.owningApplication = RunningApplication{identity.name, identity.applicationId, v.pid};
        }
        return list;
    }

    ApplicationIdentityResolver& identities() { return *identities_; }

    const std::shared_ptr<ApplicationIdentityResolver> identities_;
    const std::shared_ptr<MetadataSlot> metadata_;
    const std::shared_ptr<Sessions> sessions_;
    std::mutex idleMutex_;
    std::unique_ptr<WaylandIdle> idle_;
    std::chrono::steady_clock::time_point nextIdleConnect_{};
};

}  // namespace
}  // namespace wayland

std::shared_ptr<ScreenCaptureSource> makeWaylandScreenCaptureSource(
    std::filesystem::path restoreTokenFile, std::shared_ptr<ApplicationIdentityResolver> identities) {
    return std::make_shared<wayland::WaylandScreenCaptureSource>(std::move(restoreTokenFile), std::move(identities));
}

// An explicit KAVIO_CAPTURE_BACKEND wins only when it is exactly "x11" or "wayland". Otherwise a
// set WAYLAND_DISPLAY picks Wayland unless XDG_SESSION_TYPE says x11, and every other case falls
// back to X11.
std::string preferredCaptureBackend() {
    const std::string forced = wayland::env("KAVIO_CAPTURE_BACKEND");
    if (forced == "x11" || forced == "wayland") return forced;
    if (!wayland::env("WAYLAND_DISPLAY").empty() && wayland::env("XDG_SESSION_TYPE") != "x11") return "wayland";
    return "x11";
}

}  // namespace kavio
