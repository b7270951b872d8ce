/*
 * Test helpers that drive a Wayland test desktop through command-line tools. Environment markers
 * decide whether a test runs. Sway is queried through swaymsg and its JSON tree is parsed. Foot
 * terminals read new text from a file they tail, kavio-test-window children get new titles through
 * a pipe, and KWin scripts are loaded over the user D-Bus. Helpers wait for the compositor by
 * polling with pollUntil, and each window or script class ends its child process or script in its
 * destructor.
 */
#include "WaylandTestDesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace kavio::test {

// Returns nullopt only when KAVIO_TEST_WAYLAND is exactly "1" and both SWAYSOCK and
// WAYLAND_DISPLAY are set.
std::optional<std::string> notUnderWaylandDesktop() {
    const char* marker = std::getenv("KAVIO_TEST_WAYLAND");
    if (marker && std::string(marker) == "1" && std::getenv("SWAYSOCK") && std::getenv("WAYLAND_DISPLAY"))
        return std::nullopt;
    return std::string("not inside the Wayland test desktop: run it as scripts/with-test-wayland "
                       "build/tests/wayland_tests (ctest does so)");
}

// Throws on a nonzero exit status, so callers never get the output of a failed command; args is
// appended unescaped, so callers quote criteria themselves.
std::string swaymsg(const std::string& args) {
    auto r = runCommand("swaymsg " + args);
    if (r.status != 0) throw std::runtime_error("swaymsg " + args + ": " + r.err + r.out);
    return r.out;
}

nlohmann::json swayTree() { return nlohmann::json::parse(swaymsg("-t get_tree -r")); }

// done runs once more after the deadline, so a condition that turns true during the last sleep
// still counts; with a zero timeout done runs exactly once.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

namespace {

// Depth-first search through tiled and floating children; a node without a string app_id is still
// searched below.
bool hasAppId(const nlohmann::json& node, const std::string& appId) {
    if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == appId) return true;
    for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key))
            for (const auto& c : node[key])
                if (hasAppId(c, appId)) return true;
    return false;
}

}  // namespace

TerminalWindow::TerminalWindow(std::string appId, std::string title, std::vector<std::string> lines,
                               std::string output)
    : appId_(std::move(appId)) {
    std::string text;
    // The newline is appended as the two characters backslash and n, which the child's printf
    // turns into a line break.
    for (const auto& l : lines) text += l + "\\n";
    const char* tmp = std::getenv("TMPDIR");
    feed_ = std::string(tmp ? tmp : "/tmp") + "/" + appId_ + ".feed";
    // Creates or empties the feed before the child starts, so tail -n0 -F shows only what say and
    // send append later.
    std::ofstream(feed_, std::ios::trunc).flush();
    pid_ = fork();
    if (pid_ == 0) {
        execlp("foot", "foot", ("--app-id=" + appId_).c_str(), ("--title=" + title).c_str(),
               "--font=DejaVu Sans Mono:size=26", "--log-level=error", "sh", "-c",
               ("printf '" + text + "'; exec tail -n0 -F '" + feed_ + "'").c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed.
        _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Waits for the window to appear in the sway tree, because the move command below would
    // otherwise match no window.
    if (!pollUntil([&] { return hasAppId(swayTree(), appId_); }, std::chrono::seconds(15)))
        throw std::runtime_error("foot window " + appId_ + " did not appear");
    swaymsg("-q '[app_id=\"" + appId_ + "\"] move container to output " + output + "'");
    focus();
}

TerminalWindow::~TerminalWindow() {
    if (pid_ > 0) {
        // SIGTERM, then a blocking waitpid to reap the child.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void TerminalWindow::say(const std::string& line) const {
    // Append mode and closing at return flush each line, so the tailing terminal sees it at once.
    std::ofstream out(feed_, std::ios::app);
    out << line << "\n";
}

void TerminalWindow::send(const std::string& bytes) const {
    std::ofstream out(feed_, std::ios::app);
    out << bytes;
}

void TerminalWindow::focus() const { swaymsg("-q '[app_id=\"" + appId_ + "\"] focus'"); }

void TerminalWindow::poke() const {
    swaymsg("-q '[app_id=\"" + appId_ + "\"] border pixel 6'");
    // Holds the wider border briefly so the output changes before reverting to 2 pixels.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    swaymsg("-q '[app_id=\"" + appId_ + "\"] border pixel 2'");
}

// Takes the first line starting with PID=, so "PID=1234" gives 1234; nullopt if busctl fails, no
// such line exists or the number does not parse.
std::optional<pid_t> portalBackendPid() {
    auto r = runCommand("busctl --user --no-pager status org.freedesktop.impl.portal.desktop.wlr");
    if (r.status != 0) return std::nullopt;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PID=", 0) != 0) continue;
        try {
            return static_cast<pid_t>(std::stol(line.substr(4)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Zero when the variable is unset or the log cannot be opened, since getline then stops at once.
size_t chooserCalls() {
    const char* dir = std::getenv("KAVIO_TEST_WAYLAND_DIR");
    if (!dir) return 0;
    std::ifstream in(std::string(dir) + "/chooser.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

std::optional<std::string> notUnderKWinDesktop() {
    const char* marker = std::getenv("KAVIO_TEST_WAYLAND");
    // Wants the marker "kwin" where the sway check wants "1", so at most one of the two checks
    // passes.
    if (marker && std::string(marker) == "kwin" && std::getenv("WAYLAND_DISPLAY")) return std::nullopt;
    return std::string("not inside the Wayland test desktop with KWin: run it as KAVIO_TEST_COMPOSITOR=kwin "
                       "scripts/with-test-wayland build/tests/wayland_tests (ctest does so)");
}

PlainWindow::PlainWindow(std::string appId, std::string title) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of exec'd programs; dup2 gives the child a stdin without the
    // flag, so only stdin survives its exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[0], STDIN_FILENO);
        execl(KAVIO_TEST_WINDOW_PATH, "kavio-test-window", appId.c_str(), title.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

PlainWindow::~PlainWindow() {
    if (input_ >= 0) close(input_);  // end of input: the window closes
    if (pid_ > 0) {
        // Gives the child 3 s to exit after end of input, polling with WNOHANG, then kills and
        // reaps it.
        if (!pollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
}

void PlainWindow::retitle(const std::string& title) const {
    const std::string line = title + "\n";
    // A short write throws.
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot retitle the window");
}

KWinAction::KWinAction(const std::string& title, const std::string& body) {
    static int counter = 0;
    // Process id plus counter keeps script names distinct across actions and across test
    // processes.
    name_ = "kavio-test-action-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp ? tmp : "/tmp") + "/" + name_ + ".js";
    // Dumping a JSON string yields a quoted, escaped literal for the script's comparison; body is
    // inserted verbatim.
    nlohmann::json quoted = title;
    std::ofstream(path_) << "var list = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
                         << "for (var i = 0; i < list.length; ++i) {\n"
                         << "    var w = list[i];\n"
                         << "    if (w.caption === " << quoted.dump() << ") { " << body << " }\n"
                         << "}\n";
    auto r = runCommand("busctl --user call org.kde.KWin /Scripting org.kde.kwin.Scripting loadScript ss '" + path_ +
                        "' " + name_);
    std::istringstream reply(r.out);
    std::string type;
    int id = -1;
    // Reads the reply as a type then an integer, so "i 3" gives id 3 and object path /3; id stays
    // -1 if parsing fails.
    reply >> type >> id;
    if (r.status != 0 || id < 0) throw std::runtime_error("KWin did not load " + path_ + ": " + r.err + r.out);
    r = runCommand("busctl --user call org.kde.KWin /" + std::to_string(id) + " org.kde.kwin.Script run");
    if (r.status != 0) throw std::runtime_error("KWin did not run " + path_ + ": " + r.err);
}

KWinAction::~KWinAction() {
    // Results are ignored, so teardown never throws.
    runCommand("busctl --user call org.kde.KWin /Scripting org.kde.kwin.Scripting unloadScript s " + name_);
    ::unlink(path_.c_str());
}

}  // namespace kavio::test
