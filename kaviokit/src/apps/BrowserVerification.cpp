#include "kavio/apps/BrowserVerification.h"

#include "kavio/apps/BrowserURLExtractor.h"
#include "kavio/common/Error.h"

namespace kavio {

BrowserVerification::Policy BrowserVerification::policy(const std::optional<nlohmann::json>& stored) {
    if (!stored) return Policy::skip;
    if (stored->is_string()) {
        if (*stored == "skip") return Policy::skip;
        if (*stored == "store") return Policy::store;
    }
    throw Error("com.kavio.preferences", 2,
                std::string(preferenceKey) + " must be \"skip\" or \"store\", not " + stored->dump());
}

const char* BrowserVerification::text(Policy policy) { return policy == Policy::store ? "store" : "skip"; }

std::optional<BrowserVerification::Unverified> BrowserVerification::check(
    const std::optional<std::string>& applicationId, const BrowserPage& page, bool domainExclusionsExist) {
    if (!applicationId) return std::nullopt;
    auto browser = BrowserURLExtractor::browser(*applicationId);
    if (!browser) return std::nullopt;
    auto because = [&](std::string what) {
        return page.problem.empty() ? what : what + ": " + page.problem;
    };
    if (domainExclusionsExist && !page.urlReadable())
        return Unverified{because("its address cannot be read while domains are excluded"), false};
    if (BrowserURLExtractor::isChromiumFamily(*browser) && !page.isPrivate)
        return Unverified{because("whether the window is private cannot be told"), true};
    return std::nullopt;
}

}  // namespace kavio
