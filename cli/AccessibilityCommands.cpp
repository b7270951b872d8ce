// kavio a11y enable | disable | status
#include <chrono>
#include <memory>
#include <thread>

#include "Command.h"
#include "kavio/apps/DesktopAccessibility.h"

namespace kavio::cli {
namespace {

void printStatus(bool json) {
    auto s = DesktopAccessibility::status();
    if (json) {
        printJson({{"busAvailable", s.busAvailable},
                   {"enabled", s.isEnabled ? nlohmann::json(*s.isEnabled) : nlohmann::json()},
                   {"screenReader", s.screenReader ? nlohmann::json(*s.screenReader) : nlohmann::json()},
                   {"error", s.error.empty() ? nlohmann::json() : nlohmann::json(s.error)}});
    } else if (!s.busAvailable) {
        // Only this branch prints the bus's error text; the JSON form above carries it as "error",
        // or null when it is empty.
        std::cout << "Accessibility: unavailable (" << s.error << "); browser addresses cannot be read\n";
    } else if (s.isEnabled.value_or(false)) {
        // An unknown value (isEnabled empty) is treated as off here and falls through to the line
        // below.
        std::cout << "Accessibility: on; browser addresses can be read (Chromium browsers started before it "
                     "was turned on must be restarted)\n";
    } else {
        std::cout << "Accessibility: off; browser addresses cannot be read (kavio a11y enable)\n";
    }
    // The exit status is raised only after printing, so the reason or the JSON document still
    // reaches the output when the bus cannot be reached.
    if (!s.busAvailable) throw ExitStatus{1};
}

// The bus can accept the change and keep the old value (its settings store
// is not writable, say): read it back before saying it took. The store may
// answer a moment later, so the value is asked for up to a second.
void requireSetting(bool enabled) {
    // Polling every 50 ms until this one-second deadline gives about 20 reads before giving up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    DesktopAccessibility::Status s;
    for (;;) {
        s = DesktopAccessibility::status();
        // Comparing an empty optional<bool> with a bool is false, so a read that gets no answer
        // keeps the loop waiting.
        if (s.isEnabled == enabled) return;
        // The deadline is checked after each read, so at least one read happens and the last one
        // stays in s for the message below.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Tells apart the two failures: the store gave no value at all, or it still holds the old
    // value.
    const std::string now = !s.isEnabled ? std::string("cannot say whether it is on")
                                         : std::string("still says it is ") + (*s.isEnabled ? "on" : "off");
    throw failure(std::string("accessibility did not turn ") + (enabled ? "on" : "off") +
                  ": the accessibility bus (org.a11y.Bus) took the change but " + now +
                  " (its setting, org.gnome.desktop.interface toolkit-accessibility, may not be writable: is dconf "
                  "running?)");
}

}  // namespace

void addAccessibilityCommands(CLI::App& app) {
    // require_subcommand(1) makes exactly one of status, enable or disable mandatory.
    auto* a11y = app.add_subcommand(
        "a11y", "The desktop's accessibility switch, which browsers need on to show Kavio their addresses");
    a11y->require_subcommand(1);
    // The flag lives in a shared_ptr because add_flag writes into it when arguments are parsed,
    // and the callback runs after this function has returned; the lambda's copy keeps the bool
    // alive.
    auto json = std::make_shared<bool>(false);

    auto* status = a11y->add_subcommand("status", "Whether accessibility is on");
    status->add_flag("--json", *json, "Print JSON");
    status->callback([json] {
        printStatus(*json);
    });
    a11y->add_subcommand("enable", "Turn accessibility on so that browser addresses can be read")->callback([] {
        // The switch is set first and then read back; the success text below prints only if
        // requireSetting returns without throwing.
        DesktopAccessibility::setEnabled(true);
        requireSetting(true);
        std::cout << "Accessibility is on. This sets the desktop's accessibility setting "
                     "(org.a11y.Status IsEnabled, kept as the toolkit-accessibility setting) until "
                     "`kavio a11y disable`; browsers spend some more CPU and memory on heavy pages. Firefox follows "
                     "at once; Chromium-based browsers must be restarted.\n";
    });
    a11y->add_subcommand("disable", "Turn accessibility off again")->callback([] {
        // Same order as enable: set, confirm by reading back, then print.
        DesktopAccessibility::setEnabled(false);
        requireSetting(false);
        std::cout << "Accessibility is off. Browser addresses can no longer be read: browser windows are not "
                     "stored while domains are excluded, nor Chromium windows at all, unless "
                     "`kavio config set unverifiedBrowserWindows store`.\n";
    });
}

}  // namespace kavio::cli
