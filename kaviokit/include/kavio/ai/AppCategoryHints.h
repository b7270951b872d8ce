#pragma once
// Well-known applications and their activity category, so they are
// classified without the model. Keys are the application
// identifiers of the category table; Linux applications reach them through
// the alias table (ApplicationAliases.h), as the exclusion and video-player
// tables do. No browser is listed: browsing is decided by the model.
// Pure functions, any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavio/ai/ActivityCategory.h"

namespace kavio::AppCategoryHints {

// The 45 entries; exact, case-sensitive keys. Built once on first use.
const std::unordered_map<std::string, ActivityCategory>& applicationIdToCategory();

// The category of an exact application id; absent for none or an unknown one.
std::optional<ActivityCategory> category(const std::optional<std::string>& appId);

// The application id a Linux application is known by in the table: the
// id itself when it is a key, else its alias (desktop-entry id, Flatpak or
// Snap id, WM_CLASS, in any letter case), else the entry whose role it
// plays (GNOME Terminal for Terminal, Thunderbird for Mail, LibreOffice
// Calc for Excel). Absent when the table has no entry.
std::optional<std::string> applicationId(std::string_view linuxId);

// The same for an application as a frame names it (the desktop entry's
// Name, as "Visual Studio Code" or "Slack"): the name read as an id, else
// the id of the desktop entry in `applicationDirs` with exactly that Name
// (earlier directories win). The entries of each directory list are read
// once per process.
std::optional<std::string> applicationIdForAppName(std::string_view appName,
                                                      const std::vector<std::filesystem::path>& applicationDirs);
// With the XDG application directories of this machine.
std::optional<std::string> applicationIdForAppName(std::string_view appName);

}  // namespace kavio::AppCategoryHints
