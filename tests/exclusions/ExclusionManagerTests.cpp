// ExclusionManager: the three rules, statistics, loading and write-through,
// against a real database file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "kavio/common/Log.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/services/ExclusionManager.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
using namespace kavio::test;
using Schema::ExclusionType;

namespace {

std::vector<std::string> sortedDefaults() {
    const auto& d = DefaultExclusions::defaultExcludedApps();
    std::vector<std::string> v(d.begin(), d.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Lines printed by the library during the scope.
class PrintCapture {
public:
    PrintCapture() {
        lines().clear();
        setPrintSink([](const std::string& l) { lines().push_back(l); });
    }
    ~PrintCapture() { setPrintSink(nullptr); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
};

class ExclusionManagerTest : public ::testing::Test {
protected:
    TestDatabase t;
    ExclusionStore store{*t.manager};
    ExclusionManager manager{store};
};

// A Chrome-style private-window test.
bool incognito(const std::optional<std::string>& app, const std::optional<std::string>& title) {
    return app && title && *app == "com.google.Chrome" && title->find("Incognito") != std::string::npos;
}

}  // namespace

TEST_F(ExclusionManagerTest, DefaultsApplyBeforeAnyLoad) {
    EXPECT_FALSE(manager.isLoaded());
    EXPECT_TRUE(manager.shouldExclude("com.1password.1password", std::nullopt, std::nullopt));
    EXPECT_EQ(manager.appExclusionCount(), 1);
    EXPECT_FALSE(manager.shouldExclude("com.1Password.1password", std::nullopt, std::nullopt));
    EXPECT_FALSE(manager.shouldExclude(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(manager.getExcludedApps(), sortedDefaults());
    EXPECT_TRUE(manager.getExcludedDomains().empty());
    EXPECT_TRUE(ExclusionManager::isDefaultExclusion("org.keepassxc.KeePassXC"));
    EXPECT_FALSE(ExclusionManager::isDefaultExclusion("com.apple.systempreferences"));
}

struct DomainCase {
    const char* url;
    bool excluded;
};
void PrintTo(const DomainCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class DomainRule : public ::testing::TestWithParam<DomainCase> {};

TEST_P(DomainRule, SubdomainsCaseAndLookAlikes) {
    TestDatabase t;
    ExclusionStore store(*t.manager);
    ExclusionManager manager(store);
    PrintCapture quiet;
    manager.addDomainExclusion("Example.com");
    manager.addDomainExclusion("www.shop.test");
    const auto& c = GetParam();
    EXPECT_EQ(manager.shouldExclude("org.mozilla.firefox", "Page", std::string(c.url)), c.excluded) << c.url;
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
                      DomainCase{"https://shop.test/", false}));

TEST_F(ExclusionManagerTest, PrivateWindowsAreExcludedWithoutACheckerBeingSet) {
    // A fresh manager over an empty store: no caller installed anything.
    EXPECT_EQ(manager.matchingRule("org.mozilla.firefox", "Bank — Mozilla Firefox Private Browsing", std::nullopt),
              ExclusionRule::privateWindow);
    EXPECT_EQ(manager.matchingRule("org.mozilla.firefox", "Bank — Mozilla Firefox", std::nullopt), std::nullopt);
    EXPECT_EQ(manager.privateWindowCount(), 1);
}

TEST_F(ExclusionManagerTest, RulesAreTriedInOrderAndCountedOnce) {
    PrintCapture quiet;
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
    EXPECT_EQ(manager.matchingRule("com.google.Chrome", std::nullopt, std::nullopt), std::nullopt);

    auto s = manager.statistics();
    EXPECT_EQ(s.appExclusions, 1);
    EXPECT_EQ(s.privateWindowExclusions, 1);
    EXPECT_EQ(s.domainExclusions, 1);
    EXPECT_EQ(s.totalExclusions(), 3);
    EXPECT_EQ(s.totalExcludedApps, 12);
    EXPECT_EQ(s.totalExcludedDomains, 1);
    manager.resetStatistics();
    EXPECT_EQ(manager.statistics(), (ExclusionStatistics{0, 0, 0, 12, 1}));
}

TEST_F(ExclusionManagerTest, IsDomainExcludedIsAnExactHostTest) {
    PrintCapture quiet;
    manager.addDomainExclusion("example.com");
    EXPECT_TRUE(manager.isDomainExcluded("EXAMPLE.com"));
    EXPECT_FALSE(manager.isDomainExcluded("mail.example.com"));
    EXPECT_TRUE(manager.shouldExclude(std::nullopt, std::nullopt, "https://mail.example.com/inbox"));
}

TEST_F(ExclusionManagerTest, WriteThroughAndItsMessages) {
    PrintCapture capture;
    manager.addAppExclusion("com.Foo.Bar");
    manager.addDomainExclusion("Example.COM");
    EXPECT_TRUE(store.isAppExcluded("com.Foo.Bar"));
    EXPECT_TRUE(store.isDomainExcluded("example.com"));
    EXPECT_TRUE(manager.isAppExcluded("com.Foo.Bar"));
    EXPECT_EQ(manager.getExcludedDomains(), std::vector<std::string>{"example.com"});

    // Repeats: the table keeps a row per call, the set absorbs them.
    manager.addAppExclusion("com.Foo.Bar");
    EXPECT_EQ(store.count(ExclusionType::app), 2);
    EXPECT_EQ(manager.statistics().totalExcludedApps, 13);

    manager.removeAppExclusion("com.Foo.Bar");
    manager.removeDomainExclusion("EXAMPLE.com");
    EXPECT_EQ(store.count(), 0);
    EXPECT_FALSE(manager.isAppExcluded("com.Foo.Bar"));
    EXPECT_TRUE(manager.getExcludedDomains().empty());

    // A default cannot be lifted; its stored row goes.
    manager.addAppExclusion("com.bitwarden.desktop");
    manager.removeAppExclusion("com.bitwarden.desktop");
    EXPECT_EQ(store.count(), 0);
    EXPECT_TRUE(manager.shouldExclude("com.bitwarden.desktop", std::nullopt, std::nullopt));

    EXPECT_EQ(PrintCapture::lines(),
              (std::vector<std::string>{"[ExclusionManager] Added app exclusion: com.Foo.Bar",
                                        "[ExclusionManager] Added domain exclusion: example.com",
                                        "[ExclusionManager] Added app exclusion: com.Foo.Bar",
                                        "[ExclusionManager] Removed app exclusion: com.Foo.Bar",
                                        "[ExclusionManager] Removed domain exclusion: EXAMPLE.com",
                                        "[ExclusionManager] Added app exclusion: com.bitwarden.desktop",
                                        "[ExclusionManager] Removed app exclusion: com.bitwarden.desktop"}));
}

TEST_F(ExclusionManagerTest, FailingStoreLeavesTheSetsAndReachesTheCaller) {
    PrintCapture capture;
    manager.addAppExclusion("com.kept");
    manager.addDomainExclusion("kept.org");
    PrintCapture::lines().clear();
    t.manager->close();

    const std::vector<std::function<void()>> changes = {
        [&] { manager.addAppExclusion("com.new"); },
        [&] { manager.addDomainExclusion("new.org"); },
        [&] { manager.removeAppExclusion("com.kept"); },
        [&] { manager.removeDomainExclusion("kept.org"); },
    };
    for (const auto& change : changes) {
        try {
            change();
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::failedToOpen);
        }
    }
    auto apps = sortedDefaults();
    apps.push_back("com.kept");
    std::sort(apps.begin(), apps.end());
    EXPECT_EQ(manager.getExcludedApps(), apps);
    EXPECT_EQ(manager.getExcludedDomains(), std::vector<std::string>{"kept.org"});
    EXPECT_TRUE(PrintCapture::lines().empty());
}

TEST_F(ExclusionManagerTest, LoadReplacesTheSetsWithDefaultsPlusStoredRows) {
    PrintCapture capture;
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
        other.addDomainExclusion("gone.org");
        other.removeDomainExclusion("gone.org");
    }
    PrintCapture::lines().clear();
    manager.loadExclusions();
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_TRUE(manager.isAppExcluded("com.Foo.Bar"));
    EXPECT_EQ(manager.getExcludedDomains(), (std::vector<std::string>{"a.org", "b.org"}));
    EXPECT_EQ(PrintCapture::lines(),
              std::vector<std::string>{"[ExclusionManager] Loaded 13 app exclusions, 2 domain exclusions"});

    store.removeAll();
    manager.reloadExclusions();
    EXPECT_EQ(manager.getExcludedApps(), sortedDefaults());
    EXPECT_TRUE(manager.getExcludedDomains().empty());
}

TEST_F(ExclusionManagerTest, LoadFailureFallsBackToTheDefaults) {
    PrintCapture capture;
    manager.addAppExclusion("com.Foo.Bar");
    manager.addDomainExclusion("example.com");
    t.manager->close();
    PrintCapture::lines().clear();
    manager.loadExclusions();
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_EQ(manager.getExcludedApps(), sortedDefaults());
    EXPECT_TRUE(manager.getExcludedDomains().empty());
    EXPECT_EQ(PrintCapture::lines(),
              std::vector<std::string>{
                  "[ExclusionManager] Failed to load exclusions: Failed to open database: Database not opened"});
}

TEST_F(ExclusionManagerTest, CountsStayExactUnderConcurrentCallers) {
    PrintCapture quiet;
    manager.addDomainExclusion("example.com");
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                manager.shouldExclude("com.bitwarden.desktop", std::nullopt, std::nullopt);
                manager.shouldExclude("org.mozilla.firefox", "t", "https://docs.example.com/" + std::to_string(k));
                manager.shouldExclude("org.mozilla.firefox", "t", std::string("https://example.org/"));
            }
        });
    // A writer at the same time: the readers never see a torn set.
    std::thread writer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) manager.addAppExclusion("com.writer." + std::to_string(i));
    });
    go = true;
    for (auto& th : threads) th.join();
    writer.join();
    EXPECT_EQ(manager.appExclusionCount(), 8000);
    EXPECT_EQ(manager.domainExclusionCount(), 8000);
    EXPECT_EQ(manager.privateWindowCount(), 0);
    EXPECT_EQ(manager.statistics().totalExcludedApps, 32);
}
