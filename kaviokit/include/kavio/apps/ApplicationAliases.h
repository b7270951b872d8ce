#pragma once
// Linux application ids (desktop-entry ids, Flatpak/Snap app ids, WM_CLASS
// names) mapped onto the application ids that the password
// manager, browser, video-player and category tables use, so those tables
// work for Linux applications. Matching ignores letter case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavio {

// The table's identifier for a Linux id, when the table knows the application.
std::optional<std::string> aliasedApplicationId(std::string_view linuxId);
// The table's identifier when known, else the id unchanged.
std::string canonicalApplicationId(std::string_view linuxId);
// canonicalApplicationId when that is itself one of the table's Linux ids
// ("keepassxc" -> "org.keepassxc.KeePassXC"), else the id unchanged: some of
// the table's identifiers are another platform's, never shown to people.
std::string canonicalLinuxApplicationId(std::string_view linuxId);
// The Linux ids (lower case) the table maps onto this identifier; empty when none.
std::vector<std::string> linuxIdsOf(std::string_view applicationId);

}  // namespace kavio
