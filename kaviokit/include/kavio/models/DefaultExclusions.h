#pragma once
// Applications excluded without being stored anywhere: the password
// managers and keyrings of Linux desktops, each by the names its windows
// are known by (desktop-entry ids, Flatpak ids, WM classes). Names are
// compared as exclusionNameKey gives them: letter case and a ".desktop"
// ending do not count.
// The tables are built once, safely under concurrent first use, and never change.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kavio {

class DefaultExclusions {
public:
    using IdentifierSet = std::unordered_set<std::string>;

    struct Application {
        std::string name;              // as its desktop entry shows it
        std::vector<std::string> ids;  // the first is the one listed
    };
    static const std::vector<Application>& passwordManagerApplications();

    // Every id of every password manager; also the whole of defaultExcludedApps().
    static const IdentifierSet& passwordManagers();
    // System settings, offered for display or opt-in; not excluded by default.
    static const IdentifierSet& sensitiveSystemApps();
    static const IdentifierSet& defaultExcludedApps();

    // Membership by name key (case and ".desktop" ignored) among the ids and
    // names of the password managers; false for an absent id.
    static bool isDefaultExcluded(const std::optional<std::string>& applicationId);
    static bool isPasswordManager(const std::optional<std::string>& applicationId);
    // The password manager a name belongs to.
    static const Application* passwordManager(std::string_view applicationId);

    // Identifiers an older Kavio stored for Linux applications (another
    // platform's), mapped to the Linux ids of the same applications, so
    // that exclusions stored then keep matching. Empty for other values.
    static std::vector<std::string> linuxIdsForStoredId(std::string_view storedId);
};

// A name as exclusions compare it: ASCII lower case, without a ".desktop" ending.
std::string exclusionNameKey(std::string_view name);

}  // namespace kavio
