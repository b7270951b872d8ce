#include "kavio/services/ExclusionManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <thread>

#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/common/Log.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/models/Exclusion.h"
#include "kavio/stores/ExclusionStore.h"
#include "services/URLHost.h"

namespace kavio {
namespace {


constexpr Logger kLog(kKitSubsystem, "ExclusionManager");

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::unordered_set<std::string> defaultApps() {
    const auto& d = DefaultExclusions::defaultExcludedApps();
    return {d.begin(), d.end()};
}

}  // namespace

const char* text(ExclusionRule rule) {
    switch (rule) {
        case ExclusionRule::app: return "app";
        case ExclusionRule::privateWindow: return "privateWindow";
        case ExclusionRule::domain: return "domain";
    }
    return "";
}

// The private-window test is part of every decision; tests may put another in place.
ExclusionManager::ExclusionManager(ExclusionStore& store)
    : store_(store), excludedApps_(defaultApps()), privateWindowChecker_(BrowserURLExtractor::isPrivateWindow) {}

void ExclusionManager::setPrivateWindowChecker(PrivateWindowChecker checker) {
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
    std::lock_guard lock(cacheQueue_);
    if (applicationId && excludedApps_.count(*applicationId)) {
        ++appExclusionCount_;
        return ExclusionRule::app;
    }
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

bool ExclusionManager::hasDomainExclusions() {
    std::lock_guard lock(cacheQueue_);
    return !excludedDomains_.empty();
}

bool ExclusionManager::isAppExcluded(const std::string& applicationId) {
    std::lock_guard lock(cacheQueue_);
    return excludedApps_.count(applicationId) > 0;
}

bool ExclusionManager::isDomainExcluded(const std::string& domain) {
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
    return {appExclusionCount_, domainExclusionCount_, privateWindowCount_,
            static_cast<int64_t>(excludedApps_.size()), static_cast<int64_t>(excludedDomains_.size())};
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

bool ExclusionManager::loadExclusions() {
    std::vector<Exclusion> apps, domains;
    std::string failure;
    for (int attempt = 1; attempt <= loadAttempts; ++attempt) {
        try {
            apps = store_.fetchAppExclusions();
            domains = store_.fetchDomainExclusions();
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
    {
        std::lock_guard lock(cacheQueue_);
        excludedApps_ = defaultApps();
        for (const auto& e : apps) excludedApps_.insert(e.value);
        excludedDomains_.clear();
        for (const auto& e : domains) excludedDomains_.insert(canonicalDomain(e.value));
        isLoaded_ = true;
        rulesLoaded_ = true;
        loadError_.reset();
        appCount = excludedApps_.size();
        domainCount = excludedDomains_.size();
    }
    kLog.info("Loaded " + std::to_string(appCount) + " app exclusions, " +
              std::to_string(domainCount) + " domain exclusions");
    return true;
}

void ExclusionManager::addAppExclusion(const std::string& applicationId) {
    store_.addExclusion(Exclusion::app(applicationId));
    {
        std::lock_guard lock(cacheQueue_);
        excludedApps_.insert(applicationId);
    }
    kLog.info("Added app exclusion: " + applicationId);
}

void ExclusionManager::addDomainExclusion(const std::string& domain) {
    std::string d = lowercased(domain);
    store_.addExclusion(Exclusion::domain(d));
    {
        std::lock_guard lock(cacheQueue_);
        excludedDomains_.insert(canonicalDomain(d));
    }
    kLog.info("Added domain exclusion: " + d);
}

void ExclusionManager::removeAppExclusion(const std::string& applicationId) {
    store_.remove(Schema::ExclusionType::app, applicationId);
    {
        std::lock_guard lock(cacheQueue_);
        if (!DefaultExclusions::isDefaultExcluded(applicationId)) excludedApps_.erase(applicationId);
    }
    kLog.info("Removed app exclusion: " + applicationId);
}

void ExclusionManager::removeDomainExclusion(const std::string& domain) {
    std::string d = lowercased(domain), canonical = canonicalDomain(domain);
    store_.remove(Schema::ExclusionType::domain, d);
    // The same host stored in its other spelling (Unicode or ASCII) goes too.
    if (canonical != d) store_.remove(Schema::ExclusionType::domain, canonical);
    {
        std::lock_guard lock(cacheQueue_);
        excludedDomains_.erase(canonical);
    }
    kLog.info("Removed domain exclusion: " + domain);
}

}  // namespace kavio
