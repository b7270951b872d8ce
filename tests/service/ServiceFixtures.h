#pragma once
// Fixtures of the capture service tests: a dbus-daemon of the test's own
// that activates the real kavio-capture-service from the build tree, clients
// that call it through the generated proxy (as front ends do), busctl, gdbus
// and kavio against that bus, and the records and files the service leaves.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "PacingFixtures.h"
#include "TestSupport.h"
#include "kavio/models/Capture.h"
#include "kavio/models/CaptureStatus.h"

namespace sdbus {
class IConnection;
}

namespace kavio::test {

// A session bus of the test's own (also its system bus) with a service
// directory holding the capture service's activation file (the build tree's
// copy of packaging/com.kavio.CaptureService.service), so the first call
// starts the service, with KAVIO_HOME = `home` and the test's X display.
// Its socket lies in a directory every user may enter: a test may call as
// another uid.
class ServiceBus {
public:
    // `activationFile` goes into the bus's service directory; without one
    // no service can start.
    explicit ServiceBus(const fs::path& home, const std::map<std::string, std::string>& environment = {},
                        const std::optional<fs::path>& activationFile = fs::path(KAVIO_ACTIVATION_FILE));
    // Ends the service it activated (SIGTERM, waits for it), then the daemon.
    ~ServiceBus();
    ServiceBus(const ServiceBus&) = delete;
    ServiceBus& operator=(const ServiceBus&) = delete;

    const std::string& address() const { return daemon_.address(); }
    const fs::path& home() const { return home_; }
    // What activated programs printed (the service's lines).
    std::string serviceOutput() const;
    // Polls serviceOutput until `text` occurs `times` times.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       size_t times = 1) const;
    size_t outputCount(const std::string& text) const;
    // The process owning com.kavio.CaptureService on this bus, if any.
    std::optional<pid_t> servicePid() const;
    // SIGTERM to the service and wait until it is gone; false if it is not.
    bool stopService(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // A shell command with this bus as session (and system) bus and KAVIO_HOME.
    CommandResult run(const std::string& commandLine) const;
    CommandResult kavio(const std::string& args) const;
    // busctl call on the service's object: `method` and its signature and arguments.
    CommandResult busctl(const std::string& method, const std::string& arguments = {}, bool json = true) const;

private:
    TempDir log_;
    fs::path home_;
    PrivateBusDaemon daemon_;
};

// A front end of the test's own: one connection, the generated proxy.
class ServiceClient {
public:
    explicit ServiceClient(const ServiceBus& bus);
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    std::tuple<bool, std::string, int64_t, std::string> startCapture();
    bool stopCapture();
    bool pauseCapture();
    bool resumeCapture();
    CaptureStatus status();
    bool setCaptureInterval(double seconds);

    // Calls without waiting; `done` is called on the client's thread with
    // the first reply argument (start: success), or false on an error.
    void callAsync(const std::string& method, std::function<void(bool)> done);

    std::string uniqueName() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Capture status of busctl --json=short output: key -> (type, value).
std::map<std::string, std::pair<std::string, nlohmann::json>> statusEntries(const std::string& busctlJson);

// Polls `done` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The still records of a history, read as `kavio stills --json` prints them.
std::vector<nlohmann::json> stillsOf(const ServiceBus& bus);

// Every file under <home>/Captures/Stills, as paths relative to Captures.
std::vector<std::string> stillFiles(const fs::path& home, bool includeHidden = false);

// "WxH" and the item type of a HEIC file, as heif-info tells them.
struct HeifFacts {
    int width = 0;
    int height = 0;
    std::string itemType;
};
std::optional<HeifFacts> heifInfo(const fs::path& file);

}  // namespace kavio::test
