/*
 * Holds built-in lists of application identifiers: password managers, each with a display name and
 * its identifiers, and a set of system settings applications. Lookups by name pass through
 * exclusionNameKey, so "Foo.desktop", "foo" and "FOO" all reach the same entry. Each table is
 * built on first use in a function-local static and never rebuilt. Only password managers count as
 * excluded by default, and linuxIdsForStoredId maps certain stored identifiers to lists of other
 * identifiers.
 */
#include "kavio/models/DefaultExclusions.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace kavio {

// Lowercases byte by byte, going through unsigned char so bytes above 127 are still valid input to
// tolower.
std::string exclusionNameKey(std::string_view name) {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    constexpr std::string_view suffix = ".desktop";
    // The strict size check leaves a name that is exactly ".desktop" whole, so stripping never
    // yields an empty key; "Org.Example.App.desktop" gives "org.example.app".
    if (key.size() > suffix.size() && key.ends_with(suffix)) key.resize(key.size() - suffix.size());
    return key;
}

const std::vector<DefaultExclusions::Application>& DefaultExclusions::passwordManagerApplications() {
    // Desktop ids (Debian's packages and the vendors'), Flatpak ids and WM
    // classes or Wayland app_ids, where they differ.
    static const std::vector<Application> apps = {
        {"KeePassXC", {"org.keepassxc.KeePassXC", "keepassxc"}},
        {"KeePass", {"keepass2", "KeePass"}},
        {"KeePassX", {"keepassx", "org.keepassx.KeePassX"}},
        {"Bitwarden", {"com.bitwarden.desktop", "bitwarden"}},
        {"1Password", {"1password"}},
        {"Enpass", {"enpass"}},
        {"Passwords and Keys", {"org.gnome.seahorse.Application", "seahorse"}},
        {"KWalletManager", {"org.kde.kwalletmanager5", "kwalletmanager5", "org.kde.kwalletmanager", "kwalletmanager"}},
        {"QtPass", {"qtpass"}},
        {"Gopass UI", {"gopass-ui"}},
        {"Secrets", {"org.gnome.World.Secrets", "org.gnome.PasswordSafe", "gnome-passwordsafe"}},
        {"KeeWeb", {"net.antelle.keeweb", "keeweb"}},
        {"NordPass", {"nordpass"}},
    };
    return apps;
}

// Flattens the ids of every application into one set, built on the first call. Ids are inserted as
// written, not through exclusionNameKey, and display names are left out, unlike the lookup in
// passwordManager.
const DefaultExclusions::IdentifierSet& DefaultExclusions::passwordManagers() {
    static const IdentifierSet set = [] {
        IdentifierSet s;
        for (const auto& app : passwordManagerApplications()) s.insert(app.ids.begin(), app.ids.end());
        return s;
    }();
    return set;
}

// Not merged into defaultExcludedApps, and not consulted by isDefaultExcluded.
const DefaultExclusions::IdentifierSet& DefaultExclusions::sensitiveSystemApps() {
    static const IdentifierSet set = {"org.gnome.Settings", "gnome-control-center", "systemsettings",
                                      "org.kde.systemsettings", "xfce-settings-manager"};
    return set;
}

// The default exclusions are exactly the password-manager identifiers.
const DefaultExclusions::IdentifierSet& DefaultExclusions::defaultExcludedApps() { return passwordManagers(); }

const DefaultExclusions::Application* DefaultExclusions::passwordManager(std::string_view applicationId) {
    // Keys are each display name and every id, all normalised by exclusionNameKey. emplace keeps
    // the first entry for a key, so if two applications share a key, the one listed earlier wins.
    // The map is allocated once and never destroyed, so it stays valid even during static
    // destruction.
    static const auto* byKey = [] {
        auto* m = new std::unordered_map<std::string, const Application*>();
        for (const auto& app : passwordManagerApplications()) {
            m->emplace(exclusionNameKey(app.name), &app);
            for (const auto& id : app.ids) m->emplace(exclusionNameKey(id), &app);
        }
        return m;
    }();
    // The query is normalised the same way as the keys, so a display name, an id in another case,
    // or an id with ".desktop" all match; an unknown name gives null.
    auto it = byKey->find(exclusionNameKey(applicationId));
    return it == byKey->end() ? nullptr : it->second;
}

// An absent id is never excluded; a present one is excluded exactly when passwordManager finds it.
bool DefaultExclusions::isDefaultExcluded(const std::optional<std::string>& applicationId) {
    return applicationId && passwordManager(*applicationId) != nullptr;
}

// Same answer as isDefaultExcluded, because the defaults are only the password managers.
bool DefaultExclusions::isPasswordManager(const std::optional<std::string>& applicationId) {
    return isDefaultExcluded(applicationId);
}

std::vector<std::string> DefaultExclusions::linuxIdsForStoredId(std::string_view storedId) {
    // What `kavio exclude app` stored for these Linux names before: rows of
    // existing histories still hold them, so they keep their meaning.
    static const auto* table = new std::unordered_map<std::string, std::vector<std::string>>{
        {"com.tinyspeck.slackmacgap", {"com.slack.Slack", "slack"}},
        {"com.apple.keychainaccess", {"org.gnome.seahorse.Application", "org.kde.kwalletmanager5"}},
        {"com.1password.1password", {"1password"}},
        {"com.agilebits.onepassword7", {"1password"}},
        {"com.agilebits.onepassword-osx", {"1password"}},
        {"com.enpass.enpass-desktop", {"enpass"}},
        {"com.nordpass.nordpass", {"nordpass"}},
        {"com.keepersecurity.keeper-desktop", {"keeper-password-manager"}},
    };
    // The keys are written in lowercase so that the normalised query can match them; the returned
    // ids are passed back as listed, and an unknown id gives an empty list.
    auto it = table->find(exclusionNameKey(storedId));
    return it == table->end() ? std::vector<std::string>{} : it->second;
}

}  // namespace kavio
