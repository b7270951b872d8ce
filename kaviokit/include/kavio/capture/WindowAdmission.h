#pragma once
// Whether a capture may store what a window shows. First the exclusion
// rules (excluded applications, private windows by their title or by what
// accessibility tells, excluded domains), then, for a known browser,
// whether the window can be vouched for at all (BrowserVerification:
// failing closed). The recorder asks it for the window in front each cycle,
// the service's still engine for every window it would store, so both
// leave out the same windows.
//
// Thread-safe: the exclusion manager keeps its own lock; the two functions
// given must be callable from any thread and return quickly (they run
// inside the capture cycle).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kavio/apps/BrowserPage.h"
#include "kavio/apps/BrowserVerification.h"

namespace kavio {

class ExclusionManager;

class WindowAdmission {
public:
    // The address and private state of a browser window (application
    // id, process, title); absent for applications that are no
    // known browser. Empty: no browser window can be read.
    using ReadBrowserPage = std::function<std::optional<BrowserPage>(const std::string& applicationId, int32_t pid,
                                                                      const std::string& windowTitle)>;
    // What to do with a browser window that cannot be vouched for. Empty,
    // or a preference that cannot be read: skip it.
    using ReadPolicy = std::function<BrowserVerification::Policy()>;

    struct Verdict {
        enum class Kind { store, excluded, unverified };
        Kind kind = Kind::store;
        // The page's address when one was read (what a stored record keeps).
        std::optional<std::string> url;
        // Why an unverified window is left out.
        std::string reason;

        bool admitted() const { return kind == Kind::store; }
    };

    WindowAdmission(ExclusionManager& exclusions, ReadBrowserPage readBrowserPage, ReadPolicy unverifiedPolicy);

    // Counts a fired exclusion rule in the manager's statistics, as
    // ExclusionManager::matchingRule does.
    Verdict check(const std::optional<std::string>& applicationId, int32_t pid,
                  const std::optional<std::string>& windowTitle) const;

private:
    BrowserVerification::Policy policy() const;

    ExclusionManager& exclusions_;
    ReadBrowserPage readBrowserPage_;
    ReadPolicy unverifiedPolicy_;
};

}  // namespace kavio
