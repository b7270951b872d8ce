/*
 * Starts real X applications under a private home directory, each showing lines the test supplies,
 * and finds and measures their windows with the xdotool, xwininfo and xprop command-line tools.
 * Each launcher writes the lines to a file (plain text or an HTML page), starts the program as a
 * ProcessGroup kept in apps_, then calls waitForWindow. waitForWindow polls for a visible window
 * with the given title, optionally sizes and moves it, waits for it to draw, and records its
 * frame-inclusive rectangle from outerRect. The constructor prepares the config and Firefox
 * profile directories that the launchers point at.
 */
#include "RealApps.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// Polls `done` every 200 ms until it returns true or `limit` passes, then asks once more, so a
// condition that turns true during the last sleep still counts; a 5 s limit gives about 25 checks
// plus the final one.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// Escapes only <, > and &, which is enough for text placed in the page's title and paragraphs;
// quote characters pass through unchanged.
std::string htmlEscaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

// Splits every line on whitespace, so {"kestrel harbour", "plainview"} gives three words, the ones
// a test later searches for.
std::vector<std::string> wordsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        std::istringstream in(l);
        for (std::string w; in >> w;) out.push_back(w);
    }
    return out;
}

// An integer after `key` in xwininfo's output ("  Absolute upper-left X:  10").
std::optional<int> field(const std::string& text, const std::string& key) {
    // Uses the first occurrence of `key`; stoi skips the spaces after it and stops at the first
    // non-digit, and a missing key or number gives nullopt.
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stoi(text.substr(at + key.size()));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

RealApps::RealApps() {
    // Firefox and the editors are pointed at these directories, so they must exist before any
    // launcher runs.
    fs::create_directories(home_ / ".config");
    fs::create_directories(home_ / "firefox");
    // Firefox reads user.js from its profile on start; these preferences turn off first-run,
    // default-browser and reporting prompts that could cover the page.
    writeFile(home_ / "firefox" / "user.js",
              "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
              "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
              "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
              "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
              "user_pref(\"browser.privatebrowsing.vpnpromourl\", \"\");\n"
              "user_pref(\"browser.tabs.firefox-view\", false);\n");
}

// Clearing in the body destroys every ProcessGroup before the members, home_ included, are
// destroyed.
RealApps::~RealApps() { apps_.clear(); }

bool RealApps::installed(const std::string& program) {
    // `command -v` exits with status 0 only when the shell can find the program.
    return runCommand("command -v " + shellQuoted(program) + " >/dev/null").status == 0;
}

std::optional<CaptureRect> RealApps::outerRect(xcb_window_t window) {
    // xwininfo reports the client window's absolute position and size, without the window
    // manager's frame.
    auto info = runCommand("xwininfo -id " + std::to_string(window));
    if (info.status != 0) return std::nullopt;
    auto x = field(info.out, "Absolute upper-left X:"), y = field(info.out, "Absolute upper-left Y:");
    auto w = field(info.out, "Width:"), h = field(info.out, "Height:");
    // Any of the four fields missing makes the whole rectangle absent.
    if (!x || !y || !w || !h) return std::nullopt;
    CaptureRect r{*x, *y, *w, *h};
    // Left, right, top, bottom of the window manager's frame.
    auto extents = runCommand("xprop -id " + std::to_string(window) + " _NET_FRAME_EXTENTS");
    std::smatch m;
    if (std::regex_search(extents.out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) {
        const int l = std::stoi(m[1]), rr = std::stoi(m[2]), t = std::stoi(m[3]), b = std::stoi(m[4]);
        r = {r.x - l, r.y - t, r.width + l + rr, r.height + t + b};
    }
    return r;
}

bool RealApps::activate(const ShownWindow& w) {
    // After the activation, the window counts as active only once getactivewindow reports its id,
    // checked for up to 5 s.
    if (runCommand("xdotool windowactivate --sync " + std::to_string(w.window)).status != 0) return false;
    return waitFor([&] {
        auto r = runCommand("xdotool getactivewindow");
        return r.status == 0 && std::stoul(r.out) == w.window;
    }, 5s);
}

bool RealApps::move(ShownWindow& w, int x, int y) {
    if (runCommand("xdotool windowmove --sync " + std::to_string(w.window) + " " + std::to_string(x) + " " +
                   std::to_string(y))
            .status != 0)
        return false;
    // outerRect then reads where the window manager actually put the window, which is stored in
    // w.outer and may differ from (x, y).
    std::this_thread::sleep_for(300ms);
    auto r = outerRect(w.window);
    if (!r) return false;
    w.outer = *r;
    return true;
}

std::optional<ShownWindow> RealApps::waitForWindow(const std::string& kind, const std::string& title,
                                                   const std::vector<std::string>& words, const CaptureRect* place) {
    ShownWindow w;
    w.kind = kind;
    w.title = title;
    w.words = words;
    // Polls for up to 60 s; when several windows match, stoul reads only the first id that xdotool
    // prints.
    const bool found = waitFor([&] {
        auto r = runCommand("xdotool search --onlyvisible --name " + shellQuoted(title));
        if (r.status != 0 || r.out.empty()) return false;
        w.window = static_cast<xcb_window_t>(std::stoul(r.out));
        return true;
    }, 60s);
    if (!found) return std::nullopt;
    // Size and move run as one xdotool call whose status is ignored; the measured outer rectangle
    // tells where the window ended up.
    if (place) {
        const std::string id = std::to_string(w.window);
        runCommand("xdotool windowsize --sync " + id + " " + std::to_string(place->width) + " " +
                   std::to_string(place->height) + " windowmove --sync " + id + " " + std::to_string(place->x) +
                   " " + std::to_string(place->y));
    }
    // The application draws its content a moment after it maps.
    std::this_thread::sleep_for(1500ms);
    auto r = outerRect(w.window);
    if (!r) return std::nullopt;
    w.outer = *r;
    return w;
}

std::optional<ShownWindow> RealApps::xterm(const std::string& title, const XtermSpec& spec,
                                           const std::vector<std::string>& lines) {
    // The file is named after the title and printed by `cat` inside the terminal.
    const fs::path text = home_ / (title + ".txt");
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    writeFile(text, body);
    std::vector<std::string> argv = {"xterm", "-T", title, "-fa", spec.font, "-fs", std::to_string(spec.size),
                                     "-geometry",
                                     std::to_string(spec.columns) + "x" + std::to_string(spec.rows) + "+" +
                                         std::to_string(spec.x) + "+" + std::to_string(spec.y)};
    if (spec.background) argv.insert(argv.end(), {"-bg", *spec.background});
    if (spec.foreground) argv.insert(argv.end(), {"-fg", *spec.foreground});
    if (spec.windowClass) argv.insert(argv.end(), {"-class", *spec.windowClass});
    // No cursor block after the text: its shape is no word.
    argv.insert(argv.end(), {"-e", "sh", "-c", "cat " + shellQuoted(text.string()) + "; printf '\\033[?25l'; exec sleep 100000"});
    // HOME points at home_, keeping the application's own settings files out of the user's home.
    apps_.push_back(std::make_unique<ProcessGroup>(argv, std::vector<std::string>{"HOME=" + home_.path().string()}));
    // Gives labels such as "xterm Monospace 12 light" or "xterm Monospace 12 on #1e1e1e".
    std::string kind = "xterm " + spec.font + " " + std::to_string(spec.size) +
                       (spec.background ? " on " + *spec.background : std::string(" light"));
    // No place is passed, since -geometry already set the size and position.
    return waitForWindow(kind, title, wordsOf(lines), nullptr);
}

std::optional<ShownWindow> RealApps::editor(Editor kind, const std::string& name, const CaptureRect& place,
                                            const std::vector<std::string>& lines) {
    const fs::path file = home_ / name;
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    writeFile(file, body);
    // Editor::gtk starts mousepad; every other kind starts featherpad.
    const std::string program = kind == Editor::gtk ? "mousepad" : "featherpad";
    apps_.push_back(std::make_unique<ProcessGroup>(
        std::vector<std::string>{program, file.string()},
        std::vector<std::string>{"HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                 "NO_AT_BRIDGE=1", "QT_ACCESSIBILITY=0"}));
    // The search uses the file name, which the editor is expected to show in its title.
    return waitForWindow(program, name, wordsOf(lines), &place);
}

std::optional<ShownWindow> RealApps::browser(Browser kind, const std::string& title, const CaptureRect& place,
                                             const std::vector<std::string>& lines, bool privateWindow,
                                             bool accessible) {
    const fs::path page = home_ / (title + ".html");
    // The page's <title> is what the browser shows as its window title, which waitForWindow then
    // searches for.
    std::string html = "<!doctype html><html><head><meta charset=utf-8><title>" + htmlEscaped(title) +
                       "</title><style>body{font:20px sans-serif;margin:24px;background:#fff;color:#222}"
                       "</style></head><body>";
    for (const auto& l : lines) html += "<p>" + htmlEscaped(l) + "</p>";
    writeFile(page, html + "</body></html>");
    const std::string url = "file://" + page.string();
    std::vector<std::string> argv, env = {"HOME=" + home_.path().string()};
    if (kind == Browser::chromium) {
        // Chromium gets its place from flags as well; Firefox gets none, so for it only
        // waitForWindow's sizing and moving apply.
        argv = {"chromium",
                "--user-data-dir=" + (home_ / "chromium").string(),
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-gpu",
                "--no-sandbox",
                "--password-store=basic",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--window-position=" + std::to_string(place.x) + "," + std::to_string(place.y),
                "--window-size=" + std::to_string(place.width) + "," + std::to_string(place.height)};
        if (privateWindow) argv.push_back("--incognito");
        if (accessible) env.push_back("ACCESSIBILITY_ENABLED=1");
    } else {
        // This profile directory holds the user.js written by the constructor.
        argv = {"firefox-esr", "--profile", (home_ / "firefox").string()};
        if (privateWindow) argv.push_back("--private-window");
        else argv.push_back("--new-window");
    }
    argv.push_back(url);
    apps_.push_back(std::make_unique<ProcessGroup>(argv, env));
    return waitForWindow(kind == Browser::chromium ? "chromium" : "firefox", title, wordsOf(lines), &place);
}

std::optional<ShownWindow> RealApps::keepassxc(const CaptureRect& place) {
    apps_.push_back(std::make_unique<ProcessGroup>(
        std::vector<std::string>{"keepassxc"},
        std::vector<std::string>{"HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                 "XDG_CACHE_HOME=" + (home_ / ".cache").string()}));
    // The window is found by its title "KeePassXC"; the two words are what the test expects its
    // window to show.
    return waitForWindow("keepassxc", "KeePassXC", {"KeePassXC", "database"}, &place);
}

bool RealApps::wallpapersInstalled() { return fs::exists("/usr/share/desktop-base/homeworld-theme"); }

bool RealApps::setWallpapers(const std::vector<Wallpaper>& papers) {
    // Reads the screen size from xdpyinfo, for example "3840x1080"; a failed command or a missing
    // 'x' gives false.
    auto dims = runCommand("xdpyinfo | awk '/dimensions:/ {print $2}'");
    auto x = dims.out.find('x');
    if (dims.status != 0 || x == std::string::npos) return false;
    const std::string size = dims.out.substr(0, dims.out.find_first_of(" \n"));
    // Builds one ImageMagick command: a dark grey canvas the size of the whole screen.
    std::string cmd = "convert -size " + size + " xc:'#303030'";
    for (const auto& p : papers) {
        const fs::path svg =
            fs::path("/usr/share/desktop-base") / (p.theme + "-theme") / "wallpaper/contents/images/1920x1080.svg";
        // A missing theme makes the call fail before any command runs.
        if (!fs::exists(svg)) return false;
        // Each wallpaper's SVG is rasterised at 96 dpi, resized to exactly its area (the ! ignores
        // the aspect ratio) and composited at the area's offset.
        cmd += " \\( -density 96 " + shellQuoted(svg.string()) + " -resize " + std::to_string(p.area.width) + "x" +
               std::to_string(p.area.height) + "! \\) -geometry +" + std::to_string(p.area.x) + "+" +
               std::to_string(p.area.y) + " -composite";
    }
    const fs::path out = home_ / "root.png";
    if (runCommand(cmd + " " + shellQuoted(out.string())).status != 0) return false;
    // The composed picture is written to root.png and then set as the root window's background.
    return runCommand("display -window root " + shellQuoted(out.string())).status == 0;
}

}  // namespace kavio::test
