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
            // Password managers known by several ids: one id each, the one
            // the default exclusions list first.
            {"keepassxc", "org.keepassxc.KeePassXC"}, {"org.keepassxc.keepassxc", "org.keepassxc.KeePassXC"},
            {"bitwarden", "com.bitwarden.desktop"}, {"com.bitwarden.desktop", "com.bitwarden.desktop"},
            {"seahorse", "org.gnome.seahorse.Application"},
            {"org.gnome.seahorse.application", "org.gnome.seahorse.Application"},
            {"kwalletmanager5", "org.kde.kwalletmanager5"}, {"org.kde.kwalletmanager5", "org.kde.kwalletmanager5"},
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
            {"slack", "com.slack.Slack"}, {"com.slack.slack", "com.slack.Slack"},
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

std::string canonicalLinuxApplicationId(std::string_view linuxId) {
    auto alias = aliasedApplicationId(linuxId);
    if (alias && table().count(lower(*alias))) return *alias;
    return std::string(linuxId);
}

std::vector<std::string> linuxIdsOf(std::string_view applicationId) {
    std::vector<std::string> out;
    for (const auto& [linuxId, id] : table())
        if (id == applicationId) out.push_back(linuxId);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kavio
