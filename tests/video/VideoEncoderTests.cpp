/*
 * Drives VideoEncoder against real storage and the chunk table, reading results back with ffprobe
 * and FrameExtractor. startEncoding, or rotateChunk on an idle encoder, opens a segment: a row
 * with zero frames and a hidden temporary file. appendFrame adds pictures and returns each one's
 * offset in milliseconds. stopEncoding, rotateChunk or emergencyFinalize finish the segment, with
 * the row completed before the file takes its final name. The failure tests show what each fault
 * leaves behind, and show that storage.recoverIncompleteVideoChunks turns a leftover temporary
 * file into a finished segment. The last two suites pin the error texts and the bit-rate formula.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VideoTestSupport.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/database/DatabaseError.h"
#include "kavio/storage/StorageError.h"

namespace kavio::test {
namespace {

using VideoCodec = CaptureConfiguration::VideoCodec;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One recorded delegate notification, holding the values the encoder passed.
struct DelegateCall {
    std::string chunkId;
    fs::path file;
    int64_t size, frames;
    Date end;
};

// Keeps every finalization callback in call order, so tests can check how many segments were
// reported and with which file, size, frame count and end time.
class RecordingDelegate : public VideoEncoderDelegate {
public:
    void videoEncoderDidFinalizeChunk(VideoEncoder&, const std::string& chunkId, const fs::path& fileURL,
                                      int64_t fileSize, int64_t frameCount, Date endTimestamp) override {
        calls.push_back({chunkId, fileURL, fileSize, frameCount, endTimestamp});
    }
    std::vector<DelegateCall> calls;
};

class VideoEncoderTest : public VideoTest {
protected:
    // Builds an encoder for a w-by-h display from a CaptureConfiguration with only the codec and
    // chunk duration changed. The default display id 7 is the one pathForVideoChunk(start, 7) and
    // the expected log lines use.
    std::unique_ptr<VideoEncoder> makeEncoder(int w, int h, VideoCodec codec = VideoCodec::h264,
                                              double chunkDuration = 300, int64_t display = 7) {
        CaptureConfiguration o;
        o.videoCodec = codec;
        o.chunkDuration = chunkDuration;
        return std::make_unique<VideoEncoder>(w, h, display, o.encoderSettings(), storage, *db.chunks);
    }
    // Every regular file below the storage root. Any error, including a root that does not exist,
    // ends the walk with what was found so far.
    std::vector<fs::path> filesUnderRoot() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }
};

// Each TEST_P of this fixture runs once per codec listed in INSTANTIATE_TEST_SUITE_P.
class VideoEncoderCodecTest : public VideoEncoderTest, public ::testing::WithParamInterface<VideoCodec> {};

TEST_P(VideoEncoderCodecTest, FinishedSegmentIsAMovieThatMatchesItsRow) {
    const VideoCodec codec = GetParam();
    auto encoder = makeEncoder(320, 240, codec);
    auto delegate = std::make_shared<RecordingDelegate>();
    encoder->setDelegate(delegate);
    encoder->startEncoding();
    // startEncoding sets the current id and start time. The final file path is derived from that
    // start time and the display id.
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    const fs::path finalPath = storage.pathForVideoChunk(start, 7);
    const fs::path tempPath = StorageManager::tempPathForVideoChunk(finalPath);

    // While written: hidden temporary file, row with the start values.
    EXPECT_TRUE(fs::exists(tempPath));
    EXPECT_FALSE(fs::exists(finalPath));
    auto row = db.chunks->fetch(id);
    ASSERT_TRUE(row);
    // The row holds the final path relative to the root from the moment it is created, even though
    // the file still has its temporary name.
    EXPECT_EQ(row->filePath, storage.relativePath(finalPath));
    EXPECT_EQ(row->startTimestamp, epochSeconds(start));
    EXPECT_EQ(row->endTimestamp, row->startTimestamp);
    EXPECT_EQ(row->frameCount, 0);
    EXPECT_EQ(row->displayId, 7);

    // The first offset is the time since the segment started, not 0.
    const std::vector<int64_t> offsets = {300, 2300, 4310, 6000, 8500, 10001};
    for (size_t i = 0; i < offsets.size(); ++i) {
        auto picture = numberedPicture(320, 240, static_cast<int>(i));
        // Every offset lies after the segment start and after the previous one, so appendFrame
        // returns each one unchanged.
        EXPECT_EQ(encoder->appendFrame(*bufferOf(picture), start + std::chrono::milliseconds(offsets[i])), offsets[i]);
    }
    // Stopping finalizes the segment: the temporary file is renamed to finalPath and the encoder
    // is left without a current segment.
    encoder->stopEncoding();
    EXPECT_FALSE(encoder->currentChunkId());
    EXPECT_FALSE(fs::exists(tempPath));
    ASSERT_TRUE(fs::exists(finalPath));

    auto probe = ffprobe(finalPath);
    ASSERT_FALSE(probe.contains("error")) << probe.dump();
    EXPECT_THAT(probe["format"]["format_name"].get<std::string>(), HasSubstr("mov"));
    ASSERT_EQ(probe["streams"].size(), 1u);
    const auto& stream = probe["streams"][0];
    EXPECT_EQ(stream["codec_type"], "video");
    EXPECT_EQ(stream["codec_name"], codec == VideoCodec::hevc ? "hevc" : "h264");
    if (codec == VideoCodec::hevc) {
        EXPECT_EQ(stream["codec_tag_string"], "hvc1");
    }
    EXPECT_EQ(stream["width"], 320);
    EXPECT_EQ(stream["height"], 240);
    // Timescale 600, so one tick is 1/600 s.
    EXPECT_EQ(stream["time_base"], "1/600");
    EXPECT_EQ(stream["has_b_frames"], 0);
    EXPECT_EQ(stream["nb_read_packets"], std::to_string(offsets.size()));
    // The last picture at 10001 ms is 6000.6 ticks and is stored as 6000, so a fraction of a tick
    // is dropped.
    std::vector<int64_t> pts;
    for (const auto& p : probe["packets"]) pts.push_back(p["pts"].get<int64_t>());
    EXPECT_THAT(pts, ElementsAre(180, 1380, 2586, 3600, 5100, 6000));  // offset x 0.6, at timescale 600
    // No B frames, so packets come out in presentation order.
    EXPECT_THAT(pictureTypes(finalPath), Not(Contains("B")));

    row = db.chunks->fetch(id);
    ASSERT_TRUE(row);
    const auto size = static_cast<int64_t>(fs::file_size(finalPath));
    // The end is the last picture's time, not the time of the stop.
    const Date end = start + std::chrono::milliseconds(offsets.back());
    EXPECT_EQ(row->frameCount, 6);
    EXPECT_EQ(row->fileSize, size);
    EXPECT_EQ(row->endTimestamp, epochSeconds(end));

    // One callback for the one segment, carrying the final path and the same size and count as the
    // row.
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0].chunkId, id);
    EXPECT_EQ(delegate->calls[0].file, finalPath);
    EXPECT_EQ(delegate->calls[0].size, size);
    EXPECT_EQ(delegate->calls[0].frames, 6);
    EXPECT_EQ(delegate->calls[0].end, end);

    // The exact log sequence. The KB figure is the byte size divided by 1024 in integer
    // arithmetic.
    EXPECT_THAT(printed(), ElementsAre("[VideoEncoder] Started new segment " + id + " -> " + finalPath.filename().string(),
                                       "[VideoEncoder] Started encoding for display 7 (320x240)",
                                       "[VideoEncoder] First frame written to segment " + id,
                                       "[VideoEncoder] Finalized segment " + id + ": 6 frames, " +
                                           std::to_string(size / 1024) + " KB",
                                       "[VideoEncoder] Stopped encoding for display 7"));
}

TEST_P(VideoEncoderCodecTest, KeyFramesComeAtLeastEvery150Frames) {
    auto encoder = makeEncoder(64, 48, GetParam());
    encoder->startEncoding();
    const Date start = *encoder->currentChunkStartTime();
    SyntheticScreen screen(64, 48, 3);
    PixelBuffer buffer(64, 48);
    // 320 pictures, each scrolled by one line so it differs from the last, placed 100 ms apart.
    for (int i = 0; i < 320; ++i) {
        screen.scrollLines(1);
        screen.render(buffer);
        encoder->appendFrame(buffer, start + std::chrono::milliseconds(100 * i));
    }
    encoder->stopEncoding();
    auto probe = ffprobe(storage.pathForVideoChunk(start, 7));
    std::vector<int> keys;
    int index = 0;
    for (const auto& p : probe["packets"]) {
        if (p["flags"].get<std::string>().find('K') != std::string::npos) keys.push_back(index);
        ++index;
    }
    ASSERT_EQ(index, 320);
    ASSERT_THAT(keys, Not(IsEmpty()));
    EXPECT_EQ(keys.front(), 0);
    // The packet count is added as a sentinel, so the run after the last key frame is bounded too.
    // With keys at 0, 150 and 300, the gaps are 150, 150 and 20.
    keys.push_back(index);
    for (size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 150) << "between packets " << keys[k - 1] << " and " << keys[k];
}

// Test names are built from toString of the codec.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderCodecTest, ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST_F(VideoEncoderTest, TimesBeforeTheStartOrNotAfterThePreviousFrameTakeTheNextFreeInstant) {
    auto encoder = makeEncoder(160, 120);
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    // Returned offsets are whole ticks rounded up to milliseconds. Tick 1 is 1.67 ms and comes
    // back as 2. Tick 601 is 1001.67 ms, returned as 1002. Tick 602 is 1003.33 ms, returned as
    // 1004.
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {-500, 0},    // before the segment start (a rotation between capture and append)
        {-100, 2},    // still before: the next tick, 1/600 s later
        {1000, 1000}, // a regular time
        {1000, 1002}, // the same time again
        {1001, 1004}, // between the two ticks already used
    };
    std::vector<Image> pictures;
    for (size_t i = 0; i < cases.size(); ++i) {
        pictures.push_back(numberedPicture(160, 120, static_cast<int>(i)));
        EXPECT_EQ(encoder->appendFrame(*bufferOf(pictures.back()), start + std::chrono::milliseconds(cases[i].first)),
                  cases[i].second)
            << "case " << i;
    }
    encoder->stopEncoding();

    const fs::path file = storage.pathForVideoChunk(start, 7);
    auto probe = ffprobe(file);
    ASSERT_FALSE(probe.contains("error")) << probe.dump();
    std::vector<int64_t> pts;
    for (const auto& p : probe["packets"]) pts.push_back(p["pts"].get<int64_t>());
    // The two early times take ticks 0 and 1, and 1000 ms is tick 600. The next two take 601 and
    // 602, because neither time was after the previous tick.
    EXPECT_THAT(pts, ElementsAre(0, 1, 600, 601, 602));
    EXPECT_EQ(db.chunks->fetch(id)->frameCount, 5);

    // Each returned offset reads back its own picture.
    FrameExtractor extractor(*db.chunks, storage);
    for (size_t i = 0; i < cases.size(); ++i) {
        // The row is built from the returned offset, so reading at that offset must land on the
        // tick that holds this picture.
        auto image = extractor.fullResolution(frameRow(id, cases[i].second, 160, 120));
        ASSERT_TRUE(image) << "case " << i;
        EXPECT_EQ(closestPicture(*image, pictures), i);
    }
}

// Appends from two capture tasks while a rotation task keeps rotating: every
// picture lands whole in exactly one segment and every segment's row counts
// what its file holds.
TEST_F(VideoEncoderTest, AppendsAndRotationsFromSeveralThreadsNeverInterleave) {
    auto encoder = makeEncoder(96, 64);
    encoder->startEncoding();
    // appended counts successful appends across both appenders, rotations counts completed
    // rotations, and done stops the rotator once both appenders have joined.
    std::atomic<int> appended{0};
    std::atomic<bool> done{false};
    std::atomic<int> rotations{0};
    auto appender = [&](int seed) {
        SyntheticScreen screen(96, 64, static_cast<uint32_t>(seed));
        PixelBuffer buffer(96, 64);
        // At least 40 pictures each, and on until some rotations came in
        // between, however slowly the rotator gets its turns.
        for (int i = 0; (i < 40 || rotations < 3) && i < 4000; ++i) {
            screen.typeCharacters(3);
            screen.render(buffer);
            try {
                // Each append uses the current time, so timestamps from the two threads arrive in
                // whatever order the threads run.
                encoder->appendFrame(buffer, now());
                ++appended;
            } catch (const VideoEncoderError& e) {
                ADD_FAILURE() << e.what();
            }
        }
    };
    // Rotates every 15 ms until the appenders finish. It also reads the current id in between, so
    // that call races with the appends as well.
    std::thread rotator([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            encoder->rotateChunk();
            ++rotations;
            (void)encoder->currentChunkId();
        }
    });
    std::thread a(appender, 1), b(appender, 2);
    a.join();
    b.join();
    done = true;
    rotator.join();
    encoder->stopEncoding();

    int64_t counted = 0;
    auto chunks = db.chunks->fetchAll();
    // More than one row shows the rotations took effect while pictures were flowing.
    EXPECT_GT(chunks.size(), 1u);
    for (const auto& c : chunks) {
        auto probe = ffprobe(storage.fullPath(c.filePath));
        ASSERT_FALSE(probe.contains("error")) << c.filePath << ": " << probe.dump();
        // ffprobe leaves the count out for a segment rotated before its first picture.
        EXPECT_EQ(probe["streams"][0].value("nb_read_packets", std::string("0")), std::to_string(c.frameCount))
            << c.filePath;
        // Each row's count must equal the packets in its file, and the counts together must equal
        // appended, so no picture was lost or counted twice.
        counted += c.frameCount;
    }
    EXPECT_EQ(counted, appended.load());
    // Each appender loops at least 40 times, so at least 80 appends succeed unless one failed.
    EXPECT_GE(appended.load(), 80);
}

// Without startEncoding there is no segment: the append throws noActiveChunk and logs one line.
TEST_F(VideoEncoderTest, AppendWithoutSegmentFails) {
    auto encoder = makeEncoder(160, 120);
    PixelBuffer buffer(160, 120);
    try {
        encoder->appendFrame(buffer, now());
        FAIL() << "appended without a segment";
    } catch (const VideoEncoderError& e) {
        EXPECT_EQ(e.kind(), VideoEncoderError::Kind::noActiveChunk);
        EXPECT_STREQ(e.what(), "No active video segment");
    }
    EXPECT_THAT(printed(), ElementsAre("[VideoEncoder] No active segment when trying to append frame"));
}

// Stopping without a segment only logs the stop for display 3 and creates no row.
TEST_F(VideoEncoderTest, StopOnAnIdleEncoderOnlySaysSo) {
    auto encoder = makeEncoder(160, 120, VideoCodec::h264, 300, 3);
    encoder->stopEncoding();
    EXPECT_THAT(printed(), ElementsAre("[VideoEncoder] Stopped encoding for display 3"));
    EXPECT_EQ(db.chunks->count(), 0);
}

TEST_F(VideoEncoderTest, ASegmentThatTookNoPictureLeavesNothingBehind) {
    // Paused or stopped before the first picture: no empty file, no empty row.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto encoder = makeEncoder(160, 120);
    encoder->setDelegate(delegate);
    encoder->startEncoding();
    // startEncoding already inserts the row.
    ASSERT_EQ(db.chunks->count(), 1);
    encoder->stopEncoding();
    // Stopping with zero pictures deletes the row and the file and does not notify the delegate.
    EXPECT_EQ(db.chunks->count(), 0);
    EXPECT_TRUE(filesUnderRoot().empty());
    EXPECT_TRUE(delegate->calls.empty());
}

// A second start throws invalidState and leaves the first segment and its row as they were.
TEST_F(VideoEncoderTest, StartingTwiceIsRefused) {
    auto encoder = makeEncoder(160, 120);
    encoder->startEncoding();
    auto first = encoder->currentChunkId();
    try {
        encoder->startEncoding();
        FAIL() << "started twice";
    } catch (const VideoEncoderError& e) {
        EXPECT_EQ(e.kind(), VideoEncoderError::Kind::invalidState);
        EXPECT_STREQ(e.what(), "Invalid encoder state: Encoding already started");
    }
    EXPECT_EQ(encoder->currentChunkId(), first);
    EXPECT_EQ(db.chunks->count(), 1);
}

TEST_F(VideoEncoderTest, RotationFinalizesTheSegmentAndStartsAnother) {
    auto idle = makeEncoder(160, 120, VideoCodec::h264, 0);
    // An encoder without a segment never asks to rotate, even with a duration of 0.
    EXPECT_FALSE(idle->shouldRotateChunk());
    // Rotating an idle encoder just starts a segment.
    idle->rotateChunk();
    EXPECT_TRUE(idle->currentChunkId());
    EXPECT_TRUE(idle->shouldRotateChunk());  // duration 0: due at once
    EXPECT_THAT(printed(), Contains("[VideoEncoder] Rotated to new segment for display 7"));
    idle->stopEncoding();

    auto encoder = makeEncoder(160, 120, VideoCodec::h264, 300);
    encoder->startEncoding();
    EXPECT_FALSE(encoder->shouldRotateChunk());
    const std::string first = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    PixelBuffer buffer(160, 120);
    // Two pictures, 10 and 20 ms into the first segment.
    encoder->appendFrame(buffer, start + std::chrono::milliseconds(10));
    encoder->appendFrame(buffer, start + std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a distinct start time for the file name
    encoder->rotateChunk();
    const std::string second = *encoder->currentChunkId();
    EXPECT_NE(first, second);
    // The old segment is finished under its final name with its two frames. The new one already
    // has a row with zero frames.
    auto old = db.chunks->fetch(first);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->frameCount, 2);
    EXPECT_TRUE(storage.captureExists(old->filePath));
    auto fresh = db.chunks->fetch(second);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->frameCount, 0);
    EXPECT_FALSE(storage.captureExists(fresh->filePath));  // still under its temporary name
    encoder->appendFrame(buffer, now());
    encoder->stopEncoding();
    auto finished = db.chunks->fetch(second);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(storage.captureExists(finished->filePath));
}

TEST_F(VideoEncoderTest, APictureOfAnotherSizeIsRefusedAndTheSegmentGoesOn) {
    auto encoder = makeEncoder(320, 240);
    encoder->startEncoding();
    const Date start = *encoder->currentChunkStartTime();
    PixelBuffer wrong(100, 100);
    try {
        encoder->appendFrame(wrong, start + std::chrono::seconds(1));
        FAIL() << "appended a picture of another size";
    } catch (const VideoEncoderError& e) {
        EXPECT_EQ(e.kind(), VideoEncoderError::Kind::encodingFailed);
        EXPECT_STREQ(e.what(), "Encoding failed: Failed to append pixel buffer");
    }
    // The failure is logged with the rejected size and with the time since the segment start in
    // seconds to one decimal, 1.0s here.
    EXPECT_THAT(printed(), Contains("[VideoEncoder] Failed to append pixel buffer (100x100) at time 1.0s"));
    PixelBuffer right(320, 240);
    // The next picture of the right size is accepted at offset 2000. Only it is counted, so the
    // row ends with one frame.
    EXPECT_EQ(encoder->appendFrame(right, start + std::chrono::seconds(2)), 2000);
    encoder->stopEncoding();
    EXPECT_EQ(db.chunks->fetchAll().front().frameCount, 1);
}

TEST_F(VideoEncoderTest, ASegmentWhoseRowCannotBeWrittenIsAbandoned) {
    auto encoder = makeEncoder(160, 120);
    // With the database closed, the row insert in startEncoding fails.
    db.manager->close();
    // The start throws the database error, leaves no current segment and no file under the root. A
    // later append then fails.
    EXPECT_THROW(encoder->startEncoding(), DatabaseError);
    EXPECT_FALSE(encoder->currentChunkId());
    EXPECT_THAT(filesUnderRoot(), IsEmpty());
    PixelBuffer buffer(160, 120);
    EXPECT_THROW(encoder->appendFrame(buffer, now()), VideoEncoderError);
}

TEST_F(VideoEncoderTest, AStorageRootThatCannotBeMadeFailsTheStart) {
    // A regular file at the root path makes directory creation fail, so the start throws before
    // any row is written.
    writeFile(root, "a file where the storage root should be");
    auto encoder = makeEncoder(160, 120);
    try {
        encoder->startEncoding();
        FAIL() << "started without a directory";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Kind::directoryCreationFailed);
    }
    EXPECT_FALSE(encoder->currentChunkId());
    EXPECT_EQ(db.chunks->count(), 0);
}

TEST_F(VideoEncoderTest, EmergencyFinalizeCompletesTheRowAndMovesTheFile) {
    auto encoder = makeEncoder(160, 120);
    auto delegate = std::make_shared<RecordingDelegate>();
    encoder->setDelegate(delegate);
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    PixelBuffer buffer(160, 120);
    // Pictures at 0, 1 and 2 seconds, so the row's end becomes start + 2 s.
    for (int i = 0; i < 3; ++i) encoder->appendFrame(buffer, start + std::chrono::seconds(i));
    clearPrinted();

    // Emergency finalize writes out the file, renames it and completes the row, but does not call
    // the delegate.
    encoder->emergencyFinalize();
    EXPECT_THAT(printed(), ElementsAre("[VideoEncoder] Emergency finalize for display 7"));
    EXPECT_FALSE(encoder->currentChunkId());
    const fs::path file = storage.pathForVideoChunk(start, 7);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(StorageManager::tempPathForVideoChunk(file)));
    EXPECT_EQ(ffprobe(file)["streams"][0]["nb_read_packets"], "3");
    auto row = db.chunks->fetch(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frameCount, 3);
    EXPECT_EQ(row->fileSize, static_cast<int64_t>(fs::file_size(file)));
    EXPECT_EQ(row->endTimestamp, epochSeconds(start + std::chrono::seconds(2)));
    EXPECT_THAT(delegate->calls, IsEmpty());

    clearPrinted();
    // A second call finds no segment and logs nothing, and appends fail afterwards.
    encoder->emergencyFinalize();  // nothing left to do
    EXPECT_THAT(printed(), IsEmpty());
    EXPECT_THROW(encoder->appendFrame(buffer, now()), VideoEncoderError);
}

// The kernel's word that a thread sleeps (state S): blocked on a lock here.
bool threadSleeps(pid_t tid) {
    std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The state letter follows the last ") ", because the thread name inside the parentheses may
    // itself contain spaces or parentheses. Text without that marker counts as not sleeping.
    auto close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Waits until no one holds the file's lock any more; false at the deadline.
bool waitUntilUnlocked(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opens the file anew each round. A file that cannot be opened counts as gone, and the
        // wait ends with false.
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // A non-blocking exclusive flock succeeds only when no other open description holds a
        // lock. Closing the descriptor releases the lock just taken.
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        std::this_thread::yield();
    }
    return false;
}

// A segment emergency finalization cannot finish in time, or at all, keeps
// its temporary name: nobody moves a file still being written, and crash
// repair finishes it once its writer let go.
TEST_F(VideoEncoderTest, EmergencyFinalizeLeavesAFileItCannotFinishToCrashRepair) {
    // Its undo runs after emergencyFinalize and removes what obstruct set up.
    struct Obstacle {
        std::function<void()> undo;
    };
    struct Case {
        const char* what;
        // Puts the obstacle in place; returns how to take it away.
        std::function<Obstacle(VideoEncoder&, PixelBuffer&, Date start, const fs::path& temp)> obstruct;
        // How many frames crash repair is expected to find in the file.
        int64_t framesKept;
    };
    // Declared outside the cases, so the thread started in the first case outlives obstruct and
    // can be joined by its undo.
    std::thread appender;
    const std::vector<Case> cases = {
        {"an append still writing",
         [&](VideoEncoder& encoder, PixelBuffer& buffer, Date start, const fs::path&) {
             // The append waits for the picture while it holds the file (a
             // new picture: the one it took already would not be read again).
             buffer.mutableRow(0)[0] ^= 0xff;
             // Holding the buffer's write lock makes appendFrame on the other thread block while
             // it waits for the picture.
             buffer.lockForWriting();
             std::atomic<pid_t> tid{0};
             appender = std::thread([&encoder, &buffer, &tid, start] {
                 // Publishes the thread id, so the test can watch the thread's state in /proc
                 // until it blocks.
                 tid = ::gettid();
                 encoder.appendFrame(buffer, start + std::chrono::seconds(3));
             });
             while (tid == 0) std::this_thread::yield();
             while (!threadSleeps(tid)) std::this_thread::yield();
             // Undo releases the buffer, lets the blocked append finish and joins the thread. That
             // is why three frames are kept: the two earlier ones and this one.
             return Obstacle{[&] {
                 buffer.unlockForWriting();
                 appender.join();
             }};
         },
         3},
        {"a file that cannot grow",
         [](VideoEncoder&, PixelBuffer&, Date, const fs::path& temp) {
             // The second obstacle stops the temporary file from growing past its current size.
             struct rlimit old {};
             ::getrlimit(RLIMIT_FSIZE, &old);
             // Ignoring SIGXFSZ makes an oversize write fail with an error instead of ending the
             // process.
             auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit limited = old;
             // The soft limit is set to the temporary file's current size, so any further write
             // fails and only the two frames already written can be kept.
             limited.rlim_cur = fs::file_size(temp);
             ::setrlimit(RLIMIT_FSIZE, &limited);
             // Undo restores the old limit and the old handler.
             return Obstacle{[old, oldHandler] {
                 ::setrlimit(RLIMIT_FSIZE, &old);
                 std::signal(SIGXFSZ, oldHandler);
             }};
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto encoder = makeEncoder(160, 120);
        encoder->startEncoding();
        const std::string id = *encoder->currentChunkId();
        const Date start = *encoder->currentChunkStartTime();
        const fs::path file = storage.pathForVideoChunk(start, 7);
        const fs::path temp = StorageManager::tempPathForVideoChunk(file);
        PixelBuffer buffer(160, 120);
        // Two pictures, at 1 and 2 seconds, go in before the obstacle.
        for (int i = 1; i <= 2; ++i) encoder->appendFrame(buffer, start + std::chrono::seconds(i));

        Obstacle obstacle = c.obstruct(*encoder, buffer, start, temp);
        encoder->emergencyFinalize();
        // Both facts are taken before undo, because letting the blocked append finish could change
        // them.
        const bool moved = fs::exists(file), kept = fs::exists(temp);
        obstacle.undo();

        EXPECT_FALSE(moved);
        EXPECT_TRUE(kept);
        EXPECT_FALSE(encoder->currentChunkId());
        // Recovery runs only once the writer has released the file's lock. A vanished file or a
        // lock that stays fails the case and moves on to the next.
        if (!waitUntilUnlocked(temp)) {
            ADD_FAILURE() << "the temporary file is gone or stays locked";
            continue;
        }
        // Recovery finishes exactly this one segment: it renames the file and sets the row's count
        // and size from the file's contents.
        auto result = storage.recoverIncompleteVideoChunks();
        EXPECT_EQ(result.recoveredCount, 1);
        EXPECT_EQ(result.failedCount, 0);
        auto row = db.chunks->fetch(id);
        if (!row || !fs::exists(file)) {
            ADD_FAILURE() << "segment lost";
            continue;
        }
        EXPECT_EQ(row->frameCount, c.framesKept);
        EXPECT_EQ(row->fileSize, static_cast<int64_t>(fs::file_size(file)));
        EXPECT_EQ(ffprobe(file)["streams"][0]["nb_read_packets"], std::to_string(c.framesKept));
    }
}

// Finalizing completes the row before the file gets its final name, so a
// failure in between leaves a temporary file that crash repair finishes,
// never a final file behind a row that says it is empty.
TEST_F(VideoEncoderTest, ASegmentWhoseRowCannotBeCompletedKeepsItsTemporaryName) {
    auto encoder = makeEncoder(160, 120);
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    PixelBuffer buffer(160, 120);
    for (int i = 1; i <= 3; ++i) encoder->appendFrame(buffer, start + std::chrono::seconds(i));
    const fs::path file = storage.pathForVideoChunk(start, 7);
    const fs::path temp = StorageManager::tempPathForVideoChunk(file);

    // With the database closed, completing the row in stopEncoding fails.
    db.manager->close();
    // The row is completed before the rename, so the failed update leaves the file under its
    // temporary name.
    EXPECT_THROW(encoder->stopEncoding(), DatabaseError);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(temp));

    // After reopening, recovery fills the row from the temporary file: 3 frames, the file's size,
    // and an end at the last picture, start + 3 s.
    db.manager->open();
    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 1);
    auto row = db.chunks->fetch(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frameCount, 3);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(row->fileSize, static_cast<int64_t>(fs::file_size(file)));
    EXPECT_EQ(row->endTimestamp, epochSeconds(start + std::chrono::seconds(3)));
}

// Another writer's segment of the same display started in the same
// millisecond: its file, being written or already finished, keeps its
// bytes, and the new segment takes a name of its own.
TEST_F(VideoEncoderTest, ASegmentStartedInTheSameMillisecondAsAnotherKeepsItsOwnFile) {
    // The other writer's files for every millisecond of the next five seconds.
    const Date from = now();
    // 5000 milliseconds with two files each gives 10000 planted files: every finished name and its
    // temporary name.
    std::vector<fs::path> planted;
    for (int ms = 0; ms < 5000; ++ms) {
        const fs::path finished = storage.pathForVideoChunk(from + std::chrono::milliseconds(ms), 7);
        // The directory for each planted path is made before the file is written into it.
        storage.ensureVideoChunkDirectoryExists(finished);
        for (const auto& p : {finished, StorageManager::tempPathForVideoChunk(finished)}) {
            writeFile(p, "other writer");
            planted.push_back(p);
        }
    }
    auto encoder = makeEncoder(160, 120);
    encoder->startEncoding();
    const Date start = *encoder->currentChunkStartTime();
    // The encoder's start must fall inside the planted window, or no name collision happened.
    ASSERT_LT(start - from, std::chrono::milliseconds(5000)) << "started after the planted files";
    const std::string id = *encoder->currentChunkId();
    PixelBuffer buffer(160, 120);
    for (int i = 0; i < 3; ++i) encoder->appendFrame(buffer, start + std::chrono::seconds(i));
    encoder->stopEncoding();

    std::vector<std::string> damaged;
    for (const auto& p : planted)
        if (!fs::exists(p) || readFile(p) != "other writer") damaged.push_back(p.filename().string());
    EXPECT_THAT(damaged, IsEmpty());
    auto row = db.chunks->fetch(id);
    ASSERT_TRUE(row);
    const fs::path file = storage.fullPath(row->filePath);
    // The plain name and its temporary name are both taken for the start millisecond. The
    // segment's file is therefore named from the epoch milliseconds, display 7 and a trailing 2.
    EXPECT_EQ(file.filename().string(), std::to_string(epochMilliseconds(start)) + "-7-2.mov");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(ffprobe(file)["streams"][0]["nb_read_packets"], "3");
    EXPECT_EQ(row->frameCount, 3);
    EXPECT_EQ(row->fileSize, static_cast<int64_t>(fs::file_size(file)));
}

// The encoder holds its delegate weakly: one the owner let go is neither kept
// alive nor called, and the segment is finished all the same.
TEST_F(VideoEncoderTest, ADelegateThatIsGoneIsNotCalled) {
    // Records ids into a vector it shares with the test, so any call would still be visible after
    // the delegate itself is destroyed.
    struct Witness : VideoEncoderDelegate {
        std::shared_ptr<std::vector<std::string>> calls;
        void videoEncoderDidFinalizeChunk(VideoEncoder&, const std::string& chunkId, const fs::path&, int64_t, int64_t,
                                          Date) override {
            calls->push_back(chunkId);
        }
    };
    auto calls = std::make_shared<std::vector<std::string>>();
    auto encoder = makeEncoder(160, 120);
    std::weak_ptr<Witness> watched;
    {
        auto delegate = std::make_shared<Witness>();
        delegate->calls = calls;
        watched = delegate;
        encoder->setDelegate(delegate);
    }
    EXPECT_TRUE(watched.expired()) << "the encoder keeps its delegate alive";
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    PixelBuffer buffer(160, 120);
    encoder->appendFrame(buffer, *encoder->currentChunkStartTime());
    encoder->stopEncoding();
    // The finished segment caused no call, yet its row still shows the one frame.
    EXPECT_THAT(*calls, IsEmpty());
    auto row = db.chunks->fetch(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frameCount, 1);
}

TEST_F(VideoEncoderTest, OddDisplaySizesReadBackAtTheirOwnSize) {
    // 321x241, both sides odd.
    auto encoder = makeEncoder(321, 241);
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    SyntheticScreen screen(321, 241, 9);
    Image picture = screen.image();
    int64_t offset = encoder->appendFrame(*bufferOf(picture), start + std::chrono::milliseconds(40));
    encoder->stopEncoding();

    FrameExtractor extractor(*db.chunks, storage);
    auto image = extractor.fullResolution(frameRow(id, offset, 321, 241));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 321);
    EXPECT_EQ(image->height, 241);
    // The decoded picture has the display's own size and matches the source at 35 dB PSNR or
    // better.
    EXPECT_GE(psnr(*image, picture), 35.0);
}

// A display that sent nothing new hands the encoder the same picture every
// cycle: it is taken without being converted again and coded as the
// previous picture held on. Every such frame reads back as that picture, a
// picture written into the same buffer reads back as itself, and a key
// frame falling on a repeat is as sharp as the original.
TEST_P(VideoEncoderCodecTest, TheSamePictureAgainReadsBackAsItselfAndItsKeyFramesStaySharp) {
    auto encoder = makeEncoder(320, 240, GetParam());
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();
    SyntheticScreen screen(320, 240, 5);
    const Image first = screen.image();
    PixelBuffer buffer(320, 240);
    screen.render(buffer);
    std::vector<int64_t> offsets;
    int frame = 0;
    // Each append moves 500 ms on and records the returned offset for reading back.
    auto append = [&] { offsets.push_back(encoder->appendFrame(buffer, start + std::chrono::milliseconds(500 * ++frame))); };
    // Past the key-frame interval, so one key frame falls on a repeat.
    for (int i = 0; i < VideoEncoder::keyFrameInterval + 5; ++i) append();
    screen.typeCharacters(40);
    const Image second = screen.image();
    // Changed pixels in the same buffer must be taken as a new picture, not as a repeat.
    screen.render(buffer);  // the same buffer, another picture
    append();
    append();
    encoder->stopEncoding();

    FrameExtractor extractor(*db.chunks, storage);
    auto at = [&](size_t i) {
        auto image = extractor.fullResolution(frameRow(id, offsets[i], 320, 240));
        EXPECT_TRUE(image) << i;
        return image ? *image : Image{};
    };
    // Index keyFrameInterval is where a key frame is expected to fall among the repeats.
    const size_t key = VideoEncoder::keyFrameInterval;
    // Sampled repeats, including those just before, on and four after that key frame. Each must be
    // at least 35 dB from the first picture and closer to it than to the second.
    for (size_t i : {size_t{0}, size_t{1}, size_t{30}, key - 1, key, key + 4}) {
        SCOPED_TRACE(i);
        EXPECT_GE(psnr(at(i), first), 35.0);
        EXPECT_GT(psnr(at(i), first), psnr(at(i), second));
    }
    // The last two appends come after the buffer changed and must show the second picture.
    for (size_t i : {offsets.size() - 2, offsets.size() - 1}) {
        SCOPED_TRACE(i);
        EXPECT_GE(psnr(at(i), second), 35.0) << "the picture written into the buffer, not the one before";
        EXPECT_GT(psnr(at(i), second), psnr(at(i), first));
    }
    const auto packets = ffprobe(storage.pathForVideoChunk(start, 7))["packets"];
    ASSERT_EQ(packets.size(), offsets.size());
    // The packet at index keyFrameInterval carries the key flag. The loop above already checked
    // that it reads back as sharp as the first picture.
    EXPECT_NE(packets[key]["flags"].get<std::string>().find('K'), std::string::npos) << "a key frame fell on a repeat";
}

// The file system refuses to let the file grow (as a full disk does): the
// append that cannot be written fails, finalizing fails, and crash repair
// keeps what was written.
TEST_F(VideoEncoderTest, AFileThatCannotGrowFailsAppendsAndRepairKeepsWhatWasWritten) {
    auto encoder = makeEncoder(320, 240);
    encoder->startEncoding();
    const std::string id = *encoder->currentChunkId();
    const Date start = *encoder->currentChunkStartTime();

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored, so going over the limit makes writes fail with EFBIG rather than ending
    // the process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // A 300 KB soft limit on file size for this process.
    limited.rlim_cur = 300 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    // Noise does not compress: every picture adds tens of kilobytes.
    std::mt19937 rng(5);
    PixelBuffer buffer(320, 240);
    int written = 0;
    std::optional<VideoEncoderError> failure;
    // Stops at the first failure. 40 pictures of random bytes are expected to pass 300 KB, and the
    // assertion below checks that they did.
    for (int i = 0; i < 40 && !failure; ++i) {
        // The buffer is filled under its write lock.
        buffer.lockForWriting();
        for (size_t k = 0; k < buffer.byteCount(); ++k) buffer.mutableBaseAddress()[k] = static_cast<uint8_t>(rng());
        buffer.unlockForWriting();
        try {
            encoder->appendFrame(buffer, start + std::chrono::seconds(i));
            ++written;
        } catch (const VideoEncoderError& e) {
            failure = e;
        }
    }
    ASSERT_TRUE(failure) << "the file never reached the size limit";
    EXPECT_EQ(failure->kind(), VideoEncoderError::Kind::encodingFailed);
    // The writer's error carries the system message for EFBIG.
    EXPECT_THAT(failure->what(), HasSubstr("Encoding failed: Writer failed: "));
    EXPECT_THAT(failure->what(), HasSubstr(std::strerror(EFBIG)));
    // The writer stays failed.
    try {
        // Appends after the failure keep throwing the writer failure.
        encoder->appendFrame(buffer, start + std::chrono::seconds(60));
        FAIL() << "appended to a failed writer";
    } catch (const VideoEncoderError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Encoding failed: Writer failed: "));
    }
    try {
        // Finalizing a failed writer throws finalizationFailed.
        encoder->stopEncoding();
        FAIL() << "finalized a failed writer";
    } catch (const VideoEncoderError& e) {
        EXPECT_EQ(e.kind(), VideoEncoderError::Kind::finalizationFailed);
    }
    // The limit and the signal handler are restored before recovery, which has to write the file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    const fs::path file = storage.pathForVideoChunk(start, 7);
    EXPECT_TRUE(fs::exists(StorageManager::tempPathForVideoChunk(file)));
    // The row was never completed, so it still shows zero frames.
    EXPECT_EQ(db.chunks->fetch(id)->frameCount, 0);
    ASSERT_GT(written, 0);

    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 1);
    EXPECT_EQ(result.failedCount, 0);
    ASSERT_TRUE(fs::exists(file));
    // Recovery counts exactly as many frames as appends succeeded before the failure.
    EXPECT_EQ(db.chunks->fetch(id)->frameCount, written);
    EXPECT_EQ(ffprobe(file)["streams"][0]["nb_read_packets"], std::to_string(written));
}

// Each factory yields a fixed prefix followed by its argument. The status number is printed as
// given.
TEST(VideoEncoderErrorTest, DescriptionsAreFixed) {
    struct Case {
        VideoEncoderError error;
        const char* text;
    };
    const std::vector<Case> cases = {
        {VideoEncoderError::sessionCreationFailed(-12902), "Failed to create compression session: OSStatus -12902"},
        {VideoEncoderError::assetWriterCreationFailed("no encoder"), "Failed to create asset writer: no encoder"},
        {VideoEncoderError::encodingFailed("x"), "Encoding failed: x"},
        {VideoEncoderError::finalizationFailed("y"), "Failed to finalize segment: y"},
        {VideoEncoderError::invalidState("z"), "Invalid encoder state: z"},
        {VideoEncoderError::noActiveChunk(), "No active video segment"},
        {VideoEncoderError::diskSpaceInsufficient(), "Insufficient disk space for video encoding"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
    // Domain and code are checked on the encodingFailed case, whose code is 2.
    EXPECT_EQ(cases[2].error.domain(), "com.kavio.VideoEncoderError");
    EXPECT_EQ(cases[2].error.code(), 2);
}

// 1920x1080 gets 2,000,000. Other sizes scale with pixel count, dropping the fraction, within
// 500,000 and 10,000,000. 1512x982 is 1,484,784 pixels, × 2,000,000 / 2,073,600 = 1,432,083.3,
// giving 1,432,083. 2560x1440 gives 3,555,555.5, giving 3,555,555. 720x720 is a quarter of 1080p,
// exactly 500,000. 100x100 is raised to 500,000, and 7680x4320 would be 32,000,000 and is capped
// at 10,000,000.
TEST(VideoEncoderBitRateTest, ScalesWithPixelsWithinBounds) {
    struct Case {
        int w, h;
        int64_t rate;
    };
    for (const auto& c : std::vector<Case>{{1920, 1080, 2000000},
                                           {1512, 982, 1432083},
                                           {2560, 1440, 3555555},
                                           {720, 720, 500000},
                                           {100, 100, 500000},
                                           {7680, 4320, 10000000}})
        EXPECT_EQ(VideoEncoder::bitRate(c.w, c.h), c.rate) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace kavio::test
