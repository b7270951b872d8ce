// kavio-capture-service: Kavio's background capture service on the session
// bus (com.kavio.CaptureService). D-Bus starts it on the first call (see
// packaging/); front ends start, stop, pause and resume window capture and
// read its status through it.
//
// SIGTERM or SIGINT: capture stops, the stills in flight are finished and
// recorded, and the program exits 0.

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "CaptureService.h"
#include "ServiceDelegate.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/protocols/CaptureServiceProtocol.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/stills/StillTextBacklog.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"

namespace {

using namespace kavio;

void say(const std::string& text) { Logger("com.kavio.CaptureService", "KavioCaptureService").info(text); }

// The database is opened once in the background at start-up; a start of
// capture waits for that first attempt and, if it failed, tries again, so a
// problem the user fixed meanwhile does not need a restart.
class DatabaseOpener {
public:
    DatabaseOpener(Runtime& runtime, StillTextBacklog& text) : runtime_(runtime), text_(text) {}

    // The first attempt (main executor).
    void openAtStartUp() {
        auto reason = attempt();
        if (!reason) {
            say("Database initialized successfully");
            // Stills whose record or file a crash took away.
            runtime_.storage().repairStills();
            // Retention and the cap cover the stills while the service runs.
            runtime_.cleanupService().start();
            // Stills a stopped service left without text are read first.
            text_.start();
        } else {
            say("Failed to initialize database: " + *reason);
        }
        std::lock_guard lk(mutex_);
        firstAttemptDone_ = true;
        done_.notify_all();
    }

    // Nothing when open, else why not.
    std::optional<std::string> ensureOpen() {
        {
            std::unique_lock lk(mutex_);
            done_.wait(lk, [&] { return firstAttemptDone_; });
        }
        return attempt();
    }

private:
    std::optional<std::string> attempt() {
        try {
            runtime_.database().open();
            return std::nullopt;
        } catch (const std::filesystem::filesystem_error& e) {
            return e.code().message() + ": " + e.path1().string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    Runtime& runtime_;
    StillTextBacklog& text_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool firstAttemptDone_ = false;
};

std::unique_ptr<sdbus::IConnection> connectToSessionBus() {
    // D-Bus activation hands the address of the bus that started us.
    if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS"); starter && *starter)
        return sdbus::createSessionBusConnectionWithAddress(starter);
    return sdbus::createSessionBusConnection();
}

// Options are for people at a terminal: the bus starts the service without any.
constexpr const char* kUsage =
    "Usage: kavio-capture-service [--help] [--version]\n"
    "\n"
    "Kavio's capture service on the session bus (com.kavio.CaptureService). The bus starts it on\n"
    "the first call; front ends such as `kavio service start|stop|pause|resume|status` drive it.\n"
    "It runs until SIGTERM or SIGINT, which stop capture and finish the stills in flight.\n"
    "What it does goes to the journal (journalctl --user -u kavio-capture-service).\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";

// Nothing when the service should run, else the exit status after the
// help, the version or a usage error was printed.
std::optional<int> takeOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "kavio-capture-service 0.1.0\n";
            return 0;
        }
        std::cerr << "kavio-capture-service: '" << arg
                  << "' is not an option of kavio-capture-service; see kavio-capture-service --help" << std::endl;
        return 2;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = takeOptions(argc, argv)) return *status;
    // Termination signals are taken by one thread of their own; every
    // thread started from here on inherits the blocked mask.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    // Output reaches the journal line by line, not in blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The service's one Runtime; never destroyed, as threads of its parts
    // may still run while the process exits.
    Runtime& runtime = *new Runtime(RuntimeOptions::fromEnvironment());
    MainExecutor& mainExecutor = runtime.mainExecutor();
    // The stills' text is recognised beside capture, never in its cycles.
    StillTextBacklog stillText(runtime.captureStore(), runtime.storage(), runtime.ocrEngine());
    DatabaseOpener database(runtime, stillText);
    mainExecutor.post([&database] { database.openAtStartUp(); });

    CaptureService::Dependencies deps;
    deps.makeEngine = [&runtime, &stillText](const CaptureConfiguration& configuration) {
        stillText.start();  // the database is open now, if it was not at start-up
        return runtime.makeStillCaptureEngine(configuration);
    };
    deps.stillStored = [&stillText](const Capture&) { stillText.stillStored(); };
    deps.openDatabase = [&database] { return database.ensureOpen(); };
    deps.storageUsedBytes = [&runtime] {
        // The controller keeps its own figure: measure afresh each time it asks.
        runtime.storage().invalidateStorageCache();
        return static_cast<int64_t>(runtime.storage().calculateStorageUsage());
    };
    deps.freeSpace = [&runtime] { return runtime.storage().availableDiskSpace(); };
    // The monitors only (RandR): a status must not list every window.
    deps.displayCount = [&runtime] { return static_cast<int64_t>(runtime.captureSource()->displays().size()); };
    CaptureService service(std::move(deps));

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<ServiceDelegate> delegate;
    std::thread busLoop;
    // Why the bus was lost, if it was (set before the main executor stops).
    std::optional<std::string> busLost;
    std::mutex busLostMutex;  // a SIGTERM may end the main loop while the bus goes
    try {
        connection = connectToSessionBus();
        delegate = std::make_unique<ServiceDelegate>(*connection, service);
        say("Starting D-Bus service...");
        // The object answers from the moment the name is ours. A bus that
        // goes away ends the loop with an error: nobody can reach the
        // service any more, so capture stops and the service ends (the
        // next bus starts a new one on its first call).
        busLoop = std::thread([&connection, &busLost, &busLostMutex, &mainExecutor] {
            try {
                connection->enterEventLoop();
            } catch (const std::exception& e) {
                std::lock_guard lk(busLostMutex);
                busLost = e.what();
                mainExecutor.stop();
            }
        });
        connection->requestName(CaptureServiceProtocol::busName);
    } catch (const sdbus::Error& e) {
        std::cerr << "kavio-capture-service: cannot serve " << CaptureServiceProtocol::busName
                  << " on the session bus: " << e.getMessage() << std::endl;
        if (busLoop.joinable()) {
            connection->leaveEventLoop();
            busLoop.join();
        }
        return 1;
    }

    std::thread signals([&mainExecutor] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        int received = 0;
        sigwait(&set, &received);
        mainExecutor.stop();
    });
    mainExecutor.run();

    const std::optional<std::string> lost = [&] {
        std::lock_guard lk(busLostMutex);
        return busLost;
    }();
    if (lost) say("Lost the session bus (" + *lost + "); stopping");
    else say("Stopping");
    service.shutdown();
    stillText.stop();  // the still being read is finished; the rest waits for the next start
    runtime.cleanupService().stop();
    if (!lost) {
        try {
            connection->releaseName(CaptureServiceProtocol::busName);
        } catch (const sdbus::Error&) {
            // The bus is gone already.
        }
    }
    connection->leaveEventLoop();
    busLoop.join();
    delegate.reset();
    // The signal thread waits for a signal that may never come.
    if (lost) pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    std::fflush(stdout);
    if (lost) {
        std::cerr << "kavio-capture-service: lost the session bus (" << *lost
                  << "); capture stopped, what was stored is kept" << std::endl;
        return 1;
    }
    return 0;
}
