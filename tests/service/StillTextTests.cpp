// The text of window stills: words shown in real windows on the test desktop,
// stored as stills by the real capture service (or the still engine of a
// service that then stopped), read by real Tesseract, found by the real
// `kavio search` and the web timeline's API, each marked as a window still,
// and gone from the index with the still.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ServiceFixtures.h"
#include "X11TestDesktop.h"
#include "kavio/common/ImageIO.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/web/WebServer.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Black words on white, large enough for any reading of them.
Image textPicture(int width, int height, const std::vector<std::string>& lines) {
    TempDir dir;
    const auto png = dir / "text.png";
    std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                      " xc:white -font DejaVu-Sans -pointsize 36 -fill black";
    int y = 60;
    for (const auto& line : lines) {
        cmd += " -annotate +30+" + std::to_string(y) + " " + shellQuoted(line);
        y += 72;
    }
    cmd += " -depth 8 PNG24:" + shellQuoted(png.string());
    auto r = runCommand(cmd);
    if (r.status != 0) throw std::runtime_error("convert failed: " + r.err);
    return readImageFile(png);
}

// The hits of a search, as `kavio search --json` prints them.
json searchJson(const CommandResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::object();
}

std::vector<json> stillHits(const json& results, const std::string& stillTitle) {
    std::vector<json> out;
    for (const auto& h : results.value("results", json::array()))
        if (h.value("kind", "") == "still" && h.at("still").at("windowTitle") == stillTitle) out.push_back(h);
    return out;
}

}  // namespace

// Through the running service: a window showing words becomes a still whose
// words `kavio search` finds (as typed, as a prefix, with look-alike
// characters, with filters), marked as a window still with the command for
// its picture; an excluded window's words are never found; a deleted still
// takes its words out of the index.
TEST(StillText, WordsInAWindowStillAreFoundByKavioSearchAsAWindowStill) {
    KAVIO_REQUIRE_X();
    TempDir home;
    ServiceBus bus(home.path());
    XTestClient x;
    const std::string title = "Orchestra notes";
    const auto shown = textPicture(720, 240, {"harpsichord pelican", "marmalade lighthouse"});
    const auto window = x.open({.title = title, .x = 40, .y = 60, .width = 720, .height = 240});
    x.showImage(window, shown);
    const auto secretPicture = textPicture(720, 160, {"walrus tangerine"});
    const auto secret = x.open({.title = "Vault", .instance = "kaviosecret", .windowClass = "KavioSecret", .x = 40,
                                .y = 420, .width = 720, .height = 160});
    x.showImage(secret, secretPicture);
    ASSERT_EQ(bus.kavio("exclude app KavioSecret").status, 0);

    ServiceClient client(bus);
    ASSERT_TRUE(client.setCaptureInterval(1));
    ASSERT_TRUE(std::get<0>(client.startCapture()));
    // Recognised while the service captures, not when it stops.
    json found;
    ASSERT_TRUE(eventually(
        [&] {
            found = searchJson(bus.kavio("search harpsichord --json"));
            return !stillHits(found, title).empty();
        },
        60s))
        << found.dump(2) << "\n" << bus.serviceOutput();
    const json hit = stillHits(found, title).front();
    const std::string id = hit.at("still").at("id");
    EXPECT_EQ(hit.at("still").at("appName"), "KavioTest");
    EXPECT_TRUE(hit.at("still").at("timestamp").is_number());
    EXPECT_FALSE(hit.contains("frame")) << "a still is no frame of a segment";
    EXPECT_NE(hit.at("snippet").get<std::string>().find("<mark>"), std::string::npos) << hit.dump();

    struct Case {
        const char* what;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"a word as shown", "pelican"},
        {"two words of two lines", "harpsichord lighthouse"},
        {"a prefix", "marmal"},
        {"look-alike characters", "1ighthouse"},
        {"the application filter", "pelican --app KavioTest"},
        {"today", "pelican --today"},
        {"a word of the window title", "orchestra"},
    };
    for (const auto& c : cases) {
        const json r = searchJson(bus.kavio("search " + c.args + " --json"));
        const auto hits = stillHits(r, title);
        EXPECT_FALSE(hits.empty()) << c.what << ": " << r.dump(2);
        if (!hits.empty()) EXPECT_EQ(hits.front().at("kind"), "still") << c.what;
    }
    // Filters a still does not pass leave it out.
    EXPECT_TRUE(stillHits(searchJson(bus.kavio("search pelican --app Firefox --json")), title).empty());
    EXPECT_TRUE(stillHits(searchJson(bus.kavio("search pelican --domain example.com --json")), title).empty());

    // The printed result says what it is and how to see it.
    auto text = bus.kavio("search harpsichord");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("KavioTest - " + title + "  [window still]"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("still " + id + "  (kavio still " + id + " -o FILE.png)"), std::string::npos) << text.out;
    const auto picture = home.path() / "found.png";
    auto written = bus.kavio("still " + id + " -o " + shellQuoted(picture.string()));
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(readImageFile(picture).width, 720);

    // The excluded window was never stored, so its words are nowhere.
    EXPECT_EQ(searchJson(bus.kavio("search walrus --json")).at("totalCount"), 0);
    EXPECT_TRUE(bus.kavio("search --suggest-apps harpsichord").out.find("KavioTest") != std::string::npos);

    // A deleted still (retention, the cap) takes its words along.
    ASSERT_TRUE(client.stopCapture());
    ASSERT_TRUE(bus.stopService());
    {
        Runtime runtime(RuntimeOptions::under(home.path()));
        runtime.database().open();
        for (const auto& c : runtime.captureStore().fetchAll())
            if (c.windowTitle == title) ASSERT_TRUE(runtime.captureStore().deleteById(c.id));
    }
    EXPECT_EQ(searchJson(bus.kavio("search harpsichord --json")).at("totalCount"), 0);
}

// What a service left without text when it stopped is recognised by `kavio
// recognize`; the web API then finds the still, lists it on the day's
// timeline and serves its picture, and keeps the frames' fields as they were.
TEST(StillText, StillsAStoppedServiceLeftAreRecognisedAndServedByTheWebApi) {
    KAVIO_REQUIRE_X();
    TempDir home;
    TempDir sysfs;
    ScopedEnv sysfsRoot{"KAVIO_SYSFS_ROOT", sysfs.path().string()};
    Runtime runtime(RuntimeOptions::under(home.path()));
    runtime.database().open();
    XTestClient x;
    const std::string title = "Field journal";
    const auto window = x.open({.title = title, .x = 60, .y = 80, .width = 640, .height = 160});
    x.showImage(window, textPicture(640, 160, {"cormorant estuary"}));
    {
        // The still engine alone, as a service stopped before its text was read.
        auto engine = runtime.makeStillCaptureEngine(CaptureConfiguration::stills(1.0));
        engine->startCapture(true);
        ASSERT_TRUE(eventually([&] {
            auto all = runtime.captureStore().fetchAll();
            return std::any_of(all.begin(), all.end(), [&](const Capture& c) { return c.windowTitle == title; });
        }));
        engine->stopCapture();
    }
    ASSERT_GT(runtime.captureStore().awaitingTextCount(), 0);

    // No capture service answers on this bus: the stills are the command's to read.
    auto recognized = runKavio(home, "recognize --json");
    ASSERT_EQ(recognized.status, 0) << recognized.out << recognized.err;
    const json report = json::parse(recognized.out);
    EXPECT_GE(report.at("stills").at("recognized"), 1) << report.dump();
    EXPECT_EQ(report.at("stills").at("left"), 0) << report.dump();
    EXPECT_EQ(report.at("left"), 0) << "the frames' figures stay where they were";

    WebServer server(runtime, WebServer::Options{});
    server.start();
    httplib::Client http("127.0.0.1", server.port());
    auto get = [&](const std::string& path) {
        return http.Get((path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + server.token()).c_str());
    };

    auto search = get("/api/search?text=cormorant");
    ASSERT_TRUE(search);
    ASSERT_EQ(search->status, 200) << search->body;
    const json results = json::parse(search->body);
    const auto hits = stillHits(results, title);
    ASSERT_FALSE(hits.empty()) << results.dump(2);
    const std::string id = hits.front().at("still").at("id");
    EXPECT_NE(hits.front().at("still").at("extractedText").get<std::string>().find("estuary"), std::string::npos);
    // The command line prints the same answer.
    const json printed = searchJson(runKavio(home, "search cormorant --json"));
    EXPECT_EQ(printed.at("results"), results.at("results"));

    // The day's timeline lists it beside the frames.
    auto day = get("/api/stills");
    ASSERT_TRUE(day);
    ASSERT_EQ(day->status, 200) << day->body;
    const auto listed = json::parse(day->body).at("stills");
    auto entry = std::find_if(listed.begin(), listed.end(), [&](const json& s) { return s.at("id") == id; });
    ASSERT_NE(entry, listed.end()) << day->body;
    EXPECT_EQ(entry->at("kind"), "still");
    EXPECT_EQ(entry->at("windowTitle"), title);
    EXPECT_EQ(entry->at("pictureAvailable"), true);
    EXPECT_FALSE(entry->contains("extractedText"));

    struct Picture {
        std::string path, type;
        int width;
    };
    for (const auto& p : std::vector<Picture>{{"/api/stills/" + id + "/image.png", "image/png", 640},
                                              {"/api/stills/" + id + "/thumbnail.jpg", "image/jpeg", 400}}) {
        auto r = get(p.path);
        ASSERT_TRUE(r) << p.path;
        ASSERT_EQ(r->status, 200) << p.path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), p.type) << p.path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << p.path;
        EXPECT_EQ(decodeImage(r->body).width, p.width) << p.path;
    }
    auto one = get("/api/stills/" + id);
    ASSERT_TRUE(one);
    EXPECT_EQ(json::parse(one->body).at("still").at("windowTitle"), title);
    auto missing = get("/api/stills/00000000-0000-4000-8000-000000000000/image.png");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    server.stop();
}

}  // namespace kavio::test
