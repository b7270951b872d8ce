#include "kavio/apps/ApplicationIdentity.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "kavio/apps/ApplicationAliases.h"

namespace kavio {

namespace fs = std::filesystem;

namespace {

constexpr auto kRecheckInterval = std::chrono::seconds(10);

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::optional<std::string> readSmallFile(const fs::path& p, size_t limit = 1 << 20) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data;
    char chunk[4096];
    while (data.size() < limit && in.read(chunk, sizeof chunk).gcount() > 0)
        data.append(chunk, static_cast<size_t>(in.gcount()));
    if (data.size() > limit) data.resize(limit);
    return data;
}

uint64_t processStartTime(const fs::path& dir) {
    auto stat = readSmallFile(dir / "stat", 4096);
    if (!stat) return 0;
    // Field 22 (start time), counted from the field after the command's ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 > stat->size()) return 0;
    std::stringstream ss(stat->substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && ss >> field; ++i)
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

// Desktop-entry string values escape \s \n \t \r \\.
std::string unescape(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            switch (n) {
                case 's': out += ' '; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                default: out += n;
            }
        } else {
            out += v[i];
        }
    }
    return out;
}

// The program an Exec line starts, without directory, wrapper "env" and
// variable assignments.
std::string execProgram(const std::string& exec) {
    std::vector<std::string> tokens;
    std::string cur;
    bool quoted = false;
    for (char c : exec) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) tokens.push_back(std::move(cur)), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    for (const auto& t : tokens) {
        std::string base = fs::path(t).filename().string();
        if (base == "env" || t.find('=') != std::string::npos || t.starts_with('-')) continue;
        return base;
    }
    return {};
}

std::optional<std::string> envValue(const std::string& environ, std::string_view key) {
    size_t pos = 0;
    while (pos < environ.size()) {
        size_t end = environ.find('\0', pos);
        if (end == std::string::npos) end = environ.size();
        std::string_view entry(environ.data() + pos, end - pos);
        if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
            return std::string(entry.substr(key.size() + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

void appendDataDirs(std::vector<fs::path>& out, const char* list, const char* fallback) {
    std::string value = list && *list ? list : fallback;
    std::stringstream ss(value);
    std::string part;
    while (std::getline(ss, part, ':'))
        if (!part.empty() && fs::path(part).is_absolute()) out.push_back(fs::path(part) / "applications");
}

}  // namespace

std::vector<fs::path> ApplicationIdentityResolver::defaultApplicationDirs() {
    std::vector<fs::path> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome) dirs.push_back(fs::path(dataHome) / "applications");
    else if (home && *home) dirs.push_back(fs::path(home) / ".local/share/applications");
    if (home && *home) dirs.push_back(fs::path(home) / ".local/share/flatpak/exports/share/applications");
    dirs.push_back("/var/lib/flatpak/exports/share/applications");
    appendDataDirs(dirs, std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share");
    dirs.push_back("/var/lib/snapd/desktop/applications");
    // The same directory listed twice would only cost time.
    std::vector<fs::path> unique;
    for (auto& d : dirs)
        if (std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(d);
    return unique;
}

ApplicationIdentityResolver::ApplicationIdentityResolver() : ApplicationIdentityResolver(defaultApplicationDirs()) {}

ApplicationIdentityResolver::ApplicationIdentityResolver(std::vector<fs::path> applicationDirs, fs::path procRoot)
    : dirs_(std::move(applicationDirs)), procRoot_(std::move(procRoot)) {}

std::optional<DesktopEntry> ApplicationIdentityResolver::parseDesktopEntry(const fs::path& file, std::string id) {
    auto text = readSmallFile(file, 256 * 1024);
    if (!text) return std::nullopt;
    DesktopEntry e;
    e.id = std::move(id);
    e.path = file;
    bool inGroup = false, sawName = false, hidden = false;
    std::string type;
    std::stringstream ss(*text);
    std::string line;
    while (std::getline(ss, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            if (inGroup) break;  // only the first group matters
            inGroup = t == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        std::string value = unescape(trim(t.substr(eq + 1)));
        if (key == "Name") e.name = value, sawName = true;
        else if (key == "StartupWMClass" && !value.empty()) e.startupWMClass = value;
        else if (key == "Exec") e.exec = value;
        else if (key == "Type") type = value;
        else if (key == "NoDisplay") e.noDisplay = value == "true";
        else if (key == "Hidden") hidden = value == "true";
    }
    if (!sawName || type != "Application") return std::nullopt;
    if (hidden) e.name.clear(), e.exec.clear(), e.startupWMClass.reset(), e.noDisplay = true;
    return e;
}

void ApplicationIdentityResolver::loadIndex() {
    entries_.clear();
    byId_.clear();
    cache_.clear();
    dirTimes_.clear();
    for (const auto& dir : dirs_) {
        std::error_code ec;
        dirTimes_.push_back(fs::last_write_time(dir, ec));
        if (ec || !fs::is_directory(dir, ec)) continue;
        std::vector<std::pair<std::string, fs::path>> found;
        for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it.depth() > 3) {
                it.disable_recursion_pending();
                continue;
            }
            const auto& p = it->path();
            if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            std::string rel = fs::relative(p, dir, ec).string();
            if (ec) continue;
            rel.resize(rel.size() - 8);  // ".desktop"
            std::replace(rel.begin(), rel.end(), '/', '-');
            found.emplace_back(rel, p);
        }
        std::sort(found.begin(), found.end());
        for (auto& [id, path] : found) {
            if (byId_.count(id)) continue;  // an earlier directory wins, hidden entries included
            auto entry = parseDesktopEntry(path, id);
            if (!entry) continue;
            byId_[id] = entries_.size();
            entries_.push_back(std::move(*entry));
        }
    }
    loaded_ = true;
    lastCheck_ = std::chrono::steady_clock::now();
}

void ApplicationIdentityResolver::refreshIfNeeded() {
    if (!loaded_) return loadIndex();
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck_ < kRecheckInterval) return;
    lastCheck_ = now;
    for (size_t i = 0; i < dirs_.size(); ++i) {
        std::error_code ec;
        auto t = fs::last_write_time(dirs_[i], ec);
        if (i >= dirTimes_.size() || t != dirTimes_[i]) return loadIndex();
    }
    if (cache_.size() > 4096) cache_.clear();
}

std::optional<DesktopEntry> ApplicationIdentityResolver::desktopEntry(const std::string& id) {
    std::lock_guard lk(mutex_);
    refreshIfNeeded();
    auto it = byId_.find(id);
    if (it == byId_.end() || entries_[it->second].name.empty()) return std::nullopt;
    return entries_[it->second];
}

std::vector<NamedApplication> ApplicationIdentityResolver::applicationsNamed(const std::string& typed) {
    std::string name = typed;
    if (name.size() > 8 && lower(name).ends_with(".desktop")) name.resize(name.size() - 8);
    std::vector<NamedApplication> out;
    if (name.empty()) return out;
    std::lock_guard lk(mutex_);
    refreshIfNeeded();
    std::vector<const DesktopEntry*> found;
    for (const auto& e : entries_) {
        if (e.name.empty()) continue;
        if (equalsIgnoringCase(e.id, name) || equalsIgnoringCase(e.name, name) ||
            (e.startupWMClass && equalsIgnoringCase(*e.startupWMClass, name)))
            found.push_back(&e);
    }
    // A window of that class or app_id, as resolve() identifies it.
    Query asClass;
    asClass.windowClass = asClass.windowClassInstance = name;
    if (const DesktopEntry* e = findEntry(asClass, ProcessFacts{}))
        if (std::find(found.begin(), found.end(), e) == found.end()) found.push_back(e);
    std::sort(found.begin(), found.end());
    for (const DesktopEntry* e : found)
        out.push_back({canonicalApplicationId(e->id), e->name, e->id, e->startupWMClass});
    return out;
}

ApplicationIdentityResolver::ProcessFacts ApplicationIdentityResolver::processFacts(int32_t pid) const {
    ProcessFacts f;
    if (pid <= 0) return f;
    fs::path dir = procRoot_ / std::to_string(pid);
    if (auto comm = readSmallFile(dir / "comm", 256)) f.name = trim(*comm);
    std::error_code ec;
    auto exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) {
        std::string base = exe.filename().string();
        if (auto del = base.find(" (deleted)"); del != std::string::npos) base.resize(del);
        f.exe = base;
    }
    if (auto env = readSmallFile(dir / "environ")) {
        if (auto v = envValue(*env, "FLATPAK_ID"); v && !v->empty()) f.flatpakId = v;
        if (auto v = envValue(*env, "SNAP_INSTANCE_NAME"); v && !v->empty()) f.snapName = v;
        else if (auto n = envValue(*env, "SNAP_NAME"); n && !n->empty()) f.snapName = n;
    }
    // Another user's process hides its environment; its cgroup names the sandbox too.
    if (!f.flatpakId && !f.snapName) {
        if (auto cg = readSmallFile(dir / "cgroup", 16384)) {
            std::stringstream ss(*cg);
            std::string part;
            while (std::getline(ss, part, '/')) {
                part = trim(part);
                if (part.starts_with("app-flatpak-") && part.ends_with(".scope")) {
                    std::string id = part.substr(12, part.size() - 12 - 6);
                    auto dash = id.rfind('-');
                    if (dash != std::string::npos &&
                        std::all_of(id.begin() + dash + 1, id.end(), [](unsigned char c) { return std::isdigit(c); }))
                        id.resize(dash);
                    if (!id.empty()) f.flatpakId = id;
                } else if (part.starts_with("snap.") && part.ends_with(".scope")) {
                    auto dot = part.find('.', 5);
                    if (dot != std::string::npos && dot > 5) f.snapName = part.substr(5, dot - 5);
                }
            }
        }
    }
    return f;
}

const DesktopEntry* ApplicationIdentityResolver::findEntry(const Query& q, const ProcessFacts& p) const {
    auto usable = [](const DesktopEntry& e) { return !e.name.empty(); };
    auto byId = [&](const std::string& id) -> const DesktopEntry* {
        auto it = byId_.find(id);
        return it != byId_.end() && usable(entries_[it->second]) ? &entries_[it->second] : nullptr;
    };
    // A sandboxed application's entry is named after its app id.
    if (p.flatpakId)
        if (auto* e = byId(*p.flatpakId)) return e;
    if (p.snapName) {
        if (auto* e = byId(*p.snapName + "_" + *p.snapName)) return e;
        for (const auto& e : entries_)
            if (usable(e) && e.id.starts_with(*p.snapName + "_")) return &e;
    }
    // Entries that name the window class they open win over id guesses;
    // visible entries over NoDisplay helpers.
    std::vector<std::string> classes;
    if (!q.windowClass.empty()) classes.push_back(q.windowClass);
    if (!q.windowClassInstance.empty() && q.windowClassInstance != q.windowClass)
        classes.push_back(q.windowClassInstance);
    using Test = std::function<bool(const DesktopEntry&, const std::string&)>;
    const Test tests[] = {
        [](const DesktopEntry& e, const std::string& c) { return e.startupWMClass && *e.startupWMClass == c; },
        [](const DesktopEntry& e, const std::string& c) {
            return e.startupWMClass && equalsIgnoringCase(*e.startupWMClass, c);
        },
        [](const DesktopEntry& e, const std::string& c) { return equalsIgnoringCase(e.id, c); },
        // "org.gnome.gedit" for class "Gedit"
        [](const DesktopEntry& e, const std::string& c) {
            auto dot = e.id.rfind('.');
            return dot != std::string::npos && equalsIgnoringCase(std::string_view(e.id).substr(dot + 1), c);
        },
    };
    for (const auto& test : tests) {
        for (const auto& c : classes) {
            const DesktopEntry* hidden = nullptr;
            for (const auto& e : entries_) {
                if (!usable(e) || !test(e, c)) continue;
                if (!e.noDisplay) return &e;
                if (!hidden) hidden = &e;
            }
            if (hidden) return hidden;
        }
    }
    // Last, the program the process runs.
    for (const std::string& prog : {p.exe, p.name}) {
        if (prog.empty()) continue;
        for (const auto& e : entries_)
            if (usable(e) && !e.noDisplay && (execProgram(e.exec) == prog || equalsIgnoringCase(e.id, prog)))
                return &e;
    }
    return nullptr;
}

ApplicationIdentity ApplicationIdentityResolver::resolve(const Query& q) {
    const int32_t pid = q.processIsLocal && q.processID > 0 ? q.processID : 0;
    // The start time tells a reused process id from the one cached.
    const uint64_t started = pid ? processStartTime(procRoot_ / std::to_string(pid)) : 0;
    auto key = std::make_tuple(pid, started, q.windowClassInstance, q.windowClass);
    {
        std::lock_guard lk(mutex_);
        refreshIfNeeded();
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    ProcessFacts p = processFacts(pid);
    std::lock_guard lk(mutex_);

    ApplicationIdentity id;
    id.sandboxAppId = p.flatpakId ? p.flatpakId : p.snapName;
    const DesktopEntry* entry = findEntry(q, p);
    if (entry) {
        id.desktopEntryId = entry->id;
        id.name = entry->name;
    } else if (!q.windowClass.empty()) {
        id.name = q.windowClass;
    } else if (!q.windowClassInstance.empty()) {
        id.name = q.windowClassInstance;
    } else {
        id.name = p.name;
    }
    // The identifier: the sandbox's app id or the entry id; without either, a
    // class or program the alias table knows, else the window class itself.
    std::optional<std::string> raw;
    if (p.flatpakId) raw = p.flatpakId;
    else if (entry) raw = entry->id;
    else if (p.snapName) raw = p.snapName;
    if (raw) {
        id.applicationId = canonicalApplicationId(*raw);
    } else {
        for (const std::string& candidate : {q.windowClass, q.windowClassInstance, p.exe, p.name}) {
            if (candidate.empty()) continue;
            if (auto alias = aliasedApplicationId(candidate)) {
                id.applicationId = alias;
                break;
            }
        }
        if (!id.applicationId && !q.windowClass.empty()) id.applicationId = q.windowClass;
    }
    cache_.emplace(std::move(key), id);
    return id;
}

}  // namespace kavio
