// kavio exclude / include / exclusions, run as a user would run them.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "kavio/models/DefaultExclusions.h"
#include "kavio/stores/ExclusionStore.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// Reads one type of exclusion straight from the database file in `home`, without going through the
// CLI. It opens its own DatabaseManager on `kavio.db`, so it sees only rows the commands wrote.
// The default password managers are never rows, which is why the tests expect only the user's own
// values here.
std::vector<std::string> storedValues(const TempDir& home, Schema::ExclusionType type) {
    DatabaseManager db(home / "kavio.db");
    // The store reads through `db`, so the database is opened before the store is built on it.
    db.open();
    ExclusionStore store(db);
    std::vector<std::string> out;
    for (const auto& e : store.fetch(type)) out.push_back(e.value);
    return out;
}

}  // namespace

// `exclude app` stores the application id that capture reports for a window, not the word typed.
// For example, "slack" is stored as com.slack.Slack, and both names are listed as its matches.
TEST(ExclusionCli, LinuxIdsAreStoredAsTheIdentifiersCaptureReports) {
    TempDir home;
    auto r = runKavio(home, "exclude app org.gnome.Terminal");
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the first line of the output is compared; any "matches:" line after it is not checked.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Added app exclusion: org.gnome.Terminal");
    auto slack = runKavio(home, "exclude app slack");
    ASSERT_EQ(slack.status, 0) << slack.err;
    EXPECT_EQ(slack.out, "Added app exclusion: com.slack.Slack\n  matches: com.slack.Slack, slack\n");
    // Two rows result from the two commands, in the order fetch returns them.
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::app),
              (std::vector<std::string>{"com.slack.Slack", "org.gnome.Terminal"}));

    auto list = nlohmann::json::parse(runKavio(home, "exclusions --json").out);
    int defaults = 0;
    for (const auto& a : list["apps"]) {
        // Adding each bool as 0 or 1 counts the default entries in the list.
        defaults += a["isDefault"].get<bool>();
        // The old key stays for scripts that read it.
        EXPECT_EQ(a["bundleIdentifier"], a["applicationId"]);
    }
    // Every listed app is a default except the two added above, so the defaults plus 2 equal the
    // list's length.
    EXPECT_EQ(defaults + 2, static_cast<int>(list["apps"].size()));
    auto terminal = std::find_if(list["apps"].begin(), list["apps"].end(),
                                 [](const auto& a) { return a["applicationId"] == "org.gnome.Terminal"; });
    // The user's own rule must be listed, and flagged as not a default.
    ASSERT_NE(terminal, list["apps"].end());
    EXPECT_EQ((*terminal)["isDefault"], false);
    auto text = runKavio(home, "exclusions").out;
    // The text listing indents each app by two spaces and marks defaults with "  (default)". An
    // app's other names follow on a line indented by four spaces.
    EXPECT_NE(text.find("  org.keepassxc.KeePassXC  (default)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  org.gnome.Terminal\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  com.slack.Slack\n    matches: com.slack.Slack, slack\n"), std::string::npos) << text;

    // A password manager is excluded already and stays excluded.
    auto add = runKavio(home, "exclude app keepassxc");
    ASSERT_EQ(add.status, 0) << add.err;
    // Excluding a default is not an error: the status is 0 and the message is on stdout.
    EXPECT_EQ(add.out, "keepassxc is already excluded: password managers are always excluded\n");
    auto inc = runKavio(home, "include app KeePassXC");
    // Lifting a default fails with status 1. The message goes to stderr and names the canonical
    // id, though "KeePassXC" was typed.
    EXPECT_EQ(inc.status, 1);
    EXPECT_EQ(inc.err, "kavio: org.keepassxc.KeePassXC stays excluded: password managers are always excluded\n");
    // Neither command touched the stored rows, because defaults live outside the store.
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::app),
              (std::vector<std::string>{"com.slack.Slack", "org.gnome.Terminal"}));
    auto verdict = nlohmann::json::parse(runKavio(home, "exclusions test --app keepassxc --json").out);
    // `exclusions test` reports the app rule for the default that was refused above.
    EXPECT_EQ(verdict["rule"], "app");
}

// The default exclusions name the Linux password managers, by every id
// their windows are known by, and no other platform's.
TEST(ExclusionCli, TheDefaultsAreTheLinuxPasswordManagers) {
    // A fresh home has no user rules, so every app listed is a default.
    TempDir home;
    auto r = runKavio(home, "exclusions --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = nlohmann::json::parse(r.out);
    std::set<std::string> names;
    for (const auto& a : list["apps"]) {
        EXPECT_TRUE(a["isDefault"].get<bool>()) << a.dump();
        // Names go through exclusionNameKey before being compared, so the expected names below may
        // be written in any letter case.
        names.insert(exclusionNameKey(a["name"].get<std::string>()));
        for (const auto& m : a["matches"]) names.insert(exclusionNameKey(m.get<std::string>()));
    }
    // Names are listed once whatever their letter case or ".desktop" ending.
    for (const char* expected : {"keepassxc", "org.keepassxc.keepassxc", "keepass2", "com.bitwarden.desktop",
                                 "bitwarden", "1password", "enpass", "org.gnome.seahorse.application", "seahorse",
                                 "org.kde.kwalletmanager5", "kwalletmanager5", "qtpass", "gopass-ui"})
        EXPECT_TRUE(names.count(exclusionNameKey(expected))) << expected << " in " << r.out;
    // No ids of the other platforms appear anywhere in the output.
    EXPECT_EQ(r.out.find("com.apple."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("onepassword-osx"), std::string::npos) << r.out;
    for (const char* name : {"keepassxc", "Bitwarden", "com.bitwarden.desktop", "seahorse", "kwalletmanager5",
                             "1Password", "qtpass"}) {
        // Each spelling, whatever its case or form, must fire the app rule.
        auto verdict = runKavio(home, std::string("exclusions test --json --app ") + name);
        ASSERT_EQ(verdict.status, 0) << verdict.err;
        EXPECT_EQ(nlohmann::json::parse(verdict.out)["rule"], "app") << name;
    }
}

// xterm's window is shown as "XTerm", its WM class is XTerm and its desktop
// id debian-xterm: an exclusion by any of them is the same exclusion.
TEST(ExclusionCli, AnApplicationIsExcludedByAnyNameItIsKnownBy) {
    // The desktop entry comes from the installed system, so the test is skipped where it is
    // missing.
    if (!fs::exists("/usr/share/applications/debian-xterm.desktop"))
        GTEST_SKIP() << "xterm is not installed (scripts/install-deps)";
    // One CLI call with the exit status, stdout and stderr it must produce.
    struct Step {
        std::string args;
        int status;
        std::string out, err;
    };
    TempDir home;
    // The steps share one home and run in order, each on the state the earlier ones left. "include
    // app XTERM" lifts the rule stored as "xterm", so the next "include app xterm" fails with
    // status 1. Re-adding through "debian-xterm.desktop" stores "debian-xterm", without the
    // ending. "include app example.com" fails because app and domain rules are kept apart.
    for (const auto& s : std::vector<Step>{
             {"exclude app xterm", 0, "Added app exclusion: xterm\n  matches: XTerm, debian-xterm.desktop\n", ""},
             {"exclusions test --app debian-xterm", 0, "excluded (app)\n", ""},
             {"exclusions test --app XTerm", 0, "excluded (app)\n", ""},
             {"exclusions test --app debian-uxterm", 0, "not excluded\n", ""},
             {"exclude app XTerm", 0, "XTerm is already excluded\n", ""},
             {"exclude app debian-xterm.desktop", 0, "debian-xterm.desktop is already excluded\n", ""},
             {"exclude domain example.com", 0, "Added domain exclusion: example.com\n", ""},
             {"exclude domain EXAMPLE.com", 0, "example.com is already excluded\n", ""},
             {"include app XTERM", 0, "Removed app exclusion: xterm\n", ""},
             {"include app xterm", 1, "", "kavio: xterm is not excluded (kavio exclusions lists what is)\n"},
             {"include app nosuchapp", 1, "", "kavio: nosuchapp is not excluded (kavio exclusions lists what is)\n"},
             {"exclusions test --app debian-xterm", 0, "not excluded\n", ""},
             {"exclude app debian-xterm.desktop", 0, "Added app exclusion: debian-xterm\n  matches: XTerm, debian-xterm.desktop\n", ""},
             {"include app example.com", 1, "", "kavio: example.com is not excluded (kavio exclusions lists what is)\n"},
             {"include domain other.test", 1, "", "kavio: other.test is not excluded (kavio exclusions lists what is)\n"},
             {"include domain Example.com", 0, "Removed domain exclusion: example.com\n", ""},
         }) {
        auto r = runKavio(home, s.args);
        // The args and stderr are streamed so that a failure names the step.
        EXPECT_EQ(r.status, s.status) << s.args << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << s.args;
        EXPECT_EQ(r.err, s.err) << s.args;
    }
    // Only the last app rule added is left, stored as the desktop id without its ".desktop".
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::app), std::vector<std::string>{"debian-xterm"});
    auto list = nlohmann::json::parse(runKavio(home, "exclusions --json").out);
    // The user's rule comes last in "apps". Its display name is "XTerm", and "bundleIdentifier"
    // repeats "applicationId".
    EXPECT_EQ(list["apps"].back(),
              (nlohmann::json{{"applicationId", "debian-xterm"},
                              {"bundleIdentifier", "debian-xterm"},
                              {"isDefault", false},
                              {"name", "XTerm"},
                              {"matches", {"XTerm", "debian-xterm.desktop"}}}));
}

TEST(ExclusionCli, DomainsAreHostsAndBadOnesAreRefused) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "exclude domain Example.COM").status, 0);
    auto pasted = runKavio(home, "exclude domain 'https://Bank.test:443/login?x=1'");
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out, "Added domain exclusion: bank.test\n");
    // Text with a blank, a slash, nothing, or a leading dot is refused as a usage error.
    for (const char* bad : {"'two words'", "'a/b'", "''", "'.example.com'"}) {
        auto r = runKavio(home, std::string("exclude domain ") + bad);
        EXPECT_EQ(r.status, 2) << bad;  // a usage error
        // `rfind(prefix, 0) == 0` checks that stderr starts with the prefix.
        EXPECT_EQ(r.err.rfind("kavio: not a domain name: ", 0), 0u) << r.err;
    }
    // The refused inputs stored nothing, and "Example.COM" was stored in lower case.
    EXPECT_EQ(storedValues(home, Schema::ExclusionType::domain), (std::vector<std::string>{"bank.test", "example.com"}));
    // A pasted address is reduced to the host a browser would show; a
    // Unicode name is stored as capture compares it.
    auto slashed = runKavio(home, "exclude domain 'https://Bank2.test\\@evil.test/'");
    // Stored as bank2.test and not evil.test, because the backslash ends the host before the "@".
    EXPECT_EQ(slashed.out, "Added domain exclusion: bank2.test\n") << slashed.err;
    auto unicode = runKavio(home, "exclude domain B\xC3\xBC\x63her.de");
    // The non-ASCII name is stored in the Punycode form that is shown.
    EXPECT_EQ(unicode.out, "Added domain exclusion: xn--bcher-kva.de\n") << unicode.err;
    ASSERT_EQ(runKavio(home, "include domain bank2.test").status, 0);
    ASSERT_EQ(runKavio(home, "include domain xn--bcher-kva.de").status, 0);
    // `include` matches the stored domain in any letter case.
    ASSERT_EQ(runKavio(home, "include domain EXAMPLE.com").status, 0);
    auto list = nlohmann::json::parse(runKavio(home, "exclusions --json").out);
    // After the three removals only bank.test is left.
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
    // The CLI binary is run directly, with logging set to none, so stderr can be compared as a
    // single line.
    auto r = runCommand("KAVIO_HOME='" + home.path().string() + "' KAVIO_LOG_LEVEL=none '" KAVIO_CLI_PATH
                        "' exclusions test --json --url https://example.com/");
    // When the user's rules cannot be read, the command prints no verdict at all rather than one
    // drawn from the defaults alone: status 1, empty stdout, and the SQLite error passed on.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << "no verdict: " << r.out;
    EXPECT_EQ(r.err, "kavio: the exclusion rules could not be loaded: SQLite error 1: no such table: exclusions\n");
}

TEST(ExclusionCli, TestReportsTheRuleThatFired) {
    TempDir home;
    ASSERT_EQ(runKavio(home, "exclude domain example.com").status, 0);
    // `rule` is null when no rule fires, and `excluded` must then be false.
    struct Case {
        std::string args;
        nlohmann::json rule;
    };
    // Rules are tried in the order app, private window, domain. The Firefox private title wins
    // over its excluded URL. The lowercase "incognito" title fires nothing. MAIL.example.com is
    // covered as a subdomain. A URL without a scheme has no host. Only the host before a backslash
    // counts.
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
        // With no app, title or URL, the front window would be tested. The optionals are emplaced
        // only in that case and are destroyed at the end of each iteration.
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
    // Without --json the verdict is one line that names the rule.
    EXPECT_EQ(plain.out, "excluded (domain)\n");
    auto no = runKavio(home, "exclusions test --app org.gnome.Terminal");
    EXPECT_EQ(no.status, 0);
    // A rule on another app or domain does not reach this one.
    EXPECT_EQ(no.out, "not excluded\n");
}
