/*
 * Keeps a KWin window list current by loading a small script into KWin that calls back over the
 * session bus whenever windows change. `State` owns the bus connection: an exported object
 * receives the script's `Windows` calls in `onList`, and a bus proxy watches `NameOwnerChanged` to
 * notice KWin going away. `windows()` connects lazily, loads the script whenever it is not known
 * to be running, and returns a copy of the latest accepted list. `viewsFromKWin` turns such a list
 * into views, mapping each window to the display it overlaps most and giving it a small number
 * that stays stable through `KWinWindowIds`.
 */
#include "backends/wayland/KWinWindows.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "kavio/capture/CaptureSourceError.h"
#include "kavio/common/Log.h"

namespace kavio::wayland {

namespace {

constexpr Logger kLog(kKitSubsystem, "KWinWindows");
constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
// These are substituted into the script's `callDBus` target and are also the path and interface
// under which `connect` registers `Windows`, so the script's calls reach `onList`.
constexpr const char* kOurPath = "/org/kavio/KWinWindows";
constexpr const char* kOurInterface = "org.kavio.KWinWindows";

// Runs inside KWin. Names differ between KWin 5 (clientList, activeClient,
// clientAdded, desktop numbers) and 6 (windowList, windowAdded, desktop
// objects): whichever exists is used.
constexpr const char* kScript = R"JS(
var kavio = {service: "@SERVICE@", path: "@PATH@", iface: "@INTERFACE@"};
function kavioWindows() { return workspace.windowList ? workspace.windowList() : workspace.clientList(); }
function kavioOnDesktop(w) {
    if (w.onAllDesktops) return true;
    var current = workspace.currentDesktop;
    if (typeof current === "number") return w.desktop === current;
    var desktops = w.desktops || [];
    for (var i = 0; i < desktops.length; ++i)
        if (desktops[i] === current || (desktops[i] && current && desktops[i].id === current.id)) return true;
    return false;
}
function kavioDescribe(w) {
    var g = w.clientGeometry || w.frameGeometry;
    return {id: String(w.internalId), title: String(w.caption || ""), pid: w.pid || 0,
            resourceName: String(w.resourceName || ""), resourceClass: String(w.resourceClass || ""),
            desktopFile: String(w.desktopFileName || ""), x11: !!w.windowId,
            x: g.x, y: g.y, width: g.width, height: g.height,
            fullscreen: !!w.fullScreen, minimized: !!w.minimized,
            shown: kavioOnDesktop(w) && !w.minimized && !w.hidden, active: !!w.active, stack: w.stackingOrder || 0};
}
function kavioSend(gone) {
    var list = kavioWindows(), out = [];
    for (var i = 0; i < list.length; ++i) {
        var w = list[i];
        if (w === gone || w.deleted || w.specialWindow || !(w.normalWindow || w.dialog || w.utility)) continue;
        out.push(kavioDescribe(w));
    }
    callDBus(kavio.service, kavio.path, kavio.iface, "Windows", JSON.stringify(out));
}
function kavioOn(object, signal, f) {
    if (object && object[signal] && object[signal].connect) object[signal].connect(f);
}
function kavioWatch(w) {
    var changed = function() { kavioSend(null); };
    var signals = ["captionChanged", "fullScreenChanged", "activeChanged", "minimizedChanged", "hiddenChanged",
                   "desktopChanged", "desktopsChanged", "stackingOrderChanged", "outputChanged", "screenChanged",
                   "clientFinishUserMovedResized", "interactiveMoveResizeFinished"];
    for (var i = 0; i < signals.length; ++i) kavioOn(w, signals[i], changed);
    // A drag moves a window every frame: told once, when it ends.
    kavioOn(w, "frameGeometryChanged", function() { if (!w.move && !w.resize) kavioSend(null); });
}
var kavioAdded = function(w) { kavioWatch(w); kavioSend(null); };
var kavioRemoved = function(w) { kavioSend(w); };
var kavioChanged = function() { kavioSend(null); };
kavioOn(workspace, "clientAdded", kavioAdded);
kavioOn(workspace, "windowAdded", kavioAdded);
kavioOn(workspace, "clientRemoved", kavioRemoved);
kavioOn(workspace, "windowRemoved", kavioRemoved);
kavioOn(workspace, "clientActivated", kavioChanged);
kavioOn(workspace, "windowActivated", kavioChanged);
kavioOn(workspace, "currentDesktopChanged", kavioChanged);
var kavioList = kavioWindows();
for (var k = 0; k < kavioList.length; ++k) kavioWatch(kavioList[k]);
kavioSend(null);
)JS";

// Prefers the human-readable message and falls back to the error name when the message is empty.
std::string busError(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not expanded again. For example, replacing "@PATH@" in "@PATH@x" with
    // "/org/kavio/KWinWindows" resumes at offset 22.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// A missing key or a non-numeric value gives 0, so a malformed entry yields zeros instead of a
// JSON exception. `text` and `flag` below follow the same pattern.
int64_t number(const nlohmann::json& w, const char* key) {
    auto it = w.find(key);
    return it != w.end() && it->is_number() ? it->get<int64_t>() : 0;
}
std::string text(const nlohmann::json& w, const char* key) {
    auto it = w.find(key);
    return it != w.end() && it->is_string() ? it->get<std::string>() : "";
}
// True only for a real JSON boolean true; a string "true" or the number 1 counts as false.
bool flag(const nlohmann::json& w, const char* key) {
    auto it = w.find(key);
    return it != w.end() && it->is_boolean() && it->get<bool>();
}

// Bounds to ±2^30 so each frame field fits an int, and so does x+width. For example, 5000000000
// becomes 1073741824.
int clampInt(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, -(int64_t{1} << 30), int64_t{1} << 30));
}

}  // namespace

// A known uuid gets its existing number back; a new one takes `next_`, which then advances and
// skips 0 on wraparound. Entries without an "id" all share the key "" and so the same number.
uint32_t KWinWindowIds::idFor(const std::string& uuid) {
    auto [it, added] = ids_.emplace(uuid, next_);
    if (added && ++next_ == 0) next_ = 1;
    return it->second;
}

// Forgets the uuids absent from the latest list. `next_` is not rewound, so a forgotten window's
// number is not handed out again until wraparound.
void KWinWindowIds::keepOnly(const std::vector<std::string>& uuids) {
    std::map<std::string, uint32_t> kept;
    for (const auto& u : uuids)
        if (auto it = ids_.find(u); it != ids_.end()) kept.insert(*it);
    ids_.swap(kept);
}

std::vector<WaylandView> viewsFromKWin(const nlohmann::json& list, const std::vector<CaptureDisplay>& displays,
                                       KWinWindowIds& ids) {
    // Each view is paired with the script's stacking order, which is used only for sorting.
    std::vector<std::pair<int64_t, WaylandView>> stacked;
    std::vector<std::string> seen;
    // A non-array returns before `keepOnly`, so the existing ids survive a bad list.
    if (!list.is_array()) return {};
    for (const auto& w : list) {
        // Non-object entries are skipped and are not added to `seen`.
        if (!w.is_object()) continue;
        WaylandView v;
        const std::string uuid = text(w, "id");
        seen.push_back(uuid);
        v.window.windowID = ids.idFor(uuid);
        v.window.title = text(w, "title");
        v.window.frame = {clampInt(number(w, "x")), clampInt(number(w, "y")), clampInt(number(w, "width")),
                          clampInt(number(w, "height"))};
        v.window.isActive = flag(w, "active");
        v.window.isFullscreen = flag(w, "fullscreen");
        v.window.isOnScreen = flag(w, "shown");
        // Negative or oversized pids are clamped into [0, INT32_MAX].
        v.pid = static_cast<int32_t>(std::clamp<int64_t>(number(w, "pid"), 0, INT32_MAX));
        if (flag(w, "x11")) {
            // XWayland: WM_CLASS, as on X11.
            v.window.windowClassInstance = text(w, "resourceName");
            v.window.windowClass = text(w, "resourceClass");
        } else {
            // KWin's resource class of a Wayland window is its app_id (the
            // desktop file's name when KWin matched one).
            v.appId = text(w, "desktopFile");
            if (v.appId.empty()) v.appId = text(w, "resourceClass");
            v.window.windowClassInstance = v.appId;
            v.window.windowClass = v.appId;
        }
        // `best` starts at 0, so a window that overlaps no display keeps an empty output. Because
        // the comparison is strict, a tie goes to the earlier display. For example, frame x
        // 100..300 over displays at 0..200 and 200..400 overlaps each by 100 columns and goes to
        // the first.
        int64_t best = 0;
        for (const auto& d : displays) {
            const auto& f = v.window.frame;
            // Edges are summed in int64 before min/max so the right and bottom edges are computed
            // without int overflow.
            const int64_t w0 = std::max(f.x, d.frame.x), w1 = std::min<int64_t>(int64_t{f.x} + f.width, int64_t{d.frame.x} + d.frame.width);
            const int64_t h0 = std::max(f.y, d.frame.y), h1 = std::min<int64_t>(int64_t{f.y} + f.height, int64_t{d.frame.y} + d.frame.height);
            const int64_t overlap = std::max<int64_t>(0, w1 - w0) * std::max<int64_t>(0, h1 - h0);
            if (overlap > best) {
                best = overlap;
                v.output = d.name;
            }
        }
        stacked.emplace_back(number(w, "stack"), std::move(v));
    }
    // Runs only after a full pass, so ids survive exactly for the windows in this list.
    ids.keepOnly(seen);
    // Topmost first; what is on screen before what is not.
    std::stable_sort(stacked.begin(), stacked.end(), [](const auto& a, const auto& b) {
        if (a.second.window.isOnScreen != b.second.window.isOnScreen) return a.second.window.isOnScreen;
        return a.first > b.first;
    });
    std::vector<WaylandView> out;
    for (auto& [stack, v] : stacked) out.push_back(std::move(v));
    return out;
}

// Shared by `KWinWindows`. `calls` serializes whole questions, while `data` guards what the bus
// thread writes, so the bus handlers never wait on a question in progress.
struct KWinWindows::State {
    std::chrono::milliseconds timeout{3000};
    // Held across bus calls: never taken by the bus thread, whose handlers
    // take `data` alone.
    std::mutex calls;
    // `object` exports `Windows` to the script, and `bus` talks to org.freedesktop.DBus for owner
    // lookups and owner-change signals.
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> object;
    std::unique_ptr<sdbus::IProxy> bus;
    // Both are non-empty only between a load and its `unload`, which uses them to unload the
    // plugin and remove the file.
    std::string pluginName;
    std::string scriptPath;

    std::mutex data;
    std::condition_variable arrived;
    std::string kwinOwner;  // the only sender taken
    bool running = false;   // loaded, and KWin still the one it was loaded into
    // Counts accepted lists; `load` waits for it to rise past its snapshot.
    uint64_t lists = 0;
    // Starts as an empty array, so a caller always gets an array back.
    nlohmann::json last = nlohmann::json::array();

    void connect();
    void load();
    void unload();
    void onList(const std::string& sender, const std::string& json);
};

// If any step fails, every member is reset so that a later `windows()` sees no connection and
// tries again from the start.
void KWinWindows::State::connect() {
    try {
        connection = sdbus::createSessionBusConnection();
        connection->setMethodCallTimeout(timeout);
        object = sdbus::createObject(*connection, kOurPath);
        object->registerMethod("Windows")
            .onInterface(kOurInterface)
            .withInputParamNames("windows")
            .implementedAs([this](const std::string& json) {
                // The sender comes from the message being dispatched; with none, "" is passed, and
                // `onList` drops it.
                const sdbus::Message* call = object->getCurrentlyProcessedMessage();
                onList(call ? call->getSender() : "", json);
            });
        object->finishRegistration();
        bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus->uponSignal("NameOwnerChanged")
            .onInterface("org.freedesktop.DBus")
            .call([this](const std::string& name, const std::string&, const std::string&) {
                // Any owner change of org.kde.KWin, including its disappearance, clears `running`,
                // so the next question reloads the script.
                if (name != kKWin) return;
                std::lock_guard lk(data);
                running = false;  // KWin went or restarted: the script went with it
            });
        bus->finishRegistration();
        // From here on, handlers run on the bus's own thread.
        connection->enterEventLoopAsync();
    } catch (const sdbus::Error& e) {
        bus.reset();
        object.reset();
        connection.reset();
        throw CaptureSourceError::displayUnavailable("KDE's window list: no session bus (" + busError(e) + ")", CaptureServer::wayland);
    }
}

// Runs on the bus thread. Anything that is not from KWin's recorded unique name, or that is not a
// JSON array, is dropped without throwing.
void KWinWindows::State::onList(const std::string& sender, const std::string& json) {
    std::lock_guard lk(data);
    if (sender.empty() || sender != kwinOwner) {
        kLog.debug("Window list from %s dropped: not KWin", sender.c_str());
        return;
    }
    // The no-exception parse yields a discarded value on bad JSON, and that value fails the array
    // check.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_array()) {
        kLog.debug("Window list from KWin dropped: not a list");
        return;
    }
    last = std::move(parsed);
    ++lists;
    arrived.notify_all();
}

void KWinWindows::State::load() {
    std::string owner;
    try {
        // The unique name is recorded before the script runs, so the script's very first list
        // already passes the sender check in `onList`.
        bus->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kKWin)).storeResultsTo(owner);
    } catch (const sdbus::Error& e) {
        throw CaptureSourceError::displayUnavailable("KWin is not on the session bus (" + busError(e) + ")", CaptureServer::wayland);
    }
    uint64_t before;
    {
        std::lock_guard lk(data);
        kwinOwner = owner;
        // The snapshot lets the wait below accept only a list sent after this load.
        before = lists;
    }
    // Our unique name goes into the script: only a well-formed one.
    const std::string service = connection->getUniqueName();
    // The name is pasted into a JS string literal, so only the ":N.N" shape is let through.
    if (!std::regex_match(service, std::regex(":[0-9]+\\.[0-9]+")))
        throw CaptureSourceError::connectionLost("KDE's window list: unexpected bus name " + service, CaptureServer::wayland);
    std::string source = kScript;
    replaceAll(source, "@SERVICE@", service);
    replaceAll(source, "@PATH@", kOurPath);
    replaceAll(source, "@INTERFACE@", kOurInterface);

    // Drops any earlier plugin and file before loading a new one.
    unload();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    // Uses XDG_RUNTIME_DIR, then TMPDIR, then /tmp, skipping any that are set but empty. The
    // suffix ".js" is three characters, which is why `mkstemps` gets 3.
    std::string path = std::string(runtime && *runtime ? runtime : tmp && *tmp ? tmp : "/tmp") + "/kavio-kwin-XXXXXX.js";
    int fd = mkstemps(path.data(), 3);  // 0600
    if (fd < 0) throw CaptureSourceError::connectionLost("KDE's window list: cannot write its KWin script at " + path, CaptureServer::wayland);
    bool written = ::write(fd, source.data(), source.size()) == static_cast<ssize_t>(source.size());
    ::close(fd);
    scriptPath = path;
    if (!written) {
        unload();
        throw CaptureSourceError::connectionLost("KDE's window list: cannot write its KWin script at " + path, CaptureServer::wayland);
    }
    // Takes the six characters `mkstemps` filled in before ".js", giving, for example,
    // "kavio-windows-<pid>-a1B2c3".
    pluginName = "kavio-windows-" + std::to_string(getpid()) + "-" + path.substr(path.size() - 9, 6);

    try {
        auto scripting = sdbus::createProxy(*connection, kKWin, "/Scripting");
        int32_t id = -1;
        // A negative id from loadScript means KWin refused the script.
        scripting->callMethod("loadScript").onInterface(kScripting).withArguments(scriptPath, pluginName).storeResultsTo(id);
        if (id < 0) {
            unload();
            throw CaptureSourceError::connectionLost("KWin refused Kavio's window script (loadScript gave " +
                                                     std::to_string(id) + ")", CaptureServer::wayland);
        }
        // KWin 5 puts a loaded script at /<id>, KWin 6 at /Scripting/Script<id>.
        std::optional<sdbus::Error> failed;
        // Tries both object paths and stops at the first `run` that succeeds; `failed` holds the
        // last error.
        for (const std::string& at : {"/" + std::to_string(id), "/Scripting/Script" + std::to_string(id)}) {
            try {
                sdbus::createProxy(*connection, kKWin, at)->callMethod("run").onInterface("org.kde.kwin.Script");
                failed.reset();
                break;
            } catch (const sdbus::Error& e) {
                failed = e;
            }
        }
        // Rethrown so the outer handler unloads and reports it as connectionLost.
        if (failed) throw *failed;
    } catch (const sdbus::Error& e) {
        unload();
        throw CaptureSourceError::connectionLost("KWin did not run Kavio's window script (" + busError(e) + ")", CaptureServer::wayland);
    }

    std::unique_lock lk(data);
    // `running` stays false unless a fresh list arrives within the timeout, so a failed load is
    // retried at the next question.
    if (!arrived.wait_for(lk, timeout, [&] { return lists > before; })) {
        // Released before `unload`'s bus call so that `onList`, which takes `data`, is not held up
        // meanwhile.
        lk.unlock();
        unload();
        throw CaptureSourceError::connectionLost("KWin ran Kavio's window script but sent no window list within " +
                                                 std::to_string(timeout.count()) + " ms", CaptureServer::wayland);
    }
    running = true;
    lk.unlock();
    // KWin has read it by now.
    ::unlink(scriptPath.c_str());
    scriptPath.clear();
}

// Best effort with a one-second timeout: a bus error is only logged. The plugin name and file are
// cleared either way.
void KWinWindows::State::unload() {
    if (!pluginName.empty() && connection) {
        try {
            bool unloaded = false;
            sdbus::createProxy(*connection, kKWin, "/Scripting")
                ->callMethod("unloadScript")
                .onInterface(kScripting)
                .withArguments(pluginName)
                .withTimeout(std::chrono::milliseconds(1000))
                .storeResultsTo(unloaded);
        } catch (const sdbus::Error& e) {
            kLog.debug("Window script not unloaded: %s", busError(e).c_str());
        }
    }
    pluginName.clear();
    if (!scriptPath.empty()) ::unlink(scriptPath.c_str());
    scriptPath.clear();
}

// Nothing touches the bus until the first `windows()`.
KWinWindows::KWinWindows(std::chrono::milliseconds timeout) : state_(std::make_shared<State>()) {
    state_->timeout = timeout;
}

KWinWindows::~KWinWindows() {
    // Holding `calls` keeps a running question from overlapping the unload and the event-loop
    // shutdown.
    std::lock_guard calls(state_->calls);
    state_->unload();
    if (state_->connection) {
        try {
            state_->connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }
}

// Connect, then load if needed, then copy. A throw from either step leaves state such that the
// next call retries it.
nlohmann::json KWinWindows::windows() {
    std::lock_guard calls(state_->calls);
    if (!state_->connection) state_->connect();
    bool running;
    {
        std::lock_guard lk(state_->data);
        running = state_->running;
    }
    if (!running) state_->load();
    // A copy is returned under `data` because the bus thread may replace `last` at any moment.
    std::lock_guard lk(state_->data);
    return state_->last;
}

// Uses its own short-lived connection and checks only that org.kde.KWin has an owner, not that
// scripting works.
bool KWinWindows::offered(std::string* why) {
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool has = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kKWin))
            .withTimeout(std::chrono::milliseconds(1000))
            .storeResultsTo(has);
        if (!has && why) *why = "KWin (org.kde.KWin) is not on the session bus";
        return has;
    } catch (const sdbus::Error& e) {
        if (why) *why = "no session bus to look for KWin on (" + busError(e) + ")";
        return false;
    }
}

}  // namespace kavio::wayland
