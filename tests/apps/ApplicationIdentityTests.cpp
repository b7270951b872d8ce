// Who owns a window: desktop entries in a private XDG tree, real child
// processes for the Flatpak and Snap cases.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TestSupport.h"
#include "kavio/apps/ApplicationIdentity.h"

using namespace kavio;
using namespace kavio::test;

namespace {

void entry(const fs::path& dir, const std::string& file, const std::string& body) {
    writeFile(dir / file, "[Desktop Entry]\nType=Application\n" + body);
}

// A sleeping child with extra environment variables; killed on scope exit.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> env) {
        pid_ = fork();
        if (pid_ == 0) {
            for (auto& e : env) putenv(e.data());
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the exec happened, so /proc shows sleep's environment.
        for (int i = 0; i < 200; ++i) {
            if (readFile("/proc/" + std::to_string(pid_) + "/comm") == "sleep\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ChildProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class ApplicationIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        user = tmp / "user/applications";
        system = tmp / "system/applications";
        entry(user, "org.example.Notes.desktop", "Name=Example Notes\nStartupWMClass=ExampleNotes\nExec=notes %U\n");
        entry(user, "org.gnome.gedit.desktop", "Name=Text Editor\nExec=gedit %U\n");
        entry(user, "keepassxc.desktop", "Name=KeePassXC\nExec=env QT_SCALE=1 /usr/bin/keepassxc %f\n");
        entry(user, "firefox-esr.desktop", "Name=Firefox ESR\nStartupWMClass=Firefox-esr\nExec=/usr/lib/firefox-esr/firefox-esr %u\n");
        entry(user, "org.mozilla.firefox.desktop", "Name=Firefox (Flatpak)\nExec=/usr/bin/flatpak run org.mozilla.firefox\n");
        entry(user, "spotify_spotify.desktop", "Name=Spotify (Snap)\nExec=/snap/bin/spotify\n");
        entry(user, "helper.desktop", "Name=Helper\nNoDisplay=true\nStartupWMClass=Shared\n");
        entry(user, "shown.desktop", "Name=Shown\nStartupWMClass=Shared\n");
        entry(user, "kde4/konsole.desktop", "Name=Konsole\n");
        // A user entry hides the system one of the same id.
        entry(user, "masked.desktop", "Name=Masked\nHidden=true\nStartupWMClass=Masked\n");
        entry(system, "masked.desktop", "Name=System Masked\nStartupWMClass=Masked\n");
        entry(system, "org.example.Notes.desktop", "Name=System Notes\nStartupWMClass=ExampleNotes\n");
        writeFile(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nURL=https://example.com\n");
        writeFile(system / "broken.desktop", "\x01\x02 not an entry");
        resolver = std::make_unique<ApplicationIdentityResolver>(std::vector<fs::path>{user, system, tmp / "missing"});
    }

    ApplicationIdentity byClass(const std::string& instance, const std::string& cls, int32_t pid = 0) {
        return resolver->resolve({pid, instance, cls, true});
    }

    TempDir tmp;
    fs::path user, system;
    std::unique_ptr<ApplicationIdentityResolver> resolver;
};

}  // namespace

TEST_F(ApplicationIdentityTest, WindowClassFindsTheEntry) {
    struct Case {
        std::string instance, cls;
        std::string name;
        std::optional<std::string> appId;
    };
    const Case cases[] = {
        // StartupWMClass, the earlier directory winning
        {"notes", "ExampleNotes", "Example Notes", "org.example.Notes"},
        // the id's last component
        {"gedit", "Gedit", "Text Editor", "org.gnome.gedit"},
        // the id itself, then the alias table
        {"keepassxc", "KeePassXC", "KeePassXC", "org.keepassxc.KeePassXC"},
        {"Navigator", "Firefox-esr", "Firefox ESR", "org.mozilla.firefox"},
        // a visible entry wins over a NoDisplay helper with the same class
        {"x", "Shared", "Shown", "shown"},
        // subdirectories join the id with '-'
        {"konsole", "kde4-konsole", "Konsole", "kde4-konsole"},
        // a hidden user entry masks the system one: no entry, the class names it
        {"masked", "Masked", "Masked", "Masked"},
        // no entry: the alias table still knows the class
        {"chromium", "Chromium", "Chromium", "org.chromium.Chromium"},
        // nothing known: the class is the identity
        {"xmessage", "Xmessage", "Xmessage", "Xmessage"},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = byClass(c.instance, c.cls);
        EXPECT_EQ(id.name, c.name) << c.cls;
        EXPECT_EQ(id.applicationId, c.appId) << c.cls;
    }
    EXPECT_EQ(resolver->desktopEntry("org.example.Notes")->path, user / "org.example.Notes.desktop");
    EXPECT_FALSE(resolver->desktopEntry("masked"));
    EXPECT_FALSE(resolver->desktopEntry("link"));
    EXPECT_FALSE(resolver->desktopEntry("broken"));
}

TEST_F(ApplicationIdentityTest, SandboxedProcessesAreNamedByTheirAppId) {
    {
        ChildProcess flatpak({"FLATPAK_ID=org.mozilla.firefox"});
        auto id = byClass("firefox", "firefox", flatpak.pid());
        EXPECT_EQ(id.sandboxAppId, "org.mozilla.firefox");
        EXPECT_EQ(id.desktopEntryId, "org.mozilla.firefox");
        EXPECT_EQ(id.name, "Firefox (Flatpak)");
        EXPECT_EQ(id.applicationId, "org.mozilla.firefox");
    }
    {
        ChildProcess snap({"SNAP_NAME=spotify", "SNAP_INSTANCE_NAME=spotify"});
        auto id = byClass("spotify", "Spotify", snap.pid());
        EXPECT_EQ(id.sandboxAppId, "spotify");
        EXPECT_EQ(id.desktopEntryId, "spotify_spotify");
        EXPECT_EQ(id.name, "Spotify (Snap)");
        EXPECT_EQ(id.applicationId, "com.spotify.client");
    }
    {
        // A Flatpak without an exported entry keeps its app id.
        ChildProcess flatpak({"FLATPAK_ID=com.example.Tool"});
        auto id = byClass("tool", "Tool", flatpak.pid());
        EXPECT_EQ(id.applicationId, "com.example.Tool");
        EXPECT_EQ(id.name, "Tool");
    }
}

TEST_F(ApplicationIdentityTest, ProcessProgramWhenTheClassSaysNothing) {
    // `sleep` matches an entry whose Exec starts it.
    entry(user, "org.example.Sleeper.desktop", "Name=Sleeper\nExec=/bin/sleep 10\n");
    ApplicationIdentityResolver fresh({user, system});
    ChildProcess child({});
    auto id = fresh.resolve({child.pid(), "", "", true});
    EXPECT_EQ(id.name, "Sleeper");
    EXPECT_EQ(id.applicationId, "org.example.Sleeper");
    // A client of another machine: its process id is not looked up.
    auto remote = fresh.resolve({child.pid(), "", "", false});
    EXPECT_EQ(remote.applicationId, std::nullopt);
    EXPECT_EQ(remote.name, "");
    // Without an entry, the process name names the application.
    ApplicationIdentityResolver empty({tmp / "nothing"});
    EXPECT_EQ(empty.resolve({child.pid(), "", "", true}).name, "sleep");
}

TEST(ApplicationIdentity, ParsesTheDesktopEntryGroupOnly) {
    TempDir tmp;
    writeFile(tmp / "a.desktop",
              "# comment\n[Desktop Entry]\nType=Application\nName=Tab\\sName\nName[de]=Anders\n"
              "StartupWMClass = Spaced \nExec=a\n[Desktop Action new]\nName=Not this\n");
    auto e = ApplicationIdentityResolver::parseDesktopEntry(tmp / "a.desktop", "a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Tab Name");
    EXPECT_EQ(e->startupWMClass, "Spaced");
    EXPECT_FALSE(ApplicationIdentityResolver::parseDesktopEntry(tmp / "none.desktop", "none"));
}

TEST(ApplicationIdentity, DefaultDirectoriesFollowXdg) {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv dataHome("XDG_DATA_HOME", "/data/home");
    ScopedEnv dataDirs("XDG_DATA_DIRS", "/opt/share:relative/ignored:/usr/share");
    auto dirs = ApplicationIdentityResolver::defaultApplicationDirs();
    ASSERT_GE(dirs.size(), 4u);
    EXPECT_EQ(dirs[0], "/data/home/applications");
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/opt/share/applications"), dirs.end());
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/var/lib/flatpak/exports/share/applications"), dirs.end());
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/var/lib/snapd/desktop/applications"), dirs.end());
    EXPECT_EQ(std::find(dirs.begin(), dirs.end(), "relative/ignored/applications"), dirs.end());
}
