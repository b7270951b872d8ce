/*
 * These are the fixtures through which the tests drive the capture service on a private bus
 * daemon. ServiceBus owns that daemon, a home directory and a log file that collects the service's
 * output. It runs command lines with both bus addresses and the home exported, and finds the
 * service's pid through the bus. ServiceClient opens its own sdbus connection with a generated
 * proxy and an event-loop thread, for synchronous calls and for async calls that report a bool.
 * Every wait here polls through eventually. The remaining helpers parse busctl status JSON, list
 * stills through the CLI or the filesystem, and read HEIF facts from heif-info.
 */
#include "ServiceFixtures.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "CaptureService1Proxy.h"
#include "CaptureStatusVariant.h"
#include "kavio/protocols/CaptureServiceProtocol.h"

namespace kavio::test {
namespace {

namespace protocol = CaptureServiceProtocol;

}  // namespace

// Signal 0 only probes whether the process exists. ESRCH means it is gone, while any other error
// counts as present. For a live pid, the state letter follows the last ')' in /proc stat, since
// the command name may itself hold ')'. For example, in "42 (a) b) Z 1", close+2 lands on Z.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie waits for its parent (the daemon) to reap it: gone for us.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// --- ServiceBus -------------------------------------------------------------

namespace {

// Caller-supplied environment entries are applied after the defaults, so they can override
// KAVIO_HOME or the log settings. Without an activation file, the bus cannot start the service.
PrivateBusDaemon::Options busOptions(const fs::path& log, const fs::path& home,
                                     const std::map<std::string, std::string>& environment,
                                     const std::optional<fs::path>& activationFile) {
    PrivateBusDaemon::Options o;
    if (activationFile) o.activationFiles.push_back(*activationFile);
    o.environment["KAVIO_HOME"] = home.string();
    // The service's log, every level, goes with its output.
    o.environment["KAVIO_LOG_STDERR"] = "1";
    o.environment["KAVIO_LOG_LEVEL"] = "debug";
    for (const auto& [k, v] : environment) o.environment[k] = v;
    // run() below exports this daemon's address as both the session and the system bus.
    o.isSessionAndSystemBus = true;
    o.outputFile = log;
    // Every user may reach the socket: a test may call as another uid.
    o.openToEveryUser = true;
    return o;
}

}  // namespace

ServiceBus::ServiceBus(const fs::path& home, const std::map<std::string, std::string>& environment,
                       const std::optional<fs::path>& activationFile)
    : home_(home), daemon_(busOptions(log_ / "service.log", home, environment, activationFile)) {}

// The result of stopService is ignored. The destructor only tries to keep the service from
// outliving the fixture.
ServiceBus::~ServiceBus() { stopService(); }

std::string ServiceBus::serviceOutput() const { return readFile(log_ / "service.log"); }

size_t ServiceBus::outputCount(const std::string& text) const {
    const std::string out = serviceOutput();
    size_t n = 0;
    // Searching resumes after the end of each match, so overlapping matches count once. For
    // example, "aa" in "aaaa" counts 2.
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

bool ServiceBus::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t times) const {
    return eventually([&] { return outputCount(text) >= times; }, timeout);
}

// The daemon is asked for the pid of the connection that owns the service name. busctl fails when
// nobody owns it, which gives nullopt.
std::optional<pid_t> ServiceBus::servicePid() const {
    auto r = run("busctl --address=" + shellQuoted(address()) +
                 " call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus GetConnectionUnixProcessID s " +
                 protocol::busName);
    if (r.status != 0) return std::nullopt;
    // "u 1234"
    auto space = r.out.find(' ');
    if (space == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(r.out.substr(space + 1)));
}

bool ServiceBus::stopService(std::chrono::milliseconds timeout) {
    auto pid = servicePid();
    // With no owner there is nothing to stop, which counts as success.
    if (!pid) return true;
    ::kill(*pid, SIGTERM);
    // After SIGTERM, this polls until the pid is gone or only a zombie is left.
    return eventually([&] { return processGone(*pid); }, timeout);
}

CommandResult ServiceBus::run(const std::string& commandLine) const {
    // The environment assignments prefix the command, so they apply to that command alone and
    // never to the test process.
    return runCommand("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(address()) + " DBUS_SYSTEM_BUS_ADDRESS=" + shellQuoted(address()) +
                      " KAVIO_HOME=" + shellQuoted(home_.string()) + " " + commandLine);
}

CommandResult ServiceBus::kavio(const std::string& args) const { return run(std::string("'") + KAVIO_CLI_PATH + "' " + args); }

CommandResult ServiceBus::busctl(const std::string& method, const std::string& arguments, bool json) const {
    // --json=short is added only on request. Arguments are appended only when non-empty, so no
    // trailing space reaches busctl.
    return run(std::string("busctl ") + (json ? "--json=short " : "") + "--address=" + shellQuoted(address()) + " call " +
               protocol::busName + " " + protocol::objectPath + " " + protocol::interfaceName + " " + method +
               (arguments.empty() ? "" : " " + arguments));
}

// --- ServiceClient ------------------------------------------------------------

namespace {

class Proxy : public sdbus::ProxyInterfaces<com::kavio::CaptureService1_proxy> {
public:
    // registerProxy runs after the base is fully constructed, and unregisterProxy runs in the
    // destructor, as sdbus-c++ ProxyInterfaces requires.
    explicit Proxy(sdbus::IConnection& c) : ProxyInterfaces(c, protocol::busName, protocol::objectPath) {
        registerProxy();
    }
    ~Proxy() { unregisterProxy(); }
    sdbus::IProxy& raw() { return getProxy(); }
};

}  // namespace

struct ServiceClient::Impl {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<Proxy> proxy;
};

// The connection must exist before the proxy that uses it. The event loop starts last, so async
// replies and signals are dispatched from then on.
ServiceClient::ServiceClient(const ServiceBus& bus) : impl_(std::make_unique<Impl>()) {
    impl_->connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
    impl_->proxy = std::make_unique<Proxy>(*impl_->connection);
    impl_->connection->enterEventLoopAsync();
}

ServiceClient::~ServiceClient() {
    // The loop is left first so no callback runs during teardown. The proxy is then destroyed
    // before the connection it refers to.
    impl_->connection->leaveEventLoop();
    impl_->proxy.reset();
    impl_->connection.reset();
}

std::tuple<bool, std::string, int64_t, std::string> ServiceClient::startCapture() { return impl_->proxy->StartCapture(); }
bool ServiceClient::stopCapture() { return impl_->proxy->StopCapture(); }
bool ServiceClient::pauseCapture() { return impl_->proxy->PauseCapture(); }
bool ServiceClient::resumeCapture() { return impl_->proxy->ResumeCapture(); }
// The a{sv} reply is converted into the CaptureStatus struct by decodeCaptureStatus.
CaptureStatus ServiceClient::status() { return bus::decodeCaptureStatus(impl_->proxy->GetStatus()); }
bool ServiceClient::setCaptureInterval(double seconds) { return impl_->proxy->SetCaptureInterval(seconds); }
std::string ServiceClient::uniqueName() const { return impl_->connection->getUniqueName(); }

// The method is called by name on the service interface. The reply's first argument is read as a
// bool, and a D-Bus error counts as false. done is copied into the callback, which runs on the
// connection's event-loop thread.
void ServiceClient::callAsync(const std::string& method, std::function<void(bool)> done) {
    impl_->proxy->raw()
        .callMethodAsync(method)
        .onInterface(protocol::interfaceName)
        .uponReplyInvoke([done](const sdbus::Error* error, bool success) { done(!error && success); });
}

// --- helpers ------------------------------------------------------------------

std::map<std::string, std::pair<std::string, nlohmann::json>> statusEntries(const std::string& busctlJson) {
    std::map<std::string, std::pair<std::string, nlohmann::json>> out;
    auto j = nlohmann::json::parse(busctlJson);
    // busctl's JSON has the form {"type":"a{sv}","data":[{key:{"type":...,"data":...}}]}. Any
    // other type is rejected with the raw text.
    if (j.at("type") != "a{sv}") throw std::runtime_error("not a{sv}: " + busctlJson);
    for (const auto& [key, value] : j.at("data").at(0).items())
        out[key] = {value.at("type").get<std::string>(), value.at("data")};
    return out;
}

// The condition is checked before the deadline, so one already true returns at once even with a
// zero timeout. Checks are spaced 50 ms apart.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<nlohmann::json> stillsOf(const ServiceBus& bus) {
    auto r = bus.kavio("stills --json");
    // A failing kavio call throws with its standard error instead of returning an empty list.
    if (r.status != 0) throw std::runtime_error("kavio stills failed: " + r.err);
    // The parsed document must outlive the loop over its member.
    const auto listing = nlohmann::json::parse(r.out);
    std::vector<nlohmann::json> out;
    for (const auto& s : listing.at("stills")) out.push_back(s);
    return out;
}

std::vector<std::string> stillFiles(const fs::path& home, bool includeHidden) {
    std::vector<std::string> out;
    const fs::path root = home / "Captures" / "Stills";
    std::error_code ec;
    // Passing an error_code makes a missing Stills directory, or an error during the walk, simply
    // end the listing.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (!includeHidden && it->path().filename().string()[0] == '.') continue;
        // Paths are relative to Captures, so each one begins with "Stills/". They are sorted so
        // lists compare independently of walk order.
        out.push_back(fs::relative(it->path(), home / "Captures").string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<HeifFacts> heifInfo(const fs::path& file) {
    auto info = runCommand("heif-info '" + file.string() + "'");
    auto dump = runCommand("heif-info -d '" + file.string() + "'");
    if (info.status != 0 || dump.status != 0) return std::nullopt;
    std::smatch m;
    HeifFacts f;
    // A line such as "image: 200x150 (id=1), primary" gives width 200 and height 150. Without a
    // primary image line, the result is nullopt.
    if (!std::regex_search(info.out, m, std::regex(R"(image: (\d+)x(\d+) \(id=\d+\), primary)"))) return std::nullopt;
    f.width = std::stoi(m[1]);
    f.height = std::stoi(m[2]);
    // itemType comes from the -d dump and keeps its default when no item_type line is found.
    if (std::regex_search(dump.out, m, std::regex(R"(item_type: (\w+))"))) f.itemType = m[1];
    return f;
}

}  // namespace kavio::test
