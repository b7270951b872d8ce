// Why the recorder stands still and when it goes on: a screen locked
// through the screen saver on the private bus, the user's own pause that a
// lock and unlock leave alone, and a disk that fills up and frees again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "PacingFixtures.h"
#include "RecordFixtures.h"
#include "TestMachine.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/runtime/Runtime.h"

namespace kavio::test {
namespace {

using namespace std::chrono_literals;

const std::string kSaverName = "org.freedesktop.ScreenSaver";
const std::string kSaverPath = "/org/freedesktop/ScreenSaver";

// Capture times (ms since 1970) of every picture in the history's segments.
std::vector<int64_t> allPictureTimes(const PrivateHistory& history) {
    std::vector<int64_t> out;
    for (const auto& c : history.chunks())
        for (double s : probeVideo(history.captures() / c.filePath).pictureSeconds)
            out.push_back(c.startMs + static_cast<int64_t>(std::llround(s * 1000)));
    return out;
}

// --- the screen saver locks and unlocks -----------------------------------------------

TEST(RecordPause, ALockedScreenPausesRecordingAndUnlockingResumesIt) {
    KAVIO_REQUIRE_X();
    REQUIRE_PRIVATE_TEST_BUS();
    ActiveUser user;
    FakeBusService saver{kSaverName};
    PrivateHistory history;
    Recorder recorder(history, {"--interval", "1", "--json"}, verboseLog());
    // The lock observers are registered before the coordinator says it started.
    ASSERT_TRUE(recorder.waitForErr("[OptimizationCoordinator] Started with base interval", 1, 30s)) << recorder.err();
    ASSERT_TRUE(recorder.waitForCycles(2, 20s));

    saver.emit(kSaverPath, kSaverName, "ActiveChanged", true);
    auto paused = recorder.waitForEvent("paused", 15s);
    ASSERT_TRUE(paused) << recorder.err();
    const int64_t pausedSeen = nowMs();
    EXPECT_EQ((*paused)["reason"], "screenLocked");
    // Pausing finishes the segment.
    ASSERT_TRUE(recorder.waitForEvent("segment", 15s));
    std::this_thread::sleep_for(2s);  // locked for a while; the video shows it below

    const int64_t unlockSent = nowMs();
    saver.emit(kSaverPath, kSaverName, "ActiveChanged", false);
    ASSERT_TRUE(recorder.waitForEvent("resumed", 15s)) << recorder.err();
    const size_t cycles = recorder.cycles();
    ASSERT_TRUE(recorder.waitForCycles(cycles + 2, 20s));
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();
    EXPECT_EQ(recorder.events("paused").size(), 1u);
    EXPECT_EQ(recorder.events("resumed").size(), 1u);

    // A segment before the lock and a new one after it; no picture between.
    auto chunks = history.chunks();
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_LE(chunks.front().startMs, pausedSeen);
    EXPECT_GE(chunks.back().startMs, pausedSeen);
    size_t before = 0, after = 0;
    for (int64_t t : allPictureTimes(history)) {
        EXPECT_FALSE(t > pausedSeen && t < unlockSent) << "a picture " << t - pausedSeen << " ms into the lock";
        before += t <= pausedSeen;
        after += t >= unlockSent;
    }
    EXPECT_GE(before, 1u);
    EXPECT_GE(after, 1u);
}

// A library-level recorder on a history of its own.
struct LibraryRecorder {
    TempDir home;
    Runtime runtime{RuntimeOptions::under(home.path())};
    std::unique_ptr<ScreenCaptureEngine> engine;
    std::mutex mutex;
    std::vector<ScreenCaptureEngine::Event> events;

    LibraryRecorder() {
        runtime.database().open();
        engine = runtime.makeCaptureEngine(CaptureConfiguration(1.0));
        engine->setEventHandler([this](const ScreenCaptureEngine::Event& e) {
            std::lock_guard lk(mutex);
            events.push_back(e);
        });
    }
    size_t count(ScreenCaptureEngine::EventKind kind, const std::string& text = {}) {
        std::lock_guard lk(mutex);
        return std::count_if(events.begin(), events.end(),
                             [&](const auto& e) { return e.kind == kind && (text.empty() || e.text == text); });
    }
};

TEST(RecordPause, TheUsersPauseOutlastsALockAndItsUnlock) {
    KAVIO_REQUIRE_X();
    REQUIRE_PRIVATE_TEST_BUS();
    using Kind = ScreenCaptureEngine::EventKind;
    ActiveUser user;
    FakeBusService saver{kSaverName};
    PrintedLines printed;
    LibraryRecorder r;
    r.engine->startCapture(true);
    ASSERT_TRUE(pumpUntil([&] { return printed.contains("[OptimizationCoordinator] Started with base interval"); }, 20s));

    r.engine->pauseCapture();
    EXPECT_TRUE(r.engine->isPaused());
    EXPECT_EQ(r.count(Kind::paused, "user"), 1u);

    saver.emit(kSaverPath, kSaverName, "ActiveChanged", true);
    ASSERT_TRUE(pumpUntil([&] { return printed.contains("Additional pause reason: screenLocked"); }, 10s));
    saver.emit(kSaverPath, kSaverName, "ActiveChanged", false);
    // The monitor has handled the unlock once it says what is left.
    ASSERT_TRUE(pumpUntil([&] { return printed.contains("Cleared reason screenLocked, still paused for: [\"user\"]"); }, 10s));
    pumpFor(200ms);                   // hand on whatever the unlock queued
    (void)r.engine->configuration();  // and let the engine's queue run it

    EXPECT_TRUE(r.engine->isPaused());
    EXPECT_EQ(r.engine->statistics().pauseReasons, std::vector<std::string>{"user"});
    EXPECT_EQ(r.count(Kind::resumed), 0u);
    EXPECT_EQ(r.count(Kind::paused), 1u);

    // The user's resume is what resumes.
    r.engine->resumeCapture();
    EXPECT_FALSE(r.engine->isPaused());
    EXPECT_EQ(r.count(Kind::resumed), 1u);
    r.engine->stopCapture();
}

// --- the disk fills up -----------------------------------------------------------------

constexpr uint64_t MB = 1000 * 1000;

// A history on a small tmpfs of its own (tests run as root in CI).
class RecordDisk : public ::testing::Test {
protected:
    void SetUp() override {
        KAVIO_REQUIRE_X();
        disk_.emplace("260m");
        if (!disk_->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): " << disk_->error();
        fs::create_directories(disk_->path() / "home");
        history_.emplace(disk_->path() / "home");
    }
    SmallDisk& disk() { return *disk_; }
    PrivateHistory& history() { return *history_; }

    // After the recorder's stop: a healthy database and finished segments that play.
    void expectAHealthyHistory(size_t minimumSegments) {
        auto check = history().kavio("db check");
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(history().temporaryFiles(), std::vector<fs::path>{});
        auto chunks = history().chunks();
        EXPECT_GE(chunks.size(), minimumSegments);
        for (const auto& c : chunks) {
            if (c.frameCount == 0) continue;  // a segment paused before its first picture
            auto v = probeVideo(history().captures() / c.filePath);
            EXPECT_TRUE(v.readable) << c.filePath << ": " << v.error;
            EXPECT_EQ(v.frames, c.frameCount) << c.filePath;
        }
    }

    ActiveUser user_;
    std::optional<SmallDisk> disk_;
    std::optional<PrivateHistory> history_;
};

TEST_F(RecordDisk, AFillingDiskPausesRecordingAndFreedSpaceResumesIt) {
    // Just above the 100 MB the recorder keeps free.
    ASSERT_TRUE(disk().leaveFree(115 * MB));
    Recorder recorder(history(), {"--interval", "1", "--json"}, verboseLog());
    ASSERT_TRUE(recorder.waitForEvent("started", 20s)) << recorder.err();
    ASSERT_TRUE(waitUntil([&] { return !history().rows().empty(); }, 20s)) << recorder.err();
    EXPECT_TRUE(recorder.events("paused").empty());
    // Above the floor but below twice it: recording goes on and says the disk is running out.
    auto low = recorder.waitForEvent("warning", 20s, [](const nlohmann::json& e) { return e["kind"] == "lowDiskSpace"; });
    ASSERT_TRUE(low) << recorder.out();
    EXPECT_NE(low->at("message").get<std::string>().find("capture pauses below"), std::string::npos) << low->dump();
    EXPECT_TRUE(recorder.events("paused").empty());

    ASSERT_TRUE(disk().leaveFree(80 * MB));
    auto paused = recorder.waitForEvent("paused", 20s);
    ASSERT_TRUE(paused) << recorder.err();
    EXPECT_EQ((*paused)["reason"], "lowDiskSpace");

    ASSERT_TRUE(disk().leaveFree(150 * MB));
    ASSERT_TRUE(recorder.waitForEvent("resumed", 20s)) << recorder.err();
    const size_t cycles = recorder.cycles();
    ASSERT_TRUE(recorder.waitForCycles(cycles + 2, 20s));
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();
    EXPECT_TRUE(recorder.events("error").empty());
    expectAHealthyHistory(2);  // one segment before the pause, one after
}

TEST_F(RecordDisk, ADiskFullAtTheStartPausesBeforeTheFirstPicture) {
    ASSERT_TRUE(disk().leaveFree(80 * MB));
    Recorder recorder(history(), {"--interval", "1", "--json"}, verboseLog());
    auto paused = recorder.waitForEvent("paused", 20s);
    ASSERT_TRUE(paused) << recorder.err();
    EXPECT_EQ((*paused)["reason"], "lowDiskSpace");
    std::vector<std::string> kinds;
    for (const auto& e : recorder.events())
        if (e["event"] != "status") kinds.push_back(e["event"]);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "started");
    EXPECT_EQ(kinds[1], "paused");

    const int64_t freed = nowMs();
    ASSERT_TRUE(disk().leaveFree(150 * MB));
    ASSERT_TRUE(recorder.waitForEvent("resumed", 20s)) << recorder.err();
    ASSERT_TRUE(waitUntil([&] { return !history().rows().empty(); }, 20s)) << recorder.err();
    recorder.signal(SIGTERM);
    ASSERT_EQ(recorder.wait(), 0) << recorder.err();

    // Nothing was taken while the disk was full.
    for (const auto& r : history().rows()) EXPECT_GE(r.captureMs, freed) << r.id;
    for (int64_t t : allPictureTimes(history())) EXPECT_GE(t, freed) << "a picture " << freed - t << " ms before the space came back";
    expectAHealthyHistory(1);
}

}  // namespace
}  // namespace kavio::test
