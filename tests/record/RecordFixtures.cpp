#include "RecordFixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kavio/common/ImageIO.h"

extern char** environ;

namespace kavio::test {

namespace {

// `env [EXTRA] NAME=VALUE... -u NAME...`; EXTRA (options or assignments of the caller) goes first.
std::string envPrefix(const std::map<std::string, std::optional<std::string>>& env, const std::string& extra = {}) {
    std::string out = "env " + extra;
    for (const auto& [name, value] : env)
        if (!value) out += " -u " + name;
    for (const auto& [name, value] : env)
        if (value) out += " " + name + "=" + shellQuoted(*value);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int64_t startMsOf(const std::string& filePath) {
    auto name = fs::path(filePath).filename().string();
    return std::strtoll(name.c_str(), nullptr, 10);
}

}  // namespace

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

VideoFacts probeVideo(const fs::path& file) {
    VideoFacts v;
    auto r = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -show_entries "
                        "packet=pts_time -of json " +
                        shellQuoted(file.string()));
    if (r.status != 0) {
        v.error = r.err;
        return v;
    }
    try {
        auto j = nlohmann::json::parse(r.out);
        if (j.contains("streams") && !j["streams"].empty()) {
            v.width = j["streams"][0].value("width", 0);
            v.height = j["streams"][0].value("height", 0);
        }
        if (j.contains("packets"))
            for (const auto& p : j["packets"])
                if (p.contains("pts_time")) v.pictureSeconds.push_back(std::stod(p["pts_time"].get<std::string>()));
        std::sort(v.pictureSeconds.begin(), v.pictureSeconds.end());
        v.frames = static_cast<int>(v.pictureSeconds.size());
        v.readable = v.width > 0 && v.height > 0;
        if (!v.readable) v.error = "no video stream";
    } catch (const std::exception& e) {
        v.error = e.what();
    }
    return v;
}

// --- PrivateHistory ------------------------------------------------------------

PrivateHistory::PrivateHistory() : dir_(std::in_place), home_(dir_->path()) {}

PrivateHistory::PrivateHistory(const fs::path& home) : home_(home) {}

std::map<std::string, std::optional<std::string>> PrivateHistory::environment() const {
    return {{"KAVIO_HOME", home_.string()},
            {"HOME", (home_ / "user").string()},
            {"XDG_DATA_HOME", (home_ / "user/data").string()},
            {"XDG_CONFIG_HOME", (home_ / "user/config").string()},
            {"XDG_DATA_DIRS", (home_ / "user/system").string()}};
}

CommandResult PrivateHistory::kavio(const std::string& args, const std::string& extraEnv) const {
    return runCommand(envPrefix(environment(), extraEnv) + " '" KAVIO_CLI_PATH "' " + args);
}

nlohmann::json PrivateHistory::sql(const std::string& query) const {
    auto r = runCommand("sqlite3 -json " + shellQuoted(database().string()) + " " + shellQuoted(query));
    if (r.status != 0) throw std::runtime_error("sqlite3: " + r.err);
    if (r.out.find_first_not_of(" \n") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(r.out);
}

bool PrivateHistory::hasTables() const {
    if (!fs::exists(database())) return false;
    auto j = sql("SELECT COUNT(*) AS n FROM sqlite_master WHERE name IN ('frames', 'video_chunks', 'text_backlog')");
    return !j.empty() && j[0]["n"] == 3;
}

std::vector<RowFacts> PrivateHistory::rows() const {
    if (!hasTables()) return {};
    auto j = sql(
        "SELECT f.id, f.videoChunkId, f.timestampOffsetMs, f.timestamp, f.displayId, f.width, f.height, "
        "f.extractedText, f.appName, (b.frameId IS NOT NULL) AS awaiting, c.filePath "
        "FROM frames f LEFT JOIN text_backlog b ON b.frameId = f.id "
        "LEFT JOIN video_chunks c ON c.id = f.videoChunkId");
    std::vector<RowFacts> out;
    for (const auto& r : j) {
        RowFacts f;
        f.id = r["id"];
        f.chunkId = r["videoChunkId"];
        f.offsetMs = r["timestampOffsetMs"];
        f.timestamp = r["timestamp"];
        f.displayId = r["displayId"];
        f.width = r["width"];
        f.height = r["height"];
        if (!r["extractedText"].is_null()) f.text = r["extractedText"].get<std::string>();
        if (!r["appName"].is_null()) f.appName = r["appName"].get<std::string>();
        f.awaitingText = r["awaiting"].get<int>() != 0;
        f.captureMs = (r["filePath"].is_null() ? 0 : startMsOf(r["filePath"])) + f.offsetMs;
        out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const RowFacts& a, const RowFacts& b) {
        return a.captureMs != b.captureMs ? a.captureMs < b.captureMs : a.displayId < b.displayId;
    });
    return out;
}

std::vector<ChunkFacts> PrivateHistory::chunks() const {
    if (!hasTables()) return {};
    auto j = sql("SELECT * FROM video_chunks ORDER BY startTimestamp, filePath");
    std::vector<ChunkFacts> out;
    for (const auto& r : j) {
        ChunkFacts c;
        c.id = r["id"];
        c.filePath = r["filePath"];
        c.start = r["startTimestamp"];
        c.end = r["endTimestamp"];
        c.displayId = r["displayId"];
        c.frameCount = r["frameCount"];
        c.fileSize = r["fileSize"];
        c.startMs = startMsOf(c.filePath);
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [](const ChunkFacts& a, const ChunkFacts& b) { return a.startMs < b.startMs; });
    return out;
}

std::optional<ChunkFacts> PrivateHistory::chunk(const std::string& id) const {
    for (auto& c : chunks())
        if (c.id == id) return c;
    return std::nullopt;
}

int64_t PrivateHistory::backlogCount() const {
    auto j = sql("SELECT COUNT(*) AS n FROM text_backlog");
    return j.empty() ? 0 : j[0]["n"].get<int64_t>();
}

std::vector<fs::path> PrivateHistory::temporaryFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(captures(), ec)) return out;
    for (auto it = fs::recursive_directory_iterator(captures(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().ends_with(".tmp")) out.push_back(it->path());
    }
    return out;
}

std::optional<Image> PrivateHistory::framePicture(const std::string& frameId, std::string* error) const {
    TempDir out;
    auto png = out / "frame.png";
    auto r = kavio("frame " + frameId + " -o " + shellQuoted(png.string()));
    if (r.status != 0) {
        if (error) *error = r.err;
        return std::nullopt;
    }
    try {
        return readImageFile(png);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// --- Recorder ----------------------------------------------------------------

Recorder::Recorder(const PrivateHistory& history, const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& extraEnv) {
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are allowed.
    auto env = history.environment();
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        if (!env.count(name)) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env)
        if (v) envStrings.push_back(k + "=" + *v);
    std::vector<std::string> argStrings = {KAVIO_CLI_PATH, "record"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = (dir_ / "out").string(), errPath = (dir_ / "err").string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

Recorder::~Recorder() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Recorder::out() const { return readFile(dir_ / "out"); }
std::string Recorder::err() const { return readFile(dir_ / "err"); }

std::vector<nlohmann::json> Recorder::events() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines(this->out())) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> Recorder::events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
        if (e.value("event", "") == kind) out.push_back(std::move(e));
    return out;
}

std::optional<nlohmann::json> Recorder::waitForEvent(const std::string& kind, std::chrono::milliseconds timeout,
                                                     const std::function<bool(const nlohmann::json&)>& also,
                                                     size_t nth) const {
    std::optional<nlohmann::json> found;
    waitUntil(
        [&] {
            size_t seen = 0;
            for (auto& e : events(kind)) {
                if (also && !also(e)) continue;
                if (++seen == nth) {
                    found = std::move(e);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

size_t Recorder::errCount(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : lines(err()))
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

bool Recorder::waitForErr(const std::string& part, size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return errCount(part) >= count; }, timeout);
}

size_t Recorder::cycles() const { return errCount("performCapture: Starting capture cycle"); }

bool Recorder::waitForCycles(size_t count, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return cycles() >= count; }, timeout);
}

void Recorder::signal(int sig) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

int Recorder::wait(std::chrono::milliseconds timeout) {
    if (status_ >= 0) return status_;
    waitUntil(
        [&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        timeout);
    return status_;
}

bool Recorder::running() {
    if (status_ >= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

std::map<std::string, std::optional<std::string>> verboseLog() {
    return {{"KAVIO_LOG_STDERR", "1"}, {"KAVIO_LOG_LEVEL", "debug"}};
}

// --- ActiveUser --------------------------------------------------------------

ActiveUser::ActiveUser() {
    thread_ = std::thread([this] {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        for (int i = 0;; ++i) {
            // Absolute motion (detail 0) between two neighbouring spots: the
            // pointer stays in the corner, the server sees input.
            xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(1 + i % 2), 1,
                                0);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::unique_lock lk(mutex_);
            if (wake_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_.load(); })) break;
        }
        xcb_disconnect(c);
    });
}

ActiveUser::~ActiveUser() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// --- pictures ----------------------------------------------------------------

Image renderText(int width, int height, const std::vector<std::string>& textLines, const std::string& background,
                 const std::string& ink, int pointSize) {
    TempDir dir;
    auto png = dir / "text.png";
    std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " " +
                      shellQuoted("xc:" + background) + " -font DejaVu-Sans -pointsize " + std::to_string(pointSize) +
                      " -fill " + shellQuoted(ink);
    int y = pointSize + pointSize / 2;
    for (const auto& line : textLines) {
        cmd += " -annotate +30+" + std::to_string(y) + " " + shellQuoted(line);
        y += pointSize * 2;
    }
    cmd += " -depth 8 PNG24:" + shellQuoted(png.string());
    auto r = runCommand(cmd);
    if (r.status != 0) throw std::runtime_error("convert failed: " + r.err);
    return readImageFile(png);
}

double meanDifference(const Image& screen, int x, int y, const Image& picture) {
    if (x < 0 || y < 0 || x + picture.width > screen.width || y + picture.height > screen.height) return 1e9;
    uint64_t sum = 0;
    for (int yy = 0; yy < picture.height; ++yy) {
        const uint8_t* a = screen.row(y + yy) + static_cast<size_t>(x) * 4;
        const uint8_t* b = picture.row(yy);
        for (int xx = 0; xx < picture.width; ++xx, a += 4, b += 4)
            for (int ch = 0; ch < 3; ++ch) sum += static_cast<uint64_t>(std::abs(int(a[ch]) - int(b[ch])));
    }
    return static_cast<double>(sum) / (static_cast<double>(picture.width) * picture.height * 3);
}

size_t bestMatch(const Image& screen, int x, int y, const std::vector<Image>& pictures, double* difference) {
    size_t best = 0;
    double bestDiff = 1e18;
    for (size_t i = 0; i < pictures.size(); ++i) {
        double d = meanDifference(screen, x, y, pictures[i]);
        if (d < bestDiff) {
            bestDiff = d;
            best = i;
        }
    }
    if (difference) *difference = bestDiff;
    return best;
}

CyclingWindow::CyclingWindow(WindowSpec spec, std::vector<Image> pictures, std::chrono::milliseconds period) {
    if (pictures.empty()) throw std::invalid_argument("CyclingWindow needs pictures");
    spec.width = pictures[0].width;
    spec.height = pictures[0].height;
    window_ = client_.open(spec);
    client_.showImage(window_, pictures[0]);
    shown_ = 1;
    thread_ = std::thread([this, pictures = std::move(pictures), period] {
        for (size_t i = 1;; ++i) {
            {
                std::unique_lock lk(mutex_);
                if (wake_.wait_for(lk, period, [&] { return stop_.load(); })) return;
            }
            client_.showImage(window_, pictures[i % pictures.size()]);
            ++shown_;
        }
    });
}

CyclingWindow::~CyclingWindow() {
    {
        std::lock_guard lk(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// --- process and servers -------------------------------------------------------

int64_t residentBytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
    return -1;
}

}  // namespace kavio::test
