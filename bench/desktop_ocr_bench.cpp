// Text recognition on real desktops, side by side with the tesseract
// command line on the same screens. Run it inside the test desktop:
//
//   scripts/with-test-desktop build/bench/desktop_ocr_bench [--runs N] [--keep DIR]
//
// Opens the real-desktop corpus (tests/record/DesktopCorpus.h: xterm in
// several fonts, sizes and themes, a GTK and a Qt editor, Chromium and
// Firefox pages, on two monitors with Debian's dark and light wallpapers),
// takes each display's picture as the recorder does (`kavio snapshot`),
// and recognises it with Kavio's engine and with `tesseract IMAGE - tsv`
// (one thread, as the engine uses). A known word counts as read when a
// word of the same letters lies inside its window. Prints the share of the
// known words read per kind of window and theme, overall, and the CPU
// seconds per screen (and per 1080p screen) of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "DesktopCorpus.h"
#include "RealApps.h"
#include "X11TestDesktop.h"
#include "kavio/ocr/OCREngine.h"

using namespace kavio;
using namespace kavio::test;

namespace {

double cpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

// Runs `argv` with its output in `out`; returns its CPU seconds (user + system).
double runTimed(const std::vector<std::string>& argv, std::string& out) {
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        close(pipeFd[0]);
        close(pipeFd[1]);
        setenv("OMP_THREAD_LIMIT", "1", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFd[1]);
    char buf[65536];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return cpuSeconds(usage);
}

struct Word {
    std::string text;
    double cx, cy;  // centre in the display's pixels
};

// tesseract's TSV: level 5 rows are words with their boxes.
std::vector<Word> tsvWords(const std::string& tsv) {
    std::vector<Word> out;
    std::istringstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string cell;
        std::istringstream cells(line);
        while (std::getline(cells, cell, '\t')) f.push_back(cell);
        if (f.size() < 12 || f[0] != "5" || f[11].empty()) continue;
        const double left = std::stod(f[6]), top = std::stod(f[7]), w = std::stod(f[8]), h = std::stod(f[9]);
        for (const auto& t : tokens(f[11])) out.push_back({t, left + w / 2, top + h / 2});
    }
    return out;
}

// Kavio's lines with their word boxes (normalised), in the picture's pixels.
std::vector<Word> engineWords(const TextExtractionResult& r, int width, int height) {
    std::vector<Word> out;
    for (const auto& o : r.observations) {
        std::vector<std::string> parts;
        std::istringstream in(o.text);
        for (std::string p; in >> p;) parts.push_back(p);
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto& box = i < o.wordBoxes.size() && o.wordBoxes.size() == parts.size() ? o.wordBoxes[i]
                                                                                             : o.boundingBox;
            for (const auto& t : tokens(parts[i]))
                out.push_back({t, (box.x + box.width / 2) * width, (box.y + box.height / 2) * height});
        }
    }
    return out;
}

struct Tally {
    size_t known = 0, kavio = 0, cli = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 1;
    bool detail = false;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
        else if (!std::strcmp(argv[i], "--detail")) detail = true;
        else {
            std::fprintf(stderr, "usage: desktop_ocr_bench [--runs N] [--keep DIR] [--detail]\n");
            return 2;
        }
    }
    if (!haveXDisplay()) {
        std::fprintf(stderr, "desktop_ocr_bench: needs an X display: run it under scripts/with-test-desktop\n");
        return 2;
    }
    SecondMonitor monitor;
    TempDir scratch;
    const fs::path dir = keep.empty() ? scratch.path() : fs::path(keep);
    fs::create_directories(dir);

    // The displays, left to right, from the command line the recorder has.
    struct Shown {
        int64_t id;
        CaptureRect frame;
    };
    std::vector<Shown> displays;
    auto listed = runCommand(std::string(KAVIO_CLI_PATH) + " displays --json");
    for (const auto& d : nlohmann::json::parse(listed.out))
        displays.push_back({d["id"], {d["frame"]["x"], d["frame"]["y"], d["width"], d["height"]}});
    std::sort(displays.begin(), displays.end(), [](auto& a, auto& b) { return a.frame.x < b.frame.x; });
    std::vector<CorpusDisplay> corpusDisplays;
    for (const auto& d : displays) corpusDisplays.push_back({d.frame});

    RealApps apps;
    auto corpus = openDesktopCorpus(apps, corpusDisplays);
    std::printf("corpus: %zu windows on %zu display(s)\n", corpus.size(), displays.size());
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const OCREngine engine;
    std::map<std::string, Tally> byKind;
    Tally all;
    double kavioCpu = 0, cliCpu = 0, megapixels = 0;
    size_t screens = 0;
    for (int run = 0; run < runs; ++run)
        for (const auto& d : displays) {
            const fs::path png = dir / ("display-" + std::to_string(d.id) + ".png");
            if (runCommand(std::string(KAVIO_CLI_PATH) + " snapshot --display " + std::to_string(d.id) + " -o " +
                           shellQuoted(png.string()))
                    .status != 0) {
                std::fprintf(stderr, "snapshot of display %lld failed\n", static_cast<long long>(d.id));
                return 1;
            }
            Image picture = OCREngine::readImage(png);
            const double before = selfCpu();
            auto result = engine.extractText(picture, png.filename().string(), now());
            kavioCpu += selfCpu() - before;
            std::string tsv;
            cliCpu += runTimed({"tesseract", png.string(), "-", "tsv"}, tsv);
            megapixels += picture.width * picture.height / 1e6;
            ++screens;
            const auto ours = engineWords(result, picture.width, picture.height);
            const auto theirs = tsvWords(tsv);
            for (const auto& c : corpus) {
                const CaptureRect w{c.window.outer.x - d.frame.x, c.window.outer.y - d.frame.y, c.window.outer.width,
                                    c.window.outer.height};
                if (!w.intersects({0, 0, picture.width, picture.height})) continue;
                auto inside = [&](const std::vector<Word>& words) {
                    std::multiset<std::string> s;
                    for (const auto& x : words)
                        if (w.contains(static_cast<int>(x.cx), static_cast<int>(x.cy))) s.insert(x.text);
                    return s;
                };
                const auto a = inside(ours), b = inside(theirs);
                auto& t = byKind[c.kind + " " + c.theme + (c.firstLineUnderTitleBar ? ", first line under title bar"
                                                                                   : "")];
                for (const auto& word : c.window.words) {
                    for (const auto& token : tokens(word)) {
                        ++t.known;
                        ++all.known;
                        if (a.count(token)) ++t.kavio, ++all.kavio;
                        if (b.count(token)) ++t.cli, ++all.cli;
                        if (detail && (!a.count(token) || !b.count(token)))
                            std::printf("  %-16s %-22s Kavio %-6s tesseract %s\n", c.window.title.c_str(),
                                        token.c_str(), a.count(token) ? "read" : "missed",
                                        b.count(token) ? "read" : "missed");
                    }
                }
            }
        }
    auto pct = [](size_t n, size_t of) { return of ? 100.0 * static_cast<double>(n) / static_cast<double>(of) : 0.0; };
    std::printf("\nknown words read, per kind of window (%d run(s))\n", runs);
    std::printf("  %-46s %6s %9s %9s\n", "kind", "words", "Kavio", "tesseract");
    for (const auto& [kind, t] : byKind)
        std::printf("  %-46s %6zu %8.1f%% %8.1f%%\n", kind.c_str(), t.known, pct(t.kavio, t.known),
                    pct(t.cli, t.known));
    std::printf("  %-46s %6zu %8.1f%% %8.1f%%\n", "all", all.known, pct(all.kavio, all.known), pct(all.cli, all.known));
    const double perScreenK = kavioCpu / static_cast<double>(screens), perScreenC = cliCpu / static_cast<double>(screens);
    const double per1080K = kavioCpu / megapixels * (1920.0 * 1080.0 / 1e6),
                 per1080C = cliCpu / megapixels * (1920.0 * 1080.0 / 1e6);
    std::printf("\nCPU seconds per screen (%zu screens, %.1f megapixels in all)\n", screens, megapixels);
    std::printf("  %-20s %8.2f s per screen, %6.2f s per 1080p screen\n", "Kavio's engine", perScreenK, per1080K);
    std::printf("  %-20s %8.2f s per screen, %6.2f s per 1080p screen (one thread)\n", "tesseract CLI", perScreenC,
                per1080C);
    return 0;
}
