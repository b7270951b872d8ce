// kavio serve: the local web timeline.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "Command.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/web/WebServer.h"

extern char** environ;

namespace kavio::cli {
namespace {

// The person's browser, through the desktop's own choice of it. A failure
// is reported and the server goes on: the address is printed.
void openInBrowser(const std::string& address) {
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        std::cerr << "kavio: cannot run xdg-open: " << std::strerror(rc) << "; open the address above yourself"
                  << std::endl;
        return;
    }
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::cerr << "kavio: xdg-open could not open a browser; open the address above yourself" << std::endl;
    }).detach();
}

}  // namespace

void addServeCommands(CLI::App& app) {
    struct Args {
        int port = 0;
        bool open = false;
    };
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("serve", "Browse and search the history in your web browser (127.0.0.1 only)");
    cmd->add_option("--port", args->port, "Port on 127.0.0.1 (default: any free port)")->check(CLI::Range(0, 65535));
    cmd->add_flag("--open", args->open, "Open the timeline in the desktop's browser (xdg-open)");
    cmd->callback([args] {
        // Signals are taken by this thread alone: blocked before the
        // server's threads start, so they inherit the mask.
        const sigset_t stopSignals = blockStopSignals();

        openDatabase();
        // The file served: a history removed or replaced meanwhile (a new
        // recorder then writes to a new file) would leave this server
        // showing a history that no longer exists, and never the new one.
        const auto databasePath = runtime().database().databasePath();
        struct stat opened {};
        const bool known = ::stat(databasePath.c_str(), &opened) == 0;
        WebServer::Options options;
        options.port = args->port;
        WebServer server(runtime(), options);
        server.start();
        // The address is the one line on standard output: its code lets one
        // browser in, once. The browser opened gets a code of its own: a
        // command line is seen by every user, so it carries no lasting key.
        std::cout << server.address() << std::endl;
        std::cerr << "Serving the history on 127.0.0.1:" << server.port()
                  << " until Ctrl-C (the address above opens it once)" << std::endl;
        if (args->open) openInBrowser(server.address());
        for (;;) {
            timespec every{2, 0};
            if (sigtimedwait(&stopSignals, nullptr, &every) > 0) break;
            if (!known) continue;
            struct stat current {};
            const bool gone = ::stat(databasePath.c_str(), &current) != 0 ? errno == ENOENT
                                                                          : current.st_ino != opened.st_ino ||
                                                                                current.st_dev != opened.st_dev;
            if (gone) {
                server.stop();
                throw std::runtime_error("the history's database " + databasePath.string() +
                                         " was removed or replaced while serving; serving stopped (start kavio "
                                         "serve again to show the history there now)");
            }
        }
        server.stop();
    });
}

}  // namespace kavio::cli
