// kavio record from start to end as a user runs it: refused starts, a
// second recorder, a clean stop on SIGTERM, an X server that goes away, and
// recorders killed with SIGKILL at random moments.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <set>
#include <thread>

#include "RecordFixtures.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

// Solid pictures of clearly different colours with a word: every capture
// cycle of a window that cycles through them sees a new picture.
std::vector<Image> colourPictures(int width, int height, const std::string& word) {
    std::vector<Image> out;
    const char* colours[] = {"#F4F4F4", "#FFD27F", "#9FD3FF", "#C8F2B0", "#F2B0D9", "#D8C8FF"};
    int n = 0;
    for (const char* c : colours) out.push_back(renderText(width, height, {word + " " + std::to_string(++n)}, c));
    return out;
}

class RecordLifecycle : public ::testing::Test {
protected:
    void SetUp() override { KAVIO_REQUIRE_X(); }
};

// --- refused starts --------------------------------------------------------------

TEST(RecordStart, WithoutAUsableDisplayOrWithBadArgumentsItSaysSoInOneLineAndWritesNothing) {
    const std::string missing = ":" + std::to_string(freeDisplayNumber(9800));
    struct Case {
        const char* name;
        std::string env;
        std::string args;
        std::string errorStart;
    };
    const Case cases[] = {
        {"DISPLAY unset", "-u DISPLAY", "--interval 1 --for 5s", "kavio: no X display: DISPLAY is not set"},
        {"DISPLAY names no server", "DISPLAY=" + missing, "--interval 1 --for 5s",
         "kavio: cannot use X display " + missing + ": "},
        {"interval below the range", "", "--interval 0 --for 5s",
         "kavio: --interval must be between 1 and 60 seconds, not 0"},
        {"negative interval", "", "--interval -3 --for 5s",
         "kavio: --interval must be between 1 and 60 seconds, not -3"},
        {"interval above the range", "", "--interval 61 --for 5s",
         "kavio: --interval must be between 1 and 60 seconds, not 61"},
        {"infinite interval", "", "--interval inf --for 5s",
         "kavio: --interval must be between 1 and 60 seconds, not inf"},
        {"unknown codec", "", "--codec vp9 --for 5s", "kavio: --codec must be h264 or hevc"},
        {"duration without a length", "", "--for 0", "kavio: --for takes a duration such as 90s, 10m or 2h, not \"0\""},
        {"duration in an unknown unit", "", "--for 10x",
         "kavio: --for takes a duration such as 90s, 10m or 2h, not \"10x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateHistory history;
        auto r = history.kavio("record " + c.args + " --json", c.env);
        // An argument the command does not take is a usage error (2); a display it cannot use, a failure (1).
        EXPECT_EQ(r.status, c.env.empty() ? 2 : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.errorStart)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n"));
        EXPECT_FALSE(fs::exists(history.database())) << "a database was written";
        EXPECT_FALSE(fs::exists(history.captures()));
    }
}

TEST_F(RecordLifecycle, ASecondRecorderOnTheSameHistoryIsRefusedAndTheFirstGoesOn) {
    ActiveUser user;
    PrivateHistory history;
    Recorder first(history, {"--interval", "1", "--json"});
    ASSERT_TRUE(first.waitForEvent("started", 20s)) << first.err();

    auto second = history.kavio("record --interval 1 --for 5s --json");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "kavio: already recording (pid " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(second.out, "");

    // The first recorder still stores frames after the refusal.
    ASSERT_TRUE(waitUntil([&] { return !history.rows().empty(); }, 20s));
    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
}

// --- a clean stop ---------------------------------------------------------------

TEST_F(RecordLifecycle, SigtermStopsCleanlyAndLosesNoFrame) {
    ActiveUser user;
    PrivateHistory history;
    CyclingWindow window({.title = "Falcon", .x = 200, .y = 150}, colourPictures(1100, 650, "Amber Falcon"), 400ms);
    Recorder recorder(history, {"--interval", "1", "--json"}, verboseLog());
    ASSERT_TRUE(recorder.waitForCycles(6, 30s)) << recorder.err();
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();

    auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["event"], "started");
    EXPECT_EQ(events.back()["event"], "stopped");
    EXPECT_TRUE(recorder.events("error").empty());

    EXPECT_EQ(history.temporaryFiles(), std::vector<fs::path>{});
    auto rows = history.rows();
    ASSERT_GE(rows.size(), 4u);
    size_t withText = 0, waiting = 0, falcon = 0;
    for (const auto& r : rows) {
        // Recognised (the window's words are always on screen) or still waiting.
        const bool recognised = r.text && !r.text->empty();
        EXPECT_NE(recognised, r.awaitingText) << r.id;
        withText += recognised;
        waiting += r.awaitingText;
        if (r.text && r.text->find("Falcon") != std::string::npos) ++falcon;
    }
    EXPECT_EQ(history.backlogCount(), static_cast<int64_t>(waiting));
    EXPECT_GE(falcon, 1u) << "no recognised text holds the window's words";

    // Every segment is finished: its row is complete and its file plays.
    auto segments = recorder.events("segment");
    auto chunks = history.chunks();
    ASSERT_EQ(segments.size(), chunks.size());
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.filePath);
        auto v = probeVideo(history.captures() / c.filePath);
        ASSERT_TRUE(v.readable) << v.error;
        EXPECT_EQ(v.frames, c.frameCount);
        EXPECT_GE(c.end, c.start);
        bool announced = std::any_of(segments.begin(), segments.end(), [&](const nlohmann::json& s) {
            return s["chunkId"] == c.id && s["frames"] == c.frameCount && s["bytes"] == c.fileSize;
        });
        EXPECT_TRUE(announced);
    }
    EXPECT_EQ(history.kavio("db check").status, 0);
}

// --- the X server goes away ------------------------------------------------------

TEST(RecordXServerGone, TheRecorderStopsWithAClearMessageAndLeavesNothingToRepair) {
    PrivateXServer server(800, 600);
    ASSERT_TRUE(server.started()) << "Xvfb did not start";
    PrivateHistory history;
    Recorder recorder(history, {"--interval", "1", "--json"}, {{"DISPLAY", server.display()}});
    ASSERT_TRUE(recorder.waitForEvent("started", 20s)) << recorder.err();
    // The first picture of the display is new, so it gets a row.
    ASSERT_TRUE(waitUntil([&] { return !history.rows().empty(); }, 20s)) << recorder.err();

    server.kill();
    const int status = recorder.wait(30s);
    ASSERT_NE(status, -1) << "the recorder did not end after its X server was killed:\n" << recorder.err();
    EXPECT_EQ(status, 1);
    auto err = recorder.err();
    auto lastLine = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_TRUE(lastLine.starts_with("kavio: The X display went away")) << err;

    auto errors = recorder.events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0]["message"].get<std::string>().find("X display"), std::string::npos);

    // The segment was finalized on the way out: nothing to recover or delete.
    EXPECT_EQ(history.temporaryFiles(), std::vector<fs::path>{});
    auto repair = history.kavio("storage repair --json");
    ASSERT_EQ(repair.status, 0) << repair.err;
    auto j = nlohmann::json::parse(repair.out);
    EXPECT_EQ(j["recovery"]["recoveredCount"], 0);
    EXPECT_EQ(j["recovery"]["deletedOrphanCount"], 0);
    EXPECT_EQ(j["recovery"]["failedCount"], 0);
    EXPECT_EQ(j["unreadableCleanup"]["deletedCount"], 0);
    EXPECT_EQ(j["unreadableCleanup"]["deletedFrameCount"], 0);
    auto rows = history.rows();
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) EXPECT_TRUE(history.framePicture(r.id)) << r.id;
}

// --- SIGKILL at random moments -----------------------------------------------------

TEST_F(RecordLifecycle, TenKillsAtRandomMomentsLoseAtMostTheLastThreeSeconds) {
    ActiveUser user;
    PrivateHistory history;
    CyclingWindow window({.title = "Kestrel", .x = 150, .y = 120}, colourPictures(1200, 700, "Kestrel"), 300ms);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::uniform_int_distribution<int> delayMs(2000, 8000);

    struct Kill {
        int64_t startedMs;
        int64_t killedMs;
        std::set<std::string> rowsBefore;  // rows committed just before the kill
    };
    std::vector<Kill> kills;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Kill k;
        {
            Recorder victim(history, {"--interval", "1", "--json"});
            ASSERT_TRUE(victim.waitForEvent("started", 20s)) << victim.err();
            k.startedMs = nowMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
            for (const auto& r : history.rows()) k.rowsBefore.insert(r.id);
            k.killedMs = nowMs();
            victim.signal(SIGKILL);
            ASSERT_EQ(victim.wait(), 128 + SIGKILL);
        }
        kills.push_back(std::move(k));
        // The next recorder repairs what the dead one left (its one open
        // segment) and records on.
        Recorder next(history, {"--interval", "1", "--for", "5s", "--json"}, verboseLog());
        ASSERT_EQ(next.wait(60s), 0) << next.err();
        ASSERT_TRUE(next.events("error").empty()) << next.out();
        EXPECT_EQ(next.errCount("Crash repair: 1 recovered, 0 removed, 0 failed"), 1u) << next.err();
    }

    auto rows = history.rows();
    std::set<std::string> kept;
    for (const auto& r : rows) kept.insert(r.id);
    for (size_t i = 0; i < kills.size(); ++i) {
        SCOPED_TRACE("kill " + std::to_string(i));
        const auto& k = kills[i];
        for (const auto& id : k.rowsBefore) EXPECT_TRUE(kept.count(id)) << "row " << id << " was lost";
        // The killed run kept its pictures up to shortly before the kill: a
        // second's cycle, one that a loaded machine let slip, and the picture
        // still in the encoder.
        int64_t lastKept = 0;
        for (const auto& r : rows)
            if (r.captureMs >= k.startedMs - 2000 && r.captureMs <= k.killedMs) lastKept = std::max(lastKept, r.captureMs);
        EXPECT_GE(lastKept, k.killedMs - 3000) << "the last " << (k.killedMs - lastKept) << " ms before the kill were lost";
    }

    // Every row leads to its picture; every segment is finished and plays.
    EXPECT_EQ(history.temporaryFiles(), std::vector<fs::path>{});
    for (const auto& r : rows) {
        std::string error;
        EXPECT_TRUE(history.framePicture(r.id, &error)) << r.id << ": " << error;
    }
    for (const auto& c : history.chunks()) {
        auto v = probeVideo(history.captures() / c.filePath);
        EXPECT_TRUE(v.readable) << c.filePath << ": " << v.error;
    }
    auto repair = history.kavio("storage repair --json");
    ASSERT_EQ(repair.status, 0) << repair.err;
    auto j = nlohmann::json::parse(repair.out);
    EXPECT_EQ(j["recovery"]["recoveredCount"], 0);
    EXPECT_EQ(j["unreadableCleanup"]["deletedCount"], 0);
    EXPECT_EQ(history.kavio("db check").status, 0);
}

}  // namespace
}  // namespace kavio::test
