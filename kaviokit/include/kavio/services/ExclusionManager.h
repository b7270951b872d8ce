#pragma once
// ExclusionManager answers, without touching the database, whether a
// window's content must not be stored: its application is excluded (the
// password managers always are), it is a private browser window, or its
// page's host is an excluded domain or a subdomain of one.
//
// An application exclusion is a name as a person sees it: the name Kavio
// shows, a desktop id with or without ".desktop", a WM class or app_id, an
// application id; letter case does not count. When the rules are loaded,
// each is widened through the desktop entries to every application id
// capture reports for the applications it names ("xterm" and "XTerm" both
// reach "debian-xterm"), so the decision itself stays a set lookup. It keeps an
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kavio {

class ApplicationIdentityResolver;
class ExclusionStore;

struct ExclusionStatistics {
    int64_t appExclusions = 0;
    int64_t domainExclusions = 0;
    int64_t privateWindowExclusions = 0;
    int64_t totalExcludedApps = 0;     // the password managers (one each) and the stored exclusions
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

// One excluded application as listed: its stored value (or a password
// manager's first id), and every name it matches.
struct AppExclusion {
    std::string applicationId;
    bool isDefault = false;
    std::string name;  // the name Kavio shows for it; empty when no application is known by it
    std::vector<std::string> matches;
    bool operator==(const AppExclusion&) const = default;
};

class ExclusionManager {
public:
    // (application id, window title) -> private browser window? It runs
    // under the manager's lock: a pure test that never calls back in.
    using PrivateWindowChecker =
        std::function<bool(const std::optional<std::string>&, const std::optional<std::string>&)>;

    // Names are widened through `applications` (the XDG application
    // directories when none is given).
    explicit ExclusionManager(ExclusionStore& store,
                              std::shared_ptr<ApplicationIdentityResolver> applications = nullptr);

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

    // Whether windows known by this name are excluded now (every application
    // the name means, and the name itself).
    bool isAppExcluded(const std::string& name);
    // Exact host membership of the canonical domain; no subdomain rule.
    bool isDomainExcluded(const std::string& domain);
    std::vector<std::string> getExcludedApps();     // defaults' ids and stored values, sorted
    // The password managers, then the stored exclusions (read from the
    // store, by value), each with the names it matches. Throws as the store does.
    std::vector<AppExclusion> appExclusions();
    // The names one exclusion of `value` matches, as shown to people.
    std::vector<std::string> namesMatched(const std::string& value);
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

    // Write-through: the store first; the sets change only when it succeeded,
    // and the store's error reaches the caller otherwise. The stored rows
    // are read again first, so what another process changed counts.
    //
    // Adding a name whose applications are all excluded already (by a
    // stored exclusion or as a password manager) stores nothing: false.
    bool addAppExclusion(const std::string& name);
    bool addDomainExclusion(const std::string& domain);
    // Lifts every stored exclusion of the same application as `name` (the
    // same name, or one of the names either matches); returns their stored
    // values, none when nothing was excluded by that name. A password
    // manager stays excluded: it cannot be lifted.
    std::vector<std::string> removeAppExclusion(const std::string& name);
    // False when the domain was not excluded.
    bool removeDomainExclusion(const std::string& domain);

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
    bool appMatches(const std::string& applicationId) const;  // lock held
    size_t appCount() const;                                  // lock held
    // The name keys (exclusionNameKey) an exclusion of `value` matches;
    // with `resolve` false only the value's own ones.
    std::unordered_set<std::string> keysOf(const std::string& value, bool resolve);
    // The defaults' keys and the stored values' keys; no lock needed.
    std::unordered_set<std::string> appKeys(const std::vector<std::string>& storedValues, bool resolve);
    std::vector<std::string> storedAppValues();

    ExclusionStore& store_;
    std::shared_ptr<ApplicationIdentityResolver> applications_;
    std::mutex cacheQueue_;
    std::unordered_set<std::string> excludedApps_;     // as stored, and the defaults' ids
    std::unordered_set<std::string> excludedAppKeys_;  // what windows' ids are compared with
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
