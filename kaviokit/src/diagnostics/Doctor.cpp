/*
 * Runs a fixed table of health checks over the recorder's surroundings and reports each one as ok,
 * warn, fail or skip, with a detail and a suggested fix. The checks cover the display and capture
 * source, D-Bus services, power and heat, text recognition and encoders, the history database and
 * its permissions, disk space, retention, the recorder, the capture service, the recognition
 * backlog, browser address reading and the language model. Each probe turns a Context into one or
 * more CheckResults, and probes() lists them with their check names and whether they wait on
 * another process. Doctor::run starts every probe on a detached thread, waits against two
 * deadlines, and gathers the answers in table order; toJson and anyFailed read that list.
 */
#include "kavio/diagnostics/Doctor.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/Migrations.h"
#include "kavio/ai/LanguageModelSettings.h"
#include "kavio/ai/LoopbackEndpoint.h"
#include "kavio/ai/SystemLanguageModel.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/recorder/ScreenCaptureEngine.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/ByteCount.h"
#include "kavio/common/Date.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/Image.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/database/SQLite.h"
#include "kavio/database/Schema.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/protocols/CaptureServiceProtocol.h"
#include "kavio/recorder/RecorderLock.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"
#include "drivers/atspi/AccessibilityBus.h"
#include "drivers/dbus/BusProbe.h"
#include "drivers/ffmpeg/MovieWriter.h"
#include "drivers/sysfs/PowerSupplies.h"
#include "drivers/sysfs/Sysfs.h"
#include "drivers/sysfs/ThermalZones.h"

namespace kavio {
namespace fs = std::filesystem;
using platform::Bus;

// Gives the label used in JSON output; a value outside the enum is reported as "fail".
const char* text(CheckStatus status) {
    switch (status) {
        case CheckStatus::ok: return "ok";
        case CheckStatus::warn: return "warn";
        case CheckStatus::fail: return "fail";
        case CheckStatus::skip: return "skip";
    }
    return "fail";
}

namespace {

// A frame stored this long ago still counts as the recorder working.
constexpr int64_t kStaleFrameSeconds = 10 * 60;
// Fewer days of space left than this at the recent growth is worth a warning.
constexpr double kFewDaysLeft = 7;
// A backlog this long while recording means recognition does not keep up.
constexpr int64_t kLongBacklog = 500;
// How many offenders the privacy check names.
constexpr size_t kOffendersShown = 5;

// Copied into every probe thread. It holds the runtime, which supplies paths, services and
// settings, and the doctor's options, such as the bus timeout.
struct Context {
    Runtime& runtime;
    Doctor::Options options;
};

// An ok result carries no fix.
CheckResult ok(const char* check, std::string detail) { return {check, CheckStatus::ok, std::move(detail), {}}; }
CheckResult warn(const char* check, std::string detail, std::string fix) {
    return {check, CheckStatus::warn, std::move(detail), std::move(fix)};
}
CheckResult fail(const char* check, std::string detail, std::string fix) {
    return {check, CheckStatus::fail, std::move(detail), std::move(fix)};
}
// A skipped check explains itself in the detail, which starts with "not checked: ".
CheckResult notChecked(const char* check, const std::string& why) {
    return {check, CheckStatus::skip, "not checked: " + why, {}};
}

// The single quotes keep spaces in the path intact when the fix text is pasted into a shell.
std::string shellQuoted(const fs::path& p) { return "'" + p.string() + "'"; }

// For example, 90 gives "90 s ago", 600 gives "10 min ago", 7200 gives "2 h ago" and 200000 gives
// "2 days ago". A negative age, from clock skew, shows as "0 s ago".
std::string ago(int64_t seconds) {
    if (seconds < 120) return std::to_string(std::max<int64_t>(0, seconds)) + " s ago";
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min ago";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
    return std::to_string(seconds / 86400) + " days ago";
}

// --- X display --------------------------------------------------------------

// A Wayland session: the compositor, the ScreenCast portal, PipeWire, the
// window metadata source, idle time and the restore tokens, as the source
// found them.
std::vector<CheckResult> waylandChecks(const CaptureSourceDiagnosis& d) {
    std::vector<CheckResult> out;
    // The first row always reports the outputs; one row per finding of the source follows.
    if (!d.connected) {
        out.push_back(fail("Wayland display", "cannot read the outputs of " + d.server + ": " + d.error,
                           "run kavio inside your sway session (SWAYSOCK and WAYLAND_DISPLAY set), or set "
                           "KAVIO_CAPTURE_BACKEND=x11 to record through XWayland"));
    } else if (d.displays.empty()) {
        out.push_back(fail("Wayland display", d.server + " shows no output", "switch an output on"));
    } else {
        std::string outputs;
        for (const auto& m : d.displays)
            outputs += (outputs.empty() ? "" : ", ") + m.name + " " + std::to_string(m.width) + "x" +
                       std::to_string(m.height) + (m.isPrimary ? " main" : "");
        out.push_back(ok("Wayland display", d.server + ": " + std::to_string(d.displays.size()) + " output(s) (" +
                                                outputs + ")"));
    }
    using L = CaptureSourceDiagnosis::Finding::Level;
    for (const auto& f : d.findings) {
        // The warn and ok levels pass through, and any other level becomes fail.
        CheckStatus status = f.level == L::ok ? CheckStatus::ok : f.level == L::warn ? CheckStatus::warn : CheckStatus::fail;
        out.push_back({f.check, status, f.detail, f.fix});
    }
    return out;
}

std::vector<CheckResult> probeDisplay(const Context& c) {
    // The Wayland checks are used only when Wayland is the preferred backend and the session also
    // reports itself as Wayland. Otherwise the X checks below run, and they ask the source for a
    // diagnosis of their own.
    if (preferredCaptureBackend() == "wayland") {
        auto d = c.runtime.captureSource()->diagnose();
        if (d.sessionType == "wayland") return waylandChecks(d);
    }
    const char* display = std::getenv("DISPLAY");
    // Without DISPLAY, the two dependent checks are still listed as not checked, so the report
    // keeps its three X rows.
    if (!display || !*display) {
        const std::string why = "no X display";
        return {fail("X display", "DISPLAY is not set: there is no screen to record",
                     "run kavio from a terminal of your desktop session, or set DISPLAY (for example DISPLAY=:0)"),
                notChecked("X extensions", why), notChecked("window manager", why)};
    }
    auto d = c.runtime.captureSource()->diagnose();
    if (!d.connected) {
        const std::string why = "no X display";
        return {fail("X display", "cannot connect to " + d.server + ": " + d.error,
                     "check that the X server runs and that DISPLAY names it (a Wayland session needs XWayland)"),
                notChecked("X extensions", why), notChecked("window manager", why)};
    }
    std::vector<CheckResult> out;
    if (d.displays.empty()) {
        out.push_back(fail("X display", d.server + " shows no monitor", "switch a monitor on (xrandr --auto)"));
    } else {
        std::string monitors;
        for (const auto& m : d.displays) {
            monitors += (monitors.empty() ? "" : ", ") + m.name + " " + std::to_string(m.width) + "x" +
                        std::to_string(m.height) + (m.isPrimary ? " primary" : "");
        }
        out.push_back(ok("X display", d.server + ": " + std::to_string(d.displays.size()) + " monitor(s) (" +
                                          monitors + ")"));
    }
    // Present extensions are joined with commas. Missing ones are joined with semicolons, and each
    // says what is lost without it.
    std::string present, missing;
    for (const auto& f : d.features) {
        if (f.present) present += (present.empty() ? "" : ", ") + f.name;
        else missing += (missing.empty() ? "" : "; ") + f.name + " missing: " + f.withoutIt;
    }
    if (missing.empty()) out.push_back(ok("X extensions", present));
    else
        out.push_back(warn("X extensions", missing,
                           "use an X server with these extensions (Xorg and Xwayland have them all)"));
    if (d.windowManager) {
        out.push_back(ok("window manager", *d.windowManager + " (EWMH)"));
    } else {
        out.push_back(fail("window manager",
                           "no EWMH window manager: the application in front is unknown, so exclusions and "
                           "private browser windows are not recognised and every picture is kept",
                           "run a window manager that follows EWMH (every common desktop's does)"));
    }
    return out;
}

// --- buses ------------------------------------------------------------------

std::vector<CheckResult> probeSessionBus(const Context& c) {
    // Fails rather than warns, because the capture service and lock signals both need this bus.
    auto a = platform::probeBus(Bus::session, c.options.busTimeout);
    if (!a.reachable)
        return {fail("session bus", "the session bus cannot be reached (" + a.error +
                                        "): the capture service cannot be asked and screen locks are not heard",
                     "run kavio inside your desktop session, where DBUS_SESSION_BUS_ADDRESS is set, or start one "
                     "with dbus-run-session")};
    return {ok("session bus", "reachable")};
}

std::vector<CheckResult> probeScreenLock(const Context& c) {
    std::string error;
    // The names are tried in order and the first one owned wins. An unanswered query skips the
    // check at once instead of trying the next name.
    for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        auto owned = platform::nameHasOwner(Bus::session, name, c.options.busTimeout, &error);
        if (!owned) return {notChecked("screen lock signal", "the session bus cannot be asked (" + error + ")")};
        if (*owned) return {ok("screen lock signal", std::string(name) + " is owned: a locked screen pauses capture")};
    }
    // sway's lock screen announces nothing; the recorder reads it from the compositor.
    if (preferredCaptureBackend() == "wayland" && c.runtime.captureSource()->compositorLocked().has_value())
        return {ok("screen lock signal", "no screen locker on the bus; a lock screen (swaylock) is recognised from "
                                         "sway's window tree and pauses capture")};
    return {warn("screen lock signal",
                 "no screen locker owns org.freedesktop.ScreenSaver or org.gnome.ScreenSaver: a locked screen is "
                 "known only from logind's Lock",
                 "use a screen locker that announces itself on the session bus (GNOME's, KDE's, "
                 "xfce4-screensaver)")};
}

std::vector<CheckResult> probeSystemBus(const Context& c) {
    // Only a warning: without this bus only the sleep, lock and power-saver signals are lost.
    auto a = platform::probeBus(Bus::system, c.options.busTimeout);
    if (!a.reachable)
        return {warn("system bus",
                     "the system bus cannot be reached (" + a.error +
                         "): sleep, logind's lock and the power-saver profile are not heard",
                     "start the system bus (dbus.service), or point DBUS_SYSTEM_BUS_ADDRESS at it")};
    return {ok("system bus", "reachable")};
}

std::vector<CheckResult> probeLoginSession(const Context& c) {
    std::string error;
    // Three steps in turn: whether the system bus can be asked, whether logind runs, and whether
    // it knows a session for this process id.
    auto running = platform::nameHasOwner(Bus::system, "org.freedesktop.login1", c.options.busTimeout, &error);
    if (!running) return {notChecked("login session", "the system bus cannot be asked (" + error + ")")};
    if (!*running)
        return {warn("login session", "logind is not running: sleep and session locks are not heard",
                     "run systemd-logind (or elogind)")};
    auto session = platform::logindSessionOf(::getpid(), c.options.busTimeout, &error);
    if (!session)
        return {warn("login session",
                     "logind knows no session of this process (" + error + "): session locks are not heard",
                     "run kavio from your desktop session rather than over ssh or from a system service")};
    return {ok("login session", "logind session " + *session)};
}

std::vector<CheckResult> probePowerProfiles(const Context& c) {
    std::string error;
    // Same order rule as the screen lock check: the first owned name wins, and a bus that cannot
    // be asked skips the check.
    for (const char* name : {"org.freedesktop.UPower.PowerProfiles", "net.hadess.PowerProfiles"}) {
        auto owned = platform::nameHasOwner(Bus::system, name, c.options.busTimeout, &error);
        if (!owned) return {notChecked("power profiles", "the system bus cannot be asked (" + error + ")")};
        if (*owned) return {ok("power profiles", std::string("power-profiles-daemon answers as ") + name)};
    }
    return {warn("power profiles",
                 "power-profiles-daemon is not running: the power-saver profile is not seen, so capture does not "
                 "slow down in it",
                 "install power-profiles-daemon (nothing to do on a machine that never saves power)")};
}

// --- power and heat ---------------------------------------------------------

std::vector<CheckResult> probePowerSupplies(const Context&) {
    const fs::path root = sysfs::defaultRoot();
    std::error_code ec;
    // The folder is checked before reading, so an unmounted sysfs gives a warning instead of
    // passing as "unknown".
    if (!fs::is_directory(root / "class" / "power_supply", ec))
        return {warn("power supplies", (root / "class" / "power_supply").string() + " cannot be read",
                     "mount sysfs at /sys (or set KAVIO_SYSFS_ROOT)")};
    auto r = platform::readPowerSupplies(root);
    using S = platform::PowerSupplyReading::Source;
    switch (r.source) {
        case S::mains: return {ok("power supplies", "on mains power")};
        case S::battery:
            // The battery level is appended when it is known, for example "on battery, 42%".
            return {ok("power supplies",
                       "on battery" + (r.batteryLevel ? ", " + std::to_string(*r.batteryLevel) + "%" : std::string()))};
        // An unknown source falls through to the mains message below.
        case S::unknown: break;
    }
    return {ok("power supplies", "no battery or adapter listed: taken as mains power")};
}

std::vector<CheckResult> probeThermalZones(const Context&) {
    auto zones = platform::readThermalZones(sysfs::defaultRoot());
    if (zones.empty())
        return {warn("thermal zones",
                     "no thermal zone can be read under " + (sysfs::defaultRoot() / "class" / "thermal").string() +
                         ": capture cannot pause when the machine runs hot",
                     "load the machine's thermal driver (nothing to do in a virtual machine)")};
    // The earlier return for no zones guarantees max_element has a zone to return.
    const auto& hottest = *std::max_element(zones.begin(), zones.end(), [](const auto& a, const auto& b) {
        return a.temperature < b.temperature;
    });
    char t[32];
    // Rounds to whole degrees, so 47.6 prints as "48".
    std::snprintf(t, sizeof t, "%.0f", hottest.temperature);
    return {ok("thermal zones", std::to_string(zones.size()) + " zone(s), hottest " + t + " C (" + hottest.type + ")")};
}

// --- text recognition and video -----------------------------------------------

std::vector<CheckResult> probeTextRecognition(const Context&) {
    const std::string data = std::string(OCREngine::recognitionLanguage) + ".traineddata";
    auto dir = OCREngine::findDataDirectory();
    // The fix differs depending on whether TESSDATA_PREFIX points somewhere wrong or the data was
    // never installed.
    if (!dir) {
        const char* env = std::getenv("TESSDATA_PREFIX");
        if (env && *env)
            return {fail("text recognition",
                         "no " + data + " in TESSDATA_PREFIX (" + env + "): pictures are stored without their text",
                         "point TESSDATA_PREFIX at the folder that holds " + data + ", or unset it")};
        return {fail("text recognition", "Tesseract's " + data + " is not installed: pictures are stored without text",
                     "install it (Debian and Ubuntu: apt install tesseract-ocr-eng)")};
    }
    // Loading the data is what fails on a damaged or mismatched file.
    try {
        // A white 64 x 32 picture; the text it yields is thrown away, and only whether recognition
        // throws matters.
        Image blank(64, 32);
        std::fill(blank.pixels.begin(), blank.pixels.end(), 0xFF);
        OCREngine(*dir).extractText(blank, "doctor", now());
    } catch (const std::exception& e) {
        return {fail("text recognition", "Tesseract cannot use " + (*dir / data).string() + ": " + e.what(),
                     "reinstall the language data (apt install --reinstall tesseract-ocr-eng)")};
    }
    return {ok("text recognition", "Tesseract with " + (*dir / data).string())};
}

std::vector<CheckResult> probeEncoder(const char* check, ffmpeg::Codec codec, bool isDefault) {
    auto problem = ffmpeg::encoderProblem(codec);
    // Any codec other than h264 is reported as libx265.
    const char* name = codec == ffmpeg::Codec::h264 ? "libx264" : "libx265";
    if (!problem) return {ok(check, std::string("FFmpeg's ") + name + " opens with the recorder's settings")};
    std::string fix = std::string("install an FFmpeg built with ") + name + " (Debian: apt install libavcodec-extra)";
    // A broken default codec is a failure because nothing records; a broken HEVC encoder only
    // rules out that codec.
    if (isDefault) return {fail(check, *problem + ": nothing can be recorded", fix)};
    return {warn(check, *problem + ": only --codec h264 records", fix)};
}

// The capture service's stills: a small picture through the same encoder
// and back.
std::vector<CheckResult> probeHeicStills(const Context&) {
    try {
        // A 64 x 64 gradient: the first byte of each pixel grows with x and the second with y, up
        // to 63 * 4 = 252, so it fits in a byte. The third byte is fixed and the fourth is opaque.
        Image picture(64, 64);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                uint8_t* p = picture.row(y) + x * 4;
                p[0] = static_cast<uint8_t>(x * 4);
                p[1] = static_cast<uint8_t>(y * 4);
                p[2] = 128;
                p[3] = 255;
            }
        const std::string data = encodeHEIC(picture, 0.55f);
        const Image back = decodeHEIC(data);
        // The round trip is judged only by the decoded size matching the original.
        if (back.width != picture.width || back.height != picture.height)
            throw std::runtime_error("a 64 x 64 still reads back as " + std::to_string(back.width) + " x " +
                                     std::to_string(back.height));
        return {ok("HEIC stills", "libheif writes and reads HEVC stills (x265, libde265)")};
    } catch (const std::exception& e) {
        return {warn("HEIC stills", std::string(e.what()) + ": the capture service cannot store stills",
                     "install libheif with its HEVC plugins (Debian: apt install libheif1 libx265-199 libde265-0)")};
    }
}

// --- the capture service ----------------------------------------------------

// Whether it runs or the bus would start it. Nothing here starts it: only
// a running service is pinged.
std::vector<CheckResult> probeCaptureService(const Context& c) {
    const std::string name = CaptureServiceProtocol::busName;
    std::string error;
    auto running = platform::nameHasOwner(Bus::session, name, c.options.busTimeout, &error);
    if (!running) return {notChecked("capture service", "the session bus cannot be asked (" + error + ")")};
    // A running owner is pinged. Otherwise the probe asks whether the bus could start the service,
    // without starting it.
    if (*running) {
        if (!platform::pingName(Bus::session, name, c.options.busTimeout, &error))
            return {fail("capture service", "something owns " + name + " on the session bus but does not answer (" +
                                                error + ")",
                         "restart it: systemctl --user restart kavio-capture-service")};
        return {ok("capture service", "kavio-capture-service runs on the session bus as " + name + " and answers")};
    }
    auto activatable = platform::nameActivatable(Bus::session, name, c.options.busTimeout, &error);
    if (!activatable) return {notChecked("capture service", "the session bus cannot be asked (" + error + ")")};
    if (*activatable)
        return {ok("capture service", "not running; the session bus starts it on the first call (kavio service)")};
    return {warn("capture service",
                 "the session bus cannot start " + name + ": kavio service and desktop front ends cannot reach it",
                 "install it: cmake --install build --prefix ~/.local, then systemctl --user daemon-reload")};
}

// --- the history --------------------------------------------------------------

// The history's database opened read-only, or why not. Absent database
// (nothing recorded yet) is neither.
struct HistoryDatabase {
    // Empty when there is no data folder; probeDatabase reads that as HOME missing.
    fs::path path;
    std::unique_ptr<Database> db;
    std::string error;  // set when it exists and cannot be opened
    bool exists = false;
};

// Three outcomes. With no data folder, the path stays empty and error is set. With no file, exists
// is false and there is neither a database nor an error. With a file that fails to open, db is
// null and error holds the reason.
HistoryDatabase openHistory(const Context& c) {
    HistoryDatabase h;
    const auto& dir = c.runtime.options().dataDirectory;
    if (dir.empty()) {
        h.error = "no folder for the history (HOME is not set)";
        return h;
    }
    h.path = dir / "kavio.db";
    std::error_code ec;
    h.exists = fs::exists(h.path, ec);
    if (!h.exists) return h;
    try {
        h.db = std::make_unique<Database>(h.path.string(), OpenMode::readOnly);
        h.db->scalarInt64("SELECT COUNT(*) FROM sqlite_master");  // reads the header: "not a database" shows here
    } catch (const std::exception& e) {
        // Dropped so that callers see either a usable database or an error, never both.
        h.db.reset();
        h.error = e.what();
    }
    return h;
}

// Why a check that reads the history's rows cannot, or nothing.
std::optional<std::string> unreadable(const HistoryDatabase& h) {
    // Also fires when the data folder is unknown, because openHistory sets the error in that case
    // too.
    if (!h.error.empty()) return "the database cannot be read (" + h.error + ")";
    return std::nullopt;
}

std::vector<CheckResult> probeDatabase(const Context& c) {
    auto h = openHistory(c);
    if (h.path.empty())
        return {fail("database", h.error, "set HOME (or KAVIO_HOME to the folder that holds the history)")};
    if (!h.exists) return {ok("database", "none yet at " + h.path.string() + ": made when recording starts")};
    const std::string recover = "stop recording, keep a copy, then rebuild it: sqlite3 " + shellQuoted(h.path) +
                                " .recover | sqlite3 " + shellQuoted(h.path.string() + ".recovered") +
                                " and put the recovered file in its place";
    if (!h.db) return {fail("database", h.path.string() + " cannot be opened: " + h.error, recover)};
    std::vector<std::string> problems;
    try {
        // Stops after five problem lines. A healthy file gives a single "ok" row, which is not
        // listed.
        Statement st(h.db->handle(), "PRAGMA quick_check(5)");
        while (st.step()) {
            auto line = st.columnText(0);
            if (line != "ok") problems.push_back(line);
        }
    } catch (const std::exception& e) {
        problems.push_back(e.what());
    }
    if (!problems.empty()) {
        std::string what;
        for (const auto& p : problems) what += (what.empty() ? "" : "; ") + p;
        return {fail("database", h.path.string() + " is damaged: " + what, recover)};
    }
    std::vector<std::string> recorded;
    try {
        recorded = recordedMigrations(*h.db);
    } catch (const std::exception& e) {
        return {fail("database", "its migrations cannot be read: " + std::string(e.what()), recover)};
    }
    const auto known = DatabaseManager::migrationIdentifiers();
    // Pending counts known migrations not yet recorded; unknown lists recorded ones this build
    // does not know. For example, known {a, b, c} and recorded {a, b, x} give 1 pending and "x"
    // unknown, which makes the result a warning.
    int pending = 0;
    for (const auto& id : known)
        if (std::find(recorded.begin(), recorded.end(), id) == recorded.end()) ++pending;
    std::string unknown;
    for (const auto& id : recorded)
        if (std::find(known.begin(), known.end(), id) == known.end()) unknown += (unknown.empty() ? "" : ", ") + id;
    std::string detail = h.path.string() + ": quick check ok, " + std::to_string(recorded.size()) + " migration(s)";
    if (pending > 0) detail += ", " + std::to_string(pending) + " to apply when it is next opened for writing";
    if (!unknown.empty())
        return {warn("database", detail + "; written by a newer Kavio (" + unknown + ")",
                     "update kavio to the version that wrote this history")};
    return {ok("database", detail)};
}

std::vector<CheckResult> probePrivacy(const Context& c) {
    const auto& dir = c.runtime.options().dataDirectory;
    if (dir.empty()) return {notChecked("history privacy", "no folder for the history (HOME is not set)")};
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {ok("history privacy", "no history yet at " + dir.string())};
    const uid_t me = ::geteuid();
    std::vector<std::string> offenders;
    size_t count = 0, checked = 0;
    // lstat inspects links themselves, not their targets. An entry is an offender when it has any
    // group or other permission bits (ignored for links) or is owned by another user. Every
    // offender is counted, but only the first kOffendersShown are named, each as a path relative
    // to the folder plus its octal mode, for example "kavio.db (0644)".
    auto inspect = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        ++checked;
        const bool isDir = S_ISDIR(st.st_mode);
        const bool open = (st.st_mode & 077) != 0 && !S_ISLNK(st.st_mode);
        if (!open && st.st_uid == me) return;
        ++count;
        if (offenders.size() >= kOffendersShown) return;
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        std::string rel = p == dir ? p.string() : p.lexically_relative(dir).string();
        offenders.push_back(rel + (isDir ? "/" : "") + " (" + mode +
                            (st.st_uid != me ? ", owner " + std::to_string(st.st_uid) : std::string()) + ")");
    };
    inspect(dir);
    // Errors during the walk end it quietly. Folders that cannot be read are skipped, and linked
    // folders are not entered.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        inspect(it->path());
    // The preferences live beside the history only under KAVIO_HOME.
    const auto& prefs = c.runtime.options().preferencesFile;
    // Preferences kept outside the history folder are checked along with their own folder.
    if (!prefs.empty() && prefs.parent_path() != dir && fs::exists(prefs, ec)) {
        inspect(prefs.parent_path());
        inspect(prefs);
    }
    if (count == 0)
        return {ok("history privacy", std::to_string(checked) + " file(s) and folder(s), all private to you")};
    std::string list;
    for (const auto& o : offenders) list += (list.empty() ? "" : ", ") + o;
    // With 8 offenders, five are named, followed by " and 3 more".
    if (count > offenders.size()) list += " and " + std::to_string(count - offenders.size()) + " more";
    return {fail("history privacy", std::to_string(count) + " not private (folders 0700, files 0600, yours): " + list,
                 "chmod -R go-rwx " + shellQuoted(dir) + (prefs.parent_path() != dir ? " " + shellQuoted(prefs.parent_path()) : ""))};
}

// Free bytes on the file system that holds `path` (or its nearest existing parent).
std::optional<uint64_t> freeSpace(fs::path path) {
    struct statvfs sv {};
    while (!path.empty()) {
        if (::statvfs(path.c_str(), &sv) == 0) return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    return std::nullopt;
}

std::vector<CheckResult> probeDiskSpace(const Context& c) {
    const auto& dir = c.runtime.options().dataDirectory;
    if (dir.empty()) return {notChecked("disk space", "no folder for the history (HOME is not set)")};
    auto free = freeSpace(dir);
    if (!free) return {warn("disk space", "the free space under " + dir.string() + " cannot be read", "check the disk")};
    const uint64_t floor = ScreenCaptureEngine::Options{}.minimumFreeSpace;
    const std::string freeText = formatByteCount(static_cast<int64_t>(*free)) + " free under " + dir.string();
    const std::string fix = "free space on that disk, or lower the storage cap (kavio config set storageCap GB) "
                            "and run kavio cleanup";
    // The checks run in order: fail below the floor, warn below twice the floor, ok with no recent
    // growth, ok when the cap binds first, and then a warning or ok based on the days left.
    if (*free < floor)
        return {fail("disk space",
                     freeText + ", below the " + formatByteCount(static_cast<int64_t>(floor)) +
                         " at which capture pauses",
                     fix)};
    // The recent growth: segment bytes of the last week, per day.
    auto h = openHistory(c);
    double perDay = 0;
    int64_t stored = 0;
    if (h.db) {
        try {
            // The rate divides the bytes of the chunks started in the last week by the days since
            // the oldest of them, with at least one day. For example, 7 GB whose oldest chunk is
            // 3.5 days old gives 2 GB/day, and 3 GB all from today gives 3 GB/day.
            const int64_t since = epochSeconds(now()) - 7 * 86400;
            Statement st(h.db->handle(), "SELECT MIN(startTimestamp), SUM(fileSize) FROM video_chunks WHERE startTimestamp >= ?");
            st.bind(1, since);
            if (st.step() && !st.columnIsNull(0)) {
                const double days = std::max(1.0, (epochSeconds(now()) - st.columnInt64(0)) / 86400.0);
                perDay = st.columnIsNull(1) ? 0 : st.columnInt64(1) / days;
            }
            stored = h.db->scalarInt64("SELECT SUM(fileSize) FROM video_chunks").value_or(0);
        } catch (const std::exception&) {
            // The database check tells what is wrong with it.
        }
    }
    if (*free < 2 * floor) return {warn("disk space", freeText + ", close to the floor at which capture pauses", fix)};
    if (perDay <= 0) return {ok("disk space", freeText)};
    // The room counts only space above the pause floor, since capture stops at the floor. Reaching
    // this line guarantees free is at least twice the floor, so the subtraction cannot wrap.
    const uint64_t room = *free - floor;
    const std::string rate = formatByteCount(static_cast<int64_t>(perDay)) + "/day recently";
    // A cap below the room left stops the growth first.
    int64_t cap = 0;
    try {
        cap = c.runtime.cleanupService().settings().capBytes;
    } catch (const std::exception&) {
        // The retention check tells.
    }
    // The cap still has cap minus stored bytes to fill, taken as zero when the cap is already
    // exceeded. If that is less than the room on disk, cleanup stops the growth first. For
    // example, a 50 GB cap with 45 GB stored leaves 5 GB, against 25 GB of room.
    if (cap > 0 && static_cast<uint64_t>(std::max<int64_t>(0, cap - stored)) < room)
        return {ok("disk space", freeText + ", " + rate + "; the storage cap (" + formatByteCount(cap) +
                                     ") is reached before the disk fills")};
    // For example, 25 GB of room at 2 GB/day gives 12.5, reported as "about 12 days"; at 10 GB/day
    // it gives 2.5, which is under the limit and becomes a warning.
    const double daysLeft = room / perDay;
    char days[32];
    std::snprintf(days, sizeof days, "%.1f", daysLeft);
    if (daysLeft < kFewDaysLeft)
        return {warn("disk space", freeText + ": about " + std::string(days) + " days left at " + rate, fix)};
    return {ok("disk space",
               freeText + ", about " + std::to_string(static_cast<int64_t>(daysLeft)) + " days at " + rate)};
}

std::vector<CheckResult> probeRetention(const Context& c) {
    StorageCleanupService::Settings settings;
    try {
        settings = c.runtime.cleanupService().settings();
    } catch (const std::exception& e) {
        return {fail("retention and cap", std::string(e.what()) + ": cleanup deletes nothing until it is mended",
                     "kavio config set retentionPeriod " + std::string(StorageCleanupService::defaultRetentionPeriod) +
                         " (one of " + StorageCleanupService::retentionPeriodNames() + ")")};
    }
    // No retention days means everything is kept; a cap of 0 means no size cap. Usage is measured
    // only when there is a cap to compare it with.
    std::string detail = settings.retentionDays ? "keeps " + std::to_string(*settings.retentionDays) + " days"
                                                : "keeps everything (forever)";
    detail += settings.capBytes > 0 ? ", cap " + formatByteCount(settings.capBytes) : ", no size cap";
    if (settings.capBytes > 0) {
        const auto used = static_cast<int64_t>(c.runtime.storage().calculateStorageUsage());
        detail += ", " + formatByteCount(used) + " used";
        if (used > settings.capBytes)
            return {warn("retention and cap", detail + ": over the cap",
                         "run kavio cleanup (a recorder does it every hour)")};
    }
    // A warning when neither limit is set, because nothing ever deletes.
    if (!settings.retentionDays && settings.capBytes == 0)
        return {warn("retention and cap", detail + ": the history grows until the disk is full",
                     "kavio config set storageCap 50 (GB), or a retentionPeriod other than forever")};
    return {ok("retention and cap", detail)};
}

std::vector<CheckResult> probeRecorder(const Context& c) {
    const auto& dir = c.runtime.options().dataDirectory;
    if (dir.empty()) return {notChecked("recorder", "no folder for the history (HOME is not set)")};
    // No holder means nothing records. A pid is shown only when it is positive.
    auto pid = RecorderLock::holder(dir);
    auto h = openHistory(c);
    std::optional<int64_t> last;
    std::string lastText = "no frame stored yet";
    if (auto why = unreadable(h)) {
        lastText = "the last frame is unknown (" + *why + ")";
    } else if (h.db) {
        try {
            // An empty frames table yields no value, so the "no frame stored yet" text stays. A
            // read error sets its own text and leaves last unset.
            last = h.db->scalarInt64("SELECT MAX(timestamp) FROM frames");
        } catch (const std::exception& e) {
            lastText = std::string("the last frame is unknown (") + e.what() + ")";
        }
        if (last) lastText = "last frame stored " + ago(epochSeconds(now()) - *last);
    }
    const std::string who = pid && *pid > 0 ? "kavio record (pid " + std::to_string(*pid) + ")" : "kavio record";
    if (!pid)
        return {warn("recorder", "nothing records this history; " + lastText,
                     "start kavio record (it runs until Ctrl-C)")};
    // A running recorder whose newest frame is older than kStaleFrameSeconds gets a warning,
    // because it may be paused or stuck.
    if (last && epochSeconds(now()) - *last > kStaleFrameSeconds)
        return {warn("recorder", who + " runs, but " + lastText,
                     "look at its status line: paused (locked, idle, on battery) is fine, otherwise restart it")};
    return {ok("recorder", who + " runs; " + lastText)};
}

std::vector<CheckResult> probeBacklog(const Context& c) {
    auto h = openHistory(c);
    if (auto why = unreadable(h)) return {notChecked("recognition backlog", *why)};
    int64_t waiting = 0;
    if (h.db) {
        try {
            // A history without the backlog table counts as having no backlog.
            if (h.db->tableExists(Schema::Tables::textBacklog))
                waiting = h.db->scalarInt64(std::string("SELECT COUNT(*) FROM ") + Schema::Tables::textBacklog).value_or(0);
        } catch (const std::exception& e) {
            return {notChecked("recognition backlog", std::string("the backlog cannot be read (") + e.what() + ")")};
        }
    }
    const auto& dir = c.runtime.options().dataDirectory;
    const bool recording = RecorderLock::holder(dir).has_value();
    const std::string detail = std::to_string(waiting) + " frame(s) wait for their text";
    // The idle recorder is checked before the length of the backlog, so a long backlog with no
    // recorder gets the "start kavio record" fix.
    if (waiting > 0 && !recording)
        return {warn("recognition backlog", detail + "; they get it when recording resumes",
                     "start kavio record")};
    if (waiting > kLongBacklog)
        return {warn("recognition backlog", detail + ": recognition does not keep up",
                     "record fewer displays (--main-display) or at a longer --interval")};
    return {ok("recognition backlog", detail)};
}

std::vector<CheckResult> probeLanguageModel(const Context& c) {
    auto settings = LanguageModelSettings::read(c.runtime.preferences());
    // Turned-off AI features are ok, and the endpoint is not examined.
    if (!settings.enabled) return {ok("language model", "AI features are switched off (aiEnabled false)")};
    std::string why;
    // The endpoint must parse as an address on this machine before any availability question is
    // asked.
    if (!LoopbackEndpoint::parse(settings.endpoint, &why))
        return {fail("language model",
                     "the endpoint " + settings.endpoint + " is not on this machine (" + why +
                         "): nothing is sent to it and AI features do not work",
                     "kavio config set aiEndpoint http://127.0.0.1:8080 (a model server on this machine)")};
    auto a = SystemLanguageModel(c.runtime.preferences()).availability();
    if (a.isAvailable()) return {ok("language model", a.detail)};
    using R = AIError::UnavailabilityReason;
    switch (*a.unavailableReason) {
        case R::modelNotReady:
            return {warn("language model", a.detail, "wait for the model server to load its model, or set aiModel")};
        case R::unknown:
            return {warn("language model", a.detail + ": AI features do not work, search does",
                         "start a model server on " + settings.endpoint +
                             " (llama-server, Ollama), or kavio config set aiEnabled false")};
        case R::endpointRefused:
            return {fail("language model", a.detail, "kavio config set aiEndpoint http://127.0.0.1:8080")};
        case R::serverOfAnotherUser:
            return {fail("language model", a.detail,
                         "run the model server under your own account, or set aiEndpoint to a server of yours")};
        // A model reported as switched off falls through to ok, like an available one.
        case R::switchedOff: break;
    }
    return {ok("language model", a.detail)};
}

// --- browser addresses ----------------------------------------------------------

// The accessibility switch as `kavio a11y status` reads it, then, when a known
// browser is in front, one read of its window as a capture cycle does it
// (within the reader's own small budget). The address itself is not shown:
// a doctor report is the kind of text people paste into bug reports.
std::vector<CheckResult> probeBrowserAddresses(const Context& c) {
    constexpr const char* check = "browser addresses";
    // Every later step needs the session bus, so without it the check is skipped.
    auto session = platform::probeBus(Bus::session, c.options.busTimeout);
    if (!session.reachable) return {notChecked(check, "the session bus cannot be reached (" + session.error + ")")};
    const std::string withoutThem =
        "Chromium-based windows are not stored (their private state cannot be told) unless kavio config set "
        "unverifiedBrowserWindows store, and no browser window is while domains are excluded";
    auto status = platform::readAccessibilityStatus(c.options.busTimeout);
    if (!status.busAvailable)
        return {warn(check, "the accessibility bus is missing (" + status.error + "): " + withoutThem,
                     "install at-spi2-core (Debian and Ubuntu: apt install at-spi2-core), log in again, then run "
                     "kavio a11y enable and restart your browsers")};
    // isEnabled is empty when the state cannot be read, and false when accessibility is off; these
    // give two different warnings.
    if (!status.isEnabled)
        return {warn(check, "whether accessibility is on cannot be read (" + status.error + "): " + withoutThem,
                     "kavio a11y enable, then restart your browsers")};
    if (!*status.isEnabled)
        return {warn(check, "accessibility is off: " + withoutThem,
                     "kavio a11y enable, then restart Chromium-based browsers (Firefox follows at once)")};

    std::optional<WindowInfo> info;
    try {
        info = WindowInfoExtractor::getFrontmostWindowInfo(*c.runtime.captureSource());
    } catch (const std::exception& e) {
        // The X display check tells what is wrong with the display.
        return {ok(check, std::string("accessibility is on; the window in front cannot be told (") + e.what() + ")")};
    }
    std::optional<BrowserURLExtractor::Browser> browser;
    // A browser is recognised only from the front window's application id; with no id, or an id
    // that is not a known browser, there is nothing to read.
    if (info && info->applicationId) browser = BrowserURLExtractor::browser(*info->applicationId);
    if (!browser) return {ok(check, "accessibility is on; no browser in front to read")};
    const std::string name(BrowserURLExtractor::scriptName(*browser));
    auto page = BrowserURLExtractor::readPage(*info->applicationId, info->processIdentifier, info->windowTitle);
    // The ok needs both the address and the private state to be readable. The message below names
    // whichever part is missing, and adds the reader's own problem text when it has one.
    if (page && page->urlReadable() && page->isPrivate)
        return {ok(check, "accessibility is on; " + name + " in front: its address and private state are readable")};
    std::string missing = page && page->isPrivate ? "its address cannot be read"
                          : page && page->urlReadable() ? "its private state cannot be read"
                                                        : "its address and private state cannot be read";
    if (page && !page->problem.empty()) missing += " (" + page->problem + ")";
    return {warn(check, "accessibility is on; " + name + " in front: " + missing,
                 "restart " + name + " if it started before accessibility was on; kavio frontmost shows what "
                 "capture reads once the page has loaded")};
}

// --- the table ----------------------------------------------------------------

// One row: the checks a probe answers, in the order it answers them. A
// probe that waits on another process gets the short deadline.
struct Probe {
    // The names of the checks this probe answers, also used to fill in failures when it throws or
    // never answers.
    std::vector<const char*> checks;
    // Chooses which deadline applies in Doctor::run.
    bool waitsOnOthers;
    std::function<std::vector<CheckResult>(const Context&)> run;
};

Probe encoder(const char* check, ffmpeg::Codec codec, bool isDefault) {
    // Everything is captured by value; check points at a string literal from the table.
    return {{check}, false, [=](const Context&) { return probeEncoder(check, codec, isDefault); }};
}

// Built once. The order of the table is the order of the report.
const std::vector<Probe>& probes() {
    static const std::vector<Probe> table = {
        {{"X display", "X extensions", "window manager"}, true, probeDisplay},
        {{"session bus"}, true, probeSessionBus},
        {{"screen lock signal"}, true, probeScreenLock},
        {{"system bus"}, true, probeSystemBus},
        {{"login session"}, true, probeLoginSession},
        {{"power profiles"}, true, probePowerProfiles},
        {{"power supplies"}, false, probePowerSupplies},
        {{"thermal zones"}, false, probeThermalZones},
        {{"text recognition"}, false, probeTextRecognition},
        encoder("H.264 encoder", ffmpeg::Codec::h264, true),
        encoder("HEVC encoder", ffmpeg::Codec::hevc, false),
        {{"HEIC stills"}, false, probeHeicStills},
        {{"database"}, false, probeDatabase},
        {{"history privacy"}, false, probePrivacy},
        {{"disk space"}, false, probeDiskSpace},
        {{"retention and cap"}, false, probeRetention},
        {{"recorder"}, false, probeRecorder},
        {{"capture service"}, true, probeCaptureService},
        {{"recognition backlog"}, false, probeBacklog},
        {{"browser addresses"}, true, probeBrowserAddresses},
        {{"language model"}, true, probeLanguageModel},
    };
    return table;
}

// The answers of one probe, filled in by its thread.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::optional<std::vector<CheckResult>>> answers;
};

}  // namespace

Doctor::Doctor(Runtime& runtime) : Doctor(runtime, Options{}) {}
Doctor::Doctor(Runtime& runtime, Options options) : runtime_(runtime), options_(options) {}

std::vector<std::string> Doctor::checkNames() {
    // Takes the names from the table, so the list follows its order.
    std::vector<std::string> names;
    for (const auto& p : probes())
        for (const char* n : p.checks) names.emplace_back(n);
    return names;
}

std::vector<CheckResult> Doctor::run() const {
    const auto& table = probes();
    auto pending = std::make_shared<Pending>();
    pending->answers.resize(table.size());
    const Context context{runtime_, options_};
    for (size_t i = 0; i < table.size(); ++i) {
        // Detached: a probe stuck on a hung server must not hold the answer
        // back; it finishes (or the process ends) on its own.
        std::thread([pending, i, context, &probe = table[i]] {
            std::vector<CheckResult> answer;
            try {
                answer = probe.run(context);
            } catch (const std::exception& e) {
                // A probe that throws reports a failure for each of its checks instead of leaving
                // them without an answer.
                for (const char* n : probe.checks) answer.push_back(fail(n, e.what(), "report this as a bug"));
            }
            std::lock_guard lk(pending->mutex);
            pending->answers[i] = std::move(answer);
            // The answer is stored under the lock and every waiter is woken, so the waits below
            // can check their condition again.
            pending->done.notify_all();
        }).detach();
    }

    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lk(pending->mutex);
    // Reports whether every probe of the given kind has answered.
    auto allOf = [&](bool waitsOnOthers) {
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].waitsOnOthers == waitsOnOthers && !pending->answers[i]) return false;
        return true;
    };
    pending->done.wait_until(lk, start + options_.outsideDeadline, [&] { return allOf(true); });
    // Both deadlines count from the same start, and the second wait continues after the first. For
    // example, with deadlines of 3 s and 10 s, outside probes get up to 3 s and local probes up to
    // 10 s in total. An outside probe that answers during the second wait is still collected,
    // because the results are read under the same lock.
    pending->done.wait_until(lk, start + options_.localDeadline, [&] { return allOf(false); });

    std::vector<CheckResult> results;
    for (size_t i = 0; i < table.size(); ++i) {
        if (pending->answers[i]) {
            for (auto& r : *pending->answers[i]) results.push_back(std::move(r));
            continue;
        }
        // A probe without an answer fails each of its checks and names the deadline that applied.
        // The count is divided by 1000, so 2500 prints as "2.5".
        const auto waited = table[i].waitsOnOthers ? options_.outsideDeadline : options_.localDeadline;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", waited.count() / 1000.0);
        for (const char* n : table[i].checks)
            results.push_back(fail(n, "no answer within " + std::string(seconds) + " s", "see what hangs: the X server, the bus, "
                                                                             "the disk or the model server"));
    }
    return results;
}

bool Doctor::anyFailed(const std::vector<CheckResult>& results) {
    return std::any_of(results.begin(), results.end(), [](const auto& r) { return r.status == CheckStatus::fail; });
}

nlohmann::json Doctor::toJson(const std::vector<CheckResult>& results) {
    // An array with one object per result. fix is an empty string where a check gave none.
    auto list = nlohmann::json::array();
    for (const auto& r : results)
        list.push_back({{"check", r.check}, {"status", text(r.status)}, {"detail", r.detail}, {"fix", r.fix}});
    return list;
}

}  // namespace kavio
