// Window capture end to end through the service: the windows a test opens
// become one HEIC still each per change, excluded and private windows and
// file managers are never stored, and SIGTERM finishes what is in flight.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "PacingFixtures.h"
#include "ServiceFixtures.h"
#include "X11TestDesktop.h"
#include "kavio/common/ImageIO.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// Stills per window id.
std::map<int64_t, std::vector<nlohmann::json>> byWindow(const std::vector<nlohmann::json>& stills) {
    std::map<int64_t, std::vector<nlohmann::json>> out;
    for (const auto& s : stills)
        if (!s.at("windowId").is_null()) out[s.at("windowId").get<int64_t>()].push_back(s);
    return out;
}

}  // namespace

TEST(WindowCapture, EachWindowBecomesOneStillPerChangeAndExcludedOnesNone) {
    KAVIO_REQUIRE_X();
    TempDir home;
    ServiceBus bus(home.path());
    XTestClient x;
    struct Shown {
        xcb_window_t id;
        int width, height;
        uint32_t color;
    };
    std::vector<Shown> shown = {
        {x.open({.title = "First", .x = 40, .y = 80, .width = 320, .height = 240, .color = 0x2050a0}), 320, 240,
         0x2050a0},
        {x.open({.title = "Second", .x = 440, .y = 80, .width = 301, .height = 203, .color = 0xa05020}), 301, 203,
         0xa05020},
        {x.open({.title = "Third", .x = 840, .y = 80, .width = 260, .height = 180, .color = 0x20a050}), 260, 180,
         0x20a050},
    };
    const auto secret = x.open({.title = "Vault", .instance = "kaviosecret", .windowClass = "KavioSecret",
                                .x = 40, .y = 480, .width = 300, .height = 200, .color = 0x111111});
    const auto incognito = x.open({.title = "Bank - Chromium (Incognito)", .instance = "chromium",
                                   .windowClass = "Chromium", .x = 440, .y = 480, .width = 300, .height = 200,
                                   .color = 0x222222});
    // A file manager: the recorder lists it, the service leaves it out.
    const auto folder = x.open({.title = "Documents", .instance = "org.gnome.Nautilus",
                                .windowClass = "org.gnome.Nautilus", .x = 840, .y = 480, .width = 300, .height = 200,
                                .color = 0x333333});
    x.sync();
    ASSERT_EQ(bus.kavio("exclude app KavioSecret").status, 0);
    auto listed = bus.kavio("windows --json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    bool folderListed = false;
    for (const auto& w : nlohmann::json::parse(listed.out)) folderListed |= w.at("windowId") == folder;
    EXPECT_TRUE(folderListed) << listed.out;

    ServiceClient client(bus);
    ASSERT_TRUE(client.setCaptureInterval(1));
    ASSERT_TRUE(std::get<0>(client.startCapture()));
    ASSERT_TRUE(eventually([&] {
        auto w = byWindow(stillsOf(bus));
        return std::all_of(shown.begin(), shown.end(), [&](const Shown& s) { return w.count(s.id); });
    }));

    // The same windows, one of them changed: only that one is stored again.
    x.setColor(shown[1].id, 0xe0e020);
    ASSERT_TRUE(eventually([&] { return byWindow(stillsOf(bus))[shown[1].id].size() >= 2; }));
    ASSERT_TRUE(client.stopCapture());
    // The service reads every still's text beside capture (these show none).
    ASSERT_TRUE(eventually([&] {
        auto stills = stillsOf(bus);
        return std::all_of(stills.begin(), stills.end(), [](const auto& s) { return s.at("ocrProcessed") == true; });
    }));

    const auto all = stillsOf(bus);
    auto windows = byWindow(all);
    EXPECT_EQ(windows[shown[0].id].size(), 1u) << "an unchanged window is not stored again";
    EXPECT_EQ(windows[shown[2].id].size(), 1u) << "an unchanged window is not stored again";
    EXPECT_EQ(windows[shown[1].id].size(), 2u);
    EXPECT_FALSE(windows.count(secret)) << "an excluded application's window was stored";
    EXPECT_FALSE(windows.count(incognito)) << "a private browser window was stored";
    EXPECT_FALSE(windows.count(folder)) << "a file manager's window was stored";
    const std::set<std::string> titles = {"First", "Second", "Third"};
    for (const auto& s : all) {
        EXPECT_EQ(s.at("appName"), "KavioTest");
        EXPECT_TRUE(titles.count(s.at("windowTitle").get<std::string>())) << s.dump();
    }

    std::set<std::string> files;
    for (const auto& shownWindow : shown) {
        for (const auto& s : windows[shownWindow.id]) {
            SCOPED_TRACE(s.dump());
            EXPECT_EQ(s.at("width"), shownWindow.width);
            EXPECT_EQ(s.at("height"), shownWindow.height);
            EXPECT_EQ(s.at("displayId"), 1);
            EXPECT_EQ(s.at("ocrProcessed"), true);
            EXPECT_TRUE(s.at("captureSessionId").is_string());
            const std::string path = s.at("filePath");
            EXPECT_TRUE(std::regex_match(path, std::regex(R"(Stills/\d{4}/\d{2}/\d{2}/\d+-w\d+-[0-9A-F-]{36}\.heic)")))
                << path;
            files.insert(path);
            const fs::path file = home / "Captures" / path;
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(s.at("fileSize"), st.st_size);
            auto facts = heifInfo(file);
            ASSERT_TRUE(facts);
            EXPECT_EQ(facts->itemType, "hvc1");
            EXPECT_EQ(facts->width, shownWindow.width);
            EXPECT_EQ(facts->height, shownWindow.height);
        }
    }
    // Every file is a recorded still, nothing half-written beside them.
    EXPECT_EQ(stillFiles(home.path(), true), std::vector<std::string>(files.begin(), files.end()));

    // The newest still of the changed window reads back in its new colour.
    const auto newest = windows[shown[1].id].front();
    const fs::path png = home / "newest.png";
    auto r = bus.kavio("still " + newest.at("id").get<std::string>() + " -o '" + png.string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    Image picture = readImageFile(png);
    ASSERT_EQ(picture.width, shown[1].width);
    const uint8_t* p = picture.row(picture.height / 2) + (picture.width / 2) * 4;
    EXPECT_NEAR(p[2], 0xe0, 16);
    EXPECT_NEAR(p[1], 0xe0, 16);
    EXPECT_NEAR(p[0], 0x20, 16);

    // Listing by application and time.
    EXPECT_EQ(nlohmann::json::parse(bus.kavio("stills --app KavioTest --json").out).at("stills").size(), all.size());
    EXPECT_TRUE(nlohmann::json::parse(bus.kavio("stills --app Other --json").out).at("stills").empty());
    EXPECT_TRUE(nlohmann::json::parse(bus.kavio("stills --to 2000-01-01 --json").out).at("stills").empty());
    auto text = bus.kavio("stills");
    EXPECT_NE(text.out.find("KavioTest - Second  301x203"), std::string::npos) << text.out;
    auto unknown = bus.kavio("still NOPE -o '" + png.string() + "'");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "kavio: no still image with id NOPE\n");
    auto gif = bus.kavio("still " + newest.at("id").get<std::string>() + " -o x.gif");
    EXPECT_EQ(gif.status, 2);
    EXPECT_EQ(gif.err, "kavio: the output file must end in .png, .jpg or .jpeg: x.gif\n");
}

TEST(WindowCapture, SigtermFinishesTheStillsInFlightAndExitsZero) {
    KAVIO_REQUIRE_X();
    TempDir home;
    ServiceBus bus(home.path());
    // Windows that change all the time, so stills are always in flight.
    std::atomic<bool> painting{true};
    std::atomic<int> opened{0};
    std::thread painter([&] {
        XTestClient x;
        std::vector<xcb_window_t> windows;
        for (int i = 0; i < 4; ++i)
            windows.push_back(x.open({.title = "Busy " + std::to_string(i), .x = 40 + (i % 2) * 700,
                                      .y = 60 + (i / 2) * 420, .width = 640, .height = 360}));
        opened = 4;
        for (uint32_t n = 0; painting; ++n) {
            for (auto w : windows) x.setColor(w, (n * 0x3f1f0f + w) & 0xffffff);
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return opened == 4; }));

    ChildProcess service({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                          "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "KAVIO_HOME=" + home.path().string(),
                          "KAVIO_LOG_STDERR=1", "KAVIO_LOG_LEVEL=info", KAVIO_SERVICE_PATH});
    ASSERT_TRUE(eventually([&] { return bus.servicePid() == service.pid(); }));
    ServiceClient client(bus);
    ASSERT_TRUE(client.setCaptureInterval(1));
    ASSERT_TRUE(std::get<0>(client.startCapture()));
    auto completed = [&] {
        const std::string out = service.errors();
        size_t n = 0;
        for (size_t at = out.find("[CaptureService] Capture completed: "); at != std::string::npos;
             at = out.find("[CaptureService] Capture completed: ", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return completed() >= 6; }, 60s)) << service.errors();

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(60s), 0) << service.errors();
    painting = false;
    painter.join();

    const std::string out = service.errors();
    EXPECT_NE(out.find("[KavioCaptureService] Stopping"), std::string::npos);
    EXPECT_NE(out.find("[ScreenCaptureEngine] Stopped capture (total: "), std::string::npos);
    EXPECT_NE(out.find("[CaptureService] Capture stopped (total: "), std::string::npos);
    // Every still that was begun is complete and recorded: no temporary
    // file, no file without a record, no record without a file, and each
    // one told to the controller.
    std::vector<std::string> recorded;
    for (const auto& s : stillsOf(bus)) recorded.push_back(s.at("filePath"));
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(stillFiles(home.path(), true), recorded);
    EXPECT_EQ(completed(), recorded.size());
}

}  // namespace kavio::test
