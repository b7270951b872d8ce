/*
 * Helpers behind the test fixtures: private temporary directories, a database with stores bound to
 * its manager, chunk and frame factories, shell commands with captured output, file writing and
 * aging, and scoped environment and time-zone changes. They build on one another: runCommand
 * writes its output into a TempDir and reads it back with readFile, makeMovie runs ffmpeg through
 * runCommand, and ScopedTimeZone holds a ScopedEnv.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kavio/ocr/OCREngine.h"

namespace kavio::test {

const OCREngine& testOCREngine() {
    // Made on the first call, under the thread-safe initialisation of a function-local static, and
    // never deleted, so every caller in any thread shares the one engine.
    static const OCREngine* engine = new OCREngine();
    return *engine;
}


TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the X's in place, which is why
    // the buffer is passed writable.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavio-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so remove_all can enter directories a test made
    // unreadable; the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// The member TempDir is built before this body runs, so dbPath already names a file inside it;
// open=false leaves the manager unopened for tests of that state.
TestDatabase::TestDatabase(bool open) {
    manager = std::make_unique<DatabaseManager>(dbPath());
    frames = std::make_unique<FrameStore>(*manager);
    chunks = std::make_unique<VideoChunkStore>(*manager);
    if (open) manager->open();
}

VideoChunk makeChunk(int64_t start, std::optional<int64_t> end, int64_t displayId, std::string filePath) {
    std::string id = makeUUID();
    // The default path uses start in milliseconds and the id's first eight characters, e.g. start
    // 1741132800 gives 2025/03/05/1741132800000-<8 chars>.mov, so two chunks with the same start
    // still differ.
    if (filePath.empty()) filePath = "2025/03/05/" + std::to_string(start * 1000) + "-" + id.substr(0, 8) + ".mov";
    std::optional<Date> endDate;
    if (end) endDate = dateFromEpochSeconds(*end);
    return VideoChunk::make(id, filePath, dateFromEpochSeconds(start), endDate, displayId, 0, 0);
}

Frame makeFrame(const std::string& chunkId, int64_t timestamp, std::optional<std::string> text,
                std::optional<std::string> app, int64_t displayId) {
    return Frame::make(makeUUID(), chunkId, 0, dateFromEpochSeconds(timestamp), app, std::string("Window"),
                       std::nullopt, displayId, 1920, 1080, text, std::nullopt, std::nullopt, std::nullopt, false,
                       std::nullopt);
}

std::vector<std::string> ftsMatches(DatabaseManager& db, const std::string& pattern) {
    return db.read([&](Database& d) {
        auto& st = d.cached(
            "SELECT frames.id FROM frames_fts JOIN frames ON frames.rowid = frames_fts.rowid "
            "WHERE frames_fts MATCH ? ORDER BY frames.id");
        st.bindAll(pattern);
        std::vector<std::string> ids;
        while (st.step()) ids.push_back(st.columnText(0));
        // Resetting lets the next call bind and step the cached statement again.
        st.reset();
        return ids;
    });
}

CommandResult runCommand(const std::string& commandLine) {
    TempDir dir;
    std::string out = (dir / "out").string(), err = (dir / "err").string();
    // Output goes to files in the private directory, which is removed on return after both are
    // read; stdin from /dev/null keeps a command from waiting for input.
    std::string full = commandLine + " >" + out + " 2>" + err + " </dev/null";
    int rc = std::system(full.c_str());
    CommandResult r;
    // Shell-style status: the exit code, or 128 plus the signal number, e.g. 137 for a command
    // killed by signal 9.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << data;
}

void allocateFile(const fs::path& p, int64_t bytes) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + p.string());
    // posix_fallocate returns its error number instead of setting errno; a size of zero or less
    // skips it and leaves the file empty. The descriptor is closed before any throw.
    int rc = bytes > 0 ? ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) : 0;
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes for " + p.string());
}

void ageFile(const fs::path& p, double secondsAgo) {
    auto t = fs::file_time_type::clock::now() -
             std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(secondsAgo));
    fs::last_write_time(p, t);
}

void makeMovie(const fs::path& p, int frames) {
    fs::create_directories(p.parent_path());
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=2 -frames:v " +
                      std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p -f mov '" + p.string() + "'";
    auto r = runCommand(cmd);
    if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
    // tzset after setting TZ makes the C library's local-time functions use the new zone.
    env_.emplace("TZ", zone);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // The old TZ is restored first so that tzset re-reads the restored value, not the test's.
    env_.reset();
    ::tzset();
}

}  // namespace kavio::test
