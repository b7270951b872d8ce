// The capture service as front ends meet it: started by the bus on the
// first call, every method's reply read back with busctl and gdbus, one
// state for all clients, callers of another user refused, starts and stops
// that cross, a status answered while a start waits, a pause of the system,
// a database that cannot open, kavio without a service, and the service as
// `cmake --install` leaves it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "PacingFixtures.h"
#include "ServiceFixtures.h"
#include "X11TestDesktop.h"
#include "kavio/database/SQLite.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own TempDir home and a ServiceBus created in SetUp, after KAVIO_REQUIRE_X.
// The members are destroyed in reverse order, so home outlives bus, whose destructor stops the
// service that writes into that home.
class ServiceOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        KAVIO_REQUIRE_X();
        bus = std::make_unique<ServiceBus>(home.path());
    }
    TempDir home;
    std::unique_ptr<ServiceBus> bus;
};

}  // namespace

// The test runs from no service at all to one service shared by several clients. The CLI's JSON
// status fixes the defaults: stopped, zero captures and a 2.0 s interval. The description is
// rebuilt from the reported displayCount so it holds on any screen count; for example, 2 displays
// gives "CaptureStatus(stopped, captures: 0, displays: 2)".
TEST_F(ServiceOnTheBus, TheFirstStatusStartsItAndEveryClientSharesOneCaptureState) {
    // servicePid asks the bus daemon who owns the service name, so an empty result means no
    // process holds it before the CLI's call activates it.
    ASSERT_FALSE(bus->servicePid()) << "nothing runs before the first call";
    auto first = bus->kavio("service status --json");
    ASSERT_EQ(first.status, 0) << first.err;
    auto status = nlohmann::json::parse(first.out);
    EXPECT_EQ(status.at("isCapturing"), false);
    EXPECT_EQ(status.at("captureCount"), 0);
    EXPECT_EQ(status.at("captureInterval"), 2.0);
    EXPECT_EQ(status.at("description"), "CaptureStatus(stopped, captures: 0, displays: " +
                                            std::to_string(status.at("displayCount").get<int>()) + ")");
    EXPECT_GE(status.at("displayCount").get<int>(), 1);
    // An idle service has neither captured nor paused, so both optional keys must be left out of
    // the JSON rather than sent empty.
    EXPECT_FALSE(status.contains("lastCaptureTime"));
    EXPECT_FALSE(status.contains("pauseReason"));
    auto pid = bus->servicePid();
    ASSERT_TRUE(pid) << "the bus started the service";
    EXPECT_TRUE(bus->waitForOutput("[ServiceDelegate] Accepted new connection"));

    // Two front ends at once: a start from one is capturing in the other.
    auto a = std::make_unique<ServiceClient>(*bus);
    // a is held in a unique_ptr so it can be destroyed partway through with reset, while b stays
    // connected to the end.
    ServiceClient b(*bus);
    EXPECT_FALSE(b.status().isCapturing);
    // StartCapture replies with a success flag, an error domain, a code and a message. On success
    // the last three are empty or zero.
    auto [started, domain, code, message] = a->startCapture();
    EXPECT_TRUE(started) << message;
    EXPECT_EQ(domain, "");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(message, "");
    EXPECT_TRUE(b.status().isCapturing);
    // Both clients compare equal because there is only one capture state in the service, whatever
    // connection asks.
    EXPECT_EQ(a->status(), b.status());

    // A front end that goes away leaves capture running.
    const size_t invalidated = bus->outputCount("[ServiceDelegate] Connection invalidated");
    a.reset();
    EXPECT_TRUE(bus->waitForOutput("[ServiceDelegate] Connection invalidated", 10s, invalidated + 1));
    EXPECT_TRUE(b.status().isCapturing);
    EXPECT_EQ(bus->servicePid(), pid) << "one service for every client";

    auto text = bus->kavio("service status");
    ASSERT_EQ(text.status, 0) << text.err;
    // For people: the state first, no debug description.
    EXPECT_EQ(text.out.rfind("Capture: capturing\ncapturing: yes\n", 0), 0u) << text.out;
    EXPECT_EQ(text.out.find("CaptureStatus("), std::string::npos) << text.out;
    // Each fragment is searched with its surrounding newlines, so it must stand at the start of
    // its own line. Only the interval's value is fixed; the other values vary.
    for (const char* line : {"\ncaptures: ", "\ninterval: 2.0 s\n", "\ndisplays: ", "\nstorage used: "})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    EXPECT_TRUE(bus->waitForOutput("[CaptureService] Capture started (interval: 2.0s)"));
    EXPECT_TRUE(bus->waitForOutput("[CaptureService] Initialized"));
}

// The test first checks the method signatures the bus introspects, then drives the service through
// a fixed sequence of calls. Each reply depends on the steps before it, so the order of the steps
// is part of the test.
TEST_F(ServiceOnTheBus, EveryMethodRepliesWithItsSignatureDomainAndCode) {
    // The interface as the bus introspects it.
    auto intro = bus->run("gdbus introspect --session --dest com.kavio.CaptureService --object-path "
                          "/com/kavio/CaptureService");
    ASSERT_EQ(intro.status, 0) << intro.err;
    // Fragments are matched one at a time, so StartCapture's four out arguments may be split over
    // several lines of gdbus output.
    for (const char* m : {"StartCapture(out b success,", "out s errorDomain,", "out x errorCode,",
                          "out s errorMessage);", "StopCapture(out b success);", "PauseCapture(out b success);",
                          "ResumeCapture(out b success);", "GetStatus(out a{sv} status);",
                          "SetCaptureInterval(in  d interval,"})
        EXPECT_NE(intro.out.find(m), std::string::npos) << m << "\n" << intro.out;

    // Each step: a method, its arguments, and the reply busctl prints.
    struct Step {
        const char* method;
        const char* arguments;
        const char* reply;  // busctl's plain output
    };
    // The steps run in order against one service. While stopped, stop, pause and resume all fail.
    // Intervals of 0.5, 61 and nan are refused, while 60 and 1 are accepted. The first start
    // succeeds; a second is refused with code 3. Resume fails until a pause, and a second pause
    // fails. Stop succeeds once, then fails.
    const Step steps[] = {
        {"StopCapture", "", "b false"},
        {"PauseCapture", "", "b false"},
        {"ResumeCapture", "", "b false"},
        {"SetCaptureInterval", "d 0.5", "b false"},
        {"SetCaptureInterval", "d 61", "b false"},
        {"SetCaptureInterval", "d nan", "b false"},
        {"SetCaptureInterval", "d 60", "b true"},
        {"SetCaptureInterval", "d 1", "b true"},
        {"StartCapture", "", "bsxs true \"\" 0 \"\""},
        {"StartCapture", "", "bsxs false \"KavioCaptureService.CaptureError\" 3 \"Capture is already in progress.\""},
        {"ResumeCapture", "", "b false"},
        {"PauseCapture", "", "b true"},
        {"PauseCapture", "", "b false"},
        {"ResumeCapture", "", "b true"},
        {"SetCaptureInterval", "d 1.5", "b true"},
        {"StopCapture", "", "b true"},
        {"StopCapture", "", "b false"},
    };
    for (const auto& s : steps) {
        // json is false, so the reply is busctl's plain text. The expected text is compared whole,
        // with busctl's trailing newline added.
        auto r = bus->busctl(s.method, s.arguments, false);
        EXPECT_EQ(r.status, 0) << s.method << ": " << r.err;
        EXPECT_EQ(r.out, std::string(s.reply) + "\n") << s.method << " " << s.arguments;
    }
    // The log lines show the service's own reason for each refused reply. The start line with 1.0s
    // proves the start used the last accepted interval, not 60.
    for (const char* line : {"[CaptureService] Not capturing", "[CaptureService] Cannot pause - not capturing or already paused",
                             "[CaptureService] Cannot resume - not paused", "[CaptureService] Invalid interval: 0.5",
                             "[CaptureService] Invalid interval: 61.0", "[CaptureService] Capture interval set to 60.0s",
                             "[CaptureService] Already capturing", "[CaptureService] Capture paused",
                             "[CaptureService] Capture resumed", "[CaptureService] Capture started (interval: 1.0s)"})
        EXPECT_TRUE(bus->waitForOutput(line)) << line;
    // A user pause tells the pause state first, then the pause.
    const std::string out = bus->serviceOutput();
    // The paused and resumed lines are already known to be present from the loop above. A missing
    // sync line makes find return npos, which is never less than a real position, so the check
    // fails.
    EXPECT_LT(out.find("Pause state synced: isPaused=true, reason=none"), out.find("[CaptureService] Capture paused"));
    EXPECT_LT(out.find("Pause state synced: isPaused=false, reason=none"), out.find("[CaptureService] Capture resumed"));
}

// GetStatus is read through busctl's JSON into a map from each key to its D-Bus type letter and
// value. Idle, paused and stopped snapshots are then compared. An X window is kept open for the
// whole test.
TEST_F(ServiceOnTheBus, StatusTravelsAsTypedKeysWithAbsentValuesLeftOut) {
    XTestClient x;
    x.open({.title = "Status", .width = 200, .height = 150, .color = 0x336699});
    // busctl is called with only the method name, relying on its default json argument.
    // statusEntries can only parse busctl's JSON form.
    auto idle = statusEntries(bus->busctl("GetStatus").out);
    std::map<std::string, std::string> types;
    // Only the type letters are kept, so the comparison checks the exact key set and each key's
    // type at once. The letters are b for boolean, x for 64-bit integer and d for double.
    for (const auto& [k, v] : idle) types[k] = v.first;
    EXPECT_EQ(types, (std::map<std::string, std::string>{{"isCapturing", "b"},
                                                         {"isPaused", "b"},
                                                         {"captureCount", "x"},
                                                         {"captureInterval", "d"},
                                                         {"displayCount", "x"},
                                                         {"storageUsedBytes", "x"}}));
    EXPECT_EQ(idle.at("captureInterval").second, 2.0);

    ServiceClient client(*bus);
    ASSERT_TRUE(client.setCaptureInterval(1));
    ASSERT_TRUE(std::get<0>(client.startCapture()));
    // Waiting for at least one capture guarantees that lastCaptureTime and a non-zero storage size
    // exist in the later snapshots.
    ASSERT_TRUE(eventually([&] { return client.status().captureCount >= 1; }));
    ASSERT_TRUE(client.pauseCapture());
    auto paused = statusEntries(bus->busctl("GetStatus").out);
    EXPECT_EQ(paused.at("isCapturing").second, true);
    EXPECT_EQ(paused.at("isPaused").second, true);
    // A pause requested by a client is reported with the reason "user", typed as a D-Bus string.
    EXPECT_EQ(paused.at("pauseReason"), (std::pair<std::string, nlohmann::json>{"s", "user"}));
    ASSERT_EQ(paused.at("lastCaptureTime").first, "d");
    const double last = paused.at("lastCaptureTime").second.get<double>();
    // lastCaptureTime travels as a double counting seconds since 1970. It must lie within a minute
    // of the test's own clock.
    EXPECT_NEAR(last, secondsSince1970(now()), 60);
    EXPECT_GE(paused.at("captureCount").second.get<int64_t>(), 1);
    EXPECT_EQ(paused.at("captureInterval").second, 1.0);

    // gdbus reads the same dictionary.
    auto g = bus->run("gdbus call --session --dest com.kavio.CaptureService --object-path /com/kavio/CaptureService "
                      "--method com.kavio.CaptureService1.GetStatus");
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_NE(g.out.find("'pauseReason': <'user'>"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("'isPaused': <true>"), std::string::npos) << g.out;
    // gdbus prints the dictionary in GVariant text form. The int64 prefix confirms the count is
    // sent as a 64-bit integer there too.
    EXPECT_NE(g.out.find("'captureCount': <int64 "), std::string::npos) << g.out;

    // Stopped: the count and time stay until the next start, no reason.
    ASSERT_TRUE(client.stopCapture());
    // No capture can happen between the pause and the stop, so lastCaptureTime must equal the
    // paused value exactly. Storage is positive because at least one capture was saved.
    auto stopped = statusEntries(bus->busctl("GetStatus").out);
    EXPECT_EQ(stopped.at("isCapturing").second, false);
    EXPECT_EQ(stopped.at("isPaused").second, false);
    EXPECT_FALSE(stopped.count("pauseReason"));
    EXPECT_EQ(stopped.at("lastCaptureTime").second.get<double>(), last);
    EXPECT_GT(stopped.at("storageUsedBytes").second.get<int64_t>(), 0);
}

// The test runs only as root, so it can call as another uid through setpriv. The bus socket is
// open to every user, so each foreign call reaches the bus and must come back as an AccessDenied
// error. Our own client then confirms that the state is untouched.
TEST_F(ServiceOnTheBus, ACallerOfAnotherUserIsRefusedAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as nobody";
    // The service is started by our own uid first, so the foreign calls meet a running service
    // rather than activating one.
    ASSERT_EQ(bus->kavio("service status").status, 0);  // started by us
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent ";
    for (const char* call : {"StartCapture", "StopCapture", "PauseCapture", "ResumeCapture", "GetStatus",
                             "SetCaptureInterval 5.0"}) {
        // The method is split from its arguments, so "SetCaptureInterval 5.0" becomes the method
        // "SetCaptureInterval" and the args " 5.0". Calls without a space keep args empty.
        std::string method = call;
        std::string args;
        if (auto space = method.find(' '); space != std::string::npos) {
            args = " " + method.substr(space + 1);
            method.resize(space);
        }
        auto r = bus->run(asNobody + "gdbus call --session --dest com.kavio.CaptureService --object-path "
                                     "/com/kavio/CaptureService --method com.kavio.CaptureService1." +
                          method + args);
        EXPECT_NE(r.status, 0) << method << ": " << r.out;
        EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << method << ": " << r.err;
    }
    // The same commands as ourselves: nothing had started, nothing changed.
    ServiceClient own(*bus);
    auto status = own.status();
    EXPECT_FALSE(status.isCapturing);
    // The interval is still the default 2.0 and no start was logged, so neither the refused
    // SetCaptureInterval 5.0 nor the refused StartCapture took effect.
    EXPECT_EQ(status.captureInterval, 2.0);
    EXPECT_EQ(bus->outputCount("[CaptureService] Capture started"), 0u);
}

// Two clients send calls without waiting for each other's replies. The service must serialize them
// into one consistent end state.
TEST_F(ServiceOnTheBus, CrossingStartsAndStopsEndInOneState) {
    ServiceClient a(*bus), b(*bus);
    ASSERT_FALSE(a.status().isCapturing);
    // Replies are added from the clients' event-loop threads while the test thread reads them, so
    // every access takes the mutex.
    struct Replies {
        std::mutex m;
        std::vector<std::pair<std::string, bool>> got;
        void add(const std::string& who, bool v) {
            std::lock_guard lk(m);
            got.push_back({who, v});
        }
        size_t size() {
            std::lock_guard lk(m);
            return got.size();
        }
        int count(const std::string& who, bool v) {
            std::lock_guard lk(m);
            return static_cast<int>(std::count(got.begin(), got.end(), std::pair{who, v}));
        }
    };
    // Two starts at once: exactly one starts, the other is refused.
    Replies starts;
    // Both starts are sent before either reply arrives. The callbacks record only the reply's
    // success flag.
    a.callAsync("StartCapture", [&](bool ok) { starts.add("start", ok); });
    b.callAsync("StartCapture", [&](bool ok) { starts.add("start", ok); });
    ASSERT_TRUE(eventually([&] { return starts.size() == 2; }));
    EXPECT_EQ(starts.count("start", true), 1);
    EXPECT_EQ(starts.count("start", false), 1);
    EXPECT_TRUE(a.status().isCapturing);
    // Only one engine may have started, even though two starts arrived together.
    EXPECT_EQ(bus->outputCount("[ScreenCaptureEngine] Started capture for"), 1u) << "one engine only";
    // The first part is stopped here so the crossing part begins from the stopped state.
    ASSERT_TRUE(a.stopCapture());

    // A stop sent while a start is under way: both carried out, stopped at the end.
    Replies crossing;
    // The stop is sent right after the start from another client. Both succeed, so the service ran
    // the stop after the start finished, and the final state is stopped.
    a.callAsync("StartCapture", [&](bool ok) { crossing.add("start", ok); });
    b.callAsync("StopCapture", [&](bool ok) { crossing.add("stop", ok); });
    ASSERT_TRUE(eventually([&] { return crossing.size() == 2; }));
    EXPECT_EQ(crossing.count("start", true), 1);
    EXPECT_EQ(crossing.count("stop", true), 1);
    auto end = a.status();
    EXPECT_FALSE(end.isCapturing);
    EXPECT_FALSE(end.isPaused);
    // Two stop lines are expected: one from the stop at the end of the first part and one from the
    // crossing stop.
    EXPECT_TRUE(bus->waitForOutput("[ScreenCaptureEngine] Stopped capture", 10s, 2));
}

// An exclusive SQLite transaction blocks the service's opening of the database. The test checks
// that a start waits on that lock while other calls from another client are still answered. It
// also checks that the start completes once the lock is released.
TEST_F(ServiceOnTheBus, AStatusIsAnsweredWhileAStartWaitsForTheDatabase) {
    // Another program holds the database's lock: opening it waits.
    std::optional<Database> holder(std::in_place, (home / "kavio.db").string(), OpenMode::readWrite);
    // With the DELETE journal, BEGIN EXCLUSIVE plus a write takes the exclusive lock at once and
    // holds it until ROLLBACK, shutting out other connections.
    holder->execute("PRAGMA journal_mode = DELETE; BEGIN EXCLUSIVE; CREATE TABLE held (x)");

    ServiceClient a(*bus), b(*bus);
    // -1 means no reply yet. The callback stores 0 or 1 from the reply's success flag.
    std::atomic<int> startReply{-1};
    a.callAsync("StartCapture", [&](bool ok) { startReply = ok; });
    // The start waits for the lock; the bus connection does not.
    const auto status = b.status();
    EXPECT_EQ(startReply, -1) << "the status came after the start";
    EXPECT_FALSE(status.isCapturing);
    EXPECT_EQ(status.captureInterval, 2.0);
    // Even a refused call is answered while the start is blocked.
    EXPECT_FALSE(b.setCaptureInterval(0.5));
    // Still waiting when the first opening gives up (SQLite's 5 s), and
    // still answering.
    ASSERT_TRUE(bus->waitForOutput("[KavioCaptureService] Failed to initialize database: ", 20s));
    EXPECT_FALSE(b.status().isCapturing);
    EXPECT_EQ(startReply, -1);

    holder->execute("ROLLBACK");
    // Rolling back and then destroying the Database releases the lock, so the pending start can
    // open the file and reply true.
    holder.reset();
    ASSERT_TRUE(eventually([&] { return startReply != -1; }, 30s));
    EXPECT_EQ(startReply, 1);
    EXPECT_TRUE(b.status().isCapturing);
}

// A fake screen saver on the private bus emits ActiveChanged. The service pauses with the reason
// "screenLocked" and resumes only when the lock ends. Client pause and resume calls are refused
// while the lock holds the pause.
TEST_F(ServiceOnTheBus, ASystemPauseShowsItsReasonAndOnlyItsEndResumes) {
    XTestClient x;
    x.open({.title = "Locked", .width = 200, .height = 150});
    // The screen saver lives on the service's own bus.
    std::unique_ptr<FakeBusService> saver;
    {
        // ScopedEnv points the session bus address at the private daemon only while the fake
        // service is built, so it connects there.
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus->address());
        saver = std::make_unique<FakeBusService>(std::string("org.freedesktop.ScreenSaver"));
    }
    ServiceClient client(*bus);
    ASSERT_TRUE(std::get<0>(client.startCapture()));
    // Said again until heard: the service subscribes on threads of its own.
    auto lock = [&](bool active) {
        // eventually polls with its default timeout. The lambda returns false if the status never
        // matches, which fails the ASSERT.
        return eventually([&] {
            saver->emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", active);
            return client.status().isPaused == active;
        });
    };
    ASSERT_TRUE(lock(true));
    auto locked = client.status();
    EXPECT_TRUE(locked.isCapturing);
    EXPECT_EQ(locked.pauseReason, "screenLocked");
    EXPECT_TRUE(bus->waitForOutput("[CaptureService] Pause state synced: isPaused=true, reason=screenLocked"));
    EXPECT_TRUE(bus->waitForOutput("[ScreenCaptureEngine] Paused by optimizer (reason: screenLocked)"));

    // The user cannot resume what the lock paused, nor pause it again.
    EXPECT_FALSE(client.resumeCapture());
    EXPECT_TRUE(bus->waitForOutput("[CaptureService] Cannot resume - still paused (reasons: screenLocked)"));
    // Pause is refused too because capture is already paused. The reason stays "screenLocked"
    // rather than turning into "user".
    EXPECT_FALSE(client.pauseCapture());
    EXPECT_EQ(client.status().pauseReason, "screenLocked");

    ASSERT_TRUE(lock(false));
    auto unlocked = client.status();
    EXPECT_TRUE(unlocked.isCapturing);
    // pauseReason is optional in CaptureStatus, and it is empty once no pause remains.
    EXPECT_FALSE(unlocked.pauseReason);
    EXPECT_TRUE(bus->waitForOutput("[CaptureService] Pause state synced: isPaused=false, reason=none"));
    EXPECT_TRUE(bus->waitForOutput("[ScreenCaptureEngine] Resumed by optimizer"));
}

// A directory at the database path makes opening fail. The start is refused with domain
// CaptureError and code 7, with the cause in the message, and the CLI reports the same code. After
// the directory is removed, the same running service starts normally.
TEST_F(ServiceOnTheBus, ADatabaseThatCannotOpenFailsTheStartWithItsReason) {
    // Where the database file should be, a directory.
    fs::create_directories(home / "kavio.db");
    ServiceClient client(*bus);
    auto [started, domain, code, message] = client.startCapture();
    EXPECT_FALSE(started);
    EXPECT_EQ(domain, "KavioCaptureService.CaptureError");
    EXPECT_EQ(code, 7);
    // The message must begin with this text. The underlying error, "not a regular file", is
    // appended after it.
    EXPECT_EQ(message.rfind("Failed to save captured image. The database could not be opened: ", 0), 0u) << message;
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
    EXPECT_FALSE(client.status().isCapturing);
    EXPECT_TRUE(bus->waitForOutput("[KavioCaptureService] Failed to initialize database: "));
    EXPECT_TRUE(bus->waitForOutput("[CaptureService] Failed to start capture: Failed to save captured image."));

    auto cli = bus->kavio("service start --json");
    // The CLI exits 1 on a refused start but still prints its JSON on standard output.
    EXPECT_EQ(cli.status, 1);
    auto j = nlohmann::json::parse(cli.out);
    EXPECT_EQ(j.at("success"), false);
    EXPECT_EQ(j.at("errorCode"), 7);

    // Fixed while the service runs: the next start opens it.
    fs::remove(home / "kavio.db");
    EXPECT_TRUE(std::get<0>(client.startCapture()));
    EXPECT_TRUE(client.status().isCapturing);
}

// The steps run in order against one service. For success, the expected text is looked for in
// standard output. For failure, it is looked for in standard error, or in standard output when
// standard error is empty, as with the --json forms. Any error text must be exactly one line.
TEST_F(ServiceOnTheBus, TheCommandLineDrivesTheServiceAndSaysWhatFailed) {
    struct Step {
        const char* args;
        int status;
        const char* out;  // a part of standard output, or of the one error line
    };
    const Step steps[] = {
        {"service stop", 1, "kavio: capture was not running"},
        {"service interval 0.5", 1, "kavio: the capture service refused the interval 0.5 s"},
        {"service interval 3", 0, "Capture interval set to 3.0 s"},
        {"service start", 0, "Capture started"},
        {"service start", 1, "kavio: Capture is already in progress. (KavioCaptureService.CaptureError 3)"},
        {"service pause --json", 0, "\"success\": true"},
        {"service pause", 1, "kavio: capture is not running, or already paused"},
        {"service status", 0, "paused: yes (user)"},
        {"service resume", 0, "Capture resumed"},
        {"service status --json", 0, "\"captureInterval\": 3.0"},
        {"service stop --json", 0, "\"success\": true"},
        {"service resume", 1, "kavio: capture is not paused"},
    };
    for (const auto& s : steps) {
        auto r = bus->kavio(s.args);
        EXPECT_EQ(r.status, s.status) << s.args << "\n" << r.out << r.err;
        // where is a reference into r, so it stays valid for the rest of this iteration.
        const std::string& where = s.status == 0 ? r.out : (r.err.empty() ? r.out : r.err);
        EXPECT_NE(where.find(s.out), std::string::npos) << s.args << ": " << where;
        if (s.status != 0 && !r.err.empty()) {
            // Exactly one newline means a single error line, not a trace or repeated messages.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// The program run by hand: its help and version without touching any bus
// (none is reachable here, so a service that started would exit 1), and a
// usage error for anything else.
TEST(ServiceProgram, HelpAndVersionPrintAndExit0AndUnknownOptionsExit2) {
    // Each case runs the service binary directly. timeout 20 bounds a run that would otherwise
    // hang.
    struct Case {
        const char* args;
        int status;
        const char* out;
        const char* err;
    };
    // Outputs are compared as prefixes. The "start" case checks only the beginning of its error,
    // so the rest of the line is free.
    const Case cases[] = {
        {"--help", 0, "Usage: kavio-capture-service [--help] [--version]\n", ""},
        {"-h", 0, "Usage: kavio-capture-service [--help] [--version]\n", ""},
        {"--version", 0, "kavio-capture-service 0.1.0\n", ""},
        {"--bogus", 2, "", "kavio-capture-service: '--bogus' is not an option of kavio-capture-service; see "
                           "kavio-capture-service --help\n"},
        {"start", 2, "", "kavio-capture-service: 'start' is not an option"},
    };
    for (const auto& c : cases) {
        // KAVIO_SERVICE_PATH is a string literal, so it joins the neighboring literals at compile
        // time inside the single quotes.
        auto r = runCommand("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus DBUS_STARTER_ADDRESS= timeout 20 '" KAVIO_SERVICE_PATH
                            "' " + std::string(c.args));
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args << ": " << r.out;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << ": " << r.err;
        // A successful run must write nothing at all to standard error.
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.args;
        }
    }
}

// Three commands run under two environments: a bus with no activatable service, and a bus address
// that does not exist. Each run must exit 1 with a single stderr line naming the cause.
TEST(ServiceAbsent, WithoutServiceOrBusTheCommandsSayWhyAndExit1) {
    TempDir home;
    // A bus that knows no capture service.
    ServiceBus none(home.path(), {}, std::nullopt);
    struct Case {
        std::string environment;
        const char* says;
    };
    const Case cases[] = {
        {"DBUS_SESSION_BUS_ADDRESS='" + none.address() + "'", "the capture service is not running and the session bus cannot start it"},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "cannot reach the session bus"},
    };
    for (const auto& c : cases)
        for (const char* args : {"service status", "service start --json", "service interval 5"}) {
            // runCommand is used instead of none.run so the case's own bus address is the only one
            // set. KAVIO_HOME is given explicitly.
            auto r = runCommand(c.environment + " KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
            EXPECT_EQ(r.status, 1) << args << ": " << r.out << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << args << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
}

// kavio doctor's row for the service: running and answering, startable by
// the bus, or out of reach; asking never starts it.
TEST(ServiceDoctor, TellsWhetherTheServiceRunsOrCanBeStartedWithoutStartingIt) {
    KAVIO_REQUIRE_X();
    // Each case builds a fresh home and bus. An activation file is used only when the case is
    // activatable, and a running service is started by a status call first.
    struct Case {
        const char* name;
        bool activatable;
        bool running;
        const char* status;
        const char* detailHas;
    };
    const Case cases[] = {
        {"not installed", false, false, "warn", "the session bus cannot start com.kavio.CaptureService"},
        {"startable", true, false, "ok", "not running; the session bus starts it on the first call"},
        {"running", true, true, "ok", "runs on the session bus as com.kavio.CaptureService and answers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        std::optional<fs::path> activation;
        if (c.activatable) activation = fs::path(KAVIO_ACTIVATION_FILE);
        ServiceBus bus(home.path(), {}, activation);
        if (c.running) {
            ASSERT_EQ(bus.kavio("service status").status, 0);
        }
        auto r = bus.kavio("doctor --json");
        // With exceptions off, bad JSON yields a discarded value that is not an array, so the
        // ASSERT fails and shows the output instead of throwing.
        auto rows = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(rows.is_array()) << r.out << r.err;
        const nlohmann::json* row = nullptr;
        // The row whose check is "capture service" is kept; if several match, the last one wins.
        for (const auto& x : rows)
            if (x.at("check") == "capture service") row = &x;
        ASSERT_TRUE(row) << r.out;
        EXPECT_EQ(row->at("status"), c.status) << row->dump();
        EXPECT_NE(row->at("detail").get<std::string>().find(c.detailHas), std::string::npos) << row->dump();
        // The fix text must be empty exactly when the status is "ok".
        EXPECT_EQ(row->at("fix").get<std::string>().empty(), std::string(c.status) == "ok") << row->dump();
        // Asking the doctor must not activate the service, so a pid exists only in the case that
        // started it.
        EXPECT_EQ(bus.servicePid().has_value(), c.running) << "doctor started the service";
    }
}

// The build is installed into a temporary prefix. The activation file and systemd unit must point
// at the installed binary, and a bus using that activation file must run that very binary.
TEST(ServiceInstall, TheInstalledFilesLetTheBusStartTheInstalledService) {
    KAVIO_REQUIRE_X();
    TempDir prefix;
    auto install = runCommand("cmake --install '" KAVIO_BUILD_DIR "' --prefix '" + prefix.path().string() + "'");
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const fs::path program = prefix / "bin" / "kavio-capture-service";
    const fs::path activation = prefix / "share" / "dbus-1" / "services" / "com.kavio.CaptureService.service";
    const fs::path unit = prefix / "share" / "systemd" / "user" / "kavio-capture-service.service";
    ASSERT_TRUE(fs::exists(program));
    const std::string a = readFile(activation), u = readFile(unit);
    // Each line is matched with its newline so it cannot be a prefix of a longer line. Exec must
    // name the program path under this prefix.
    for (const std::string& line : std::vector<std::string>{"[D-BUS Service]", "Name=com.kavio.CaptureService",
                                                            "Exec=" + program.string(),
                                                            "SystemdService=kavio-capture-service.service"})
        EXPECT_NE(a.find(line + "\n"), std::string::npos) << line << "\n" << a;
    for (const std::string& line :
         std::vector<std::string>{"Type=dbus", "BusName=com.kavio.CaptureService", "ExecStart=" + program.string()})
        EXPECT_NE(u.find(line + "\n"), std::string::npos) << line << "\n" << u;

    // The installed kavio asks; the bus starts the installed service.
    TempDir home;
    // The bus gets the installed activation file, so activation runs the installed binary.
    ServiceBus bus(home.path(), {}, activation);
    auto r = bus.run("'" + (prefix / "bin" / "kavio").string() + "' service status --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).at("isCapturing"), false);
    auto pid = bus.servicePid();
    ASSERT_TRUE(pid);
    // /proc/<pid>/exe names the running executable. Comparing it to the installed path rules out a
    // build-tree binary.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), program);
}

}  // namespace kavio::test
