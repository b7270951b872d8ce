// Still images in the history's storage: their paths, saving without
// replacing, crash repair, and retention and the storage cap counting and
// deleting them with the video segments, oldest first. Real database, real
// files (allocated, so they take their size on disk at no cost).
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrintedLines.h"
#include "TestSupport.h"
#include "kavio/common/Log.h"
#include "kavio/common/Preferences.h"
#include "kavio/services/StorageCleanupService.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"

namespace kavio::test {
namespace {

constexpr int64_t kMB = 1'000'000;
constexpr int64_t kDay = 86'400;

int64_t nowSeconds() { return epochSeconds(now()); }

// What a file takes on disk (allocated blocks), as the usage figure counts it.
int64_t onDisk(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : 0;
}

struct Harness {
    PrintedLines printed;  // the cleanup's lines stay out of the test's output
    TestDatabase db;
    TempDir home;
    CaptureStore stills{*db.manager};
    StorageManager storage{home / "Captures", *db.chunks, *db.frames, &stills};
    Preferences prefs{home / "preferences.json"};
    StorageCleanupService service{storage, *db.chunks, prefs, &stills};


    // A finished segment and its file, taking `bytes` on disk.
    VideoChunk addSegment(int64_t start, int64_t bytes) {
        auto file = storage.pathForVideoChunk(dateFromEpochSeconds(start), 1);
        auto chunk = makeChunk(start, start + 60, 1, storage.relativePath(file));
        chunk.fileSize = bytes;
        chunk.frameCount = 1;
        db.chunks->insert(chunk);
        allocateFile(file, bytes);
        return chunk;
    }
    // A window still and its record, taking `bytes` on disk.
    Capture addStill(int64_t time, int64_t bytes) {
        const std::string id = makeUUID();
        auto file = storage.pathForWindowStill(dateFromEpochSeconds(time), 77, id);
        allocateFile(file, bytes);
        auto still = Capture::make(id, dateFromEpochSeconds(time), std::string("App"), std::string("Title"),
                                   std::nullopt, 1, storage.relativePath(file), 800, 600, bytes, false, std::nullopt,
                                   std::nullopt, int64_t{77}, Capture::encodeWindowFrame(0, 0, 800, 600), true,
                                   std::string("S"));
        stills.insert(still);
        return still;
    }
    bool kept(const VideoChunk& c) { return db.chunks->fetch(c.id) && fs::exists(storage.fullPath(c.filePath)); }
    bool gone(const VideoChunk& c) { return !db.chunks->fetch(c.id) && !fs::exists(storage.fullPath(c.filePath)); }
    bool kept(const Capture& c) { return stills.fetch(c.id) && fs::exists(storage.fullPath(c.filePath)); }
    bool gone(const Capture& c) { return !stills.fetch(c.id) && !fs::exists(storage.fullPath(c.filePath)); }
};

}  // namespace

// MARK: paths and saving

TEST(StillFiles, PathsLieUnderStillsByLocalDayAndNeverRepeat) {
    ScopedTimeZone tz("Europe/Berlin");
    Harness h;
    const Date t = dateFromEpochSeconds(1741132800.5);  // 2025-03-05 01:00:00.5 in Berlin
    auto a = h.storage.pathForWindowStill(t, 0x1a00007, "ID-A");
    auto b = h.storage.pathForWindowStill(t, 0x1a00007, "ID-B");
    auto d = h.storage.pathForDisplayStill(t, 42, "ID-C");
    EXPECT_EQ(h.storage.relativePath(a), "Stills/2025/03/05/1741132800500-w27262983-ID-A.heic");
    EXPECT_EQ(h.storage.relativePath(d), "Stills/2025/03/05/1741132800500-d42-ID-C.heic");
    EXPECT_NE(a, b);  // one window, one millisecond, two stills: two names
    EXPECT_EQ(h.storage.fullPath(h.storage.relativePath(a)), a);
}

TEST(StillFiles, SavingIsPrivateAtomicAndNeverReplacesAStill) {
    Harness h;
    auto file = h.storage.pathForWindowStill(now(), 5, "X");
    h.storage.saveCapture("first", file, false);
    EXPECT_EQ(readFile(file), "first");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(h.storage.saveCapture("second", file, false), StorageError);
    EXPECT_EQ(readFile(file), "first");
    // Nothing half-written is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(h.storage.readCapture(h.storage.relativePath(file)), "first");
    EXPECT_THROW(h.storage.readCapture("../outside.heic"), StorageError);
    EXPECT_THROW(h.storage.readCapture("Stills/none.heic"), StorageError);
}

// MARK: crash repair

TEST(StillRepair, RemovesFilesWithoutRecordsAndRecordsWithoutFilesOnly) {
    Harness h;
    const int64_t t = nowSeconds() - 100;
    auto intact = h.addStill(t, 1000);
    auto lostFile = h.addStill(t, 1000);
    fs::remove(h.storage.fullPath(lostFile.filePath));
    // A file of a crashed save, and one whose record was never written.
    auto oldStray = h.storage.pathForWindowStill(dateFromEpochSeconds(t), 9, "STRAY");
    allocateFile(oldStray, 1000);
    ageFile(oldStray, 600);
    auto halfWritten = oldStray.parent_path() / ".1741132800500-w9-HALF.heic.123.tmp";
    allocateFile(halfWritten, 1000);
    ageFile(halfWritten, 600);
    // A still being saved right now: its record is still to come.
    auto young = h.storage.pathForWindowStill(now(), 9, "YOUNG");
    allocateFile(young, 1000);
    auto youngTemp = young.parent_path() / ".young.heic.5.tmp";
    allocateFile(youngTemp, 1000);
    // Segment files are not stills: repair of stills leaves them.
    auto segment = h.addSegment(t, 1000);

    auto result = h.storage.repairStills();
    EXPECT_EQ(result.deletedRecordCount, 1);
    EXPECT_EQ(result.deletedFileCount, 2);
    EXPECT_EQ(result.failedCount, 0);
    EXPECT_TRUE(h.kept(intact));
    EXPECT_FALSE(h.stills.fetch(lostFile.id));
    EXPECT_FALSE(fs::exists(oldStray));
    EXPECT_FALSE(fs::exists(halfWritten));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(youngTemp));
    EXPECT_TRUE(h.kept(segment));

    // Crash repair of the whole history includes the stills.
    ageFile(young, 600);
    auto whole = h.storage.recoverIncompleteVideoChunks();
    EXPECT_GE(whole.deletedOrphanCount, 1);
    EXPECT_FALSE(fs::exists(young));
    EXPECT_TRUE(h.kept(intact));
}

// MARK: retention

TEST(StillCleanup, RetentionDeletesStillsAndSegmentsBeforeTheCutoff) {
    Harness h;
    h.prefs.set(kRetentionPeriodKey, "oneWeek");
    h.prefs.set(kStorageCapKey, 0);
    const int64_t t = nowSeconds();
    auto oldStill = h.addStill(t - 8 * kDay, 1000);
    auto newStill = h.addStill(t - 6 * kDay, 1000);
    auto oldSegment = h.addSegment(t - 9 * kDay, 1000);
    auto newSegment = h.addSegment(t - 5 * kDay, 1000);
    auto report = h.service.performCleanup();
    EXPECT_EQ(report.retentionDeletedStills, 1);
    EXPECT_EQ(report.retentionDeletedChunks, 1);
    EXPECT_TRUE(h.gone(oldStill));
    EXPECT_TRUE(h.kept(newStill));
    EXPECT_TRUE(h.gone(oldSegment));
    EXPECT_TRUE(h.kept(newSegment));
}

// MARK: the storage cap

// Sizes in MB of the history from oldest to newest: 'v' a segment, 's' a still.
struct CapCase {
    const char* name;
    std::vector<std::pair<char, int64_t>> items;
};

// Tests are named by the case, not by its bytes.
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class StillCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(StillCap, DeletesStillsAndSegmentsTogetherOldestFirst) {
    Harness h;
    h.prefs.set(kRetentionPeriodKey, "forever");
    h.prefs.set(kStorageCapKey, 1);  // 1 GB
    const auto& items = GetParam().items;
    const int64_t start = nowSeconds() - 10 * kDay;
    std::vector<std::function<bool()>> keptAt, goneAt;
    std::vector<int64_t> sizes;
    int64_t total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const int64_t time = start + static_cast<int64_t>(i) * 600;
        const int64_t bytes = items[i].second * kMB;
        if (items[i].first == 'v') {
            auto c = h.addSegment(time, bytes);
            sizes.push_back(onDisk(h.storage.fullPath(c.filePath)));
            keptAt.push_back([&h, c] { return h.kept(c); });
            goneAt.push_back([&h, c] { return h.gone(c); });
        } else {
            auto c = h.addStill(time, bytes);
            sizes.push_back(onDisk(h.storage.fullPath(c.filePath)));
            keptAt.push_back([&h, c] { return h.kept(c); });
            goneAt.push_back([&h, c] { return h.gone(c); });
        }
        total += sizes.back();
    }
    // What must go: the oldest items until the rest fit under the cap, and
    // nothing more.
    size_t firstKept = 0;
    while (total > 1000 * kMB) total -= sizes[firstKept++];

    auto report = h.service.performCleanup();
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_LE(report.usageAfter, 1000 * kMB);
    for (size_t i = 0; i < items.size(); ++i) {
        if (i < firstKept) EXPECT_TRUE(goneAt[i]()) << "item " << i << " (" << items[i].first << ") should be gone";
        else EXPECT_TRUE(keptAt[i]()) << "item " << i << " (" << items[i].first << ") should be kept";
    }
    int64_t stills = 0, segments = 0;
    for (size_t i = 0; i < firstKept; ++i) (items[i].first == 's' ? stills : segments)++;
    EXPECT_EQ(report.capDeletedStills, stills);
    EXPECT_EQ(report.capDeletedChunks, segments);
}

std::vector<std::pair<char, int64_t>> series(std::initializer_list<std::pair<char, int64_t>> head, char kind,
                                             int64_t mb, int count) {
    std::vector<std::pair<char, int64_t>> out(head);
    for (int i = 0; i < count; ++i) out.push_back({kind, mb});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StillCap,
    ::testing::Values(
        CapCase{"interleaved", {{'v', 200}, {'s', 100}, {'v', 200}, {'s', 100}, {'v', 200}, {'s', 100},
                                {'v', 200}, {'s', 100}, {'v', 200}, {'s', 100}}},
        // Stills older than every segment go first; segments stay.
        CapCase{"stills first", {{'s', 150}, {'s', 150}, {'s', 150}, {'s', 150}, {'v', 300}, {'v', 300}}},
        // Newer stills that alone fill the cap: the old video goes, not all of it plus nothing else.
        CapCase{"video first", {{'v', 300}, {'v', 300}, {'v', 300}, {'s', 200}, {'s', 200}, {'s', 200}}},
        // More stills than one batch between two segments.
        CapCase{"many small stills", series({{'v', 400}}, 's', 1, 1200)},
        // Files that are stills with records are history the cap may delete,
        // not unknown files that make it give up.
        CapCase{"stills over the cap", {{'s', 600}, {'s', 600}, {'v', 100}}}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

}  // namespace kavio::test
