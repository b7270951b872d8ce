// Incremental text recognition against recognising every new frame whole,
// the same frames replayed through both paths in one run.
//
//   incremental_ocr_bench [--frames N] [--dir DIR] [--only desktop|scrolling|screens]
//                         [--refresh N] [--whole-share X] [--detail]
//
// (b) desktop: N capture ticks 2 s apart (default 300) on a desktop of five
//     windows (a light and a dark code editor, a terminal, a chat, a web
//     article); 30 % of the ticks change the screen: typing 20-80
//     characters into the window in front (60 % of the changes), scrolling
//     it by 1-8 lines (25 %), another window coming to the front (15 %).
//     Unchanged ticks are dropped by the duplicate test before recognition,
//     so neither path sees them.
// (c) scrolling: a terminal printing a build log, 1-12 new lines every tick.
// (d) screens: the eight UI screens of ocr_bench, each changed in one place.
//
// Frames are drawn by ImageMagick into DIR first, then decoded and replayed:
// recognition is timed on frames in memory (CPU seconds of this thread), the
// whole-frame result is the reference for the words of each frame.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DesktopScenes.h"
#include "ScreenFixtures.h"
#include "kavio/ocr/IncrementalRecognizer.h"
#include "kavio/ocr/OCREngine.h"

using namespace kavio;
using namespace kavio::test;
namespace fs = std::filesystem;

namespace {

// One capture every 2 s gives 1 800 ticks an hour, used to scale CPU per tick to CPU per hour.
constexpr double kTicksPerHour = 3600.0 / 2.0;

// CPU seconds of the calling thread only, so time spent by other threads or processes is not
// counted.
double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

struct Frame {
    fs::path png;
    std::string window;  // the window in front
    std::string change;  // what changed since the previous frame
};

// ticks counts every tick and frames only the changed ones, so the share of changed ticks and the
// hourly CPU both divide by ticks.
struct Sequence {
    int ticks = 0;
    std::vector<Frame> frames;  // changed frames only, in order
};

// (b): five windows, 30 % of ticks change the one in front.
Sequence desktop(const fs::path& dir, int ticks) {
    std::vector<std::unique_ptr<SceneWindow>> windows;
    windows.push_back(std::make_unique<EditorWindow>(false, 21));
    windows.push_back(std::make_unique<TerminalWindow>(22));
    windows.push_back(std::make_unique<ChatWindow>(false, 23, 8));
    windows.push_back(std::make_unique<ArticleWindow>(false, 24));
    windows.push_back(std::make_unique<EditorWindow>(true, 25));
    // The fixed seed draws the same sequence of changes on every run, so results from separate
    // runs compare.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    size_t front = 0;
    Sequence s;
    s.ticks = ticks;
    for (int t = 0; t < ticks; ++t) {
        std::string change;
        if (t == 0) {
            change = "first";
        } else if (u(rng) < 0.3) {
            double kind = u(rng);
            if (kind < 0.6) {
                // rng() % 61 lies in 0..60, so 20 to 80 characters are typed.
                windows[front]->type(20 + static_cast<int>(rng() % 61));
                change = "typing";
            } else if (kind < 0.85) {
                windows[front]->scroll(1 + static_cast<int>(rng() % 8));
                change = "scrolling";
            } else {
                // The step is 1 to 4 windows, so the front window always changes: front 3 with
                // rng() % 4 = 2 gives (3 + 1 + 2) % 5 = 1.
                front = (front + 1 + rng() % (windows.size() - 1)) % windows.size();
                change = "switching";
            }
        }
        // Unchanged ticks produce no file and no frame, so neither path is run for them.
        if (change.empty()) continue;
        char name[32];
        std::snprintf(name, sizeof name, "desktop-%04d.png", t);
        windows[front]->render(dir / name);
        // The index after "#" keeps the window keys of the two editors apart even if they report
        // the same app.
        s.frames.push_back({dir / name, windows[front]->app() + "#" + std::to_string(front), change});
    }
    return s;
}

// (c): a build log streaming through a terminal.
Sequence scrolling(const fs::path& dir, int ticks) {
    TerminalWindow terminal(31);
    std::mt19937 rng(7);
    Sequence s;
    s.ticks = ticks;
    for (int t = 0; t < ticks; ++t) {
        // Every tick after the first scrolls 1 to 12 lines, so every tick becomes a frame.
        if (t) terminal.scroll(1 + static_cast<int>(rng() % 12));
        char name[32];
        std::snprintf(name, sizeof name, "scrolling-%04d.png", t);
        terminal.render(dir / name);
        s.frames.push_back({dir / name, "terminal", t ? "scrolling" : "first"});
    }
    return s;
}

// wholeWords counts the reference words, found counts those also in the incremental text, and
// incrementalWords counts the significant words the incremental path returned.
struct Tally {
    int frames = 0;
    double wholeCpu = 0, incrementalCpu = 0;
    long long wholeWords = 0, incrementalWords = 0, found = 0;
    double worstRecall = 1;
    void add(double w, double i, const std::string& reference, const std::string& text) {
        ++frames;
        wholeCpu += w;
        incrementalCpu += i;
        auto r = wordRecall(reference, text);
        wholeWords += r.expected;
        found += r.found;
        incrementalWords += static_cast<long long>(significantWords(text).size());
        worstRecall = std::min(worstRecall, r.ratio());
    }
    // A frame set with no reference words counts as full recall.
    double recall() const { return wholeWords ? 100.0 * found / wholeWords : 100.0; }
    // Incremental CPU over whole-frame CPU: 1.2 s whole and 0.3 s incremental give 0.25x. It is 0
    // when no whole-frame CPU was measured.
    double ratio() const { return wholeCpu > 0 ? incrementalCpu / wholeCpu : 0; }
};

bool detail = false;  // a line per frame

void replay(const char* title, const Sequence& s, const OCREngine& engine, IncrementalRecognizer::Options options,
            double goal) {
    // Built once per sequence and fed its frames in order, so the stats() read after the loop
    // cover the whole sequence.
    IncrementalRecognizer incremental(engine, options);
    Tally all;
    std::map<std::string, Tally> byChange;
    double partialArea = 0;
    int partials = 0;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const Frame& f = s.frames[i];
        Image image = OCREngine::readImage(f.png);
        // recognizeDetailed takes its image by move while the reference still needs the original.
        // Decoding and copying happen before the clock, so neither path is charged for them.
        Image copy = image;
        double c0 = threadCpu();
        auto reference = engine.extractText(image, f.png.filename().string(), now());
        double c1 = threadCpu();
        auto out = incremental.recognizeDetailed(std::move(copy), f.png.filename().string(), f.window);
        double c2 = threadCpu();
        // The same measurement goes into the overall tally and into the tally for this frame's
        // kind of change.
        all.add(c1 - c0, c2 - c1, reference.text, out.result.text);
        byChange[f.change].add(c1 - c0, c2 - c1, reference.text, out.result.text);
        // The mean recognised area is averaged only over frames that took the partial path.
        if (out.path == IncrementalRecognizer::Path::partial) {
            partialArea += out.recognizedArea;
            ++partials;
        }
        if (detail) {
            auto r = wordRecall(reference.text, out.result.text);
            std::string missing;
            for (const auto& m : r.missing) missing += " " + m;
            std::printf("  %s %-9s %-11s area %5.1f%% whole %.3fs incremental %.3fs words %5.1f%%%s\n",
                        f.png.filename().c_str(), f.change.c_str(), IncrementalRecognizer::text(out.path),
                        100 * out.recognizedArea, c1 - c0, c2 - c1, 100 * r.ratio(), missing.c_str());
        }
    }
    auto st = incremental.stats();
    // Share of ticks that changed: 90 frames over 300 ticks prints 30 %.
    std::printf("\n%s: %d ticks of 2 s, %d frames changed (%.0f %%)\n", title, s.ticks, all.frames,
                100.0 * all.frames / s.ticks);
    std::printf("  %-22s %12s %12s %8s\n", "", "whole-frame", "incremental", "ratio");
    std::printf("  %-22s %11.3fs %11.3fs %7.2fx\n", "CPU per changed frame", all.wholeCpu / all.frames,
                all.incrementalCpu / all.frames, all.ratio());
    // CPU per tick times 1 800: 15 s over 300 ticks is 0.05 s a tick, or 90 s an hour. The goal is
    // only printed.
    std::printf("  %-22s %11.0fs %11.0fs %7.2fx   (goal <= %.1fx)\n", "CPU per hour of capture",
                all.wholeCpu / s.ticks * kTicksPerHour, all.incrementalCpu / s.ticks * kTicksPerHour, all.ratio(),
                goal);
    std::printf("  %-22s %12.1f %12.1f\n", "words per frame", double(all.wholeWords) / all.frames,
                double(all.incrementalWords) / all.frames);
    std::printf("  words of the whole-frame result found: %.2f %% (goal >= 98 %%), worst frame %.1f %%\n",
                all.recall(), 100 * all.worstRecall);
    // Whole results not attributed to a window change, a large change, a refresh or a size reason
    // are reported as "first". The size count is subtracted but not printed.
    std::printf("  paths: %lld partial (mean area %.1f %%), %lld whole (%lld first, %lld window in front, %lld large "
                "change, %lld refresh), %lld unchanged\n",
                static_cast<long long>(st.partial), partials ? 100 * partialArea / partials : 0.0,
                static_cast<long long>(st.whole),
                static_cast<long long>(st.whole - st.wholeForWindow - st.wholeForLargeChange - st.wholeForRefresh -
                                       st.wholeForSize),
                static_cast<long long>(st.wholeForWindow), static_cast<long long>(st.wholeForLargeChange),
                static_cast<long long>(st.wholeForRefresh), static_cast<long long>(st.unchanged));
    // byChange is a std::map, so the rows come out in alphabetical order of the change name.
    for (const auto& [change, t] : byChange)
        std::printf("  %-10s %4d frames: whole %.3fs, incremental %.3fs (%.2fx), words %.1f %%\n", change.c_str(),
                    t.frames, t.wholeCpu / t.frames, t.incrementalCpu / t.frames, t.ratio(), t.recall());
}

// (d): each of the eight screens changed in one place.
struct Edit {
    // The rectangle is painted over first, then the text is drawn with its baseline at x, y.
    int clearX, clearY, clearW, clearH;  // painted with the background found there
    int x, y;                            // baseline
    const char* font;
    int size;
    const char* text;
};

// Only menus, editor, chat and article have an edit. Any other kind gets an all-zero Edit.
Edit editFor(ScreenKind kind) {
    switch (kind) {
        case ScreenKind::menus:  // the notification's first line
            return {1510, 774, 360, 22, 1520, 790, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 13,
                    "Backup failed on the second drive"};
        case ScreenKind::editor:  // the build's last line
            return {336, 826, 760, 20, 340, 840, "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 13,
                    "Build failed with three errors in FrameChange.cpp"};
        case ScreenKind::chat:  // a message being written
            return {340, 1006, 900, 28, 344, 1026, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 15,
                    "Sounds good, I will prepare the release notes tonight"};
        case ScreenKind::article:  // a fifth related story
            return {1236, 480, 500, 24, 1240, 496, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14,
                    "Lighthouse keepers remember the winter storms"};
    }
    return {};
}

// For each theme and kind, the untouched screen is recognised whole without timing. The edited
// screen is then timed both whole and through recognizeChange against the first result.
void screens(const fs::path& dir, const OCREngine& engine, IncrementalRecognizer::Options options) {
    std::printf("\n(d) the eight UI screens of ocr_bench, each changed in one place:\n");
    std::printf("  %-16s %10s %12s %7s %9s %8s\n", "screen", "whole cpu", "incremental", "ratio", "area", "words");
    Tally all;
    for (bool dark : {false, true})
        for (auto kind : allScreenKinds()) {
            std::string name = std::string(screenKindName(kind)) + (dark ? "-dark" : "-light");
            fs::path before = dir / (name + ".png"), after = dir / (name + "-changed.png");
            renderScreenFixture(kind, dark, before);
            Image first = OCREngine::readImage(before);
            Edit e = editFor(kind);
            // Reads the pixel at the rectangle's corner, 4 bytes per pixel, taking bytes 2, 1 and
            // 0 as red, green and blue: bytes 30, 31, 32 give "#201f1e".
            const uint8_t* p = first.row(e.clearY) + e.clearX * 4;
            char background[16];
            std::snprintf(background, sizeof background, "#%02x%02x%02x", p[2], p[1], p[0]);
            // The rectangle end is inclusive, hence the - 1: clearX 1510 with width 360 paints
            // columns 1510 to 1869. The text colour follows the theme.
            std::string cmd = "convert '" + before.string() + "' -fill '" + background + "' -draw 'rectangle " +
                              std::to_string(e.clearX) + "," + std::to_string(e.clearY) + " " +
                              std::to_string(e.clearX + e.clearW - 1) + "," + std::to_string(e.clearY + e.clearH - 1) +
                              "' -font " + e.font + " -pointsize " + std::to_string(e.size) + " -fill '" +
                              (dark ? "#d4d4d4" : "#1f1f1f") + "' -annotate +" + std::to_string(e.x) + "+" +
                              std::to_string(e.y) + " '" + e.text + "' '" + after.string() + "'";
            // The exception reaches main, which removes its own directory and exits 1.
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("convert failed: " + cmd);
            Image second = OCREngine::readImage(after);
            // Untimed, since it only supplies the previous frame's result that recognizeChange
            // starts from.
            auto firstResult = engine.extractText(first, name, now());
            double c0 = threadCpu();
            auto reference = engine.extractText(second, name, now());
            double c1 = threadCpu();
            auto out = IncrementalRecognizer::recognizeChange(engine, first, firstResult, second, name, now(), options);
            double c2 = threadCpu();
            all.add(c1 - c0, c2 - c1, reference.text, out.result.text);
            auto r = wordRecall(reference.text, out.result.text);
            std::printf("  %-16s %9.3fs %11.3fs %6.2fx %8.2f%% %7.1f%%%s\n", name.c_str(), c1 - c0, c2 - c1,
                        (c2 - c1) / (c1 - c0), 100 * out.recognizedArea, 100 * r.ratio(),
                        out.whole() ? "  (whole)" : "");
        }
    std::printf("  all: whole %.3fs, incremental %.3fs per screen (%.2fx), words %.2f %%, worst %.1f %%\n",
                all.wholeCpu / all.frames, all.incrementalCpu / all.frames, all.ratio(), all.recall(),
                100 * all.worstRecall);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering prints each result line as soon as it is measured.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    int frames = 300;
    fs::path dir;
    std::string only;
    IncrementalRecognizer::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --frames is raised to at least 2. The refresh and whole-share options override the
        // recognizer's defaults before either path runs.
        if (a == "--frames" && i + 1 < argc) frames = std::max(2, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--refresh" && i + 1 < argc) options.maxPartialInARow = std::atoi(argv[++i]);
        else if (a == "--whole-share" && i + 1 < argc) options.wholeFrameShare = std::atof(argv[++i]);
        else if (a == "--detail") detail = true;
        else {
            std::fprintf(stderr,
                         "usage: incremental_ocr_bench [--frames N] [--dir DIR] [--only desktop|scrolling|screens] "
                         "[--refresh N] [--whole-share X] [--detail]\n");
            return 2;
        }
    }
    // Only a directory made here is removed. A directory given with --dir is left with its frames.
    bool ownDir = dir.empty();
    if (ownDir) {
        char tmpl[] = "/tmp/kavio-incremental-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    fs::create_directories(dir);
    OCREngine engine;
    // Without language data nothing can be recognised, so the run stops before drawing any frames.
    if (!engine.dataDirectory()) {
        std::fprintf(stderr, "no Tesseract language data (install tesseract-ocr-eng)\n");
        return 1;
    }
    // Recognising a blank 64x32 image first keeps the engine's creation cost out of the first
    // timed frame.
    engine.extractText(Image(64, 32), "warm-up", now());  // the thread's engine is made once
    std::printf("Options: whole above %.0f %% new content, whole after %d partial results in a row\n",
                100 * options.wholeFrameShare, options.maxPartialInARow);
    try {
        // With no --only all three parts run. The goals passed to replay, 0.3 and 0.4, are only
        // printed.
        if (only.empty() || only == "desktop") {
            std::printf("Drawing (b) in %s ...\n", dir.c_str());
            replay("(b) desktop, 30 % of ticks changing", desktop(dir, frames), engine, options, 0.3);
        }
        if (only.empty() || only == "scrolling") {
            std::printf("Drawing (c) in %s ...\n", dir.c_str());
            replay("(c) continuous scrolling in a terminal", scrolling(dir, frames), engine, options, 0.4);
        }
        if (only.empty() || only == "screens") screens(dir, engine, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "incremental_ocr_bench: %s\n", e.what());
        if (ownDir) fs::remove_all(dir);
        return 1;
    }
    if (ownDir) fs::remove_all(dir);
    return 0;
}
