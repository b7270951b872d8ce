// What frames keep of an address, and when a browser window is not stored
// because it cannot be vouched for.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kavio/apps/BrowserPage.h"
#include "kavio/apps/BrowserVerification.h"
#include "kavio/apps/WebAddress.h"
#include "kavio/common/Error.h"

using namespace kavio;

struct AddressCase {
    std::string input;
    std::optional<std::string> kept;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }
class SanitizedAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SanitizedAddress, KeepsSchemeHostPortAndPathOnly) {
    EXPECT_EQ(WebAddress::sanitized(GetParam().input), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizedAddress,
    ::testing::Values(
        AddressCase{"https://user:secret@Bank.Example.com:8443/account/42?token=abc#balance",
                    "https://bank.example.com:8443/account/42"},
        AddressCase{"http://bank.localhost:8765/index.html?session=1", "http://bank.localhost:8765/index.html"},
        AddressCase{"https://www.google.com/search?q=private+words", "https://www.google.com/search"},
        AddressCase{"https://example.com#/route/with/fragment", "https://example.com"},
        AddressCase{"HTTPS://EXAMPLE.COM/CasePath", "https://example.com/CasePath"},
        AddressCase{"https://a@b@host.example/p", "https://host.example/p"},
        AddressCase{"http://[::1]:8080/x?y", "http://[::1]:8080/x"},
        AddressCase{"file:///home/me/notes.html?x", "file:///home/me/notes.html"},
        AddressCase{"about:blank", "about:blank"},
        AddressCase{"about:preferences#privacy", "about:preferences"},
        AddressCase{"chrome://newtab/", "chrome://newtab/"},
        AddressCase{"data:text/html,<h1>secret</h1>", "data:"},
        AddressCase{"javascript:alert(document.cookie)", "javascript:"},
        AddressCase{"  https://example.com/a \n", "https://example.com/a"},
        AddressCase{"example.com/path", std::nullopt},
        AddressCase{"", std::nullopt},
        AddressCase{"://missing-scheme", std::nullopt}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SanitizedAddress, AVeryLongPathIsCutWithoutSplittingACharacter) {
    const std::string prefix = "https://example.com/";
    // "é" (two bytes) straddles the cut.
    const std::string address =
        prefix + std::string(WebAddress::maximumLength - 1 - prefix.size(), 'a') + "\xC3\xA9" + std::string(100, 'b');
    auto kept = WebAddress::sanitized(address);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size(), WebAddress::maximumLength - 1);
    EXPECT_EQ(kept->back(), 'a');
}

struct VerdictCase {
    const char* what;
    std::optional<std::string> appId;
    BrowserPage page;
    bool domainExclusions;
    bool unverified;
    bool storedWhenUserSaysStore;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.what; }
class UnverifiedBrowserWindow : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(UnverifiedBrowserWindow, FailsClosedOnlyWhereTheWindowCannotBeVouchedFor) {
    const auto& c = GetParam();
    using P = BrowserVerification::Policy;
    auto verdict = BrowserVerification::check(c.appId, c.page, c.domainExclusions);
    EXPECT_EQ(verdict.has_value(), c.unverified) << (verdict ? verdict->reason : "");
    EXPECT_EQ(BrowserVerification::mayStore(verdict, P::skip), !c.unverified);
    EXPECT_EQ(BrowserVerification::mayStore(verdict, P::store), c.storedWhenUserSaysStore);
    // The reason carries the reader's own explanation for the user.
    if (verdict && !c.page.problem.empty()) EXPECT_NE(verdict->reason.find(c.page.problem), std::string::npos);
}

const BrowserPage kRead{"https://news.example/a", false, ""};
const BrowserPage kNoAccessibility{std::nullopt, std::nullopt, "accessibility is off (kavio a11y enable)"};
const BrowserPage kNoAddressYet{std::nullopt, false, "the page shown has no address yet"};

INSTANTIATE_TEST_SUITE_P(
    Cases, UnverifiedBrowserWindow,
    ::testing::Values(
        VerdictCase{"chromium read fully", "org.chromium.Chromium", kRead, true, false, true},
        VerdictCase{"chromium without accessibility", "org.chromium.Chromium", kNoAccessibility, false, true, true},
        VerdictCase{"chromium without accessibility, domain rule", "org.chromium.Chromium", kNoAccessibility, true,
                    true, false},
        VerdictCase{"chrome without accessibility", "com.google.Chrome", kNoAccessibility, false, true, true},
        VerdictCase{"brave without accessibility", "com.brave.Browser", kNoAccessibility, false, true, true},
        VerdictCase{"chromium, private known, no address, no domain rule", "org.chromium.Chromium", kNoAddressYet,
                    false, false, true},
        VerdictCase{"chromium, private known, no address, domain rule", "org.chromium.Chromium", kNoAddressYet,
                    true, true, false},
        VerdictCase{"firefox without accessibility, no domain rule (its title shows privacy)",
                    "org.mozilla.firefox", kNoAccessibility, false, false, true},
        VerdictCase{"firefox without accessibility, domain rule", "org.mozilla.firefox", kNoAccessibility, true,
                    true, false},
        VerdictCase{"firefox read fully with a domain rule", "org.mozilla.firefox", kRead, true, false, true},
        VerdictCase{"not a browser", "org.gnome.gedit", kNoAccessibility, true, false, true},
        VerdictCase{"no application", std::nullopt, kNoAccessibility, true, false, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(UnverifiedBrowserWindowsPreference, SkipByDefaultStoreOnRequestAndNothingElse) {
    using P = BrowserVerification::Policy;
    EXPECT_EQ(BrowserVerification::policy(std::nullopt), P::skip);
    EXPECT_EQ(BrowserVerification::policy(nlohmann::json("skip")), P::skip);
    EXPECT_EQ(BrowserVerification::policy(nlohmann::json("store")), P::store);
    for (const auto& bad : {nlohmann::json("Store"), nlohmann::json(true), nlohmann::json(1), nlohmann::json()})
        EXPECT_THROW(BrowserVerification::policy(bad), Error) << bad.dump();
}
