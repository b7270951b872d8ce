#pragma once
// The Wayland test desktop of scripts/with-test-wayland, seen from a test:
// whether we run inside it, windows with known text (foot terminals) placed
// on an output, damage on demand, the portal backend's process and how
// often its output chooser was asked, and what a stream delivers.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavio/capture/ScreenCaptureSource.h"

namespace kavio::test {

// Absent inside the desktop; otherwise why the test is skipped.
std::optional<std::string> notUnderWaylandDesktop();
#define REQUIRE_WAYLAND_DESKTOP()                                      \
    do {                                                               \
        if (auto why = notUnderWaylandDesktop()) GTEST_SKIP() << *why; \
    } while (0)

// `swaymsg ARGS` (a shell fragment); its standard output.
std::string swaymsg(const std::string& args);
nlohmann::json swayTree();

// A foot terminal with its own app_id and title showing `lines`, moved to
// `output` and focused. Closed (SIGTERM) when destroyed.
class TerminalWindow {
public:
    TerminalWindow(std::string appId, std::string title, std::vector<std::string> lines, std::string output);
    ~TerminalWindow();
    TerminalWindow(const TerminalWindow&) = delete;
    TerminalWindow& operator=(const TerminalWindow&) = delete;
    pid_t pid() const { return pid_; }
    const std::string& appId() const { return appId_; }
    void focus() const;
    // Changes the window's border and back: the output shows new pixels
    // for a moment (a compositor sends no frame for an unchanged output).
    void poke() const;
    // Prints a line in the terminal (new text on its output).
    void say(const std::string& line) const;
    // Sends bytes to the terminal as they are (escape sequences).
    void send(const std::string& bytes) const;

private:
    std::string appId_;
    std::string feed_;  // a file the terminal follows
    pid_t pid_ = -1;
};

// The process id of the portal's wlroots backend on this desktop's bus.
std::optional<pid_t> portalBackendPid();
// Lines in the chooser's log: how often an output had to be chosen.
size_t chooserCalls();

// --- KDE's compositor (KAVIO_TEST_COMPOSITOR=kwin) ---------------------------

// Absent inside the desktop run with KWin; otherwise why the test is skipped.
std::optional<std::string> notUnderKWinDesktop();

// A plain window (kavio-test-window) with its app_id and title; KWin puts
// it where it likes and focuses it. Closed when destroyed.
class PlainWindow {
public:
    PlainWindow(std::string appId, std::string title);
    ~PlainWindow();
    PlainWindow(const PlainWindow&) = delete;
    PlainWindow& operator=(const PlainWindow&) = delete;
    pid_t pid() const { return pid_; }
    void retitle(const std::string& title) const;

private:
    pid_t pid_ = -1;
    int input_ = -1;  // the window's standard input: a line is a new title
};

// Runs `body` in KWin for the window titled `title` (as `w`) through a
// script of its own, left loaded until the returned object goes (KWin may
// run it a moment later: wait for its effect).
class KWinAction {
public:
    KWinAction(const std::string& title, const std::string& body);
    ~KWinAction();
    KWinAction(const KWinAction&) = delete;
    KWinAction& operator=(const KWinAction&) = delete;

private:
    std::string name_, path_;
};

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Collects what a stream delivers.
class Samples : public StreamOutput, public StreamDelegate {
public:
    void stream(CaptureStream&, const SampleBuffer& s, StreamOutputType) override {
        std::lock_guard lk(mutex_);
        if (s.frameStatus == static_cast<int>(FrameStatus::complete) && s.imageBuffer) frames.push_back(s.imageBuffer);
        else if (s.frameStatus == static_cast<int>(FrameStatus::idle)) ++idle;
        cv_.notify_all();
    }
    void stream(CaptureStream&, const Error& e) override {
        std::lock_guard lk(mutex_);
        stoppedWith = e.what();
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mutex_);
        return cv_.wait_for(lk, timeout, done);
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PixelBufferRef> frames;
    size_t idle = 0;
    std::optional<std::string> stoppedWith;
};

}  // namespace kavio::test
