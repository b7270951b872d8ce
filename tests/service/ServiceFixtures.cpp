#include "ServiceFixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

extern char** environ;

namespace kavio::test {
namespace {

namespace protocol = CaptureServiceProtocol;

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie waits for its parent (the daemon) to reap it: gone for us.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

// --- ServiceBus -------------------------------------------------------------

ServiceBus::ServiceBus(const fs::path& home, const std::map<std::string, std::string>& environment,
                       const std::optional<fs::path>& activationFile)
    : home_(home) {
    // Every user may reach the socket; the policy below lets anyone connect.
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_ / "services");
    if (activationFile) fs::copy_file(*activationFile, dir_ / "services" / "com.kavio.CaptureService.service");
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
              "  </policy>\n"
              "</busconfig>\n");
    address_ = "unix:path=" + (dir_ / "bus").string();

    // The activated service inherits the daemon's environment and output.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["KAVIO_HOME"] = home.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
    env.erase("DBUS_STARTER_ADDRESS");
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    const std::string addressArg = "--address=" + address_;
    const std::string log = (dir_ / "service.log").string();
    daemon_ = ::fork();
    if (daemon_ < 0) throw std::runtime_error("fork failed");
    if (daemon_ == 0) {
        ::dup2(fds[1], 3);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> envp;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        const char* argv[] = {"dbus-daemon", config.c_str(), addressArg.c_str(), "--nofork", "--nosyslog",
                              "--print-address=3", nullptr};
        ::execvpe("dbus-daemon", const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string printed;
    char buf[256];
    pollfd p{fds[0], POLLIN, 0};
    while (printed.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (printed.find(address_) == std::string::npos) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
        throw std::runtime_error("dbus-daemon did not start on " + address_);
    }
}

ServiceBus::~ServiceBus() {
    stopService();
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

std::string ServiceBus::serviceOutput() const { return readFile(dir_ / "service.log"); }

size_t ServiceBus::outputCount(const std::string& text) const {
    const std::string out = serviceOutput();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

bool ServiceBus::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, size_t times) const {
    return eventually([&] { return outputCount(text) >= times; }, timeout);
}

std::optional<pid_t> ServiceBus::servicePid() const {
    auto r = run("busctl --address=" + quoted(address_) +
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
    if (!pid) return true;
    ::kill(*pid, SIGTERM);
    return eventually([&] { return processGone(*pid); }, timeout);
}

CommandResult ServiceBus::run(const std::string& commandLine) const {
    return runCommand("DBUS_SESSION_BUS_ADDRESS=" + quoted(address_) + " DBUS_SYSTEM_BUS_ADDRESS=" + quoted(address_) +
                      " KAVIO_HOME=" + quoted(home_.string()) + " " + commandLine);
}

CommandResult ServiceBus::kavio(const std::string& args) const { return run(std::string("'") + KAVIO_CLI_PATH + "' " + args); }

CommandResult ServiceBus::busctl(const std::string& method, const std::string& arguments, bool json) const {
    return run(std::string("busctl ") + (json ? "--json=short " : "") + "--address=" + quoted(address_) + " call " +
               protocol::busName + " " + protocol::objectPath + " " + protocol::interfaceName + " " + method +
               (arguments.empty() ? "" : " " + arguments));
}

// --- ServiceClient ------------------------------------------------------------

namespace {

class Proxy : public sdbus::ProxyInterfaces<com::kavio::CaptureService1_proxy> {
public:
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

ServiceClient::ServiceClient(const ServiceBus& bus) : impl_(std::make_unique<Impl>()) {
    impl_->connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
    impl_->proxy = std::make_unique<Proxy>(*impl_->connection);
    impl_->connection->enterEventLoopAsync();
}

ServiceClient::~ServiceClient() {
    impl_->connection->leaveEventLoop();
    impl_->proxy.reset();
    impl_->connection.reset();
}

std::tuple<bool, std::string, int64_t, std::string> ServiceClient::startCapture() { return impl_->proxy->StartCapture(); }
bool ServiceClient::stopCapture() { return impl_->proxy->StopCapture(); }
bool ServiceClient::pauseCapture() { return impl_->proxy->PauseCapture(); }
bool ServiceClient::resumeCapture() { return impl_->proxy->ResumeCapture(); }
CaptureStatus ServiceClient::status() { return bus::decodeCaptureStatus(impl_->proxy->GetStatus()); }
bool ServiceClient::setCaptureInterval(double seconds) { return impl_->proxy->SetCaptureInterval(seconds); }
std::string ServiceClient::uniqueName() const { return impl_->connection->getUniqueName(); }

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
    if (j.at("type") != "a{sv}") throw std::runtime_error("not a{sv}: " + busctlJson);
    for (const auto& [key, value] : j.at("data").at(0).items())
        out[key] = {value.at("type").get<std::string>(), value.at("data")};
    return out;
}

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
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (!includeHidden && it->path().filename().string()[0] == '.') continue;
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
    if (!std::regex_search(info.out, m, std::regex(R"(image: (\d+)x(\d+) \(id=\d+\), primary)"))) return std::nullopt;
    f.width = std::stoi(m[1]);
    f.height = std::stoi(m[2]);
    if (std::regex_search(dump.out, m, std::regex(R"(item_type: (\w+))"))) f.itemType = m[1];
    return f;
}

}  // namespace kavio::test
