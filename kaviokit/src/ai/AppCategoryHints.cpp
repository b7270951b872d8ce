/*
 * Decides whether an application id has a known activity category, and turns Linux application ids
 * and display names into ids that the category table uses. category looks an id up in one static
 * table. applicationId tries the id itself, then an alias from the shared alias table, then a
 * lower-cased lookup in a role table. applicationIdForAppName also maps a desktop-entry Name to
 * its id by scanning application directories, and caches one index per directory list behind a
 * mutex.
 */
#include "kavio/ai/AppCategoryHints.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "kavio/apps/ApplicationAliases.h"
#include "kavio/apps/ApplicationIdentity.h"

namespace kavio::AppCategoryHints {
namespace {

namespace fs = std::filesystem;

// Desktop-entry Name -> id over a list of application directories, as the
// identity resolver ids them (relative path, '/' -> '-').
std::map<std::string, std::string> namesToIds(const std::vector<fs::path>& dirs) {
    std::map<std::string, std::string> out;
    for (const auto& dir : dirs) {
        std::error_code ec;
        // Missing or unreadable directories are skipped silently.
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<std::pair<std::string, fs::path>> found;
        // The walk stops at the first iteration error. Subdirectories that deny permission are
        // skipped instead of ending it.
        for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Entries deeper than depth 3 (depth 0 being the directory's own children) are skipped
            // and not descended into, which bounds the scan.
            if (it.depth() > 3) {
                it.disable_recursion_pending();
                continue;
            }
            const auto& p = it->path();
            if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            std::string rel = fs::relative(p, dir, ec).string();
            if (ec) continue;
            // Removes the 8-character '.desktop' suffix, then replaces slashes: 'apps/foo.desktop'
            // becomes 'apps-foo'.
            rel.resize(rel.size() - 8);
            std::replace(rel.begin(), rel.end(), '/', '-');
            found.emplace_back(rel, p);
        }
        // Sorting by id fixes which entry claims a duplicated Name within one directory. Since
        // emplace keeps the first, earlier directories win over later ones, and smaller ids win
        // within a directory.
        std::sort(found.begin(), found.end());
        for (auto& [id, path] : found) {
            auto entry = ApplicationIdentityResolver::parseDesktopEntry(path, id);
            if (entry && !entry->name.empty()) out.emplace(entry->name, id);  // earlier ones win
        }
    }
    return out;
}

// Linux applications in the role of an entry of the table (a terminal for
// Terminal, a mail client for Mail), keyed by lower-case Linux id. Kept here
// and not in the shared alias table: that table decides what capture
// reports and what exclusions match, and there each of these applications
// must stay itself (excluding one terminal must not exclude every terminal).
const std::unordered_map<std::string, std::string>& roleTable() {
    // Allocated once and never freed, so it is never destroyed. Its keys are lower case because
    // applicationId lower-cases the id before looking it up.
    static const auto* table = new std::unordered_map<std::string, std::string>{
        {"org.gnome.terminal", "com.apple.Terminal"}, {"gnome-terminal", "com.apple.Terminal"},
        {"gnome-terminal-server", "com.apple.Terminal"}, {"org.gnome.console", "com.apple.Terminal"},
        {"kgx", "com.apple.Terminal"}, {"org.kde.konsole", "com.apple.Terminal"}, {"konsole", "com.apple.Terminal"},
        {"xfce4-terminal", "com.apple.Terminal"}, {"xterm", "com.apple.Terminal"}, {"uxterm", "com.apple.Terminal"},
        {"alacritty", "com.apple.Terminal"}, {"kitty", "com.apple.Terminal"}, {"foot", "com.apple.Terminal"},
        {"tilix", "com.apple.Terminal"}, {"com.gexperts.tilix", "com.apple.Terminal"},
        {"terminator", "com.apple.Terminal"}, {"org.wezfurlong.wezterm", "com.apple.Terminal"},
        {"wezterm", "com.apple.Terminal"},
        {"thunderbird", "com.apple.mail"}, {"org.mozilla.thunderbird", "com.apple.mail"},
        {"evolution", "com.apple.mail"}, {"org.gnome.evolution", "com.apple.mail"},
        {"geary", "com.apple.mail"}, {"org.gnome.geary", "com.apple.mail"},
        {"kmail", "com.apple.mail"}, {"org.kde.kmail2", "com.apple.mail"},
        {"libreoffice-writer", "com.microsoft.Word"}, {"libreoffice-calc", "com.microsoft.Excel"},
        {"libreoffice-impress", "com.microsoft.Powerpoint"},
        {"gimp", "com.adobe.Photoshop"}, {"org.gimp.gimp", "com.adobe.Photoshop"},
        {"gimp-2.10", "com.adobe.Photoshop"}, {"krita", "com.adobe.Photoshop"}, {"org.kde.krita", "com.adobe.Photoshop"},
        {"inkscape", "com.adobe.Illustrator"}, {"org.inkscape.inkscape", "com.adobe.Illustrator"},
        {"darktable", "com.adobe.Lightroom"}, {"org.darktable.darktable", "com.adobe.Lightroom"},
        {"kdenlive", "com.adobe.Premiere"}, {"org.kde.kdenlive", "com.adobe.Premiere"},
        {"ardour", "com.apple.Logic10"},
        {"slack", "com.tinyspeck.slackmacgap"}, {"com.slack.slack", "com.tinyspeck.slackmacgap"},
    };
    return *table;
}

}  // namespace

const std::unordered_map<std::string, ActivityCategory>& applicationIdToCategory() {
    using C = ActivityCategory;
    // Keys are exact, case-sensitive ids. An unlisted id gives no hint, and categorize then falls
    // back to the model.
    static const auto* table = new std::unordered_map<std::string, ActivityCategory>{
        {"us.zoom.xos", C::meeting},
        {"com.microsoft.teams", C::meeting},
        {"com.google.Chrome.app.Rooms", C::meeting},
        {"com.apple.FaceTime", C::meeting},
        {"com.webex.meetingmanager", C::meeting},
        {"com.apple.dt.Xcode", C::coding},
        {"com.microsoft.VSCode", C::coding},
        {"com.sublimetext.4", C::coding},
        {"com.jetbrains.intellij", C::coding},
        {"com.apple.Terminal", C::coding},
        {"com.googlecode.iterm2", C::coding},
        {"dev.warp.Warp-Stable", C::coding},
        {"com.github.atom", C::coding},
        {"com.apple.mail", C::email},
        {"com.microsoft.Outlook", C::email},
        {"com.readdle.smartemail-Mac", C::email},
        {"com.apple.iWork.Pages", C::documents},
        {"com.apple.iWork.Numbers", C::documents},
        {"com.apple.iWork.Keynote", C::documents},
        {"com.microsoft.Word", C::documents},
        {"com.microsoft.Excel", C::documents},
        {"com.microsoft.Powerpoint", C::documents},
        {"com.apple.Notes", C::documents},
        {"md.obsidian", C::documents},
        {"com.notion.id", C::documents},
        {"com.adobe.Photoshop", C::creative},
        {"com.adobe.Illustrator", C::creative},
        {"com.adobe.Lightroom", C::creative},
        {"com.figma.Desktop", C::creative},
        {"com.bohemiancoding.sketch3", C::creative},
        {"com.apple.FinalCut", C::creative},
        {"com.apple.Logic10", C::creative},
        {"com.adobe.Premiere", C::creative},
        {"com.affinity.designer2", C::creative},
        {"com.affinity.photo2", C::creative},
        {"com.tinyspeck.slackmacgap", C::communication},
        {"com.hnc.Discord", C::communication},
        {"com.apple.MobileSMS", C::communication},
        {"com.apple.iChat", C::communication},
        {"org.whispersystems.signal-desktop", C::communication},
        {"ru.keepcoder.Telegram", C::communication},
        {"com.spotify.client", C::entertainment},
        {"com.apple.Music", C::entertainment},
        {"com.apple.TV", C::entertainment},
        {"com.netflix.Netflix", C::entertainment},
    };
    return *table;
}

std::optional<ActivityCategory> category(const std::optional<std::string>& appId) {
    if (!appId) return std::nullopt;
    const auto& table = applicationIdToCategory();
    auto it = table.find(*appId);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> applicationId(std::string_view linuxId) {
    if (linuxId.empty()) return std::nullopt;
    // Order matters: a direct table match wins, then an alias, but only when that alias is itself
    // in the table, then the role mapping. Example: 'KONSOLE', if neither earlier step matches,
    // lower-cases to 'konsole' and maps to the Terminal id, which is coding.
    if (applicationIdToCategory().count(std::string(linuxId))) return std::string(linuxId);
    auto alias = aliasedApplicationId(linuxId);
    if (alias && applicationIdToCategory().count(*alias)) return alias;
    std::string key(linuxId);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = roleTable().find(key); it != roleTable().end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> applicationIdForAppName(std::string_view appName,
                                                      const std::vector<std::filesystem::path>& applicationDirs) {
    if (appName.empty()) return std::nullopt;
    if (auto direct = applicationId(appName)) return direct;
    static std::mutex mutex;
    // The cache is keyed by the exact directory list. Each list is scanned once per process, so
    // later changes in those directories are not seen.
    static std::map<std::vector<fs::path>, std::map<std::string, std::string>> indexes;
    // The lock also covers the scan, so concurrent callers wait for one scan rather than each
    // repeating it.
    std::lock_guard lk(mutex);
    auto it = indexes.find(applicationDirs);
    if (it == indexes.end()) it = indexes.emplace(applicationDirs, namesToIds(applicationDirs)).first;
    auto entry = it->second.find(std::string(appName));
    if (entry == it->second.end()) return std::nullopt;
    // The desktop id found goes back through applicationId, so a Name yields a result only when
    // its id is in the table or reaches it through an alias or role.
    return applicationId(entry->second);
}

std::optional<std::string> applicationIdForAppName(std::string_view appName) {
    // The default directories are resolved once, on first use.
    static const std::vector<fs::path> dirs = ApplicationIdentityResolver::defaultApplicationDirs();
    return applicationIdForAppName(appName, dirs);
}

}  // namespace kavio::AppCategoryHints
