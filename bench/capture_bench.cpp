// Screen capture costs on a real X server (run it under scripts/with-test-desktop).
//
//   capture_bench [--grabs N] [--hashes N] [--seconds S]
//
// 1. Grabbing one 1920x1080 frame of the primary monitor into a pooled
//    buffer: median wall and CPU time, MIT-SHM (the server writes into the
//    pooled buffer) side by side with plain GetImage (the picture travels
//    through the socket and is copied).
// 2. Perceptual hash and compare of a 1920x1080 buffer (the deduplicator's
//    shouldCapture): median time per call.
// 2b. The duplicate test of a picture with a changed line, reading every
//    cell, side by side with being told where it changed (Wayland's damage).
// 3. One display stream at 10 frames/s for S seconds (default 30) on a
//    static screen, then on a screen that changes 20 times a second (a child
//    process repaints a window): this process's CPU time as % of one core,
//    the X server's too, and the complete and idle frames delivered.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/capture/FrameDeduplicator.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/SerialQueue.h"
#include "backends/x11/FrameGrabber.h"
#include "backends/x11/XcbConnection.h"

using namespace kavio;
using Steady = std::chrono::steady_clock;

namespace {

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the X server process, found through its lock file.
double xserverCpuSeconds() {
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':') return -1;
    std::ifstream lock("/tmp/.X" + std::string(display + 1).substr(0, std::string(display + 1).find('.')) + "-lock");
    long pid = 0;
    if (!(lock >> pid) || pid <= 0) return -1;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream ss(all.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && ss >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / sysconf(_SC_CLK_TCK);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void grabBench(int grabs) {
    auto x = x11::XcbConnection::open(std::nullopt);
    auto monitors = x->monitors();
    CaptureDisplay primary = monitors.front();
    for (const auto& m : monitors)
        if (m.isPrimary) primary = m;
    std::printf("1. Grab of the primary monitor (%dx%d), %d grabs each\n", primary.width, primary.height, grabs);
    x11::FrameGrabber grabber(x, primary.frame, primary.width, primary.height, 3);
    double shmWall = 0;
    // The pooled MIT-SHM path the streams use, then plain GetImage into a
    // pooled buffer (the picture comes through the socket and is copied).
    for (bool pooledShm : {true, false}) {
        auto pool = PixelBufferPool::make(primary.width, primary.height, 3);
        std::vector<double> wall, cpu;
        for (int i = 0; i < grabs + 5; ++i) {
            auto w0 = Steady::now();
            double c0 = threadCpuSeconds();
            PixelBufferRef b;
            if (pooledShm) {
                b = grabber.grab(false, nullptr);
            } else {
                auto r = x11::reply(x->get(), xcb_get_image_reply,
                                    xcb_get_image(x->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), primary.frame.x,
                                                  primary.frame.y, primary.width, primary.height, ~0u));
                if (!r) throw std::runtime_error("GetImage failed");
                b = pool->acquire();
                std::memcpy(b->mutableBaseAddress(), xcb_get_image_data(r.get()), b->byteCount());
            }
            double c1 = threadCpuSeconds();
            auto w1 = Steady::now();
            if (i >= 5) {  // the first grabs make the pool's buffers
                wall.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
                cpu.push_back((c1 - c0) * 1000);
            }
        }
        double mw = median(wall), mc = median(cpu);
        const char* label = !pooledShm ? "plain GetImage + copy:"
                            : grabber.usesSharedMemory() ? "MIT-SHM into pooled buffer:"
                                                         : "GetImage (server has no SHM):";
        std::printf("   %-30s median wall %6.2f ms, median CPU of this thread %6.2f ms\n", label, mw, mc);
        if (pooledShm) shmWall = mw;
        else std::printf("   plain GetImage / MIT-SHM wall ratio: %.2f\n", mw / shmWall);
    }
}

void hashBench(int iterations) {
    PixelBuffer a(1920, 1080), b(1920, 1080);
    std::memset(a.mutableBaseAddress(), 0x40, a.byteCount());
    std::memset(b.mutableBaseAddress(), 0xc0, b.byteCount());
    FrameDeduplicator dedup(0.08f, 10);
    std::vector<double> perCall;
    const int batch = 1000;
    int keep = 0;
    for (int i = 0; i < iterations / batch; ++i) {
        auto t0 = Steady::now();
        for (int k = 0; k < batch; ++k) keep += dedup.shouldCapture((k & 1) ? a : b, 1);
        asm volatile("" : : "r"(keep));
        auto t1 = Steady::now();
        perCall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / batch);
    }
    std::printf("2. Hash + compare of a 1920x1080 buffer (shouldCapture): median %.3f us per call (%d calls)\n",
                median(perCall), iterations);
}

// The duplicate test of a picture where a line of text changed, reading
// every cell, side by side with being told where it changed (a
// compositor's damage regions, as on Wayland).
void toldChangeBench(int iterations) {
    PixelBuffer a(1920, 1080), b(1920, 1080);
    std::memset(a.mutableBaseAddress(), 0xf0, a.byteCount());
    std::memset(b.mutableBaseAddress(), 0xf0, b.byteCount());
    const PixelBuffer::Area line{200, 500, 640, 20};
    for (int y = line.y; y < line.y + line.height; ++y) std::memset(b.mutableRow(y) + line.x * 4, 0x10, line.width * 4);
    auto run = [&](bool told) {
        FrameDeduplicator dedup(0.08f, 10);
        auto history = std::make_shared<ChangeHistory>();
        PixelBuffer* pictures[] = {&a, &b};
        std::vector<double> perCall;
        int keep = 0;
        for (int i = 0; i < iterations; ++i) {
            PixelBuffer& now = *pictures[i & 1];
            PixelBuffer& before = *pictures[(i + 1) & 1];
            now.renewSerial();  // another picture each time, as a stream delivers
            if (told) {
                now.setChangeHistory(history);
                history->record(now.serial(), before.serial(), ChangeHistory::Areas{line});
            }
            auto t0 = Steady::now();
            keep += dedup.shouldCapture(now, 1);
            perCall.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
        asm volatile("" : : "r"(keep));
        return median(perCall);
    };
    const double all = run(false), told = run(true);
    std::printf("2b. Duplicate test of a 1920x1080 picture with a changed line: every cell read %.1f us, told where "
                "(640x20) %.1f us per call, ratio %.1fx (%d calls each)\n",
                all, told, all / told, iterations);
}

struct Counter : StreamOutput {
    std::atomic<int> complete{0}, idle{0};
    void stream(CaptureStream&, const SampleBuffer& s, StreamOutputType) override {
        if (s.frameStatus == static_cast<int>(FrameStatus::complete)) ++complete;
        else ++idle;
    }
};

// A child process that repaints a 300x300 window 20 times a second.
pid_t startPainter() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = {0x336699, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 200, 200, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    for (uint32_t i = 0;; ++i) {
        uint32_t color = (i & 1) ? 0x336699 : 0x996633;
        xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &color);
        xcb_clear_area(c, 0, w, 0, 0, 0, 0);
        xcb_flush(c);
        usleep(50000);
    }
}

void streamBench(int seconds) {
    auto source = makeX11ScreenCaptureSource();
    auto displays = source->shareableContent(false, true).displays;
    auto mainId = source->mainDisplayID();
    CaptureDisplay display = displays.front();
    for (const auto& d : displays)
        if (mainId && d.displayID == *mainId) display = d;
    std::printf("3. One stream at 10 frames/s on %dx%d, %d s per phase\n", display.width, display.height, seconds);

    for (bool changing : {false, true}) {
        pid_t painter = changing ? startPainter() : 0;
        if (changing) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        SerialQueue queue("com.kavio.bench.sampleBuffer");
        auto counter = std::make_shared<Counter>();
        auto stream = source->makeStream(display, CaptureConfiguration().makeStreamConfiguration(display), {});
        stream->addStreamOutput(counter, StreamOutputType::screen, [&queue](auto t) { queue.async(std::move(t)); });
        stream->startCapture();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // first frame and warm-up
        int c0 = counter->complete, i0 = counter->idle;
        double p0 = processCpuSeconds(), x0 = xserverCpuSeconds();
        auto t0 = Steady::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double p1 = processCpuSeconds(), x1 = xserverCpuSeconds();
        double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
        int c1 = counter->complete, i1 = counter->idle;
        stream->stopCapture();
        if (painter) {
            kill(painter, SIGKILL);
            waitpid(painter, nullptr, 0);
        }
        std::printf("   %-9s this process %5.2f%% of one core", changing ? "changing:" : "static:",
                    100 * (p1 - p0) / elapsed);
        if (x0 >= 0) std::printf(", X server %5.2f%%", 100 * (x1 - x0) / elapsed);
        std::printf(", %d complete + %d idle frames\n", c1 - c0, i1 - i0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int grabs = 200, hashes = 200000, seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--grabs") grabs = std::atoi(argv[i + 1]);
        else if (a == "--hashes") hashes = std::atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    }
    try {
        grabBench(grabs);
        hashBench(hashes);
        toldChangeBench(2000);
        streamBench(seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
