#pragma once
// Fixtures shared by the test binaries: private temporary directories, a
// real database file, and record factories.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/models/Frame.h"
#include "kavio/models/VideoChunk.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio {
class OCREngine;
}

namespace kavio::test {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A DatabaseManager opened on a file in its own temporary directory, with
// stores bound to it.
struct TestDatabase {
    TempDir dir;
    std::unique_ptr<DatabaseManager> manager;
    std::unique_ptr<FrameStore> frames;
    std::unique_ptr<VideoChunkStore> chunks;

    explicit TestDatabase(bool open = true);
    fs::path dbPath() const { return dir / "kavio.db"; }
};

VideoChunk makeChunk(int64_t start, std::optional<int64_t> end = std::nullopt, int64_t displayId = 1,
                     std::string filePath = {});
Frame makeFrame(const std::string& chunkId, int64_t timestamp, std::optional<std::string> text = std::nullopt,
                std::optional<std::string> app = std::string("Safari"), int64_t displayId = 1);

// Ids of frames whose full-text entry matches an FTS5 pattern.
std::vector<std::string> ftsMatches(DatabaseManager& db, const std::string& pattern);

// Runs a command line with /bin/sh; returns its exit status and output.
struct CommandResult {
    int status;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::string& commandLine);
// `s` as one word of a shell command line (in single quotes).
std::string shellQuoted(const std::string& s);

#ifdef KAVIO_CLI_PATH
// Runs the kavio command line with KAVIO_HOME set to `home`.
inline CommandResult runKavio(const TempDir& home, const std::string& args) {
    return runCommand("KAVIO_HOME='" + home.path().string() + "' '" KAVIO_CLI_PATH "' " + args);
}
#endif

std::string readFile(const fs::path& p);
void writeFile(const fs::path& p, const std::string& data);
// A file whose `bytes` are allocated on disk (unwritten blocks read as
// zeros), as a segment of that size takes; instant for gigabytes.
void allocateFile(const fs::path& p, int64_t bytes);
// Sets the file's modification time to `secondsAgo` seconds in the past.
void ageFile(const fs::path& p, double secondsAgo);
// A small real QuickTime movie made by the ffmpeg tool.
void makeMovie(const fs::path& p, int frames = 5);

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets TZ for the scope and makes the C library re-read it both ways.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();

private:
    std::optional<ScopedEnv> env_;
};

// One OCR engine for the whole test process: each thread's Tesseract is
// made once and reused, as the recorder does.
const OCREngine& testOCREngine();

}  // namespace kavio::test
