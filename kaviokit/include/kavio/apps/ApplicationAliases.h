#pragma once
// Linux application ids (desktop-entry ids, Flatpak/Snap app ids, WM_CLASS
// names) mapped onto the application ids that the password
// manager, browser, video-player and category tables use, so those tables
// work for Linux applications. Matching ignores letter case.

#include <optional>
#include <string>
#include <string_view>

namespace kavio {

// The table's identifier for a Linux id, when the table knows the application.
std::optional<std::string> aliasedApplicationId(std::string_view linuxId);
// The table's identifier when known, else the id unchanged.
std::string canonicalApplicationId(std::string_view linuxId);

}  // namespace kavio
