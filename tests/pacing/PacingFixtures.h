#pragma once
// Fixtures of the pacing tests: sysfs trees given as data, the lines the
// library prints, the main executor driven by the test, and services on the
// private test bus (scripts/with-test-desktop) that own the real names and
// send the real signals.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "PrintedLines.h"
#include "TestSupport.h"
#include "kavio/common/MainExecutor.h"

struct xcb_connection_t;

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace kavio::test {

// A sysfs root with power supplies and thermal zones written as files.
class FakeSysfs {
public:
    const fs::path& root() const { return dir_.path(); }

    // A system battery; `capacity` absent leaves the file out.
    void battery(const std::string& name, const std::string& status, std::optional<std::string> capacity,
                 const std::string& type = "Battery");
    // A battery of a peripheral (scope Device), e.g. a mouse.
    void peripheralBattery(const std::string& name, int capacity);
    void adapter(const std::string& name, bool online, const std::string& type = "Mains");
    void setAttribute(const std::string& cls, const std::string& entry, const std::string& attribute,
                      const std::string& value);

    // Temperatures in degrees Celsius; trips are (type, temperature).
    void zone(int index, double celsius, const std::vector<std::pair<std::string, double>>& trips,
              const std::string& type = "acpitz");
    void setZoneTemperature(int index, double celsius);
    void removeAll();

private:
    TempDir dir_;
};

// Runs the main executor on this thread until `done` holds or `timeout` passes.
// The tests' main executor, which pumpUntil and pumpFor run.
MainExecutor& testMainExecutor();
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs the main executor on this thread for `d`.
void pumpFor(std::chrono::milliseconds d);

// Posts a marker with `owner.afterQueuedWork` (a monitor or the coordinator)
// and runs the main executor until it has run: whatever was queued on that
// context before, and the handler calls it made, are done. What did not
// arrive by then was not going to.
template <class Owner>
bool queuedWorkDone(const Owner& owner, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    owner.afterQueuedWork([done] { *done = true; });
    return pumpUntil([done] { return done->load(); }, timeout);
}
// The same for the main executor: a marker posted after what is queued there.
bool mainExecutorDone(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Counts the reads of the files in one directory that ended (inotify's
// close-without-write), e.g. a poll reading a sysfs attribute: proof that a
// poll ran, where the state it read leaves nothing else to see.
class FileReads {
public:
    explicit FileReads(const fs::path& directory);
    ~FileReads();
    FileReads(const FileReads&) = delete;
    FileReads& operator=(const FileReads&) = delete;
    // Runs the main executor until `n` more reads of `name` have ended.
    bool waitFor(const std::string& name, int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
};

// True when the private bus of scripts/with-test-desktop serves as both the
// session and the system bus: the only place where tests may own the names
// of logind and the screen saver.
bool havePrivateTestBus();
#define REQUIRE_PRIVATE_TEST_BUS()                                                                        \
    do {                                                                                                  \
        if (!::kavio::test::havePrivateTestBus())                                                         \
            GTEST_SKIP() << "needs the private bus of scripts/with-test-desktop (session = system bus)"; \
    } while (0)
#define REQUIRE_DISPLAY()                                                                        \
    do {                                                                                         \
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))                                 \
            GTEST_SKIP() << "needs an X display (run under scripts/with-test-desktop)";           \
    } while (0)

// A program on the private test bus, optionally owning a well-known name.
// All its bus work happens on its own thread.
class FakeBusService {
public:
    explicit FakeBusService(std::optional<std::string> wellKnownName = std::nullopt);
    ~FakeBusService();

    std::string uniqueName() const { return uniqueName_; }
    // Sends a signal with no arguments or one boolean; to everybody, or to
    // one connection when `destination` is given.
    void emit(const std::string& path, const std::string& interface, const std::string& member,
              std::optional<bool> argument = std::nullopt, const std::string& destination = {});
    void releaseName();
    // Takes another well-known name, e.g. one a watcher follows for markers.
    void requestName(const std::string& name);
    // logind's Manager: GetSession(id) answers `sessionPath` for `sessionId`;
    // GetSessionByPID and GetUser fail.
    void serveLogind(const std::string& sessionId, const std::string& sessionPath);
    // power-profiles-daemon's ActiveProfile property.
    void servePowerProfiles(const std::string& interface, const std::string& path,
                            std::function<std::string()> activeProfile);

private:
    void run();
    void onBusThread(std::function<void()> task);
    sdbus::IObject& objectAt(const std::string& path);

    std::unique_ptr<sdbus::IConnection> connection_;
    std::string wellKnownName_;
    std::string uniqueName_;
    std::vector<std::pair<std::string, std::unique_ptr<sdbus::IObject>>> objects_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// Input to the X server through the XTest extension: the pointer moves by a
// pixel, which resets the server's idle time.
void sendXTestInput();

// A top-level window on the test X server with the WM_CLASS and
// _NET_WM_PID an application would set, managed by the window manager.
class TestWindow {
public:
    TestWindow(const std::string& instance, const std::string& windowClass, int32_t pid, int width = 400,
               int height = 300);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    uint32_t id() const { return window_; }
    // Asks the window manager, as a player does (_NET_WM_STATE_FULLSCREEN).
    void setFullScreen(bool on);
    // Asks the window manager to make it the active window (_NET_ACTIVE_WINDOW).
    void activate();

private:
    uint32_t atom(const char* name);
    void clientMessage(const char* type, const std::vector<uint32_t>& data);
    struct xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
    uint32_t root_ = 0;
};

// A dbus-daemon of the test's own (not the shared bus of the test desktop)
// on unix:path=<its dir>/bus, so a test may kill it by its pid and start it
// again on the same address.
class PrivateBusDaemon {
public:
    struct Options {
        // > 0: the match rules one connection may add, as a bus that
        // refuses subscriptions.
        int maxMatchRules = 0;
        // Put in the bus's service directory: the bus starts those programs
        // on the first call to their names.
        std::vector<fs::path> activationFiles;
        // The daemon's (and so its programs') environment: the test's, with
        // these set (or, without a value, removed).
        std::map<std::string, std::optional<std::string>> environment;
        // Programs it starts find it as their session and system bus.
        bool isSessionAndSystemBus = false;
        // Where the daemon and its programs write; empty: nowhere.
        fs::path outputFile;
        // Its socket's directory is open to every user (calls of another uid).
        bool openToEveryUser = false;
    };

    explicit PrivateBusDaemon(int maxMatchRules = 0);
    explicit PrivateBusDaemon(Options options);
    ~PrivateBusDaemon();
    PrivateBusDaemon(const PrivateBusDaemon&) = delete;
    PrivateBusDaemon& operator=(const PrivateBusDaemon&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    // SIGKILL to the daemon's pid, then reaped: every connection breaks at once.
    void kill();
    // A new daemon on the same address; returns once it accepts connections.
    void start();

private:
    Options options_;
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A child process with standard output and error in two files; SIGINT on request.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    std::string output() const;  // standard output
    std::string errors() const;  // standard error
    pid_t pid() const { return pid_; }
    void interrupt();
    // Exit status, or 128 + signal; -1 when it has not ended within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace kavio::test
