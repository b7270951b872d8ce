#include "kavio/capture/WindowAdmission.h"

#include "kavio/capture/CaptureLog.h"
#include "kavio/services/ExclusionManager.h"

namespace kavio {

WindowAdmission::WindowAdmission(ExclusionManager& exclusions, ReadBrowserPage readBrowserPage,
                                 ReadPolicy unverifiedPolicy)
    : exclusions_(exclusions),
      readBrowserPage_(std::move(readBrowserPage)),
      unverifiedPolicy_(std::move(unverifiedPolicy)) {}

// A preference that cannot be read keeps the safe choice.
BrowserVerification::Policy WindowAdmission::policy() const {
    if (!unverifiedPolicy_) return BrowserVerification::Policy::skip;
    try {
        return unverifiedPolicy_();
    } catch (const std::exception& e) {
        captureLog().error("unverifiedBrowserWindows: %s; such windows are skipped", e.what());
        return BrowserVerification::Policy::skip;
    }
}

WindowAdmission::Verdict WindowAdmission::check(const std::optional<std::string>& applicationId, int32_t pid,
                                                const std::optional<std::string>& windowTitle) const {
    std::optional<BrowserPage> page;
    if (applicationId && readBrowserPage_) {
        try {
            page = readBrowserPage_(*applicationId, pid, windowTitle.value_or(""));
        } catch (const std::exception& e) {
            captureLog().error("Reading the browser window failed: %s", e.what());
            page = BrowserPage{std::nullopt, std::nullopt, e.what()};
        }
    }
    Verdict verdict;
    if (page) verdict.url = page->url;
    if (exclusions_.matchingRule(applicationId, windowTitle, verdict.url, page && page->isPrivate.value_or(false))) {
        verdict.kind = Verdict::Kind::excluded;
        return verdict;
    }
    if (page) {
        auto unverified = BrowserVerification::check(applicationId, *page, exclusions_.hasDomainExclusions());
        // The preference is read only for windows it could let through.
        if (unverified && !(unverified->storable && BrowserVerification::mayStore(unverified, policy()))) {
            verdict.kind = Verdict::Kind::unverified;
            verdict.reason = unverified->reason;
        }
    }
    return verdict;
}

}  // namespace kavio
