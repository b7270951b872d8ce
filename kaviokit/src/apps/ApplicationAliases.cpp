#include "kavio/apps/ApplicationAliases.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace kavio {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const std::unordered_map<std::string, std::string>& table() {
    static const auto* t = [] {
        const std::pair<const char*, const char*> entries[] = {
            // Browsers
            {"firefox", "org.mozilla.firefox"}, {"firefox-esr", "org.mozilla.firefox"},
            {"org.mozilla.firefox", "org.mozilla.firefox"}, {"navigator", "org.mozilla.firefox"},
            {"chromium", "org.chromium.Chromium"}, {"chromium-browser", "org.chromium.Chromium"},
            {"org.chromium.chromium", "org.chromium.Chromium"},
            {"google-chrome", "com.google.Chrome"}, {"google-chrome-stable", "com.google.Chrome"},
            {"google-chrome-beta", "com.google.Chrome"}, {"com.google.chrome", "com.google.Chrome"},
            {"brave-browser", "com.brave.Browser"}, {"com.brave.browser", "com.brave.Browser"},
            {"microsoft-edge", "com.microsoft.edgemac"}, {"microsoft-edge-stable", "com.microsoft.edgemac"},
            {"com.microsoft.edge", "com.microsoft.edgemac"},
            {"opera", "com.operasoftware.Opera"}, {"com.opera.opera", "com.operasoftware.Opera"},
            {"vivaldi", "com.vivaldi.Vivaldi"}, {"vivaldi-stable", "com.vivaldi.Vivaldi"},
            {"com.vivaldi.vivaldi", "com.vivaldi.Vivaldi"},
            // Password managers and keyrings
            {"keepassxc", "org.keepassxc.KeePassXC"}, {"org.keepassxc.keepassxc", "org.keepassxc.KeePassXC"},
            {"keepass2", "org.keepassxc.KeePassXC"}, {"keepass", "org.keepassxc.KeePassXC"},
            {"bitwarden", "com.bitwarden.desktop"}, {"com.bitwarden.desktop", "com.bitwarden.desktop"},
            {"1password", "com.1password.1password"}, {"com.1password.1password", "com.1password.1password"},
            {"enpass", "com.enpass.Enpass-Desktop"}, {"nordpass", "com.nordpass.NordPass"},
            {"keeper", "com.keepersecurity.keeper-desktop"},
            {"keeper-password-manager", "com.keepersecurity.keeper-desktop"},
            {"dashlane", "com.dashlane.Dashlane"}, {"lastpass", "com.lastpass.LastPass"},
            {"roboform", "com.siber.RoboForm"},
            {"org.gnome.seahorse.application", "com.apple.keychainaccess"},
            {"seahorse", "com.apple.keychainaccess"},
            {"org.kde.kwalletmanager5", "com.apple.keychainaccess"}, {"kwalletmanager5", "com.apple.keychainaccess"},
            {"org.kde.kwalletmanager", "com.apple.keychainaccess"}, {"kwalletmanager", "com.apple.keychainaccess"},
            // Video and music players
            {"vlc", "org.videolan.vlc"}, {"org.videolan.vlc", "org.videolan.vlc"},
            {"mpv", "io.mpv"}, {"io.mpv.mpv", "io.mpv"},
            {"io.github.celluloid_player.celluloid", "io.mpv"}, {"celluloid", "io.mpv"},
            {"totem", "com.apple.QuickTimePlayerX"}, {"org.gnome.totem", "com.apple.QuickTimePlayerX"},
            {"spotify", "com.spotify.client"}, {"com.spotify.client", "com.spotify.client"},
            {"plexmediaplayer", "com.plexapp.plexmediaplayer"}, {"tv.plex.plexdesktop", "tv.plex.Plex"},
            {"kodi", "tv.kodi.Kodi"}, {"tv.kodi.kodi", "tv.kodi.Kodi"},
            // Applications of the category table with the same product on Linux
            {"code", "com.microsoft.VSCode"}, {"code-oss", "com.microsoft.VSCode"},
            {"com.visualstudio.code", "com.microsoft.VSCode"}, {"vscodium", "com.microsoft.VSCode"},
            {"sublime_text", "com.sublimetext.4"}, {"com.sublimetext.three", "com.sublimetext.4"},
            {"jetbrains-idea", "com.jetbrains.intellij"}, {"jetbrains-idea-ce", "com.jetbrains.intellij"},
            {"com.jetbrains.intellij-idea-community", "com.jetbrains.intellij"},
            {"slack", "com.tinyspeck.slackmacgap"}, {"com.slack.slack", "com.tinyspeck.slackmacgap"},
            {"discord", "com.hnc.Discord"}, {"com.discordapp.discord", "com.hnc.Discord"},
            {"signal", "org.whispersystems.signal-desktop"}, {"signal-desktop", "org.whispersystems.signal-desktop"},
            {"org.signal.signal", "org.whispersystems.signal-desktop"},
            {"telegram-desktop", "ru.keepcoder.Telegram"}, {"org.telegram.desktop", "ru.keepcoder.Telegram"},
            {"zoom", "us.zoom.xos"}, {"us.zoom.zoom", "us.zoom.xos"},
            {"teams", "com.microsoft.teams"}, {"teams-for-linux", "com.microsoft.teams"},
            {"obsidian", "md.obsidian"}, {"md.obsidian.obsidian", "md.obsidian"},
            {"figma-linux", "com.figma.Desktop"}, {"io.github.figma_linux.figma_linux", "com.figma.Desktop"},
        };
        auto* m = new std::unordered_map<std::string, std::string>();
        for (const auto& [k, v] : entries) m->emplace(k, v);
        return m;
    }();
    return *t;
}

}  // namespace

std::optional<std::string> aliasedApplicationId(std::string_view linuxId) {
    std::string key = lower(linuxId);
    // Snap desktop ids look like "firefox_firefox"; the part before '_' names the snap.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto it = table().find(key); it != table().end()) return it->second;
        auto us = key.find('_');
        if (us == std::string::npos || key.rfind("io.github.", 0) == 0) break;
        key.resize(us);
    }
    return std::nullopt;
}

std::string canonicalApplicationId(std::string_view linuxId) {
    if (auto a = aliasedApplicationId(linuxId)) return *a;
    return std::string(linuxId);
}

}  // namespace kavio
