#pragma once
// Whether a capture cycle may store a known browser's window that Kavio
// cannot vouch for. Failing closed: a Chromium-family window whose private
// state cannot be read (its title looks the same in incognito) is not
// stored unless the user chose so (preference "unverifiedBrowserWindows":
// "skip", the default, or "store"); a browser window whose address cannot
// be read while a domain exclusion exists is never stored, whatever the
// preference: it may be a page the user excluded.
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

    struct Unverified {
        std::string reason;  // why the window cannot be vouched for
        bool storable;       // the "store" preference lets it through
    };
    // Absent when the window can be vouched for, or when the application
    // identifier is not a known browser.
    static std::optional<Unverified> check(const std::optional<std::string>& applicationId, const BrowserPage& page,
                                           bool domainExclusionsExist);
    // Whether `policy` lets a window with this verdict be stored.
    static bool mayStore(const std::optional<Unverified>& verdict, Policy policy) {
        return !verdict || (verdict->storable && policy == Policy::store);
    }
};

}  // namespace kavio
