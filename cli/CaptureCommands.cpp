// kavio displays | windows | frontmost | snapshot
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "Command.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/capture/DisplaySnapshot.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/capture/WindowDiscoveryService.h"
#include "kavio/capture/WindowInfoExtractor.h"
#include "kavio/common/Image.h"
#include "kavio/common/ImageIO.h"

namespace kavio::cli {

namespace {

namespace fs = std::filesystem;

// An absent optional becomes JSON null rather than an empty string, so scripts can tell a missing
// value from an empty one.
nlohmann::json optionalJson(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Chooses the display to capture: the one whose id was asked for, else the main display, else the
// first listed. With ids {3, 7}, main id 7 and nothing asked, 7 is returned; with no main id
// known, 3.
const CaptureDisplay& pickDisplay(const std::vector<CaptureDisplay>& displays, std::optional<uint32_t> wanted,
                                  std::optional<uint32_t> mainId) {
    // Checked before the id search, so an empty list reports that no display exists rather than
    // that an id is missing.
    if (displays.empty()) throw std::runtime_error("No display found to capture.");
    if (wanted) {
        for (const auto& d : displays)
            if (d.displayID == *wanted) return d;
        // An id that was asked for but is not listed is an error; it never falls back to the main
        // display.
        throw std::runtime_error("no display with id " + std::to_string(*wanted) + " (see kavio displays)");
    }
    for (const auto& d : displays)
        if (mainId && d.displayID == *mainId) return d;
    return displays.front();
}

}  // namespace

void addCaptureCommands(CLI::App& app) {
    // One flag value shared by all four subcommands; the shared pointer keeps it alive after this
    // function returns, because CLI11 writes it and the callbacks read it only later, during
    // parsing.
    auto json = std::make_shared<bool>(false);

    auto* displays = app.add_subcommand("displays", "List the displays that can be captured");
    displays->add_flag("--json", *json, "Print JSON");
    displays->callback([json] {
        auto& source = (*runtime().captureSource());
        auto list = source.shareableContent(false, true).displays;  // a missing display is an error here
        // Each listed display is compared with this id to mark the main one, as isMain in JSON and
        // as (main) in text.
        auto mainId = source.mainDisplayID();
        if (*json) {
            auto j = nlohmann::json::array();
            for (const auto& d : list)
                j.push_back({{"id", d.displayID},
                             {"width", d.width},
                             {"height", d.height},
                             {"isMain", mainId == d.displayID},
                             {"name", d.name},
                             {"frame", {{"x", d.frame.x}, {"y", d.frame.y}, {"width", d.frame.width},
                                        {"height", d.frame.height}}}});
            printJson(j);
            return;
        }
        // Text form: id, then size as WxH+X+Y with the frame's origin, then the name.
        for (const auto& d : list)
            std::cout << d.displayID << "  " << d.width << "x" << d.height << "+" << d.frame.x << "+" << d.frame.y
                      << "  " << d.name << (mainId == d.displayID ? "  (main)" : "") << "\n";
    });

    auto* windows = app.add_subcommand("windows", "List the windows a capture cycle would record");
    windows->add_flag("--json", *json, "Print JSON");
    windows->callback([json] {
        // Lists windows as getCapturableWindows gives them, which the help text calls the windows
        // a capture cycle would record.
        WindowDiscoveryService discovery(*runtime().captureSource());
        auto list = discovery.getCapturableWindows();
        if (*json) {
            auto j = nlohmann::json::array();
            // bundleIdentifier is the JSON name for applicationId and is null when the window has
            // no application id.
            for (const auto& w : list)
                j.push_back({{"windowId", w.windowId},
                             {"frame", {{"x", w.frame.x}, {"y", w.frame.y}, {"width", w.frame.width},
                                        {"height", w.frame.height}}},
                             {"title", w.title},
                             {"appName", w.appName},
                             {"bundleIdentifier", optionalJson(w.applicationId)},
                             {"processId", w.processId},
                             {"isFrontmost", w.isFrontmost}});
            printJson(j);
            return;
        }
        // The id prints in hex and std::dec is restored at once, so the size, position and pid
        // after it print in decimal.
        for (const auto& w : list)
            std::cout << "0x" << std::hex << w.windowId << std::dec << "  " << w.frame.width << "x" << w.frame.height
                      << "+" << w.frame.x << "+" << w.frame.y << "  " << w.appName << " ("
                      << w.applicationId.value_or("-") << ", pid " << w.processId << ")"
                      << (w.isFrontmost ? " [front]" : "") << "  " << w.title << "\n";
    });

    auto* frontmost = app.add_subcommand("frontmost", "Show the frontmost application, window title and address");
    frontmost->add_flag("--json", *json, "Print JSON");
    frontmost->callback([json] {
        auto info = WindowInfoExtractor::getFrontmostWindowInfo(*runtime().captureSource());
        // Everything below tolerates an empty front: with no info, the title and page stay empty.
        std::optional<std::string> title = info ? std::optional<std::string>(info->windowTitle) : std::nullopt;
        std::optional<BrowserPage> page;
        // A page is read only when the front window has an application id; isBrowser below is
        // simply whether readPage returned a page.
        if (info && info->applicationId)
            page = BrowserURLExtractor::readPage(*info->applicationId, info->processIdentifier, info->windowTitle);
        std::optional<std::string> url = page ? page->url : std::nullopt;
        // Private when the id and title alone mark the window as private, or when the page says
        // so; a page whose privacy is unknown counts as not private here.
        bool isPrivate = BrowserURLExtractor::isPrivateWindow(info ? info->applicationId : std::nullopt, title) ||
                         (page && page->isPrivate.value_or(false));
        if (*json) {
            // With no front window the JSON still prints, with nulls; privateKnown is true when
            // there is no page, and false when the page could not tell.
            nlohmann::json j = {{"appName", info ? nlohmann::json(info->appName) : nlohmann::json()},
                                {"windowTitle", optionalJson(title)},
                                {"bundleIdentifier", info ? optionalJson(info->applicationId) : nlohmann::json()},
                                {"processIdentifier", info ? nlohmann::json(info->processIdentifier) : nlohmann::json()},
                                {"isBrowser", page.has_value()},
                                {"url", optionalJson(url)},
                                {"urlReadable", page && page->urlReadable()},
                                {"isPrivate", isPrivate},
                                {"privateKnown", !page || page->isPrivate.has_value()},
                                {"problem", page && !page->problem.empty() ? nlohmann::json(page->problem)
                                                                           : nlohmann::json()}};
            printJson(j);
            return;
        }
        // Only the text form reports an empty front; the JSON form has already returned.
        if (!info) {
            std::cout << "Nothing in front\n";
            return;
        }
        // Three answers: yes when private, cannot be told when a page exists but its isPrivate is
        // empty, otherwise no.
        std::string privacy = isPrivate ? "yes" : page && !page->isPrivate ? "cannot be told" : "no";
        // The title goes through printable, so terminal escapes in it show as spaces.
        std::cout << "Application:    " << info->appName << "\n"
                  << "Application id: " << info->applicationId.value_or("-") << "\n"
                  << "Process id:     " << info->processIdentifier << "\n"
                  << "Window:         " << printable(info->windowTitle) << "\n"
                  << "Address:        " << url.value_or("-") << "\n"
                  << "Private:        " << privacy << "\n";
        if (page && !page->problem.empty()) std::cout << "Note:           " << page->problem << "\n";
    });

    auto* snapshot = app.add_subcommand("snapshot", "Write one frame of a display stream as PNG");
    auto displayId = std::make_shared<std::optional<uint32_t>>();
    auto output = std::make_shared<std::string>();
    // Left empty, pickDisplay falls back to the main display, then to the first one listed.
    snapshot->add_option("--display", *displayId, "Display id (see kavio displays); default: the main display");
    snapshot->add_option("-o,--output", *output, "PNG file to write")->required();
    snapshot->add_flag("--json", *json, "Print JSON");
    snapshot->callback([json, displayId, output] {
        auto& source = (*runtime().captureSource());
        auto list = source.shareableContent(false, true).displays;
        // Copied out of the list by value; pickDisplay throws before any capture starts when the
        // list is empty or the id is unknown.
        const CaptureDisplay display = pickDisplay(list, *displayId, source.mainDisplayID());
        Image image = takeDisplaySnapshot(source, display, CaptureConfiguration::defaultConfiguration(),
                                          std::chrono::seconds(10));
        // The file is written before anything is printed, so output appears only once
        // writeImageFile has returned.
        writeImageFile(image, *output);
        if (*json) {
            // JSON gives the absolute path; the text line below repeats the path as it was typed.
            printJson({{"displayId", display.displayID},
                       {"width", image.width},
                       {"height", image.height},
                       {"path", fs::absolute(*output).string()}});
            return;
        }
        std::cout << "Wrote " << image.width << "x" << image.height << " frame of display " << display.displayID
                  << " to " << *output << "\n";
    });
}

}  // namespace kavio::cli
