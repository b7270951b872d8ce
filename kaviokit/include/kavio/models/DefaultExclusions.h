#pragma once
// Applications excluded without being stored anywhere: the password
// managers. Linux application ids reach these identifiers through the alias
// table (kavio/apps/ApplicationAliases.h): KeePassXC, Bitwarden,
// 1Password and the GNOME and KDE keyrings among others.
// The sets are built once, safely under concurrent first use, and never change.

#include <optional>
#include <string>
#include <unordered_set>

namespace kavio {

class DefaultExclusions {
public:
    using IdentifierSet = std::unordered_set<std::string>;

    // The 12 password managers; also the whole of defaultExcludedApps().
    static const IdentifierSet& passwordManagers();
    // System settings panes, offered for display or opt-in; not excluded by default.
    static const IdentifierSet& sensitiveSystemApps();
    static const IdentifierSet& defaultExcludedApps();

    // Exact, case-sensitive membership; false for an absent identifier.
    static bool isDefaultExcluded(const std::optional<std::string>& applicationId);
    static bool isPasswordManager(const std::optional<std::string>& applicationId);
};

}  // namespace kavio
