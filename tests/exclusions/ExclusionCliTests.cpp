// kavio exclude / include / exclusions, run as a user would run them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
using namespace kavio::test;

namespace {

std::vector<std::string> storedValues(const TempDir& home, Schema::ExclusionType type) {
    DatabaseManager db(home / "kavio.db");
    db.open();
    ExclusionStore store(db);
    std::vector<std::string> out;
    for (const auto& e : store.fetch(type)) out.push_back(e.value);
    return out;
}

}  // namespace

TEST(ExclusionCli, LinuxIdsAreStoredAsTheIdentifiersCaptureReports) {
    TempDir home;
    auto r = runKavio(home, "exclude app keepassxc");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Added app exclusion: org.keepassxc.KeePassXC\n");
    ASSERT_EQ(runKavio(home, "exclude app org.gnome.Terminal").status, 0);
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::app),
              (std::vector<std::string>{"org.gnome.Terminal", "org.keepassxc.KeePassXC"}));

    auto list = nlohmann::json::parse(runKavio(home, "exclusions --json").out);
    ASSERT_EQ(list["apps"].size(), 13u);
    int defaults = 0;
    for (const auto& a : list["apps"]) defaults += a["isDefault"].get<bool>();
    EXPECT_EQ(defaults, 12);
    EXPECT_NE(std::find(list["apps"].begin(), list["apps"].end(),
                        nlohmann::json{{"bundleIdentifier", "org.gnome.Terminal"}, {"isDefault", false}}),
              list["apps"].end());
    auto text = runKavio(home, "exclusions").out;
    EXPECT_NE(text.find("  org.keepassxc.KeePassXC  (default)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  org.gnome.Terminal\n"), std::string::npos) << text;

    // Including a password manager removes its row; it stays excluded.
    auto inc = runKavio(home, "include app KeePassXC");
    ASSERT_EQ(inc.status, 0) << inc.err;
    EXPECT_NE(inc.out.find("org.keepassxc.KeePassXC stays excluded"), std::string::npos) << inc.out;
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::app), std::vector<std::string>{"org.gnome.Terminal"});
    auto verdict = nlohmann::json::parse(runKavio(home, "exclusions test --app keepassxc --json").out);
    EXPECT_EQ(verdict["rule"], "app");
}

TEST(ExclusionCli, DomainsAreHostsAndBadOnesAreRefused) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "exclude domain Example.COM").status, 0);
    auto pasted = runKavio(home, "exclude domain 'https://Bank.test:443/login?x=1'");
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out, "Added domain exclusion: bank.test\n");
    for (const char* bad : {"'two words'", "'a/b'", "''", "'.example.com'"}) {
        auto r = runKavio(home, std::string("exclude domain ") + bad);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err.rfind("kavio: not a domain name: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::domain), (std::vector<std::string>{"bank.test", "example.com"}));
    // A pasted address is reduced to the host a browser would show; a
    // Unicode name is stored as capture compares it.
    auto slashed = runKavio(home, "exclude domain 'https://Bank2.test\\@evil.test/'");
    EXPECT_EQ(slashed.out, "Added domain exclusion: bank2.test\n") << slashed.err;
    auto unicode = runKavio(home, "exclude domain B\xC3\xBC\x63her.de");
    EXPECT_EQ(unicode.out, "Added domain exclusion: xn--bcher-kva.de\n") << unicode.err;
    ASSERT_EQ(runKavio(home, "include domain bank2.test").status, 0);
    ASSERT_EQ(runKavio(home, "include domain xn--bcher-kva.de").status, 0);
    ASSERT_EQ(runKavio(home, "include domain EXAMPLE.com").status, 0);
    auto list = nlohmann::json::parse(runKavio(home, "exclusions --json").out);
    EXPECT_EQ(list["domains"], nlohmann::json::array({"bank.test"}));
}

TEST(ExclusionCli, TestFailsClearlyWhenTheUsersRulesCannotBeLoaded) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "exclude domain example.com").status, 0);
    // A damaged database: the table of exclusions is gone.
    ASSERT_EQ(runCommand("sqlite3 '" + (home / "kavio.db").string() +
                         "' 'ALTER TABLE exclusions RENAME TO exclusions_lost'")
                  .status,
              0);
    auto r = runCommand("KAVIO_HOME='" + home.path().string() + "' KAVIO_LOG_LEVEL=none '" KAVIO_CLI_PATH
                        "' exclusions test --json --url https://example.com/");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << "no verdict: " << r.out;
    EXPECT_EQ(r.err, "kavio: the exclusion rules could not be loaded: SQLite error 1: no such table: exclusions\n");
}

TEST(ExclusionCli, TestReportsTheRuleThatFired) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "exclude domain example.com").status, 0);
    struct Case {
        std::string args;
        nlohmann::json rule;
    };
    const std::vector<Case> cases = {
        {"--app bitwarden", "app"},
        {"--app firefox --title 'Mozilla Firefox Private Browsing' --url https://example.com", "privateWindow"},
        {"--app google-chrome --title 'New Tab - Incognito'", "privateWindow"},
        {"--app google-chrome --title 'incognito mode explained'", nullptr},
        {"--app firefox --url https://MAIL.example.com/inbox", "domain"},
        {"--app firefox --url https://notexample.com/", nullptr},
        {"--url example.com/page", nullptr},
        {"--url 'https://example.com\\@evil.test/'", "domain"},
        {"--url 'https://evil.test\\@example.com/'", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // Nothing described is the window in front: with no desktop there is
        // none (the shared test desktop's front window is other tests').
        std::optional<ScopedEnv> noX, noWayland;
        if (c.args.empty()) {
            noX.emplace("DISPLAY", std::nullopt);
            noWayland.emplace("WAYLAND_DISPLAY", std::nullopt);
        }
        auto r = runKavio(home, "exclusions test --json " + c.args);
        ASSERT_EQ(r.status, 0) << c.args << r.err;
        auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["rule"], c.rule) << c.args;
        EXPECT_EQ(j["excluded"], !c.rule.is_null()) << c.args;
    }
    auto plain = runKavio(home, "exclusions test --url https://example.com");
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "excluded (domain)\n");
    auto no = runKavio(home, "exclusions test --app org.gnome.Terminal");
    EXPECT_EQ(no.status, 0);
    EXPECT_EQ(no.out, "not excluded\n");
}
