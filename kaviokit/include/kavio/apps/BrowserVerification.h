#pragma once
// Whether a capture cycle may store a known browser's window that Kavio
// cannot vouch for. Failing closed: a Chromium-family window whose private
// state cannot be read (its title looks the same in incognito), or any
// browser window whose address cannot be read while a domain exclusion
// exists, is not stored unless the user chose so (preference
// "unverifiedBrowserWindows": "skip", the default, or "store").
//
// Stateless; callable from any thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kavio/apps/BrowserPage.h"

namespace kavio {

class BrowserVerification {
public:
    static constexpr const char* preferenceKey = "unverifiedBrowserWindows";
    enum class Policy { skip, store };

    // The stored preference's policy: absent means skip. Throws kavio::Error
    // for any other value than "skip" or "store".
    static Policy policy(const std::optional<nlohmann::json>& stored);
    static const char* text(Policy policy);  // "skip", "store"

    // Why the window cannot be vouched for; absent when it can, or when
    // the bundle identifier is not a known browser.
    static std::optional<std::string> unverifiedReason(const std::optional<std::string>& bundleIdentifier,
                                                       const BrowserPage& page, bool domainExclusionsExist);
};

}  // namespace kavio
