// record_bench: what `kavio record` costs while it records real windows,
// side by side with what a user would script instead.
//
//   scripts/with-test-desktop build/bench/record_bench [--minutes M] [--memory-minutes N]
//       [--workload static|desktop|scroll|all] [--no-script] [--seed S] [--json] [--keep]
//
// This program opens X windows of its own and drives them on a 1920x1080
// display while `kavio record --json --interval 2` (a private KAVIO_HOME)
// records them, M minutes per workload (default 10):
//   static   an editor, a web article and a chat, nothing changes;
//   desktop  every 2 s, with probability 0.3, one change: text typed into the
//            editor or the chat, a few lines scrolled, another window raised;
//   scroll   a terminal that scrolls one or two log lines every 0.5 s.
// The text is drawn once by ImageMagick into raw BGRA; typing reveals it
// character by character, scrolling moves it, switching asks openbox to
// activate another window. A seeded generator makes runs comparable. A one-
// pixel pointer move every 20 s keeps the session from counting as idle.
//
// Figures, per workload:
// - CPU of the `kavio record` process (wait4 after SIGTERM) as % of one core,
//   with the share of its text-recognition thread; side by side in the same
//   run, unless --no-script, `ffmpeg -f x11grab -framerate 0.5` to libx264
//   veryfast crf 23 plus changed pictures (mpdecimate) as PNG, and
//   `tesseract` (OMP_THREAD_LIMIT=1) on every PNG: their CPU, and the ratio;
// - bytes of the history's Captures folder per wall hour (the mp4 and the
//   PNGs of the script too);
// - text-recognition backlog at the end, resident memory at the end.
// During `desktop`, up to 20 made-up words are typed into the editor; each
// is searched with `kavio search WORD --exact --json` every 250 ms until
// found: p50 and p95 of that delay in seconds and in capture intervals.
// Last, `desktop` for N minutes (default 30) with a second monitor (Xorg's
// dummy driver only) without the script: resident memory of the recorder at
// minute 5 and at the end, and the growth between.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SceneCanvas.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/stores/FrameStore.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using Json = nlohmann::json;

// The process environment; spawn copies each entry into the child's environment unless the child's
// own `env` list overrides that name.
extern char** environ;

namespace {

// Must match the `--interval 2` given to `kavio record`. It turns latency seconds into capture
// intervals, e.g. 5 s is 2.5 intervals, and appears in the table heading.
constexpr double kInterval = 2.0;      // the recorder's default
// Used for ffmpeg's -video_size, and to place the chat on the second monitor at kScreenWidth + 240
// = 2160 px.
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;

// Set by the signal handler and polled by every wait and loop: the main loop, sleepUntil, the
// tesseract loop and the search poller. An interrupt ends the current workload early, and main
// still prints what was measured before returning 130.
std::atomic<bool> gStop{false};
// The handler only stores the flag; the loops notice it within one sleep step of at most 100 ms.
void onSignal(int) { gStop = true; }

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Declares the printf format attribute so the compiler checks each call's arguments against its
// format string.
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Progress goes to standard error, so standard output holds only the table or the JSON.
void progress(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("record_bench: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
}

// Sleeps until `t` or a stop request, in short steps.
void sleepUntil(Steady::time_point t) {
    // Sleeps in steps of at most 100 ms, so a stop request is seen within 0.1 s. A 2 s wait takes
    // about 20 steps; a time already past returns at once.
    while (!gStop && Steady::now() < t)
        std::this_thread::sleep_for(std::min<Steady::duration>(t - Steady::now(), std::chrono::milliseconds(100)));
}

// MARK: - child processes

std::string which(const std::string& name) {
    // A name containing a slash is returned as given, without checking that it exists or can run.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    // With PATH unset, the search uses /usr/bin:/bin.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current folder, as in the shell.
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // main calls this for every external tool before any run, so a missing tool stops the bench
    // before anything is recorded.
    throw std::runtime_error(name + " not found on PATH");
}

// pid stays -1 when nothing was started; finish treats any pid <= 0 as nothing to wait for.
// `started` gives the wall time that finish reports.
struct Spawned {
    pid_t pid = -1;
    Steady::time_point started;
};

// Starts argv with this environment plus `env` ("NAME=value"). The child
// gets SIGTERM when this program dies, so nothing outlives a killed bench.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err) {
    // Builds the child's environment: every inherited entry whose name `env` does not set, then
    // all of `env`. With env {"KAVIO_HOME=/x"}, an inherited KAVIO_HOME is dropped and the new one
    // is appended.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // An entry without '=' takes its whole text as the name, since find returns npos.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
            // Matches on the name plus '=', so an override of PATH does not also drop an inherited
            // PATHS=... entry.
            return v.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // Resolved before fork, so a missing program throws in the parent instead of showing up as a
    // child exiting with 127.
    const std::string program = which(argv.at(0));
    // The argument and environment arrays are built before fork, so the child allocates nothing
    // between fork and execve. Only the pointers are passed; the strings stay owned by the
    // parent's vectors.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Taken before fork, so the child can tell whether the process that started it is still its
    // parent.
    const pid_t parent = ::getpid();
    Spawned s;
    s.started = Steady::now();
    s.pid = ::fork();
    if (s.pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (s.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the death signal would never arrive; checking
        // the parent pid closes that gap by exiting with 127.
        if (::getppid() != parent) ::_exit(127);
        // The child inherits the forking thread's signal mask; clearing it lets the program after
        // exec receive SIGTERM and SIGINT from finish.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A negative descriptor keeps the inherited stream. dup2 gives descriptors 0 to 2 without
        // close-on-exec, while the originals, opened with O_CLOEXEC, close at exec.
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    // The caller must reap the child with finish, or it stays a zombie.
    return s;
}

// O_CLOEXEC keeps the descriptor out of children forked at the same time from other threads. Mode
// 0600 only matters when O_CREAT is passed.
int openFile(const fs::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + p.string() + ": " + std::strerror(errno));
    return fd;
}

// status stays -1 and the times stay 0 when the child could not be waited for.
struct Exited {
    int status = -1;
    double cpuSeconds = 0;   // user + system of the child and the children it waited for
    double wallSeconds = 0;  // from start to exit
    bool killed = false;     // had to be killed after the grace period
};

// Adds whole seconds and microseconds separately, e.g. 1 s 600000 µs user plus 0 s 500000 µs
// system gives 1 + 1.1 = 2.1 s.
double cpuOf(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Sends `signal` (none for 0), waits up to `grace`, then kills; reaps.
Exited finish(const Spawned& s, int signal, std::chrono::seconds grace) {
    // Returned unchanged, with status -1, when there is no child or wait4 fails.
    Exited e;
    if (s.pid <= 0) return e;
    // A signal of 0 sends nothing and only waits; run uses that for programs that end on their
    // own.
    if (signal) ::kill(s.pid, signal);
    const auto deadline = Steady::now() + grace;
    rusage ru{};
    int status = 0;
    // The polling delay doubles from 1 ms up to 20 ms (1, 2, 4, 8, 16, 20, 20...), so quick exits
    // are reaped fast and long waits poll 50 times a second.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // With WNOHANG, wait4 returns 0 while the child runs. Its rusage covers the child and the
        // descendants it waited for.
        pid_t r = ::wait4(s.pid, &status, WNOHANG, &ru);
        if (r == s.pid) break;
        // Any error but EINTR, such as ECHILD, gives up with status -1 and no CPU figure.
        if (r < 0 && errno != EINTR) return e;
        // SIGKILL is sent once at the deadline; the loop goes on until the child is reaped.
        if (!e.killed && Steady::now() >= deadline) {
            ::kill(s.pid, SIGKILL);
            e.killed = true;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    e.status = status;
    e.cpuSeconds = cpuOf(ru);
    // Wall time from spawn to reaping, including any time spent waiting for the signal to take
    // effect.
    e.wallSeconds = secondsSince(s.started);
    return e;
}

// Runs to the end; standard output comes back.
struct Ran {
    // status holds the raw wait status; use WIFEXITED and WEXITSTATUS to read it.
    int status = -1;
    std::string out;
    double cpuSeconds = 0;
};
// The child gets /dev/null as standard input and standard error, and a pipe as standard output.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int fds[2];
    // Close-on-exec on both ends keeps other children from holding the write end open; this child
    // gets it as descriptor 1 through dup2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int devnull = openFile("/dev/null", O_RDWR);
    Spawned s;
    try {
        // If spawn throws, all three descriptors are closed before rethrowing.
        s = spawn(argv, env, devnull, fds[1], devnull);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(devnull);
        throw;
    }
    ::close(fds[1]);
    ::close(devnull);
    // The parent closed its write end above, so read returns 0 once the child and anything it
    // started have closed their standard output.
    Ran r;
    char buf[65536];
    // All output is read before waiting for the child, so a child that fills the pipe buffer is
    // never blocked. EINTR is retried; any other error stops reading.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    // No signal is sent: the child gets 60 s after its output ends to exit before SIGKILL.
    Exited e = finish(s, 0, std::chrono::seconds(60));
    r.status = e.status;
    r.cpuSeconds = e.cpuSeconds;
    return r;
}

// A /proc/<pid>/status value in kilobytes (VmRSS:, VmHWM:).
long statusKilobytes(pid_t pid, const char* key) {
    // Returns 0 when the process is gone or the key is missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // rfind(key, 0) == 0 is a prefix test. atol skips the spaces after the key and stops at " kB",
    // so "VmRSS:    81234 kB" gives 81234.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// utime + stime in seconds from a /proc stat file.
double statCpuSeconds(const fs::path& statFile) {
    // A missing stat file reads as empty and gives 0.
    std::ifstream in(statFile);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces or ')', so the fields are taken from
    // after the last ')'.
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips ") " so that the first field read is field 3, the process state.
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // Fields are numbered from 3. Fields 14 and 15 are utime and stime in clock ticks; reading
    // stops after 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    // Ticks to seconds, e.g. 250 + 50 ticks at 100 ticks per second is 3 s.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process's threads with this name so far.
double threadCpuSeconds(pid_t pid, const std::string& name) {
    // Only live threads are listed, so CPU of a thread that has ended disappears. runWorkload
    // therefore keeps the largest value it has sampled.
    double total = 0;
    std::error_code ec;
    // With the error_code form, a process that has exited gives 0 instead of throwing.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) total += statCpuSeconds(task.path() / "stat");
    }
    return total;
}

// CPU seconds of the process's live threads, by thread name.
std::map<std::string, double> cpuByThreadName(pid_t pid) {
    // Threads that share a name are added together under that name.
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        out[n] += statCpuSeconds(task.path() / "stat");
    }
    return out;
}

int64_t folderBytes(const fs::path& dir) {
    // A missing folder or an iteration error ends the walk with the bytes counted so far.
    int64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
    return total;
}

// MARK: - text drawn once

struct Raster {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // BGRA, the X server's 32-bit layout for depth 24
    // Byte offset of row y: y × width × 4. For a 1150-px-wide picture, row 2 starts at byte 9200.
    const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * width * 4; }
};

// backgroundPixel is the background as an X pixel value; it must be the same color as the
// `background` string given to convert. advance turns a count of characters into pixels for the
// typing reveal.
struct TextStyle {
    const char* font;
    int pointSize;
    int lineHeight;
    const char* background;
    uint32_t backgroundPixel;
    int left;        // pixels before the text
    double advance;  // pixels per character (an average for proportional fonts)
};

struct StyledLine {
    std::string text;
    std::string color;
    int indent = 0;  // characters of space before the text (convert drops leading spaces)
};

// Font files handed to convert's -font; they must exist on the test desktop.
const char* kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kSerif = "/usr/share/fonts/truetype/liberation/LiberationSerif-Regular.ttf";

// One line per lineHeight rows, `width` pixels wide.
Raster renderLines(const std::vector<StyledLine>& lines, int width, const TextStyle& style, const fs::path& scratch) {
    // The whole document becomes one tall picture, e.g. 480 code lines × 20 px = 9600 rows.
    // TextWindow copies single lines out of it.
    const int height = static_cast<int>(lines.size()) * style.lineHeight;
    // "xc:" plus a color makes a canvas filled with that color.
    std::vector<std::string> args = {"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                                     std::string("xc:") + style.background, "-font", style.font, "-pointsize",
                                     std::to_string(style.pointSize)};
    // -annotate places the text baseline at its y. The baseline sits half a line plus 0.35 of the
    // point size below the line's top: for the editor, 20 / 2 + round(5.25) = 15 px.
    const int baseline = style.lineHeight / 2 + static_cast<int>(std::lround(style.pointSize * 0.35));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Blank lines draw nothing. Skipping them also keeps escaped[0] below from reading an
        // empty string.
        if (lines[i].text.find_first_not_of(' ') == std::string::npos) continue;
        std::string escaped;
        for (char c : lines[i].text) {
            // convert's annotate text treats '%' and '\' as escapes; doubling each draws it
            // literally.
            if (c == '%' || c == '\\') escaped += c;
            escaped += c;
        }
        // Text starting with '@' would be read from the file of that name, so a space is put in
        // front.
        if (escaped[0] == '@') escaped.insert(0, " ");  // would name a file
        // The indent in characters becomes pixels. A code line numbered 9 has indent 4: 8 +
        // round(4 × 9.03) = 44 px.
        const int x = style.left + static_cast<int>(std::lround(lines[i].indent * style.advance));
        args.insert(args.end(), {"-fill", lines[i].color, "-annotate",
                                 "+" + std::to_string(x) + "+" +
                                     std::to_string(static_cast<int>(i) * style.lineHeight + baseline),
                                 escaped});
    }
    // Writes raw 8-bit BGRA with no header, so the file is exactly the pixels in the X server's
    // order.
    args.insert(args.end(), {"-depth", "8", "bgra:" + scratch.string()});
    Ran r = run(args);
    std::error_code ec;
    const auto size = fs::file_size(scratch, ec);
    // The file must hold exactly width × height × 4 bytes, e.g. 1150 × 9600 × 4 = 44,160,000. A
    // failed or partial draw throws.
    if (r.status != 0 || ec || size != static_cast<uintmax_t>(width) * height * 4)
        throw std::runtime_error("ImageMagick's convert could not draw the text (" + scratch.string() + ")");
    Raster out;
    out.width = width;
    out.height = height;
    out.pixels.resize(size);
    std::ifstream in(scratch, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.pixels.data()), static_cast<std::streamsize>(size));
    // The scratch file is removed, so buildScene can reuse one path for every picture it draws.
    fs::remove(scratch, ec);
    return out;
}

// MARK: - realistic lines

const char* kProse[] = {
    "the", "a", "of", "to", "and", "in", "for", "with", "on", "that", "this", "we", "it", "is", "was", "be", "our",
    "team", "release", "budget", "customer", "report", "meeting", "schedule", "database", "migration", "review",
    "request", "quarter", "invoice", "service", "deployment", "feature", "design", "draft", "proposal", "estimate",
    "warehouse", "shipment", "delivery", "contract", "supplier", "morning", "afternoon", "tomorrow", "yesterday",
    "agreed", "asked", "finished", "started", "updated", "moved", "checked", "measured", "planned", "shared",
    "before", "after", "during", "because", "although", "until", "while", "again", "already", "still", "only",
    "clearer", "smaller", "faster", "slower", "important", "careful", "several", "members", "numbers", "pages",
    "document", "summary", "question", "answer", "problem", "solution", "version", "branch", "server", "client",
    "window", "screen", "keyboard", "network", "storage", "memory", "traffic", "latency", "throughput", "errors",
    "garden", "kitchen", "holiday", "weekend", "station", "harbour", "mountain", "village", "library", "museum",
    "coffee", "lunch", "dinner", "ticket", "flight", "hotel", "rental", "train", "bicycle", "weather"};
// Pools for the line generators. pick takes each array's length from its type, so entries can be
// added without changing any count.
const char* kNames[] = {"Maria Lopez", "Jonas Berg", "Aiko Tanaka", "Priya Nair", "Tom Walsh", "Lena Fischer",
                        "Omar Haddad", "Grace Kim", "Pavel Novak", "Sofia Rossi"};
const char* kIdents[] = {"order", "customer", "invoice", "total", "items", "request", "response", "buffer",
                         "count", "index", "result", "status", "config", "logger", "session", "payload",
                         "timeout", "retries", "shipment", "warehouse", "discount", "currency", "amount"};
const char* kTypes[] = {"Order", "Customer", "Invoice", "Request", "Response", "Shipment", "Warehouse",
                        "std::string", "std::vector<Item>", "int64_t", "double", "bool", "Money", "Status"};
const char* kMethods[] = {"load", "save", "validate", "compute", "submit", "cancel", "refresh", "lookup",
                          "append", "remove", "format", "parse", "schedule", "notify", "merge", "split"};

// rng() % N selects an entry; the array size N is deduced by the template.
template <typename T, size_t N>
T pick(std::mt19937& rng, T (&list)[N]) {
    return list[rng() % N];
}

// Joins `count` words with single spaces; a count of 0 gives an empty string.
std::string words(std::mt19937& rng, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(pick(rng, kProse));
    return s;
}

// Word count is uniform in [minWords, maxWords], e.g. (5, 11) gives 5 + rng() % 7. One sentence in
// six ends with '?'. minWords must be at least 1, since s[0] is capitalized.
std::string sentence(std::mt19937& rng, int minWords, int maxWords) {
    std::string s = words(rng, minWords + static_cast<int>(rng() % (maxWords - minWords + 1)));
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + (rng() % 6 == 0 ? "?" : ".");
}

// depth counts open braces and stays within 0 to 3; it sets the four-space padding of each line.
std::vector<StyledLine> codeDocument(std::mt19937& rng, int count) {
    std::vector<StyledLine> out;
    int depth = 0;
    const std::string plain = "#d4d4d4", comment = "#6a9955", keyword = "#569cd6", type = "#4ec9b0";
    while (static_cast<int>(out.size()) < count) {
        const std::string pad(4 * static_cast<size_t>(depth), ' ');
        const std::string a = pick(rng, kIdents), b = pick(rng, kIdents), m = pick(rng, kMethods);
        std::string text, color = plain;
        // Ten equal cases: 0 a comment; 1 an `if` opening a block, or a return at depth 3; 2 a
        // closing brace, or a blank line at depth 0; 3 a function at depth 0, else a `for`; 4 a
        // log call; 5 to 9 (half the lines) an assignment.
        switch (rng() % 10) {
            case 0: text = pad + "// " + sentence(rng, 5, 11); color = comment; break;
            case 1:
                if (depth < 3) {
                    text = pad + "if (" + a + "." + m + "(" + b + ") > " + std::to_string(rng() % 500) + ") {";
                    color = keyword;
                    ++depth;
                } else {
                    text = pad + "return " + a + ";";
                }
                break;
            case 2:
                // depth drops before the padding is built, so the brace lines up with the line
                // that opened the block.
                if (depth > 0) {
                    --depth;
                    text = std::string(4 * static_cast<size_t>(depth), ' ') + "}";
                } else {
                    text = "";
                }
                break;
            case 3:
                // A function signature only appears at depth 0 and always opens depth 1.
                if (depth == 0) {
                    text = std::string(pick(rng, kTypes)) + " " + pick(rng, kTypes) + "Service::" + m + "(const " +
                           pick(rng, kTypes) + "& " + a + ") {";
                    color = type;
                    depth = 1;
                } else {
                    text = pad + "for (const auto& " + a + " : " + b + "s) {";
                    color = keyword;
                    // At depth 3 the `for` still ends in a brace, but depth stays 3, which caps
                    // the nesting.
                    if (depth < 3) ++depth;
                }
                break;
            case 4: text = pad + "log_.info(\"" + sentence(rng, 3, 7) + "\", " + a + ".id());"; break;
            default:
                text = pad + "auto " + a + " = " + b + "." + m + "(" + pick(rng, kIdents) + ", " +
                       std::to_string(rng() % 1000) + ");";
        }
        out.push_back({text, color});
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        out[i].indent = 5 - static_cast<int>(number.size());
        out[i].text = number + "  " + out[i].text;
    }
    return out;
}

// One paragraph in four is preceded by a blank line and a heading.
std::vector<StyledLine> articleDocument(std::mt19937& rng, int count) {
    std::vector<StyledLine> out;
    while (static_cast<int>(out.size()) < count) {
        if (rng() % 4 == 0) {
            std::string heading = sentence(rng, 3, 6);
            // Removes the '.' or '?' that sentence ended the heading with.
            heading.pop_back();
            out.push_back({"", "#1f1f1f"});
            out.push_back({heading, "#1a5fb4"});
        }
        std::string paragraph;
        // Each paragraph has 3 to 7 sentences of 6 to 16 words. It goes to wrapText with width
        // 118, and each returned line is drawn in body color.
        for (int s = 3 + static_cast<int>(rng() % 5); s > 0; --s) paragraph += sentence(rng, 6, 16) + " ";
        for (auto& l : kavio::test::wrapText(paragraph, 118)) out.push_back({l, "#1f1f1f"});
        out.push_back({"", "#1f1f1f"});
    }
    // Cuts the last paragraph so the document has exactly `count` lines.
    out.resize(count);
    return out;
}

std::vector<StyledLine> chatDocument(std::mt19937& rng, int count) {
    std::vector<StyledLine> out;
    // Timestamps start at minute 545 (09:05), and each message comes 1 to 4 minutes after the
    // last. Minute 548 prints as 09:08; (minute / 60) % 24 wraps the hour after midnight.
    int minute = 9 * 60 + 5;
    while (static_cast<int>(out.size()) < count) {
        minute += 1 + static_cast<int>(rng() % 4);
        char header[64];
        std::snprintf(header, sizeof header, "%s   %02d:%02d", pick(rng, kNames), (minute / 60) % 24, minute % 60);
        out.push_back({header, "#0b6bcb"});
        // Each message is a sentence of 4 to 24 words, wrapped at 70, followed by a blank line.
        for (auto& l : kavio::test::wrapText(sentence(rng, 4, 24), 70)) out.push_back({l, "#1f1f1f"});
        out.push_back({"", "#1f1f1f"});
    }
    out.resize(count);
    return out;
}

// Timestamps start at 10:42:00.000, kept in milliseconds (38,520,000), and each line adds 20 to
// 919 ms.
std::vector<StyledLine> logDocument(std::mt19937& rng, int count) {
    std::vector<StyledLine> out;
    // Three of the five entries are INFO, so random picks lean toward INFO.
    const char* levels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN "};
    const char* verbs[] = {"GET", "GET", "POST", "PUT", "DELETE"};
    int64_t ms = (10 * 3600 + 42 * 60) * 1000LL;
    for (int i = 0; i < count; ++i) {
        ms += 20 + static_cast<int64_t>(rng() % 900);
        char line[256];
        const char* level = levels[rng() % 5];
        // One line in three is a free-text message; the rest are request lines with a method,
        // path, status (404 one time in seven, else 200), duration and user.
        if (rng() % 3 == 0) {
            std::snprintf(line, sizeof line, "2024-05-14 %02lld:%02lld:%02lld.%03lld %s [worker-%u] %s: %s",
                          static_cast<long long>(ms / 3600000 % 24), static_cast<long long>(ms / 60000 % 60),
                          static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000), level,
                          static_cast<unsigned>(rng() % 8), pick(rng, kIdents), sentence(rng, 4, 10).c_str());
        } else {
            std::snprintf(line, sizeof line,
                          "2024-05-14 %02lld:%02lld:%02lld.%03lld %s [worker-%u] %s /api/v2/%ss/%u %u %u ms user=%s",
                          static_cast<long long>(ms / 3600000 % 24), static_cast<long long>(ms / 60000 % 60),
                          static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000), level,
                          static_cast<unsigned>(rng() % 8), verbs[rng() % 5], pick(rng, kIdents),
                          static_cast<unsigned>(rng() % 90000 + 1000), rng() % 7 == 0 ? 404u : 200u,
                          static_cast<unsigned>(rng() % 300 + 2), pick(rng, kProse));
        }
        // WARN lines get their own color; every other level shares one.
        out.push_back({line, std::string(level) == "WARN " ? "#e5c07b" : "#c8c8c8"});
    }
    return out;
}

// Made-up words that no document holds, with letters text recognition does
// not confuse (no i, l, o, 0 or 1).
std::vector<std::string> madeUpWords(std::mt19937& rng, int count) {
    // 13 consonants and 3 vowels, which matches the moduli below.
    const char* consonants = "bdfgkmnprstvz";
    const char* vowels = "aeu";
    std::set<std::string> seen;
    std::vector<std::string> out;
    // Three consonant-vowel pairs, a consonant and two digits from 2 to 9 make a 9-character word.
    // There are 13^4 × 3^3 × 8^2 = 49,353,408 such words; repeats are dropped until `count`
    // distinct words exist, in an order fixed by the seed.
    while (static_cast<int>(out.size()) < count) {
        std::string w;
        for (int s = 0; s < 3; ++s) {
            w += consonants[rng() % 13];
            w += vowels[rng() % 3];
        }
        w += consonants[rng() % 13];
        w += std::to_string(2 + rng() % 8);
        w += std::to_string(2 + rng() % 8);
        if (seen.insert(w).second) out.push_back(w);
    }
    return out;
}

// MARK: - the X desktop

class Desktop {
public:
    // A null display name makes xcb use DISPLAY and sets the screen number it names.
    Desktop() {
        int screenNumber = 0;
        c_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            throw std::runtime_error("no X display: run under scripts/with-test-desktop");
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // Steps through the roots to the screen the display name chose.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        // Pixmaps, images and Raster pixels are all 24 bits deep with 32 bits per pixel, so any
        // other depth is refused.
        if (screen_->root_depth != 24) throw std::runtime_error("the X screen is not 24 bits deep");
        // A single graphics context serves every fill, put and copy; open changes its foreground
        // before each fill.
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    // Destroys the windows and pixmaps it made; flushing before disconnect makes sure those
    // requests reach the server.
    ~Desktop() {
        for (auto [w, p] : pixmaps_) {
            xcb_destroy_window(c_, w);
            xcb_free_pixmap(c_, p);
        }
        xcb_free_gc(c_, gc_);
        xcb_flush(c_);
        xcb_disconnect(c_);
    }
    // Copies are removed because the object owns the connection and every window on it.
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    xcb_connection_t* connection() const { return c_; }

    // A managed window whose background is a pixmap of its own: the server
    // repaints it from there whenever it is uncovered.
    struct Window {
        xcb_window_t id = 0;
        xcb_pixmap_t pixmap = 0;
    };
    Window open(const std::string& title, const std::string& instance, const std::string& windowClass, int x, int y,
                int width, int height, uint32_t background) {
        Window w;
        // The window's content lives in this pixmap; TextWindow draws into it and show() makes the
        // window repaint from it.
        w.pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, 24, w.pixmap, screen_->root, static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height));
        // Fills the pixmap with the background first, so the window never shows undefined pixels
        // before its lines are drawn.
        uint32_t fg = background;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &fg);
        xcb_rectangle_t all{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
        xcb_poly_fill_rectangle(c_, w.pixmap, gc_, 1, &all);
        w.id = xcb_generate_id(c_);
        uint32_t values[] = {w.pixmap};
        // XCB_CW_BACK_PIXMAP makes the pixmap the window's background, so the server repaints from
        // it on exposure and on clear.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w.id, screen_->root, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXMAP, values);
        // Kept so the destructor can free each window and its pixmap.
        pixmaps_.emplace_back(w.id, w.pixmap);
        // Sets both the UTF-8 EWMH title and the older WM_NAME.
        setString(w.id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
        setString(w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        // WM_CLASS holds the instance and the class, each ending in NUL; the length below counts
        // both NULs.
        setString(w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, instance + '\0' + windowClass + '\0');
        // _NET_WM_PID is this bench's pid for every window it opens.
        uint32_t pid = static_cast<uint32_t>(::getpid());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w.id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // WM_NORMAL_HINTS: USPosition | USSize | PPosition | PSize, so openbox keeps x and y.
        uint32_t hints[18] = {1 | 2 | 4 | 8, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                              static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            18, hints);
        // Maps the window, then polls every 20 ms, for at most 10 s, until the window manager has
        // made it viewable.
        xcb_map_window(c_, w.id);
        xcb_flush(c_);
        const auto deadline = Steady::now() + std::chrono::seconds(10);
        for (;;) {
            auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w.id), nullptr);
            bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            if (viewable) break;
            if (Steady::now() >= deadline) throw std::runtime_error("the window manager did not map \"" + title + "\"");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Each new window is raised and focused, so the last one opened is on top.
        activate(w.id);
        return w;
    }

    // Rows of BGRA pixels into the window's pixmap, in requests of at most 128 KB.
    void put(const Window& w, int x, int y, int width, int height, const uint8_t* pixels) {
        // Rows per request are 131072 / stride. At 1150 px (4600 bytes a row) that is 28 rows, so
        // a 20-px line goes in one request. max(1, ...) keeps rows wider than 32768 px moving one
        // at a time.
        const int stride = width * 4;
        const int rowsPerRequest = std::max(1, 131072 / stride);
        for (int r = 0; r < height; r += rowsPerRequest) {
            const int n = std::min(rowsPerRequest, height - r);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w.pixmap, gc_, static_cast<uint16_t>(width),
                          static_cast<uint16_t>(n), static_cast<int16_t>(x), static_cast<int16_t>(y + r), 0, 24,
                          static_cast<uint32_t>(n * stride), pixels + static_cast<size_t>(r) * stride);
        }
    }
    // Moves a band of the pixmap (a terminal or editor scrolling).
    void copy(const Window& w, int fromY, int toY, int width, int height) {
        // Source and destination are the same pixmap; the band moves vertically and keeps its full
        // width.
        xcb_copy_area(c_, w.pixmap, w.pixmap, gc_, 0, static_cast<int16_t>(fromY), 0, static_cast<int16_t>(toY),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    }
    // Shows the pixmap's new content in the window.
    void show(const Window& w) {
        // A width and height of 0 clear the whole window, and clearing repaints it from the
        // background pixmap. sync then waits until the server has done it, so the change is on
        // screen before the caller goes on.
        xcb_clear_area(c_, 0, w.id, 0, 0, 0, 0);
        sync();
    }

    // Asks the window manager to focus and raise the window; waits for it.
    void activate(xcb_window_t w) {
        // An EWMH _NET_ACTIVE_WINDOW request, sent to the root with the substructure masks the
        // window manager listens on.
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;  // from a pager: no focus-stealing rules
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c_);
        // Polls the root's active window every 10 ms for at most 2 s, and returns either way,
        // whether or not the window became active.
        const auto deadline = Steady::now() + std::chrono::seconds(2);
        while (activeWindow() != w && Steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sync();
    }

    // Real pointer input (XTest): the session is not idle, and the pointer
    // stays in a corner no window covers.
    void nudgePointer() {
        // Alternates between x 1905 and 1906, a one-pixel move each call. XTest makes it real
        // input, so the server counts the session as active.
        nudge_ = !nudge_;
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, nudge_ ? 1905 : 1906, 1070, 0);
        sync();
    }

    // A round trip: X replies come in request order, so once this reply arrives every earlier
    // request has been processed.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    // Each atom is interned once per name and cached; a failed lookup is cached as XCB_ATOM_NONE.
    xcb_atom_t atom(const char* name) {
        auto it = atoms_.find(name);
        if (it != atoms_.end()) return it->second;
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        atoms_[name] = a;
        return a;
    }
    void setString(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& value) {
        // Format 8 with the string's byte length, so embedded NULs (as in WM_CLASS) are written
        // too.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<uint32_t>(value.size()),
                            value.data());
    }
    xcb_window_t activeWindow() {
        // Reads the first 32-bit item of the root's _NET_ACTIVE_WINDOW; returns 0 when it is unset
        // or has another format.
        auto cookie = xcb_get_property(c_, 0, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1);
        auto* r = xcb_get_property_reply(c_, cookie, nullptr);
        xcb_window_t w = 0;
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            w = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
        std::free(r);
        return w;
    }

    // One connection for all windows; every method sends on it from the calling thread.
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
    std::map<std::string, xcb_atom_t> atoms_;
    // Window and pixmap ids in the order opened, freed together by the destructor.
    std::vector<std::pair<xcb_window_t, xcb_pixmap_t>> pixmaps_;
    // Flips on each nudge to choose between the two pointer positions.
    bool nudge_ = false;
};

// A window of text lines: an editor or a chat that text is typed into (the
// view follows the last line), or an article or a terminal that is read
// and scrolled (the document repeats at its end).
class TextWindow {
public:
    // typed is true for the editor and the chat. It decides whether scrolling is limited to what
    // exists, and whether the desktop workload may type into the window.
    struct Spec {
        std::string title, instance, windowClass;
        int x, y, width, height;
        TextStyle style;
        bool typed;
    };

    TextWindow(Desktop& desktop, const Spec& spec, std::vector<StyledLine> document, const fs::path& scratch)
        : desktop_(desktop), spec_(spec) {
        // Length of each document line in characters, indent included; it decides how many typed
        // characters finish the line.
        for (const auto& l : document) lengths_.push_back(l.indent + static_cast<int>(l.text.size()));
        // The document is drawn once at the window's width; every later draw copies rows from this
        // picture.
        document_ = renderLines(document, spec.width, spec.style, scratch);
        // Visible lines below the top margin: the editor fits (960 − 6) / 20 = 47, the terminal
        // 53, the reader 34 and the chat 38.
        rows_ = (spec.height - kTop) / spec.style.lineHeight;
        window_ = desktop.open(spec.title, spec.instance, spec.windowClass, spec.x, spec.y, spec.width, spec.height,
                               spec.style.backgroundPixel);
        // One line's worth of pixels, reused by drawRow for each row it draws.
        strip_.resize(static_cast<size_t>(spec.width) * spec.style.lineHeight * 4);
    }

    xcb_window_t id() const { return window_.id; }
    bool typed() const { return spec_.typed; }
    const TextStyle& style() const { return spec_.style; }
    int width() const { return spec_.width; }

    // Whole lines of the document, as if written before the run (a
    // negative count: one view's worth).
    void prefill(int count) {
        // Appends whole lines, then sets the view so the last line sits at the bottom, and draws
        // every row.
        if (count < 0) count = rows_;
        for (int i = 0; i < count; ++i) appendDocumentLine(true);
        top_ = std::max(0, static_cast<int>(lines_.size()) - rows_);
        redraw();
    }

    // Reveals the next `chars` characters of the document.
    void type(int chars) {
        // Reveals characters on the last line. A finished line is followed by the next document
        // line with nothing revealed. Typing 30 characters where 15 of 20 are shown completes that
        // line (5) and shows 25 of the next; both rows are marked dirty.
        std::set<int> dirty;
        // The first keystroke on an empty window starts the first document line.
        if (lines_.empty()) appendDocumentLine(false);
        while (chars > 0) {
            Line& current = lines_.back();
            if (current.revealed >= current.length) {
                appendDocumentLine(false);
                continue;
            }
            const int n = std::min(chars, current.length - current.revealed);
            current.revealed += n;
            chars -= n;
            dirty.insert(static_cast<int>(lines_.size()) - 1);
        }
        follow(dirty);
    }

    // A whole line from another picture (a word typed for the latency probe).
    void insert(const Raster& line) {
        // The word's own picture is the source at row 0, with length 1 and 1 revealed, so it is
        // drawn whole. The Raster must outlive the window; Scene keeps it in wordLines.
        lines_.push_back({&line, 0, 1, 1});
        // Puts an unrevealed document line after the word, so the word is no longer the last line
        // and typing goes on below it.
        appendDocumentLine(false);  // the cursor moves to the next line
        std::set<int> dirty = {static_cast<int>(lines_.size()) - 2, static_cast<int>(lines_.size()) - 1};
        follow(dirty);
    }

    // Moves the view by `delta` lines; typed windows stay within what was typed.
    void scroll(int delta) {
        // Typed windows stay between 0 and (lines − rows). Reading windows get new document lines
        // until the view is full; since next_ cycles, the document repeats.
        int target = top_ + delta;
        if (spec_.typed) {
            target = std::clamp(target, 0, std::max(0, static_cast<int>(lines_.size()) - rows_));
        } else {
            target = std::max(0, target);
            while (target + rows_ > static_cast<int>(lines_.size())) appendDocumentLine(true);
        }
        scrollTo(target);
        desktop_.show(window_);
    }

private:
    // Top margin in pixels; each row r is drawn at kTop + r × lineHeight.
    static constexpr int kTop = 6;  // pixels above the first line

    struct Line {
        // Points into document_ or into one of Scene's wordLines; it is never owned.
        const Raster* source;
        int sourceY;
        int length;    // characters
        int revealed;  // characters shown
    };

    void appendDocumentLine(bool whole) {
        const int n = static_cast<int>(lengths_.size());
        const int k = next_++ % n;
        lines_.push_back({&document_, k * spec_.style.lineHeight, std::max(1, lengths_[k]),
                          whole ? std::max(1, lengths_[k]) : 0});
    }

    // After typing: the view shows the last line; changed rows are drawn.
    void follow(const std::set<int>& dirty) {
        // Scrolls so the last line is at the bottom, then draws only the dirty lines still in
        // view. scrollTo has already redrawn the rows it uncovered.
        const int bottomTop = std::max(0, static_cast<int>(lines_.size()) - rows_);
        if (top_ != bottomTop) {
            scrollTo(bottomTop);
        }
        for (int line : dirty)
            if (line >= top_ && line < top_ + rows_) drawRow(line - top_);
        desktop_.show(window_);
    }

    void scrollTo(int target) {
        // top_ changes before any row is drawn, because drawRow reads top_.
        const int delta = target - top_;
        if (delta == 0) return;
        const int lh = spec_.style.lineHeight;
        top_ = target;
        // A jump of a whole view or more redraws every row instead of copying.
        if (std::abs(delta) >= rows_) {
            redrawRows(0, rows_);
            return;
        }
        // The unchanged band is rows − |delta| lines. With the terminal (53 rows of 18 px)
        // scrolling 2 lines, 51 × 18 = 918 px move from y 42 to y 6, and rows 51 and 52 are
        // redrawn.
        const int moved = (rows_ - std::abs(delta)) * lh;
        if (delta > 0) {
            desktop_.copy(window_, kTop + delta * lh, kTop, spec_.width, moved);
            redrawRows(rows_ - delta, rows_);
        } else {
            // A negative delta moves the band down and redraws the top −delta rows.
            desktop_.copy(window_, kTop, kTop - delta * lh, spec_.width, moved);
            redrawRows(0, -delta);
        }
    }

    void redraw() {
        redrawRows(0, rows_);
        desktop_.show(window_);
    }
    void redrawRows(int from, int to) {
        for (int r = from; r < to; ++r) drawRow(r);
    }

    // Row `r` of the view from its line's picture, revealed up to its cursor.
    void drawRow(int r) {
        // The strip is filled with the background first; its top byte is set to 0xff.
        const auto& s = spec_.style;
        const int lh = s.lineHeight;
        const int index = top_ + r;
        uint32_t* px = reinterpret_cast<uint32_t*>(strip_.data());
        std::fill(px, px + static_cast<size_t>(spec_.width) * lh, s.backgroundPixel | 0xff000000u);
        // Rows past the last line stay background.
        if (index < static_cast<int>(lines_.size())) {
            const Line& line = lines_[index];
            // A finished line copies the full width. A line being typed copies left + revealed ×
            // advance pixels: 10 characters in the editor is 8 + round(90.21) = 98 px, so the text
            // appears a character at a time. The source must be exactly the window's width.
            int shown = line.revealed >= line.length
                            ? spec_.width
                            : std::min(spec_.width, s.left + static_cast<int>(std::lround(line.revealed * s.advance)));
            for (int y = 0; y < lh; ++y)
                std::memcpy(strip_.data() + static_cast<size_t>(y) * spec_.width * 4,
                            line.source->row(line.sourceY + y), static_cast<size_t>(shown) * 4);
        }
        // Writes the strip into the pixmap only; the window shows it after the next show().
        desktop_.put(window_, 0, kTop + r * lh, spec_.width, lh, strip_.data());
    }

    // The Desktop must outlive this window.
    Desktop& desktop_;
    Spec spec_;
    Desktop::Window window_;
    Raster document_;
    std::vector<int> lengths_;
    // Grows with every line appended or typed, for the whole run.
    std::vector<Line> lines_;
    std::vector<uint8_t> strip_;
    // Index of the next document line to append; document line = next_ % lengths_.size().
    int next_ = 0;
    // Index in lines_ of the line at the view's top row.
    int top_ = 0;
    int rows_ = 0;
};

// MARK: - the workloads

enum class Workload { staticScreen, desktop, scroll };
// These names form the folder tag, the table rows and the JSON "workload" field.
const char* workloadName(Workload w) {
    switch (w) {
        case Workload::staticScreen: return "static";
        case Workload::desktop: return "desktop";
        case Workload::scroll: return "scroll";
    }
    return "";
}

// Average character widths are point size × factor, e.g. 15 × 0.6021 ≈ 9.03 px for the editor;
// they only decide how far the typing reveal goes.
const TextStyle kEditorStyle{kMono, 15, 20, "#1e1e1e", 0x1e1e1e, 8, 15 * 0.6021};
const TextStyle kArticleStyle{kSerif, 18, 27, "#ffffff", 0xffffff, 40, 18 * 0.45};
const TextStyle kChatStyle{kSans, 14, 22, "#f3f3f3", 0xf3f3f3, 16, 14 * 0.55};
const TextStyle kTerminalStyle{kMono, 14, 18, "#101010", 0x101010, 6, 14 * 0.6021};

struct Scene {
    // Owns the windows; `editor`, `terminal` and `active` all refer into this vector.
    std::vector<std::unique_ptr<TextWindow>> windows;
    TextWindow* editor = nullptr;
    TextWindow* terminal = nullptr;
    std::vector<Raster> wordLines;  // the latency probe's words, drawn in the editor's style
    // Index of the window the bench treats as active; the desktop workload types and scrolls
    // there.
    size_t active = 0;
};

Scene buildScene(Desktop& desktop, Workload workload, bool secondMonitor, uint32_t seed, const fs::path& scratch,
                 const std::vector<std::string>& probeWords) {
    // The scene has its own generator from the seed, so the same seed draws the same documents.
    std::mt19937 rng(seed);
    Scene scene;
    auto add = [&](const TextWindow::Spec& spec, std::vector<StyledLine> doc) {
        scene.windows.push_back(std::make_unique<TextWindow>(desktop, spec, std::move(doc), scratch));
        return scene.windows.back().get();
    };
    // The scroll workload opens the editor and then the terminal. The terminal is opened last and
    // so is on top, which is why `active` is 1.
    if (workload == Workload::scroll) {
        scene.editor = add({"orders_service.cpp - Code", "code", "Code", 30, 40, 1150, 960, kEditorStyle, true},
                           codeDocument(rng, 480));
        scene.editor->prefill(60);
        scene.terminal = add({"tail -f /var/log/orders/service.log - Terminal", "terminal", "Terminal", 140, 50, 1640,
                              960, kTerminalStyle, false},
                             logDocument(rng, 600));
        scene.terminal->prefill(-1);
        scene.active = 1;
        return scene;
    }
    // The other workloads open the editor, the reader and the chat; the chat, opened last, starts
    // active. The editor is always windows[0], which the latency probe relies on.
    scene.editor = add({"orders_service.cpp - Code", "code", "Code", 30, 40, 1150, 960, kEditorStyle, true},
                       codeDocument(rng, 480));
    scene.editor->prefill(40);
    add({"Rolling out schema migrations safely - Reader", "reader", "Reader", 600, 50, 1260, 950, kArticleStyle,
         false},
        articleDocument(rng, 400));
    scene.windows.back()->prefill(-1);
    // With the second monitor at x 1920, the chat sits at 2160, wholly on the second display.
    const int chatX = secondMonitor ? kScreenWidth + 240 : 1190;
    auto* chat = add({"#backend - Team chat", "chat", "Chat", chatX, 120, 700, 860, kChatStyle, true},
                     chatDocument(rng, 400));
    chat->prefill(30);
    scene.active = 2;
    // Each probe word is drawn as a "// word" line in the editor's style and at its width (1150),
    // so insert can copy it row for row.
    for (const auto& word : probeWords)
        scene.wordLines.push_back(renderLines({{"// " + word, "#d4d4d4", 7}}, 1150, kEditorStyle, scratch));
    return scene;
}

// MARK: - the recorder and the script

// `kavio record --json` and what it reports.
class Recorder {
public:
    // The recorder's standard output is a pipe read by a thread, standard error goes to the log,
    // and KAVIO_HOME points it at a history of its own.
    Recorder(const fs::path& kavio, const fs::path& home, const fs::path& log) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int devnull = openFile("/dev/null", O_RDONLY);
        int err = openFile(log, O_WRONLY | O_CREAT | O_TRUNC);
        child_ = spawn({kavio.string(), "record", "--json", "--interval", "2"}, {"KAVIO_HOME=" + home.string()},
                       devnull, fds[1], err);
        ::close(fds[1]);
        ::close(devnull);
        ::close(err);
        // The thread owns the read end and closes it when the output ends.
        reader_ = std::thread([this, fd = fds[0]] { read(fd); });
    }
    ~Recorder() {
        // Stops the recorder if stop was never called, which also joins the reader thread.
        if (!exited_) stop();
    }

    pid_t pid() const { return child_.pid; }

    bool waitStarted(std::chrono::seconds timeout) {
        std::unique_lock lk(mutex_);
        // True only if "started" arrived in time. A recorder whose output ends first makes the
        // wait return false at once.
        return changed_.wait_for(lk, timeout, [&] { return started_ || ended_; }) && started_;
    }

    Exited stop() {
        // The result is kept, so a second call, such as the destructor's, returns it without
        // waiting again.
        if (exited_) return *exited_;
        // SIGTERM, up to 60 s, then SIGKILL. The reader is joined after reaping, once the pipe
        // reaches end of file.
        exited_ = finish(child_, SIGTERM, std::chrono::seconds(60));
        if (reader_.joinable()) reader_.join();
        return *exited_;
    }

    struct Status {
        Steady::time_point at;
        Json json;
    };
    std::optional<Status> lastStatus() {
        std::lock_guard lk(mutex_);
        if (statuses_.empty()) return std::nullopt;
        // A copy is returned, so the caller holds no lock while reading it.
        return statuses_.back();
    }
    // The largest recognition backlog reported in [from, to].
    int64_t maxBacklog(Steady::time_point from, Steady::time_point to) {
        // Returns −1 when no status falls in the range or none carries the key.
        std::lock_guard lk(mutex_);
        int64_t most = -1;
        for (const auto& s : statuses_)
            if (s.at >= from && s.at <= to) most = std::max(most, s.json.value("recognitionBacklog", int64_t{-1}));
        return most;
    }
    std::vector<std::string> problems() {
        std::lock_guard lk(mutex_);
        return problems_;
    }

private:
    void read(int fd) {
        // Each line of output is one JSON event.
        FILE* in = ::fdopen(fd, "r");
        char* line = nullptr;
        size_t capacity = 0;
        while (in && ::getline(&line, &capacity, in) > 0) {
            // Parsed without exceptions; text that is not a JSON object is skipped.
            Json j = Json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            const std::string event = j.value("event", "");
            std::lock_guard lk(mutex_);
            // Status events are stamped with their arrival time, which maxBacklog filters on.
            // "paused" and "error" become problem lines.
            if (event == "started") started_ = true;
            else if (event == "status") statuses_.push_back({Steady::now(), j});
            else if (event == "paused") problems_.push_back("paused: " + j.value("reason", std::string("?")));
            else if (event == "error") problems_.push_back("error: " + j.value("message", std::string("?")));
            // Wakes waitStarted after every event.
            changed_.notify_all();
        }
        std::free(line);
        if (in) std::fclose(in);
        std::lock_guard lk(mutex_);
        // Set at end of file, so a recorder that exits before starting ends waitStarted's wait.
        ended_ = true;
        changed_.notify_all();
    }

    Spawned child_;
    std::thread reader_;
    std::optional<Exited> exited_;
    // Guards started_, ended_, statuses_ and problems_, which the reader thread writes and the
    // bench reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, ended_ = false;
    // One entry per status event for the whole run.
    std::vector<Status> statuses_;
    std::vector<std::string> problems_;
};

// What a user would script: ffmpeg grabs the screen at the same rate into
// an mp4 and writes the changed pictures as PNG; a loop runs tesseract on
// every new PNG.
class Script {
public:
    // One x11grab input at 0.5 fps (a picture every 2 s, the recorder's interval) goes to two
    // outputs. One is an mp4; the other is mpdecimate's changed pictures as numbered PNGs. Atomic
    // writing makes each PNG appear complete, so the loop never reads a half-written file.
    explicit Script(const fs::path& dir) : dir_(dir), pictures_(dir / "pictures") {
        fs::create_directories(pictures_);
        fs::create_directories(dir / "text");
        const char* display = std::getenv("DISPLAY");
        int devnull = openFile("/dev/null", O_RDONLY);
        int err = openFile(dir / "ffmpeg.log", O_WRONLY | O_CREAT | O_TRUNC);
        ffmpeg_ = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "0.5",
                         "-video_size", std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight), "-i",
                         std::string(display ? display : ":0") + "+0,0", "-map", "0:v", "-c:v", "libx264", "-preset",
                         "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", (dir / "screen.mp4").string(), "-map",
                         "0:v", "-vf", "mpdecimate", "-fps_mode", "vfr", "-atomic_writing", "1", "-f", "image2",
                         (pictures_ / "%06d.png").string()},
                        {}, devnull, err, err);
        ::close(devnull);
        ::close(err);
        // Started after ffmpeg, and polls the pictures folder for PNGs.
        loop_ = std::thread([this] { recognizeLoop(); });
    }
    ~Script() { stop(); }

    struct Figures {
        double ffmpegCpu = 0, tesseractCpu = 0, wall = 0;
        int pictures = 0;
        int64_t mp4Bytes = 0, pngBytes = 0;
        bool ffmpegFailed = false;
    };

    // ffmpeg finishes its files; the loop reads the pictures still waiting.
    Figures stop() {
        // The figures are computed once; later calls return them.
        if (stopped_) return figures_;
        stopped_ = true;
        // SIGINT lets ffmpeg finish the mp4; it has 30 s before SIGKILL.
        Exited e = finish(ffmpeg_, SIGINT, std::chrono::seconds(30));
        figures_.ffmpegCpu = e.cpuSeconds;
        figures_.wall = e.wallSeconds;
        // Counts as a failure: being killed, dying by a signal, or an exit status other than 0 or
        // 255.
        figures_.ffmpegFailed = e.killed || !WIFEXITED(e.status) || (WEXITSTATUS(e.status) != 0 && WEXITSTATUS(e.status) != 255);
        // Set only after ffmpeg has exited, so the loop's last pass sees every PNG it wrote.
        draining_ = true;
        if (loop_.joinable()) loop_.join();
        // Read after the join, so the loop thread no longer writes these.
        figures_.tesseractCpu = tesseractCpu_;
        figures_.pictures = recognized_;
        std::error_code ec;
        figures_.mp4Bytes = static_cast<int64_t>(fs::file_size(dir_ / "screen.mp4", ec));
        for (const auto& f : fs::directory_iterator(pictures_, ec))
            if (f.path().extension() == ".png") figures_.pngBytes += static_cast<int64_t>(f.file_size(ec));
        return figures_;
    }

private:
    void recognizeLoop() {
        std::set<std::string> done;
        for (;;) {
            // Read before listing: a drain set during a pass still gets one more full listing
            // before the loop ends.
            const bool last = draining_;
            std::vector<fs::path> fresh;
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(pictures_, ec))
                if (f.path().extension() == ".png" && !done.count(f.path().filename()))
                    fresh.push_back(f.path());
            // Zero-padded numbers sort in capture order, so pictures are recognized oldest first.
            std::sort(fresh.begin(), fresh.end());
            for (const auto& png : fresh) {
                // A stop request ends the loop at once and leaves the remaining pictures unread.
                if (gStop) return;
                // Each picture's text goes under text/ with the PNG's stem. Its CPU comes from
                // that tesseract process's rusage.
                Ran r = run({"tesseract", png.string(), (dir_ / "text" / png.stem()).string()},
                            {"OMP_THREAD_LIMIT=1"});
                tesseractCpu_ += r.cpuSeconds;
                ++recognized_;
                done.insert(png.filename());
            }
            if (last || gStop) return;
            // Between listings the loop waits 500 ms; new PNGs appear at most every 2 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    fs::path dir_, pictures_;
    Spawned ffmpeg_;
    std::thread loop_;
    // Atomic because stop() sets it while the loop thread reads it.
    std::atomic<bool> draining_{false};
    // Written only by the loop thread and read by stop() after the join.
    double tesseractCpu_ = 0;
    int recognized_ = 0;
    bool stopped_ = false;
    Figures figures_;
};

// The second monitor of the test desktop's Xorg, for the scope.
class SecondMonitor {
public:
    // Works only under Xorg, signalled by the environment variable. Otherwise available_ stays
    // false and the two-display run is skipped.
    SecondMonitor() {
        const char* server = std::getenv("KAVIO_TEST_DESKTOP_XSERVER");
        if (!server || std::string(server) != "xorg") return;
        run({"xrandr", "--addmode", "DUMMY1", "1280x1024"});  // fails harmlessly when added already
        // Puts the dummy output at x 1920, right of the main display. The second of sleep lets the
        // change take effect before windows are opened.
        available_ = run({"xrandr", "--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"}).status == 0;
        if (available_) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ~SecondMonitor() {
        // Turns the output off again, so later runs see one display.
        if (available_) run({"xrandr", "--output", "DUMMY1", "--off"});
    }
    bool available() const { return available_; }

private:
    bool available_ = false;
};

// MARK: - one run

struct Options {
    // Minutes per workload, and minutes of the two-display memory run; a memory run of 0 is
    // skipped.
    double minutes = 10;
    double memoryMinutes = 30;
    std::vector<Workload> workloads = {Workload::staticScreen, Workload::desktop, Workload::scroll};
    bool script = true;
    bool json = false;
    bool keep = false;
    // Seeds the scene, the actions and, through seed × 31 + 7, the probe words.
    uint32_t seed = 42;
};

struct Probe {
    std::string word;
    Steady::time_point typed;
    // Wall-clock seconds since the epoch, to compare with frame timestamps in the history.
    double typedEpoch = 0;
    std::optional<double> seconds;      // typed -> counted by `kavio search` (recognised and indexed)
    std::optional<double> shown;        // typed -> shown by `kavio search` (its segment finalized)
    std::optional<double> storedAfter;  // typed -> capture time of the first frame holding it (whole seconds)
    // −1 when no status was known.
    int64_t backlogBefore = -1, backlogUntilFound = -1;
};

struct RunFigures {
    Workload workload;
    // 2 only when the second monitor came up; a two-display run that keeps 1 is printed as
    // skipped.
    int displays = 1;
    double wall = 0, cpu = 0, recognitionCpu = 0;
    std::map<std::string, double> threadCpu;  // live threads at the end of the workload, by name
    int64_t framesStored = 0, duplicatesSkipped = 0, backlogAtEnd = -1, busyCycles = 0;
    int64_t recognizedWhole = 0, recognizedInPart = 0;
    double recognizedShare = 0;
    int64_t bytes = 0;
    long rssEndKb = 0, peakRssKb = 0;
    // One sample every 10 s from the recorder's /proc status.
    std::vector<std::pair<double, long>> rss;  // (minute, kB)
    std::vector<std::string> problems;
    std::optional<Script::Figures> script;
    std::vector<Probe> probes;
    // Changes per minute of the run's real length.
    double changes = 0;  // changes made per minute
};

// The capture time of the first frame whose indexed text holds each word.
void firstCaptures(const fs::path& home, std::vector<Probe>& probes) {
    // Opens the run's history database directly and searches it for each word.
    try {
        kavio::DatabaseManager database(home / "kavio.db");
        kavio::SearchIndex index(database);
        database.open();
        for (auto& p : probes) {
            std::optional<int64_t> first;
            // Up to 1000 hits at offset 0; the earliest timestamp is kept.
            for (const auto& frame : index.search(p.word, 1000, 0))
                if (!first || frame.timestamp < *first) first = frame.timestamp;
            // The seconds from typing to the capture of the first frame holding the word. A word
            // never found keeps no value.
            if (first) p.storedAfter = static_cast<double>(*first) - p.typedEpoch;
        }
    } catch (const std::exception& e) {
        // Failures are reported and leave storedAfter unset; the run's other figures still count.
        progress("cannot read the index: %s", e.what());
    }
}

int64_t awaitingText(const fs::path& home) {
    // Counts the frames still waiting for text in the history.
    try {
        kavio::DatabaseManager database(home / "kavio.db");
        kavio::FrameStore frames(database);
        database.open();
        return frames.awaitingTextCount();
    } catch (const std::exception& e) {
        progress("cannot read the recognition backlog: %s", e.what());
        // −1 is printed as is and stands for unknown.
        return -1;
    }
}

// Searches each waiting word every 250 ms until found.
class ProbePoller {
public:
    // thread_ is the last member declared, so the loop starts only after the mutex, the vector and
    // done_ exist.
    ProbePoller(const fs::path& kavio, const fs::path& home, Recorder& recorder)
        : kavio_(kavio), home_(home), recorder_(recorder), thread_([this] { loop(); }) {}
    ~ProbePoller() {
        // The loop ends after its current pass; the join may wait for the searches of that pass.
        done_ = true;
        thread_.join();
    }
    void add(Probe p) {
        std::lock_guard lk(mutex_);
        // Probes are only appended, so an index taken by the loop stays valid.
        probes_.push_back(std::move(p));
    }
    std::vector<Probe> results() {
        std::lock_guard lk(mutex_);
        return probes_;
    }

private:
    void loop() {
        // One pass every 250 ms, or passes back to back when the searches take longer.
        while (!done_ && !gStop) {
            const auto next = Steady::now() + std::chrono::milliseconds(250);
            std::vector<std::pair<size_t, std::string>> waiting;
            {
                // Copies indices and words under the lock, then searches without it, so add is not
                // blocked by running searches.
                std::lock_guard lk(mutex_);
                for (size_t i = 0; i < probes_.size(); ++i)
                    if (!probes_[i].shown) waiting.emplace_back(i, probes_[i].word);
            }
            for (const auto& [i, word] : waiting) {
                // One result is enough. totalCount tells whether the word was counted, and a
                // non-empty results array tells whether it was shown.
                Ran r = run({kavio_.string(), "search", word, "--json", "--exact", "--limit", "1"},
                            {"KAVIO_HOME=" + home_.string()});
                Json j = Json::parse(r.out, nullptr, false);
                // A failed search, output that is not JSON, or a count of 0 leaves the probe for
                // the next pass.
                if (r.status != 0 || j.is_discarded() || j.value("totalCount", 0) == 0) continue;
                const auto found = Steady::now();
                // Hits in the segment still being written are counted but
                // left off the page until the segment is finalized.
                const bool shown = j["results"].is_array() && !j["results"].empty();
                std::lock_guard lk(mutex_);
                auto& p = probes_[i];
                const double delay = std::chrono::duration<double>(found - p.typed).count();
                // The first hit records the delay and the highest backlog from 10 s before typing
                // until now.
                if (!p.seconds) {
                    p.seconds = delay;
                    // The status before the word and those until it was found.
                    p.backlogUntilFound = recorder_.maxBacklog(p.typed - std::chrono::seconds(10), found);
                }
                // Set on the pass that first shows the word, which can be the same pass that first
                // counted it.
                if (shown) p.shown = delay;
            }
            std::this_thread::sleep_until(next);
        }
    }

    fs::path kavio_, home_;
    Recorder& recorder_;
    std::mutex mutex_;
    std::vector<Probe> probes_;
    // Atomic because the destructor sets it while the loop thread reads it.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Runs one workload against a fresh history and returns the recorder's figures; the script's are
// included when withScript is set.
RunFigures runWorkload(Workload workload, double minutes, bool withScript, bool secondDisplay, int probeCount,
                       const Options& options, const fs::path& kavio, const fs::path& work) {
    RunFigures fig;
    fig.workload = workload;
    // The folder name, e.g. "desktop-two-displays" for the memory run.
    const std::string tag = std::string(workloadName(workload)) + (secondDisplay ? "-two-displays" : "");
    const fs::path dir = work / tag;
    const fs::path home = dir / "home";
    fs::create_directories(home);

    std::optional<SecondMonitor> monitor;
    if (secondDisplay) {
        monitor.emplace();
        // Returns before anything is recorded, with displays still 1 and the reason in problems.
        if (!monitor->available()) {
            fig.problems.push_back("no second monitor (Xorg's dummy driver is needed; this is Xvfb)");
            return fig;
        }
        fig.displays = 2;
    }

    // A separate generator for the words (seed 42 gives 1309), so their choice does not shift the
    // scene's or the actions' draws.
    std::mt19937 wordRng(options.seed * 31u + 7u);
    const std::vector<std::string> words = madeUpWords(wordRng, probeCount);
    progress("%s: drawing the windows", tag.c_str());
    Desktop desktop;
    // The windows are drawn before recording starts, so drawing them is not part of the recorder's
    // work. Every picture uses the same scratch path.
    Scene scene = buildScene(desktop, workload, secondDisplay, options.seed, dir / "raster.bgra", words);
    // Moves the pointer once before recording, so the session starts out active.
    desktop.nudgePointer();

    progress("%s: recording for %.1f min%s", tag.c_str(), minutes, withScript ? " with the script alongside" : "");
    Recorder recorder(kavio, home, dir / "kavio-record.log");
    // On timeout or an early exit, the recorder is stopped and its log becomes the error text.
    if (!recorder.waitStarted(std::chrono::seconds(30))) {
        recorder.stop();
        std::ifstream log(dir / "kavio-record.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error("kavio record did not start: " + text);
    }
    std::optional<Script> script;
    // The script starts after the recorder is running, so both cover about the same span.
    if (withScript) script.emplace(dir / "script");
    std::optional<ProbePoller> poller;
    // Only the desktop workload has probes; the poller searches the same history the recorder
    // writes.
    if (probeCount > 0) poller.emplace(kavio, home, recorder);

    // The actions' generator. Its draws depend on the workload, so runs with the same seed make
    // the same changes.
    std::mt19937 rng(options.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto start = Steady::now();
    const auto end = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(minutes * 60));
    // A scroll every 0.5 s; the desktop workload decides on a change every 2 s.
    const auto tickPeriod = std::chrono::milliseconds(workload == Workload::scroll ? 500 : 2000);
    auto nextTick = start + tickPeriod;
    auto nextNudge = start + std::chrono::seconds(20);
    // Memory and OCR time are sampled every 10 s, starting 10 s in.
    auto nextSample = start + std::chrono::seconds(10);
    // The probe words spread over the first 80% of the run, so the last
    // has time to be found before the recorder stops.
    std::vector<Steady::time_point> probeTimes;
    // Probe k is typed at (k + 0.5) × 0.8 × T / count. For 600 s and 20 probes the step is 24 s:
    // the first is at 12 s and the last at 468 s, 78% into the run.
    for (int k = 0; k < probeCount; ++k)
        probeTimes.push_back(start + std::chrono::duration_cast<Steady::duration>(
                                         std::chrono::duration<double>((k + 0.5) * 0.8 * minutes * 60 / probeCount)));
    size_t nextProbe = 0;
    int changes = 0;
    // Keeps the OCR thread's last sampled CPU, since an ended thread drops out of /proc.
    double ocrCpu = 0;

    while (!gStop) {
        // Sleeps until the earliest pending event or the end.
        const auto wake = std::min({nextTick, nextNudge, nextSample, end});
        sleepUntil(wake);
        if (gStop) break;
        const auto now = Steady::now();
        if (now >= end) break;
        // Samples resident memory and the OCR thread's CPU.
        if (now >= nextSample) {
            nextSample += std::chrono::seconds(10);
            fig.rss.emplace_back(secondsSince(start) / 60, statusKilobytes(recorder.pid(), "VmRSS:"));
            ocrCpu = threadCpuSeconds(recorder.pid(), "kavio-ocr");
        }
        if (now >= nextNudge) {
            nextNudge += std::chrono::seconds(20);
            desktop.nudgePointer();
        }
        // Nudges and samples do not use up a tick; the loop sleeps again.
        if (now < nextTick) continue;
        // Ticks follow a fixed schedule. A pass that runs late makes the next ticks due at once,
        // so they run without sleeping.
        nextTick += tickPeriod;
        if (workload == Workload::scroll) {
            // One or two lines every half second, 2 to 4 lines a second.
            scene.terminal->scroll(1 + static_cast<int>(rng() % 2));
            ++changes;
        } else if (workload == Workload::desktop) {
            // A 0.3 chance per 2 s tick is about 9 changes a minute. Of those: typing 20 to 79
            // characters (kind < 0.6, typed window); otherwise a scroll of 1 to 8 lines (kind <
            // 0.85, or a reading window drawing a typing kind); otherwise a switch.
            if (unit(rng) < 0.3) {
                ++changes;
                const double kind = unit(rng);
                TextWindow& active = *scene.windows[scene.active];
                if (kind < 0.6 && active.typed()) {
                    active.type(20 + static_cast<int>(rng() % 60));
                } else if (kind < 0.85) {  // reading windows scroll instead of taking text
                    const int lines = 1 + static_cast<int>(rng() % 8);
                    // Typed windows scroll up or down at random; reading windows only go down,
                    // into more of the document.
                    active.scroll(active.typed() && rng() % 2 ? -lines : lines);
                } else {
                    // Moves by 1 to size − 1 places, so the choice is always another window. With
                    // 3 windows, active 2 and rng() % 2 = 1, the result is (2 + 2) % 3 = 1.
                    scene.active = (scene.active + 1 + rng() % (scene.windows.size() - 1)) % scene.windows.size();
                    desktop.activate(scene.windows[scene.active]->id());
                }
            }
            if (nextProbe < probeTimes.size() && now >= probeTimes[nextProbe]) {
                // The user comes back to the editor and types a word.
                if (scene.windows[scene.active].get() != scene.editor) {
                    // The editor is windows[0] in this workload.
                    scene.active = 0;
                    desktop.activate(scene.editor->id());
                }
                // insert returns after show's round trip, so the word is on screen before the time
                // below is taken.
                scene.editor->insert(scene.wordLines[nextProbe]);
                Probe p;
                p.word = words[nextProbe];
                p.typed = Steady::now();
                // Wall-clock time, since frame timestamps in the history are in wall-clock
                // seconds.
                p.typedEpoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                if (auto s = recorder.lastStatus()) p.backlogBefore = s->json.value("recognitionBacklog", int64_t{-1});
                // The poller exists here, because probe times exist only when probeCount > 0.
                poller->add(std::move(p));
                ++nextProbe;
            }
        }
    }
    // The real length of the run, shorter than planned after an interrupt; changes are per minute
    // of it.
    const double ran = secondsSince(start);
    fig.changes = changes / (ran / 60);
    // Takes the larger of the last sample and a fresh read, so an OCR thread that ended after the
    // last sample still counts.
    fig.recognitionCpu = std::max(ocrCpu, threadCpuSeconds(recorder.pid(), "kavio-ocr"));
    // Read from /proc before the recorder is stopped, while its process and threads still exist.
    fig.threadCpu = cpuByThreadName(recorder.pid());
    fig.rssEndKb = statusKilobytes(recorder.pid(), "VmRSS:");
    fig.peakRssKb = statusKilobytes(recorder.pid(), "VmHWM:");
    // Counters from the last status event. framesStored is replaced below by a count from the
    // history, when that can be read.
    if (auto s = recorder.lastStatus()) {
        fig.framesStored = s->json.value("framesStored", int64_t{0});
        fig.duplicatesSkipped = s->json.value("duplicatesSkipped", int64_t{0});
        fig.busyCycles = s->json.value("cyclesBusy", int64_t{0});
        fig.recognizedWhole = s->json.value("recognizedWhole", int64_t{0});
        fig.recognizedInPart = s->json.value("recognizedInPart", int64_t{0});
        fig.recognizedShare = s->json.value("recognizedShare", 0.0);
    }
    if (poller) {
        fig.probes = poller->results();
        // Destroying the poller joins its thread, so no search is running when the recorder stops.
        poller.reset();
    }
    // The recorder's total CPU for its whole life, from wait4's rusage after SIGTERM.
    const Exited e = recorder.stop();
    fig.wall = e.wallSeconds;
    fig.cpu = e.cpuSeconds;
    // A live-thread figure can never exceed the total, so it is held to the total.
    fig.recognitionCpu = std::min(fig.recognitionCpu, fig.cpu);
    fig.problems = recorder.problems();
    // Being killed, dying by a signal, or a non-zero exit each becomes a problem line that names
    // the log.
    if (e.killed) fig.problems.push_back("kavio record did not stop within 60 s after SIGTERM");
    else if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0)
        fig.problems.push_back("kavio record exited with status " + std::to_string(WEXITSTATUS(e.status)) +
                               " (log: " + (dir / "kavio-record.log").string() + ")");
    if (script) {
        // The script stops after the recorder; its wall time runs from its own start.
        fig.script = script->stop();
        if (fig.script->ffmpegFailed)
            fig.problems.push_back("ffmpeg failed (log: " + (dir / "script" / "ffmpeg.log").string() + ")");
    }
    // Bytes of the history's Captures folder, read after the recorder has exited.
    fig.bytes = folderBytes(home / "Captures");
    // Looks up each probe word's first frame once the recorder has stopped.
    if (!fig.probes.empty()) firstCaptures(home, fig.probes);
    fig.backlogAtEnd = awaitingText(home);
    try {
        // Frames and duplicates from the history itself (the last status may be 10 s old).
        kavio::DatabaseManager database(home / "kavio.db");
        kavio::FrameStore frames(database);
        database.open();
        // Counts the stored frames directly; if the database cannot be opened, the status figure
        // stays.
        fig.framesStored = frames.count();
    } catch (const std::exception&) {
    }
    return fig;
}

// MARK: - figures

double percent(double cpu, double wall) { return wall > 0 ? 100 * cpu / wall : 0; }

// The recorder's CPU with the frames it left without text counted at the
// mean recognition cost of the others (the script's CPU includes every
// picture it was given).
double cpuWithBacklog(const RunFigures& f) {
    // Charges the frames left without text at the mean OCR cost of those recognized. CPU 120 s,
    // OCR 40 s, 500 frames, backlog 100: 40 / 400 = 0.1 s each, so 130 s. No backlog, an unknown
    // backlog (−1), or nothing recognized returns the plain CPU.
    const int64_t recognised = f.framesStored - std::max<int64_t>(0, f.backlogAtEnd);
    if (f.backlogAtEnd <= 0 || recognised <= 0) return f.cpu;
    return f.cpu + f.recognitionCpu / static_cast<double>(recognised) * static_cast<double>(f.backlogAtEnd);
}
// Bytes / 10^6 scaled to an hour: 5 MB over 600 s gives 30 MB/h; a zero wall time gives 0.
double perHourMB(int64_t bytes, double wall) { return wall > 0 ? static_cast<double>(bytes) / 1e6 * 3600 / wall : 0; }

// The p-th percentile (nearest rank) of `total` delays of which `found`
// are known; the others (never found) count as longer than any. Nothing
// when the rank falls on one of those.
std::optional<double> percentile(std::vector<double> found, size_t total, double p) {
    // Rank is ceil(p × total), held to 1..total. With 20 words and 18 found, p 0.5 gives rank 10,
    // found[9]; p 0.95 gives rank 19, past the 18 found, so nothing ("never").
    if (total == 0) return std::nullopt;
    std::sort(found.begin(), found.end());
    size_t rank = std::clamp<size_t>(static_cast<size_t>(std::ceil(p * static_cast<double>(total))), 1, total);
    if (rank > found.size()) return std::nullopt;
    return found[rank - 1];
}

// Missing values become JSON null; `scale` divides, e.g. 5 s / 2 = 2.5 intervals.
Json orNull(std::optional<double> v, double scale = 1) { return v ? Json(*v / scale) : Json(); }
std::string text(std::optional<double> v, double scale = 1) {
    // A missing delay prints as "never".
    if (!v) return "never";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *v / scale);
    return buf;
}

// RSS at `minute` (the sample nearest it) in kB.
long rssAt(const RunFigures& f, double minute) {
    // The sample nearest `minute`; the earlier one wins ties; 0 when there are no samples.
    long best = 0;
    double distance = 1e9;
    for (const auto& [m, kb] : f.rss)
        if (std::abs(m - minute) < distance) {
            distance = std::abs(m - minute);
            best = kb;
        }
    return best;
}

// Resident memory of the long run. Single samples swing with segment
// rotations (a finished encoder's memory is freed, the next one's grows),
// so the highest sample around each point is reported beside it.
struct MemorySummary {
    double earlyMinute = 0, lateMinute = 0;
    long earlyKb = 0, lateKb = 0;          // the samples
    // Highest samples within a minute of the early point, and within the last 2 minutes of the
    // run.
    long earlyHighKb = 0, lateHighKb = 0;  // highest within a minute of the early one, within the last 2 minutes
    double window = 5;                     // minutes per entry of `highs`
    // Index w covers minutes [w × window, (w + 1) × window).
    std::vector<long> highs;               // highest sample of each window
};

MemorySummary summarize(const RunFigures& m, double minutes) {
    MemorySummary s;
    // The early point is minute 5, or half the run when shorter: 3 for a 6-minute run.
    s.earlyMinute = std::min(5.0, minutes / 2);
    s.earlyKb = rssAt(m, s.earlyMinute);
    // With no samples, everything but the early minute stays 0.
    if (m.rss.empty()) return s;
    s.lateMinute = m.rss.back().first;
    s.lateKb = m.rss.back().second;
    // 5-minute windows for runs of 10 minutes or more; otherwise a quarter of the run, at least
    // 0.5: 1.5 for 6 minutes.
    s.window = minutes >= 10 ? 5 : std::max(0.5, minutes / 4);
    for (const auto& [minute, kb] : m.rss) {
        if (std::abs(minute - s.earlyMinute) <= 1) s.earlyHighKb = std::max(s.earlyHighKb, kb);
        if (minute >= s.lateMinute - 2) s.lateHighKb = std::max(s.lateHighKb, kb);
        // A sample at minute 12.3 with 5-minute windows goes to index 2. The vector grows to fit,
        // with 0 for windows holding no sample.
        const size_t w = static_cast<size_t>(minute / s.window);
        if (s.highs.size() <= w) s.highs.resize(w + 1, 0);
        s.highs[w] = std::max(s.highs[w], kb);
    }
    return s;
}

// Same figures as the table for one run.
Json runJson(const RunFigures& f) {
    Json j;
    j["workload"] = workloadName(f.workload);
    j["displays"] = f.displays;
    j["changesPerMinute"] = f.changes;
    j["kavio"] = {{"cpuPercent", percent(f.cpu, f.wall)},
                  {"recognitionCpuPercent", percent(f.recognitionCpu, f.wall)},
                  {"cpuPercentWithBacklog", percent(cpuWithBacklog(f), f.wall)},
                  {"cpuSeconds", f.cpu},
                  {"wallSeconds", f.wall},
                  {"framesStored", f.framesStored},
                  {"duplicatesSkipped", f.duplicatesSkipped},
                  {"cyclesBusy", f.busyCycles},
                  {"recognitionBacklogAtEnd", f.backlogAtEnd},
                  {"bytes", f.bytes},
                  {"megabytesPerHour", perHourMB(f.bytes, f.wall)},
                  {"rssEndMB", f.rssEndKb / 1024.0},
                  {"peakRssMB", f.peakRssKb / 1024.0}};
    Json threads = Json::object();
    // Thread CPU is a percentage of the recorder's wall time.
    for (const auto& [name, cpu] : f.threadCpu) threads[name] = percent(cpu, f.wall);
    j["kavio"]["threadCpuPercent"] = threads;
    if (f.script) {
        const auto& s = *f.script;
        j["script"] = {{"cpuPercent", percent(s.ffmpegCpu + s.tesseractCpu, s.wall)},
                       {"ffmpegCpuPercent", percent(s.ffmpegCpu, s.wall)},
                       {"tesseractCpuPercent", percent(s.tesseractCpu, s.wall)},
                       {"wallSeconds", s.wall},
                       {"picturesRecognized", s.pictures},
                       {"mp4MegabytesPerHour", perHourMB(s.mp4Bytes, s.wall)},
                       {"pngMegabytesPerHour", perHourMB(s.pngBytes, s.wall)}};
        const double scriptPercent = percent(s.ffmpegCpu + s.tesseractCpu, s.wall);
        // Recorder over script CPU; 0 when the script used no CPU.
        j["cpuRatio"] = scriptPercent > 0 ? percent(f.cpu, f.wall) / scriptPercent : 0;
    }
    j["problems"] = f.problems;
    return j;
}

Json latencyJson(const std::vector<Probe>& probes) {
    // Words never found count as slower than every found one, so the percentiles can be null even
    // when some words were found.
    std::vector<double> found, shown;
    Json list = Json::array();
    // The largest backlog any probe saw; −1 when none was known.
    int64_t backlogBefore = -1, backlogUntil = -1;
    for (const auto& p : probes) {
        if (p.seconds) found.push_back(*p.seconds);
        if (p.shown) shown.push_back(*p.shown);
        backlogBefore = std::max(backlogBefore, p.backlogBefore);
        backlogUntil = std::max(backlogUntil, p.backlogUntilFound);
        list.push_back({{"word", p.word},
                        {"seconds", orNull(p.seconds)},
                        {"shownSeconds", orNull(p.shown)},
                        {"storedAfterSeconds", orNull(p.storedAfter)},
                        {"backlogBefore", p.backlogBefore},
                        {"backlogUntilFound", p.backlogUntilFound}});
    }
    return {{"words", probes.size()},
            {"found", found.size()},
            {"p50Seconds", orNull(percentile(found, probes.size(), 0.5))},
            {"p95Seconds", orNull(percentile(found, probes.size(), 0.95))},
            {"p50Intervals", orNull(percentile(found, probes.size(), 0.5), kInterval)},
            {"p95Intervals", orNull(percentile(found, probes.size(), 0.95), kInterval)},
            {"shown", shown.size()},
            {"shownP50Seconds", orNull(percentile(shown, probes.size(), 0.5))},
            {"shownP95Seconds", orNull(percentile(shown, probes.size(), 0.95))},
            {"maxBacklogWhenTyped", backlogBefore},
            {"maxBacklogUntilFound", backlogUntil},
            {"probes", list}};
}

void printTable(const Options& options, const std::vector<RunFigures>& runs, const std::optional<RunFigures>& memory,
                const char* server) {
    std::printf("kavio record, one %dx%d display (%s), %.0f s interval, %.1f min per workload\n\n", kScreenWidth,
                kScreenHeight, server, kInterval, options.minutes);
    // Two heading lines with the same column widths as the rows.
    std::printf("%-8s %7s | %14s | %8s %8s %15s %6s | %6s %6s %7s | %6s %6s %6s | %6s\n", "workload", "changes",
                "kavio CPU", "script", "ffmpeg", "tesseract", "ratio", "frames", "dups", "backlog", "kavio", "mp4",
                "png", "RSS");
    std::printf("%-8s %7s | %14s | %8s %8s %15s %6s | %6s %6s %7s | %6s %6s %6s | %6s\n", "", "per min",
                "total (OCR)", "CPU", "CPU", "CPU (pictures)", "", "stored", "", "at end", "MB/h", "MB/h", "MB/h",
                "MB");
    for (const auto& f : runs) {
        // Script columns print "-" when the run had no script.
        char kavioCpu[40], scriptCpu[16] = "-", ffmpegCpu[16] = "-", tessCpu[40] = "-", ratio[16] = "-",
                           mp4[16] = "-", png[16] = "-";
        // Total CPU, with the OCR thread in brackets.
        std::snprintf(kavioCpu, sizeof kavioCpu, "%.2f%% (%.2f%%)", percent(f.cpu, f.wall),
                      percent(f.recognitionCpu, f.wall));
        if (f.script) {
            const auto& s = *f.script;
            const double total = percent(s.ffmpegCpu + s.tesseractCpu, s.wall);
            std::snprintf(scriptCpu, sizeof scriptCpu, "%.2f%%", total);
            std::snprintf(ffmpegCpu, sizeof ffmpegCpu, "%.2f%%", percent(s.ffmpegCpu, s.wall));
            std::snprintf(tessCpu, sizeof tessCpu, "%.2f%% (%d)", percent(s.tesseractCpu, s.wall), s.pictures);
            // The ratio is left as "-" when the script's CPU is 0.
            if (total > 0) std::snprintf(ratio, sizeof ratio, "%.2f", percent(f.cpu, f.wall) / total);
            std::snprintf(mp4, sizeof mp4, "%.1f", perHourMB(s.mp4Bytes, s.wall));
            std::snprintf(png, sizeof png, "%.1f", perHourMB(s.pngBytes, s.wall));
        }
        std::printf("%-8s %7.1f | %14s | %8s %8s %15s %6s | %6lld %6lld %7lld | %6.1f %6s %6s | %6.1f\n",
                    workloadName(f.workload), f.changes, kavioCpu, scriptCpu, ffmpegCpu, tessCpu, ratio,
                    static_cast<long long>(f.framesStored), static_cast<long long>(f.duplicatesSkipped),
                    static_cast<long long>(f.backlogAtEnd), perHourMB(f.bytes, f.wall), mp4, png,
                    f.rssEndKb / 1024.0);
    }
    // In a printf format string, %% prints a literal percent sign.
    std::printf("\nkavio CPU: the `kavio record` process (wait4 after SIGTERM) as %% of one core; its text-recognition\n"
                "thread in brackets. script: ffmpeg x11grab 0.5 fps -> libx264 veryfast crf 23 (mp4) + mpdecimate\n"
                "PNGs, tesseract (OMP_THREAD_LIMIT=1) on each PNG (pictures recognised in brackets); ratio = kavio /\n"
                "script. frames stored, dups: rows stored and pictures the duplicate test skipped; backlog: frames\n"
                "still without text when the recorder stopped. MB/h: the history's Captures folder, the script's mp4\n"
                "and PNGs per wall hour. RSS: the recorder's resident memory at the end.\n"
                "Goals: static <= 1%%, desktop <= 10%%, below the script on every workload; desktop <= 20 MB/h.\n");
    for (const auto& f : runs) {
        double named = 0;
        std::printf("  %s: kavio CPU by thread:", workloadName(f.workload));
        for (const auto& [name, cpu] : f.threadCpu) {
            std::printf(" %s %.2f%%,", name.c_str(), percent(cpu, f.wall));
            named += cpu;
        }
        // What the live threads do not account for: threads that ended before the sample and the
        // shutdown after SIGTERM. It is held at 0 or above.
        std::printf(" threads that ended and the stop %.2f%%\n", percent(std::max(0.0, f.cpu - named), f.wall));
        std::printf("  %s: pictures recognised whole %lld, in part %lld, mean share of their pixels recognised %.1f%%\n",
                    workloadName(f.workload), static_cast<long long>(f.recognizedWhole),
                    static_cast<long long>(f.recognizedInPart), 100 * f.recognizedShare);
    }
    for (const auto& f : runs) {
        // Printed only when frames were left without text.
        if (f.backlogAtEnd > 0)
            std::printf("  %s: with the %lld frames left without text at their mean recognition cost, kavio CPU "
                        "%.2f%%\n",
                        workloadName(f.workload), static_cast<long long>(f.backlogAtEnd),
                        percent(cpuWithBacklog(f), f.wall));
        for (const auto& p : f.problems) std::printf("  %s: %s\n", workloadName(f.workload), p.c_str());
    }
    for (const auto& f : runs) {
        // Only runs with probes, in practice the desktop workload, get a latency section.
        if (f.probes.empty()) continue;
        std::vector<double> found, shown;
        int64_t backlogBefore = -1, backlogUntil = -1;
        for (const auto& p : f.probes) {
            if (p.seconds) found.push_back(*p.seconds);
            if (p.shown) shown.push_back(*p.shown);
            backlogBefore = std::max(backlogBefore, p.backlogBefore);
            backlogUntil = std::max(backlogUntil, p.backlogUntilFound);
        }
        const auto p50 = percentile(found, f.probes.size(), 0.5), p95 = percentile(found, f.probes.size(), 0.95);
        const auto s50 = percentile(shown, f.probes.size(), 0.5), s95 = percentile(shown, f.probes.size(), 0.95);
        std::printf("\nWord typed on screen -> `kavio search WORD --exact` (%s, %zu words; \"never\": not within the "
                    "run):\n",
                    workloadName(f.workload), f.probes.size());
        std::printf("  counted (%zu found): p50 %s s = %s intervals, p95 %s s = %s intervals (goal: p95 <= 3 "
                    "intervals)\n",
                    found.size(), text(p50).c_str(), text(p50, kInterval).c_str(), text(p95).c_str(),
                    text(p95, kInterval).c_str());
        std::printf("  shown, its segment finalized (%zu): p50 %s s, p95 %s s\n", shown.size(), text(s50).c_str(),
                    text(s95).c_str());
        std::printf("  recognition backlog in the status events: at most %lld when a word was typed, at most %lld\n"
                    "  until it was found\n",
                    static_cast<long long>(backlogBefore), static_cast<long long>(backlogUntil));
        // Each word as counted/shown in seconds; the capture delay follows in whole seconds when
        // known.
        std::printf("  each word, seconds to counted / shown (to the capture of the first frame holding it):\n   ");
        for (const auto& p : f.probes) {
            std::printf(" %s/%s", text(p.seconds).c_str(), text(p.shown).c_str());
            if (p.storedAfter) std::printf(" (%.0f)", *p.storedAfter);
        }
        std::printf("\n");
    }
    if (memory) {
        const auto& m = *memory;
        std::printf("\nMemory, desktop workload on two displays (1920x1080 + 1280x1024), %.1f min, no script:\n",
                    options.memoryMinutes);
        // A memory run with fewer than 2 displays prints only its reasons.
        if (m.displays < 2) {
            for (const auto& p : m.problems) std::printf("  skipped: %s\n", p.c_str());
        } else {
            const MemorySummary r = summarize(m, options.memoryMinutes);
            std::printf("  RSS at minute %.1f: %.1f MB (highest within a minute of it %.1f MB); at minute %.1f: %.1f MB\n"
                        "  (highest of the last 2 minutes %.1f MB); growth %+.1f MB between the samples, %+.1f MB\n"
                        "  between the highs; peak (VmHWM) %.1f MB (goal: <= 150 MB, no growth)\n",
                        r.earlyMinute, r.earlyKb / 1024.0, r.earlyHighKb / 1024.0, r.lateMinute, r.lateKb / 1024.0,
                        r.lateHighKb / 1024.0, (r.lateKb - r.earlyKb) / 1024.0,
                        (r.lateHighKb - r.earlyHighKb) / 1024.0, m.peakRssKb / 1024.0);
            std::printf("  highest RSS per %.1f minutes (MB):", r.window);
            for (long kb : r.highs) std::printf(" %.0f", kb / 1024.0);
            std::printf("\n  CPU %.2f%% of one core, %.1f MB/h for both displays, %lld frames stored, %lld still\n"
                        "  without text at the end\n",
                        percent(m.cpu, m.wall), perHourMB(m.bytes, m.wall), static_cast<long long>(m.framesStored),
                        static_cast<long long>(m.backlogAtEnd));
            std::printf("  RSS each minute (MB):");
            // Prints the first sample at or after each whole minute. Samples come every 10 s, so
            // about one value a minute is shown.
            double nextMinute = 0;
            for (const auto& [minute, kb] : m.rss)
                if (minute >= nextMinute) {
                    std::printf(" %.0f", kb / 1024.0);
                    nextMinute = std::floor(minute) + 1;
                }
            std::printf("\n");
            for (const auto& p : m.problems) std::printf("  %s\n", p.c_str());
        }
    }
}

// Prints the reason and the usage, and exits with status 2.
[[noreturn]] void usage(const std::string& error) {
    std::fprintf(stderr,
                 "record_bench: %s\nusage: record_bench [--minutes M] [--memory-minutes N] "
                 "[--workload static|desktop|scroll|all] [--no-script] [--seed S] [--json] [--keep]\n",
                 error.c_str());
    std::exit(2);
}

double positiveNumber(const std::string& option, const char* text, bool zeroAllowed) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Rejects empty text, trailing characters ("10m"), NaN or infinity, negatives, values above
    // 10^6, and 0 unless allowed.
    if (end == text || *end || !std::isfinite(v) || v < 0 || (!zeroAllowed && v == 0) || v > 1e6)
        usage(option + " takes a " + (zeroAllowed ? "non-negative" : "positive") + " number, not \"" + text + "\"");
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            // value() moves i past the option's argument; an option at the end is an error.
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--minutes") o.minutes = positiveNumber(a, value(), false);
        else if (a == "--memory-minutes") o.memoryMinutes = positiveNumber(a, value(), true);
        else if (a == "--workload") {
            const std::string w = value();
            // "all" keeps the default of all three workloads.
            if (w == "static") o.workloads = {Workload::staticScreen};
            else if (w == "desktop") o.workloads = {Workload::desktop};
            else if (w == "scroll") o.workloads = {Workload::scroll};
            else if (w != "all") usage("--workload must be static, desktop, scroll or all, not \"" + w + "\"");
        } else if (a == "--no-script") o.script = false;
        else if (a == "--json") o.json = true;
        else if (a == "--keep") o.keep = true;
        else if (a == "--seed") o.seed = static_cast<uint32_t>(positiveNumber(a, value(), true));
        else usage("unknown option " + a);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // The handlers are installed without SA_RESTART, so waits can return EINTR; run and finish
    // retry on EINTR.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    const char* envKavio = std::getenv("KAVIO");
    // KAVIO, when set and not empty, replaces the built-in path to the command-line tool.
    const fs::path kavio = envKavio && *envKavio ? fs::path(envKavio) : fs::path(KAVIO_CLI_PATH);
    const char* serverEnv = std::getenv("KAVIO_TEST_DESKTOP_XSERVER");
    const std::string server = serverEnv ? serverEnv : "unknown X server";
    try {
        if (::access(kavio.c_str(), X_OK) != 0) throw std::runtime_error(kavio.string() + " not found; build kavio");
        // Throws for the first missing tool, before any window is opened.
        for (const char* tool : {"convert", "ffmpeg", "tesseract", "xrandr"}) which(tool);
        { Desktop probe; }  // a clear error without a display

        char pattern[] = "/tmp/kavio-record-bench.XXXXXX";
        // Uses TMPDIR when it is set, otherwise /tmp.
        std::string base = std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) + "/kavio-record-bench.XXXXXX"
                                                 : std::string(pattern);
        // mkdtemp replaces the XXXXXX in place, which needs the string's writable buffer.
        if (!::mkdtemp(base.data())) throw std::runtime_error("cannot create a temporary folder");
        const fs::path work = base;

        std::vector<RunFigures> runs;
        std::optional<RunFigures> memory;
        // The two-display memory run takes place only when the desktop workload was asked for.
        const bool desktopAsked = std::count(options.workloads.begin(), options.workloads.end(), Workload::desktop) > 0;
        for (Workload w : options.workloads) {
            if (gStop) break;
            // One probe per 15 s of run, from 1 to 20: 10 minutes gives 40, held to 20; 2 minutes
            // gives 8.
            const int probes = w == Workload::desktop ? std::clamp(static_cast<int>(options.minutes * 60 / 15), 1, 20) : 0;
            runs.push_back(runWorkload(w, options.minutes, options.script, false, probes, options, kavio, work));
        }
        if (!gStop && desktopAsked && options.memoryMinutes > 0)
            memory = runWorkload(Workload::desktop, options.memoryMinutes, false, true, 0, options, kavio, work);

        if (options.json) {
            Json j;
            j["xserver"] = server;
            j["intervalSeconds"] = kInterval;
            j["minutesPerWorkload"] = options.minutes;
            j["seed"] = options.seed;
            j["workloads"] = Json::array();
            for (const auto& f : runs) {
                j["workloads"].push_back(runJson(f));
                // Only the desktop run has probes, so "latency" comes from it.
                if (!f.probes.empty()) j["latency"] = latencyJson(f.probes);
            }
            // A memory run without a second display only lists why it was skipped.
            if (memory && memory->displays < 2) {
                j["memory"] = {{"skipped", memory->problems}};
            } else if (memory) {
                Json m = runJson(*memory);
                const MemorySummary r = summarize(*memory, options.memoryMinutes);
                m["minutes"] = options.memoryMinutes;
                m["rssEarlyMinute"] = r.earlyMinute;
                m["rssEarlyMB"] = r.earlyKb / 1024.0;
                m["rssEarlyHighMB"] = r.earlyHighKb / 1024.0;
                m["rssLateMinute"] = r.lateMinute;
                m["rssLateMB"] = r.lateKb / 1024.0;
                m["rssLateHighMB"] = r.lateHighKb / 1024.0;
                m["growthMB"] = (r.lateKb - r.earlyKb) / 1024.0;
                m["growthOfHighsMB"] = (r.lateHighKb - r.earlyHighKb) / 1024.0;
                m["rssHighsPerWindow"] = Json::array();
                for (long kb : r.highs) m["rssHighsPerWindow"].push_back(kb / 1024.0);
                m["rssWindowMinutes"] = r.window;
                m["rssSamples"] = Json::array();
                // Each sample as [minute, MB].
                for (const auto& [minute, kb] : memory->rss) m["rssSamples"].push_back({minute, kb / 1024.0});
                j["memory"] = m;
            }
            std::printf("%s\n", j.dump(2).c_str());
        } else {
            printTable(options, runs, memory, server.c_str());
        }
        if (options.keep) progress("files kept in %s", work.c_str());
        else fs::remove_all(work);
        if (gStop) {
            progress("interrupted");
            // An interrupted bench still prints its figures and then returns 130.
            return 130;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "record_bench: %s\n", e.what());
        // Errors print one line and return 1; a temporary folder made before the error stays.
        return 1;
    }
    return 0;
}
