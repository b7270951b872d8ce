// kavio doctor on broken machines, each made real: the real command on a
// history of its own, with the test desktop's X server and bus, or without
// them, or with a server of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestMachine.h"
#include "TestSupport.h"
#include "kavio/diagnostics/Doctor.h"

namespace kavio::test {
namespace {

// Decimal megabytes, so 60 * MB is 60,000,000 bytes.
constexpr uint64_t MB = 1000 * 1000;

// Both DISPLAY and DBUS_SESSION_BUS_ADDRESS must be set and non-empty; every test in this file
// skips otherwise.
bool haveTestDesktop() {
    const char* d = std::getenv("DISPLAY");
    const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return d && *d && b && *b;
}

// A machine for one doctor run: a home with its own history folder and
// preferences, and the environment changes of the broken part.
class Machine {
public:
    // The history goes under "home" in a fresh temp dir, and xdg/runtime is created ahead of time
    // so a case can point XDG_RUNTIME_DIR at a real folder that holds no bus. The second
    // constructor puts the history elsewhere; the temp dir still holds HOME and the XDG folders.
    Machine() : home_(dir_ / "home") { fs::create_directories(dir_ / "xdg" / "runtime"); }
    explicit Machine(const fs::path& home) : home_(home) {}

    const fs::path& home() const { return home_; }
    fs::path database() const { return home_ / "kavio.db"; }
    fs::path scratch() const { return dir_.path(); }

    // NAME=VALUE, or unset when absent.
    void set(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }

    // Builds an env command. Each recorded variable is set in single quotes or removed with -u;
    // env_ is a map, so they come in name order and a later set replaces an earlier one. HOME,
    // KAVIO_HOME and both XDG folders are then pointed into the temp dir, so the run sees none of
    // the user's own files.
    CommandResult kavio(const std::string& args) const {
        std::string cmd = "env";
        for (const auto& [name, value] : env_)
            cmd += value ? " '" + name + "=" + *value + "'" : " -u " + name;
        cmd += " 'HOME=" + dir_.path().string() + "' 'KAVIO_HOME=" + home_.string() + "'";
        cmd += " 'XDG_CONFIG_HOME=" + (dir_ / "xdg").string() + "' 'XDG_DATA_HOME=" + (dir_ / "xdg").string() + "'";
        // KAVIO_CLI_PATH is a string literal pasted between the quotes at compile time.
        return runCommand(cmd + " '" KAVIO_CLI_PATH "' " + args);
    }

    // A file in the history, private as kavio makes its own (the folder
    // 0700, the file 0600), so that only what a case breaks is broken.
    void writePrivate(const std::string& name, const std::string& data) const {
        // The folder is made 0700 before the write and the file 0600 after it, so the privacy
        // check sees them the way kavio leaves its own.
        fs::create_directories(home_);
        ::chmod(home_.c_str(), 0700);
        writeFile(home_ / name, data);
        ::chmod((home_ / name).c_str(), 0600);
    }

    // A history with its database made by kavio itself.
    void makeHistory() const {
        // Uses the same environment as the later doctor run. An ASSERT here returns only from this
        // helper, so callers check HasFatalFailure afterwards.
        auto r = kavio("db init");
        ASSERT_EQ(r.status, 0) << r.err;
    }

private:
    // Declared before home_, so it is built first. The default constructor's home_ is computed
    // from dir_.
    TempDir dir_;
    fs::path home_;
    // Variable name to value; nullopt means the variable is unset for the run.
    std::map<std::string, std::optional<std::string>> env_;
};

// The outcome of one "doctor --json" run: its exit status, its parsed results and its stderr. Each
// result is found by its "check" name.
struct DoctorRun {
    int status = -1;
    nlohmann::json results;
    std::string err;

    // Returns the first result with that check name, or nullptr when the check was not reported.
    const nlohmann::json* find(const std::string& check) const {
        for (const auto& r : results)
            if (r.at("check") == check) return &r;
        return nullptr;
    }
    // A missing check reads "(missing)", so an expectation fails with a readable value instead of
    // throwing from at().
    std::string status_of(const std::string& check) const {
        auto* r = find(check);
        return r ? r->at("status").get<std::string>() : "(missing)";
    }
    std::string detail_of(const std::string& check) const {
        auto* r = find(check);
        return r ? r->at("detail").get<std::string>() : "";
    }
    std::vector<std::string> failed() const {
        std::vector<std::string> names;
        for (const auto& r : results)
            if (r.at("status") == "fail") names.push_back(r.at("check").get<std::string>() + ": " +
                                                          r.at("detail").get<std::string>());
        return names;
    }
};

DoctorRun doctor(const Machine& m) {
    auto r = m.kavio("doctor --json");
    DoctorRun run;
    run.status = r.status;
    run.err = r.err;
    // allow_exceptions is false, so output that is not JSON becomes a discarded value instead of
    // throwing. Callers catch that with is_array().
    run.results = nlohmann::json::parse(r.out, nullptr, false);
    return run;
}

// --- the table of broken machines ------------------------------------------------

struct BrokenMachine {
    // Each row names the check that must react, its status, a substring of its detail and the exit
    // status expected from the whole run.
    const char* name;
    // Breaks the machine; may skip the test when this machine cannot be made here.
    std::function<void(Machine&)> breakIt;
    const char* check;
    const char* status;  // of `check`
    const char* detailHas;
    int exitStatus;
    // Other checks that must read "not checked" because this one failed.
    std::vector<const char*> notChecked = {};
};

// A SQLite file whose pages were overwritten after it was made.
void damage(const fs::path& db) {
    // Fills the database through the sqlite3 command so the file grows past 40000 bytes. The loop
    // below needs the file to reach past byte 24576.
    std::string sql = "CREATE TABLE filler(t TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                      "WHERE i < 3000) INSERT INTO filler SELECT printf('row %d of filler text', i) FROM n;";
    auto r = runCommand("sqlite3 '" + db.string() + "' \"" + sql + "\"");
    ASSERT_EQ(r.status, 0) << r.err;
    auto bytes = readFile(db);
    ASSERT_GT(bytes.size(), 40000u);
    // Page 1 (the header and the schema) stays; the b-tree pages after it do not.
    for (size_t i = 8192; i < 8192 + 16384; ++i) bytes[i] = static_cast<char>(0xA5);
    writeFile(db, bytes);
}

// Each entry breaks one thing through the environment or the history files. The exit status is 1
// when the named check fails and 0 when it only warns, as with the system bus. notChecked lists
// dependent checks that must then report "skip".
std::vector<BrokenMachine> brokenMachines() {
    return {
        {"NoDisplay", [](Machine& m) { m.set("DISPLAY", std::nullopt); }, "X display", "fail", "DISPLAY is not set", 1,
         {"X extensions", "window manager"}},
        {"NoSessionBusAddress",
         [](Machine& m) {
             // Without the variable sd-bus looks in $XDG_RUNTIME_DIR/bus.
             m.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
             // Points the runtime dir at an existing, empty folder, so the fallback path holds no
             // socket.
             m.set("XDG_RUNTIME_DIR", (m.scratch() / "xdg" / "runtime").string());
         },
         "session bus", "fail", "cannot be reached", 1, {"screen lock signal", "browser addresses", "capture service"}},
        {"SessionBusGone",
         [](Machine& m) { m.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m.scratch() / "no-bus").string()); },
         "session bus", "fail", "cannot be reached", 1, {"screen lock signal", "browser addresses", "capture service"}},
        {"NoSystemBus",
         [](Machine& m) { m.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (m.scratch() / "no-bus").string()); },
         "system bus", "warn", "cannot be reached", 0, {"login session", "power profiles"}},
        {"LanguageDataMissing",
         [](Machine& m) {
             // The folder exists but holds no language data, so the check must report the missing
             // file.
             fs::create_directories(m.scratch() / "empty-tessdata");
             m.set("TESSDATA_PREFIX", (m.scratch() / "empty-tessdata").string());
         },
         "text recognition", "fail", "no eng.traineddata in TESSDATA_PREFIX", 1},
        {"LanguageDataDamaged",
         [](Machine& m) {
             // The language file exists but its content is not a model. The expected detail
             // differs from the missing-file case.
             fs::create_directories(m.scratch() / "bad-tessdata");
             writeFile(m.scratch() / "bad-tessdata" / "eng.traineddata", "not a model");
             m.set("TESSDATA_PREFIX", (m.scratch() / "bad-tessdata").string());
         },
         "text recognition", "fail", "cannot use", 1},
        {"DatabaseDamaged",
         [](Machine& m) {
             // kavio makes a real database first, so the file still opens and only its pages are
             // damaged. This is reported as "damaged", unlike the file of 'x' bytes below, which
             // "cannot be opened".
             m.makeHistory();
             damage(m.database());
         },
         "database", "fail", "damaged", 1},
        {"DatabaseNotADatabase",
         [](Machine& m) { m.writePrivate("kavio.db", std::string(8192, 'x')); },
         "database", "fail", "cannot be opened", 1},
        {"HistoryFileReadableByOthers",
         [](Machine& m) {
             // Both folders are private and only the file is 0644, so the detail must name that
             // one file with its mode.
             m.makeHistory();
             fs::create_directories(m.home() / "Captures" / "2026");
             ::chmod((m.home() / "Captures").c_str(), 0700);
             ::chmod((m.home() / "Captures" / "2026").c_str(), 0700);
             writeFile(m.home() / "Captures" / "2026" / "shared.mov", "x");
             ::chmod((m.home() / "Captures" / "2026" / "shared.mov").c_str(), 0644);
         },
         "history privacy", "fail", "Captures/2026/shared.mov (0644)", 1},
        {"LanguageModelNotLoopback",
         [](Machine& m) { m.writePrivate("preferences.json", R"({"aiEndpoint": "http://10.1.2.3:8080"})"); },
         "language model", "fail", "not on this machine", 1},
        {"RetentionUnknown",
         [](Machine& m) { m.writePrivate("preferences.json", R"({"retentionPeriod": "fortnight"})"); },
         "retention and cap", "fail", "fortnight", 1},
    };
}

class DoctorOnBrokenMachine : public ::testing::TestWithParam<BrokenMachine> {};

// Order: skip without the desktop, break the machine, stop if breaking asserted or skipped, then
// run doctor. rfind(x, 0) == 0 is a starts-with test, used for the "not checked: " detail and for
// the failed list.
TEST_P(DoctorOnBrokenMachine, NamesTheBrokenPartAndExits) {
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    const auto& c = GetParam();
    Machine m;
    c.breakIt(m);
    // An ASSERT or GTEST_SKIP inside breakIt returns only from the lambda, so the test must check
    // for it here before running doctor.
    if (HasFatalFailure() || IsSkipped()) return;
    auto run = doctor(m);
    ASSERT_TRUE(run.results.is_array()) << run.err;
    EXPECT_EQ(run.status_of(c.check), c.status) << run.detail_of(c.check);
    EXPECT_NE(run.detail_of(c.check).find(c.detailHas), std::string::npos) << run.detail_of(c.check);
    EXPECT_FALSE(run.find(c.check)->at("fix").get<std::string>().empty());
    EXPECT_EQ(run.status, c.exitStatus) << ::testing::PrintToString(run.failed());
    for (const char* other : c.notChecked) {
        EXPECT_EQ(run.status_of(other), "skip") << other;
        EXPECT_EQ(run.detail_of(other).rfind("not checked: ", 0), 0u) << run.detail_of(other);
    }
    // Only the broken part fails: nothing else reports it a second time.
    for (const auto& f : run.failed()) EXPECT_EQ(f.rfind(std::string(c.check) + ":", 0), 0u) << f;
}

// Each instance is named after its name field, so a failure shows which machine broke.
INSTANTIATE_TEST_SUITE_P(Table, DoctorOnBrokenMachine, ::testing::ValuesIn(brokenMachines()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- machines the table cannot make in place -------------------------------------

TEST(DoctorOnXServer, WithoutAWindowManagerFailsTheWindowManager) {
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    // A private Xvfb has no window manager, so the display check passes and names the display
    // while the window-manager check fails.
    PrivateXServer bare;
    ASSERT_TRUE(bare.started()) << "Xvfb did not start";
    Machine m;
    m.set("DISPLAY", bare.display());
    auto run = doctor(m);
    ASSERT_TRUE(run.results.is_array()) << run.err;
    EXPECT_EQ(run.status_of("X display"), "ok") << run.detail_of("X display");
    EXPECT_NE(run.detail_of("X display").find(bare.display()), std::string::npos);
    EXPECT_EQ(run.status_of("window manager"), "fail");
    EXPECT_NE(run.detail_of("window manager").find("no EWMH window manager"), std::string::npos);
    EXPECT_EQ(run.status, 1);
}

TEST(DoctorOnXServer, AHungServerIsGivenUpOnAndTheRestIsAnswered) {
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    PrivateXServer hung;
    ASSERT_TRUE(hung.started()) << "Xvfb did not start";
    // Stopped, it still accepts the connection and never answers.
    ASSERT_EQ(::kill(hung.pid(), SIGSTOP), 0);
    Machine m;
    m.set("DISPLAY", hung.display());
    // SIGCONT comes right after the run and before any ASSERT can return, so the server is never
    // left stopped.
    auto run = doctor(m);
    ::kill(hung.pid(), SIGCONT);
    ASSERT_TRUE(run.results.is_array()) << run.err;
    // All three X checks must give up with "no answer within". Text recognition still passes,
    // which shows the other checks were answered.
    for (const char* check : {"X display", "X extensions", "window manager"}) {
        EXPECT_EQ(run.status_of(check), "fail") << check;
        EXPECT_NE(run.detail_of(check).find("no answer within"), std::string::npos) << run.detail_of(check);
    }
    EXPECT_EQ(run.status_of("text recognition"), "ok") << run.detail_of("text recognition");
    EXPECT_EQ(run.status, 1);
}

TEST(DoctorOnSmallDisk, ANearlyFullDiskFailsDiskSpace) {
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    // A 160m tmpfs holds the history. With 60 MB free the disk check fails, and with 150 MB free
    // it only warns and the run exits 0. The pause floor therefore lies between those two amounts.
    SmallDisk disk("160m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " << disk.error();
    Machine m(disk.path() / "home");
    m.makeHistory();
    ASSERT_TRUE(disk.leaveFree(60 * MB));
    auto run = doctor(m);
    ASSERT_TRUE(run.results.is_array()) << run.err;
    EXPECT_EQ(run.status_of("disk space"), "fail") << run.detail_of("disk space");
    EXPECT_NE(run.detail_of("disk space").find("at which capture pauses"), std::string::npos);
    EXPECT_EQ(run.status, 1);

    // Above the floor but not far: a warning, and no failure.
    ASSERT_TRUE(disk.leaveFree(150 * MB));
    run = doctor(m);
    EXPECT_EQ(run.status_of("disk space"), "warn") << run.detail_of("disk space");
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.failed());
}

// --- the accessibility switch browsers need -------------------------------------------

// The desktop's accessibility bus (at-spi-bus-launcher on the test desktop's
// session bus), its setting kept in a folder of the test's own so that
// nothing outside the test changes; stopped with its bus when the scope ends.
class AccessibilityBus {
public:
    // Starts the launcher only if it is installed. The child joins its own process group so the
    // destructor can kill everything it spawns. GSETTINGS_BACKEND=keyfile and XDG_CONFIG_HOME
    // under settings_ keep the accessibility setting inside the test. putenv keeps the pointer it
    // is given, hence the strdup copy. _exit(127) stops the child if exec fails.
    AccessibilityBus() {
        if (!fs::exists(kLauncher)) return;
        const std::string config = "XDG_CONFIG_HOME=" + settings_.path().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
            ::putenv(::strdup(config.c_str()));
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execl(kLauncher, kLauncher, "--launch-immediately", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // A negative pid signals the whole process group; waitpid then reaps the launcher.
    ~AccessibilityBus() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copies are forbidden, so only one object owns the process group and kills it.
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;
    bool started() const { return pid_ > 0; }

    // Waits until `kavio a11y status` finds the bus.
    bool waitUntilUp(const Machine& m) const {
        // Polls "a11y status" every 100 ms for up to 20 seconds; a zero exit status means the bus
        // answered.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (m.kavio("a11y status --json").status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    static constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
    TempDir settings_;
    // Stays -1 when the launcher is missing, and fork returns -1 on failure, so started() is false
    // in both cases.
    pid_t pid_ = -1;
};

// startBus and enable pick the machine state. status, detailHas and fixHas are what the "browser
// addresses" check must report; an empty fixHas requires an empty fix.
struct AccessibilityCase {
    const char* name;
    bool startBus;
    bool enable;
    const char* status;
    const char* detailHas;
    std::vector<const char*> fixHas;
};

class DoctorOnBrowserAddresses : public ::testing::TestWithParam<AccessibilityCase> {};

// No browser is in front on the test desktop: what is checked is the switch.
TEST_P(DoctorOnBrowserAddresses, TellsWhetherAccessibilityIsOnAndHowToTurnItOn) {
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    const auto& c = GetParam();
    Machine m;
    m.makeHistory();
    // optional, so the case without a bus never forks a launcher, and the bus is stopped when the
    // test returns.
    std::optional<AccessibilityBus> bus;
    if (c.startBus) {
        bus.emplace();
        if (!bus->started()) GTEST_SKIP() << "at-spi2-core is not installed (scripts/install-deps)";
        ASSERT_TRUE(bus->waitUntilUp(m)) << "the accessibility bus did not come up";
        if (c.enable) {
            // Accessibility is turned on through kavio itself, the same command the fix text
            // suggests.
            ASSERT_EQ(m.kavio("a11y enable").status, 0);
        }
    }
    auto run = doctor(m);
    ASSERT_TRUE(run.results.is_array()) << run.err;
    EXPECT_EQ(run.status_of("browser addresses"), c.status) << run.detail_of("browser addresses");
    EXPECT_NE(run.detail_of("browser addresses").find(c.detailHas), std::string::npos)
        << run.detail_of("browser addresses");
    ASSERT_NE(run.find("browser addresses"), nullptr);
    // An empty fixHas means the fix must be exactly empty, as for a check that is ok.
    const std::string fix = run.find("browser addresses")->at("fix");
    for (const char* part : c.fixHas) {
        EXPECT_NE(fix.find(part), std::string::npos) << fix;
    }
    if (c.fixHas.empty()) {
        EXPECT_EQ(fix, "");
    }
    // Browser addresses are worth a warning, never a failure of the doctor.
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.failed());
}

// The cases go from no bus, to a bus with accessibility off, to accessibility on. Only the last
// needs no fix.
INSTANTIATE_TEST_SUITE_P(
    Switch, DoctorOnBrowserAddresses,
    ::testing::Values(
        AccessibilityCase{"NoAccessibilityBus", false, false, "warn", "accessibility bus is missing",
                          {"at-spi2-core", "kavio a11y enable", "restart"}},
        AccessibilityCase{"AccessibilityOff", true, false, "warn", "accessibility is off",
                          {"kavio a11y enable", "restart"}},
        AccessibilityCase{"AccessibilityOn", true, true, "ok", "accessibility is on", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a healthy desktop ---------------------------------------------------------------

TEST(DoctorOnHealthyDesktop, NothingFailsAndEveryCheckAnswers) {
    // On a working desktop with a fresh history, no check fails and the run exits 0. Each result
    // has exactly four keys. The fix is empty exactly when the status is ok or skip. The check
    // order equals Doctor::checkNames(). The listed checks must be ok, while the rest may warn or
    // skip.
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    Machine m;
    m.makeHistory();
    auto run = doctor(m);
    ASSERT_TRUE(run.results.is_array()) << run.err;
    EXPECT_EQ(run.failed(), std::vector<std::string>{});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> names;
    for (const auto& r : run.results) {
        names.push_back(r.at("check"));
        EXPECT_EQ(r.size(), 4u) << r.dump();
        const std::string status = r.at("status");
        EXPECT_TRUE(status == "ok" || status == "warn" || status == "skip") << r.dump();
        EXPECT_EQ(r.at("fix").get<std::string>().empty(), status == "ok" || status == "skip") << r.dump();
    }
    EXPECT_EQ(names, Doctor::checkNames());
    for (const char* check : {"X display", "X extensions", "window manager", "session bus", "system bus",
                              "text recognition", "H.264 encoder", "HEVC encoder", "HEIC stills", "database",
                              "history privacy", "retention and cap"})
        EXPECT_EQ(run.status_of(check), "ok") << check << ": " << run.detail_of(check);
}

// The text output has one line per check. Pointing TESSDATA_PREFIX at a missing folder makes text
// recognition fail. Its line starts "fail  text recognition" with two spaces, and its fix follows
// "->".
TEST(DoctorOnHealthyDesktop, PrintsOneLinePerCheckWithTheFixOfWhatIsNotOk) {
    if (!haveTestDesktop()) GTEST_SKIP() << "needs the test desktop: run under scripts/with-test-desktop";
    Machine m;
    m.set("TESSDATA_PREFIX", (m.scratch() / "nowhere").string());
    auto r = m.kavio("doctor");
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), Doctor::checkNames().size()) << r.out;
    bool found = false;
    for (const auto& line : lines) {
        if (line.rfind("fail  text recognition", 0) != 0) continue;
        found = true;
        EXPECT_NE(line.find("-> point TESSDATA_PREFIX at"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << r.out;
}

}  // namespace
}  // namespace kavio::test
