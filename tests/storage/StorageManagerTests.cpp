// StorageManager against a real directory tree, a real SQLite file and real
// movies made by ffmpeg. Only the volume's free-space figure is stood in for.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseError.h"
#include "kavio/storage/StorageError.h"
#include "kavio/storage/StorageManager.h"

namespace kavio::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Builds a Date from epoch milliseconds so a case can sit exactly one millisecond either side of a
// local midnight.
Date fromMilliseconds(int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

// Masking with perms::all keeps only the nine rwx bits, so set-user-ID, set-group-ID and sticky
// bits never take part in the comparison with kPrivateDir or kPrivateFile.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
// Owner read, write and search only, 0700; the expected mode of every directory the manager
// creates.
constexpr fs::perms kPrivateDir = fs::perms::owner_all;
// Owner read and write only, 0600; the expected mode of a saved capture.
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// Runs `action` and returns the StorageError it throws, failing the test
// when it throws nothing or something else.
std::optional<StorageError> storageErrorFrom(const std::function<void()>& action) {
    // Callers write ASSERT_TRUE(err) before using err, because every path that records a failure
    // also returns nullopt.
    try {
        action();
    } catch (const StorageError& e) {
        // The caught error is returned by value, so the caller can still check kind() and what()
        // after the handler ends.
        return e;
    } catch (const std::exception& e) {
        // Any other std::exception is reported as a failure and not rethrown. An exception not
        // derived from std::exception is not caught here and leaves the test.
        ADD_FAILURE() << "threw a non-storage error: " << e.what();
        return std::nullopt;
    }
    // Reached only when action returned normally, which these tests always treat as a failure.
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

// Lists only the direct entries of dir, without recursing. std::set sorts the names, which is why
// ElementsAre(".trash", "2025") expects the dot name first. The directory must exist, or
// directory_iterator throws.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A fresh generator with a constant seed on every call means two calls of the same length return
// identical bytes, and a shorter call returns a prefix of a longer one.
std::string randomBytes(size_t n) {
    std::mt19937 rng(20250305);  // fixed seed: the same "corrupt" file every run
    std::string s(n, '\0');
    // Masking each 32-bit draw with 0xFF keeps its low byte, so every char value can occur,
    // including zeros.
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A real QuickTime file whose only stream is audio: it opens, yet holds no video.
void makeAudioOnlyMovie(const fs::path& p) {
    // The output's directory is created first so that ffmpeg only has to write the file itself.
    fs::create_directories(p.parent_path());
    // The lavfi sine source makes a 0.3 s tone, encoded as AAC into a mov container. -y overwrites
    // an existing file, and the single-quoted path is passed through the shell.
    auto r = runCommand("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.3 -c:a aac -f mov '" +
                        p.string() + "'");
    // A non-zero exit becomes an exception carrying ffmpeg's stderr, so a fixture that could not
    // be built stops the test instead of testing a missing file.
    if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

// The file system's immutable flag: even root cannot unlink, rename or create
// through it, which is the only way to make real deletions fail here.
class ScopedImmutable {
public:
    // The flag is set at construction, and ok_ records whether that worked. Tests check ok() and
    // skip when it failed, rather than expecting a deletion or rename to fail.
    explicit ScopedImmutable(fs::path p) : path_(std::move(p)) { ok_ = setFlag(true); }
    // The flag is cleared only if this object set it, so that TempDir can later remove the path.
    // An immutable leftover could not be deleted.
    ~ScopedImmutable() {
        if (ok_) setFlag(false);
    }
    bool ok() const { return ok_; }
    // Why a test that needs the flag cannot run here.
    static std::string refusal() {
        // Chooses the skip message by effective user ID. Only when running as root is a refusal
        // blamed on the file system.
        return ::geteuid() != 0 ? "needs root: only root (CAP_LINUX_IMMUTABLE) may set the immutable flag, the "
                                  "one way to make a real deletion fail"
                                : "the file system refuses the immutable flag";
    }

private:
    // Read-modify-write of the inode flags: it fetches the current flags, changes only
    // FS_IMMUTABLE_FL and writes them back, so other attribute flags survive. O_RDONLY also opens
    // directories, and O_NONBLOCK keeps the open from blocking on special files. Any failed step
    // returns false, and the descriptor is closed in every case after a successful open.
    bool setFlag(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // Turning the flag on ORs it in, and turning it off masks it out. Either way every
            // other bit is unchanged.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    fs::path path_;
    bool ok_ = false;
};

// Sets the process umask for a scope and puts the previous mask back when the scope ends. Because
// the umask is process-wide, anything created inside the scope is affected.
class ScopedUmask {
public:
    // umask returns the mask it replaced, so one call both installs the new mask and captures the
    // old one for the destructor.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Members are built in declaration order. root needs home, and storage needs root and db's
// repositories, so reordering these fields would pass uninitialised members. The root directory
// itself is not created here; several tests rely on it being absent at first.
class StorageManagerTest : public ::testing::Test {
protected:
    TestDatabase db;
    TempDir home;
    fs::path root = home / "Captures";
    StorageManager storage{root, *db.chunks, *db.frames};

    // Captures log output so tests can read it with Logger::takeCaptured. TearDown switches
    // capture off again so later tests do not inherit it.
    void SetUp() override { Logger::setCapture(true); }
    void TearDown() override { Logger::setCapture(false); }

    // A chunk row named the way the encoder names its segment.
    VideoChunk insertChunk(int64_t start) {
        // Uses display 1 and stores the path relative to the root, as the manager's own rows do.
        // Only the row is inserted, with an end 60 s after the start; callers create the file, or
        // deliberately do not.
        auto path = storage.pathForVideoChunk(dateFromEpochSeconds(start), 1);
        auto chunk = makeChunk(start, start + 60, 1, storage.relativePath(path));
        db.chunks->insert(chunk);
        return chunk;
    }
    void insertFrames(const VideoChunk& chunk, int n, const std::string& word) {
        // Frame timestamps run start, start+1 and so on, and each text contains word, so
        // ftsMatches on word finds exactly this chunk's frames.
        for (int i = 0; i < n; ++i)
            db.frames->insert(makeFrame(chunk.id, chunk.startTimestamp + i, word + " on screen"));
    }
    // Resolves the row's stored relative path back against the root.
    fs::path fileOf(const VideoChunk& chunk) const { return storage.fullPath(chunk.filePath); }
    // A row counts as present when fetch by id returns a value; used after repair to see whether a
    // row was deleted.
    bool rowExists(const VideoChunk& chunk) { return db.chunks->fetch(chunk.id).has_value(); }
};

// MARK: paths

TEST_F(StorageManagerTest, DayDirectoryFollowsLocalMidnightAndNameFollowsAbsoluteTime) {
    // Each case gives a zone and an instant that is local midnight there, with the directory names
    // expected on either side of it.
    struct Case {
        const char* zone;
        int64_t midnightMs;  // local midnight as epoch milliseconds
        const char* dayBefore;
        const char* dayAfter;
    };
    const std::vector<Case> cases = {
        {"UTC", 1741132800000, "2025/03/04", "2025/03/05"},
        {"Europe/Berlin", 1741129200000, "2025/03/04", "2025/03/05"},     // winter, UTC+1
        {"Europe/Berlin", 1751320800000, "2025/06/30", "2025/07/01"},     // summer, UTC+2
        {"America/New_York", 1735707600000, "2024/12/31", "2025/01/01"},  // the year turns over
    };
    // Each case runs under its own ScopedTimeZone, so the day directory is computed in that zone
    // while the file name stays absolute.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.dayAfter);
        ScopedTimeZone tz(c.zone);
        // Traced for UTC: 1741132800000 - 1 = 1741132799999 falls on the earlier day, giving
        // 2025/03/04/1741132799999-3.mov, while midnight itself goes into 2025/03/05. The same
        // absolute instant lands in different day directories under different zones.
        auto before = storage.pathForVideoChunk(fromMilliseconds(c.midnightMs - 1), 3);
        auto after = storage.pathForVideoChunk(fromMilliseconds(c.midnightMs), 3);
        EXPECT_EQ(before, root / c.dayBefore / (std::to_string(c.midnightMs - 1) + "-3.mov"));
        EXPECT_EQ(after, root / c.dayAfter / (std::to_string(c.midnightMs) + "-3.mov"));
    }
}

// Checks how a segment's final and temporary names are built, including millisecond truncation and
// the epoch itself.
TEST_F(StorageManagerTest, SegmentAndTemporaryNames) {
    ScopedTimeZone tz("UTC");
    struct Case {
        Date start;
        int64_t displayId;
        const char* relative;
    };
    // 1741132800.5 s becomes 1741132800500 ms in the name, and the display ID follows a hyphen
    // before .mov.
    const std::vector<Case> cases = {
        {dateFromEpochSeconds(1741132800.5), 1, "2025/03/05/1741132800500-1.mov"},
        // Milliseconds are truncated, not rounded.
        {Date(std::chrono::microseconds(1741132800999999)), 42, "2025/03/05/1741132800999-42.mov"},
        {dateFromEpochSeconds(int64_t{0}), 0, "1970/01/01/0-0.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto final = storage.pathForVideoChunk(c.start, c.displayId);
        EXPECT_EQ(final, root / c.relative);
        // The temporary file lives in the same directory as the final one, with a leading dot and
        // a .tmp suffix. For example, 1741132800500-1.mov becomes .1741132800500-1.mov.tmp, so the
        // two stay on one file system for a rename.
        auto temp = final.parent_path() / ("." + final.filename().string() + ".tmp");
        EXPECT_EQ(storage.tempPathForVideoChunk(c.start, c.displayId), temp);
        // The static overload derives the temporary path from a final path alone; it must agree
        // with the overload built from start and display.
        EXPECT_EQ(StorageManager::tempPathForVideoChunk(final), temp);
    }
}

// relativePath strips the root only from paths that are really under it; anything else comes back
// unchanged, absolute.
TEST_F(StorageManagerTest, RelativePathRoundTripsAndLeavesForeignPathsAlone) {
    ScopedTimeZone tz("UTC");
    auto segment = storage.pathForVideoChunk(dateFromEpochSeconds(1741132800.5), 1);
    struct Case {
        fs::path url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {segment, "2025/03/05/1741132800500-1.mov"},
        {root / "shot.png", "shot.png"},
        {"/elsewhere/2025/03/05/1-1.mov", "/elsewhere/2025/03/05/1-1.mov"},
        // A sibling whose name merely starts with the root's name is not under it.
        {root.string() + "Old/2025/03/05/1-1.mov", root.string() + "Old/2025/03/05/1-1.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.string());
        EXPECT_EQ(storage.relativePath(c.url), c.expected);
    }
    // A relative path fed back to fullPath must give the same absolute path, so rows stay valid
    // across root lookups.
    auto rel = storage.relativePath(segment);
    EXPECT_EQ(storage.fullPath(rel), segment);

    // captureExists takes the stored relative form and captureExistsAt the absolute one; both
    // follow the real file, which is written only after the first check.
    EXPECT_FALSE(storage.captureExists(rel));
    writeFile(segment, "movie");
    EXPECT_TRUE(storage.captureExists(rel));
    EXPECT_TRUE(storage.captureExistsAt(segment));
}

// MARK: directories and permissions

TEST_F(StorageManagerTest, CreatedDirectoriesAndSavedFilesArePrivateWhateverTheUmask) {
    // 0777 would leave mkdir's and open's own modes with no bits at all.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        // to_string prints the mask in decimal, so umask 022 appears in the trace as 18.
        SCOPED_TRACE("umask " + std::to_string(mask));
        // Each mask gets a new base and manager, so every directory is created under that mask
        // instead of being found already there.
        TempDir base;
        StorageManager fresh(base / "Captures", *db.chunks, *db.frames);
        auto segment = fresh.pathForVideoChunk(dateFromEpochSeconds(int64_t{1741132800}), 1);
        auto shot = fresh.fullPath("2024/01/02/shot.png");
        {
            // The umask is in force only while the directory and file are created; the checks
            // below run after it is restored.
            ScopedUmask um(mask);
            fresh.ensureVideoChunkDirectoryExists(segment);
            fresh.saveCapture("pixels", shot);
        }
        // Walks up from the day directory to just below base, so the Captures root, year, month
        // and day directories must all be 0700.
        for (auto d = segment.parent_path(); d != base.path(); d = d.parent_path()) {
            SCOPED_TRACE(d.string());
            EXPECT_EQ(modeOf(d), kPrivateDir);
        }
        // This walk stops at the storage root, which the loop above already checked, and covers
        // the capture's own 2024/01/02 chain.
        for (auto d = shot.parent_path(); d != fresh.storageBaseURL(); d = d.parent_path()) {
            SCOPED_TRACE(d.string());
            EXPECT_EQ(modeOf(d), kPrivateDir);
        }
        EXPECT_EQ(modeOf(shot), kPrivateFile);
        EXPECT_EQ(readFile(shot), "pixels");
    }
}

// A regular file stands where the year directory must go, so creating root/2025/03/05 cannot
// succeed.
TEST_F(StorageManagerTest, DirectoryCreationFailureIsReported) {
    // A plain file where the year directory belongs.
    writeFile(root / "2025", "not a directory");
    auto segment = root / "2025/03/05/1741132800000-1.mov";
    // Both the segment-directory call and saveCapture create parent directories, so both must
    // report directoryCreationFailed.
    const std::vector<std::pair<std::string, std::function<void()>>> actions = {
        {"ensureVideoChunkDirectoryExists", [&] { storage.ensureVideoChunkDirectoryExists(segment); }},
        {"saveCapture", [&] { storage.saveCapture("x", segment); }},
    };
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        auto err = storageErrorFrom(action);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), StorageError::Kind::directoryCreationFailed);
        EXPECT_THAT(err->what(), StartsWith("Failed to create directory: "));
        // Each failure must leave the blocking file as it was, neither replacing nor truncating
        // it.
        EXPECT_EQ(readFile(root / "2025"), "not a directory");
    }
}

// MARK: finalizing segments

TEST_F(StorageManagerTest, FinalizeMovesTemporaryIntoPlaceReplacingAnOldFile) {
    // The two runs use different start seconds, so the second run's final name does not collide
    // with the file the first run left behind.
    for (bool finalExists : {false, true}) {
        SCOPED_TRACE(finalExists ? "final file exists" : "no final file");
        const int64_t start = finalExists ? 1741132801 : 1741132800;
        auto final = storage.pathForVideoChunk(dateFromEpochSeconds(start), 1);
        auto temp = StorageManager::tempPathForVideoChunk(final);
        storage.ensureVideoChunkDirectoryExists(final);
        writeFile(temp, "new segment");
        // Only in the second run does an older final file exist, so the rename must replace it
        // rather than fail.
        if (finalExists) writeFile(final, "old segment");

        // After finalizing, the final path holds the new content and the temporary name is gone,
        // which means a move rather than a copy.
        storage.finalizeVideoChunk(temp, final);

        EXPECT_EQ(readFile(final), "new segment");
        EXPECT_FALSE(fs::exists(temp));
    }
}

// With no temporary file there is nothing to move; the call must fail without touching the
// existing final file.
TEST_F(StorageManagerTest, FinalizeWithoutTemporaryFileFailsAndKeepsTheFinalFile) {
    auto final = storage.pathForVideoChunk(dateFromEpochSeconds(int64_t{1741132800}), 1);
    auto temp = StorageManager::tempPathForVideoChunk(final);
    writeFile(final, "old segment");

    auto err = storageErrorFrom([&] { storage.finalizeVideoChunk(temp, final); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::saveFailed);
    // The message embeds the full temporary path after a fixed prefix.
    EXPECT_EQ(std::string(err->what()), "Failed to save file: Temporary file does not exist: " + temp.string());
    EXPECT_EQ(readFile(final), "old segment");
}

// A rename into an immutable directory fails with EPERM. Both files are written first, because
// once the flag is on, no entry in that directory can be created.
TEST_F(StorageManagerTest, FinalizeReportsAFailedRename) {
    auto final = storage.pathForVideoChunk(dateFromEpochSeconds(int64_t{1741132800}), 1);
    auto temp = StorageManager::tempPathForVideoChunk(final);
    writeFile(temp, "new segment");
    writeFile(final, "old segment");
    ScopedImmutable lock(final.parent_path());
    if (!lock.ok()) GTEST_SKIP() << ScopedImmutable::refusal();

    auto err = storageErrorFrom([&] { storage.finalizeVideoChunk(temp, final); });
    ASSERT_TRUE(err);
    EXPECT_EQ(std::string(err->what()),
              std::string("Failed to save file: Failed to rename video segment: ") + std::strerror(EPERM));
    // A failed rename leaves both the temporary and the old final file as they were.
    EXPECT_EQ(readFile(temp), "new segment");
    EXPECT_EQ(readFile(final), "old segment");
}

// MARK: deleting files

TEST_F(StorageManagerTest, DeletingRemovesTheFileAndAMissingFileIsNoError) {
    // Covers the relative and absolute forms of both deleters for segments and for captures.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> deleters = {
        {"deleteVideoChunk", [&](const std::string& rel) { storage.deleteVideoChunk(rel); }},
        {"deleteVideoChunkAt", [&](const std::string& rel) { storage.deleteVideoChunkAt(storage.fullPath(rel)); }},
        {"deleteCapture", [&](const std::string& rel) { storage.deleteCapture(rel); }},
        {"deleteCaptureAt", [&](const std::string& rel) { storage.deleteCaptureAt(storage.fullPath(rel)); }},
    };
    for (const auto& [name, remove] : deleters) {
        SCOPED_TRACE(name);
        // ".." inside a file name is harmless and must not be refused.
        const std::string rel = "2025/03/05/" + name + "..v2.mov";
        writeFile(storage.fullPath(rel), "segment");
        EXPECT_NO_THROW(remove(rel));
        EXPECT_FALSE(fs::exists(storage.fullPath(rel)));
        // The second call finds the file already gone; deleting a missing file must not throw.
        EXPECT_NO_THROW(remove(rel));
    }
}

// Each bad path would reach victim.mov beside the root. The empty string is refused too, and its
// message is then exactly "Invalid path: ".
TEST_F(StorageManagerTest, RelativeDeletesRefusePathsThatLeaveTheRoot) {
    // The victim sits right beside the storage root.
    const fs::path victim = home / "victim.mov";
    writeFile(victim, "keep me");
    writeFile(root / "2025/03/05/inside.mov", "keep me too");
    const std::vector<std::string> badPaths = {
        victim.string(), "../victim.mov", "2025/../../victim.mov", "2025/03/05/../../../../victim.mov", "",
    };
    // Only the relative-path deleters are tested here, since these are the ones given stored paths
    // that could climb out.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> deleters = {
        {"deleteVideoChunk", [&](const std::string& rel) { storage.deleteVideoChunk(rel); }},
        {"deleteCapture", [&](const std::string& rel) { storage.deleteCapture(rel); }},
    };
    // Symbolic links below the root lead out of it just as well.
    fs::create_directory_symlink(home.path(), root / "linked");
    fs::create_symlink(victim, root / "2025/03/05/link.mov");
    // The message names the component that is a link: the directory "linked" in one case and the
    // file "link.mov" itself in the other.
    const std::vector<std::pair<std::string, std::string>> linkedPaths = {
        {"linked/victim.mov", "Invalid path: linked/victim.mov (linked is a symbolic link)"},
        {"2025/03/05/link.mov", "Invalid path: 2025/03/05/link.mov (link.mov is a symbolic link)"},
    };
    for (const auto& [name, remove] : deleters) {
        for (const auto& bad : badPaths) {
            SCOPED_TRACE(name + "(\"" + bad + "\")");
            auto err = storageErrorFrom([&] { remove(bad); });
            ASSERT_TRUE(err);
            EXPECT_EQ(err->kind(), StorageError::Kind::invalidPath);
            EXPECT_EQ(std::string(err->what()), "Invalid path: " + bad);
            // Checked after every attempt, so the first refusal that still deletes something is
            // pinned down.
            EXPECT_EQ(readFile(victim), "keep me");
        }
        for (const auto& [bad, message] : linkedPaths) {
            SCOPED_TRACE(name + "(\"" + bad + "\")");
            auto err = storageErrorFrom([&] { remove(bad); });
            ASSERT_TRUE(err);
            EXPECT_EQ(err->kind(), StorageError::Kind::invalidPath);
            EXPECT_EQ(std::string(err->what()), message);
            EXPECT_EQ(readFile(victim), "keep me");
            // The file link must not be removed either; deleting the link would already count as
            // acting on it.
            EXPECT_TRUE(fs::is_symlink(root / "2025/03/05/link.mov"));
        }
    }
    // The refusals must leave a real file inside the root alone.
    EXPECT_TRUE(fs::exists(root / "2025/03/05/inside.mov"));
}

// What the cleaners refuse to follow, the writers refuse to write through:
// a linked folder below the root would hold files counted and removed by
// nobody. The root itself may be a link.
TEST_F(StorageManagerTest, WritersRefuseAFolderLinkedBelowTheRoot) {
    // Writers must refuse to create files through a link found below the root.
    const Date when = dateFromEpochSeconds(int64_t{1741132800});
    const fs::path outside = home / "outside";
    fs::create_directories(outside);
    const struct {
        std::string what;
        fs::path file;
        std::function<void(const fs::path&)> write;
    } writers[] = {
        {"a video segment's folder", storage.pathForVideoChunk(when, 1),
         [&](const fs::path& f) { storage.ensureVideoChunkDirectoryExists(f); }},
        {"a still", storage.pathForDisplayStill(when, 1, "s1"),
         [&](const fs::path& f) { storage.saveCapture("still", f, false); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        const fs::path rel = fs::path(storage.relativePath(w.file));
        // The first component of the relative path is the top-level folder the writer will use.
        // That folder is replaced by a link pointing outside.
        const fs::path linked = root / *rel.begin();
        // The root must exist before a link can be created inside it.
        fs::create_directories(root);
        fs::create_directory_symlink(outside, linked);
        auto err = storageErrorFrom([&] { w.write(w.file); });
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), StorageError::Kind::invalidPath);
        // The error names the linked component, followed by "is a symbolic link".
        EXPECT_THAT(std::string(err->what()), HasSubstr(rel.begin()->string() + " is a symbolic link"));
        // The refused write must not leave anything in the link's target.
        EXPECT_TRUE(fs::is_empty(outside));
        // fs::remove deletes the link itself, not the outside directory it points to.
        fs::remove(linked);
        // A real folder there is written as ever.
        EXPECT_NO_THROW(w.write(w.file));
        EXPECT_TRUE(fs::is_directory(w.file.parent_path()));
    }
    // A root that is a link is the user's choice of disk.
    TempDir other;
    const fs::path linkedRoot = home / "LinkedCaptures";
    fs::create_directory_symlink(other.path(), linkedRoot);
    // Here the root is itself a link, to another temporary directory. Writing through it must
    // succeed, since the checks apply only to components below the root.
    StorageManager elsewhere{linkedRoot, *db.chunks, *db.frames};
    EXPECT_NO_THROW(elsewhere.saveCapture("still", elsewhere.pathForDisplayStill(when, 1, "s2"), false));
}

// An immutable file cannot be unlinked, even by root, so the deletion fails with EPERM.
TEST_F(StorageManagerTest, FailedDeletionIsReported) {
    auto file = root / "2025/03/05/stuck.mov";
    writeFile(file, "segment");
    ScopedImmutable lock(file);
    if (!lock.ok()) GTEST_SKIP() << ScopedImmutable::refusal();

    auto err = storageErrorFrom([&] { storage.deleteVideoChunk("2025/03/05/stuck.mov"); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::deleteFailed);
    EXPECT_THAT(err->what(), StartsWith("Failed to delete file: "));
    EXPECT_THAT(err->what(), HasSubstr(std::strerror(EPERM)));
    // The failed deletion must not leave the file half-removed; it is still there.
    EXPECT_TRUE(fs::exists(file));
}

// MARK: crash repair

TEST_F(StorageManagerTest, CrashRepairRemovesLeftoversAndKeepsLiveAndGoodSegments) {
    // A finished segment that plays, with its completed row.
    auto good = insertChunk(1741132800);
    // A playable movie under the row's path; this is the one finished segment repair must keep.
    makeMovie(fileOf(good));
    // The row is updated with the file's real size and a frame count, as a finished segment's row
    // would be.
    good.fileSize = static_cast<int64_t>(fs::file_size(fileOf(good)));
    good.frameCount = 5;
    db.chunks->update(good);
    insertFrames(good, 2, "goodkiwi");
    // A finished segment that is garbage.
    auto corrupt = insertChunk(1741132900);
    // 4096 random bytes where a movie should be, with a frame, so deletion must also remove that
    // frame from the index.
    writeFile(fileOf(corrupt), randomBytes(4096));
    insertFrames(corrupt, 1, "corruptmango");
    // A row whose file is gone.
    auto lost = insertChunk(1741133000);
    insertFrames(lost, 2, "zebraorphan");
    // A segment still being written: row plus a temporary file its writer holds locked.
    auto writing = insertChunk(1741133100);
    auto writingTemp = StorageManager::tempPathForVideoChunk(fileOf(writing));
    writeFile(writingTemp, "partial");
    // An exclusive flock on the test's own descriptor. flock locks belong to the open file
    // description, so repair's separate open of the same file sees it as held.
    int writer = ::open(writingTemp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // A writer that died: row plus a stale temporary file only.
    auto dead = insertChunk(1741133200);
    auto deadTemp = StorageManager::tempPathForVideoChunk(fileOf(dead));
    // The dead writer left only a temporary file and no lock, so its row has no final file.
    writeFile(deadTemp, "partial");
    // Temporary files without rows, and files repair must not touch.
    auto strayOld = root / "2025/01/01/.1735689600000-2.mov.tmp";
    auto strayYoung = root / "2025/01/01/.1735689700000-2.mov.tmp";
    auto otherHidden = root / "2025/01/01/.notes.tmp";
    auto otherKind = root / "2025/01/01/notes.txt";
    for (const auto& p : {strayOld, strayYoung, otherHidden, otherKind}) writeFile(p, "partial");
    // Segment files no row lists: a playable one and a garbage one.
    auto untracked = root / "2025/01/01/1735689800000-2.mov";
    auto untrackedGarbage = root / "2025/01/02/1735776000000-2.mov";
    makeMovie(untracked);
    writeFile(untrackedGarbage, randomBytes(1000));

    // The lock decides, not the age: an old locked file stays, a young unlocked one goes.
    for (const auto& p : {strayYoung}) ageFile(p, 5);
    // The locked temporary is aged as old as the stale ones, and strayYoung is only 5 s old, so
    // age alone could not explain which files survive.
    for (const auto& p : {writingTemp, deadTemp, strayOld, otherHidden}) ageFile(p, 3600);

    // The lock is still held while repair runs and is released only after it.
    auto result = storage.recoverIncompleteVideoChunks();
    ::close(writer);

    // Three unlocked temporary files with nothing to recover, the lost row,
    // the corrupt segment, the dead writer's row and two files without rows.
    EXPECT_EQ(result.deletedOrphanCount, 8);
    // The failure count is 0 because every deletion went through, and nothing was recovered.
    EXPECT_EQ(result.failedCount, 0);
    EXPECT_EQ(result.recoveredCount, 0);

    EXPECT_TRUE(rowExists(good));
    EXPECT_TRUE(fs::exists(fileOf(good)));
    EXPECT_EQ(db.frames->count(good.id), 2);
    // The good chunk's frames remain searchable through the full-text index.
    EXPECT_THAT(ftsMatches(*db.manager, "goodkiwi"), Not(IsEmpty()));

    EXPECT_FALSE(rowExists(corrupt));
    EXPECT_FALSE(fs::exists(fileOf(corrupt)));
    EXPECT_EQ(db.frames->count(corrupt.id), 0);
    // The corrupt chunk's frames are also gone from the full-text index, not only from the frames
    // table.
    EXPECT_THAT(ftsMatches(*db.manager, "corruptmango"), IsEmpty());

    EXPECT_FALSE(rowExists(lost));
    EXPECT_EQ(db.frames->count(lost.id), 0);
    EXPECT_THAT(ftsMatches(*db.manager, "zebraorphan"), IsEmpty());

    EXPECT_TRUE(rowExists(writing));
    EXPECT_TRUE(fs::exists(writingTemp));
    // With its temporary file deleted, the dead writer's row has no file left, so it is removed as
    // orphaned.
    EXPECT_FALSE(rowExists(dead));
    EXPECT_FALSE(fs::exists(deadTemp));

    EXPECT_FALSE(fs::exists(strayOld));
    EXPECT_FALSE(fs::exists(strayYoung));
    // otherHidden is old and unlocked, yet stays because its name is not a segment temporary.
    EXPECT_TRUE(fs::exists(otherHidden));
    EXPECT_TRUE(fs::exists(otherKind));
    EXPECT_FALSE(fs::exists(untracked));
    EXPECT_FALSE(fs::exists(untrackedGarbage));
    // Only the good row and the locked writer's row remain.
    EXPECT_EQ(db.chunks->count(), 2);

    // Temporary files are logged by file name only, rows by their stored relative path, and
    // untracked files by their path relative to the root.
    auto log = Logger::takeCaptured();
    EXPECT_THAT(log, HasSubstr("Deleted incomplete temp file: " + strayOld.filename().string() + "\n"));
    EXPECT_THAT(log, HasSubstr("Deleted incomplete temp file: " + strayYoung.filename().string() + "\n"));
    EXPECT_THAT(log, HasSubstr("Deleted incomplete temp file: " + deadTemp.filename().string() + "\n"));
    EXPECT_THAT(log, HasSubstr("Deleted orphaned DB record (no file): " + lost.filePath + "\n"));
    EXPECT_THAT(log, HasSubstr("Deleted orphaned DB record (no file): " + dead.filePath + "\n"));
    EXPECT_THAT(log, HasSubstr("Deleted corrupt video: " + corrupt.filePath + "\n"));
    EXPECT_THAT(log, HasSubstr("Deleted video file without a record: 2025/01/01/1735689800000-2.mov\n"));
    EXPECT_THAT(log, HasSubstr("Deleted video file without a record: 2025/01/02/1735776000000-2.mov\n"));
}

// Repair counts a temporary file it cannot delete as a failure and still deletes the others.
TEST_F(StorageManagerTest, CrashRepairCountsTemporaryFilesItCannotDelete) {
    auto stuck = root / "2025/03/05/.1741132800000-1.mov.tmp";
    auto loose = root / "2025/03/05/.1741132900000-1.mov.tmp";
    writeFile(stuck, "partial");
    writeFile(loose, "partial");
    ageFile(stuck, 15);
    ageFile(loose, 15);
    // The file is aged before the flag goes on, because an immutable file's times can no longer be
    // changed.
    ScopedImmutable lock(stuck);
    if (!lock.ok()) GTEST_SKIP() << ScopedImmutable::refusal();

    auto result = storage.recoverIncompleteVideoChunks();

    // One failure for stuck and one deletion for loose: the failure does not stop the scan.
    EXPECT_EQ(result.failedCount, 1);
    EXPECT_EQ(result.deletedOrphanCount, 1);
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(loose));
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("Failed to delete temp file " + stuck.filename().string() + ": " +
                                                  std::strerror(EPERM) + "\n"));
}

// With the database closed, the file-level pass still removes stale temporaries; the row pass logs
// the database error instead.
TEST_F(StorageManagerTest, CrashRepairWithoutDatabaseStillClearsTemporaryFiles) {
    auto stale = root / "2025/03/05/.1741132800000-1.mov.tmp";
    writeFile(stale, "partial");
    ageFile(stale, 15);
    db.manager->close();

    auto result = storage.recoverIncompleteVideoChunks();

    EXPECT_EQ(result.deletedOrphanCount, 1);
    EXPECT_EQ(result.failedCount, 0);
    EXPECT_FALSE(fs::exists(stale));
    // The logged text ends with what() from DatabaseError::notOpened(), which shows the database
    // error is passed through.
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr(std::string("Failed to clean orphaned DB records: ") +
                                                  DatabaseError::notOpened().what() + "\n"));
}

// Rows whose path leads out of the root, each beside a victim file that looks
// corrupt: neither repair pass may read, delete or act on them.
TEST_F(StorageManagerTest, RepairLeavesRowsWhosePathLeavesTheRootAlone) {
    // storedPath turns a victim's absolute path into the path string the row will hold.
    struct Case {
        std::string what;
        std::function<std::string(const fs::path& victim)> storedPath;
    };
    const std::vector<Case> cases = {
        {"absolute", [](const fs::path& victim) { return victim.string(); }},
        {"climbing", [](const fs::path& victim) { return "../outside/" + victim.filename().string(); }},
        {"climbing midway", [](const fs::path& victim) { return "2025/../../outside/" + victim.filename().string(); }},
        {"linked directory", [](const fs::path& victim) { return "linked/" + victim.filename().string(); }},
        {"linked file",
         [&](const fs::path& victim) {
             // A file link inside the root pointing at the victim. The row stores the link's
             // relative path, which looks in-root.
             auto link = root / "2025/03/05" / ("link-" + victim.filename().string());
             fs::create_directories(link.parent_path());
             fs::create_symlink(victim, link);
             return storage.relativePath(link);
         }},
    };
    const std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> passes = {
        {"recoverIncompleteVideoChunks", [&] { return storage.recoverIncompleteVideoChunks().leftAlone; }},
        {"cleanupUnreadableVideoChunks", [&] { return storage.cleanupUnreadableVideoChunks().leftAlone; }},
    };
    const fs::path outside = home / "outside";
    // The root is created so the linked directory can be placed inside it before any case uses it.
    fs::create_directories(root);
    fs::create_directory_symlink(outside, root / "linked");
    // Every victim holds the same garbage that repair deletes as corrupt elsewhere, so any pass
    // that read a victim would also remove it.
    const std::string garbage = randomBytes(4096);
    int n = 0;
    std::vector<std::pair<VideoChunk, fs::path>> rows;
    for (const auto& c : cases) {
        const fs::path victim = outside / ("victim" + std::to_string(++n) + ".mov");
        writeFile(victim, garbage);
        // Starts step by 100 s per case so each row is distinct.
        auto chunk = makeChunk(1741132800 + 100 * n, 1741132860 + 100 * n, 1, c.storedPath(victim));
        db.chunks->insert(chunk);
        insertFrames(chunk, 2, "keptword");
        rows.emplace_back(chunk, victim);
    }

    for (const auto& [pass, run] : passes) {
        SCOPED_TRACE(pass);
        // Earlier output is discarded so this pass's log is read alone.
        Logger::takeCaptured();
        std::vector<std::string> leftAlone = run();
        auto log = Logger::takeCaptured();
        // Exactly one left-alone entry per case; each entry starts with the stored path and then
        // the reason.
        EXPECT_EQ(leftAlone.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            const auto& [chunk, victim] = rows[i];
            EXPECT_EQ(readFile(victim), garbage);
            EXPECT_TRUE(rowExists(chunk));
            EXPECT_EQ(db.frames->count(chunk.id), 2);
            EXPECT_THAT(leftAlone, Contains(StartsWith(chunk.filePath + ": Invalid path: ")));
            EXPECT_THAT(log, HasSubstr("Left video segment alone: " + chunk.filePath + ": Invalid path: "));
        }
    }
    // Neither pass removed the linked directory in the root.
    EXPECT_TRUE(fs::is_symlink(root / "linked"));
}

// Takes every free file descriptor but `spare` for the scope, so the next
// open beyond them fails with EMFILE, as on a busy machine.
class ScopedDescriptorShortage {
public:
    // The soft limit is first lowered to at most 4096 so the fill loop below ends quickly.
    // Descriptors are then taken until open fails, and spare of them are handed back. Afterwards
    // exactly spare opens succeed before EMFILE.
    explicit ScopedDescriptorShortage(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        struct rlimit lower = old_;
        lower.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        // The loop ends at the first failed open, normally the limit being reached.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < spare && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    // Closing every taken descriptor before restoring the old limit returns the process to where
    // it started.
    ~ScopedDescriptorShortage() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    struct rlimit old_ {};
    std::vector<int> taken_;
};

// A segment that cannot be read for a reason other than its content is not
// corrupt: both passes leave it and its frames alone and say so.
TEST_F(StorageManagerTest, SegmentsThatCannotBeReadAreLeftAloneAndReported) {
    // Each case makes the row's path something that exists but cannot be read as a movie, together
    // with the reason the passes must report.
    struct Case {
        std::string what;
        std::string storedPath;
        std::function<void(const fs::path&)> make;
        int spareDescriptors;  // -1: no shortage
        std::string reason;
    };
    const std::vector<Case> cases = {
        // At the root's top level the file is opened while only the root is:
        // one spare descriptor reaches the file's directory but not the file.
        {"no descriptors left", "1741132800000-1.mov", [](const fs::path& p) { makeMovie(p); }, 1,
         std::string("cannot be read: ") + std::strerror(EMFILE)},
        {"a directory", "2025/03/05/1741132900000-1.mov", [](const fs::path& p) { fs::create_directories(p); }, -1,
         "cannot be read: not a regular file"},
        {"a pipe", "2025/03/05/1741133000000-1.mov",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             // ASSERT_EQ inside this lambda returns only from the lambda, so a failed mkfifo is
             // recorded and the loop goes on.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         -1, "cannot be read: not a regular file"},
    };
    const std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> passes = {
        {"recoverIncompleteVideoChunks", [&] { return storage.recoverIncompleteVideoChunks().leftAlone; }},
        {"cleanupUnreadableVideoChunks", [&] { return storage.cleanupUnreadableVideoChunks().leftAlone; }},
    };
    for (const auto& c : cases) {
        for (const auto& [pass, run] : passes) {
            SCOPED_TRACE(c.what + ", " + pass);
            // The same start and path are reused on every iteration; the row and file are removed
            // at the end of each, leaving them free.
            auto chunk = makeChunk(1741132800, 1741132860, 1, c.storedPath);
            db.chunks->insert(chunk);
            insertFrames(chunk, 3, "keptword");
            c.make(fileOf(chunk));
            db.chunks->fetchAll();  // a reader connection stands ready in the pool
            Logger::takeCaptured();

            std::vector<std::string> leftAlone;
            // The shortage lives only during the pass, so the checks below can open files and the
            // database again.
            if (c.spareDescriptors >= 0) {
                ScopedDescriptorShortage shortage(c.spareDescriptors);
                leftAlone = run();
            } else {
                leftAlone = run();
            }

            // ElementsAre requires exactly one entry: this row, its stored path and the case's
            // reason.
            EXPECT_THAT(leftAlone, ElementsAre(chunk.filePath + ": " + c.reason));
            EXPECT_THAT(Logger::takeCaptured(),
                        HasSubstr("Left video segment alone: " + chunk.filePath + ": " + c.reason + "\n"));
            EXPECT_TRUE(rowExists(chunk));
            EXPECT_EQ(db.frames->count(chunk.id), 3);
            // symlink_status counts a directory or pipe entry as existing without reading it, so
            // this checks that the pass left the entry in place.
            EXPECT_TRUE(fs::exists(fs::symlink_status(fileOf(chunk))));
            if (c.spareDescriptors >= 0) {
                // With descriptors to spare again the segment reads as the movie it is.
                auto again = storage.recoverIncompleteVideoChunks();
                EXPECT_THAT(again.leftAlone, IsEmpty());
                EXPECT_EQ(again.deletedOrphanCount, 0);
                EXPECT_TRUE(rowExists(chunk));
            }
            // Removes this iteration's row and entry; remove_all also handles the directory case.
            db.chunks->deleteById(chunk.id);
            fs::remove_all(fileOf(chunk));
        }
    }
}

// MARK: unreadable chunks

TEST_F(StorageManagerTest, UnreadableChunksAreRemovedWithTheirFrames) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        int frames;
    };
    // Each unreadable kind carries its own frame count, so the deleted-frame total and each log
    // line can be traced to a case.
    const std::vector<Case> unreadable = {
        {"random bytes", [](const fs::path& p) { writeFile(p, randomBytes(8192)); }, 2},
        {"empty file", [](const fs::path& p) { writeFile(p, ""); }, 1},
        {"audio only", makeAudioOnlyMovie, 3},
        {"truncated movie",
         [&](const fs::path& p) {
             auto whole = home / "whole.mov";
             makeMovie(whole);
             auto bytes = readFile(whole);
             writeFile(p, bytes.substr(0, bytes.size() / 2));  // the track index sits at the end
         },
         0},
    };
    std::vector<VideoChunk> bad;
    // start is raised before each use: the bad chunks sit at +100 to +400, the good one at +500
    // and the lost one at +600.
    int64_t start = 1741132800;
    for (const auto& c : unreadable) {
        bad.push_back(insertChunk(start += 100));
        c.make(fileOf(bad.back()));
        insertFrames(bad.back(), c.frames, "badword");
    }
    auto good = insertChunk(start += 100);
    makeMovie(fileOf(good));
    insertFrames(good, 2, "goodkiwi");
    // Missing files are crash repair's business, not this operation's.
    auto lost = insertChunk(start += 100);
    insertFrames(lost, 4, "lostword");

    auto result = storage.cleanupUnreadableVideoChunks();

    // Only the four unreadable segments are deleted; the good one reads, and the missing file is
    // skipped.
    EXPECT_EQ(result.deletedCount, 4);
    // 2 + 1 + 3 + 0 = 6 frames in total, one count per unreadable case in order.
    EXPECT_EQ(result.deletedFrameCount, 2 + 1 + 3 + 0);
    auto log = Logger::takeCaptured();
    for (size_t i = 0; i < unreadable.size(); ++i) {
        SCOPED_TRACE(unreadable[i].what);
        EXPECT_FALSE(rowExists(bad[i]));
        EXPECT_FALSE(fs::exists(fileOf(bad[i])));
        EXPECT_EQ(db.frames->count(bad[i].id), 0);
        EXPECT_THAT(log, HasSubstr("Found unreadable video segment: " + bad[i].filePath + "\n"));
        // The deletion line identifies the chunk by id, where the "found" line uses its stored
        // path.
        EXPECT_THAT(log, HasSubstr("Deleted unreadable segment " + bad[i].id + " with " +
                                   std::to_string(unreadable[i].frames) + " frames\n"));
    }
    EXPECT_THAT(ftsMatches(*db.manager, "badword"), IsEmpty());
    EXPECT_TRUE(rowExists(good));
    EXPECT_TRUE(fs::exists(fileOf(good)));
    EXPECT_EQ(db.frames->count(good.id), 2);
    EXPECT_TRUE(rowExists(lost));
    EXPECT_EQ(db.frames->count(lost.id), 4);
}

// With the database closed, no segment is deleted, not even the corrupt file; an error is logged
// instead.
TEST_F(StorageManagerTest, UnreadableCleanupWithoutDatabaseReportsNothingDone) {
    auto chunk = insertChunk(1741132800);
    writeFile(fileOf(chunk), randomBytes(4096));
    db.manager->close();

    auto result = storage.cleanupUnreadableVideoChunks();

    EXPECT_EQ(result.deletedCount, 0);
    EXPECT_EQ(result.deletedFrameCount, 0);
    EXPECT_TRUE(fs::exists(fileOf(chunk)));
    EXPECT_THAT(Logger::takeCaptured(), HasSubstr("Error during unreadable segment cleanup: "));
}

// MARK: space

TEST_F(StorageManagerTest, StorageUsageCountsWhatVisibleFilesTakeOnDiskAndIsCachedUntilInvalidated) {
    // Usage is counted in allocated blocks, so results may exceed the logical sizes by up to this
    // margin.
    constexpr uint64_t kSlack = 256 * 1024;  // whole blocks, and a few for small files
    allocateFile(root / "2025/03/05/1741132800000-1.mov", 30'000'000);
    allocateFile(root / "2025/03/05/1741132900000-1.mov", 20'000'000);
    // A sparse file: 3 GB long, a few bytes on disk. Its length is not what counts.
    auto sparse = root / "2025/03/06/1741219200000-1.mov";
    writeFile(sparse, "header");
    // resize_file extends the length without allocating, so only "header"'s block is really on
    // disk and falls within the slack.
    fs::resize_file(sparse, 3'000'000'000);
    // Hidden: a segment being written and a hidden directory's contents.
    allocateFile(root / "2025/03/05/.1741133000000-1.mov.tmp", 40'000'000);
    allocateFile(root / ".trash/old.mov", 40'000'000);
    // The hidden temporary and .trash hold 80 MB between them, so counting either would push the
    // figure far past visible + kSlack.
    const uint64_t visible = 30'000'000 + 20'000'000;

    const uint64_t first = storage.calculateStorageUsage();
    EXPECT_GE(first, visible);
    EXPECT_LT(first, visible + kSlack);
    allocateFile(root / "2025/03/06/1741219300000-1.mov", 25'000'000);
    // A file added after the first call is not counted until the cache is invalidated.
    EXPECT_EQ(storage.calculateStorageUsage(), first);  // still the cached figure
    storage.invalidateStorageCache();
    const uint64_t second = storage.calculateStorageUsage();
    // After invalidation, the new 25 MB file adds at least its size and less than its size plus
    // the slack.
    EXPECT_GE(second, first + 25'000'000);
    EXPECT_LT(second, first + 25'000'000 + kSlack);
}

// Each query on a missing root returns zero, and none of them creates the root.
TEST_F(StorageManagerTest, MissingRootHasNoUsageAndNoFiles) {
    EXPECT_EQ(storage.calculateStorageUsage(), 0u);
    EXPECT_EQ(storage.captureFileCount(), 0);
    EXPECT_EQ(storage.deleteCaptures(now() + std::chrono::hours(1)), 0);
    EXPECT_FALSE(fs::exists(root));
}

// Asking for free space creates the root with mode 0700 if it is missing.
TEST_F(StorageManagerTest, AvailableSpaceCreatesThePrivateRoot) {
    ASSERT_FALSE(fs::exists(root));
    EXPECT_GT(storage.availableDiskSpace(), 0u);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(modeOf(root), kPrivateDir);
}

// MARK: single files

TEST_F(StorageManagerTest, SaveCaptureNeedsTheBufferPlusTheDataFree) {
    struct Case {
        uint64_t available;
        std::string data;
        bool fits;
    };
    // The pairs show a strict comparison. With 10 bytes, 100000010 free is refused and 100000011
    // fits. With 0 bytes, 100000000 is refused and 100000001 fits.
    const std::vector<Case> cases = {
        {100000001, "x", false},
        {100000002, "x", true},
        {100000000, "", false},
        {100000001, "", true},
        {100000010, "0123456789", false},
        {100000011, "0123456789", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.available) + " free, " + std::to_string(c.data.size()) + " bytes");
        const uint64_t available = c.available;
        // The free-space figure reported to the manager becomes exactly this case's number.
        storage.setAvailableSpaceProvider([available] { return available; });
        // A directory per case keeps namesIn limited to that case's own file.
        auto dir = root / ("case" + std::to_string(++n));
        auto url = dir / "shot.png";
        if (c.fits) {
            EXPECT_NO_THROW(storage.saveCapture(c.data, url));
            EXPECT_EQ(readFile(url), c.data);
            EXPECT_THAT(namesIn(dir), ElementsAre("shot.png"));  // no temporary left over
        } else {
            auto err = storageErrorFrom([&] { storage.saveCapture(c.data, url); });
            ASSERT_TRUE(err);
            EXPECT_EQ(err->kind(), StorageError::Kind::insufficientDiskSpace);
            EXPECT_EQ(std::string(err->what()), "Insufficient disk space");
            // namesIn needs dir to exist, so a refused save is expected to have created the
            // directory while writing nothing into it.
            EXPECT_THAT(namesIn(dir), IsEmpty());
        }
    }
}

TEST_F(StorageManagerTest, SaveCaptureReplacesAnExistingFile) {
    auto url = root / "2025/03/05/shot.png";
    storage.saveCapture("first", url);
    // A longer second write must fully replace the first, leaving no temporary entry beside it.
    storage.saveCapture("second, longer", url);
    EXPECT_EQ(readFile(url), "second, longer");
    EXPECT_THAT(namesIn(url.parent_path()), ElementsAre("shot.png"));
}

// An immutable directory refuses any new entry, so the write fails with EPERM and nothing is left
// in the directory.
TEST_F(StorageManagerTest, SaveCaptureReportsAFailedWrite) {
    auto url = root / "2025/03/05/shot.png";
    fs::create_directories(url.parent_path());
    ScopedImmutable lock(url.parent_path());
    if (!lock.ok()) GTEST_SKIP() << ScopedImmutable::refusal();

    auto err = storageErrorFrom([&] { storage.saveCapture("pixels", url); });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), StorageError::Kind::saveFailed);
    EXPECT_THAT(err->what(), StartsWith("Failed to save file: "));
    EXPECT_THAT(err->what(), HasSubstr(std::strerror(EPERM)));
    EXPECT_THAT(namesIn(url.parent_path()), IsEmpty());
}

TEST_F(StorageManagerTest, DeleteCapturesRemovesOldFilesAndEmptiedDirectories) {
    // Files here are new by birth time, which cannot be set back, so "old"
    // is expressed through the `before` date instead.
    const std::vector<fs::path> visible = {
        root / "2024/12/31/1735689500000-1.png",
        root / "2025/03/05/1741132800000-1.mov",
        root / "2025/03/06/1741219200000-1.mov",
    };
    const auto hiddenTemp = root / "2025/04/01/.1743465600000-1.mov.tmp";
    const auto hiddenDirFile = root / ".trash/old.png";
    for (const auto& p : visible) writeFile(p, "data");
    writeFile(hiddenTemp, "partial");
    writeFile(hiddenDirFile, "data");
    fs::create_directories(root / "2025/05/01");

    // A cutoff in the past deletes no file, yet the empty 2025/05/01 chain is still removed.
    EXPECT_EQ(storage.deleteCaptures(now() - std::chrono::hours(1)), 0);
    for (const auto& p : visible) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(root / "2025/05"));  // empty directories go even when no file does

    // All three visible files are deleted; the hidden temporary and the .trash file are not
    // counted and not touched.
    EXPECT_EQ(storage.deleteCaptures(now() + std::chrono::hours(1)), 3);
    for (const auto& p : visible) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(root / "2024"));
    EXPECT_FALSE(fs::exists(root / "2025/03"));
    // The hidden temporary keeps 2025/04/01, and with it 2025, in place, while emptied levels such
    // as 2024 and 2025/03 are gone.
    EXPECT_TRUE(fs::exists(hiddenTemp));
    EXPECT_TRUE(fs::exists(hiddenDirFile));
    // The set sorts ".trash" before "2025", which is the order ElementsAre expects.
    EXPECT_THAT(namesIn(root), ElementsAre(".trash", "2025"));

    // With nothing hidden to hold them, every level goes, but never the root.
    fs::remove(hiddenTemp);
    fs::remove_all(root / ".trash");
    writeFile(root / "2026/01/01/last.png", "data");
    // Only last.png remains to delete, and then every emptied level goes, down to the root itself,
    // which stays.
    EXPECT_EQ(storage.deleteCaptures(now() + std::chrono::hours(1)), 1);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_THAT(namesIn(root), IsEmpty());
}

// Only visible regular files count: a, b and c. The hidden .d.mov.tmp, the file under .trash and
// the empty 2025/06/01 directory are excluded.
TEST_F(StorageManagerTest, CaptureFileCountSkipsHiddenEntriesAndDirectories) {
    writeFile(root / "2025/03/05/a.mov", "a");
    writeFile(root / "2025/03/05/b.png", "b");
    writeFile(root / "2025/04/01/c.mov", "c");
    writeFile(root / "2025/03/05/.d.mov.tmp", "d");
    writeFile(root / ".trash/e.mov", "e");
    fs::create_directories(root / "2025/06/01");
    EXPECT_EQ(storage.captureFileCount(), 3);
}

}  // namespace
}  // namespace kavio::test
