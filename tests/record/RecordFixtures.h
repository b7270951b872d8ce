#pragma once
// The recorder tests' hands: a private history and the real `kavio record`
// process on it, what the history holds afterwards (rows, segments, their
// video as ffprobe reads it), pictures with text rendered by ImageMagick,
// windows that change on their own, and a user who keeps touching the
// pointer so the recorder never pauses for an idle user.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestMachine.h"
#include "TestSupport.h"
#include "X11TestDesktop.h"
#include "kavio/common/Image.h"

namespace kavio::test {

using Clock = std::chrono::system_clock;

// Milliseconds since 1970 now.
int64_t nowMs();

// A frame row as the history stores it.
struct RowFacts {
    std::string id;
    std::string chunkId;
    int64_t offsetMs = 0;
    int64_t timestamp = 0;  // whole seconds
    int64_t displayId = 0;
    int64_t width = 0, height = 0;
    std::optional<std::string> text;
    std::optional<std::string> appName;
    bool awaitingText = false;  // still in the text backlog
    int64_t captureMs = 0;      // its segment's start plus its offset: the cycle's capture time
};

// A segment row with its file.
struct ChunkFacts {
    std::string id;
    std::string filePath;  // relative to Captures/
    int64_t start = 0, end = 0;
    int64_t displayId = 0;
    int64_t frameCount = 0;
    int64_t fileSize = 0;
    int64_t startMs = 0;  // from the file name
};

// A video file as ffprobe sees it.
struct VideoFacts {
    bool readable = false;
    int width = 0, height = 0;
    int frames = 0;
    std::vector<double> pictureSeconds;  // presentation times from the segment start
    std::string error;
};
VideoFacts probeVideo(const fs::path& file);

// A history of its own under a temporary directory, with the environment
// every kavio process of the test gets: KAVIO_HOME, and HOME and the XDG
// directories inside it so the host's desktop entries and preferences
// play no part.
class PrivateHistory {
public:
    PrivateHistory();
    explicit PrivateHistory(const fs::path& home);  // an existing directory (a small disk)

    const fs::path& home() const { return home_; }
    fs::path database() const { return home_ / "kavio.db"; }
    fs::path captures() const { return home_ / "Captures"; }
    // NAME=VALUE pairs; an absent value unsets the variable.
    std::map<std::string, std::optional<std::string>> environment() const;

    // Runs `kavio ARGS` (ARGS as a shell fragment) with this environment.
    CommandResult kavio(const std::string& args, const std::string& extraEnv = {}) const;
    // Rows of `sqlite3 -json`; empty when the query returns none.
    nlohmann::json sql(const std::string& query) const;

    // True once the recorder made the database and its tables.
    bool hasTables() const;
    // Empty until then.
    std::vector<RowFacts> rows() const;        // oldest capture first
    std::vector<ChunkFacts> chunks() const;    // oldest start first
    std::optional<ChunkFacts> chunk(const std::string& id) const;
    int64_t backlogCount() const;
    // Files under Captures/ whose name ends in `.tmp`.
    std::vector<fs::path> temporaryFiles() const;
    // The picture of a frame as `kavio frame` writes it; absent with the reason when it fails.
    std::optional<Image> framePicture(const std::string& frameId, std::string* error = nullptr) const;

private:
    std::optional<TempDir> dir_;
    fs::path home_;
};

// `kavio record ARGS...` as a child process on a history, with standard
// output and error in files of its own. Killed (SIGKILL) if still running
// when it goes out of scope.
class Recorder {
public:
    Recorder(const PrivateHistory& history, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& extraEnv = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    pid_t pid() const { return pid_; }
    // The JSON lines written so far (with --json).
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string& kind) const;
    // Waits until an event of `kind` (and matching `also`) has been written; it is returned.
    std::optional<nlohmann::json> waitForEvent(const std::string& kind, std::chrono::milliseconds timeout,
                                               const std::function<bool(const nlohmann::json&)>& also = {},
                                               size_t nth = 1) const;
    std::string out() const;
    std::string err() const;
    // Lines of standard error that contain `part`.
    size_t errCount(const std::string& part) const;
    bool waitForErr(const std::string& part, size_t count, std::chrono::milliseconds timeout) const;
    // Capture cycles run so far (needs KAVIO_LOG_STDERR=1 KAVIO_LOG_LEVEL=debug: the engine logs each cycle at debug level).
    size_t cycles() const;
    bool waitForCycles(size_t count, std::chrono::milliseconds timeout) const;

    void signal(int sig) const;
    // Exit status, or 128 + signal; -1 when it has not ended within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The environment that makes the recorder log its library lines (one per
// capture cycle among them) to standard error.
std::map<std::string, std::optional<std::string>> verboseLog();

// A user at the machine: moves the pointer by XTest input every second,
// between two spots in the top-left corner, so the X server's idle time
// never reaches the recorder's idle threshold.
class ActiveUser {
public:
    ActiveUser();
    ~ActiveUser();

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// A picture with lines of large DejaVu Sans text, rendered by ImageMagick.
// `background` and `ink` are ImageMagick colour names or #RRGGBB.
Image renderText(int width, int height, const std::vector<std::string>& lines, const std::string& background = "white",
                 const std::string& ink = "black", int pointSize = 40);

// Mean absolute difference per channel between a rectangle of `screen`
// (top-left at x, y) and `picture`; a large value when it does not fit.
double meanDifference(const Image& screen, int x, int y, const Image& picture);
// Index of the picture that fits the rectangle best.
size_t bestMatch(const Image& screen, int x, int y, const std::vector<Image>& pictures, double* difference = nullptr);

// A managed window that shows the given pictures in turn, one every
// `period`, on its own connection and thread, from the first picture at
// once; each switch happens once the server has shown the previous one.
class CyclingWindow {
public:
    CyclingWindow(WindowSpec spec, std::vector<Image> pictures, std::chrono::milliseconds period);
    ~CyclingWindow();
    xcb_window_t id() const { return window_; }
    // How many pictures were shown so far.
    size_t shown() const { return shown_.load(); }

private:
    XTestClient client_;
    xcb_window_t window_ = 0;
    std::atomic<size_t> shown_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Resident memory of this process in bytes (VmRSS).
int64_t residentBytes();

}  // namespace kavio::test
