#include "kavio/models/DefaultExclusions.h"

namespace kavio {

const DefaultExclusions::IdentifierSet& DefaultExclusions::passwordManagers() {
    static const IdentifierSet set = {
        "com.agilebits.onepassword7",
        "com.1password.1password",
        "com.agilebits.onepassword-osx",
        "com.lastpass.LastPass",
        "com.bitwarden.desktop",
        "com.dashlane.Dashlane",
        "com.enpass.Enpass-Desktop",
        "com.keepersecurity.keeper-desktop",
        "com.apple.keychainaccess",
        "com.nordpass.NordPass",
        "com.siber.RoboForm",
        "org.keepassxc.KeePassXC",
    };
    return set;
}

const DefaultExclusions::IdentifierSet& DefaultExclusions::sensitiveSystemApps() {
    static const IdentifierSet set = {"com.apple.systempreferences", "com.apple.systempreferences.universalaccess"};
    return set;
}

const DefaultExclusions::IdentifierSet& DefaultExclusions::defaultExcludedApps() { return passwordManagers(); }

bool DefaultExclusions::isDefaultExcluded(const std::optional<std::string>& applicationId) {
    return applicationId && defaultExcludedApps().count(*applicationId) > 0;
}

bool DefaultExclusions::isPasswordManager(const std::optional<std::string>& applicationId) {
    return applicationId && passwordManagers().count(*applicationId) > 0;
}

}  // namespace kavio
