// Text recognition on UI-like 1920x1080 screens: word recall and CPU time,
// side by side with the tesseract command line on the same pictures.
//
//   ocr_bench [--dir DIR] [--repeat N] [--cli-openmp] [--variants]
//
// 1. Eight screens (menus, code editor, chat, web article; light and dark)
//    drawn by ImageMagick with known text.
// 2. Kavio's OCREngine (one warm engine on this thread): CPU seconds of the
//    calling thread per screen and the share of the drawn words of four
//    letters or more found, ignoring case.
// 3. `tesseract IMAGE stdout` with OMP_THREAD_LIMIT=1: CPU seconds of the
//    child (user + system) and its word recall. With --cli-openmp also with
//    its default OpenMP threads.
// 4. Throughput: the eight screens recognised on one thread, then on two
//    threads side by side (wall seconds).
// 5. With --variants: the preparations and recognizer settings the engine
//    chose between (polarity unchanged, inverted as a whole when dark, or
//    region by region; drawn size or enlarged; Tesseract's full layout or the
//    screen layout; word lists; page segmentation), each with its recall,
//    CPU time and ratio to the command line measured above.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScreenFixtures.h"
#include "kavio/ocr/OCREngine.h"
#include "ocr/ImageFile.h"
#include "ocr/ScreenImage.h"
#include "ocr/TesseractRecognizer.h"

using namespace kavio;
using namespace kavio::test;
namespace fs = std::filesystem;

namespace {

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct CliRun {
    bool ok = false;
    double cpu = 0;
    std::string text;
};

// Runs the tesseract command line; CPU time from the child's rusage.
CliRun runTesseractCli(const fs::path& png, bool limitOpenMP) {
    CliRun run;
    int pipefd[2];
    if (pipe(pipefd) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        freopen("/dev/null", "w", stderr);
        if (limitOpenMP) setenv("OMP_THREAD_LIMIT", "1", 1);
        else unsetenv("OMP_THREAD_LIMIT");
        execlp("tesseract", "tesseract", png.c_str(), "stdout", "-l", "eng", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
    return run;
}

struct Totals {
    int expected = 0, found = 0;
    double cpu = 0;
    int screens = 0;
    void add(const WordRecall& r, double c) {
        expected += r.expected;
        found += r.found;
        cpu += c;
        ++screens;
    }
    double recall() const { return expected ? 100.0 * found / expected : 0; }
    double cpuPerScreen() const { return screens ? cpu / screens : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    int repeat = 1;
    bool cliOpenMP = false;
    bool variants = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cli-openmp") cliOpenMP = true;
        else if (a == "--variants") variants = true;
        else {
            std::fprintf(stderr, "usage: ocr_bench [--dir DIR] [--repeat N] [--cli-openmp] [--variants]\n");
            return 2;
        }
    }
    bool ownDir = dir.empty();
    if (ownDir) {
        char tmpl[] = "/tmp/kavio-ocr-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    fs::create_directories(dir);

    std::vector<ScreenFixture> screens;
    std::vector<fs::path> files;
    std::printf("Drawing 8 UI-like 1920x1080 screens in %s\n", dir.c_str());
    for (bool dark : {false, true})
        for (auto kind : allScreenKinds()) {
            fs::path png = dir / (std::string(screenKindName(kind)) + (dark ? "-dark" : "-light") + ".png");
            screens.push_back(renderScreenFixture(kind, dark, png));
            files.push_back(png);
        }

    OCREngine engine;
    if (!engine.dataDirectory()) {
        std::fprintf(stderr, "no Tesseract language data (install tesseract-ocr-eng)\n");
        return 1;
    }
    // Warm the thread's engine: loading the model is paid once per thread.
    double w0 = threadCpu();
    engine.extractText(files[0], "warm-up");
    double warm = threadCpu() - w0;

    bool haveCli = runTesseractCli(files[0], true).ok;
    std::printf("\n%-16s %10s %10s   %10s %10s %8s\n", "screen", "kavio cpu", "recall", "cli cpu", "recall", "ratio");
    Totals kLight, kDark, cLight, cDark, oLight, oDark;
    for (size_t i = 0; i < screens.size(); ++i) {
        const auto& s = screens[i];
        double best = 1e9;
        std::string text;
        for (int k = 0; k < repeat; ++k) {
            double c0 = threadCpu();
            auto r = engine.extractText(files[i], s.name);
            best = std::min(best, threadCpu() - c0);
            text = r.text;
        }
        auto kr = wordRecall(s.text, text);
        (s.dark ? kDark : kLight).add(kr, best);
        if (haveCli) {
            double cliBest = 1e9;
            CliRun run;
            for (int k = 0; k < repeat; ++k) {
                run = runTesseractCli(files[i], true);
                cliBest = std::min(cliBest, run.cpu);
            }
            auto cr = wordRecall(s.text, run.text);
            (s.dark ? cDark : cLight).add(cr, cliBest);
            std::printf("%-16s %9.2fs %9.1f%%   %9.2fs %9.1f%% %7.2fx\n", s.name.c_str(), best, 100 * kr.ratio(),
                        cliBest, 100 * cr.ratio(), best / cliBest);
            if (cliOpenMP) {
                auto omp = runTesseractCli(files[i], false);
                (s.dark ? oDark : oLight).add(wordRecall(s.text, omp.text), omp.cpu);
            }
        } else {
            std::printf("%-16s %9.2fs %9.1f%%   %10s %10s %8s\n", s.name.c_str(), best, 100 * kr.ratio(), "-", "-",
                        "-");
        }
    }
    std::printf("\nKavio OCREngine (engine made once per thread, %.2fs CPU to make):\n", warm);
    std::printf("  light: %.1f%% of %d words, %.2fs CPU per screen\n", kLight.recall(), kLight.expected,
                kLight.cpuPerScreen());
    std::printf("  dark:  %.1f%% of %d words, %.2fs CPU per screen\n", kDark.recall(), kDark.expected,
                kDark.cpuPerScreen());
    if (haveCli) {
        std::printf("tesseract command line, OMP_THREAD_LIMIT=1:\n");
        std::printf("  light: %.1f%%, %.2fs CPU per screen\n", cLight.recall(), cLight.cpuPerScreen());
        std::printf("  dark:  %.1f%%, %.2fs CPU per screen\n", cDark.recall(), cDark.cpuPerScreen());
        double ratio = (kLight.cpu + kDark.cpu) / (cLight.cpu + cDark.cpu);
        std::printf("CPU ratio Kavio / command line: %.2fx (light %.2fx, dark %.2fx)\n", ratio,
                    kLight.cpu / cLight.cpu, kDark.cpu / cDark.cpu);
        if (cliOpenMP)
            std::printf("tesseract command line, default OpenMP threads: %.2fs CPU per screen (%.2fx of one thread)\n",
                        (oLight.cpu + oDark.cpu) / 8, (oLight.cpu + oDark.cpu) / (cLight.cpu + cDark.cpu));
    } else {
        std::printf("tesseract command line not found (Debian package tesseract-ocr): no comparison\n");
    }

    // Throughput: frames are parallelised across threads, each with its engine.
    double t0 = wallNow();
    for (const auto& f : files) engine.extractText(f, "serial");
    double serial = wallNow() - t0;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < files.size();) engine.extractText(files[i], "parallel");
    };
    // Each timed thread makes its engine before the clock starts.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto timedWorker = [&](size_t warmIndex) {
        engine.extractText(files[warmIndex], "warm");
        ++ready;
        while (!go) std::this_thread::yield();
        worker();
    };
    std::thread a(timedWorker, 0), b(timedWorker, 1);
    while (ready < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double t1 = wallNow();
    go = true;
    a.join();
    b.join();
    double parallel = wallNow() - t1;
    std::printf("\nThroughput, 8 screens: one thread %.2fs wall, two threads %.2fs wall (%.2fx)\n", serial, parallel,
                serial / parallel);

    if (variants) {
        // Every row decodes the PNG, prepares and recognises, like the engine,
        // so its CPU is comparable with the command line's above.
        struct Variant {
            const char* name;
            ocr::PreprocessOptions prepare;
            ocr::RecognizerSettings recognize;
        };
        const ocr::RecognizerSettings fullLayout{3, 0.0, 0, false, true};
        const ocr::RecognizerSettings screen{3, 0.0, 0, true, true};
        const ocr::RecognizerSettings noDictionary{3, 0.0, 0, true, false};
        const ocr::RecognizerSettings sparse{11, 0.0, 0, true, true};
        const ocr::RecognizerSettings block{6, 0.0, 0, true, true};
        const std::vector<Variant> rows = {
            {"polarity unchanged", {ocr::Polarity::unchanged, 1.0}, fullLayout},
            {"polarity global", {ocr::Polarity::global, 1.0}, fullLayout},
            {"regional", {ocr::Polarity::regional, 1.0}, fullLayout},
            {"regional x1.15", {ocr::Polarity::regional, 1.15}, fullLayout},
            {"+ screen layout", {ocr::Polarity::regional, 1.15}, screen},
            {"+ screen layout x1.1", {ocr::Polarity::regional, 1.1}, screen},
            {"+ screen layout x1.05", {ocr::Polarity::regional, 1.05}, screen},
            {"+ screen layout x1.0", {ocr::Polarity::regional, 1.0}, screen},
            {"+ no dictionary x1.1", {ocr::Polarity::regional, 1.1}, noDictionary},
            {"+ sparse (psm 11) x1.1", {ocr::Polarity::regional, 1.1}, sparse},
            {"+ one block (psm 6) x1.1", {ocr::Polarity::regional, 1.1}, block},
            {"+ one block (psm 6) x1.05", {ocr::Polarity::regional, 1.05}, block},
        };
        const double cliPerScreen = haveCli ? (cLight.cpu + cDark.cpu) / 8 : 0;
        std::printf("\nVariants (decode + preparation + recognition; no inverted retries):\n");
        std::printf("%-26s %8s %8s %12s %8s\n", "variant", "light", "dark", "cpu/screen", "vs cli");
        for (const auto& v : rows) {
            Totals light, dark;
            // Switching word lists makes a new engine; that is not timed.
            ocr::GrayImage blank(64, 32);
            std::fill(blank.pixels.begin(), blank.pixels.end(), 255);
            ocr::recognizeLines(blank, engine.dataDirectory()->string(), v.recognize);
            for (size_t i = 0; i < files.size(); ++i) {
                double best = 1e9;
                std::string text;
                for (int k = 0; k < repeat; ++k) {
                    double c0 = threadCpu();
                    Image image = ocr::readImageFile(files[i]);
                    auto g = ocr::prepareScreenImage(image.pixels.data(), image.width, image.height,
                                                     image.bytesPerRow(), v.prepare);
                    auto lines = ocr::recognizeLines(g, engine.dataDirectory()->string(), v.recognize);
                    best = std::min(best, threadCpu() - c0);
                    text.clear();
                    for (const auto& l : lines)
                        if (l.confidence >= OCREngine::minimumConfidence) text += l.text + " ";
                }
                (screens[i].dark ? dark : light).add(wordRecall(screens[i].text, text), best);
            }
            double perScreen = (light.cpu + dark.cpu) / 8;
            if (haveCli)
                std::printf("%-26s %7.1f%% %7.1f%% %11.2fs %7.2fx\n", v.name, light.recall(), dark.recall(), perScreen,
                            perScreen / cliPerScreen);
            else
                std::printf("%-26s %7.1f%% %7.1f%% %11.2fs %8s\n", v.name, light.recall(), dark.recall(), perScreen, "-");
        }
    }

    if (ownDir) fs::remove_all(dir);
    return 0;
}
