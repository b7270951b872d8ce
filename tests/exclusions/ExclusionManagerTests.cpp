// ExclusionManager: the three rules, statistics, loading and write-through,
// against a real database file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PrintedLines.h"
#include "TestSupport.h"
#include "kavio/apps/ApplicationIdentity.h"
#include "kavio/common/Log.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
using namespace kavio::test;
using Schema::ExclusionType;

namespace {

// Sorted copy of the built-in defaults, for comparing with getExcludedApps, which the tests expect
// in sorted order.
std::vector<std::string> sortedDefaults() {
    const auto& d = DefaultExclusions::defaultExcludedApps();
    std::vector<std::string> v(d.begin(), d.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Members are built in declaration order: the test database first, then the store on its manager,
// then the ExclusionManager on the store.
class ExclusionManagerTest : public ::testing::Test {
protected:
    TestDatabase t;
    ExclusionStore store{*t.manager};
    ExclusionManager manager{store};
};

// A Chrome-style private-window test.
bool incognito(const std::optional<std::string>& app, const std::optional<std::string>& title) {
    // A checker for the tests to install. It matches only Chrome's id and is case-sensitive, so
    // "incognito" in lower case does not match.
    return app && title && *app == "com.google.Chrome" && title->find("Incognito") != std::string::npos;
}

}  // namespace

TEST_F(ExclusionManagerTest, DefaultsApplyBeforeAnyLoad) {
    // Before any load the defaults already decide.
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_TRUE(manager.shouldExclude("1password", std::nullopt, std::nullopt));
    // Only the one excluded call above has been counted.
    EXPECT_EQ(manager.appExclusionCount(), 1);
    // Letter case does not count, nor a desktop id's ending.
    EXPECT_TRUE(manager.shouldExclude("1Password", std::nullopt, std::nullopt));
    EXPECT_TRUE(manager.shouldExclude("org.keepassxc.keepassxc.desktop", std::nullopt, std::nullopt));
    EXPECT_FALSE(manager.shouldExclude("org.gnome.Terminal", std::nullopt, std::nullopt));
    // With nothing to test at all, nothing is excluded.
    EXPECT_FALSE(manager.shouldExclude(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(manager.getExcludedApps(), sortedDefaults());
    EXPECT_TRUE(manager.getExcludedDomains().empty());
    // Static, and case-insensitive, as "org.keepassxc.KeePassXC" shows.
    EXPECT_TRUE(ExclusionManager::isDefaultExclusion("org.keepassxc.KeePassXC"));
    EXPECT_FALSE(ExclusionManager::isDefaultExclusion("org.gnome.Settings"));
}

// --- application names ---------------------------------------------------------------

// Debian's own entries (xterm's among them) and a few of the kinds Debian
// does not ship: a Flatpak-style id with a WM class of its own, a Snap.
struct NameCase {
    const char* excluded;       // as a person types it
    const char* windowId;       // the application id capture reports for the window
    bool matches;
};
// Lets gtest print a case readably in failure messages and test names.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.excluded << "\" on " << c.windowId; }

class ApplicationNames : public ::testing::TestWithParam<NameCase> {
protected:
    // Writes two desktop entries into a temporary directory. One has a StartupWMClass that differs
    // from its id. The other is Snap-style, with no WM class. The test is skipped without xterm,
    // because the cases rely on its installed entry.
    void SetUp() override {
        if (!fs::exists("/usr/share/applications/debian-xterm.desktop"))
            GTEST_SKIP() << "xterm is not installed (scripts/install-deps)";
        writeFile(apps / "org.example.FieldNotes.desktop",
                  "[Desktop Entry]\nType=Application\nName=Field Notes\nExec=fieldnotes\nStartupWMClass=fnotes\n");
        writeFile(apps / "foo_foo.desktop", "[Desktop Entry]\nType=Application\nName=Foo Snap\nExec=foo\n");
    }
    TempDir apps;
};

TEST_P(ApplicationNames, AnExclusionMatchesEveryNameOfItsApplicationInAnyCase) {
    const auto& c = GetParam();
    TestDatabase t;
    ExclusionStore store(*t.manager);
    // The temporary directory is searched along with the system's applications directory.
    auto resolver = std::make_shared<ApplicationIdentityResolver>(
        std::vector<fs::path>{apps.path(), "/usr/share/applications"});
    // Collects the manager's printed lines, so they stay out of the test output.
    PrintedLines quiet;
    // A throwaway manager writes the rule through to the store and is then destroyed.
    ExclusionManager(store, resolver).addAppExclusion(c.excluded);
    // As the recorder meets it: loaded from the store.
    ExclusionManager recorder(store, resolver);
    ASSERT_TRUE(recorder.loadExclusions());
    EXPECT_EQ(recorder.shouldExclude(std::string(c.windowId), std::nullopt, std::nullopt), c.matches);
}

// Matching is by whole name, never by substring: "term" does not match debian-xterm, and "Field"
// does not match Field Notes.
INSTANTIATE_TEST_SUITE_P(
    ExclusionManager, ApplicationNames,
    ::testing::Values(
        // xterm's window: shown as "XTerm", WM class XTerm, instance xterm, desktop id debian-xterm
        NameCase{"xterm", "debian-xterm", true}, NameCase{"XTerm", "debian-xterm", true},
        NameCase{"debian-xterm", "debian-xterm", true}, NameCase{"debian-xterm.desktop", "debian-xterm", true},
        NameCase{"DEBIAN-XTERM.DESKTOP", "debian-xterm", true},
        // its neighbour is another application
        NameCase{"uxterm", "debian-xterm", false}, NameCase{"UXTerm", "debian-xterm", false},
        NameCase{"xterm", "debian-uxterm", false}, NameCase{"term", "debian-xterm", false},
        // an entry's Name, StartupWMClass and id's last part, in any case
        NameCase{"Field Notes", "org.example.FieldNotes", true}, NameCase{"field notes", "org.example.FieldNotes", true},
        NameCase{"FNOTES", "org.example.FieldNotes", true}, NameCase{"FieldNotes", "org.example.FieldNotes", true},
        NameCase{"org.example.fieldnotes.desktop", "org.example.FieldNotes", true},
        NameCase{"Field", "org.example.FieldNotes", false},
        // a window no entry names is known by its WM class or app_id
        NameCase{"KavioSecretTerm", "KavioSecretTerm", true}, NameCase{"kaviosecretterm", "KavioSecretTerm", true},
        // a Snap's desktop id is named after the snap
        NameCase{"foo", "foo_foo", true}, NameCase{"Foo Snap", "foo_foo", true},
        // Slack's Flatpak, package and Snap are reported as one id
        NameCase{"slack", "com.slack.Slack", true}, NameCase{"Slack", "com.slack.Slack", true},
        NameCase{"com.slack.Slack", "com.slack.Slack", true}));

// A row written straight to the store with another platform's id must still match Linux windows
// and be listed by Linux names.
TEST(ApplicationNamesStoredBefore, ExclusionsStoredWithAnotherPlatformsIdsKeepMatching) {
    TestDatabase t;
    ExclusionStore store(*t.manager);
    // What `kavio exclude app slack` stored before.
    store.addAppExclusion("com.tinyspeck.slackmacgap");
    PrintedLines quiet;
    // The resolver has no directories, so no desktop entries help with matching.
    ExclusionManager manager(store, std::make_shared<ApplicationIdentityResolver>(std::vector<fs::path>{}));
    ASSERT_TRUE(manager.loadExclusions());
    for (const char* id : {"com.slack.Slack", "slack", "slack_slack"})
        EXPECT_TRUE(manager.shouldExclude(std::string(id), std::nullopt, std::nullopt)) << id;
    // Listed by its Linux names, and lifted by them.
    auto listed = manager.appExclusions();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back().applicationId, "com.slack.Slack");
    for (const auto& name : listed.back().matches) EXPECT_EQ(name.find("tinyspeck"), std::string::npos) << name;
    // Removing by a Linux name returns the stored rows it deleted, in their stored spelling.
    EXPECT_EQ(manager.removeAppExclusion("slack"), std::vector<std::string>{"com.tinyspeck.slackmacgap"});
    EXPECT_FALSE(manager.shouldExclude(std::string("com.slack.Slack"), std::nullopt, std::nullopt));
}

struct DomainCase {
    const char* url;
    bool excluded;
};
void PrintTo(const DomainCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class DomainRule : public ::testing::TestWithParam<DomainCase> {};

// Three domains are added. The app is not excluded and the title is not private, so only the
// domain rule can fire.
TEST_P(DomainRule, SubdomainsCaseAndLookAlikes) {
    TestDatabase t;
    ExclusionStore store(*t.manager);
    ExclusionManager manager(store);
    PrintedLines quiet;
    manager.addDomainExclusion("Example.com");
    manager.addDomainExclusion("www.shop.test");
    manager.addDomainExclusion("Bücher.DE");
    const auto& c = GetParam();
    EXPECT_EQ(manager.shouldExclude("org.mozilla.firefox", "Page", std::string(c.url)), c.excluded) << c.url;
    // Each call that fires the domain rule counts once, so the count is 1 only for an excluded
    // URL.
    EXPECT_EQ(manager.domainExclusionCount(), c.excluded ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    ExclusionManager, DomainRule,
    ::testing::Values(DomainCase{"https://example.com/", true}, DomainCase{"https://WWW.EXAMPLE.COM/path?q=1", true},
                      DomainCase{"http://a.b.example.com:8080/x", true}, DomainCase{"https://user@example.com", true},
                      DomainCase{"https://example.com./login", true},
                      // letters put in front of the first label, another suffix, no scheme
                      DomainCase{"https://notexample.com/", false}, DomainCase{"https://example.com.evil.org/", false},
                      DomainCase{"https://example.co/", false}, DomainCase{"example.com/path", false},
                      DomainCase{"www.example.com", false}, DomainCase{"not a url", false},
                      DomainCase{"mailto:someone@example.com", false}, DomainCase{"", false},
                      // an excluded subdomain never covers its parent
                      DomainCase{"https://www.shop.test/", true}, DomainCase{"https://a.www.shop.test/", true},
                      DomainCase{"https://shop.test/", false},
                      // read as a browser reads it: "\" ends the host, so this is example.com
                      DomainCase{"https://example.com\\@evil.example/", true},
                      DomainCase{"https://evil.example\\@example.com/", false},
                      DomainCase{"https:example.com", true}, DomainCase{"https://ex%61mple.com/", true},
                      DomainCase{"https://\xEF\xBC\xA5XAMPLE\xEF\xBC\x8E\x63om/", true},  // full-width E and dot
                      // a domain excluded in Unicode, met in either spelling
                      DomainCase{"https://B\xC3\x9C\x43HER.de/", true}, DomainCase{"https://xn--bcher-kva.de/", true},
                      DomainCase{"https://shop.b\xC3\xBC\x63her.de/", true}, DomainCase{"https://bucher.de/", false}));

// The host of an address, as a browser's address bar resolves it.
struct HostCase {
    const char* url;
    // nullopt where the text has no host a browser would accept.
    std::optional<std::string> host;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class HostOfURL : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostOfURL, FollowsTheBrowsersURLRules) {
    EXPECT_EQ(ExclusionManager::hostOfURL(GetParam().url), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    ExclusionManager, HostOfURL,
    ::testing::Values(
        // ordinary addresses, as before
        HostCase{"https://example.com/", "example.com"}, HostCase{"http://a.B.example.COM:8080/x", "a.b.example.com"},
        HostCase{"https://user@example.com", "example.com"}, HostCase{"https://example.com./login", "example.com"},
        HostCase{"example.com/path", std::nullopt}, HostCase{"mailto:someone@example.com", std::nullopt},
        HostCase{"not a url", std::nullopt}, HostCase{"", std::nullopt},
        // backslashes separate like slashes in special schemes
        HostCase{"https://bank.com\\@evil.example/", "bank.com"}, HostCase{"https:\\\\bank.com\\x", "bank.com"},
        HostCase{"https:/bank.com", "bank.com"}, HostCase{"https:bank.com", "bank.com"},
        HostCase{"custom://bank.com\\@evil.example/", "evil.example"},
        // user info up to the last "@", the port, what ends the authority
        HostCase{"https://u:p@ss@bank.com:443/", "bank.com"}, HostCase{"https://evil.example#@bank.com", "evil.example"},
        HostCase{"https://evil.example?@bank.com", "evil.example"}, HostCase{"https://bank.com:99999/", std::nullopt},
        HostCase{"https://bank.com:8a/", std::nullopt}, HostCase{"https://user@/", std::nullopt},
        // blanks: trimmed at the ends, tabs and newlines inside dropped, others invalid
        HostCase{"  https://bank.com/  ", "bank.com"}, HostCase{"https://ba\tnk.co\nm/", "bank.com"},
        HostCase{"https://bank .com/", std::nullopt},
        // percent-decoding, IDNA mapping and lower case, trailing dots
        HostCase{"https://b%61nk.com/", "bank.com"}, HostCase{"https://bank.com%2Fevil.org/", std::nullopt},
        HostCase{"https://B\xC3\x9C\x43HER.de/", "xn--bcher-kva.de"},
        HostCase{"https://\xEF\xBC\xA2\xEF\xBC\xA1NK.com/", "bank.com"},  // full-width B and A
        HostCase{"https://bank.com\xE3\x80\x82/", "bank.com"},             // ideographic full stop
        HostCase{"https://bank.com../", "bank.com"}, HostCase{"https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        HostCase{"https://xn--a.com/", std::nullopt},  // not valid Punycode
        // numeric hosts in their canonical form
        HostCase{"http://0x7f.1/", "127.0.0.1"}, HostCase{"http://2130706433/", "127.0.0.1"},
        HostCase{"http://127.0.0.1./", "127.0.0.1"}, HostCase{"http://1.2.3.256/", std::nullopt},
        HostCase{"http://[0:0:0:0:0:0:0:1]:8080/", "::1"}, HostCase{"http://[2001:DB8::0:1]/", "2001:db8::1"},
        HostCase{"http://[::ffff:192.168.0.1]/", "::ffff:c0a8:1"}, HostCase{"http://[1:2::3:4::5]/", std::nullopt},
        // other special schemes, and file addresses
        HostCase{"WSS://Bank.com/socket", "bank.com"}, HostCase{"ftp://bank.com/f", "bank.com"},
        HostCase{"file://server/share", "server"}, HostCase{"file:///home/me", std::nullopt},
        HostCase{"file://localhost/etc", std::nullopt}));

// With no checker installed, a Firefox title marked "Private Browsing" fires the private-window
// rule. The same title without the marker fires nothing.
TEST_F(ExclusionManagerTest, PrivateWindowsAreExcludedWithoutACheckerBeingSet) {
    // A fresh manager over an empty store: no caller installed anything.
    EXPECT_EQ(manager.matchingRule("org.mozilla.firefox", "Bank — Mozilla Firefox Private Browsing", std::nullopt),
              ExclusionRule::privateWindow);
    EXPECT_EQ(manager.matchingRule("org.mozilla.firefox", "Bank — Mozilla Firefox", std::nullopt), std::nullopt);
    EXPECT_EQ(manager.privateWindowCount(), 1);
}

// The first rule that fires decides. Each call counts at most one rule.
TEST_F(ExclusionManagerTest, RulesAreTriedInOrderAndCountedOnce) {
    PrintedLines quiet;
    manager.setPrivateWindowChecker(&incognito);
    manager.addAppExclusion("com.google.Chrome");
    manager.addDomainExclusion("example.com");
    // App and domain would both fire: only the app rule counts.
    EXPECT_EQ(manager.matchingRule("com.google.Chrome", "Incognito", "https://example.com"), ExclusionRule::app);
    manager.removeAppExclusion("com.google.Chrome");
    EXPECT_EQ(manager.matchingRule("com.google.Chrome", "New Tab - Incognito", "https://example.com"),
              ExclusionRule::privateWindow);
    // Marker matching is case-sensitive.
    EXPECT_EQ(manager.matchingRule("com.google.Chrome", "incognito", "https://example.com"), ExclusionRule::domain);
    EXPECT_EQ(manager.matchingRule("com.google.Chrome", "incognito", "https://example.org"), std::nullopt);
    // With neither a title nor a URL, only the app rule could fire, and Chrome's was removed.
    EXPECT_EQ(manager.matchingRule("com.google.Chrome", std::nullopt, std::nullopt), std::nullopt);

    // One call counted for each rule. The calls that fired nothing add nothing.
    auto s = manager.statistics();
    EXPECT_EQ(s.appExclusions, 1);
    EXPECT_EQ(s.privateWindowExclusions, 1);
    EXPECT_EQ(s.domainExclusions, 1);
    EXPECT_EQ(s.totalExclusions(), 3);
    // 13 is the defaults alone, because com.google.Chrome was removed again.
    EXPECT_EQ(s.totalExcludedApps, 13);  // the password managers, one each
    EXPECT_EQ(s.totalExcludedDomains, 1);
    manager.resetStatistics();
    // The reset zeroes the three counters, but the totals of 13 apps and 1 domain remain.
    EXPECT_EQ(manager.statistics(), (ExclusionStatistics{0, 0, 0, 13, 1}));
}

// isDomainExcluded compares the host exactly, while shouldExclude also covers subdomains of an
// excluded domain.
TEST_F(ExclusionManagerTest, IsDomainExcludedIsAnExactHostTest) {
    PrintedLines quiet;
    manager.addDomainExclusion("example.com");
    EXPECT_TRUE(manager.isDomainExcluded("EXAMPLE.com"));
    EXPECT_FALSE(manager.isDomainExcluded("mail.example.com"));
    EXPECT_TRUE(manager.shouldExclude(std::nullopt, std::nullopt, "https://mail.example.com/inbox"));
}

TEST_F(ExclusionManagerTest, WriteThroughAndItsMessages) {
    PrintedLines capture;
    // The app id is stored with its letter case kept, while the domain is stored in lower case.
    EXPECT_TRUE(manager.addAppExclusion("com.Foo.Bar"));
    EXPECT_TRUE(manager.addDomainExclusion("Example.COM"));
    EXPECT_TRUE(store.isAppExcluded("com.Foo.Bar"));
    EXPECT_TRUE(store.isDomainExcluded("example.com"));
    EXPECT_TRUE(manager.isAppExcluded("com.Foo.Bar"));
    EXPECT_TRUE(manager.isAppExcluded("COM.FOO.BAR"));
    EXPECT_EQ(manager.getExcludedDomains(), std::vector<std::string>{"example.com"});

    // Repeats, in any letter case, store nothing and say so.
    EXPECT_FALSE(manager.addAppExclusion("com.foo.bar"));
    EXPECT_FALSE(manager.addDomainExclusion("example.com"));
    EXPECT_EQ(store.count(ExclusionType::app), 1);
    EXPECT_EQ(store.count(ExclusionType::domain), 1);
    // The 13 defaults plus com.Foo.Bar.
    EXPECT_EQ(manager.statistics().totalExcludedApps, 14);

    // Removal matches in any case and returns the stored spelling. The domain removal logs the
    // spelling as typed.
    EXPECT_EQ(manager.removeAppExclusion("com.foo.BAR"), std::vector<std::string>{"com.Foo.Bar"});
    EXPECT_TRUE(manager.removeDomainExclusion("EXAMPLE.com"));
    EXPECT_EQ(store.count(), 0);
    EXPECT_FALSE(manager.isAppExcluded("com.Foo.Bar"));
    EXPECT_TRUE(manager.getExcludedDomains().empty());
    // What is not excluded cannot be lifted.
    EXPECT_EQ(manager.removeAppExclusion("com.Foo.Bar"), std::vector<std::string>{});
    EXPECT_FALSE(manager.removeDomainExclusion("example.com"));

    // A password manager is excluded already, and cannot be lifted.
    EXPECT_FALSE(manager.addAppExclusion("com.bitwarden.desktop"));
    // A default cannot be removed. This returns an empty list and logs nothing, and the default
    // stays in force.
    EXPECT_EQ(manager.removeAppExclusion("com.bitwarden.desktop"), std::vector<std::string>{});
    EXPECT_TRUE(manager.shouldExclude("com.bitwarden.desktop", std::nullopt, std::nullopt));
    // A row an older Kavio stored for one goes; the password manager stays excluded.
    store.addAppExclusion("bitwarden");
    // A stored row naming a default is deleted and returned, yet the default still excludes.
    EXPECT_EQ(manager.removeAppExclusion("com.bitwarden.desktop"), std::vector<std::string>{"bitwarden"});
    EXPECT_EQ(store.count(), 0);
    EXPECT_TRUE(manager.shouldExclude("com.bitwarden.desktop", std::nullopt, std::nullopt));

    // Repeats and refused removals log only the "Already excluded" lines shown.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"[ExclusionManager] Added app exclusion: com.Foo.Bar",
                                        "[ExclusionManager] Added domain exclusion: example.com",
                                        "[ExclusionManager] Already excluded: com.foo.bar",
                                        "[ExclusionManager] Removed app exclusion: com.Foo.Bar",
                                        "[ExclusionManager] Removed domain exclusion: EXAMPLE.com",
                                        "[ExclusionManager] Already excluded: com.bitwarden.desktop",
                                        "[ExclusionManager] Removed app exclusion: bitwarden"}));
}

TEST_F(ExclusionManagerTest, FailingStoreLeavesTheSetsAndReachesTheCaller) {
    PrintedLines capture;
    manager.addAppExclusion("com.kept");
    manager.addDomainExclusion("kept.org");
    // The lines from the two setup adds are dropped, so the check below sees only what the failing
    // changes print.
    capture.clear();
    // With the database closed, every write through the store throws.
    t.manager->close();

    const std::vector<std::function<void()>> changes = {
        [&] { manager.addAppExclusion("com.new"); },
        [&] { manager.addDomainExclusion("new.org"); },
        [&] { manager.removeAppExclusion("com.kept"); },
        [&] { manager.removeDomainExclusion("kept.org"); },
    };
    // Each change must throw. ADD_FAILURE is reached only if it does not.
    for (const auto& change : changes) {
        try {
            change();
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::failedToOpen);
        }
    }
    // A change whose store write throws leaves the in-memory sets as they were: the defaults plus
    // com.kept, and kept.org.
    auto apps = sortedDefaults();
    apps.push_back("com.kept");
    std::sort(apps.begin(), apps.end());
    EXPECT_EQ(manager.getExcludedApps(), apps);
    EXPECT_EQ(manager.getExcludedDomains(), std::vector<std::string>{"kept.org"});
    // Failed changes log nothing.
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ExclusionManagerTest, LoadReplacesTheSetsWithDefaultsPlusStoredRows) {
    PrintedLines capture;
    store.addAppExclusion("com.Foo.Bar");
    store.addDomainExclusion("b.org");
    // Rows written by other means may carry upper case.
    t.manager->write([](Database& db) {
        db.execute("INSERT INTO exclusions (id, type, value, createdAt) VALUES ('X', 'domain', 'A.ORG', 0)");
    });
    manager.setPrivateWindowChecker(&incognito);
    {
        // Something that another process has removed in the meantime.
        ExclusionManager other(store);
        // Another manager on the same store adds and removes a domain. Loading reflects the store,
        // so gone.org does not appear.
        other.addDomainExclusion("gone.org");
        other.removeDomainExclusion("gone.org");
    }
    capture.clear();
    manager.loadExclusions();
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_TRUE(manager.isAppExcluded("com.Foo.Bar"));
    EXPECT_EQ(manager.getExcludedDomains(), (std::vector<std::string>{"a.org", "b.org"}));
    // 14 is the 13 defaults plus com.Foo.Bar; the 2 domains are a.org and b.org.
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[ExclusionManager] Loaded 14 app exclusions, 2 domain exclusions"});

    store.removeAll();
    // After the store is emptied, a reload leaves only the defaults.
    manager.reloadExclusions();
    EXPECT_EQ(manager.getExcludedApps(), sortedDefaults());
    EXPECT_TRUE(manager.getExcludedDomains().empty());
}

TEST_F(ExclusionManagerTest, AFailedLoadKeepsTheRulesItHadAndMarksThemUnknown) {
    PrintedLines capture;
    manager.addAppExclusion("com.Foo.Bar");
    manager.addDomainExclusion("example.com");
    ASSERT_TRUE(manager.loadExclusions());
    EXPECT_TRUE(manager.rulesLoaded());
    t.manager->close();
    capture.clear();
    // The logger is captured as well, to check that the final failure is logged at error level.
    Logger::setCapture(true);
    // Loading is tried three times before it gives up and returns false.
    EXPECT_FALSE(manager.loadExclusions());
    const std::string logged = Logger::takeCaptured();
    Logger::setCapture(false);
    // isLoaded is true once a load has been tried, even a failed one. rulesLoaded is true only
    // after a success.
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_FALSE(manager.rulesLoaded());
    EXPECT_EQ(manager.loadError(), "Failed to open database: Database not opened");
    // The user's rules are not swapped for the defaults alone.
    EXPECT_TRUE(manager.shouldExclude("com.Foo.Bar", std::nullopt, std::nullopt));
    EXPECT_TRUE(manager.shouldExclude(std::nullopt, std::nullopt, "https://example.com/"));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[ExclusionManager] Loading exclusions failed (attempt 1 of 3): Failed to open database: Database "
                  "not opened; trying again",
                  "[ExclusionManager] Loading exclusions failed (attempt 2 of 3): Failed to open database: Database "
                  "not opened; trying again",
                  "[ExclusionManager] Failed to load exclusions after 3 attempts: Failed to open database: Database "
                  "not opened; the user's rules are unknown"}));
    EXPECT_NE(logged.find("error ExclusionManager: Failed to load exclusions after 3 attempts: Failed to open "
                          "database: Database not opened; the user's rules are unknown"),
              std::string::npos)
        << logged;

    t.manager->open();
    // Once the database is open again, a load succeeds and clears loadError.
    EXPECT_TRUE(manager.loadExclusions());
    EXPECT_TRUE(manager.rulesLoaded());
    EXPECT_EQ(manager.loadError(), std::nullopt);
}

TEST_F(ExclusionManagerTest, NeverLoadedRulesAreUnknown) {
    PrintedLines quiet;
    EXPECT_FALSE(manager.rulesLoaded());
    t.manager->close();
    EXPECT_FALSE(manager.loadExclusions());
    EXPECT_FALSE(manager.rulesLoaded());
    // A manager never loaded has only the defaults to go on.
    EXPECT_EQ(manager.getExcludedApps(), sortedDefaults());  // all it knows
}

// The database is closed when the load starts and opened again as soon as
// the manager says it will try again.
DatabaseManager* gReopen = nullptr;
// A line hook registered through PrintedLines::alsoTell. On the first "; trying again" line it
// reopens the database, then clears gReopen so it acts only once.
void reopenOnRetry(LogLevel, const std::string&, const std::string& line) {
    if (gReopen && line.find("; trying again") != std::string::npos) {
        gReopen->open();
        gReopen = nullptr;
    }
}

TEST_F(ExclusionManagerTest, AFailureThatPassesIsTriedAgain) {
    PrintedLines capture;
    manager.addDomainExclusion("kept.org");
    // A manager that has never loaded, so it only sees kept.org if the retried load reads the
    // store.
    ExclusionManager fresh(store);
    t.manager->close();
    gReopen = t.manager.get();
    capture.clear();
    PrintedLines::alsoTell(&reopenOnRetry);
    // The first attempt fails, the hook reopens the database, and the second attempt succeeds.
    EXPECT_TRUE(fresh.loadExclusions());
    // The hook and its pointer are cleared so that later tests are not affected.
    PrintedLines::alsoTell(nullptr);
    gReopen = nullptr;
    EXPECT_TRUE(fresh.rulesLoaded());
    EXPECT_EQ(fresh.getExcludedDomains(), std::vector<std::string>{"kept.org"});
    // One failure line, then the load: 13 defaults and 1 domain.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[ExclusionManager] Loading exclusions failed (attempt 1 of 3): Failed to open database: Database "
                  "not opened; trying again",
                  "[ExclusionManager] Loaded 13 app exclusions, 1 domain exclusions"}));
}

TEST_F(ExclusionManagerTest, CountsStayExactUnderConcurrentCallers) {
    PrintedLines quiet;
    manager.addDomainExclusion("example.com");
    // The threads spin until `go` is set, so all of them start together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            while (!go) std::this_thread::yield();
            // Each of the 4 × 2000 iterations fires the app rule once (a default), the domain rule
            // once (a subdomain), and nothing for example.org. That gives exactly 8000 of each
            // only if no count is lost.
            for (int i = 0; i < 2000; ++i) {
                manager.shouldExclude("com.bitwarden.desktop", std::nullopt, std::nullopt);
                manager.shouldExclude("org.mozilla.firefox", "t", "https://docs.example.com/" + std::to_string(k));
                manager.shouldExclude("org.mozilla.firefox", "t", std::string("https://example.org/"));
            }
        });
    // A writer at the same time: the readers never see a torn set.
    std::thread writer([&] {
        while (!go) std::this_thread::yield();
        // 20 new app rules are added while the readers run.
        for (int i = 0; i < 20; ++i) manager.addAppExclusion("com.writer." + std::to_string(i));
    });
    go = true;
    for (auto& th : threads) th.join();
    writer.join();
    EXPECT_EQ(manager.appExclusionCount(), 8000);
    EXPECT_EQ(manager.domainExclusionCount(), 8000);
    // The title "t" is never private, so the private-window rule never fires.
    EXPECT_EQ(manager.privateWindowCount(), 0);
    // 13 defaults plus the writer's 20 rules.
    EXPECT_EQ(manager.statistics().totalExcludedApps, 33);
}
