/*
 * Checks FrameExtractor against segments written by the real VideoEncoder into a StorageManager
 * over a test database. writeSegment encodes numbered pictures, stores one frame row per picture
 * with the offset the encoder returned, and keeps the source pictures, so that PSNR can match a
 * decoded image to the picture it should show. The tests cover exact full-resolution reads for
 * both codecs, any order of requests, thumbnail sizes, a segment still being written, cache keys,
 * limits and clearing, prefetching, and failures that must return nothing, log a given line and
 * leave no cache entry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "VideoTestSupport.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/video/VideoEncoder.h"

namespace kavio::test {
namespace {

using VideoCodec = CaptureConfiguration::VideoCodec;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A finished segment of numbered pictures with one frame row each.
struct Segment {
    VideoChunk chunk;
    fs::path file;
    std::vector<Frame> frames;
    // Source images indexed like frames; closestPicture over them tells which picture a decoded
    // image shows.
    std::vector<Image> pictures;
};

class FrameExtractorTest : public VideoTest {
protected:
    // The encoder stays on the fixture so a test passing finish=false can stop it later. Pictures
    // are timed 500 ms plus spacingMs per index after the chunk start, e.g. index 3 at 1000 ms
    // spacing falls 3.5 s in. The row stores the offset that appendFrame returns, and the
    // extractor looks pictures up by that offset.
    Segment writeSegment(int w, int h, int count, VideoCodec codec = VideoCodec::h264, int spacingMs = 1000,
                         bool finish = true) {
        CaptureConfiguration o;
        o.videoCodec = codec;
        encoder = std::make_unique<VideoEncoder>(w, h, 1, o.encoderSettings(), storage, *db.chunks);
        encoder->startEncoding();
        Segment s;
        const Date start = *encoder->currentChunkStartTime();
        const std::string id = *encoder->currentChunkId();
        for (int i = 0; i < count; ++i) {
            s.pictures.push_back(numberedPicture(w, h, i));
            Date when = start + std::chrono::milliseconds(500 + spacingMs * i);
            int64_t offset = encoder->appendFrame(*bufferOf(s.pictures.back()), when);
            Frame f = frameRow(id, offset, w, h, when);
            db.frames->insert(f);
            s.frames.push_back(f);
        }
        // The finished file's path for the chunk's start; it exists only once stopEncoding has
        // run.
        s.file = storage.pathForVideoChunk(start, 1);
        if (finish) encoder->stopEncoding();
        s.chunk = *db.chunks->fetch(id);
        return s;
    }

    std::unique_ptr<VideoEncoder> encoder;
    FrameExtractor extractor{*db.chunks, storage};
};

// Each test of this suite runs once per codec listed in the instantiation below.
class FrameExtractorCodecTest : public FrameExtractorTest, public ::testing::WithParamInterface<VideoCodec> {};

// Every frame after the first lies between key frames; each reads back as
// itself, not as a neighbour.
TEST_P(FrameExtractorCodecTest, FullResolutionIsExactlyTheFrameAtTheOffset) {
    auto s = writeSegment(640, 360, 8, GetParam());
    for (size_t i = 0; i < s.frames.size(); ++i) {
        auto image = extractor.fullResolution(s.frames[i]);
        ASSERT_TRUE(image) << "frame " << i;
        EXPECT_EQ(image->width, 640);
        EXPECT_EQ(image->height, 360);
        // 35 dB allows for lossy coding; closestPicture then checks that no neighbouring picture
        // matches better.
        EXPECT_GE(psnr(*image, s.pictures[i]), 35.0) << "frame " << i;
        EXPECT_EQ(closestPicture(*image, s.pictures), i);
    }
    auto thumb = extractor.thumbnail(s.frames[5]);
    ASSERT_TRUE(thumb);
    // 640x360 fitted into the 400 bound keeps 16:9: 400 * 360 / 640 = 225.
    EXPECT_EQ(thumb->width, 400);
    EXPECT_EQ(thumb->height, 225);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameExtractorCodecTest, ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) { return std::string(toString(info.param)); });

// Readers stay open between requests and decode on from their position:
// whatever the order of requests (forward, backward, across key frames,
// the same picture again), each picture is the one asked for.
TEST_F(FrameExtractorTest, PicturesAreRightInAnyOrderOfRequests) {
    auto s = writeSegment(160, 120, 130);  // key frames at 0, 60 and 120
    std::vector<std::pair<std::string, std::vector<int>>> orders = {
        {"forward", {}},
        {"backward", {}},
        {"jumps", {5, 70, 71, 20, 125, 59, 60, 61, 0, 129, 128, 119, 121, 1}},
    };
    // Forward takes every third picture from 0 to 129; backward takes every fourth from 129 down
    // to 1. Both cross the key frames at 60 and 120.
    for (int i = 0; i < 130; i += 3) orders[0].second.push_back(i);
    for (int i = 129; i >= 0; i -= 4) orders[1].second.push_back(i);
    for (const auto& [name, order] : orders) {
        // Each order starts with empty caches, so its pictures are decoded afresh and not served
        // from an earlier order.
        extractor.clearCache();
        for (int i : order) {
            auto full = extractor.fullResolution(s.frames[i]);
            ASSERT_TRUE(full) << name << " frame " << i;
            EXPECT_EQ(closestPicture(*full, s.pictures), static_cast<size_t>(i)) << name;
            // A thumbnail may be any picture within 3 s (1 s apart here).
            auto thumb = extractor.thumbnail(s.frames[i]);
            ASSERT_TRUE(thumb) << name << " frame " << i;
            EXPECT_LE(std::abs(static_cast<int>(closestPicture(*thumb, s.pictures)) - i), 3) << name << " frame " << i;
        }
    }

    // Prefetch in shuffled order across two segments fills the cache with the right pictures.
    auto other = writeSegment(160, 120, 20);
    std::vector<Frame> wanted;
    // 65 pictures of the first segment plus all 20 of the second, shuffled with a fixed seed so
    // the order is the same on every run.
    for (int i = 0; i < 130; i += 2) wanted.push_back(s.frames[i]);
    for (const auto& f : other.frames) wanted.push_back(f);
    std::mt19937 rng(3);
    std::shuffle(wanted.begin(), wanted.end(), rng);
    extractor.clearCache();
    extractor.prefetchThumbnails(wanted);
    // With both files gone, the thumbnails below can only come from what the prefetch cached.
    fs::remove(s.file);
    fs::remove(other.file);
    for (int i = 0; i < 130; i += 2) {
        auto thumb = extractor.thumbnail(s.frames[i]);
        ASSERT_TRUE(thumb) << "frame " << i;
        EXPECT_LE(std::abs(static_cast<int>(closestPicture(*thumb, s.pictures)) - i), 3) << "frame " << i;
    }
    for (size_t i = 0; i < other.frames.size(); ++i) {
        auto thumb = extractor.thumbnail(other.frames[i]);
        ASSERT_TRUE(thumb) << "other frame " << i;
        EXPECT_LE(std::abs(static_cast<int>(closestPicture(*thumb, other.pictures)) - static_cast<int>(i)), 3);
    }
}

TEST_F(FrameExtractorTest, ThumbnailsFitInsideTheBoundAndAreNeverEnlarged) {
    struct Case {
        int w, h, thumbW, thumbH;
    };
    // The longer side is fitted to 400 with the aspect ratio kept, and pictures already within the
    // bound keep their size: 2560x1440 gives 400x225, 800x200 gives 400x100, and 320x240 stays as
    // it is.
    for (const auto& c : std::vector<Case>{
             {2560, 1440, 400, 225}, {1080, 1920, 225, 400}, {320, 240, 320, 240}, {400, 400, 400, 400}, {800, 200, 400, 100}}) {
        auto s = writeSegment(c.w, c.h, 1);
        auto thumb = extractor.thumbnail(s.frames[0]);
        ASSERT_TRUE(thumb) << c.w << "x" << c.h;
        EXPECT_EQ(thumb->width, c.thumbW) << c.w << "x" << c.h;
        EXPECT_EQ(thumb->height, c.thumbH) << c.w << "x" << c.h;
    }
}

TEST_F(FrameExtractorTest, ASegmentBeingWrittenIsReadFromItsTemporaryFile) {
    auto s = writeSegment(160, 120, 2, VideoCodec::h264, 1000, /*finish=*/false);
    // Encoding is still running, so the finished file does not exist yet and only the temporary
    // one holds the pictures.
    ASSERT_FALSE(fs::exists(s.file));
    auto live = extractor.fullResolution(s.frames[1]);
    ASSERT_TRUE(live);
    EXPECT_EQ(closestPicture(*live, s.pictures), 1u);
    EXPECT_TRUE(extractor.thumbnail(s.frames[0]));

    // The growing file's reader is not kept: it would not know later pictures.
    encoder->stopEncoding();
    // After stopping, the picture is read from the finished file.
    auto image = extractor.fullResolution(s.frames[1]);
    ASSERT_TRUE(image);
    EXPECT_EQ(closestPicture(*image, s.pictures), 1u);
}

TEST_F(FrameExtractorTest, ASegmentWithNeitherFileYieldsNothing) {
    auto s = writeSegment(160, 120, 2);
    // With the finished file removed and encoding stopped, no file is left to read; clearCache
    // drops anything that could still answer.
    fs::remove(s.file);
    extractor.clearCache();
    // Drops earlier log lines so the check below sees only what these two calls logged.
    Logger::takeCaptured();
    EXPECT_FALSE(extractor.fullResolution(s.frames[1]));
    EXPECT_FALSE(extractor.thumbnail(s.frames[1]));
    EXPECT_THAT(Logger::takeCaptured(),
                HasSubstr("debug FrameExtractor: Video file not yet finalized: " + s.file.filename().string() + "\n"));
}

TEST_F(FrameExtractorTest, CacheKeysNameSegmentOffsetAndKind) {
    Frame f = frameRow("abc", 1500, 10, 10);
    // The key joins chunk id, offset in milliseconds and kind with underscores; the frame's own id
    // takes no part.
    EXPECT_EQ(FrameExtractor::makeCacheKey(f, "thumb"), "abc_1500_thumb");
    EXPECT_EQ(FrameExtractor::makeCacheKey(f, "full"), "abc_1500_full");
}

TEST_F(FrameExtractorTest, ACachedPictureNeedsNeitherTheFileNorTheDatabase) {
    auto s = writeSegment(160, 120, 2);
    auto thumb = extractor.thumbnail(s.frames[0]);
    auto full = extractor.fullResolution(s.frames[0]);
    ASSERT_TRUE(thumb);
    ASSERT_TRUE(full);
    // Another row with the same segment and offset shares the picture.
    Frame twin = frameRow(s.chunk.id, s.frames[0].timestampOffsetMs, 160, 120);
    fs::remove(s.file);
    // With the database closed, anything not already cached cannot be looked up.
    db.manager->close();
    EXPECT_EQ(extractor.thumbnail(s.frames[0]), thumb);
    EXPECT_EQ(extractor.fullResolution(twin), full);
    EXPECT_FALSE(extractor.thumbnail(s.frames[1]));  // not cached: needs the database

    Logger::takeCaptured();
    extractor.clearCache();
    EXPECT_EQ(extractor.thumbnailCacheCount(), 0u);
    EXPECT_EQ(extractor.fullResCacheCount(), 0u);
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("debug FrameExtractor: Cache cleared\n"));
    // After clearing, the picture is gone from the cache, and neither the removed file nor the
    // closed database can supply it again.
    EXPECT_FALSE(extractor.thumbnail(s.frames[0]));
}

TEST_F(FrameExtractorTest, ClearingTheCacheOfAnySegmentEmptiesBothCaches) {
    auto s = writeSegment(160, 120, 1);
    ASSERT_TRUE(extractor.thumbnail(s.frames[0]));
    ASSERT_TRUE(extractor.fullResolution(s.frames[0]));
    Logger::takeCaptured();
    // An id that matches no segment still empties both caches.
    extractor.clearCache("NO-SUCH-SEGMENT");
    EXPECT_EQ(extractor.thumbnailCacheCount(), 0u);
    EXPECT_EQ(extractor.fullResCacheCount(), 0u);
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("debug FrameExtractor: Cache cleared\n"));
}

TEST_F(FrameExtractorTest, CachesHoldAtMostTheirLimit) {
    // 105 small pictures 100 ms apart; after every one has been requested, each cache's count must
    // equal its limit.
    auto s = writeSegment(64, 48, 105, VideoCodec::h264, 100);
    for (const auto& f : s.frames) ASSERT_TRUE(extractor.fullResolution(f));
    EXPECT_EQ(extractor.fullResCacheCount(), FrameExtractor::fullResCacheLimit);
    extractor.prefetchThumbnails(s.frames);
    EXPECT_EQ(extractor.thumbnailCacheCount(), FrameExtractor::thumbnailCacheLimit);
}

TEST_F(FrameExtractorTest, PrefetchFillsTheThumbnailCache) {
    auto s = writeSegment(160, 120, 4);
    std::vector<Frame> wanted = s.frames;
    wanted.push_back(s.frames[0]);  // listed twice
    extractor.prefetchThumbnails(wanted);
    // The duplicate adds no entry: four distinct pictures give four thumbnails.
    EXPECT_EQ(extractor.thumbnailCacheCount(), 4u);
    // With the file removed, each thumbnail must come from the cache.
    fs::remove(s.file);
    for (const auto& f : s.frames) EXPECT_TRUE(extractor.thumbnail(f));
    // An empty list neither fails nor clears what was fetched.
    extractor.prefetchThumbnails({});
    EXPECT_EQ(extractor.thumbnailCacheCount(), 4u);
}

TEST_F(FrameExtractorTest, FailuresYieldNothingWithTheirLogLineAndAreNotCached) {
    auto good = writeSegment(160, 120, 1);
    // Writes a movie with ffmpeg into the storage root's dated folder, and fails the test if
    // ffmpeg fails.
    auto makeMovieFile = [&](const std::string& name, const std::string& ffmpegArgs) {
        fs::path p = root / "2025/03/05" / name;
        fs::create_directories(p.parent_path());
        auto r = runCommand("ffmpeg -loglevel error -y " + ffmpegArgs + " '" + p.string() + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        return p;
    };
    auto rowFor = [&](const fs::path& file) {
        // The chunk row names the file by its path relative to the storage root; the frame's 1500
        // ms offset shows in the extraction error as 1.500000s.
        VideoChunk c = makeChunk(1741132800, std::nullopt, 1, storage.relativePath(file));
        db.chunks->insert(c);
        return frameRow(c.id, 1500, 160, 120);
    };

    // A movie whose only track is sound.
    auto audio = makeMovieFile("audio.mov", "-f lavfi -i sine=duration=1 -c:a aac -f mov");
    // A movie whose pictures are noise: the header is fine, the decoder finds no frame.
    fs::path noise = root / "2025/03/05/noise.mov";
    {
        std::string bytes = readFile(good.file);
        // Keep the header, overwrite every fragment's payload.
        auto moof = bytes.find("moof");
        ASSERT_NE(moof, std::string::npos);
        for (size_t i = moof + 200; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xFF);
        writeFile(noise, bytes);
    }
    fs::path garbage = root / "2025/03/05/garbage.mov";
    // 5000 bytes that form no movie at all.
    writeFile(garbage, std::string(5000, 'x'));

    struct Case {
        std::string what;
        Frame frame;
        std::string logLine;
    };
    std::vector<Case> cases;
    cases.push_back({"no row", frameRow("MISSING-ID", 0, 160, 120), "error FrameExtractor: Video segment not found: MISSING-ID"});
    {
        // A chunk row whose file was never written, so neither a finished file nor a temporary one
        // exists.
        VideoChunk c = makeChunk(1741132800, std::nullopt, 1, "2025/03/05/gone.mov");
        db.chunks->insert(c);
        cases.push_back({"no file", frameRow(c.id, 0, 160, 120), "debug FrameExtractor: Video file not yet finalized: gone.mov"});
    }
    cases.push_back({"garbage", rowFor(garbage), "error FrameExtractor: Asset failed to load tracks for garbage.mov: "});
    cases.push_back({"sound only", rowFor(audio), "error FrameExtractor: No video tracks in audio.mov"});
    {
        Frame f = rowFor(noise);
        cases.push_back({"noise", f, "error FrameExtractor: Extraction failed for frame " + f.id + " at 1.500000s from noise.mov: "});
    }
    // Each case is tried for both kinds of picture, and the captured log must hold the case's
    // line.
    for (const auto& c : cases) {
        Logger::takeCaptured();
        EXPECT_FALSE(extractor.fullResolution(c.frame)) << c.what;
        EXPECT_FALSE(extractor.thumbnail(c.frame)) << c.what;
        EXPECT_THAT(Logger::takeCaptured(), HasSubstr(c.logLine)) << c.what;
    }
    // No failure left a cache entry behind, so a later request tries again.
    EXPECT_EQ(extractor.thumbnailCacheCount(), 0u);
    EXPECT_EQ(extractor.fullResCacheCount(), 0u);

    // The database itself failing.
    db.manager->close();
    Logger::takeCaptured();
    EXPECT_FALSE(extractor.fullResolution(good.frames[0]));
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("error FrameExtractor: Error fetching video segment " + good.chunk.id +
                                                  ": Failed to open database: Database not opened\n"));
}

}  // namespace
}  // namespace kavio::test
