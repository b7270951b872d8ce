/*
 * Test fixtures for pacing: a fake sysfs tree, helpers that pump the shared main executor, an
 * inotify counter of file reads, a D-Bus service driven from its own thread, X11 helpers, a
 * private dbus-daemon and a child process with captured output. FakeSysfs writes each attribute
 * under root()/class/<class>/<entry> by rename, so a polling monitor never sees a half-written
 * value. While FakeBusService's thread runs, other threads reach its connection only by queuing
 * tasks and blocking until they have run. PrivateBusDaemon keeps a fixed socket address, so kill()
 * then start() brings the bus back where clients look.
 */
#include "PacingFixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sdbus-c++/sdbus-c++.h>

#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"

// The process environment, copied by PrivateBusDaemon::start into the daemon's environment.
extern char** environ;

namespace kavio::test {

namespace {

// Degrees Celsius to the integer millidegrees sysfs thermal files hold, rounded to nearest: 95
// becomes "95000", 36.6 becomes "36600".
std::string milli(double celsius) { return std::to_string(static_cast<long long>(std::llround(celsius * 1000))); }

}  // namespace

// --- FakeSysfs -------------------------------------------------------------

void FakeSysfs::setAttribute(const std::string& cls, const std::string& entry, const std::string& attribute,
                             const std::string& value) {
    // Creates the class and entry directories on first use, so callers need not set up the tree.
    fs::path dir = root() / "class" / cls / entry;
    fs::create_directories(dir);
    // Whole at once, as the kernel's attributes read: a monitor polling
    // meanwhile must not see the file emptied for the write.
    writeFile(dir / (attribute + ".new"), value + "\n");
    fs::rename(dir / (attribute + ".new"), dir / attribute);
}

void FakeSysfs::battery(const std::string& name, const std::string& status, std::optional<std::string> capacity,
                        const std::string& type) {
    // A system battery: type, present, scope System and status; without a capacity the file is
    // removed, modelling a battery that reports no level.
    setAttribute("power_supply", name, "type", type);
    setAttribute("power_supply", name, "present", "1");
    setAttribute("power_supply", name, "scope", "System");
    setAttribute("power_supply", name, "status", status);
    if (capacity) setAttribute("power_supply", name, "capacity", *capacity);
    else fs::remove(root() / "class" / "power_supply" / name / "capacity");
}

void FakeSysfs::peripheralBattery(const std::string& name, int capacity) {
    // Scope Device marks a peripheral's battery; it gets no present attribute.
    setAttribute("power_supply", name, "type", "Battery");
    setAttribute("power_supply", name, "scope", "Device");
    setAttribute("power_supply", name, "status", "Discharging");
    setAttribute("power_supply", name, "capacity", std::to_string(capacity));
}

void FakeSysfs::adapter(const std::string& name, bool online, const std::string& type) {
    setAttribute("power_supply", name, "type", type);
    setAttribute("power_supply", name, "online", online ? "1" : "0");
}

void FakeSysfs::zone(int index, double celsius, const std::vector<std::pair<std::string, double>>& trips,
                     const std::string& type) {
    std::string entry = "thermal_zone" + std::to_string(index);
    setAttribute("thermal", entry, "type", type);
    setAttribute("thermal", entry, "temp", milli(celsius));
    // Trips are numbered in the order given: {{"passive", 90}, {"critical", 105}} writes
    // trip_point_0_type passive and trip_point_0_temp 90000, then trip_point_1_* for the critical
    // trip.
    for (size_t k = 0; k < trips.size(); ++k) {
        setAttribute("thermal", entry, "trip_point_" + std::to_string(k) + "_type", trips[k].first);
        setAttribute("thermal", entry, "trip_point_" + std::to_string(k) + "_temp", milli(trips[k].second));
    }
}

void FakeSysfs::setZoneTemperature(int index, double celsius) {
    // Rewrites only temp; the zone's type and trip points stay as written.
    setAttribute("thermal", "thermal_zone" + std::to_string(index), "temp", milli(celsius));
}

void FakeSysfs::removeAll() {
    // Drops every class directory but keeps root() itself, so the monitors find no supplies and no
    // zones.
    fs::remove_all(root() / "class");
}

// --- main executor ---------------------------------------------------------

MainExecutor& testMainExecutor() {
    // Allocated once and never deleted, so every caller in the process shares one executor that is
    // never destroyed.
    static MainExecutor* executor = new MainExecutor();
    return *executor;
}

// Checks done before each 10 ms slice of executor work, so an already true condition returns at
// once; the deadline is only checked between slices, so a call can run over by one slice.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        testMainExecutor().runFor(std::chrono::milliseconds(10));
    }
    return true;
}

void pumpFor(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) testMainExecutor().runFor(std::chrono::milliseconds(10));
}

// True once a task posted now has run, false on timeout; the flag is held by shared_ptr, so a task
// that runs after a timeout still writes to live memory.
bool mainExecutorDone(std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    testMainExecutor().post([done] { *done = true; });
    return pumpUntil([done] { return done->load(); }, timeout);
}

// A non-blocking inotify watch for IN_CLOSE_NOWRITE: one event per close of a file in the
// directory that was opened without write access; setup failure throws with the errno text.
FileReads::FileReads(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_CLOSE_NOWRITE) < 0)
        throw std::runtime_error("inotify on " + directory.string() + ": " + std::strerror(errno));
}

FileReads::~FileReads() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileReads::waitFor(const std::string& name, int n, std::chrono::milliseconds timeout) {
    // seen lives across pump rounds, so closes are counted from construction on until n are
    // reached; events for other names are consumed and dropped.
    int seen = 0;
    return pumpUntil(
        [&] {
            alignas(inotify_event) char buf[4096];
            ssize_t len;
            // Drains every queued event; the non-blocking read returns -1 once the queue is empty,
            // ending the loop.
            while ((len = ::read(fd_, buf, sizeof buf)) > 0) {
                for (char* p = buf; p < buf + len;) {
                    auto* e = reinterpret_cast<inotify_event*>(p);
                    // Events with len 0 concern the watched directory itself and carry no name.
                    if (e->len && name == e->name) ++seen;
                    p += sizeof(inotify_event) + e->len;
                }
            }
            return seen >= n;
        },
        timeout);
}

bool havePrivateTestBus() {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // True only when both addresses are set, non-empty and identical, as when one private daemon
    // serves both roles.
    return session && system && *session && std::string(session) == system;
}

// --- FakeBusService --------------------------------------------------------

FakeBusService::FakeBusService(std::optional<std::string> wellKnownName) {
    // Connects to whatever the session bus address names; the name is requested before the thread
    // starts, so no handoff is needed yet.
    connection_ = sdbus::createSessionBusConnection();
    if (wellKnownName) {
        connection_->requestName(*wellKnownName);
        wellKnownName_ = *wellKnownName;
    }
    uniqueName_ = connection_->getUniqueName();
    // The eventfd lets other threads wake the bus thread out of poll when they queue a task or
    // stop it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

FakeBusService::~FakeBusService() {
    {
        std::lock_guard lk(mutex_);
        // The thread exits only once the queue is empty, so tasks queued before this still run.
        stopping_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    // Cleared after the join, so the objects go only once the bus thread can no longer touch them,
    // and before any member, the connection included, is destroyed.
    objects_.clear();
}

void FakeBusService::run() {
    for (;;) {
        while (connection_->processPendingRequest()) {
        }
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lk(mutex_);
            // Takes the queue under the lock and runs the tasks outside it, so callers can queue
            // more meanwhile.
            tasks.swap(tasks_);
            if (stopping_ && tasks.empty()) return;
        }
        for (auto& t : tasks) t();
        // After running tasks, loops straight back to process the messages they caused instead of
        // waiting in poll.
        if (!tasks.empty()) continue;
        auto pd = connection_->getEventLoopPollData();
        pollfd fds[2] = {{pd.fd, pd.events, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, 50);
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
}

void FakeBusService::onBusThread(std::function<void()> task) {
    // Runs task on the bus thread and blocks until it finishes, rethrowing its exception here;
    // capturing by reference holds because this frame outlives the task. Calling it from the bus
    // thread itself would wait forever.
    std::promise<void> done;
    auto future = done.get_future();
    {
        std::lock_guard lk(mutex_);
        tasks_.push_back([&] {
            try {
                task();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    future.get();
}

sdbus::IObject& FakeBusService::objectAt(const std::string& path) {
    // Linear search by path; each path gets one object, created on first use, so later calls add
    // to the same object.
    for (auto& [p, o] : objects_)
        if (p == path) return *o;
    objects_.emplace_back(path, sdbus::createObject(*connection_, path));
    return *objects_.back().second;
}

void FakeBusService::emit(const std::string& path, const std::string& interface, const std::string& member,
                          std::optional<bool> argument, const std::string& destination) {
    // An empty destination broadcasts the signal; a set argument adds one boolean, as in
    // ActiveChanged(true).
    onBusThread([&] {
        auto& object = objectAt(path);
        auto signal = object.createSignal(interface, member);
        if (!destination.empty()) signal.setDestination(destination);
        if (argument) signal << *argument;
        object.emitSignal(signal);
    });
}

void FakeBusService::requestName(const std::string& name) {
    // The name is not recorded, so releaseName releases only the one given to the constructor.
    onBusThread([&] { connection_->requestName(name); });
}

void FakeBusService::releaseName() {
    onBusThread([&] {
        if (!wellKnownName_.empty()) connection_->releaseName(wellKnownName_);
    });
}

void FakeBusService::serveLogind(const std::string& sessionId, const std::string& sessionPath) {
    // A minimal logind manager: GetSession answers only for sessionId, the PID and user lookups
    // always fail with logind error names, and PrepareForSleep is declared with one boolean. The
    // handlers copy their values, as they outlive this call.
    onBusThread([&] {
        auto& manager = objectAt("/org/freedesktop/login1");
        const std::string iface = "org.freedesktop.login1.Manager";
        manager.registerMethod("GetSession").onInterface(iface).implementedAs([sessionId, sessionPath](const std::string& id) {
            if (id != sessionId) throw sdbus::Error("org.freedesktop.login1.NoSuchSession", "No session '" + id + "' known");
            return sdbus::ObjectPath(sessionPath);
        });
        manager.registerMethod("GetSessionByPID").onInterface(iface).implementedAs([](uint32_t) -> sdbus::ObjectPath {
            throw sdbus::Error("org.freedesktop.login1.NoSessionForPID", "PID does not belong to any known session");
        });
        manager.registerMethod("GetUser").onInterface(iface).implementedAs([](uint32_t) -> sdbus::ObjectPath {
            throw sdbus::Error("org.freedesktop.login1.NoSuchUser", "No such user");
        });
        manager.registerSignal("PrepareForSleep").onInterface(iface).withParameters<bool>();
        manager.finishRegistration();
    });
}

void FakeBusService::servePowerProfiles(const std::string& interface, const std::string& path,
                                        std::function<std::string()> activeProfile) {
    onBusThread([&] {
        auto& object = objectAt(path);
        // The getter calls activeProfile on every read, on the bus thread, so a test can change
        // the answer between reads.
        object.registerProperty("ActiveProfile").onInterface(interface).withGetter([activeProfile] {
            return activeProfile();
        });
        object.finishRegistration();
    });
}

// --- X input ---------------------------------------------------------------

void sendXTestInput() {
    // A null display name makes xcb use DISPLAY; the loop walks the roots to the screen it names.
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        throw std::runtime_error("cannot connect to the X display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    xcb_window_t root = it.data->root;
    // A relative move of one pixel: motion with the "relative" detail.
    auto cookie = xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, root, 1, 1, 0);
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    // Only whether an error came back is used later, so it is freed at once and the pointer merely
    // tested.
    std::free(error);
    // A round trip, so the server has handled the input before we go on.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    if (error) throw std::runtime_error("XTest input was refused");
}

// --- TestWindow ------------------------------------------------------------

TestWindow::TestWindow(const std::string& instance, const std::string& windowClass, int32_t pid, int width,
                       int height) {
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        throw std::runtime_error("cannot connect to the X display");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    window_ = xcb_generate_id(connection_);
    uint32_t values[] = {it.data->black_pixel};
    // A window at 100,100 of the given size with a black background.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 100, 100, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, XCB_CW_BACK_PIXEL, values);
    // WM_CLASS holds two NUL-terminated strings, instance first: instance "a" and class "B" give
    // the four bytes a, NUL, B, NUL.
    std::string wmClass = instance + '\0' + windowClass + '\0';
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        wmClass.size(), wmClass.data());
    uint32_t cardinal = static_cast<uint32_t>(pid);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &cardinal);
    std::string title = windowClass + " test window";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        title.size(), title.data());
    xcb_map_window(connection_, window_);
    // A round trip, so the server has handled every request above before the constructor returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

TestWindow::~TestWindow() {
    if (!connection_) return;
    xcb_destroy_window(connection_, window_);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_disconnect(connection_);
}

uint32_t TestWindow::atom(const char* name) {
    // only_if_exists is 0, so an unknown name is created; a failed request yields 0.
    auto* r = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

void TestWindow::clientMessage(const char* type, const std::vector<uint32_t>& data) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window_;
    ev.type = atom(type);
    // At most five 32-bit words fit in a client message; extra data is dropped and missing words
    // stay 0.
    for (size_t i = 0; i < data.size() && i < 5; ++i) ev.data.data32[i] = data[i];
    // Sent to the root window with the substructure masks, the form window managers listen to for
    // EWMH requests.
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void TestWindow::setFullScreen(bool on) {
    // 1 = add, 0 = remove; source indication 1 = an application.
    clientMessage("_NET_WM_STATE", {on ? 1u : 0u, atom("_NET_WM_STATE_FULLSCREEN"), 0, 1});
}

void TestWindow::activate() {
    // Source indication 2 (a pager) makes the window manager obey at once.
    clientMessage("_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0});
}

// --- PrivateBusDaemon ------------------------------------------------------

namespace {

PrivateBusDaemon::Options withMatchRuleLimit(int maxMatchRules) {
    PrivateBusDaemon::Options o;
    o.maxMatchRules = maxMatchRules;
    return o;
}

}  // namespace

PrivateBusDaemon::PrivateBusDaemon(int maxMatchRules) : PrivateBusDaemon(withMatchRuleLimit(maxMatchRules)) {}

PrivateBusDaemon::PrivateBusDaemon(Options options) : options_(std::move(options)) {
    std::string limits;
    // The limit is written only when positive, so 0 keeps dbus-daemon's own default.
    if (options_.maxMatchRules > 0)
        limits = "  <limit name=\"max_match_rules_per_connection\">" + std::to_string(options_.maxMatchRules) +
                 "</limit>\n";
    if (options_.openToEveryUser) ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_ / "services");
    // Activation files are copied into the service directory the config names.
    for (const auto& file : options_.activationFiles) fs::copy_file(file, dir_ / "services" / file.filename());
    writeFile(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:tmpdir=/tmp</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <servicedir>" + (dir_ / "services").string() + "</servicedir>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow receive_sender=\"*\"/>\n"
              "  </policy>\n" +
                  limits + "</busconfig>\n");
    // The socket path is fixed per daemon, so a restart after kill() listens where clients already
    // look.
    address_ = "unix:path=" + (dir_ / "bus").string();
    start();
}

PrivateBusDaemon::~PrivateBusDaemon() {
    if (pid_ > 0) kill();
}

void PrivateBusDaemon::kill() {
    // A no-op when nothing runs; waitpid reaps the daemon, and pid_ -1 allows start() again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void PrivateBusDaemon::start() {
    if (pid_ > 0) throw std::logic_error("the private bus daemon runs already");
    // Made before the fork: the child may only call what is safe there.
    std::map<std::string, std::string> env;
    // Copies the current environment into a map, so options can override or drop single variables.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (options_.isSessionAndSystemBus) {
        env["DBUS_SESSION_BUS_ADDRESS"] = address_;
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
        env.erase("DBUS_STARTER_ADDRESS");
    }
    for (const auto& [k, v] : options_.environment) {
        // A value of nullopt removes the variable instead of setting it.
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output = options_.outputFile.empty() ? std::string("/dev/null") : options_.outputFile.string();

    int fds[2];
    // O_CLOEXEC keeps the pipe out of the exec'ed daemon except for the copy at fd 3, since dup2
    // clears that flag on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    const std::string address = "--address=" + address_;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The address is printed on fd 3 once the daemon listens.
        ::dup2(fds[1], 3);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const char* argv[] = {"dbus-daemon", config.c_str(), address.c_str(), "--nofork", "--nosyslog",
                              "--print-address=3", nullptr};
        ::execvpe("dbus-daemon", const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string printed;
    char buf[256];
    pollfd p{fds[0], POLLIN, 0};
    // Reads until a full line arrives, the pipe ends or 10 s pass with no data.
    while (printed.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // The daemon prints its address once it listens; without it, the child is killed and start
    // throws.
    if (printed.find(address_) == std::string::npos) {
        kill();
        throw std::runtime_error("dbus-daemon did not start on " + address_);
    }
}

// --- ChildProcess ----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    // Paths are built before the fork, so the child only opens, duplicates and execs.
    std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // execv searches no PATH, so argv[0] must be a path; it keeps this process's environment,
        // ScopedEnv changes included, and 127 reports a failed exec.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The test binary may have signals blocked in its threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // Kills and reaps only a child that wait() has not yet reaped.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Rereads the whole file on each call, so the text grows as the child prints.
std::string ChildProcess::output() const { return readFile(dir_ / "out"); }
std::string ChildProcess::errors() const { return readFile(dir_ / "err"); }

void ChildProcess::interrupt() { ::kill(pid_, SIGINT); }

// Returns the cached status once reaped; otherwise polls every 20 ms and returns -1 if the child
// still runs at the deadline, so wait(0ms) is a single check.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A signal death maps to 128 plus its number: SIGKILL gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kavio::test

