/*
 * Decides whether a capture is excluded, checking the application first, then a private window,
 * then the URL's host. It keeps three in-memory sets: the stored app values as shown, the name
 * keys used for matching, and the canonical domains. Hit counters and load state share one lock
 * with these sets. Keys are built outside the lock from four sources: the password-manager
 * defaults, the stored values, the alias table and the installed applications the resolver finds.
 * The keys are then swapped in under the lock. Each change writes the store first and then
 * rebuilds the app caches from what the store holds, so rules stored elsewhere are also picked up.
 */
#include "kavio/services/ExclusionManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

#include "kavio/apps/ApplicationAliases.h"
#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/common/Log.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/models/Exclusion.h"
#include "kavio/stores/ExclusionStore.h"
#include "services/URLHost.h"

namespace kavio {
namespace {


constexpr Logger kLog(kKitSubsystem, "ExclusionManager");

// Gives the unordered sets a stable order for callers.
std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The shown set always starts from these defaults; appCount relies on that when it subtracts their
// count.
std::unordered_set<std::string> defaultApps() {
    const auto& d = DefaultExclusions::defaultExcludedApps();
    return {d.begin(), d.end()};
}

// A stored value and, for an identifier an older Kavio stored, the Linux
// ids of the same applications.
std::vector<std::string> namesOf(const std::string& value) {
    // The value is always first, so names[0] is the stored text and names[1], when present, is its
    // first Linux id. namesMatched and appExclusions depend on this order.
    std::vector<std::string> names{value};
    for (auto& id : DefaultExclusions::linuxIdsForStoredId(value)) names.push_back(std::move(id));
    return names;
}

// Whether the alias table's identifier for a name is itself a Linux id
// (some of its identifiers are another platform's, which are not shown).
bool isLinuxId(const std::string& canonical, const std::string& name) {
    // True when the two names share a name key, or when the name's canonical Linux id is the
    // canonical identifier itself.
    return exclusionNameKey(canonical) == exclusionNameKey(name) || canonicalLinuxApplicationId(name) == canonical;
}

// Distinct by name key, first spelling kept.
void appendName(std::vector<std::string>& names, std::unordered_set<std::string>& seen, const std::string& name) {
    // Empty names are skipped. Two spellings with the same name key are added once, and the first
    // spelling is kept.
    if (!name.empty() && seen.insert(exclusionNameKey(name)).second) names.push_back(name);
}

}  // namespace

// Returns "" only for a value outside the enumeration.
const char* text(ExclusionRule rule) {
    switch (rule) {
        case ExclusionRule::app: return "app";
        case ExclusionRule::privateWindow: return "privateWindow";
        case ExclusionRule::domain: return "domain";
    }
    return "";
}

// The private-window test is part of every decision; tests may put another in place.
ExclusionManager::ExclusionManager(ExclusionStore& store, std::shared_ptr<ApplicationIdentityResolver> applications)
    : store_(store),
      applications_(applications ? std::move(applications) : std::make_shared<ApplicationIdentityResolver>()),
      excludedApps_(defaultApps()),
      // The desktop entries are read at the first load, not by every program that makes a manager.
      excludedAppKeys_(appKeys({}, false)),
      privateWindowChecker_(BrowserURLExtractor::isPrivateWindow) {}

// For the value and each of its Linux ids, collects the keys of the name, of its canonical id and
// of that id's Linux aliases. When resolve is true it also adds each installed application's id,
// desktop id, display name and window class. The constructor passes false so that no desktop
// entries are read.
std::unordered_set<std::string> ExclusionManager::keysOf(const std::string& value, bool resolve) {
    std::unordered_set<std::string> keys;
    for (const auto& name : namesOf(value)) {
        keys.insert(exclusionNameKey(name));
        keys.insert(exclusionNameKey(canonicalApplicationId(name)));
        for (const auto& id : linuxIdsOf(canonicalApplicationId(name))) keys.insert(exclusionNameKey(id));
        if (!resolve) continue;
        for (const auto& app : applications_->applicationsNamed(name)) {
            keys.insert(exclusionNameKey(app.applicationId));
            keys.insert(exclusionNameKey(app.desktopEntryId));
            keys.insert(exclusionNameKey(app.name));
            if (app.windowClass) keys.insert(exclusionNameKey(*app.windowClass));
        }
    }
    return keys;
}

// The password managers' keys are always included, so no stored set of values can leave them
// unmatched. merge moves each key into the result; keys that are already there stay in the
// temporary set and are dropped with it.
std::unordered_set<std::string> ExclusionManager::appKeys(const std::vector<std::string>& storedValues, bool resolve) {
    std::unordered_set<std::string> keys;
    for (const auto& pm : DefaultExclusions::passwordManagerApplications()) {
        keys.insert(exclusionNameKey(pm.name));
        for (const auto& id : pm.ids) keys.merge(keysOf(id, resolve));
    }
    for (const auto& value : storedValues) keys.merge(keysOf(value, resolve));
    return keys;
}

// Reads the store on each call. Any exception it throws reaches the caller, before any cache is
// touched.
std::vector<std::string> ExclusionManager::storedAppValues() {
    std::vector<std::string> values;
    for (const auto& e : store_.fetchAppExclusions()) values.push_back(e.value);
    return values;
}

std::vector<std::string> ExclusionManager::namesMatched(const std::string& value) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    auto all = namesOf(value);
    // An identifier of another platform is shown by its Linux ids alone.
    if (all.size() > 1) all.erase(all.begin());
    // The names people see first; each once, whatever its letter case.
    std::vector<NamedApplication> apps;
    for (const auto& name : all)
        for (auto& app : applications_->applicationsNamed(name)) apps.push_back(std::move(app));
    // Order of the result: display names first, then desktop-file names, window classes and Linux
    // application ids, then the given names and their alias ids.
    for (const auto& app : apps) appendName(names, seen, app.name);
    for (const auto& app : apps) {
        appendName(names, seen, app.desktopEntryId + ".desktop");
        if (app.windowClass) appendName(names, seen, *app.windowClass);
        if (isLinuxId(app.applicationId, app.desktopEntryId)) appendName(names, seen, app.applicationId);
    }
    for (const auto& name : all) appendName(names, seen, name);
    for (const auto& name : all) {
        const auto canonical = canonicalApplicationId(name);
        if (isLinuxId(canonical, name)) appendName(names, seen, canonical);
        for (const auto& id : linuxIdsOf(canonical)) appendName(names, seen, id);
    }
    return names;
}

std::vector<AppExclusion> ExclusionManager::appExclusions() {
    std::vector<AppExclusion> out;
    for (const auto& pm : DefaultExclusions::passwordManagerApplications()) {
        // Each password manager needs at least one id, because front() becomes its shown value.
        AppExclusion a{pm.ids.front(), true, pm.name, {}};
        std::unordered_set<std::string> seen;
        appendName(a.matches, seen, pm.name);
        for (const auto& id : pm.ids)
            for (const auto& name : namesMatched(id)) appendName(a.matches, seen, name);
        out.push_back(std::move(a));
    }
    auto values = storedAppValues();
    std::sort(values.begin(), values.end());
    // A value stored more than once is listed once, in sorted order.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (const auto& value : values) {
        const auto names = namesOf(value);
        // The shown id is the first Linux id when there is one, otherwise the stored value. The
        // name stays empty unless one of the names resolves to an installed application.
        AppExclusion a{names.size() > 1 ? names[1] : value, DefaultExclusions::isDefaultExcluded(value), {},
                       namesMatched(value)};
        for (const auto& name : names) {
            auto apps = applications_->applicationsNamed(name);
            if (!apps.empty()) {
                a.name = apps.front().name;
                break;
            }
        }
        out.push_back(std::move(a));
    }
    return out;
}

void ExclusionManager::setPrivateWindowChecker(PrivateWindowChecker checker) {
    // matchingRule reads and calls the checker under this same lock, so replacing it never
    // overlaps a call.
    std::lock_guard lock(cacheQueue_);
    privateWindowChecker_ = std::move(checker);
}

bool ExclusionManager::shouldExclude(const std::optional<std::string>& applicationId,
                                     const std::optional<std::string>& windowTitle,
                                     const std::optional<std::string>& url) {
    return matchingRule(applicationId, windowTitle, url).has_value();
}

std::optional<ExclusionRule> ExclusionManager::matchingRule(const std::optional<std::string>& applicationId,
                                                            const std::optional<std::string>& windowTitle,
                                                            const std::optional<std::string>& url,
                                                            bool knownPrivate) {
    // Rules are tried in a fixed order, and only the first match's counter rises. Example: an
    // excluded application in a private window counts as an app hit only.
    std::lock_guard lock(cacheQueue_);
    if (applicationId && appMatches(*applicationId)) {
        ++appExclusionCount_;
        return ExclusionRule::app;
    }
    // knownPrivate skips the checker. With no checker, only knownPrivate can select this rule.
    if (knownPrivate || (privateWindowChecker_ && privateWindowChecker_(applicationId, windowTitle))) {
        ++privateWindowCount_;
        return ExclusionRule::privateWindow;
    }
    if (url && domainMatches(*url)) {
        ++domainExclusionCount_;
        return ExclusionRule::domain;
    }
    return std::nullopt;
}

std::optional<std::string> ExclusionManager::hostOfURL(const std::string& url) { return detail::urlHost(url); }

std::string ExclusionManager::canonicalDomain(const std::string& domain) {
    // Text that is no valid host still makes a rule: as typed, in lower case.
    return detail::parseHost(domain).value_or(lowercased(domain));
}

bool ExclusionManager::domainMatches(const std::string& url) const {
    // With no domain rules the URL is never parsed.
    if (excludedDomains_.empty()) return false;
    auto host = hostOfURL(url);
    if (!host) return false;
    if (excludedDomains_.count(*host)) return true;
    // "Ends with '.' + d" for some excluded d, found by looking up every
    // suffix that starts after a dot: a few lookups instead of a scan.
    for (size_t dot = host->find('.'); dot != std::string::npos; dot = host->find('.', dot + 1)) {
        if (excludedDomains_.count(host->substr(dot + 1))) return true;
    }
    return false;
}

size_t ExclusionManager::appCount() const {
    // A password manager counts once, whatever number of ids it has.
    return DefaultExclusions::passwordManagerApplications().size() + excludedApps_.size() -
           DefaultExclusions::defaultExcludedApps().size();
}

bool ExclusionManager::appMatches(const std::string& applicationId) const {
    const std::string key = exclusionNameKey(applicationId);
    if (excludedAppKeys_.count(key)) return true;
    // A Snap's desktop id ("bitwarden_bitwarden") is named after the snap.
    const auto us = key.find('_');
    return us != std::string::npos && us > 0 && !key.starts_with("io.github.") &&
           excludedAppKeys_.count(key.substr(0, us));
}

bool ExclusionManager::hasDomainExclusions() {
    std::lock_guard lock(cacheQueue_);
    return !excludedDomains_.empty();
}

bool ExclusionManager::isAppExcluded(const std::string& name) {
    // True only when the name and every id the resolver finds for it all match. The resolver runs
    // before the lock is taken.
    std::vector<std::string> ids{name};
    for (const auto& app : applications_->applicationsNamed(name)) ids.push_back(app.applicationId);
    std::lock_guard lock(cacheQueue_);
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return appMatches(id); });
}

bool ExclusionManager::isDomainExcluded(const std::string& domain) {
    // Compared in canonical form, which is how loadExclusions and addDomainExclusion fill the set.
    std::string d = canonicalDomain(domain);
    std::lock_guard lock(cacheQueue_);
    return excludedDomains_.count(d) > 0;
}

std::vector<std::string> ExclusionManager::getExcludedApps() {
    std::lock_guard lock(cacheQueue_);
    return sorted(excludedApps_);
}

std::vector<std::string> ExclusionManager::getExcludedDomains() {
    std::lock_guard lock(cacheQueue_);
    return sorted(excludedDomains_);
}

// Reads only the built-in defaults, so it needs no lock.
bool ExclusionManager::isDefaultExclusion(const std::string& applicationId) {
    return DefaultExclusions::isDefaultExcluded(applicationId);
}

int64_t ExclusionManager::appExclusionCount() {
    std::lock_guard lock(cacheQueue_);
    return appExclusionCount_;
}

int64_t ExclusionManager::domainExclusionCount() {
    std::lock_guard lock(cacheQueue_);
    return domainExclusionCount_;
}

int64_t ExclusionManager::privateWindowCount() {
    std::lock_guard lock(cacheQueue_);
    return privateWindowCount_;
}

ExclusionStatistics ExclusionManager::statistics() {
    std::lock_guard lock(cacheQueue_);
    return {appExclusionCount_, domainExclusionCount_, privateWindowCount_, static_cast<int64_t>(appCount()),
            static_cast<int64_t>(excludedDomains_.size())};
}

void ExclusionManager::resetStatistics() {
    std::lock_guard lock(cacheQueue_);
    appExclusionCount_ = domainExclusionCount_ = privateWindowCount_ = 0;
}

bool ExclusionManager::isLoaded() {
    std::lock_guard lock(cacheQueue_);
    return isLoaded_;
}

bool ExclusionManager::rulesLoaded() {
    std::lock_guard lock(cacheQueue_);
    return rulesLoaded_;
}

std::optional<std::string> ExclusionManager::loadError() {
    std::lock_guard lock(cacheQueue_);
    return loadError_;
}

// Both fetches are retried together, up to loadAttempts times, with waits of 100 ms, 200 ms and so
// on between attempts. The calling thread blocks while it waits.
bool ExclusionManager::loadExclusions() {
    std::vector<Exclusion> apps, domains;
    std::string failure;
    for (int attempt = 1; attempt <= loadAttempts; ++attempt) {
        try {
            apps = store_.fetchAppExclusions();
            domains = store_.fetchDomainExclusions();
            // An empty failure string is how the code below tells success from failure, so a
            // failure from an earlier attempt must be cleared.
            failure.clear();
            break;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (attempt == loadAttempts) break;
        kLog.info("Loading exclusions failed (attempt " + std::to_string(attempt) + " of " +
                  std::to_string(loadAttempts) + "): " + failure + "; trying again");
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * attempt);
    }
    // The previous sets stay in force. isLoaded_ becomes true, but rulesLoaded_ stays false with
    // the error kept, so callers can tell a completed load from known rules.
    if (!failure.empty()) {
        // Falling back to the defaults would quietly drop the user's own
        // rules: the sets stay, and the rules count as unknown.
        kLog.error("Failed to load exclusions after %d attempts: %s; the user's rules are unknown", loadAttempts,
                   failure.c_str());
        std::lock_guard lock(cacheQueue_);
        isLoaded_ = true;
        rulesLoaded_ = false;
        loadError_ = failure;
        return false;
    }
    size_t appCount = 0, domainCount = 0;
    std::vector<std::string> values;
    for (const auto& e : apps) values.push_back(e.value);
    // The resolver runs before the lock, so lookups never block matching.
    auto keys = appKeys(values, true);
    {
        std::lock_guard lock(cacheQueue_);
        excludedApps_ = defaultApps();
        excludedApps_.insert(values.begin(), values.end());
        excludedAppKeys_ = std::move(keys);
        excludedDomains_.clear();
        // Stored domains are canonicalized so they compare with the hosts that hostOfURL returns.
        for (const auto& e : domains) excludedDomains_.insert(canonicalDomain(e.value));
        isLoaded_ = true;
        rulesLoaded_ = true;
        loadError_.reset();
        appCount = this->appCount();
        domainCount = excludedDomains_.size();
    }
    kLog.info("Loaded " + std::to_string(appCount) + " app exclusions, " +
              std::to_string(domainCount) + " domain exclusions");
    return true;
}

bool ExclusionManager::addAppExclusion(const std::string& name) {
    auto values = storedAppValues();
    auto keys = appKeys(values, true);
    std::vector<std::string> ids{name};
    for (const auto& app : applications_->applicationsNamed(name)) ids.push_back(app.applicationId);
    // Nothing is written only when the name and every resolved id are already covered. Example: a
    // name that resolves to two applications, one excluded and one not, is still added.
    if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return keys.count(exclusionNameKey(id)); })) {
        kLog.info("Already excluded: " + name);
        return false;
    }
    // The store is written first; if it throws, the caches stay as they were.
    store_.addExclusion(Exclusion::app(name));
    keys.merge(keysOf(name, true));
    {
        std::lock_guard lock(cacheQueue_);
        excludedApps_ = defaultApps();
        excludedApps_.insert(values.begin(), values.end());
        excludedApps_.insert(name);
        excludedAppKeys_ = std::move(keys);
    }
    kLog.info("Added app exclusion: " + name);
    return true;
}

bool ExclusionManager::addDomainExclusion(const std::string& domain) {
    // The lower-cased typed text is what gets stored, but duplicates are found by canonical form.
    // A duplicate still puts its canonical form into the cache, in case the cache lacked it.
    std::string d = lowercased(domain), canonical = canonicalDomain(d);
    for (const auto& e : store_.fetchDomainExclusions())
        if (canonicalDomain(e.value) == canonical) {
            std::lock_guard lock(cacheQueue_);
            excludedDomains_.insert(canonical);
            return false;
        }
    store_.addExclusion(Exclusion::domain(d));
    {
        std::lock_guard lock(cacheQueue_);
        excludedDomains_.insert(canonical);
    }
    kLog.info("Added domain exclusion: " + d);
    return true;
}

std::vector<std::string> ExclusionManager::removeAppExclusion(const std::string& name) {
    auto values = storedAppValues();
    // The ids of the applications the name means, and the name itself.
    std::unordered_set<std::string> meant = {exclusionNameKey(name), exclusionNameKey(canonicalApplicationId(name))};
    for (const auto& app : applications_->applicationsNamed(name)) meant.insert(exclusionNameKey(app.applicationId));
    std::vector<std::string> lifted, kept;
    for (const auto& value : values) {
        // A value stored more than once is lifted once.
        if (std::find(lifted.begin(), lifted.end(), value) != lifted.end()) continue;
        const auto keys = keysOf(value, true);
        const bool same = std::any_of(meant.begin(), meant.end(), [&](const std::string& k) { return keys.count(k); });
        if (same) lifted.push_back(value);
        else kept.push_back(value);
    }
    for (const auto& value : lifted) store_.remove(Schema::ExclusionType::app, value);
    // The password managers stay excluded, because appKeys always adds them.
    auto keys = appKeys(kept, true);
    {
        std::lock_guard lock(cacheQueue_);
        excludedApps_ = defaultApps();
        excludedApps_.insert(kept.begin(), kept.end());
        excludedAppKeys_ = std::move(keys);
    }
    for (const auto& value : lifted) kLog.info("Removed app exclusion: " + value);
    return lifted;
}

bool ExclusionManager::removeDomainExclusion(const std::string& domain) {
    // Both the typed spelling and the canonical one are removed from the store. The cache entry is
    // erased even when the store held neither, and the result is false in that case.
    std::string d = lowercased(domain), canonical = canonicalDomain(domain);
    int64_t removed = store_.remove(Schema::ExclusionType::domain, d);
    // The same host stored in its other spelling (Unicode or ASCII) goes too.
    if (canonical != d) removed += store_.remove(Schema::ExclusionType::domain, canonical);
    {
        std::lock_guard lock(cacheQueue_);
        excludedDomains_.erase(canonical);
    }
    if (removed == 0) return false;
    kLog.info("Removed domain exclusion: " + domain);
    return true;
}

}  // namespace kavio
