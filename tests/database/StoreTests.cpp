// FrameStore and VideoChunkStore against a real database file.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"

using namespace kavio;
using namespace kavio::test;

namespace {

// Reduces frames to their timestamps, so expectations can compare both order and membership as
// plain number lists.
std::vector<int64_t> timestamps(const std::vector<Frame>& frames) {
    std::vector<int64_t> out;
    for (const auto& f : frames) out.push_back(f.timestamp);
    return out;
}

// Each test gets its own database holding one chunk, from 1000 to 2000 on display 1. Frames need a
// stored chunk to point at; a missing chunk makes an insert fail, as InsertFailuresWriteNothing
// shows.
class StoreTest : public ::testing::Test {
protected:
    TestDatabase t;
    VideoChunk chunk = makeChunk(1000, 2000, 1);
    void SetUp() override { t.chunks->insert(chunk); }

    // Frames at the given seconds, inserted in the given order.
    std::vector<Frame> insertAt(std::vector<int64_t> seconds, const std::string& app = "Safari", int64_t display = 1) {
        std::vector<Frame> out;
        for (auto s : seconds) out.push_back(makeFrame(chunk.id, s, "frame " + std::to_string(s), app, display));
        // All frames go in through one insertBatch call. Each frame's text "frame N" gives the
        // full-text checks a shared word to count.
        t.frames->insertBatch(out);
        return out;
    }
};

}  // namespace

// Frames are inserted out of order, so any order in the results comes from the query. fetch(from,
// to) includes both ends and returns newest first: 1002..1004 gives 1004, 1003, 1002. A limit
// keeps the newest, so a limit of 2 over 1000..2000 gives 1005 and 1004.
TEST_F(StoreTest, TimeRangeQueriesHaveInclusiveAndExclusiveBoundsAsDocumented) {
    insertAt({1005, 1001, 1003, 1002, 1004});
    auto d = [](int64_t s) { return dateFromEpochSeconds(s); };
    EXPECT_EQ(timestamps(t.frames->fetch(d(1003), d(1003))), (std::vector<int64_t>{1003}));
    EXPECT_EQ(timestamps(t.frames->fetch(d(1002), d(1004))), (std::vector<int64_t>{1004, 1003, 1002}));
    EXPECT_EQ(timestamps(t.frames->fetch(d(1000), d(2000), 2)), (std::vector<int64_t>{1005, 1004}));
    // Fractions of a second are dropped before comparing.
    EXPECT_EQ(timestamps(t.frames->fetch(dateFromEpochSeconds(1003.9), dateFromEpochSeconds(1003.9))),
              (std::vector<int64_t>{1003}));
    // fetchBefore leaves out the date itself: before 1003 gives 1002 and 1001, newest first.
    // fetchOldest runs the other way, oldest first.
    EXPECT_EQ(timestamps(t.frames->fetchBefore(d(1003))), (std::vector<int64_t>{1002, 1001}));
    EXPECT_EQ(timestamps(t.frames->fetchBefore(d(1005), 1)), (std::vector<int64_t>{1004}));
    EXPECT_EQ(timestamps(t.frames->fetchOldest(2)), (std::vector<int64_t>{1001, 1002}));
    EXPECT_EQ(t.frames->fetchLatest()->timestamp, 1005);

    // Pages of the newest frames neither overlap nor leave gaps.
    auto p1 = t.frames->fetchRecent(2, 0), p2 = t.frames->fetchRecent(2, 2), p3 = t.frames->fetchRecent(2, 4);
    EXPECT_EQ(timestamps(p1), (std::vector<int64_t>{1005, 1004}));
    EXPECT_EQ(timestamps(p2), (std::vector<int64_t>{1003, 1002}));
    EXPECT_EQ(timestamps(p3), (std::vector<int64_t>{1001}));
}

// chunk2's frames are inserted with offsets 4000, 0, 2000 and come back as 0, 2000, 4000, ordered
// by offset. count(id) counts one chunk. count() counts all seven frames: three in chunk2 and four
// from insertAt.
TEST_F(StoreTest, LookupsByChunkAppAndDisplay) {
    auto chunk2 = makeChunk(3000, 3000, 2);
    t.chunks->insert(chunk2);
    std::vector<Frame> frames;
    for (int64_t offset : {4000, 0, 2000}) {
        // The timestamp follows the offset, so 4000 ms gives 3004; time order and offset order
        // agree.
        Frame f = makeFrame(chunk2.id, 3000 + offset / 1000, std::nullopt, "Mail", 2);
        f.timestampOffsetMs = offset;
        frames.push_back(f);
    }
    t.frames->insertBatch(frames);
    insertAt({1001, 1002}, "Safari");
    insertAt({1003}, "safari");
    insertAt({1004}, std::string());  // empty name is a name

    auto inChunk = t.frames->fetchForVideoChunk(chunk2.id);
    ASSERT_EQ(inChunk.size(), 3u);
    EXPECT_EQ(inChunk[0].timestampOffsetMs, 0);
    EXPECT_EQ(inChunk[2].timestampOffsetMs, 4000);
    EXPECT_EQ(t.frames->count(chunk2.id), 3);
    EXPECT_EQ(t.frames->count(), 7);

    // App names match exactly and are case-sensitive. The all-caps query finds nothing, and the
    // lower-case spelling's frame at 1003 is not returned for the capitalised name.
    EXPECT_EQ(timestamps(t.frames->fetchByAppName("Safari")), (std::vector<int64_t>{1002, 1001}));
    EXPECT_EQ(timestamps(t.frames->fetchByAppName("SAFARI")), (std::vector<int64_t>{}));
    EXPECT_EQ(t.frames->fetchByAppName("Safari", 1).size(), 1u);
    EXPECT_EQ(t.frames->fetchByDisplayId(2).size(), 3u);
    EXPECT_EQ(t.frames->fetchByDisplayId(2, 2).size(), 2u);

    // Frames without an application are left out; byte order puts upper case first.
    Frame nameless = makeFrame(chunk.id, 1010, std::nullopt, std::nullopt);
    t.frames->insert(nameless);
    // The names are distinct and sorted by bytes: the empty string first, then "Mail", then the
    // capitalised spelling before the lower-case one. The frame with no app name adds nothing.
    EXPECT_EQ(t.frames->fetchUniqueAppNames(), (std::vector<std::string>{"", "Mail", "Safari", "safari"}));
}

// Each bad batch must throw a SQLiteError marked as a constraint violation and leave the count at
// the one good frame, so a batch either goes in whole or not at all. The first batch reuses
// good[0]'s id; the second points one frame at a chunk that does not exist.
TEST_F(StoreTest, InsertFailuresWriteNothing) {
    auto good = insertAt({1001});
    // A duplicate id and a dangling chunk reference both fail the batch whole.
    std::vector<std::vector<Frame>> badBatches = {
        {makeFrame(chunk.id, 1002), good[0]},
        {makeFrame(chunk.id, 1003), makeFrame("NO-SUCH-CHUNK", 1004)},
    };
    for (const auto& batch : badBatches) {
        try {
            t.frames->insertBatch(batch);
            // Reaching this line means insertBatch returned normally, so the test records a
            // failure.
            ADD_FAILURE() << "batch was accepted";
        } catch (const SQLiteError& e) {
            EXPECT_TRUE(e.isConstraintViolation()) << e.what();
        }
        EXPECT_EQ(t.frames->count(), 1);
    }
    EXPECT_THROW(t.frames->insert(makeFrame("NO-SUCH-CHUNK", 1)), SQLiteError);

    // Chunks: duplicate id and duplicate path are refused.
    auto dupId = makeChunk(5000);
    dupId.id = chunk.id;
    EXPECT_THROW(t.chunks->insert(dupId), SQLiteError);
    auto dupPath = makeChunk(5000, std::nullopt, 1, chunk.filePath);
    EXPECT_THROW(t.chunks->insert(dupPath), SQLiteError);
    EXPECT_EQ(t.chunks->count(), 1);
}

// Each text change is followed by a full-text query. Setting text adds the frame to the index, and
// setting it back to nullopt removes it. An update for an id with no row does not throw.
TEST_F(StoreTest, UpdatesKeepTheFullTextIndexInStep) {
    auto frames = insertAt({1001, 1002});
    Frame f = frames[0];
    EXPECT_TRUE(ftsMatches(*t.manager, "\"invoice\"").empty());

    t.frames->updateExtractedText(f.id, std::string("quarterly invoice from ACME"));
    EXPECT_EQ(ftsMatches(*t.manager, "\"invoice\""), (std::vector<std::string>{f.id}));
    EXPECT_EQ(t.frames->fetch(f.id)->extractedText, "quarterly invoice from ACME");
    t.frames->updateExtractedText(f.id, std::nullopt);
    EXPECT_TRUE(ftsMatches(*t.manager, "\"invoice\"").empty());
    EXPECT_NO_THROW(t.frames->updateExtractedText("missing", std::string("x")));

    t.frames->updateActivityCategory(f.id, std::string("Development"));
    EXPECT_EQ(t.frames->fetch(f.id)->activityCategory, "Development");

    // A full update rewrites every column and re-indexes app, title and address.
    Frame changed = f;
    changed.appName = "Terminal";
    changed.windowTitle = "build log";
    changed.url = "https://ci.example.org/run/42";
    changed.isFrontmostWindow = true;
    changed.timestamp = 1500;
    // update replaces the whole row, timestamp included. The search then finds the frame by its
    // new app name, even though the query is lower case, and by its new title when limited to the
    // windowTitle column.
    t.frames->update(changed);
    EXPECT_EQ(t.frames->fetch(f.id), changed);
    EXPECT_EQ(ftsMatches(*t.manager, "\"terminal\""), (std::vector<std::string>{f.id}));
    EXPECT_EQ(ftsMatches(*t.manager, "windowTitle : \"build\""), (std::vector<std::string>{f.id}));

    // update differs from updateExtractedText here: an id with no row throws a DatabaseError of
    // kind notFound with the text "Record not found".
    Frame ghost = makeFrame(chunk.id, 1);
    try {
        t.frames->update(ghost);
        ADD_FAILURE() << "update of a missing frame succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::notFound);
        EXPECT_STREQ(e.what(), "Record not found");
    }
}

// Trace: all[0] is the newest frame, 1004. Deleting it returns true, and deleting it again returns
// false. deleteBefore(1002) removes only 1001, so it is strictly before. deleteByAppName then
// removes 1002 and 1003. That leaves no frames, while the chunk stays. deleteAll returns its count
// of 2 and leaves nothing indexed.
TEST_F(StoreTest, FrameDeletionsReportCountsAndLeaveChunks) {
    insertAt({1001, 1002, 1003});
    insertAt({1004}, "Mail");
    auto all = t.frames->fetchRecent(10, 0);
    EXPECT_TRUE(t.frames->deleteById(all[0].id));
    EXPECT_FALSE(t.frames->deleteById(all[0].id));
    EXPECT_EQ(t.frames->deleteBefore(dateFromEpochSeconds(int64_t{1002})), 1);
    EXPECT_EQ(t.frames->deleteByAppName("Safari"), 2);
    EXPECT_EQ(t.frames->count(), 0);
    EXPECT_EQ(t.chunks->count(), 1);
    insertAt({1005, 1006});
    EXPECT_EQ(t.frames->deleteAll(), 2);
    EXPECT_TRUE(ftsMatches(*t.manager, "\"frame\"").empty());
}

// Deleting the fixture chunk takes its two frames and their index entries with it but keeps the
// frame in the other chunk, so index matches drop from 3 to 1. Deleting the same chunk again
// returns false.
TEST_F(StoreTest, DeletingAChunkRemovesItsFramesAndTheirIndexEntriesAtomically) {
    auto other = makeChunk(5000, 5100, 2);
    t.chunks->insert(other);
    auto mine = insertAt({1001, 1002});
    t.frames->insert(makeFrame(other.id, 5001, "frame kept"));
    EXPECT_EQ(ftsMatches(*t.manager, "\"frame\"").size(), 3u);

    EXPECT_TRUE(t.chunks->deleteById(chunk.id));
    EXPECT_EQ(t.frames->count(chunk.id), 0);
    EXPECT_EQ(t.frames->count(), 1);
    EXPECT_EQ(ftsMatches(*t.manager, "\"frame\"").size(), 1u);
    EXPECT_FALSE(t.chunks->deleteById(chunk.id));

    // The index stays consistent with its content table.
    t.manager->write([](Database& d) { d.execute("INSERT INTO frames_fts(frames_fts) VALUES('integrity-check')"); });
}

// Three chunks: the fixture (1000..2000, display 1), an open one from 2500 on display 1, and later
// (1500..3000, display 2). fetchContaining includes both ends, so 2000 matches the fixture and
// later. The open chunk's end equals its start, so it contains only 2500, and 2501 matches only
// later.
TEST_F(StoreTest, ChunkQueriesOverlapContainmentAndLatest) {
    // chunk: 1000..2000 display 1 (from the fixture)
    auto writing = makeChunk(2500, std::nullopt, 1);  // still being written
    auto later = makeChunk(1500, 3000, 2);
    t.chunks->insert(writing);
    t.chunks->insert(later);
    auto ids = [](const std::vector<VideoChunk>& v) {
        std::vector<std::string> out;
        for (const auto& c : v) out.push_back(c.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    auto d = [](int64_t s) { return dateFromEpochSeconds(s); };
    EXPECT_EQ(ids(t.chunks->fetchContaining(d(1000))), sorted({chunk.id}));
    EXPECT_EQ(ids(t.chunks->fetchContaining(d(2000))), sorted({chunk.id, later.id}));
    EXPECT_EQ(ids(t.chunks->fetchContaining(d(2500))), sorted({writing.id, later.id}));
    EXPECT_EQ(ids(t.chunks->fetchContaining(d(2501))), sorted({later.id}));

    // Overlap, newest start first.
    auto overlapping = t.chunks->fetch(d(1900), d(2600));
    ASSERT_EQ(overlapping.size(), 3u);
    EXPECT_EQ(overlapping[0].id, writing.id);
    EXPECT_EQ(overlapping[1].id, later.id);
    EXPECT_EQ(overlapping[2].id, chunk.id);
    EXPECT_EQ(t.chunks->fetch(d(1900), d(2600), 1).size(), 1u);
    EXPECT_TRUE(t.chunks->fetch(d(3001), d(4000)).empty());

    // fetchLatest returns later, not the open chunk that started afterwards. fetchActiveChunk
    // finds the open chunk per display and returns nothing for a display without one.
    // fetchByFilePath needs the stored relative path exactly; an absolute prefix finds nothing.
    EXPECT_EQ(t.chunks->fetchLatest()->id, later.id);
    EXPECT_EQ(t.chunks->fetchActiveChunk(1)->id, writing.id);
    EXPECT_FALSE(t.chunks->fetchActiveChunk(9));
    EXPECT_EQ(t.chunks->fetchOldest(2)[0].id, chunk.id);
    EXPECT_EQ(t.chunks->fetchAll().size(), 3u);
    EXPECT_EQ(t.chunks->fetchByFilePath(later.filePath)->id, later.id);
    EXPECT_FALSE(t.chunks->fetchByFilePath("/abs/" + later.filePath));
}

// finalizeChunk cuts 2100.7 to 2100 and stores a size of 5,000,000,000 intact, which is beyond 32
// bits. For an unknown id it neither throws nor inserts a row. totalStorageUsed sums fileSize over
// the chunks.
TEST_F(StoreTest, FinalizeUpdateAndStorageTotals) {
    EXPECT_EQ(t.chunks->totalStorageUsed(), 0);
    t.chunks->finalizeChunk(chunk.id, dateFromEpochSeconds(2100.7), 5'000'000'000LL, 150);
    auto c = *t.chunks->fetch(chunk.id);
    EXPECT_EQ(c.endTimestamp, 2100);
    EXPECT_EQ(c.fileSize, 5'000'000'000LL);
    EXPECT_EQ(c.frameCount, 150);
    EXPECT_NO_THROW(t.chunks->finalizeChunk("missing", now(), 1, 1));
    EXPECT_EQ(t.chunks->count(), 1);

    t.chunks->insert(makeChunk(3000));  // being written: adds 0
    EXPECT_EQ(t.chunks->totalStorageUsed(), 5'000'000'000LL);

    c.displayId = 4;
    t.chunks->update(c);
    EXPECT_EQ(t.chunks->fetch(c.id)->displayId, 4);
    // Unlike finalizeChunk, update throws DatabaseError when the id has no row.
    EXPECT_THROW(t.chunks->update(makeChunk(9)), DatabaseError);
}

// deleteBefore removes chunks whose end is strictly before the date. a ends at 199, before 200, so
// it goes. The returned rows equal what was inserted, and a's frame and its index entry go with
// it. deleteAll then counts the fixture, b and c2, so it returns 3 and leaves no frames.
TEST_F(StoreTest, ChunkDeleteBeforeReturnsExactlyTheRemovedRows) {
    auto a = makeChunk(100, 199), b = makeChunk(150, 200), c2 = makeChunk(300, 400);
    for (auto* c : {&a, &b, &c2}) t.chunks->insert(*c);
    t.frames->insert(makeFrame(a.id, 150, "old words"));
    auto removed = t.chunks->deleteBefore(dateFromEpochSeconds(int64_t{200}));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], a);
    EXPECT_FALSE(t.chunks->fetch(a.id));
    EXPECT_TRUE(t.chunks->fetch(b.id)) << "endTimestamp equal to the date is kept";
    EXPECT_TRUE(ftsMatches(*t.manager, "\"old\"").empty());
    EXPECT_EQ(t.chunks->deleteAll(), 3);
    EXPECT_EQ(t.frames->count(), 0);
}
