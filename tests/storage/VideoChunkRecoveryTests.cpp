// Crash repair of video segments: leftovers of dead writers are recovered up
// to their last complete fragment, files of live writers are left alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VideoTestSupport.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/storage/StorageError.h"
#include "drivers/ffmpeg/MediaProbe.h"
#include "drivers/ffmpeg/MovieWriter.h"

namespace kavio::test {
namespace {

using VideoCodec = CaptureConfiguration::VideoCodec;

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A segment whose writer died: fragments flushed, no trailer, the lock gone.
struct DeadSegment {
    // The row as made before any picture, with no end and zero counts. Recovery has to fill these
    // in from the file, and a row it fails to recover keeps them, as AFinalFileIsNeverReplaced
    // checks.
    VideoChunk chunk;
    Date start;
    // The writer works in temp. After a successful repair only final exists, and a repair that can
    // recover nothing removes both.
    fs::path temp, final;
    std::vector<Frame> frames;
    std::vector<Image> pictures;
    // Entry i is the size once picture i's fragment is flushed, so entry i is the end of the
    // (i+1)th complete fragment. Tests cut the file between two entries to leave a fragment torn.
    std::vector<uint64_t> sizeAfter;  // file size after each picture
};

// Builds dead segments and checks the state a repair pass leaves behind in the files and in the
// rows.
class VideoChunkRecoveryTest : public VideoTest {
protected:
    // Each picture is appended and its size taken right away, then the writer is cancelled instead
    // of finished. The startSecondsAgo argument picks the start time and with it both paths, so
    // calls with different values never share files. When withRow is false no rows exist, which
    // gives a file with nothing in the database.
    DeadSegment writeDeadSegment(int pictures, int startSecondsAgo = 3600, bool withRow = true) {
        DeadSegment s;
        s.start = now() - std::chrono::seconds(startSecondsAgo);
        s.final = storage.pathForVideoChunk(s.start, 1);
        s.temp = StorageManager::tempPathForVideoChunk(s.final);
        fs::create_directories(s.temp.parent_path());
        ffmpeg::MovieSettings settings;
        settings.width = 160;
        settings.height = 120;
        settings.codec = ffmpeg::Codec::h264;
        ffmpeg::MovieWriter writer(s.temp, settings);
        writer.start();
        s.chunk = VideoChunk::make(makeUUID(), storage.relativePath(s.final), s.start, std::nullopt, 1, 0, 0);
        for (int i = 0; i < pictures; ++i) {
            s.pictures.push_back(numberedPicture(160, 120, i));
            // Picture i sits at 500 + 1000*i ms: picture 0 at 500 ms, picture 4 at 4500 ms.
            const int64_t offset = 500 + 1000 * i;
            writer.append(*bufferOf(s.pictures.back()), ffmpeg::ticksForMilliseconds(offset));
            // Taken straight after the append, so it only grows if the writer flushed that
            // fragment at once; TheFirstPictureIsOnDiskAsSoonAsItIsAppended depends on this.
            s.sizeAfter.push_back(fs::file_size(s.temp));
            // The row's time is start plus the same offset given to the writer, so rows and file
            // times agree.
            s.frames.push_back(frameRow(s.chunk.id, offset, 160, 120, s.start + std::chrono::milliseconds(offset)));
        }
        writer.cancel();
        // Rows are inserted for every picture, including any the test later tears off, so recovery
        // must delete rows past the kept end.
        if (withRow) {
            db.chunks->insert(s.chunk);
            for (const auto& f : s.frames) db.frames->insert(f);
        }
        return s;
    }

    // Ids in the order fetched; callers compare with ElementsAreArray, so order counts.
    std::vector<std::string> frameIdsOf(const std::string& chunkId) {
        std::vector<std::string> ids;
        for (const auto& f : db.frames->fetchForVideoChunk(chunkId)) ids.push_back(f.id);
        return ids;
    }

    // Collects every file under root whose name ends in .mov.tmp. With the error_code overload, a
    // missing root or a failing step ends the walk quietly instead of throwing.
    std::vector<fs::path> leftoverTemps() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->path().filename().string().ends_with(".mov.tmp")) out.push_back(it->path());
        return out;
    }

    // A second pass must find nothing in any of its three counters, which shows the first pass
    // left files and rows consistent.
    void expectNothingToRepair() {
        auto again = storage.recoverIncompleteVideoChunks();
        EXPECT_EQ(again.recoveredCount, 0);
        EXPECT_EQ(again.deletedOrphanCount, 0);
        EXPECT_EQ(again.failedCount, 0);
    }
};

TEST_F(VideoChunkRecoveryTest, ALeftoverIsCutBackToItsLastCompleteFragmentAndCompleted) {
    auto s = writeDeadSegment(6);
    // The sixth fragment was being written when the writer died.
    fs::resize_file(s.temp, s.sizeAfter[4] + (s.sizeAfter[5] - s.sizeAfter[4]) / 2);
    // A row at 99000 ms lies past every picture written. Together with frames[5], whose fragment
    // is torn below, it makes the 2 records the log reports as removed past the end.
    Frame beyond = frameRow(s.chunk.id, 99000, 160, 120);
    db.frames->insert(beyond);

    // A single pass must recover the one segment without deleting or failing anything.
    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 1);
    EXPECT_EQ(result.deletedOrphanCount, 0);
    EXPECT_EQ(result.failedCount, 0);

    EXPECT_FALSE(fs::exists(s.temp));
    ASSERT_TRUE(fs::exists(s.final));
    // The file was cut to sizeAfter[4] + (sizeAfter[5] - sizeAfter[4]) / 2, halfway into the sixth
    // fragment; recovery trims it back to exactly sizeAfter[4].
    EXPECT_EQ(fs::file_size(s.final), s.sizeAfter[4]);
    auto row = db.chunks->fetch(s.chunk.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frameCount, 5);
    EXPECT_EQ(row->fileSize, static_cast<int64_t>(s.sizeAfter[4]));
    // The end is the time of the last kept frame: picture 4 at 500 + 1000*4 = 4500 ms.
    EXPECT_EQ(row->endTimestamp, epochSeconds(s.start + std::chrono::milliseconds(4500)));
    std::vector<std::string> kept;
    for (int i = 0; i < 5; ++i) kept.push_back(s.frames[i].id);
    EXPECT_THAT(frameIdsOf(s.chunk.id), ElementsAreArray(kept));
    // The segment's path, which tells when it was recorded, at debug only.
    const std::string logged = Logger::takeCaptured();
    // The info line names the segment by id; both lines carry the same counts.
    EXPECT_THAT(logged, HasSubstr("info StorageManager: Recovered incomplete video segment " + s.chunk.id +
                                  " (5 frames, 2 frame records past its end removed)\n"));
    EXPECT_THAT(logged, HasSubstr("debug StorageManager: Recovered incomplete video segment: " + s.chunk.filePath +
                                  " (5 frames, 2 frame records past its end removed)\n"));

    // Five packets read means the trimmed file decodes through exactly the five kept frames.
    auto probe = ffprobe(s.final);
    EXPECT_EQ(probe["streams"][0]["nb_read_packets"], "5");
    // Each kept row must extract the picture written at its index; closestPicture gives the index
    // of the nearest reference picture.
    FrameExtractor extractor(*db.chunks, storage);
    for (int i = 0; i < 5; ++i) {
        auto image = extractor.fullResolution(s.frames[i]);
        ASSERT_TRUE(image) << i;
        EXPECT_EQ(closestPicture(*image, s.pictures), static_cast<size_t>(i));
    }

    // The second pass must leave the file size, the row and the frame ids as they are.
    const auto size = fs::file_size(s.final);
    expectNothingToRepair();
    EXPECT_EQ(fs::file_size(s.final), size);
    EXPECT_EQ(db.chunks->fetch(s.chunk.id), row);
    EXPECT_THAT(frameIdsOf(s.chunk.id), ElementsAreArray(kept));
}

// With one picture, recovery still finds one complete fragment. A PSNR of at least 35 allows for
// lossy encoding.
TEST_F(VideoChunkRecoveryTest, TheFirstPictureIsOnDiskAsSoonAsItIsAppended) {
    auto s = writeDeadSegment(1);
    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 1);
    auto row = db.chunks->fetch(s.chunk.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frameCount, 1);
    FrameExtractor extractor(*db.chunks, storage);
    auto image = extractor.fullResolution(s.frames[0]);
    ASSERT_TRUE(image);
    EXPECT_GE(psnr(*image, s.pictures[0]), 35.0);
}

// Each case leaves no complete fragment, so the file goes first and then its row. That gives two
// deletions per case.
TEST_F(VideoChunkRecoveryTest, ALeftoverWithNothingCompleteIsDeletedWithItsRow) {
    struct Case {
        std::string what;
        std::function<void(DeadSegment&)> damage;
    };
    // "header only" cuts where the first moof box begins, 4 bytes before its type, which is where
    // its size field sits. "header torn" cuts 100 bytes into moov. "garbage" overwrites everything
    // with 3000 copies of one byte.
    const std::vector<Case> cases = {
        {"empty", [](DeadSegment& s) { fs::resize_file(s.temp, 0); }},
        {"header only", [](DeadSegment& s) { fs::resize_file(s.temp, readFile(s.temp).find("moof") - 4); }},
        {"header torn", [](DeadSegment& s) { fs::resize_file(s.temp, readFile(s.temp).find("moov") + 100); }},
        {"first fragment torn", [](DeadSegment& s) { fs::resize_file(s.temp, s.sizeAfter[0] - 10); }},
        {"garbage", [](DeadSegment& s) { writeFile(s.temp, std::string(3000, '\x7f')); }},
    };
    // Bumped before each use to 3610, 3620 and so on, so each case gets its own start time and
    // paths.
    int ago = 3600;
    for (const auto& c : cases) {
        auto s = writeDeadSegment(2, ago += 10);
        c.damage(s);
        // Clears the captured log so the checks below see only this case's messages.
        Logger::takeCaptured();
        auto result = storage.recoverIncompleteVideoChunks();
        EXPECT_EQ(result.recoveredCount, 0) << c.what;
        EXPECT_EQ(result.deletedOrphanCount, 2) << c.what;  // the file, then its row
        EXPECT_EQ(result.failedCount, 0) << c.what;
        EXPECT_FALSE(fs::exists(s.temp)) << c.what;
        EXPECT_FALSE(fs::exists(s.final)) << c.what;
        EXPECT_FALSE(db.chunks->fetch(s.chunk.id)) << c.what;
        EXPECT_THAT(frameIdsOf(s.chunk.id), IsEmpty()) << c.what;
        auto log = Logger::takeCaptured();
        EXPECT_THAT(log, HasSubstr("Deleted incomplete temp file: " + s.temp.filename().string() + "\n")) << c.what;
        EXPECT_THAT(log, HasSubstr("Deleted orphaned DB record (no file): " + s.chunk.filePath + "\n")) << c.what;
    }
}

// The file is complete, but with no row it counts as one deletion (the file alone), and no final
// file is made.
TEST_F(VideoChunkRecoveryTest, ACompleteLeftoverWithoutARowIsDeleted) {
    auto s = writeDeadSegment(2, 3600, /*withRow=*/false);
    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.deletedOrphanCount, 1);
    EXPECT_EQ(result.recoveredCount, 0);
    EXPECT_FALSE(fs::exists(s.temp));
    EXPECT_FALSE(fs::exists(s.final));
}

// Locks, not age, decide here: both files are backdated an hour, yet neither may be trimmed,
// deleted or counted.
TEST_F(VideoChunkRecoveryTest, ALockedFileIsNeverTouchedWhateverItsAge) {
    // A live encoder in this process.
    CaptureConfiguration o;
    o.videoCodec = VideoCodec::h264;
    // The encoder writes and holds its own temp file while the pass below runs.
    VideoEncoder encoder(160, 120, 1, o.encoderSettings(), storage, *db.chunks);
    encoder.startEncoding();
    const Date start = *encoder.currentChunkStartTime();
    const std::string id = *encoder.currentChunkId();
    PixelBuffer buffer(160, 120);
    encoder.appendFrame(buffer, start + std::chrono::seconds(1));
    encoder.appendFrame(buffer, start + std::chrono::seconds(2));
    // The temp path the encoder is writing, for the chunk number 1 the encoder is expected to use.
    const fs::path temp = storage.tempPathForVideoChunk(start, 1);
    ageFile(temp, 3600);
    const auto size = fs::file_size(temp);

    // And a leftover some other writer still holds, garbage so far.
    const fs::path held = root / "2025/03/05/.1741132800000-9.mov.tmp";
    writeFile(held, "partial");
    ageFile(held, 3600);
    // flock ties the lock to this open file description, so any other open of the file conflicts
    // with it, even one made in this process.
    int fd = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 0);
    EXPECT_EQ(result.deletedOrphanCount, 0);
    EXPECT_EQ(result.failedCount, 0);
    // An unchanged size shows the live file was not trimmed.
    EXPECT_EQ(fs::file_size(temp), size);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(db.chunks->fetch(id));

    // The encoder carries on after the pass; stopping writes a row with all three frames.
    encoder.appendFrame(buffer, start + std::chrono::seconds(3));
    encoder.stopEncoding();
    EXPECT_EQ(db.chunks->fetch(id)->frameCount, 3);

    ::close(fd);  // the other writer is gone now
    // Unlocked, the garbage file has nothing complete and no row, so it is removed as one orphan.
    result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.deletedOrphanCount, 1);
    EXPECT_FALSE(fs::exists(held));
}

// A finished file behind a row that was never completed: a crash between
// the two steps of finalizing, or an emergency finalization of old.
TEST_F(VideoChunkRecoveryTest, FinishedFilesWithIncompleteRowsHaveTheirRowsCompleted) {
    // Each update leaves the row behind its already finished file in a different way.
    struct Case {
        const char* what;
        const char* update;  // what the row was left with
    };
    const std::vector<Case> cases = {
        {"as started", "UPDATE video_chunks SET fileSize = 0, frameCount = 0, endTimestamp = startTimestamp WHERE id = ?"},
        {"no frames", "UPDATE video_chunks SET frameCount = 0 WHERE id = ?"},
        {"no size", "UPDATE video_chunks SET fileSize = 0 WHERE id = ?"},
    };
    CaptureConfiguration o;
    o.videoCodec = VideoCodec::h264;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VideoEncoder encoder(160, 120, 1, o.encoderSettings(), storage, *db.chunks);
        encoder.startEncoding();
        const std::string id = *encoder.currentChunkId();
        const Date start = *encoder.currentChunkStartTime();
        PixelBuffer buffer(160, 120);
        for (int i = 1; i <= 3; ++i) {
            // appendFrame returns the offset the frame got, which the row must use to match the
            // file.
            int64_t offset = encoder.appendFrame(buffer, start + std::chrono::milliseconds(1500 * i));
            db.frames->insert(frameRow(id, offset, 160, 120));
        }
        encoder.stopEncoding();
        // The complete row, kept as the value recovery must rebuild.
        const auto complete = db.chunks->fetch(id);
        ASSERT_TRUE(complete);
        // Rolls the row back inside a write transaction while the file on disk stays finished.
        db.manager->write([&](Database& d) { d.execute(c.update, id); });
        Logger::takeCaptured();

        auto result = storage.recoverIncompleteVideoChunks();

        EXPECT_EQ(result.recoveredCount, 1);
        EXPECT_EQ(result.deletedOrphanCount, 0);
        // Recovery rebuilds the row exactly, from the file alone.
        EXPECT_EQ(db.chunks->fetch(id), complete);
        EXPECT_EQ(db.frames->count(id), 3);
        EXPECT_THAT(Logger::takeCaptured(), HasSubstr("Completed video segment record: " + complete->filePath +
                                                      " (3 frames, 0 frame records past its end removed)\n"));
        expectNothingToRepair();
    }
}

// A file already sits at the final path. Recovery must fail rather than overwrite it, and must
// leave the temp file at its full size after the second picture.
TEST_F(VideoChunkRecoveryTest, AFinalFileIsNeverReplaced) {
    auto s = writeDeadSegment(2);
    writeFile(s.final, "someone else's file");
    Logger::takeCaptured();
    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.failedCount, 1);
    EXPECT_EQ(result.recoveredCount, 0);
    EXPECT_EQ(readFile(s.final), "someone else's file");
    EXPECT_EQ(fs::file_size(s.temp), s.sizeAfter[1]);
    auto row = db.chunks->fetch(s.chunk.id);
    // The row keeps frameCount 0, so a later pass can still complete it.
    ASSERT_TRUE(row);  // kept with its recoverable file
    EXPECT_EQ(row->frameCount, 0);
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("Failed to recover " + s.temp.filename().string() + ": " +
                                                  s.final.filename().string() + " already exists"));
}

// With the database closed, the recoverable file stays and counts as a failure. The garbage file
// holds nothing to recover, so it is deleted even without the database.
TEST_F(VideoChunkRecoveryTest, WithoutTheDatabaseARecoverableLeftoverWaits) {
    auto s = writeDeadSegment(2);
    const fs::path garbage = root / "2025/03/05/.1741132800000-2.mov.tmp";
    writeFile(garbage, "partial");
    db.manager->close();

    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.failedCount, 1);
    EXPECT_EQ(result.deletedOrphanCount, 1);
    EXPECT_TRUE(fs::exists(s.temp));
    EXPECT_FALSE(fs::exists(garbage));

    // After reopening, the same leftover is recovered with both its frames.
    db.manager->open();
    result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 1);
    EXPECT_TRUE(fs::exists(s.final));
    EXPECT_EQ(db.chunks->fetch(s.chunk.id)->frameCount, 2);
}

// Renaming with replaceExisting false must fail with EEXIST and leave both files untouched. Once
// the target is gone the rename succeeds and the source disappears.
TEST_F(VideoChunkRecoveryTest, FinalizingWithoutReplacingRefusesAnExistingFile) {
    const fs::path from = root / "2025/03/05/.a.mov.tmp", to = root / "2025/03/05/a.mov";
    writeFile(from, "new");
    writeFile(to, "old");
    try {
        storage.finalizeVideoChunk(from, to, /*replaceExisting=*/false);
        FAIL() << "replaced a file";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Kind::saveFailed);
        EXPECT_STREQ(e.what(), ("Failed to save file: Failed to rename video segment: " + std::string(std::strerror(EEXIST))).c_str());
    }
    EXPECT_EQ(readFile(from), "new");
    EXPECT_EQ(readFile(to), "old");
    fs::remove(to);
    storage.finalizeVideoChunk(from, to, false);
    EXPECT_EQ(readFile(to), "new");
    EXPECT_FALSE(fs::exists(from));
}

// MARK: a real writer process, killed

// The kavio_segment_writer helper (tests/support/SegmentWriter.cpp).
class WriterProcess {
public:
    // Starts the helper with its stdout and stdin on pipes and its stderr on /dev/null. O_CLOEXEC
    // keeps the extra pipe ends out of the exec'd image; dup2 onto 0, 1 and 2 clears that flag, so
    // only those fds survive. If exec fails the child exits 127.
    WriterProcess(const std::vector<std::string>& args) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> all = {KAVIO_SEGMENT_WRITER_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::dup2(devnull, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(devnull);
        ::close(out[1]);
        ::close(in[0]);
        // The parent has closed the child's pipe ends, so a read on out_ sees end of file once the
        // child dies.
        out_ = out[0];
        in_ = in[1];
    }
    // Kills and reaps a child that is still running. The pid is -1 after kill() or wait(), so this
    // signals nothing twice.
    ~WriterProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(in_);
    }

    // The next complete line, or nothing when the deadline passes or the
    // process closed its output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A line already buffered is returned before any poll, so one read holding several
            // lines serves them all.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // Every returned line is kept in lines for parse().
                lines.push_back(line);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // On a timeout or a poll error the loop goes round again; it recomputes the time left,
            // so the deadline still ends it.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            // A read of zero means the child closed its output.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Each readLine call gets the full timeout, so the total wait can exceed it. Skipped lines
    // still go into lines.
    std::optional<std::string> readUntil(const std::string& prefix, std::chrono::milliseconds timeout) {
        while (auto line = readLine(timeout))
            if (line->starts_with(prefix)) return line;
        return std::nullopt;
    }
    // Short or failed writes are ignored.
    void write(const std::string& text) { (void)::write(in_, text.data(), text.size()); }
    // After reaping, drains whatever the child printed before the kill, so lines holds everything
    // it reported.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        while (readLine(std::chrono::milliseconds(200))) {
        }
    }
    // Returns the exit code, or -1 if a signal ended the child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (readLine(std::chrono::milliseconds(200))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> lines;  // every line read so far

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::string buffer_;
};

// What the helper reported before it died: its chunk id and, for each frame, its index, offset and
// row id.
struct Reported {
    std::optional<std::string> chunkId;
    std::vector<std::pair<int, int64_t>> frames;  // index, offset
    std::vector<std::string> frameIds;
};

// Reads "chunk <id>" and "frame <index> <offset> <id>" lines and skips all others; a later chunk
// line replaces an earlier one.
Reported parse(const std::vector<std::string>& lines) {
    Reported r;
    for (const auto& l : lines) {
        std::istringstream in(l);
        std::string word;
        in >> word;
        if (word == "chunk") {
            std::string id;
            in >> id;
            r.chunkId = id;
        } else if (word == "frame") {
            int index;
            int64_t offset;
            std::string id;
            in >> index >> offset >> id;
            r.frames.emplace_back(index, offset);
            r.frameIds.push_back(id);
        }
    }
    return r;
}

// Twenty rounds kill a real writer at random moments; each round needs a consistent state after
// one repair.
TEST_F(VideoChunkRecoveryTest, KillingTheWriterLosesAtMostTheLastFrame) {
    // A fixed seed repeats the same sleep lengths on every run.
    std::mt19937 rng(20250305);
    FrameExtractor extractor(*db.chunks, storage);
    std::vector<Image> pictures;
    for (int i = 0; i < 8; ++i) pictures.push_back(numberedPicture(160, 120, i));
    int recovered = 0;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Odd rounds use hevc, even rounds h264.
        const char* codec = round % 2 ? "hevc" : "h264";
        WriterProcess writer({db.dbPath().string(), root.string(), "160", "120", "8", "10", codec});
        // Rounds 3, 7, 11, 15 and 19 kill during finalization, at most 1499 µs after the helper
        // says "finalizing"; the others kill up to 119999 µs after it reports its chunk.
        if (round % 4 == 3) {
            // During finalization: after its last frame, at a random moment.
            ASSERT_TRUE(writer.readUntil("finalizing", std::chrono::seconds(20)));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
        } else {
            // Anywhere from opening the database to the last frame.
            ASSERT_TRUE(writer.readUntil("chunk", std::chrono::seconds(20)));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 120000));
        }
        // kill() drains the helper's last lines, so parse sees every frame it reported.
        writer.kill();
        const Reported reported = parse(writer.lines);
        ASSERT_TRUE(reported.chunkId);

        // Every round must end with no failure and no temp files left.
        auto result = storage.recoverIncompleteVideoChunks();
        EXPECT_EQ(result.failedCount, 0);
        recovered += result.recoveredCount;
        EXPECT_THAT(leftoverTemps(), IsEmpty());

        auto chunk = db.chunks->fetch(*reported.chunkId);
        // Every frame reported before the kill but the last is kept and reads back as itself.
        const size_t mustKeep = reported.frames.empty() ? 0 : reported.frames.size() - 1;
        // The segment may vanish only when at most one frame was reported.
        if (mustKeep > 0) {
            ASSERT_TRUE(chunk) << "segment lost with " << reported.frames.size() << " frames reported";
        }
        if (!chunk) continue;
        const fs::path file = storage.fullPath(chunk->filePath);
        ASSERT_TRUE(fs::exists(file));
        auto times = ffmpeg::videoFrameTimes(file);
        // Whenever the kill came, the row describes the file.
        EXPECT_EQ(chunk->frameCount, static_cast<int64_t>(times.size()));
        EXPECT_EQ(chunk->fileSize, static_cast<int64_t>(fs::file_size(file)));
        std::set<int64_t> inFile(times.begin(), times.end());
        auto rows = db.frames->fetchForVideoChunk(chunk->id);
        // Each surviving row's offset, converted to ticks, must match a frame time in the file.
        for (const auto& row : rows)
            EXPECT_TRUE(inFile.count(ffmpeg::ticksForMilliseconds(row.timestampOffsetMs)))
                << "row at " << row.timestampOffsetMs << " ms points past its file";
        std::set<std::string> rowIds;
        for (const auto& row : rows) rowIds.insert(row.id);
        // Each frame that must be kept still has its row and extracts as the picture the helper
        // wrote at that index.
        for (size_t k = 0; k < mustKeep; ++k) {
            ASSERT_TRUE(rowIds.count(reported.frameIds[k])) << "frame " << k << " lost";
            auto image = extractor.fullResolution(frameRow(chunk->id, reported.frames[k].second, 160, 120));
            ASSERT_TRUE(image);
            EXPECT_EQ(closestPicture(*image, pictures), static_cast<size_t>(reported.frames[k].first));
        }

        // A second repair finds nothing to do.
        const auto chunkCount = db.chunks->count();
        const auto frameCount = db.frames->count();
        expectNothingToRepair();
        EXPECT_EQ(db.chunks->count(), chunkCount);
        EXPECT_EQ(db.frames->count(), frameCount);
    }
    // At least one round needs a real recovery, so the test cannot pass on deletions alone.
    EXPECT_GT(recovered, 0);
}

// The helper pauses with three frame rows in, as checked below, and waits on stdin. Its segment is
// backdated yet must survive the pass untouched.
TEST_F(VideoChunkRecoveryTest, TheSegmentOfALiveWriterProcessIsLeftAlone) {
    WriterProcess writer({db.dbPath().string(), root.string(), "160", "120", "5", "0", "h264", "3"});
    auto chunkLine = writer.readUntil("chunk", std::chrono::seconds(20));
    ASSERT_TRUE(chunkLine);
    ASSERT_TRUE(writer.readUntil("paused", std::chrono::seconds(20)));
    // Strips "chunk " (6 characters) to leave the id.
    const std::string chunkId = chunkLine->substr(6);
    auto temps = leftoverTemps();
    ASSERT_EQ(temps.size(), 1u);
    ageFile(temps[0], 3600);
    const auto size = fs::file_size(temps[0]);

    auto result = storage.recoverIncompleteVideoChunks();
    EXPECT_EQ(result.recoveredCount, 0);
    EXPECT_EQ(result.deletedOrphanCount, 0);
    EXPECT_EQ(result.failedCount, 0);
    EXPECT_EQ(fs::file_size(temps[0]), size);
    EXPECT_TRUE(db.chunks->fetch(chunkId));
    EXPECT_EQ(db.frames->count(chunkId), 3);

    // "go" resumes the helper; it exits 0 with all five frames in a finished, stored segment.
    writer.write("go\n");
    EXPECT_EQ(writer.wait(), 0);
    auto chunk = db.chunks->fetch(chunkId);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->frameCount, 5);
    EXPECT_TRUE(storage.captureExists(chunk->filePath));
}

}  // namespace
}  // namespace kavio::test
