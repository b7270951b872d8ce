// The importer through the library and the video commands of the kavio CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ocr/OcrTestSupport.h"
#include "VideoTestSupport.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/video/ScreenshotImporter.h"
#include "kavio/common/ImageIO.h"

namespace kavio::test {
namespace {

using VideoCodec = CaptureConfiguration::VideoCodec;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Fixture for the importer tests, built on VideoTest, whose dir, root, storage and db the members
// below use. The base is constructed before these members, so storage and the tables already exist
// when the importer below is built.
class ScreenshotImportTest : public VideoTest {
protected:
    // Writes count numbered pictures into dir as shot-0.png, shot-1.jpg, shot-2.png and so on:
    // even indices as PNG, odd ones as JPEG at quality 95. Each source image is kept in pictures
    // at the same index so decoded frames can be matched with closestPicture, and the paths come
    // back in the order the importer is given them.
    std::vector<fs::path> writePictures(int count, int w = 320, int h = 180) {
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            pictures.push_back(numberedPicture(w, h, i));
            files.push_back(dir / ("shot-" + std::to_string(i) + (i % 2 ? ".jpg" : ".png")));
            writeImageFile(pictures.back(), files.back(), 95);
        }
        return files;
    }
    // Lists every regular file below the storage root. Any error, including a root that was never
    // created, ends the walk, so an untouched root yields the empty list the no-write checks
    // expect.
    std::vector<fs::path> filesUnderRoot() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }
    // Bound to the fixture's storage and its chunk and frame tables, the same ones the tests read
    // back.
    ScreenshotImporter importer{storage, *db.chunks, *db.frames};
    // Source images in write order, used as the reference for closestPicture and psnr.
    std::vector<Image> pictures;
};

TEST_F(ScreenshotImportTest, PicturesBecomeOneSegmentTwoSecondsApartWithTheirText) {
    auto files = writePictures(3);
    int calls = 0;
    // The recognizer is called once per picture in order. The first call returns "pelican words
    // 1". On the second call calls goes from 1 to 2 and nullopt comes back. The third returns
    // "pelican words 3", which the text checks below rely on.
    auto recognizer = [&](const Image& image) -> std::optional<std::string> {
        EXPECT_EQ(image.width, 320);
        if (calls++ == 1) return std::nullopt;
        return "pelican words " + std::to_string(calls);
    };
    // Display 42 and HEVC, so the row, each frame and the ffprobe codec name can all be checked
    // against them.
    auto result = importer.importImages(files, VideoCodec::hevc, 42, recognizer);
    ASSERT_THAT(result.frameIds, SizeIs(3));

    auto chunk = db.chunks->fetch(result.chunkId);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->frameCount, 3);
    EXPECT_EQ(chunk->displayId, 42);
    // Pictures are placed two seconds apart, so three of them sit at 0, 2 and 4 seconds and the
    // row ends four seconds after its start.
    EXPECT_EQ(chunk->endTimestamp - chunk->startTimestamp, 4);
    auto probe = ffprobe(storage.fullPath(chunk->filePath));
    EXPECT_EQ(probe["streams"][0]["codec_name"], "hevc");

    auto frames = db.frames->fetchForVideoChunk(result.chunkId);
    ASSERT_THAT(frames, SizeIs(3));
    FrameExtractor extractor(*db.chunks, storage);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, result.frameIds[i]);
        EXPECT_EQ(frames[i].timestampOffsetMs, static_cast<int64_t>(2000 * i));
        EXPECT_EQ(frames[i].appName, "Imported");
        // Each frame gets "Imported" as its app and the picture's file name as its window title,
        // which the CLI search output shows later.
        EXPECT_EQ(frames[i].windowTitle, files[i].filename().string());
        EXPECT_EQ(frames[i].displayId, 42);
        EXPECT_EQ(frames[i].width, 320);
        EXPECT_EQ(frames[i].height, 180);
        auto image = extractor.fullResolution(frames[i]);
        ASSERT_TRUE(image);
        // The frame decoded from the movie must look most like the picture written at the same
        // index, so both order and content survive encoding.
        EXPECT_EQ(closestPicture(*image, pictures), i);
    }
    EXPECT_EQ(frames[0].extractedText, "pelican words 1");
    EXPECT_EQ(frames[1].extractedText, std::nullopt);
    EXPECT_EQ(frames[2].extractedText, "pelican words 3");
    // Only the two frames that got text reach the full-text index.
    EXPECT_THAT(ftsMatches(*db.manager, "pelican"), SizeIs(2));
}

TEST_F(ScreenshotImportTest, ARecognizerThatFailsLeavesThePictureWithoutText) {
    auto files = writePictures(2);
    // A recognizer that throws does not fail the import: the error is logged with the file name
    // and its message, and the frames are stored without text.
    auto result = importer.importImages(files, VideoCodec::h264, 0, [](const Image&) -> std::optional<std::string> {
        throw std::runtime_error("engine broke");
    });
    for (const auto& f : db.frames->fetchForVideoChunk(result.chunkId)) EXPECT_EQ(f.extractedText, std::nullopt);
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("Text recognition failed for shot-0.png: engine broke"));
}

TEST_F(ScreenshotImportTest, BadInputIsRefusedBeforeAnythingIsWritten) {
    auto files = writePictures(2);
    writeImageFile(numberedPicture(160, 90, 5), dir / "small.png");
    // A .png file whose content does not decode as a picture.
    writeFile(dir / "broken.png", "\x89PNG\r\n\x1a\n and then nothing sensible");
    struct Case {
        std::string what;
        std::vector<fs::path> files;
        std::string error;
    };
    // Each case gives the files handed over and a fragment of the expected message. The unreadable
    // and missing cases end in a detail that is not pinned down, so only their prefix is matched.
    for (const auto& c : std::vector<Case>{
             {"sizes differ", {files[0], dir / "small.png", files[1]}, "Pictures differ in size: shot-0.png is 320x180, small.png is 160x90"},
             {"unreadable", {files[0], dir / "broken.png"}, "Failed to decode image: broken.png: "},
             {"missing", {files[0], dir / "missing.png"}, "Failed to read image: "},
             {"nothing", {}, "No pictures to import"}}) {
        try {
            importer.importImages(c.files, VideoCodec::h264, 1);
            ADD_FAILURE() << c.what << ": imported";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
        }
        // After every refused case the tables and the storage root are still empty, so all files
        // are checked before any segment, row or file is created.
        EXPECT_EQ(db.chunks->count(), 0) << c.what;
        EXPECT_EQ(db.frames->count(), 0) << c.what;
        EXPECT_THAT(filesUnderRoot(), IsEmpty()) << c.what;
    }
}

TEST_F(ScreenshotImportTest, AFailureHalfWayRemovesTheSegmentAgain) {
    auto files = writePictures(3);
    // The last file disappears between the check and the encoding.
    int calls = 0;
    auto recognizer = [&](const Image&) -> std::optional<std::string> {
        // On the third recognizer call files[1] is deleted. The import then fails with
        // ImageIOError, because it reads the files again after recognition, and everything it had
        // created must be gone.
        if (++calls == 3) fs::remove(files[1]);
        return std::nullopt;
    };
    EXPECT_THROW(importer.importImages(files, VideoCodec::h264, 1, recognizer), ImageIOError);
    EXPECT_EQ(db.chunks->count(), 0);
    EXPECT_EQ(db.frames->count(), 0);
    EXPECT_THAT(filesUnderRoot(), IsEmpty());
}

TEST_F(ScreenshotImportTest, UndoingAFailedImportTouchesNothingOutsideTheRoot) {
    // Whatever the row comes to say, only the import's own files go.
    const fs::path victim = dir / "victim.mov";
    writeFile(victim, "not the importer's");
    // Two stored paths: the victim's absolute path, and a relative one that climbs out of the
    // storage root.
    for (const std::string& stored : {victim.string(), std::string("../victim.mov")}) {
        SCOPED_TRACE(stored);
        // An insert trigger rewrites the new row's filePath to stored, so when the failed import
        // cleans up, its row names a file outside the root. Dropping the trigger first lets the
        // second iteration install its own.
        db.manager->write([&](Database& d) {
            d.execute("DROP TRIGGER IF EXISTS redirect");
            d.execute("CREATE TRIGGER redirect AFTER INSERT ON video_chunks BEGIN "
                      "UPDATE video_chunks SET filePath = '" + stored + "' WHERE id = NEW.id; END");
        });
        auto files = writePictures(3);
        int calls = 0;
        auto recognizer = [&](const Image&) -> std::optional<std::string> {
            if (++calls == 3) fs::remove(files[1]);
            return std::nullopt;
        };
        EXPECT_THROW(importer.importImages(files, VideoCodec::h264, 1, recognizer), ImageIOError);
        // The victim keeps its content, so cleanup removed only what the import wrote, not what
        // the row pointed to.
        EXPECT_EQ(readFile(victim), "not the importer's");
        EXPECT_EQ(db.chunks->count(), 0);
        EXPECT_EQ(db.frames->count(), 0);
        EXPECT_THAT(filesUnderRoot(), IsEmpty());
    }
}

// MARK: the command line

class VideoCommandsTest : public ScreenshotImportTest {
protected:
    // Runs the CLI through the shell, with KAVIO_HOME set to this test's own home and logging off.
    // args is appended as is, so callers wrap paths in single quotes.
    CommandResult kavio(const std::string& args) {
        return runCommand("KAVIO_HOME='" + home.path().string() + "' KAVIO_LOG_LEVEL=none " KAVIO_CLI_PATH " " + args);
    }
    // A separate temporary home, so the CLI's database and storage start empty for each test.
    TempDir home;
};

TEST_F(VideoCommandsTest, ImportListShowAndWriteFrames) {
    auto files = writePictures(3, 640, 360);
    std::string list;
    // Each path is single-quoted and space-separated, so the shell passes it as one argument.
    for (const auto& f : files) list += " '" + f.string() + "'";
    auto r = kavio("import --codec h264 --display 5 --json" + list);
    ASSERT_EQ(r.status, 0) << r.err;
    auto imported = nlohmann::json::parse(r.out);
    ASSERT_EQ(imported["frameIds"].size(), 3u);
    const std::string chunkId = imported["chunkId"];
    EXPECT_EQ(r.err, "") << "the library's lines go to the log, never among the command's output";

    r = kavio("chunks --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto chunks = nlohmann::json::parse(r.out)["chunks"];
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["id"], chunkId);
    EXPECT_EQ(chunks[0]["frameCount"], 3);
    EXPECT_EQ(chunks[0]["displayId"], 5);
    EXPECT_GT(chunks[0]["fileSize"].get<int64_t>(), 0);
    // A date alone ends a range at its last second.
    r = kavio("chunks --from " + std::to_string(chunks[0]["startTimestamp"].get<int64_t>()) + " --to " +
              localDateTimeText(now()).substr(0, 10) + " --json");
    // --from is the segment's start in epoch seconds, and --to is the first ten characters of the
    // local date-time text, the date alone.
    EXPECT_EQ(nlohmann::json::parse(r.out)["chunks"].size(), 1u);
    // A range ending long before the segment returns nothing.
    r = kavio("chunks --to 2001-01-01 --json");
    EXPECT_EQ(nlohmann::json::parse(r.out)["chunks"].size(), 0u);
    // Without --json the output is plain text, one line per segment starting with its id. This
    // --to also carries hours and minutes.
    r = kavio("chunks --from 2001-01-01 --to '2999-12-31 23:59'");
    EXPECT_THAT(r.out, StartsWith(chunkId));
    EXPECT_THAT(r.out, HasSubstr("display 5  3 frames"));

    const std::string first = imported["frameIds"][0], second = imported["frameIds"][1];
    r = kavio("frame " + first + " -o '" + (dir / "out.png").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote " + (dir / "out.png").string() + " (640x360)\n");
    // PNG output is lossless, so the PSNR of at least 35 dB measures only the loss from video
    // encoding.
    EXPECT_GE(psnr(readImageFile(dir / "out.png"), pictures[0]), 35.0);
    r = kavio("frame " + second + " -o '" + (dir / "out.jpg").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(closestPicture(readImageFile(dir / "out.jpg"), pictures), 1u);

    r = kavio("frame " + second + " --thumbnail --json -o '" + (dir / "thumb.jpg").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    auto written = nlohmann::json::parse(r.out);
    // The thumbnail keeps the picture's proportions: 640x360 scaled to 400 wide gives 360 × 400 /
    // 640 = 225 high.
    EXPECT_EQ(written["width"], 400);
    EXPECT_EQ(written["height"], 225);
    Image thumb = readImageFile(dir / "thumb.jpg");
    EXPECT_EQ(thumb.width, 400);
    EXPECT_EQ(thumb.height, 225);
}

// The imported picture's text is recognised and found by search.
TEST_F(VideoCommandsTest, ImportedTextIsFound) {
    // Dark text on a white 900x200 picture, so the CLI's own recognition has to find the words for
    // search to return the frame.
    drawTextImage(dir / "note.png", 900, 200, "#ffffff", {{20, 110, 40, "#000000", "Pelican harbour ledger"}});
    auto r = kavio("import --codec h264 --json '" + (dir / "note.png").string() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string frameId = nlohmann::json::parse(r.out)["frameIds"][0];
    r = kavio("search pelican --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto found = nlohmann::json::parse(r.out);
    // Exactly one hit, the imported frame, carrying the importer's app name and the file name as
    // window title.
    ASSERT_EQ(found["results"].size(), 1u) << r.out;
    EXPECT_EQ(found["results"][0]["frame"]["id"], frameId);
    EXPECT_EQ(found["results"][0]["frame"]["appName"], "Imported");
    EXPECT_EQ(found["results"][0]["frame"]["windowTitle"], "note.png");
    EXPECT_THAT(found["results"][0]["frame"]["extractedText"].get<std::string>(), HasSubstr("harbour"));
}

TEST_F(VideoCommandsTest, ErrorsAreOneLineAndWriteNothing) {
    auto files = writePictures(1);
    writeImageFile(numberedPicture(100, 100, 1), dir / "square.png");
    struct Case {
        std::string args;
        std::string error;
        int status;  // 2 for an argument the command does not take
    };
    // Errors go to stderr prefixed with "kavio: ". Failed imports exit 1, while an unknown frame
    // id, an unsupported output extension or an unparsable date exit 2.
    for (const auto& c : std::vector<Case>{
             {"import '" + files[0].string() + "' '" + (dir / "square.png").string() + "'",
              "kavio: Pictures differ in size: shot-0.png is 320x180, square.png is 100x100\n", 1},
             {"import '" + (dir / "none.png").string() + "'", "kavio: Failed to read image: ", 1},
             {"frame NO-SUCH-FRAME -o '" + (dir / "x.png").string() + "'", "kavio: no frame with id NO-SUCH-FRAME\n", 2},
             {"frame ANY -o '" + (dir / "x.bmp").string() + "'", "kavio: the output file must end in .png, .jpg or .jpeg", 2},
             {"chunks --from yesterday", "kavio: --from: \"yesterday\" is not a date", 2}}) {
        auto r = kavio(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_THAT(r.err, StartsWith(c.error)) << c.args;
    }
    // vp9 is not an accepted codec. Only a non-zero status is required here.
    auto r = kavio("import --codec vp9 '" + files[0].string() + "'");
    EXPECT_NE(r.status, 0);
    r = kavio("chunks --json");
    EXPECT_EQ(nlohmann::json::parse(r.out)["chunks"].size(), 0u);
    // After all these failures no segment is stored and no frame file was written.
    EXPECT_FALSE(fs::exists(dir / "x.png"));
}

// A small file whose header claims a huge picture is refused from its
// header: under a 1 GB address-space limit the import fails with that
// reason, not for want of memory, and nothing is written.
TEST_F(VideoCommandsTest, AHugeClaimedSizeIsRefusedBeforeDecoding) {
    // A valid 320x180 picture comes first, so the huge file is checked second.
    auto files = writePictures(1);
    // A 545-byte PNG whose header claims 60000x4000.
    const std::string forged = pngClaiming(60000, 4000, 16, 2, 488);
    ASSERT_EQ(forged.size(), 545u);
    writeFile(dir / "huge.png", forged);
    // ulimit -v 1000000 caps the shell's address space at 1000000 KB, about 1 GB. The command is
    // built here because kavio() adds no such limit.
    auto r = runCommand("ulimit -v 1000000; KAVIO_HOME='" + home.path().string() +
                        "' KAVIO_LOG_LEVEL=none " KAVIO_CLI_PATH " import --codec h264 '" + files[0].string() +
                        "' '" + (dir / "huge.png").string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("kavio: Failed to decode image: huge.png: "));
    // 60000 is over 16384, and 60000 × 4000 = 240 megapixels is over 67, so the claimed size
    // breaks both bounds and is named in the message.
    EXPECT_THAT(r.err, HasSubstr("the picture is 60000x4000, larger than 16384 pixels a side or 67 megapixels\n"));
    r = kavio("chunks --json");
    EXPECT_EQ(nlohmann::json::parse(r.out)["chunks"].size(), 0u);
}

}  // namespace
}  // namespace kavio::test
