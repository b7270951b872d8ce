#pragma once
// What a capture cycle learned about the browser window in front.
// A plain value; copy freely.

#include <optional>
#include <string>

namespace kavio {

struct BrowserPage {
    // The page's address with scheme, host, port and path only; absent when
    // it could not be read.
    std::optional<std::string> url;
    // Whether accessibility tells the window is private; absent when it
    // could not be told (the title's marker is tested separately).
    std::optional<bool> isPrivate;
    // Why the address or the private state is missing.
    std::string problem;

    bool urlReadable() const { return url.has_value(); }
    bool operator==(const BrowserPage&) const = default;
};

}  // namespace kavio
