// kavio a11y enable | disable | status
#include <memory>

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
        std::cout << "Accessibility: unavailable (" << s.error << "); browser addresses cannot be read\n";
    } else if (s.isEnabled.value_or(false)) {
        std::cout << "Accessibility: on; browser addresses can be read (Chromium browsers started before it "
                     "was turned on must be restarted)\n";
    } else {
        std::cout << "Accessibility: off; browser addresses cannot be read (kavio a11y enable)\n";
    }
    if (!s.busAvailable) throw ExitStatus{1};
}

}  // namespace

void addAccessibilityCommands(CLI::App& app) {
    auto* a11y = app.add_subcommand(
        "a11y", "The desktop's accessibility switch, which browsers need on to show Kavio their addresses");
    a11y->require_subcommand(1);
    auto json = std::make_shared<bool>(false);

    auto* status = a11y->add_subcommand("status", "Whether accessibility is on");
    status->add_flag("--json", *json, "Print JSON");
    status->callback([json] {
        printStatus(*json);
    });
    a11y->add_subcommand("enable", "Turn accessibility on so that browser addresses can be read")->callback([] {
        DesktopAccessibility::setEnabled(true);
        std::cout << "Accessibility is on. This sets the desktop's accessibility setting "
                     "(org.a11y.Status IsEnabled, kept as the toolkit-accessibility setting) until "
                     "`kavio a11y disable`; browsers spend some more CPU and memory on heavy pages. Firefox follows "
                     "at once; Chromium-based browsers must be restarted.\n";
    });
    a11y->add_subcommand("disable", "Turn accessibility off again")->callback([] {
        DesktopAccessibility::setEnabled(false);
        std::cout << "Accessibility is off. Browser addresses can no longer be read: browser windows are not "
                     "stored while domains are excluded, nor Chromium windows at all, unless "
                     "`kavio config set unverifiedBrowserWindows store`.\n";
    });
}

}  // namespace kavio::cli
