#pragma once
// The frontmost application and window title at one moment.

#include <cstdint>
#include <optional>
#include <string>

namespace kavio {

struct WindowInfo {
    std::string appName;
    std::string windowTitle;  // empty when none could be read
    std::optional<std::string> applicationId;
    std::optional<std::string> url;  // always absent here; the engine carries the URL
    int32_t processIdentifier = 0;

    WindowInfo() = default;
    WindowInfo(std::string appName, std::string windowTitle, std::optional<std::string> applicationId,
               std::optional<std::string> url, int32_t processIdentifier)
        : appName(std::move(appName)),
          windowTitle(std::move(windowTitle)),
          applicationId(std::move(applicationId)),
          url(std::move(url)),
          processIdentifier(processIdentifier) {}
    bool operator==(const WindowInfo&) const = default;
};

}  // namespace kavio
