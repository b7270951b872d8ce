// StorageCleanupService on a real database, a real storage tree and a real
// preferences file. Segment files are allocated without being written, so
// they take their size on disk and gigabytes cost no time to make.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PrintedLines.h"
#include "TestSupport.h"
#include "kavio/common/ByteCount.h"
#include "kavio/common/Log.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/common/Preferences.h"
#include "kavio/database/DatabaseError.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"

namespace kavio::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr int64_t kMB = 1'000'000;
constexpr int64_t kDay = 86'400;

std::string line(const std::string& text) { return "[StorageCleanupService] " + text; }


// Everything one cleanup works on, fresh for each case.
struct Harness {
    MainExecutor main;
    TestDatabase db;
    TempDir home;
    StorageManager storage{home / "Captures", *db.chunks, *db.frames};
    Preferences prefs{home / "preferences.json"};
    StorageCleanupService service{storage, *db.chunks, prefs, nullptr, &main};

    // A finished segment: its completed row and a file taking `bytes` on disk.
    VideoChunk addSegment(int64_t start, int64_t end, int64_t bytes) {
        auto file = storage.pathForVideoChunk(dateFromEpochSeconds(start), 1);
        auto chunk = makeChunk(start, end, 1, storage.relativePath(file));
        chunk.fileSize = bytes;
        chunk.frameCount = 1;
        db.chunks->insert(chunk);
        allocateFile(file, bytes);
        return chunk;
    }
    bool rowExists(const VideoChunk& c) { return db.chunks->fetch(c.id).has_value(); }
    bool fileExists(const VideoChunk& c) { return fs::exists(storage.fullPath(c.filePath)); }
    bool gone(const VideoChunk& c) { return !rowExists(c) && !fileExists(c); }
    bool kept(const VideoChunk& c) { return rowExists(c) && fileExists(c); }
};

class StorageCleanupServiceTest : public ::testing::Test {
protected:
    PrintedLines printed_;
    // The cleanup service's lines so far.
    std::vector<std::string> printed() const {
        std::vector<std::string> own;
        for (auto& l : printed_.lines())
            if (l.starts_with("[StorageCleanupService] ")) own.push_back(std::move(l));
        return own;
    }
};

int64_t nowSeconds() { return epochSeconds(now()); }

// MARK: retention

// The cleanup's "now" in these cases, and the calendar dates counted back
// from it by hand: Monday 2025-09-15 10:00 in Berlin (CEST).
constexpr int64_t kCleanupAt = 1757923200;
constexpr int64_t kHalfAYearBefore = 1742374800;  // 2025-03-19 10:00 CET, across the change of clocks

TEST_F(StorageCleanupServiceTest, WithoutPreferencesKeepsHalfAYearAndCapsAt50GB) {
    ScopedTimeZone tz("Europe/Berlin");
    Harness h;
    const int64_t cutoff = kHalfAYearBefore;
    auto old = h.addSegment(cutoff - 65, cutoff - 5, 5 * kMB);
    auto recent = h.addSegment(cutoff - 55, cutoff + 5, 20 * kMB);
    h.db.frames->insert(makeFrame(old.id, old.startTimestamp, std::string("expiredplum")));
    h.db.frames->insert(makeFrame(recent.id, recent.startTimestamp, std::string("freshpear")));

    auto report = h.service.performCleanup(dateFromEpochSeconds(kCleanupAt));

    EXPECT_THAT(printed(), ElementsAre(line("Starting cleanup..."),
                                     line("Retention cleanup: deleted 1 video segments, 1 files"),
                                     line("Storage usage (20 MB) within cap (50 GB)"),
                                     line("Cleanup complete")));
    EXPECT_TRUE(h.gone(old));
    EXPECT_TRUE(h.kept(recent));
    EXPECT_EQ(h.db.frames->count(old.id), 0);
    EXPECT_THAT(ftsMatches(*h.db.manager, "expiredplum"), IsEmpty());
    EXPECT_THAT(ftsMatches(*h.db.manager, "freshpear"), ElementsAre(::testing::_));
    ASSERT_TRUE(report.cutoff);
    EXPECT_EQ(*report.cutoff, dateFromEpochSeconds(kHalfAYearBefore));
    EXPECT_EQ(report.capBytes, 50'000'000'000);
    EXPECT_EQ(h.service.storageCapBytes(), 50'000'000'000);
}

struct RetentionCase {
    const char* name;
    nlohmann::json value;
    int64_t cutoff;  // counted back from kCleanupAt on the calendar
};

void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class RetentionPeriodTest : public StorageCleanupServiceTest, public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(RetentionPeriodTest, DeletesChunksEndingBeforeTheCutoffOnly) {
    ScopedTimeZone tz("Europe/Berlin");
    Harness h;
    h.prefs.set(kRetentionPeriodKey, GetParam().value);
    h.prefs.set(kStorageCapKey, 0);
    const int64_t cutoff = GetParam().cutoff;
    auto expired = h.addSegment(cutoff - 65, cutoff - 5, kMB);
    auto inside = h.addSegment(cutoff - 55, cutoff + 5, kMB);

    auto report = h.service.performCleanup(dateFromEpochSeconds(kCleanupAt));

    ASSERT_TRUE(report.cutoff);
    EXPECT_EQ(*report.cutoff, dateFromEpochSeconds(cutoff));

    EXPECT_TRUE(h.gone(expired));
    EXPECT_TRUE(h.kept(inside));
    EXPECT_THAT(printed(), ElementsAre(line("Starting cleanup..."),
                                     line("Retention cleanup: deleted 1 video segments, 1 files"),
                                     line("Storage cap set to 'unlimited', skipping cap enforcement"),
                                     line("Cleanup complete")));
}

INSTANTIATE_TEST_SUITE_P(Periods, RetentionPeriodTest,
                         ::testing::Values(RetentionCase{"oneWeek", "oneWeek", 1757318400},          // 2025-09-08 10:00
                                           RetentionCase{"oneMonth", "oneMonth", 1755331200},        // 2025-08-16 10:00
                                           RetentionCase{"threeMonths", "threeMonths", 1750147200},  // 2025-06-17 10:00
                                           RetentionCase{"sixMonths", "sixMonths", kHalfAYearBefore},
                                           RetentionCase{"oneYear", "oneYear", 1726387200}),         // 2024-09-15 10:00
                         [](const auto& info) { return std::string(info.param.name); });

// Settings that cannot be read, or name no known period, delete nothing: not
// by a guessed retention period and not by the cap.
TEST_F(StorageCleanupServiceTest, UnusableSettingsDeleteNothing) {
    const std::string known = " is not one of oneWeek, oneMonth, threeMonths, sixMonths, oneYear, forever";
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> store;
        std::function<std::string(const fs::path& file)> reason;
    };
    const std::vector<Case> cases = {
        {"another spelling", [](const fs::path& f) { writeFile(f, R"({"retentionPeriod": "Forever", "storageCap": 1})"); },
         [&](const fs::path&) { return "retentionPeriod \"Forever\"" + known; }},
        {"empty text", [](const fs::path& f) { writeFile(f, R"({"retentionPeriod": "", "storageCap": 1})"); },
         [&](const fs::path&) { return "retentionPeriod \"\"" + known; }},
        {"not text", [](const fs::path& f) { writeFile(f, R"({"retentionPeriod": 7, "storageCap": 1})"); },
         [&](const fs::path&) { return "retentionPeriod 7" + known; }},
        {"not JSON", [](const fs::path& f) { writeFile(f, R"({"retentionPeriod": "forever", "storageCap": 1)"); },
         [](const fs::path& f) { return "Preferences file is not a JSON object: " + f.string(); }},
        {"not an object", [](const fs::path& f) { writeFile(f, R"(["forever"])"); },
         [](const fs::path& f) { return "Preferences file is not a JSON object: " + f.string(); }},
        {"a directory", [](const fs::path& f) { fs::create_directories(f); },
         [](const fs::path& f) {
             return "Cannot read preferences file " + f.string() + ": " + std::strerror(EISDIR);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        printed_.clear();
        Harness h;
        auto from2017 = h.addSegment(1500000000, 1500000060, kMB);
        auto big = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, 1200 * kMB);
        h.db.frames->insert(makeFrame(from2017.id, from2017.startTimestamp, std::string("oldplum")));
        c.store(h.prefs.path());
        const std::string reason = c.reason(h.prefs.path());

        auto report = h.service.performCleanup();

        EXPECT_THAT(printed(), ElementsAre(line("Starting cleanup..."),
                                         line("Skipping retention and storage cap, nothing deleted: " + reason),
                                         line("Cleanup complete")));
        EXPECT_EQ(report.settingsError, reason);
        EXPECT_EQ(report.error, reason);
        EXPECT_TRUE(h.kept(from2017));
        EXPECT_TRUE(h.kept(big));
        EXPECT_EQ(h.db.frames->count(from2017.id), 1);
    }
}

TEST_F(StorageCleanupServiceTest, ChunkEndingInTheCutoffSecondSurvives) {
    ScopedTimeZone tz("Europe/Berlin");
    Harness h;
    h.prefs.set(kStorageCapKey, 0);
    const int64_t cutoff = kHalfAYearBefore;
    auto before = h.addSegment(cutoff - 61, cutoff - 1, kMB);
    auto onTheSecond = h.addSegment(cutoff - 60, cutoff, kMB);
    auto after = h.addSegment(cutoff - 59, cutoff + 1, kMB);

    auto report = h.service.performCleanup(dateFromEpochSeconds(kCleanupAt) + std::chrono::milliseconds(700));

    ASSERT_TRUE(report.cutoff);
    EXPECT_EQ(epochSeconds(*report.cutoff), cutoff);
    EXPECT_TRUE(h.gone(before));
    EXPECT_TRUE(h.kept(onTheSecond));
    EXPECT_TRUE(h.kept(after));
}

TEST_F(StorageCleanupServiceTest, DeleteBeforeComparesWholeSeconds) {
    const int64_t cutoff = 1741132800;
    struct Case {
        const char* what;
        Date date;
    };
    const std::vector<Case> cases = {
        {"on the second", dateFromEpochSeconds(cutoff)},
        {"late in the second", dateFromEpochSeconds(cutoff) + std::chrono::milliseconds(999)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        auto atCutoff = makeChunk(cutoff - 60, cutoff);
        auto secondOlder = makeChunk(cutoff - 61, cutoff - 1);
        db.chunks->insert(atCutoff);
        db.chunks->insert(secondOlder);

        auto deleted = db.chunks->deleteBefore(c.date);

        ASSERT_EQ(deleted.size(), 1u);
        EXPECT_EQ(deleted[0].id, secondOlder.id);
        EXPECT_TRUE(db.chunks->fetch(atCutoff.id));
        EXPECT_FALSE(db.chunks->fetch(secondOlder.id));
    }
}

TEST_F(StorageCleanupServiceTest, CutoffMovesByCalendarDaysAcrossDaylightSaving) {
    ScopedTimeZone tz("Europe/Berlin");
    struct Case {
        int64_t from;  // local noon
        int days;
        int64_t expected;  // local noon `days` calendar days earlier
    };
    const std::vector<Case> cases = {
        {1743847200, 7, 1743246000},    // 2025-04-05 12:00 CEST -> 2025-03-29 12:00 CET: 7 days + 1 h
        {1761994800, 7, 1761386400},    // 2025-11-01 12:00 CET -> 2025-10-25 12:00 CEST: 7 days - 1 h
        {1751364000, 180, 1735815600},  // 2025-07-01 12:00 CEST -> 2025-01-02 12:00 CET
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(localDateTimeText(dateFromEpochSeconds(c.from)));
        EXPECT_EQ(subtractCalendarDays(dateFromEpochSeconds(c.from), c.days), dateFromEpochSeconds(c.expected));
    }

    // The cleanup uses that same local calendar: half a year before
    // 2025-07-01 12:00 CEST is 2025-01-02 12:00 CET.
    Harness h;
    h.prefs.set(kStorageCapKey, 0);
    auto report = h.service.performCleanup(dateFromEpochSeconds(int64_t{1751364000}));
    ASSERT_TRUE(report.cutoff);
    EXPECT_EQ(*report.cutoff, dateFromEpochSeconds(int64_t{1735815600}));
}

TEST_F(StorageCleanupServiceTest, ForeverSkipsRetentionButStillEnforcesTheCap) {
    Harness h;
    h.prefs.set(kRetentionPeriodKey, "forever");
    h.prefs.set(kStorageCapKey, 1);
    // Twelve 100 MB segments from three years ago, inserted out of order.
    const int64_t base = nowSeconds() - 1000 * kDay;
    std::vector<int> order(12);
    for (int i = 0; i < 12; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<VideoChunk> byAge(12);
    for (int i : order) byAge[i] = h.addSegment(base + i * 120, base + i * 120 + 60, 100 * kMB);

    auto report = h.service.performCleanup();

    EXPECT_THAT(printed(),
                ElementsAre(line("Starting cleanup..."),
                            line("Retention set to 'forever', skipping retention cleanup"),
                            line("Storage usage (1.2 GB) exceeds cap (1 GB), cleaning up..."),
                            line("Storage cap enforcement: deleted 10 video segments, new usage: 200 MB"),
                            line("Cleanup complete")));
    EXPECT_TRUE(report.retentionSkipped);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_TRUE(i < 10 ? h.gone(byAge[i]) : h.kept(byAge[i]));
    }
}

// MARK: storage cap

TEST_F(StorageCleanupServiceTest, CapIsCheckedAgainstUsageMeasuredAfterRetention) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    auto expired = h.addSegment(nowSeconds() - 400 * kDay, nowSeconds() - 400 * kDay + 60, 1200 * kMB);
    auto recent = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, 300 * kMB);
    // Someone looked at the usage just before: the figure is cached.
    ASSERT_GE(h.storage.calculateStorageUsage(), 1500u * kMB);

    h.service.performCleanup();

    EXPECT_THAT(printed(), ElementsAre(line("Starting cleanup..."),
                                     line("Retention cleanup: deleted 1 video segments, 1 files"),
                                     line("Storage usage (300 MB) within cap (1 GB)"), line("Cleanup complete")));
    EXPECT_TRUE(h.gone(expired));
    EXPECT_TRUE(h.kept(recent));
}

TEST_F(StorageCleanupServiceTest, CapSettingIsReadAsWholeGigabytes) {
    struct Case {
        const char* what;
        std::optional<nlohmann::json> value;
        int64_t bytes;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, 50'000'000'000},
        {"one", 1, 1'000'000'000},
        {"numeric text", "3", 3'000'000'000},
        {"zero", 0, 0},
        {"text that is no number", "lots", 0},
        {"negative", -5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        if (c.value) h.prefs.set(kStorageCapKey, *c.value);
        EXPECT_EQ(h.service.storageCapBytes(), c.bytes);
    }
}

TEST_F(StorageCleanupServiceTest, UnlimitedCapLeavesEverything) {
    for (const nlohmann::json& value : {nlohmann::json(0), nlohmann::json("lots")}) {
        SCOPED_TRACE(value.dump());
        printed_.clear();
        Harness h;
        h.prefs.set(kStorageCapKey, value);
        auto big = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, 1200 * kMB);

        auto report = h.service.performCleanup();

        EXPECT_TRUE(report.capSkipped);
        EXPECT_THAT(printed(), ElementsAre(line("Starting cleanup..."), line("No video segments older than cutoff date"),
                                         line("Storage cap set to 'unlimited', skipping cap enforcement"),
                                         line("Cleanup complete")));
        EXPECT_TRUE(h.kept(big));
    }
}

TEST_F(StorageCleanupServiceTest, CapDeletesOldestInBatchesAndRemeasuresAfterEach) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    // Ten small old segments, then twelve of 100 MB: the first batch frees too
    // little, the second enough, and the two newest must survive.
    const int64_t base = nowSeconds() - 2 * kDay;
    std::vector<int64_t> sizes(10, 1 * kMB);
    sizes.insert(sizes.end(), 12, 100 * kMB);
    std::vector<int> order(sizes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    std::vector<VideoChunk> byAge(sizes.size());
    for (int i : order) {
        byAge[i] = h.addSegment(base + i * 120, base + i * 120 + 60, sizes[i]);
        h.db.frames->insert(makeFrame(byAge[i].id, byAge[i].startTimestamp, "segment" + std::to_string(i)));
    }

    auto report = h.service.performCleanup();

    EXPECT_THAT(printed(),
                ElementsAre(line("Starting cleanup..."), line("No video segments older than cutoff date"),
                            line("Storage usage (1.21 GB) exceeds cap (1 GB), cleaning up..."),
                            line("Storage cap enforcement: deleted 20 video segments, new usage: 200 MB"),
                            line("Cleanup complete")));
    EXPECT_EQ(report.capDeletedChunks, 20);
    EXPECT_EQ(report.usageAfter, static_cast<int64_t>(h.storage.calculateStorageUsage()));
    EXPECT_GE(report.usageAfter, 200 * kMB);
    for (size_t i = 0; i < byAge.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        if (i < 20) {
            EXPECT_TRUE(h.gone(byAge[i]));
            EXPECT_EQ(h.db.frames->count(byAge[i].id), 0);
        } else {
            EXPECT_TRUE(h.kept(byAge[i]));
            EXPECT_EQ(h.db.frames->count(byAge[i].id), 1);
        }
    }
    EXPECT_THAT(ftsMatches(*h.db.manager, "segment0"), IsEmpty());
}

TEST_F(StorageCleanupServiceTest, UsageUpToTheCapIsWithinIt) {
    struct Case {
        int64_t bytes;
        std::vector<std::string> expected;
        bool kept;
    };
    // Files take whole blocks on disk: a 64 KiB margin holds on any file system.
    const std::vector<Case> cases = {
        {1'000'000'000 - 65'536,
         {line("Starting cleanup..."), line("No video segments older than cutoff date"),
          line("Storage usage (999.9 MB) within cap (1 GB)"), line("Cleanup complete")},
         true},
        {1'000'000'001,
         {line("Starting cleanup..."), line("No video segments older than cutoff date"),
          line("Storage usage (1 GB) exceeds cap (1 GB), cleaning up..."),
          line("Storage cap enforcement: deleted 1 video segments, new usage: 0 bytes"), line("Cleanup complete")},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        printed_.clear();
        Harness h;
        h.prefs.set(kStorageCapKey, 1);
        auto chunk = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, c.bytes);

        h.service.performCleanup();

        EXPECT_THAT(printed(), ElementsAreArray(c.expected));
        EXPECT_EQ(h.kept(chunk), c.kept);
    }
}

// Files no row lists must not cost the history: segment files among them go
// first, and others that alone exceed the cap keep every chunk.
TEST_F(StorageCleanupServiceTest, FilesWithoutRowsNeverCostChunksThatFit) {
    struct Case {
        const char* what;
        const char* stray;  // under the storage root
        std::function<void(const fs::path&)> make;
        std::vector<std::string> expected;
        bool strayRemains;
    };
    const std::vector<Case> cases = {
        {"a segment file without its row", "2025/01/01/1735689600000-1.mov",
         [](const fs::path& p) { allocateFile(p, 1500 * kMB); },
         {line("Starting cleanup..."), line("No video segments older than cutoff date"),
          line("Storage usage (1.52 GB) exceeds cap (1 GB), cleaning up..."),
          line("Deleted 1 video files without a video segment record (1.5 GB)"),
          line("Storage cap enforcement: deleted 0 video segments, new usage: 20 MB"), line("Cleanup complete")},
         false},
        {"a sparse file: long, yet it takes nothing", "2025/01/01/1735689600000-1.mov",
         [](const fs::path& p) {
             writeFile(p, "");
             fs::resize_file(p, 2'000'000'000);
         },
         {line("Starting cleanup..."), line("No video segments older than cutoff date"),
          line("Storage usage (20 MB) within cap (1 GB)"), line("Cleanup complete")},
         true},
        {"another kind of file", "2025/01/01/notes.bin", [](const fs::path& p) { allocateFile(p, 1500 * kMB); },
         {line("Starting cleanup..."), line("No video segments older than cutoff date"),
          line("Storage usage (1.52 GB) exceeds cap (1 GB), cleaning up..."),
          line("Files that are not video segments take 1.5 GB, more than the cap (1 GB): keeping every video segment"),
          line("Storage cap enforcement: deleted 0 video segments, new usage: 1.52 GB"), line("Cleanup complete")},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        printed_.clear();
        Harness h;
        h.prefs.set(kStorageCapKey, 1);
        const fs::path stray = h.storage.fullPath(c.stray);
        c.make(stray);
        auto a = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, 10 * kMB);
        auto b = h.addSegment(nowSeconds() - kDay + 120, nowSeconds() - kDay + 180, 10 * kMB);
        h.db.frames->insert(makeFrame(a.id, a.startTimestamp, std::string("keptapple")));

        h.service.performCleanup();

        EXPECT_THAT(printed(), ElementsAreArray(c.expected));
        EXPECT_TRUE(h.kept(a));
        EXPECT_TRUE(h.kept(b));
        EXPECT_EQ(h.db.frames->count(a.id), 1);
        EXPECT_EQ(fs::exists(stray), c.strayRemains);
    }
}

TEST_F(StorageCleanupServiceTest, CapStopsWhenNoChunksAreLeft) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    // Beside the segments, a file of another kind that alone fits the cap.
    allocateFile(h.storage.fullPath("2025/01/01/notes.bin"), 900 * kMB);
    auto a = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, 100 * kMB);
    auto b = h.addSegment(nowSeconds() - kDay + 120, nowSeconds() - kDay + 180, 100 * kMB);
    // And one whose row is not complete: its segment is still being finalized.
    auto open = h.addSegment(nowSeconds() - kDay + 240, nowSeconds() - kDay + 240, 100 * kMB);
    h.db.manager->write([&](Database& d) { d.execute("UPDATE video_chunks SET fileSize = 0 WHERE id = ?", open.id); });

    h.service.performCleanup();

    EXPECT_THAT(printed(),
                ElementsAre(line("Starting cleanup..."), line("No video segments older than cutoff date"),
                            line("Storage usage (1.2 GB) exceeds cap (1 GB), cleaning up..."),
                            line("Keeping video segment " + open.id + ": it is still being written or not yet finalized"),
                            line("No more video segments to delete"),
                            line("Storage cap enforcement: deleted 2 video segments, new usage: 1 GB"),
                            line("Cleanup complete")));
    EXPECT_TRUE(h.gone(a));
    EXPECT_TRUE(h.gone(b));
    EXPECT_TRUE(h.kept(open));
}

// The oldest-first loop and retention must never take a segment a writer is
// still writing or crash repair has yet to finish.
TEST_F(StorageCleanupServiceTest, SegmentsStillBeingWrittenAreNeverChosen) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    // A live writer: its row (not complete) and its locked temporary file.
    VideoEncoderSettings settings;
    settings.codec = VideoCodec::h264;
    VideoEncoder live(160, 120, 1, settings, h.storage, *h.db.chunks);
    live.startEncoding();
    const std::string liveId = *live.currentChunkId();
    const Date liveStart = *live.currentChunkStartTime();
    PixelBuffer buffer(160, 120);
    live.appendFrame(buffer, liveStart + std::chrono::seconds(1));
    // A writer that died in 2017: row and temporary file, waiting for repair.
    auto crashed = makeChunk(1500000000, 1500000000, 1,
                             h.storage.relativePath(h.storage.pathForVideoChunk(dateFromEpochSeconds(int64_t{1500000000}), 1)));
    h.db.chunks->insert(crashed);
    h.db.frames->insert(makeFrame(crashed.id, crashed.startTimestamp, std::string("crashedpear")));
    writeFile(StorageManager::tempPathForVideoChunk(h.storage.fullPath(crashed.filePath)), "partial");
    // A finished file whose row was never completed, big enough to keep usage over the cap.
    auto unfinished = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay, 1200 * kMB);
    h.db.manager->write(
        [&](Database& d) { d.execute("UPDATE video_chunks SET fileSize = 0 WHERE id = ?", unfinished.id); });
    // And a complete 2017 segment, which retention takes.
    auto old = h.addSegment(1500000100, 1500000160, kMB);
    printed_.clear();

    h.service.performCleanup();

    EXPECT_THAT(printed(),
                ElementsAre(line("Starting cleanup..."),
                            line("Keeping video segment " + crashed.id +
                                 " for now: it is still being written or awaits crash repair"),
                            line("Retention cleanup: deleted 1 video segments, 1 files"),
                            line("Storage usage (1.2 GB) exceeds cap (1 GB), cleaning up..."),
                            line("Keeping video segment " + crashed.id + ": it is still being written or not yet finalized"),
                            line("Keeping video segment " + unfinished.id +
                                 ": it is still being written or not yet finalized"),
                            line("Keeping video segment " + liveId + ": it is still being written or not yet finalized"),
                            line("No more video segments to delete"),
                            line("Storage cap enforcement: deleted 0 video segments, new usage: 1.2 GB"),
                            line("Cleanup complete")));
    EXPECT_TRUE(h.gone(old));
    EXPECT_TRUE(h.db.chunks->fetch(crashed.id));
    EXPECT_EQ(h.db.frames->count(crashed.id), 1);
    EXPECT_TRUE(h.kept(unfinished));

    // The live segment goes on and is finalized whole.
    live.appendFrame(buffer, liveStart + std::chrono::seconds(2));
    live.stopEncoding();
    auto row = h.db.chunks->fetch(liveId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frameCount, 2);
    EXPECT_TRUE(h.fileExists(*row));
}

TEST_F(StorageCleanupServiceTest, ChunksWhoseRowsRefuseDeletionAreReportedAndNotCounted) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    auto old = h.addSegment(nowSeconds() - 400 * kDay, nowSeconds() - 400 * kDay + 60, 10 * kMB);
    std::vector<VideoChunk> recent;
    for (int i = 0; i < 3; ++i)
        recent.push_back(h.addSegment(nowSeconds() - kDay + i * 120, nowSeconds() - kDay + i * 120 + 60, 500 * kMB));
    // Rows that refuse deletion.
    h.db.manager->write([](Database& d) {
        d.execute(
            "CREATE TRIGGER keep_chunks BEFORE DELETE ON video_chunks "
            "BEGIN SELECT RAISE(ABORT, 'chunks are pinned'); END");
    });

    auto report = h.service.performCleanup();

    auto refused = [](const VideoChunk& c) -> Matcher<const std::string&> {
        return AllOf(StartsWith(line("Failed to delete video segment " + c.id + ": ")), HasSubstr("chunks are pinned"));
    };
    std::vector<Matcher<const std::string&>> expected = {
        line("Starting cleanup..."),
        refused(old),
        line("Retention cleanup: deleted 0 video segments, 1 files"),
        line("Storage usage (1.5 GB) exceeds cap (1 GB), cleaning up..."),
    };
    for (const auto& c : {old, recent[0], recent[1], recent[2]}) expected.push_back(refused(c));
    expected.push_back(line("Storage cap enforcement: deleted 0 video segments, new usage: 0 bytes"));
    expected.push_back(line("Cleanup complete"));
    EXPECT_THAT(printed(), ElementsAreArray(expected));
    EXPECT_EQ(report.capDeletedChunks, 0);
    // Files go before rows: rows left without files are crash repair's to remove.
    for (const auto& c : {old, recent[0], recent[1], recent[2]}) {
        EXPECT_TRUE(h.rowExists(c));
        EXPECT_FALSE(h.fileExists(c));
    }
}

TEST_F(StorageCleanupServiceTest, FilesThatCannotBeDeletedAreReportedAndNotCounted) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    // Rows pointing outside the storage root: the manager refuses to delete
    // there, and the files beside the root must survive.
    auto outsideOld = h.home / "old-outside.mov";
    auto outsideNew = h.home / "new-outside.mov";
    writeFile(outsideOld, "not ours");
    writeFile(outsideNew, "not ours");
    const int64_t t = nowSeconds();
    auto badOld = makeChunk(t - 400 * kDay, t - 400 * kDay + 60, 1, "../old-outside.mov");
    badOld.fileSize = 8;
    h.db.chunks->insert(badOld);
    auto goodOld = h.addSegment(t - 400 * kDay + 120, t - 400 * kDay + 180, kMB);
    auto badNew = makeChunk(t - 2 * kDay, t - 2 * kDay + 60, 1, "../new-outside.mov");
    badNew.fileSize = 8;
    h.db.chunks->insert(badNew);
    auto big = h.addSegment(t - kDay, t - kDay + 60, 1200 * kMB);

    auto report = h.service.performCleanup();

    EXPECT_THAT(printed(),
                ElementsAre(line("Starting cleanup..."),
                            line("Failed to delete video file ../old-outside.mov: Invalid path: ../old-outside.mov"),
                            line("Retention cleanup: deleted 1 video segments, 1 files"),
                            line("Storage usage (1.2 GB) exceeds cap (1 GB), cleaning up..."),
                            line("Failed to delete video segment " + badOld.id + ": Invalid path: ../old-outside.mov"),
                            line("Failed to delete video segment " + badNew.id + ": Invalid path: ../new-outside.mov"),
                            line("Storage cap enforcement: deleted 1 video segments, new usage: 0 bytes"),
                            line("Cleanup complete")));
    EXPECT_EQ(report.retentionDeletedChunks, 1);
    EXPECT_EQ(report.retentionDeletedFiles, 1);
    EXPECT_EQ(report.capDeletedChunks, 1);
    EXPECT_TRUE(h.gone(goodOld));
    EXPECT_TRUE(h.gone(big));
    // A row whose file cannot be deleted stays with it, to be dealt with by hand.
    EXPECT_TRUE(h.rowExists(badOld));
    EXPECT_TRUE(h.rowExists(badNew));
    EXPECT_EQ(readFile(outsideOld), "not ours");
    EXPECT_EQ(readFile(outsideNew), "not ours");
}

TEST_F(StorageCleanupServiceTest, ClosedDatabaseIsReportedNotThrown) {
    Harness h;
    h.prefs.set(kStorageCapKey, 1);
    auto big = h.addSegment(nowSeconds() - kDay, nowSeconds() - kDay + 60, 1200 * kMB);
    h.db.manager->close();
    const std::string notOpen = DatabaseError::notOpened().what();

    StorageCleanupService::Report report;
    EXPECT_NO_THROW(report = h.service.performCleanup());

    EXPECT_THAT(printed(), ElementsAre(line("Starting cleanup..."), line("Retention cleanup failed: " + notOpen),
                                     line("Storage usage (1.2 GB) exceeds cap (1 GB), cleaning up..."),
                                     line("Storage cap enforcement failed: " + notOpen), line("Cleanup complete")));
    EXPECT_TRUE(report.error);
    EXPECT_TRUE(h.fileExists(big));
}

// MARK: lifecycle

TEST_F(StorageCleanupServiceTest, StopWithoutStartOnlySaysStopped) {
    Harness h;
    h.service.stop();
    EXPECT_THAT(printed(), ElementsAre(line("Stopped")));
}

TEST_F(StorageCleanupServiceTest, StartRunsTheFirstCleanupOnTheMainExecutor) {
    Harness h;
    auto old = h.addSegment(nowSeconds() - 400 * kDay, nowSeconds() - 400 * kDay + 60, kMB);

    h.service.start();
    EXPECT_THAT(printed(), ElementsAre(line("Started with 3600.0s interval")));
    EXPECT_TRUE(h.kept(old));

    h.main.poll();
    ASSERT_GE(printed().size(), 3u);
    EXPECT_EQ(printed()[1], line("Starting cleanup..."));
    EXPECT_EQ(printed().back(), line("Cleanup complete"));
    EXPECT_TRUE(h.gone(old));

    printed_.clear();
    h.service.stop();
    h.main.poll();
    EXPECT_THAT(printed(), ElementsAre(line("Stopped")));
}

TEST_F(StorageCleanupServiceTest, CleanupQueuedByAServiceThatIsGoneDoesNothing) {
    Harness h;
    auto old = h.addSegment(nowSeconds() - 400 * kDay, nowSeconds() - 400 * kDay + 60, kMB);
    {
        StorageCleanupService doomed(h.storage, *h.db.chunks, h.prefs, nullptr, &h.main);
        doomed.start();
    }
    printed_.clear();

    h.main.poll();

    EXPECT_THAT(printed(), IsEmpty());
    EXPECT_TRUE(h.kept(old));
}

// MARK: byte counts in messages

TEST(ByteCountTest, FormatsLikeAFileBrowser) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {12'345'678, "12.3 MB"},
        {999'999, "1 MB"},  // rounding carries into the next unit
        {1'200'000'000, "1.2 GB"},
        {1'234'567'890, "1.23 GB"},
        {50'000'000'000, "50 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes << " bytes";
}

}  // namespace
}  // namespace kavio::test
