// kavio service start|stop|pause|resume|status|interval, kavio stills, kavio still
//
// The service commands talk to the capture service on the session bus
// through the proxy generated from its interface, as any front end would;
// the bus starts the service on the first call. The still commands read the
// history directly.
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "CaptureService1Proxy.h"
#include "CaptureStatusVariant.h"
#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/common/ByteCount.h"
#include "kavio/common/Decimal.h"
#include "kavio/common/Error.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/ImageIO.h"
#include "kavio/protocols/CaptureServiceProtocol.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"

namespace kavio::cli {
namespace {

namespace protocol = CaptureServiceProtocol;

// Service failures use the common failure error, so every message in this file takes one form.
Error serviceError(const std::string& text) { return failure(text); }

// A proxy for the capture service's bus object at the protocol's fixed name and path.
class CaptureServiceProxy : public sdbus::ProxyInterfaces<com::kavio::CaptureService1_proxy> {
public:
    explicit CaptureServiceProxy(sdbus::IConnection& connection)
        : ProxyInterfaces(connection, protocol::busName, protocol::objectPath) {
        // sdbus-c++ requires a ProxyInterfaces class to call registerProxy at the end of its
        // constructor and unregisterProxy in its destructor.
        registerProxy();
    }
    ~CaptureServiceProxy() { unregisterProxy(); }
};

// One call to the service; bus failures become one clear line.
template <class F>
auto callService(F&& call) {
    // Each call opens its own session bus connection, used for that call only.
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        // A failure to connect is reported separately from failures of the call itself, and the
        // bus error's text is kept in parentheses.
        throw serviceError("cannot reach the session bus (" + e.getMessage() +
                           "); the capture service runs in a desktop session");
    }
    // The proxy is declared after the connection so that it is destroyed first, while the
    // connection it was built on still exists.
    CaptureServiceProxy proxy(*connection);
    try {
        // The call's result is returned unchanged; auto deduces its type, which is bool for most
        // methods and a four-part result for StartCapture.
        return call(proxy);
    } catch (const sdbus::Error& e) {
        const std::string name = e.getName();
        // These names mean that nobody owns the service's name or that the bus could not activate
        // it; the rfind test at position 0 is a prefix match that covers every Spawn error.
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
            name == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" ||
            name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 || name == "org.freedesktop.systemd1.NoSuchUnit")
            throw serviceError("the capture service is not running and the session bus cannot start it (" +
                               e.getMessage() + "); install it with `cmake --install` (see docs/using.md)");
        // The service's own access-denied error has its message passed through.
        if (name == protocol::accessDeniedError)
            throw serviceError("the capture service refused the call: " + e.getMessage());
        // Any other bus error keeps both its message and its name.
        throw serviceError("the capture service did not answer: " + e.getMessage() + " (" + name + ")");
    }
}

// The fixed keys and the description are always present; last capture time, pause reason and
// warnings are added only when present.
nlohmann::json statusJson(const CaptureStatus& s) {
    namespace K = protocol::Keys;
    nlohmann::json j = {{K::isCapturing, s.isCapturing},          {K::isPaused, s.isPaused},
                        {K::captureCount, s.captureCount},        {K::captureInterval, s.captureInterval},
                        {K::displayCount, s.displayCount},        {K::storageUsedBytes, s.storageUsedBytes},
                        {"description", s.description()}};
    // The last capture time is given as seconds since 1970.
    if (s.lastCaptureTime) j[K::lastCaptureTime] = secondsSince1970(*s.lastCaptureTime);
    if (s.pauseReason) j[K::pauseReason] = *s.pauseReason;
    if (!s.warnings.empty()) j[K::warnings] = s.warnings;
    return j;
}

void printStatus(const CaptureStatus& s) {
    // A summary state line comes first, followed by each field on its own line.
    std::cout << "Capture: " << (!s.isCapturing ? "stopped" : s.isPaused ? "paused" : "capturing") << "\n";
    std::cout << "capturing: " << (s.isCapturing ? "yes" : "no") << "\n";
    std::cout << "paused: " << (s.isPaused ? "yes" : "no");
    if (s.pauseReason) std::cout << " (" << *s.pauseReason << ")";
    std::cout << "\n";
    std::cout << "captures: " << s.captureCount << "\n";
    std::cout << "last capture: " << (s.lastCaptureTime ? localDateTimeText(*s.lastCaptureTime) : std::string("none"))
              << "\n";
    std::cout << "interval: " << shortestDecimal(s.captureInterval) << " s\n";
    std::cout << "displays: " << s.displayCount << "\n";
    std::cout << "storage used: " << formatByteCount(s.storageUsedBytes) << "\n";
    // Each warning is printed as its text, followed by its kind in parentheses.
    for (const auto& [kind, text] : s.warnings) std::cout << "warning: " << text << " (" << kind << ")\n";
}

// start, stop, pause, resume: one Bool each (start with its error).
void addLifecycleCommand(CLI::App& service, const std::string& name, const std::string& help) {
    // Each command has its own flag, shared with its callback because CLI11 sets it after this
    // function returns.
    auto json = std::make_shared<bool>(false);
    auto* cmd = service.add_subcommand(name, help);
    cmd->add_flag("--json", *json, "Print JSON");
    cmd->callback([name, json] {
        if (name == "start") {
            // StartCapture answers with a success flag plus an error domain, code and message,
            // which are unpacked here.
            auto [success, domain, code, message] = callService([](CaptureServiceProxy& p) { return p.StartCapture(); });
            if (*json) {
                nlohmann::json j = {{"success", success}};
                // The error fields are added only on failure.
                if (!success) j.update({{"errorDomain", domain}, {"errorCode", code}, {"errorMessage", message}});
                printJson(j);
                // The JSON is printed before exit status 1 is thrown, so a failed start still
                // writes its answer.
                if (!success) throw ExitStatus{1};
                return;
            }
            if (!success) throw serviceError(message + " (" + domain + " " + std::to_string(code) + ")");
            std::cout << "Capture started\n";
            return;
        }
        // Every branch returns the method's bool. Any name other than stop or pause resumes, and
        // only start, stop, pause and resume are registered with this function.
        bool success = callService([&](CaptureServiceProxy& p) {
            if (name == "stop") return p.StopCapture();
            if (name == "pause") return p.PauseCapture();
            return p.ResumeCapture();
        });
        if (*json) {
            printJson({{"success", success}});
            if (!success) throw ExitStatus{1};
            return;
        }
        // A false answer is given a likely cause for each command as the error text.
        if (!success) {
            if (name == "stop") throw serviceError("capture was not running");
            if (name == "pause") throw serviceError("capture is not running, or already paused");
            throw serviceError("capture is not paused, or stays paused for the system (see kavio service status)");
        }
        std::cout << (name == "stop" ? "Capture stopped\n" : name == "pause" ? "Capture paused\n" : "Capture resumed\n");
    });
}

// Uses the JSON conversion of Capture, then replaces the date with local date-time text.
nlohmann::json stillJson(const Capture& c) {
    nlohmann::json j = c;
    j["date"] = localDateTimeText(c.date());
    return j;
}

}  // namespace

void addServiceCommands(CLI::App& app) {
    auto* service = app.add_subcommand("service", "Control the background capture service on the session bus");
    // service alone does nothing; exactly one subcommand is required.
    service->require_subcommand(1);
    addLifecycleCommand(*service, "start", "Start window capture (one HEIC still per changed window)");
    addLifecycleCommand(*service, "stop", "Stop capture; the stills in flight are finished");
    addLifecycleCommand(*service, "pause", "Pause capture until resumed");
    addLifecycleCommand(*service, "resume", "Resume capture after a pause");

    {
        auto json = std::make_shared<bool>(false);
        auto* cmd = service->add_subcommand("status", "How capture goes: state, stills, interval, displays, storage");
        cmd->add_flag("--json", *json, "Print JSON (the status keys; absent values left out)");
        cmd->callback([json] {
            // The reply is decoded into a CaptureStatus before either form is printed.
            auto status = bus::decodeCaptureStatus(callService([](CaptureServiceProxy& p) { return p.GetStatus(); }));
            if (*json) printJson(statusJson(status));
            else printStatus(status);
        });
    }
    {
        // The values are held in shared_ptrs because CLI11 sets them after this function returns.
        auto seconds = std::make_shared<double>(0);
        auto json = std::make_shared<bool>(false);
        auto* cmd = service->add_subcommand("interval", "Set the seconds between capture cycles (1-60)");
        cmd->add_option("SECONDS", *seconds, "Seconds, 1 to 60")->required();
        cmd->add_flag("--json", *json, "Print JSON");
        cmd->callback([seconds, json] {
            const double s = *seconds;
            // The range is not checked here. The service decides and answers false for a value it
            // refuses, and the message below names the range as 1 to 60 seconds.
            bool success = callService([s](CaptureServiceProxy& p) { return p.SetCaptureInterval(s); });
            if (*json) {
                // The JSON reports the requested interval even when it was refused.
                printJson({{"success", success}, {"captureInterval", s}});
                if (!success) throw ExitStatus{1};
                return;
            }
            if (!success) throw serviceError("the capture service refused the interval " + shortestDecimal(s) + " s: it must be 1 to 60 seconds");
            std::cout << "Capture interval set to " << shortestDecimal(s) << " s\n";
        });
    }

    // kavio stills
    {
        struct Args {
            std::string from, to, app;
            bool json = false;
        };
        auto args = std::make_shared<Args>();
        auto* cmd = app.add_subcommand("stills", "List the capture service's still images (newest first)");
        cmd->add_option("--from", args->from, "Stills taken at or after WHEN");
        cmd->add_option("--to", args->to, "Stills taken at or before WHEN");
        cmd->add_option("--app", args->app, "Only stills of this application (its name, exactly)");
        cmd->add_flag("--json", args->json, "Print JSON");
        cmd->callback([args] {
            std::optional<Date> from, to;
            if (!args->from.empty()) from = parseWhen(args->from, false, "--from");
            if (!args->to.empty()) to = parseWhen(args->to, true, "--to");
            // A reversed range is rejected before the database is opened.
            if (from && to && *to < *from) throw usageError("--to is earlier than --from");
            openDatabase();
            std::optional<std::string> appName;
            // An empty --app means no application filter.
            if (!args->app.empty()) appName = args->app;
            auto stills = runtime().captureStore().fetch(from, to, appName);
            if (args->json) {
                nlohmann::json list = nlohmann::json::array();
                for (const auto& c : stills) list.push_back(stillJson(c));
                printJson({{"stills", list}});
                return;
            }
            // In text mode an empty list gets a line of its own, while JSON prints an empty array.
            if (stills.empty()) {
                std::cout << "No still images\n";
                return;
            }
            for (const auto& c : stills) {
                // The id comes first so it can be passed to kavio still.
                std::cout << c.id << "  " << localDateTimeText(c.date()) << "  " << printable(c.appName.value_or("Unknown"));
                if (c.windowTitle && !c.windowTitle->empty()) std::cout << " - " << printable(*c.windowTitle);
                std::cout << "  " << c.width << "x" << c.height << "  " << formatByteCount(c.fileSize) << "  "
                          << c.filePath << "\n";
            }
        });
    }

    // kavio still
    {
        struct Args {
            std::string id, output;
            bool json = false;
        };
        auto args = std::make_shared<Args>();
        auto* cmd = app.add_subcommand("still", "Write a still image of the capture service to a PNG or JPEG file");
        cmd->add_option("STILL_ID", args->id, "The still's id (see kavio stills)")->required();
        cmd->add_option("-o,--output", args->output, "FILE.png or FILE.jpg")->required();
        cmd->add_flag("--json", args->json, "Print JSON");
        cmd->callback([args] {
            // The extension is checked before any database work or decoding.
            if (!imageFileFormatForPath(args->output))
                throw usageError("the output file must end in .png, .jpg or .jpeg: " + args->output);
            openDatabase();
            auto still = runtime().captureStore().fetch(args->id);
            // An unknown id is a usage error, not a service failure.
            if (!still) throw usageError("no still image with id " + args->id);
            Image image;
            try {
                // Reading and decoding are one step: an exception from either becomes one message
                // that names the still.
                image = decodeHEIC(runtime().storage().readCapture(still->filePath));
            } catch (const std::exception& e) {
                throw serviceError("the still image " + args->id + " cannot be read: " + e.what());
            }
            // writeImageFile is outside the try, so its errors are not reworded here.
            writeImageFile(image, args->output);
            if (args->json) {
                // The JSON reports the decoded image's size.
                printJson({{"stillId", still->id}, {"file", args->output}, {"width", image.width}, {"height", image.height}});
                return;
            }
            std::cout << "Wrote " << args->output << " (" << image.width << "x" << image.height << ")\n";
        });
    }
}

}  // namespace kavio::cli
