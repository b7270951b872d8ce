// The web timeline's server: who it lets in, what it answers, and that its
// JSON is the command line's. A real history (screenshots imported through
// the library, real segments), the real server on loopback and the real
// `kavio` command line side by side.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "SyntheticScreen.h"
#include "TestSupport.h"
#include "kavio/common/ImageIO.h"
#include "kavio/recorder/RecorderLock.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/stores/ExclusionStore.h"
#include "kavio/video/ScreenshotImporter.h"
#include "kavio/web/WebServer.h"

using namespace kavio;
using namespace kavio::test;
using nlohmann::json;

namespace {

// Pictures that differ a lot from each other, so a picture tells its frame;
// the top-left corner's blue tells the importer's recogniser which it has.
int markOf(int index) { return 10 + 30 * index; }

Image picture(int index) {
    Image image(320, 180);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            uint8_t* p = image.row(y) + x * 4;
            bool band = ((x / 40) + index) % 3 == 0;
            p[0] = static_cast<uint8_t>(x < 8 && y < 8 ? markOf(index) : band ? 30 * index : 255 - 30 * index);
            p[1] = static_cast<uint8_t>(band ? 200 : 60 + 25 * index);
            p[2] = static_cast<uint8_t>((y * 255) / image.height);
            p[3] = 255;
        }
    return image;
}

double meanDifference(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c) sum += std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c]));
    return sum / (a.pixels.size() / 4 * 3);
}

// The first line of `address`'s answer opened on loopback without following
// it: for a one-time address, 303 to "/" with the session cookie.
struct Opened {
    int status = 0;
    std::string location, cacheControl;
    std::string setCookie;  // the whole header; empty: none
    std::string cookie;     // its NAME=VALUE
    std::string body;
};

Opened openAddress(const std::string& address) {
    std::smatch m;
    Opened out;
    if (!std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))"))) {
        ADD_FAILURE() << "not an address of loopback: " << address;
        return out;
    }
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto r = c.Get(m[2].str().c_str());
    if (!r) {
        ADD_FAILURE() << "no answer from " << address;
        return out;
    }
    out.status = r->status;
    out.location = r->get_header_value("Location");
    out.cacheControl = r->get_header_value("Cache-Control");
    out.setCookie = r->get_header_value("Set-Cookie");
    out.cookie = out.setCookie.substr(0, out.setCookie.find(';'));
    out.body = r->body;
    return out;
}

// A connection to 127.0.0.1:port that gives up on a wait after `seconds`.
int connectLoopback(int port, int seconds = 10) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval t{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    return fd;
}

// What the server answers on `fd` until it closes or a wait times out.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// `request` sent as it is (by a thread of its own: the server may stop
// reading it), and the whole answer.
std::string rawExchange(int port, const std::string& request) {
    int fd = connectLoopback(port);
    if (fd < 0) return "";
    std::thread sender([&] {
        for (size_t sent = 0; sent < request.size();) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    });
    std::string answer = readAll(fd);
    sender.join();
    ::close(fd);
    return answer;
}

int statusOf(const std::string& answer) {
    std::smatch m;
    return std::regex_search(answer, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )")) ? std::stoi(m[1]) : 0;
}

// A history of two days: batches of imported screenshots moved to known
// hours (UTC), each picture with its own words.
class WebServerTest : public ::testing::Test {
protected:
    ScopedTimeZone utc{"UTC"};
    TempDir home;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<WebServer> server;
    struct Stored {
        std::string id;
        int picture;
        std::string text;
    };
    std::vector<Stored> stored;
    std::string chunkOfDay2;

    void SetUp() override {
        runtime = std::make_unique<Runtime>(RuntimeOptions::under(home.path()));
        runtime->database().open();
        importBatch("2025-03-03T09:00:00", {"harbor ferry timetable", "harbor lighthouse map"});
        importBatch("2025-03-04T08:10:00", {"invoice zephyrine acme", "calendar standup", "recipe lemon tart"});
        chunkOfDay2 = importBatch("2025-03-04T16:45:00", {"travel zephyrine station"});
        server = std::make_unique<WebServer>(*runtime, WebServer::Options{});
        server->start();
    }

    std::string importBatch(const std::string& when, const std::vector<std::string>& texts) {
        std::vector<fs::path> files;
        std::map<int, std::string> textOfPicture;
        for (const auto& t : texts) {
            int index = static_cast<int>(stored.size() + files.size());
            fs::path file = home / ("shot" + std::to_string(index) + ".png");
            writeImageFile(picture(index), file);
            files.push_back(file);
            textOfPicture[markOf(index)] = t;
        }
        ScreenshotImporter importer(runtime->storage(), runtime->videoChunkStore(), runtime->frameStore());
        // The text of a picture, found by its mark (the importer hands the picture only).
        auto result = importer.importImages(files, VideoCodec::h264, 1, [&](const Image& image) {
            auto it = textOfPicture.find(image.row(2)[4 * 2]);
            return it == textOfPicture.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        });
        const int64_t target = epochSeconds(parseWhenForTest(when));
        runtime->database().write([&](Database& db) {
            auto start = db.scalarInt64("SELECT startTimestamp FROM video_chunks WHERE id = ?", result.chunkId);
            const int64_t shift = target - start.value_or(target);
            db.execute("UPDATE video_chunks SET startTimestamp = startTimestamp + ?, endTimestamp = endTimestamp + ? "
                       "WHERE id = ?", shift, shift, result.chunkId);
            db.execute("UPDATE frames SET timestamp = timestamp + ? WHERE videoChunkId = ?", shift, result.chunkId);
        });
        for (size_t i = 0; i < texts.size(); ++i)
            stored.push_back({result.frameIds[i], static_cast<int>(stored.size()), texts[i]});
        // Imported text is recognised by the recogniser; check it landed.
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(runtime->frameStore().fetch(result.frameIds[i])->extractedText, texts[i]);
        return result.chunkId;
    }

    static Date parseWhenForTest(const std::string& when) {
        struct tm tm = {};
        strptime(when.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        return dateFromEpochSeconds(static_cast<int64_t>(timegm(&tm)));
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    // NAME=VALUE of a fresh session of the fixture's server.
    std::string session() const {
        auto opened = openAddress(server->address());
        EXPECT_EQ(opened.status, 303) << opened.body;
        return opened.cookie;
    }
    std::string withToken(const std::string& path) const {
        return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + server->token();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server->port());
        c.set_url_encode(false);  // paths are sent exactly as written here
        return c;
    }

    httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) const {
        return client().Get(path.c_str(), headers);
    }

    json getJson(const std::string& path) const {
        auto r = get(withToken(path));
        EXPECT_TRUE(r) << path;
        if (!r) return json();
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return json::parse(r->body);
    }

    CommandResult kavio(const std::string& args) const {
        return runCommand("TZ=UTC KAVIO_LOG_LEVEL=none KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH "' " +
                          args);
    }

    json kavioJson(const std::string& args) const {
        auto r = kavio(args + " --json");
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return r.status == 0 ? json::parse(r.out) : json();
    }
};

// What every refused request gets: the refusal and nothing of the history.
void expectRefused(const httplib::Result& r, const std::string& what) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 403) << what;
    EXPECT_EQ(r->body, R"({"error":"forbidden"})") << what;
}

TEST_F(WebServerTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
    const std::string port = std::to_string(server->port());
    const std::string wrong(server->token().size(), 'a');
    const std::string frame = stored[0].id;
    const std::string cookie = session();
    const std::string sessionValue = cookie.substr(cookie.find('=') + 1);
    struct Case {
        std::string what;
        std::string token;  // empty: none
        httplib::Headers headers;
    };
    std::vector<Case> cases = {
        {"no token", "", {}},
        {"a wrong token of the right length", wrong, {}},
        {"the token less its last character", server->token().substr(0, server->token().size() - 1), {}},
        {"the token and more", server->token() + "0", {}},
        {"a made-up session", "", {{"Cookie", "kavio_session_" + port + "=" + wrong}}},
        {"the session under another port's name", "", {{"Cookie", "kavio_session_1=" + sessionValue}}},
        {"the session less its last character", "", {{"Cookie", cookie.substr(0, cookie.size() - 1)}}},
        {"the session as a token", sessionValue, {}},
        {"the token as a session", "", {{"Cookie", "kavio_session_" + port + "=" + server->token()}}},
    };
    // Where a request comes from is checked whatever lets it in.
    for (const auto& [credential, token, headers] : std::vector<Case>{
             {"the token", server->token(), {}}, {"the session", "", {{"Cookie", cookie}}}})
        for (const auto& [what, extra] : std::vector<std::pair<std::string, httplib::Headers>>{
                 {"a foreign Host (DNS rebinding)", {{"Host", "attacker.example:" + port}}},
                 {"a Host with another port", {{"Host", "127.0.0.1:1"}}},
                 {"a Host that only starts like this one", {{"Host", "localhost:" + port + ".attacker.example"}}},
                 {"a foreign Origin", {{"Origin", "http://attacker.example"}}},
                 {"an Origin on another port", {{"Origin", "http://127.0.0.1:1"}}},
                 {"an opaque Origin", {{"Origin", "null"}}},
                 {"a request from another site", {{"Sec-Fetch-Site", "cross-site"}}},
                 {"a request from a page of another port", {{"Sec-Fetch-Site", "same-site"}}},
             }) {
            httplib::Headers all = headers;
            all.insert(extra.begin(), extra.end());
            cases.push_back({what + " with " + credential, token, all});
        }
    const std::vector<std::string> paths = {"/", "/assets/app.js", "/api/status", "/api/search?text=zephyrine",
                                            "/api/frames?from=2025-03-04", "/api/frames/" + frame,
                                            "/api/frames/" + frame + "/thumbnail.jpg", "/api/exclusions"};
    for (const auto& c : cases)
        for (const auto& path : paths) {
            std::string target = path;
            if (!c.token.empty()) target += (path.find('?') == std::string::npos ? "?" : "&") + ("token=" + c.token);
            auto r = get(target, c.headers);
            // A browser at / without its session (a bookmark, a server started
            // again) is told how to get an address; requests from elsewhere
            // get the bare refusal.
            if (path == "/" && c.what.find(" with ") == std::string::npos) {
                ASSERT_TRUE(r) << c.what;
                EXPECT_EQ(r->status, 403) << c.what;
                EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.what;
                EXPECT_NE(r->body.find("kavio serve --open"), std::string::npos) << c.what << ": " << r->body;
                EXPECT_EQ(r->body.find("zephyrine"), std::string::npos) << c.what;
                continue;
            }
            expectRefused(r, c.what + ": GET " + path);
        }
    // The token in the header instead of the address, wrong.
    expectRefused(get("/api/status", {{"X-Kavio-Token", wrong}}), "a wrong token header");

    // Changes are refused as well, and change nothing.
    const auto before = kavioJson("exclusions");
    auto c = client();
    auto r = c.Post(withToken("/api/exclusions").c_str(), {{"Origin", "http://attacker.example"}},
                    R"({"kind":"domain","value":"attacker.example"})", "application/json");
    expectRefused(r, "an exclusion from a foreign Origin");
    r = c.Post("/api/exclusions", R"({"kind":"domain","value":"attacker.example"})", "application/json");
    expectRefused(r, "an exclusion without the token");
    EXPECT_EQ(kavioJson("exclusions"), before);

    // The same requests with everything right are answered: the refusals
    // above were the checks', not a broken server's.
    for (const auto& path : paths) {
        auto ok = get(withToken(path));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << path;
    }
    EXPECT_EQ(get(withToken("/api/status"), {{"Host", "localhost:" + port}})->status, 200);
    EXPECT_EQ(get(withToken("/api/status"), {{"Origin", "http://127.0.0.1:" + port}})->status, 200);
    EXPECT_EQ(get(withToken("/api/status"), {{"Sec-Fetch-Site", "same-origin"}})->status, 200);
    EXPECT_EQ(get("/api/status", {{"X-Kavio-Token", server->token()}})->status, 200);
    for (const auto& path : paths) {
        auto ok = get(path, {{"Cookie", "other=1; " + cookie + "; more=2"}, {"Sec-Fetch-Site", "same-origin"}});
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << "with the session: " << path;
    }
}

TEST_F(WebServerTest, PathTricksInFrameIdsAndFileNamesFindNothing) {
    const std::string id = stored[0].id;
    std::string lower = id;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& path : std::vector<std::string>{
             "/api/frames/..%2F..%2Fkavio.db",
             "/api/frames/..%2Fkavio.db/thumbnail.jpg",
             "/api/frames/%2E%2E/image.png",
             "/api/frames/../kavio.db",
             "/api/frames/" + id + "%2Fthumbnail.jpg",
             "/api/frames/" + id.substr(0, 35) + "%2F",
             "/api/frames/" + id.substr(0, 30) + "../../x",
             "/api/frames/not-a-frame-id",
             "/api/frames/" + lower + "X",
             "/api/frames/00000000-0000-0000-0000-000000000000",
             "/api/frames/00000000-0000-0000-0000-000000000000/thumbnail.jpg",
             "/assets/..%2F..%2Fkavio.db",
             "/assets/../kavio.db",
             "/assets/%2Fetc%2Fpasswd",
             "/kavio.db",
         }) {
        auto r = get(withToken(path));
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path << ": " << r->body;
        auto j = json::parse(r->body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j["error"].is_string()) << path << ": " << r->body;
    }
}

// The API and `kavio ... --json` answer the same query with the same JSON
// (the time a search took and the free space of the disk aside).
TEST_F(WebServerTest, ApiJsonIsTheCommandLinesJson) {
    auto stable = [](json j) {
        if (j.contains("searchTime")) j.erase("searchTime");
        if (j.contains("storage")) j["storage"].erase("available");
        return j;
    };
    const std::string id = stored[2].id;
    runtime->database().write([&](Database& db) {
        db.execute("UPDATE frames SET activityCategory = 'coding' WHERE id = ?", stored[5].id);
    });
    struct Case {
        std::string api;
        std::string cli;
    };
    const std::vector<Case> cases = {
        {"/api/search?text=zephyrine", "search zephyrine"},
        {"/api/search?text=zephyr&app=Imported&from=2025-03-04&to=2025-03-04&hours=8-12&limit=5&offset=0",
         "search zephyr --app Imported --from 2025-03-04 --to 2025-03-04 --hours 8-12 --limit 5 --offset 0"},
        {"/api/search?text=zephyrine&exact=1&domain=example.com", "search zephyrine --exact --domain example.com"},
        {"/api/search?text=harbor&limit=1&offset=1", "search harbor --limit 1 --offset 1"},
        {"/api/search?text=zephyrine&category=coding", "search zephyrine --category coding"},
        {"/api/frames?from=2025-03-04", "frames --from 2025-03-04"},
        {"/api/frames?from=2025-03-03T09:00:01&to=2025-03-04T08:10:02", "frames --from 2025-03-03T09:00:01 --to 2025-03-04T08:10:02"},
        {"/api/frames?to=2025-03-03&limit=1", "frames --to 2025-03-03 --limit 1"},
        {"/api/frames/" + id, "frames " + id},
        {"/api/chunks", "chunks"},
        {"/api/chunks?from=2025-03-04&to=2025-03-04", "chunks --from 2025-03-04 --to 2025-03-04"},
        {"/api/exclusions", "exclusions"},
        {"/api/status", "status"},
    };
    for (const auto& c : cases) {
        json api = getJson(c.api);
        json cli = kavioJson(c.cli);
        EXPECT_EQ(stable(api), stable(cli)) << c.api << " vs kavio " << c.cli;
    }
    // And they hold what was asked for.
    auto search = getJson("/api/search?text=zephyrine");
    std::set<std::string> found;
    for (const auto& hit : search["results"]) found.insert(hit["frame"]["id"]);
    EXPECT_EQ(found, (std::set<std::string>{stored[2].id, stored[5].id}));
    auto coding = getJson("/api/search?text=zephyrine&category=coding");
    ASSERT_EQ(coding["results"].size(), 1u);
    EXPECT_EQ(coding["results"][0]["frame"]["id"], stored[5].id);
    auto day = getJson("/api/frames?from=2025-03-04");
    ASSERT_EQ(day["frames"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(day["frames"][i]["id"], stored[2 + i].id) << "in time order";
        EXPECT_FALSE(day["frames"][i].contains("extractedText")) << "a timeline carries no text";
        EXPECT_TRUE(day["frames"][i]["pictureAvailable"]);
    }
    auto one = getJson("/api/frames/" + id);
    EXPECT_EQ(one["frame"]["extractedText"], stored[2].text);
    EXPECT_EQ(one["previousId"], stored[1].id);
    EXPECT_EQ(one["nextId"], stored[3].id);
}

// A range of more frames than one answer may carry is refused whole, not
// cut short without a word; a limit within it is answered.
TEST_F(WebServerTest, FramesOfARangeTooLargeForOneAnswerAreRefused) {
    WebServer small(*runtime, {.port = 0, .token = "", .maxFramesPerRequest = 3});
    small.start();
    httplib::Client c("127.0.0.1", small.port());
    auto ask = [&](const std::string& query) {
        return c.Get(("/api/frames?" + query + "&token=" + small.token()).c_str());
    };
    struct Case {
        std::string query;
        int status;
        std::string error;  // empty: answered, with `frames` frames
        size_t frames = 0;
    };
    for (const auto& t : std::vector<Case>{
             {"from=2025-03-04", 400, "the range holds more than 3 frames: ask for a shorter range or a limit"},
             {"from=2025-03-01&to=2025-03-05", 400, "the range holds more than 3 frames"},
             {"from=2025-03-04&limit=4", 400, "limit: at most 3 frames a request"},
             {"from=2025-03-04&limit=3", 200, "", 3},
             {"from=2025-03-03", 200, "", 2},
         }) {
        auto r = ask(t.query);
        ASSERT_TRUE(r) << t.query;
        EXPECT_EQ(r->status, t.status) << t.query << ": " << r->body;
        auto j = json::parse(r->body);
        if (t.error.empty()) {
            EXPECT_EQ(j["frames"].size(), t.frames) << t.query;
        } else {
            EXPECT_NE(j["error"].get<std::string>().find(t.error), std::string::npos) << t.query << ": " << r->body;
        }
    }
}

TEST_F(WebServerTest, BadQueriesAreAnsweredWithTheirMistake) {
    struct Case {
        std::string path;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"/api/search?text=x&limit=ten", "limit: \"ten\" is not a whole number"},
             {"/api/search?text=x&limit=0", "limit: must be a positive number"},
             {"/api/search?text=x&offset=-1", "offset: must not be negative"},
             {"/api/search?text=x&hours=22-3", "hours: \"22-3\" is not a range of hours"},
             {"/api/search?text=x&from=yesterday", "from: \"yesterday\" is not a date"},
             {"/api/search?text=x&today=1&from=2025-03-01", "today: cannot be combined"},
             {"/api/search?text=x&from=2025-03-05&to=2025-03-01", "Invalid filter"},
             {"/api/search?text=x&exact=maybe", "exact: \"maybe\" is not true or false"},
             {"/api/search?text=x&category=gaming", "category: \"gaming\" is not one of meeting, coding"},
             {"/api/frames?from=2025-02-30", "from: \"2025-02-30\" is not a date"},
             {"/api/frames?from=2025-03-05&to=2025-03-01", "to is earlier than from"},
             {"/api/frames?from=2025-03-04&limit=0", "limit: must be a positive number"},
             {"/api/chunks?to=soon", "to: \"soon\" is not a date"},
         }) {
        auto r = get(withToken(c.path));
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 400) << c.path;
        auto j = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object() && j["error"].is_string()) << c.path << ": " << r->body;
        EXPECT_NE(j["error"].get<std::string>().find(c.message), std::string::npos) << c.path << ": " << r->body;
    }
}

// Frames 2 s apart in one segment: each thumbnail and each full picture is
// that frame's own, not a neighbour within the thumbnail's tolerance.
TEST_F(WebServerTest, EveryFrameShowsItsOwnPicture) {
    for (const auto& s : stored) {
        for (const char* kind : {"thumbnail.jpg", "image.png"}) {
            auto r = get(withToken("/api/frames/" + s.id + "/" + kind));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << s.id << " " << kind;
            EXPECT_EQ(r->get_header_value("Content-Type"), std::string(kind) == "image.png" ? "image/png" : "image/jpeg");
            EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
            Image shown = decodeImage(r->body);
            ASSERT_EQ(shown.width, 320) << "no bigger than the picture, which fits the thumbnail";
            size_t nearest = 0;
            double best = 1e9;
            for (size_t i = 0; i < stored.size(); ++i) {
                double d = meanDifference(shown, picture(static_cast<int>(i)));
                if (d < best) best = d, nearest = i;
            }
            EXPECT_EQ(nearest, static_cast<size_t>(s.picture)) << kind << " of picture " << s.picture;
        }
    }
    // The API's JSON is never cached.
    EXPECT_EQ(get(withToken("/api/status"))->get_header_value("Cache-Control"), "no-store");
}

// JSON goes out as it is, whatever encodings the browser accepts: on
// loopback, compressing it only costs time.
TEST_F(WebServerTest, JsonIsSentUncompressed) {
    auto c = client();
    c.set_decompress(false);
    for (const std::string path : {"/api/frames?from=2025-03-04", "/api/search?text=zephyrine", "/api/status"}) {
        auto r = c.Get(withToken(path).c_str(), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), "") << path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
        EXPECT_TRUE(json::accept(r->body)) << path;
    }
}

// A recorder's segment being written: its frames are listed as not yet
// available and their pictures are a 404 that nobody caches, never an
// error; once the segment is finished they are there. The writer is a
// process of its own writing the same database (WAL) meanwhile.
TEST_F(WebServerTest, FramesOfASegmentStillBeingWrittenAreServedFromItsTemporaryFile) {
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const std::string db = (home / "kavio.db").string(), root = (home / "Captures").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(in[0], 0);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(KAVIO_SEGMENT_WRITER_PATH, KAVIO_SEGMENT_WRITER_PATH, db.c_str(), root.c_str(), "320", "180", "4", "0",
                "h264", "2", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    FILE* lines = ::fdopen(out[0], "r");
    std::vector<std::string> ids;
    char buf[256];
    while (std::fgets(buf, sizeof buf, lines)) {
        std::string line(buf);
        if (line.rfind("frame ", 0) == 0) ids.push_back(line.substr(line.rfind(' ') + 1, 36));
        if (line.rfind("paused", 0) == 0) break;
    }
    ASSERT_EQ(ids.size(), 2u) << "the writer stopped before its pause";

    // Listed among the day's frames (the writer stamps them now).
    auto today = getJson("/api/frames");
    std::map<std::string, bool> available;
    for (const auto& f : today["frames"]) available[f["id"]] = f["pictureAvailable"];
    // A segment being written is read from its temporary file: its
    // pictures are there as soon as their rows are.
    for (const auto& id : ids) {
        ASSERT_TRUE(available.count(id)) << id;
        EXPECT_TRUE(available[id]) << id;
        auto one = getJson("/api/frames/" + id);
        EXPECT_TRUE(one["pictureAvailable"]);
        for (const char* kind : {"thumbnail.jpg", "image.png"}) {
            auto r = get(withToken("/api/frames/" + id + "/" + kind));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << kind;
        }
    }
    // The other frames are served meanwhile.
    EXPECT_EQ(get(withToken("/api/frames/" + stored[0].id + "/thumbnail.jpg"))->status, 200);

    ASSERT_EQ(::write(in[1], "\n", 1), 1);
    ::close(in[1]);
    while (std::fgets(buf, sizeof buf, lines)) {
    }
    std::fclose(lines);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& id : ids) {
        EXPECT_TRUE(getJson("/api/frames/" + id)["pictureAvailable"]) << id;
        EXPECT_EQ(get(withToken("/api/frames/" + id + "/thumbnail.jpg"))->status, 200) << id;
    }
}

TEST_F(WebServerTest, StatusTellsWhetherARecorderHoldsTheHistory) {
    EXPECT_EQ(getJson("/api/status")["recording"], json({{"active", false}, {"pid", nullptr}, {"service", false}}));
    {
        RecorderLock lock(home.path());
        auto rec = getJson("/api/status")["recording"];
        EXPECT_EQ(rec["active"], true);
        EXPECT_EQ(rec["pid"], static_cast<long>(::getpid()));
        try {
            RecorderLock second(home.path());
            ADD_FAILURE() << "a second recorder took the lock";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "already recording (pid " + std::to_string(::getpid()) + ")");
        }
    }
    // Looking does not keep a recorder from starting: the look holds the
    // lock for an instant, and a recorder starting then waits it out.
    std::atomic<bool> looking{true};
    std::thread watcher([&] {
        while (looking) RecorderLock::holder(home.path());
    });
    for (int i = 0; i < 200; ++i) {
        try {
            RecorderLock lock(home.path());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "start " << i << ": " << e.what();
            break;
        }
    }
    looking = false;
    watcher.join();
    EXPECT_EQ(getJson("/api/status")["recording"]["active"], false);

    auto status = getJson("/api/status");
    EXPECT_EQ(status["frameCount"], 6);
    EXPECT_EQ(status["segmentCount"], 3);
    ASSERT_EQ(status["storage"]["perDay"].size(), 2u);
    EXPECT_EQ(status["storage"]["perDay"][0]["day"], "2025-03-03");
    EXPECT_EQ(status["storage"]["perDay"][1]["day"], "2025-03-04");
    EXPECT_EQ(status["storage"]["perDay"][1]["segments"], 2);
    EXPECT_EQ(status["settings"]["retentionDays"], 180);
}

// The capture service runs while it owns its name on the session bus (the
// test desktop's private bus); asking does not start it.
TEST_F(WebServerTest, StatusTellsWhetherTheCaptureServiceRuns) {
    EXPECT_EQ(getJson("/api/status")["recording"]["service"], false);
    auto service = sdbus::createSessionBusConnection();
    service->requestName("com.kavio.CaptureService");
    EXPECT_EQ(getJson("/api/status")["recording"]["service"], true);
    EXPECT_EQ(getJson("/api/status")["recording"]["active"], false) << "the service is no recorder of this history";
    auto r = kavio("status");
    EXPECT_NE(r.out.find("Service:    running"), std::string::npos) << r.out;
    service->releaseName("com.kavio.CaptureService");
    EXPECT_EQ(getJson("/api/status")["recording"]["service"], false);
}

TEST_F(WebServerTest, ExclusionsChangedThroughTheApiAreThoseOfKavioExclusions) {
    auto c = client();
    auto post = [&](const std::string& body, const std::string& type = "application/json") {
        return c.Post(withToken("/api/exclusions").c_str(), body, type.c_str());
    };
    auto r = post(R"({"kind":"domain","value":"https://Mail.Example.com/inbox"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    r = post(R"({"kind":"app","value":"gimp"})");
    EXPECT_EQ(r->status, 200) << r->body;
    auto listed = kavioJson("exclusions");
    EXPECT_EQ(listed["domains"], json::array({"mail.example.com"}));
    EXPECT_TRUE(std::count_if(listed["apps"].begin(), listed["apps"].end(), [](const json& a) {
        return a["applicationId"] == "gimp" && a["bundleIdentifier"] == "gimp" && a["isDefault"] == false;
    }));

    // A password manager stays excluded, and the answer says so.
    r = c.Delete(withToken("/api/exclusions").c_str(), R"({"kind":"app","value":"keepassxc"})", "application/json");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["note"],
              "org.keepassxc.KeePassXC stays excluded: password managers are always excluded");
    r = c.Delete(withToken("/api/exclusions").c_str(), R"({"kind":"domain","value":"mail.example.com"})",
                 "application/json");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(kavioJson("exclusions")["domains"], json::array());

    // What is not an exclusion changes nothing.
    const auto before = kavioJson("exclusions");
    struct Case {
        std::string body, type;
        int status;
        std::string message;
    };
    for (const auto& bad : std::vector<Case>{
             {R"({"kind":"domain","value":"evil.example"})", "text/plain", 415, "application/json"},
             {R"({"kind":"domain","value":"evil.example"})", "application/x-www-form-urlencoded", 415, "application/json"},
             {R"({"kind":"window","value":"x"})", "application/json", 400, "neither app nor domain"},
             {R"({"kind":"domain","value":"not a domain!"})", "application/json", 400, "not a domain name"},
             {R"({"kind":"app","value":""})", "application/json", 400, "the application id is empty"},
             {R"({"kind":"domain"})", "application/json", 400, "not the JSON expected"},
             {R"(kind=domain)", "application/json", 400, "not the JSON expected"},
         }) {
        r = post(bad.body, bad.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, bad.status) << bad.body;
        EXPECT_NE(r->body.find(bad.message), std::string::npos) << bad.body << ": " << r->body;
    }
    EXPECT_EQ(kavioJson("exclusions"), before);
}

// An address handed out holds a one-time code, never the token: the first
// visit gets a session cookie that scripts of the page cannot read and other
// sites cannot send, and is sent on to an address without a secret; the
// code is spent.
TEST_F(WebServerTest, AnAddressOpensOneSessionAndHoldsNoLastingSecret) {
    const std::string port = std::to_string(server->port());
    const std::string address = server->address(), other = server->address();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(address, m, std::regex("http://127\\.0\\.0\\.1:" + port + "/\\?code=([0-9a-f]{32})")))
        << address;
    const std::string code = m[1];
    EXPECT_EQ(address.find(server->token()), std::string::npos);
    EXPECT_NE(address, other) << "every address its own code";

    auto first = openAddress(address);
    EXPECT_EQ(first.status, 303) << first.body;
    EXPECT_EQ(first.location, "/");
    EXPECT_EQ(first.cacheControl, "no-store");
    std::smatch c;
    ASSERT_TRUE(std::regex_match(first.setCookie, c,
                                 std::regex("(kavio_session_" + port + ")=([0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict")))
        << first.setCookie;  // no Domain, Expires or Max-Age: this host, until the browser ends
    const std::string session = c[2];
    EXPECT_NE(session, server->token());

    // The session opens the page and what it asks for; nothing secret is in
    // the page.
    httplib::Headers withSession{{"Cookie", first.cookie}};
    auto page = get("/", withSession);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    for (const auto& secret : {server->token(), session, code})
        EXPECT_EQ(page->body.find(secret), std::string::npos) << "the page holds a secret";
    for (const std::string& path : std::vector<std::string>{"/assets/app.js", "/api/status", "/api/frames/" + stored[0].id + "/image.png"})
        EXPECT_EQ(get(path, withSession)->status, 200) << path;
    auto cl = client();
    auto posted = cl.Post("/api/exclusions", withSession, R"({"kind":"domain","value":"session.example"})",
                          "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << posted->body;

    // Spent: the same address again lets nobody in.
    auto again = openAddress(address);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.setCookie, "");
    EXPECT_NE(again.body.find("has been used already"), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("kavio serve --open"), std::string::npos) << again.body;
    // The browser that has the session is sent on, with nothing new.
    auto back = get(address.substr(address.find("/?")), withSession);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 303);
    EXPECT_FALSE(back->has_header("Set-Cookie"));

    // The other address was not spent by the first, and gives a session of
    // its own; a made-up code gives none.
    auto second = openAddress(other);
    EXPECT_EQ(second.status, 303);
    EXPECT_NE(second.cookie, first.cookie);
    EXPECT_EQ(openAddress("http://127.0.0.1:" + port + "/?code=" + std::string(32, '0')).status, 403);
    EXPECT_EQ(openAddress("http://127.0.0.1:" + port + "/?code=").status, 403);
    // A code is good on this server's names only.
    EXPECT_EQ(get(server->address().substr(address.find("/?")), {{"Host", "attacker.example:" + port}})->status, 403);
}

// Frames, their text and their pictures live in the history only: nothing
// that holds them may stay in a browser's cache.
TEST_F(WebServerTest, NothingThatHoldsHistoryIsKeptByTheBrowser) {
    const std::string id = stored[0].id;
    for (const std::string& path : std::vector<std::string>{
             "/", "/api/status", "/api/search?text=zephyrine", "/api/frames?from=2025-03-04", "/api/frames/" + id,
          "/api/frames/" + id + "/thumbnail.jpg", "/api/frames/" + id + "/image.png", "/api/chunks",
          "/api/exclusions", "/api/frames/00000000-0000-0000-0000-000000000000/image.png"}) {
        auto r = get(withToken(path));
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << path << " (" << r->status << ")";
    }
}

// Browsers ask every page's server for an icon: the answer needs no token
// and has nothing in it.
TEST_F(WebServerTest, TheIconAsksForNoTokenAndGetsNothing) {
    auto r = get("/favicon.ico");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    expectRefused(get("/favicon.ico", {{"Host", "attacker.example"}}), "the icon for another name");
}

// A request head past the limits is refused before it is stored, and the
// connection closed; one within them is answered.
TEST_F(WebServerTest, RequestHeadsPastTheLimitsAreRefusedUnstored) {
    const std::string start = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Kavio-Token: " + server->token() +
                              "\r\nConnection: close\r\n";
    auto headers = [](int n, size_t size = 8) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-Filler-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
        return out;
    };
    struct Case {
        std::string what, request;
        int status;
    };
    for (const auto& t : std::vector<Case>{
             {"96 headers", start + headers(93) + "\r\n", 200},
             {"a head of 15 KiB", start + headers(10, 1400) + "\r\n", 200},
             {"5,000 headers", start + headers(5000) + "\r\n", 431},
             {"one header of 64 KiB", start + headers(1, 64 * 1024) + "\r\n", 431},
             {"a request line of 20 KiB", "GET /api/status?pad=" + std::string(20 * 1024, 'p') + " HTTP/1.1\r\nHost: " +
                                              host() + "\r\n\r\n",
              431},
             {"a head without its end", start + headers(3000), 431},
         }) {
        const std::string answer = rawExchange(server->port(), t.request);
        EXPECT_EQ(statusOf(answer), t.status) << t.what << ": " << answer.substr(0, 300);
        if (t.status == 431) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << t.what;
        }
    }
}

// Clients that send their heads slowly, or nothing, neither keep others
// waiting nor stay past the deadline of a head; a connection beyond the
// cap takes the place of one that waits.
TEST_F(WebServerTest, SlowAndIdleClientsKeepNobodyWaiting) {
    WebServer::Options options;
    options.requestHeadTimeout = std::chrono::milliseconds(1500);
    options.maxConnections = 16;
    WebServer small(*runtime, options);
    small.start();
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(small.port()) +
                             "\r\nX-Kavio-Token: " + small.token() + "\r\nConnection: close\r\n\r\n";
    // More connections than the cap (and than cpp-httplib's own pool of
    // threads): some idle, the others sending their heads a byte every
    // 100 ms, for 6 s at most.
    std::vector<int> idle, slow;
    for (int i = 0; i < 24; ++i) {
        int fd = connectLoopback(small.port(), 1);
        ASSERT_GE(fd, 0);
        (i % 2 ? idle : slow).push_back(fd);
    }
    std::map<int, double> closedAfter;  // slow connection: seconds until the server closed it
    const auto begin = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
    std::thread slowClient([&] {
        for (size_t at = 0; seconds() < 6 && closedAfter.size() < slow.size(); ++at) {
            for (int fd : slow)
                if (!closedAfter.count(fd) && ::send(fd, &head[at % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN)
                    closedAfter[fd] = seconds();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Meanwhile every request sent whole is answered at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 10; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        const std::string answer = rawExchange(small.port(), head);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(statusOf(answer), 200) << "request " << i << ": " << answer.substr(0, 200);
        EXPECT_LT(took, 2.0) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    slowClient.join();
    // No slow head outlived its deadline (a send fails once the server's
    // end is gone; some were closed sooner to make way).
    for (int fd : slow) {
        ASSERT_TRUE(closedAfter.count(fd)) << "a connection sending its head slowly was still open after 6 s";
        EXPECT_LT(closedAfter[fd], 1.5 + 2.0);
    }
    // A slow head that the deadline ended was told so.
    {
        int fd = connectLoopback(small.port(), 5);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), 10, MSG_NOSIGNAL), 10);
        const std::string answer = readAll(fd);
        EXPECT_EQ(statusOf(answer), 408) << answer;
        ::close(fd);
    }
    for (int fd : idle) EXPECT_EQ(readAll(fd), "") << "an idle connection is closed without an answer";
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
}

// `kavio serve ARGS` in a process of its own, with standard error in a
// file and `env` added to its environment; start() reads the address line.
struct ServeProcess {
    pid_t pid = -1;
    FILE* lines = nullptr;
    std::string address;  // without its newline
    int port = 0;

    void start(const TempDir& home, const std::vector<std::string>& args, const fs::path& errFile,
               const std::map<std::string, std::string>& env = {}) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(errFd, 2);
            ::setenv("KAVIO_HOME", home.path().c_str(), 1);
            ::setenv("KAVIO_LOG_LEVEL", "none", 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(KAVIO_CLI_PATH), const_cast<char*>("serve")};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(KAVIO_CLI_PATH, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        lines = ::fdopen(out[0], "r");
        char buf[512] = {};
        ASSERT_TRUE(std::fgets(buf, sizeof buf, lines)) << "kavio serve printed no address";
        address = buf;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(address, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?code=[0-9a-f]{32}\n$)")))
            << address;
        port = std::stoi(m[1]);
        address.pop_back();
    }

    // The cookie header of the session the printed address opens.
    httplib::Headers session() const {
        auto opened = openAddress(address);
        EXPECT_EQ(opened.status, 303) << opened.body;
        return {{"Cookie", opened.cookie}};
    }

    // SIGTERM; the exit status as waitpid gives it.
    int stop() {
        int status = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        if (lines) std::fclose(lines);
        lines = nullptr;
        return status;
    }
    ~ServeProcess() { stop(); }
};

std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// `kavio serve` itself: one line with the address, bound to 127.0.0.1 only,
// ends on SIGTERM.
TEST(KavioServe, PrintsItsAddressListensOnLoopbackOnlyAndStopsOnSignal) {
    TempDir home;
    ServeProcess serve;
    ASSERT_NO_FATAL_FAILURE(serve.start(home, {}, home / "stderr"));

    httplib::Client c("127.0.0.1", serve.port);
    auto r = c.Get("/api/status", serve.session());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["frameCount"], 0);
    EXPECT_EQ(c.Get("/api/status")->status, 403);

    // Another address of this machine reaches nothing: 127.0.0.2 is
    // loopback too, and a server on every address would answer there.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other = {};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<uint16_t>(serve.port));
    ::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    ::close(fd);

    int status = serve.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto bad = runKavio(home, "serve --port 70000");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("--port"), std::string::npos) << bad.err;
}

// A history removed or replaced under `kavio serve` (a recorder started
// since would write to a new file the server never shows) stops it with
// one line on standard error instead of serving what is no longer there.
TEST(KavioServe, ADatabaseRemovedOrReplacedWhileServingStopsItWithAClearMessage) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& database)> change;
    };
    const std::vector<Case> cases = {
        {"removed",
         [](const fs::path& db) {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
         }},
        {"replaced",
         [](const fs::path& db) {
             auto other = db.parent_path() / "other.db";
             fs::copy_file(db, other);
             fs::rename(other, db);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        ServeProcess serve;
        ASSERT_NO_FATAL_FAILURE(serve.start(home, {}, home / "stderr"));
        httplib::Client client("127.0.0.1", serve.port);
        auto r = client.Get("/api/status", serve.session());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);

        c.change(home / "kavio.db");
        int status = -1;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(ended = ::waitpid(serve.pid, &status, WNOHANG) == serve.pid) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(ended) << "kavio serve goes on after its database was " << c.what;
        serve.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        auto err = fileText(home / "stderr");
        EXPECT_NE(err.find("kavio: the history's database " + (home / "kavio.db").string() +
                           " was removed or replaced while serving"),
                  std::string::npos)
            << err;
    }
}

// `kavio serve --open` hands its address to the desktop's xdg-open and goes
// on serving whatever xdg-open does. xdg-open here is a script on PATH that
// notes its arguments: no browser can be opened on the test desktop.
TEST(KavioServe, OpenHandsTheAddressToXdgOpenAndServesWhateverItDoes) {
    struct Case {
        std::string what;
        std::optional<std::string> script;  // none: no xdg-open on PATH
        std::string message;                // on standard error; empty: none
    };
    for (const auto& c : std::vector<Case>{
             {"xdg-open opens it", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n", ""},
             {"xdg-open fails", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 3\n",
              "xdg-open could not open a browser; open the address above yourself"},
             {"no xdg-open", std::nullopt, "cannot run xdg-open"},
         }) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const fs::path bin = home / "bin";
        fs::create_directories(bin);
        if (c.script) {
            std::ofstream(bin / "xdg-open") << *c.script;
            fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        }
        const fs::path err = home / "stderr";
        ServeProcess serve;
        // Only the script's folder: no other xdg-open.
        ASSERT_NO_FATAL_FAILURE(serve.start(home, {"--open"}, err, {{"PATH", bin.string() + ":/nonexistent"}}));

        // What xdg-open was given, and what kavio said about it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto done = [&] {
            bool ran = !c.script || fileText(bin / "xdg-open.args").find('\n') != std::string::npos;
            bool said = c.message.empty() || fileText(err).find(c.message) != std::string::npos;
            return ran && said;
        };
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.script) {
            // A one-time address of its own: what every user can read on
            // the command line is spent once the browser has used it.
            std::string given = fileText(bin / "xdg-open.args");
            ASSERT_TRUE(std::regex_match(given, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(serve.port) +
                                                           "/\\?code=[0-9a-f]{32}\n")))
                << given;
            given.pop_back();
            EXPECT_NE(given, serve.address);
            EXPECT_EQ(openAddress(given).status, 303);
            EXPECT_EQ(openAddress(given).status, 403);
        }
        if (!c.message.empty()) {
            EXPECT_NE(fileText(err).find(c.message), std::string::npos) << fileText(err);
        }

        // Still serving, and the printed address was not spent by the
        // browser's.
        httplib::Client client("127.0.0.1", serve.port);
        auto r = client.Get("/api/status", serve.session());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);

        int status = serve.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (c.message.empty()) {
            EXPECT_EQ(fileText(err).find("xdg-open"), std::string::npos) << fileText(err);
        }
    }
}

// A port some program listens on already is never shared: a second server
// there would answer some of the requests meant for the first. `timeout`
// bounds a server that starts anyway.
TEST(KavioServe, APortInUseStopsItWithAClearMessage) {
    TempDir home;
    ServeProcess first;
    ASSERT_NO_FATAL_FAILURE(first.start(home, {}, home / "stderr"));
    // A program that would share its port (SO_REUSEPORT), as cpp-httplib's
    // own listener does.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&a), &length), 0);

    for (const auto& [what, port] : std::vector<std::pair<std::string, int>>{
             {"another kavio serve", first.port}, {"a program that shares its port", ntohs(a.sin_port)}}) {
        SCOPED_TRACE(what);
        const auto started = std::chrono::steady_clock::now();
        auto r = runCommand("KAVIO_LOG_LEVEL=none KAVIO_HOME='" + home.path().string() + "' timeout 10 '" KAVIO_CLI_PATH
                            "' serve --port " + std::to_string(port));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "") << "no address printed";
        EXPECT_EQ(r.err, "kavio: cannot listen on 127.0.0.1:" + std::to_string(port) +
                             ": the port is in use by another program (another kavio serve?); choose another --port, "
                             "or leave it out for any free port\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    ::close(other);
    // The first answers all its requests.
    auto session = first.session();
    httplib::Client c("127.0.0.1", first.port);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Get("/api/status", session)->status, 200);
}

// A path is decoded before it is logged: a line break or a terminal's
// escape in it would write a line of the client's making. The server's
// standard error is its log here.
TEST(KavioServe, ClientTextInTheLogStaysOnItsOwnLine) {
    TempDir home;
    ServeProcess serve;
    ASSERT_NO_FATAL_FAILURE(serve.start(home, {}, home / "stderr", {{"KAVIO_LOG_LEVEL", "info"}, {"KAVIO_LOG_STDERR", "1"}}));
    const std::string host = "127.0.0.1:" + std::to_string(serve.port);
    struct Case {
        std::string path, logged;
    };
    const std::vector<Case> cases = {
        {"/a%0Aerror%20[WebServer]%20forged", "/a\\x0aerror [WebServer] forged"},
        {"/b%0D%0Ainfo%20[WebServer]%20forged", "/b\\x0d\\x0ainfo [WebServer] forged"},
        {"/c%1B[2K%1B[1Gerased", "/c\\x1b[2K\\x1b[1Gerased"},
        {"/d%5Cx0aforged", "/d\\x5cx0aforged"},
        {"/e%7F%C2%85", "/e\\x7f\\xc2\\x85"},
    };
    for (const auto& c : cases) {
        const std::string answer =
            rawExchange(serve.port, "GET " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 403) << c.path;
    }
    EXPECT_TRUE(WIFEXITED(serve.stop()));
    const std::string log = fileText(home / "stderr");
    for (const auto& c : cases)
        EXPECT_NE(log.find("info [WebServer] Refused GET " + c.logged + ": "), std::string::npos) << c.path << "\n" << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("info [") || line.starts_with("error [") || line.starts_with("Serving the history"))
            << "a line of another's making: " << line;
        for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
    }
}

// Peak resident memory of a process, in bytes.
int64_t peakMemory(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// What a client of no standing (no token, no session) can make the server
// hold: a million headers are refused after the first hundred, idle and
// slow connections beyond the cap are let go; the person's own requests
// are answered throughout.
TEST(KavioServe, ClientsCannotMakeItHoldMemoryOrConnections) {
    TempDir home;
    ServeProcess serve;
    ASSERT_NO_FATAL_FAILURE(serve.start(home, {}, home / "stderr"));
    const auto session = serve.session();
    const std::string host = "127.0.0.1:" + std::to_string(serve.port);
    httplib::Client c("127.0.0.1", serve.port);
    ASSERT_EQ(c.Get("/api/status", session)->status, 200);
    const int64_t before = peakMemory(serve.pid);
    ASSERT_GT(before, 0);

    // A million headers, sent as fast as the server takes them (with the
    // session, which would have it answer them all).
    {
        std::string request = "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + session.begin()->second + "\r\n";
        for (int i = 0; i < 1000000; ++i) request += "X-Filler-" + std::to_string(i) + ": v\r\n";
        request += "\r\n";
        const std::string answer = rawExchange(serve.port, request);
        EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 300);
    }
    const int64_t grown = peakMemory(serve.pid) - before;
    EXPECT_LT(grown, 16 << 20) << "grew by " << (grown >> 20) << " MiB";

    // Idle connections, many more than the cap: the server holds at most
    // the cap, and answers the person's requests.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int fd = connectLoopback(serve.port, 2);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto count = [&](const char* folder) {
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(serve.pid) + "/" + folder)) ++n;
        return n;
    };
    EXPECT_LT(count("fd"), 64 + 32) << "open files of kavio serve";
    EXPECT_LT(count("task"), 64 + 32) << "threads of kavio serve";
    for (int i = 0; i < 5; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        auto r = c.Get("/api/status", session);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    }
    for (int fd : idle) ::close(fd);
}

}  // namespace
