// Exclusion records, the default lists and ExclusionStore on a real database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

#include "TestSupport.h"
#include "kavio/apps/ApplicationAliases.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/models/Exclusion.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
using namespace kavio::test;
using Schema::ExclusionType;

namespace {

std::vector<std::string> values(const std::vector<Exclusion>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value);
    return out;
}

class ExclusionStoreTest : public ::testing::Test {
protected:
    TestDatabase t;
    ExclusionStore store{*t.manager};
};

}  // namespace

TEST(ExclusionRecord, FactoriesInitializerEqualityAndEncoding) {
    auto d = Exclusion::domain("Example.COM");
    EXPECT_EQ(d.value, "example.com");
    EXPECT_EQ(d.type, ExclusionType::domain);
    auto a = Exclusion::app("com.Foo.Bar");
    EXPECT_EQ(a.value, "com.Foo.Bar");
    EXPECT_EQ(a.type, ExclusionType::app);
    EXPECT_NE(a.id, Exclusion::app("com.Foo.Bar").id);
    EXPECT_EQ(a.id.size(), 36u);
    // Every character of the id must be a dash, a digit or an upper-case letter, so a lower-case
    // hex id fails here even when its length of 36 is right.
    for (char c : a.id)  // canonical upper-case form
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) << a.id;
    // The factory stamps the current time, so allowing a two-second gap keeps the check stable
    // when the test runs slowly or crosses a second boundary.
    EXPECT_LE(std::abs(a.createdAt - epochSeconds(now())), 2);

    // Dates are truncated toward zero, before 1970 as well.
    Exclusion late("X", ExclusionType::app, "v", dateFromEpochSeconds(1700000000.9));
    // The fraction is cut off: 1700000000.9 is stored as 1700000000, and -10.7 below becomes -10
    // rather than -11, so negative values are not floored.
    EXPECT_EQ(late.createdAt, 1700000000);
    Exclusion early("X", ExclusionType::app, "v", dateFromEpochSeconds(-10.7));
    EXPECT_EQ(early.createdAt, -10);
    // creationDate() is rebuilt from the whole seconds alone, so a round trip drops the fraction
    // the record was built with.
    EXPECT_EQ(late.creationDate(), dateFromEpochSeconds(int64_t{1700000000}));

    Exclusion same("X", ExclusionType::app, "v", dateFromEpochSeconds(int64_t{1700000000}));
    // Equality and hashing cover all four fields; each record in the list below differs from
    // `late` in exactly one of id, type, value or date.
    EXPECT_EQ(late, same);
    EXPECT_EQ(std::hash<Exclusion>{}(late), std::hash<Exclusion>{}(same));
    for (auto changed : {Exclusion("Y", ExclusionType::app, "v", late.creationDate()),
                         Exclusion("X", ExclusionType::domain, "v", late.creationDate()),
                         Exclusion("X", ExclusionType::app, "w", late.creationDate()),
                         Exclusion("X", ExclusionType::app, "v", dateFromEpochSeconds(int64_t{1}))})
        EXPECT_NE(late, changed);

    // The JSON form holds exactly the four columns, with the type written by name. Reading it back
    // gives a record equal to the original, and Columns lists the same names in table order.
    nlohmann::json j = d;
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["type"], "domain");
    EXPECT_EQ(j["value"], "example.com");
    EXPECT_EQ(j["id"], d.id);
    EXPECT_EQ(j["createdAt"], d.createdAt);
    EXPECT_EQ(j.get<Exclusion>(), d);
    EXPECT_EQ((std::vector<std::string>(Exclusion::Columns.begin(), Exclusion::Columns.end())),
              (std::vector<std::string>{"id", "type", "value", "createdAt"}));
}

TEST(DefaultExclusionsTable, PasswordManagersAreKnownByTheirLinuxNamesInAnyCase) {
    // The default app list is exactly the password-manager list, which is why both predicates in
    // the loop must agree on every case.
    EXPECT_EQ(DefaultExclusions::defaultExcludedApps(), DefaultExclusions::passwordManagers());
    struct Case {
        std::optional<std::string> name;
        bool isDefault;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                           {"", false},
                                           {"org.keepassxc.KeePassXC", true},
                                           {"org.keepassxc.keepassxc", true},
                                           {"org.keepassxc.KeePassXC.desktop", true},
                                           {"keepassxc", true},
                                           {"KeePassXC", true},
                                           {"keepass2", true},
                                           {"KeePass2.desktop", true},
                                           {"com.bitwarden.desktop", true},
                                           {"bitwarden", true},
                                           {"Bitwarden", true},
                                           {"1password", true},
                                           {"1Password", true},
                                           {"enpass", true},
                                           {"org.gnome.seahorse.Application", true},
                                           {"seahorse", true},
                                           {"Passwords and Keys", true},
                                           {"org.kde.kwalletmanager5", true},
                                           {"kwalletmanager5", true},
                                           {"org.kde.kwalletmanager", true},
                                           {"kwalletmanager", true},
                                           {"qtpass", true},
                                           {"QtPass", true},
                                           {"gopass-ui", true},
                                           {"org.gnome.World.Secrets", true},
                                           // another platform's ids are no Linux application's
                                           {"com.apple.keychainaccess", false},
                                           {"com.agilebits.onepassword-osx", false},
                                           {"com.1password.1password", false},
                                           {"org.gnome.Settings", false},
                                           {"xterm", false},
                                           {"keepassxc-proxy", false}}) {
        // Matching ignores case and accepts a reverse-DNS id, a short executable name or a name
        // ending in ".desktop". An absent or empty name never matches. A longer name such as
        // "keepassxc-proxy" is rejected, so no prefix matching takes place.
        EXPECT_EQ(DefaultExclusions::isDefaultExcluded(c.name), c.isDefault) << c.name.value_or("(absent)");
        EXPECT_EQ(DefaultExclusions::isPasswordManager(c.name), c.isDefault) << c.name.value_or("(absent)");
    }
    // Neither default list may hold an id of the "com.apple." form, since such ids never come from
    // a Linux capture.
    for (const auto& set : {DefaultExclusions::passwordManagers(), DefaultExclusions::sensitiveSystemApps()})
        for (const auto& id : set) EXPECT_EQ(id.find("com.apple."), std::string::npos) << id;
    // Capture reports each by one id, which the defaults hold.
    for (const char* linuxId : {"keepassxc", "org.keepassxc.KeePassXC", "bitwarden", "bitwarden_bitwarden", "1password",
                                "seahorse", "org.gnome.seahorse.Application", "org.kde.kwalletmanager5"})
        EXPECT_TRUE(DefaultExclusions::isDefaultExcluded(canonicalApplicationId(linuxId))) << linuxId;
    // canonicalApplicationId turns a short name into its reverse-DNS id and leaves an id already
    // in that form unchanged.
    EXPECT_EQ(canonicalApplicationId("seahorse"), "org.gnome.seahorse.Application");
    EXPECT_EQ(canonicalApplicationId("slack"), "com.slack.Slack");
    EXPECT_EQ(canonicalApplicationId("com.slack.Slack"), "com.slack.Slack");
}

// linuxIdsForStoredId maps an id saved under another platform's scheme to every Linux id it stands
// for, possibly several. An id it does not know, including one that is already a Linux id, maps to
// an empty list rather than to itself.
TEST(DefaultExclusionsTable, IdentifiersStoredBeforeMeanTheSameLinuxApplications) {
    struct Case {
        std::string stored;
        std::vector<std::string> linuxIds;
    };
    for (const auto& c : std::vector<Case>{
             {"com.tinyspeck.slackmacgap", {"com.slack.Slack", "slack"}},
             {"com.apple.keychainaccess", {"org.gnome.seahorse.Application", "org.kde.kwalletmanager5"}},
             {"com.1password.1password", {"1password"}},
             {"com.enpass.Enpass-Desktop", {"enpass"}},
             {"org.gnome.Terminal", {}},
             {"xterm", {}},
         })
        EXPECT_EQ(DefaultExclusions::linuxIdsForStoredId(c.stored), c.linuxIds) << c.stored;
}

// The three records are inserted in the order zeta.org, alpha.org, com.Foo.Bar. The fetches below
// return alpha.org, com.Foo.Bar, zeta.org, and the filters by kind keep that same relative order.
TEST_F(ExclusionStoreTest, AddFetchCountAndOrdering) {
    Exclusion older("A", ExclusionType::domain, "zeta.org", dateFromEpochSeconds(int64_t{1000}));
    Exclusion newer("B", ExclusionType::domain, "alpha.org", dateFromEpochSeconds(int64_t{3000}));
    Exclusion middle("C", ExclusionType::app, "com.Foo.Bar", dateFromEpochSeconds(int64_t{2000}));
    store.addExclusion(older);
    store.addExclusion(newer);
    store.addExclusion(middle);
    EXPECT_EQ(store.fetch("C"), middle);
    EXPECT_EQ(store.fetch("missing"), std::nullopt);
    EXPECT_EQ(values(store.fetchAll()), (std::vector<std::string>{"alpha.org", "com.Foo.Bar", "zeta.org"}));
    EXPECT_EQ(values(store.fetchDomainExclusions()), (std::vector<std::string>{"alpha.org", "zeta.org"}));
    EXPECT_EQ(values(store.fetchAppExclusions()), (std::vector<std::string>{"com.Foo.Bar"}));
    EXPECT_EQ(store.count(), 3);
    EXPECT_EQ(store.count(ExclusionType::domain), 2);

    // A clash on the id fails and changes nothing.
    EXPECT_THROW(store.addExclusion(Exclusion("A", ExclusionType::app, "x", now())), SQLiteError);
    // The count is still 3 after the failed insert, so a clash on the primary key leaves the table
    // exactly as it was.
    EXPECT_EQ(store.count(), 3);
}

TEST_F(ExclusionStoreTest, ValuesAreMatchedAsDocumented) {
    // Domains are lower-cased on the way in, so "Example.com" is stored as "example.com".
    auto d = store.addDomainExclusion("Example.com");
    EXPECT_EQ(d.value, "example.com");
    EXPECT_EQ(store.fetch(d.id), d);
    // A domain query ignores case but needs the whole host to match, so a subdomain of an excluded
    // domain is not excluded.
    EXPECT_TRUE(store.isDomainExcluded("EXAMPLE.com"));
    EXPECT_FALSE(store.isDomainExcluded("sub.example.com"));
    store.addAppExclusion("com.Foo.Bar");
    EXPECT_TRUE(store.isAppExcluded("com.Foo.Bar"));
    // App ids are compared exactly, so a different case means a different app. exists() also
    // checks the type, so the same value stored under app does not count as a domain.
    EXPECT_FALSE(store.isAppExcluded("com.foo.bar"));
    EXPECT_TRUE(store.exists(ExclusionType::app, "com.Foo.Bar"));
    EXPECT_FALSE(store.exists(ExclusionType::domain, "com.Foo.Bar"));

    // Removal of domains takes the value as given.
    EXPECT_EQ(store.removeDomainExclusion("Example.com"), 0);
    EXPECT_EQ(store.removeDomainExclusion("example.com"), 1);
}

// Nothing blocks duplicate values. Two identical app rows plus "com.other" make 3, and removing by
// value deletes both copies and returns 2.
TEST_F(ExclusionStoreTest, DuplicatesAreKeptAndRemovedTogether) {
    store.addAppExclusion("com.Foo.Bar");
    store.addAppExclusion("com.Foo.Bar");
    store.addAppExclusion("com.other");
    EXPECT_EQ(store.count(ExclusionType::app), 3);
    EXPECT_EQ(store.removeAppExclusion("com.Foo.Bar"), 2);
    EXPECT_FALSE(store.isAppExcluded("com.Foo.Bar"));

    auto d = store.addDomainExclusion("a.org");
    // remove(id) reports whether a row went away, so a second call on the same id, or a call with
    // an id never stored, returns false.
    EXPECT_TRUE(store.remove(d.id));
    EXPECT_FALSE(store.remove(d.id));
    EXPECT_FALSE(store.remove("unknown"));
    store.addDomainExclusion("b.org");
    // Only b.org is left among the domains, so 1 is removed. "com.other" is the last app row, so
    // removeAll() deletes 1, and running it again finds nothing.
    EXPECT_EQ(store.removeAll(ExclusionType::domain), 1);
    EXPECT_EQ(store.count(ExclusionType::app), 1);
    EXPECT_EQ(store.removeAll(), 1);
    EXPECT_EQ(store.removeAll(), 0);
}

TEST_F(ExclusionStoreTest, UnknownStoredTypeFailsEveryFetchThatReachesIt) {
    store.addAppExclusion("com.ok");
    // The row is written with raw SQL so that its type, "window", is one no Exclusion value can
    // carry.
    t.manager->write([](Database& db) {
        db.execute("INSERT INTO exclusions (id, type, value, createdAt) VALUES ('X', 'window', 'v', 0)");
    });
    // Each call must throw DatabaseError of kind invalidData with the unknown type named in the
    // message. A call that returns normally is recorded as a failure rather than passing silently.
    auto expectInvalid = [](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::invalidData);
            EXPECT_EQ(e.message(), "Invalid exclusion type: window");
        }
    };
    expectInvalid([&] { store.fetchAll(); });
    expectInvalid([&] { store.fetch("X"); });
    // Fetches by kind never reach the row.
    EXPECT_EQ(values(store.fetchAppExclusions()), (std::vector<std::string>{"com.ok"}));
    EXPECT_EQ(store.count(), 2);
}

TEST(ExclusionStoreClosed, EveryOperationFailsWithNotOpenedAndTouchesNothing) {
    // The database is left unopened here, as the failedToOpen error every operation must raise
    // shows.
    TestDatabase t(false);
    ExclusionStore store(*t.manager);
    // Every operation runs in its own try block, so one that wrongly succeeds is reported by name
    // without stopping the checks on the rest.
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"addExclusion", [&] { store.addExclusion(Exclusion::app("a")); }},
        {"addAppExclusion", [&] { store.addAppExclusion("a"); }},
        {"addDomainExclusion", [&] { store.addDomainExclusion("a.org"); }},
        {"fetch(id)", [&] { store.fetch("x"); }},
        {"fetchAll", [&] { store.fetchAll(); }},
        {"fetch(type)", [&] { store.fetch(ExclusionType::app); }},
        {"exists", [&] { store.exists(ExclusionType::app, "a"); }},
        {"count", [&] { store.count(); }},
        {"count(type)", [&] { store.count(ExclusionType::domain); }},
        {"remove(id)", [&] { store.remove("x"); }},
        {"remove(type,value)", [&] { store.remove(ExclusionType::app, "a"); }},
        {"removeAll(type)", [&] { store.removeAll(ExclusionType::app); }},
        {"removeAll", [&] { store.removeAll(); }},
    };
    for (const auto& [name, op] : ops) {
        try {
            op();
            ADD_FAILURE() << name << " did not fail";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::failedToOpen) << name;
            EXPECT_STREQ(e.what(), "Failed to open database: Database not opened") << name;
        }
    }
    // No failing operation may create the database file as a side effect.
    EXPECT_FALSE(fs::exists(t.dbPath()));
}
