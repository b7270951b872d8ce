#pragma once
// ExclusionManager answers, without touching the database, whether a
// window's content must not be stored: its application is excluded (the
// password managers always are), it is a private browser window, or its
// page's host is an excluded domain or a subdomain of one. It keeps an
// in-memory copy of the stored exclusions plus the defaults, counts how
// often each rule fired, and writes user changes through to ExclusionStore.
//
// Thread-safe: the sets, the checker and the counters sit behind one lock
// (the cache queue), so shouldExclude may be called from any thread and its
// counts are exact. Store calls are made without holding the lock; the
// in-memory sets change only after the store succeeded. The shared instance
// lives for the whole process.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kavio {

class ExclusionStore;

struct ExclusionStatistics {
    int64_t appExclusions = 0;
    int64_t domainExclusions = 0;
    int64_t privateWindowExclusions = 0;
    int64_t totalExcludedApps = 0;     // defaults included
    int64_t totalExcludedDomains = 0;
    int64_t totalExclusions() const { return appExclusions + domainExclusions + privateWindowExclusions; }
    bool operator==(const ExclusionStatistics&) const = default;
    // "Exclusions: A app, P private window, D domain", as the engines log it.
    std::string summary() const {
        return "Exclusions: " + std::to_string(appExclusions) + " app, " + std::to_string(privateWindowExclusions) +
               " private window, " + std::to_string(domainExclusions) + " domain";
    }
};

// The rule that excluded a window, in the order they are tried.
enum class ExclusionRule { app, privateWindow, domain };
const char* text(ExclusionRule rule);  // "app", "privateWindow", "domain"

class ExclusionManager {
public:
    // (application id, window title) -> private browser window? It runs
    // under the manager's lock: a pure test that never calls back in.
    using PrivateWindowChecker =
        std::function<bool(const std::optional<std::string>&, const std::optional<std::string>&)>;

    explicit ExclusionManager(ExclusionStore& store);

    void setPrivateWindowChecker(PrivateWindowChecker checker);

    bool shouldExclude(const std::optional<std::string>& applicationId,
                       const std::optional<std::string>& windowTitle, const std::optional<std::string>& url);
    // shouldExclude, telling which rule fired (counted the same way).
    // `knownPrivate`: the window was found private by other means than its
    // title (accessibility); the private-window rule then fires as well.
    std::optional<ExclusionRule> matchingRule(const std::optional<std::string>& applicationId,
                                              const std::optional<std::string>& windowTitle,
                                              const std::optional<std::string>& url, bool knownPrivate = false);
    // True while at least one domain is excluded.
    bool hasDomainExclusions();

    bool isAppExcluded(const std::string& applicationId);
    // Exact host membership of the canonical domain; no subdomain rule.
    bool isDomainExcluded(const std::string& domain);
    std::vector<std::string> getExcludedApps();     // sorted
    std::vector<std::string> getExcludedDomains();  // canonical, sorted
    static bool isDefaultExclusion(const std::string& applicationId);

    int64_t appExclusionCount();
    int64_t domainExclusionCount();
    int64_t privateWindowCount();
    ExclusionStatistics statistics();
    void resetStatistics();
    // True once a load was attempted, whether it succeeded or not.
    bool isLoaded();
    // True while the user's own rules are known: the last load succeeded.
    // Until then (and after a load that failed) shouldExclude applies only
    // the defaults and what this manager added, so capture must not run:
    // a window the user excluded would be stored.
    bool rulesLoaded();
    // Why the last load failed; absent when it succeeded or none was made.
    std::optional<std::string> loadError();

    // Replaces both sets with the defaults plus the stored rows and returns
    // true. A store that fails (a busy database, say) is tried
    // `loadAttempts` times in all, a growing pause apart; if every attempt
    // fails, the failure is reported on standard output and in the log,
    // the sets stay as they were, rulesLoaded() turns false and the answer
    // is false. Never throws.
    static constexpr int loadAttempts = 3;
    bool loadExclusions();
    bool reloadExclusions() { return loadExclusions(); }

    // Write-through: the store first; the set changes only when it succeeded,
    // and the store's error reaches the caller otherwise.
    void addAppExclusion(const std::string& applicationId);
    void addDomainExclusion(const std::string& domain);
    // A default exclusion stays in the set: it cannot be lifted.
    void removeAppExclusion(const std::string& applicationId);
    void removeDomainExclusion(const std::string& domain);

    // The host of an absolute URL as a browser reads it (WHATWG URL rules:
    // "\" ends the host like "/", user info and port dropped, IDNA mapping
    // to lower-case ASCII, trailing dots dropped); nothing when the text is
    // not an absolute URL with a valid host (a bare "example.com/path" has none).
    static std::optional<std::string> hostOfURL(const std::string& url);
    // A domain as the domain rule compares it: the form hostOfURL gives
    // for that host ("Bücher.DE" -> "xn--bcher-kva.de"); text that is no
    // valid host is only lower-cased.
    static std::string canonicalDomain(const std::string& domain);

private:
    bool domainMatches(const std::string& url) const;  // lock held

    ExclusionStore& store_;
    std::mutex cacheQueue_;
    std::unordered_set<std::string> excludedApps_;
    std::unordered_set<std::string> excludedDomains_;
    bool isLoaded_ = false;
    bool rulesLoaded_ = false;
    std::optional<std::string> loadError_;
    PrivateWindowChecker privateWindowChecker_;
    int64_t appExclusionCount_ = 0;
    int64_t domainExclusionCount_ = 0;
    int64_t privateWindowCount_ = 0;
};

}  // namespace kavio
