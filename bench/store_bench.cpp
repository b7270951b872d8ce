// Frame store throughput and latency on a real database file.
//
//   store_bench [--frames N] [--dir DIR] [--keep]
//
// 1. insertBatch of 1 000 frames with ~150 words of OCR-like text each
//    (full-text triggers active), side by side with Python's sqlite3
//    executemany on the same schema, same text.
// 2. Single inserts, one write transaction each.
// 3. fetch(from:to:limit: 50) and fetchRecent(limit: 50) on a database of
//    N frames (default 1 000 000): median and p95 latency.
// 4. kavio.db bytes per frame at N frames, index included.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kavio/database/DatabaseManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// A deterministic OCR-like vocabulary: common English words, UI words and
// made-up identifiers, drawn with a Zipf-like skew.
class TextGenerator {
public:
    // Builds a fixed vocabulary of 20 045 words: the 45 listed words first, then 20 000 random
    // lowercase words of 3 to 11 letters. The fixed seed makes every run draw the same vocabulary
    // and the same texts.
    explicit TextGenerator(uint64_t seed) : rng_(seed) {
        static const char* common[] = {
            "the", "of", "and", "to", "in", "is", "for", "on", "with", "that", "this", "file", "edit", "view",
            "window", "help", "search", "settings", "open", "save", "close", "new", "message", "inbox", "reply",
            "commit", "branch", "merge", "build", "test", "error", "warning", "function", "return", "const",
            "meeting", "calendar", "today", "tomorrow", "project", "report", "invoice", "total", "page", "home"};
        for (const char* w : common) words_.push_back(w);
        std::uniform_int_distribution<int> len(3, 11), letter(0, 25);
        for (int i = 0; i < 20000; ++i) {
            std::string w;
            int n = len(rng_);
            for (int k = 0; k < n; ++k) w += static_cast<char>('a' + letter(rng_));
            words_.push_back(w);
        }
        // Zipf weights 1/rank.
        double acc = 0;
        // cumulative_[r-1] holds the harmonic sum 1 + 1/2 + … + 1/r, so rank 1 ("the") weighs 1
        // and rank 2 weighs 0.5. The total is about 10.5, so "the" is drawn roughly one time in
        // ten.
        for (size_t r = 1; r <= words_.size(); ++r) cumulative_.push_back(acc += 1.0 / r);
    }

    std::string text(int words) {
        // Draws are uniform over the whole weight. The rank a draw lands in is chosen with
        // probability proportional to 1/rank.
        std::uniform_real_distribution<double> u(0, cumulative_.back());
        std::string out;
        for (int i = 0; i < words; ++i) {
            // lower_bound gives the first rank whose running sum reaches the draw. For example, a
            // draw of 1.2 passes cumulative_[0] = 1 and stops at cumulative_[1] = 1.5, giving
            // index 1 ("of").
            size_t idx = std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng_)) - cumulative_.begin();
            // Words after the first are separated by a space, except every twelfth, which starts a
            // new line. This gives OCR-like lines of twelve words.
            if (i) out += (i % 12 == 0) ? '\n' : ' ';
            // The min keeps the index inside words_ even if lower_bound returns the end.
            out += words_[std::min(idx, words_.size() - 1)];
        }
        return out;
    }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

// Seven names, picked with i % 7 in makeFrames.
const char* kApps[] = {"Firefox", "Terminal", "Code", "Slack", "Thunderbird", "LibreOffice Writer", "Files"};

// Frame i sits 2 s after frame i-1: its offset in the chunk is i*2000 ms and its timestamp is
// startTs + 2i seconds. Window titles cycle through 97 values. Only frames with i % 7 == 0 get a
// URL, and those are also the frames that get kApps[0].
std::vector<Frame> makeFrames(TextGenerator& gen, const std::string& chunkId, int64_t startTs, int count,
                              int words) {
    std::vector<Frame> frames;
    frames.reserve(count);
    for (int i = 0; i < count; ++i) {
        frames.push_back(Frame::make(makeUUID(), chunkId, i * 2000, dateFromEpochSeconds(startTs + 2 * i),
                                     std::string(kApps[i % 7]), "Window title " + std::to_string(i % 97),
                                     (i % 7 == 0) ? std::optional<std::string>("https://example.org/page/" + std::to_string(i % 500)) : std::nullopt,
                                     1, 1920, 1080, gen.text(words), std::nullopt, std::nullopt, std::nullopt,
                                     false, std::string("[]")));
    }
    return frames;
}

// Converts a steady-clock duration to seconds as a double.
double elapsed(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

struct Stats {
    double median, p95;
};
// Takes the vector by value, so sorting leaves the caller's data untouched. The median is element
// size/2 and p95 is element size*95/100, clamped to the last element. With 200 samples these are
// elements 100 and 190; with 7 they are 3 and 6. The vector must not be empty, which is why
// pyRates is checked before its call.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// Writes one tab-separated line per frame. It dereferences extractedText, appName and windowTitle,
// which makeFrames always fills.
void writeFramesJson(const std::vector<Frame>& frames, const fs::path& path) {
    // Tab-separated rows for the Python side: same values, same order.
    std::ofstream out(path);
    for (const auto& f : frames) {
        std::string text = *f.extractedText;
        // Newlines in the text become spaces, so each frame stays on one line of the file.
        std::replace(text.begin(), text.end(), '\n', ' ');
        out << f.id << '\t' << f.videoChunkId << '\t' << f.timestampOffsetMs << '\t' << f.timestamp << '\t'
            << *f.appName << '\t' << *f.windowTitle << '\t' << f.url.value_or("") << '\t' << text << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    int64_t total = 1000000;
    fs::path dir = fs::temp_directory_path() / "kavio-bench";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The value is taken with atoll and not validated.
        if (a == "--frames" && i + 1 < argc) total = std::atoll(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--keep") keep = true;
    }
    fs::create_directories(dir);
    TextGenerator gen(42);

    // 1. insertBatch of 1 000 frames into a fresh database, alternating with
    //    Python's executemany of the same rows, so both see the same machine load.
    {
        std::vector<double> rates, pyRates;
        fs::path rows = dir / "rows.tsv";
        // Seven rounds. Each round removes and recreates the batch database, so every insertBatch
        // starts from an empty file.
        for (int round = 0; round < 7; ++round) {
            fs::remove_all(dir / "batch");
            DatabaseManager db(dir / "batch" / "kavio.db");
            db.open();
            FrameStore frames(db);
            VideoChunkStore chunks(db);
            auto chunk = VideoChunk::make(makeUUID(), "bench/batch.mov", now(), std::nullopt, 1, 0, 0);
            // The chunk row is stored before the frames that carry its id.
            chunks.insert(chunk);
            // Each round's timestamps start 10 000 s later than the previous round's. The
            // generator keeps advancing, so every round gets new text.
            auto batch = makeFrames(gen, chunk.id, 1700000000 + round * 10000, 1000, 150);
            auto t0 = Steady::now();
            frames.insertBatch(batch);
            // Frames per second for this round. For example, 0.05 s for 1000 frames gives 20 000.
            rates.push_back(1000 / elapsed(Steady::now() - t0));

            writeFramesJson(batch, rows);
            // KAVIO_BENCH_DIR is pasted in by string-literal concatenation, so it must be defined
            // at build time as a string literal.
            std::string cmd = "python3 '" KAVIO_BENCH_DIR "/insert_baseline.py' '" + (dir / "py").string() + "' '" +
                              rows.string() + "' 1";
            if (FILE* p = ::popen(cmd.c_str(), "r")) {
                char line[256];
                double pyRate = 0;
                // Only lines of the form "median <rate>" are kept. If the script fails or prints
                // nothing, pyRates stays empty and the comparison line is skipped.
                while (std::fgets(line, sizeof line, p))
                    if (std::sscanf(line, "median %lf", &pyRate) == 1) pyRates.push_back(pyRate);
                ::pclose(p);
            }
        }
        auto s = stats(rates);
        std::printf("insertBatch(1000 frames, 150 words): median %.0f frames/s (rounds:", s.median);
        for (double r : rates) std::printf(" %.0f", r);
        std::printf(")\n");
        if (!pyRates.empty()) {
            auto p = stats(pyRates);
            // A ratio above 1 means insertBatch inserted more frames per second than executemany.
            std::printf("python3 sqlite3 executemany, same rows, alternating rounds: median %.0f frames/s; "
                        "kavio/python = %.2fx\n", p.median, s.median / p.median);
        }
    }

    // 2. Single inserts.
    {
        // Starts from a fresh database of 2000 frames. Each frame goes through insert on its own,
        // so the rate includes one write transaction per frame.
        fs::remove_all(dir / "single");
        DatabaseManager db(dir / "single" / "kavio.db");
        db.open();
        FrameStore frames(db);
        VideoChunkStore chunks(db);
        auto chunk = VideoChunk::make(makeUUID(), "bench/single.mov", now(), std::nullopt, 1, 0, 0);
        chunks.insert(chunk);
        auto batch = makeFrames(gen, chunk.id, 1700000000, 2000, 150);
        auto t0 = Steady::now();
        for (const auto& f : batch) frames.insert(f);
        std::printf("insert (one transaction each, 150 words): %.0f frames/s\n", batch.size() / elapsed(Steady::now() - t0));
    }

    // 3 and 4. A large history.
    {
        // The directory is named after the frame count. A database kept with --keep is reused by a
        // later run with the same --frames, and only the frames it lacks are added.
        fs::path big = dir / ("history-" + std::to_string(total));
        DatabaseManager db(big / "kavio.db");
        // Checked before open() so the fill message can say whether it resumed an existing file.
        bool existed = fs::exists(big / "kavio.db");
        db.open();
        FrameStore frames(db);
        VideoChunkStore chunks(db);
        int64_t have = frames.count();
        const int64_t start = 1700000000;
        if (have < total) {
            auto t0 = Steady::now();
            // One segment per 150 frames, as five minutes of capture makes.
            while (have < total) {
                // Each batch holds up to 5000 frames, split into segments of up to 150. For
                // example, 5000 frames make 33 segments of 150 plus one of 50, all in one
                // insertBatch.
                int n = static_cast<int>(std::min<int64_t>(5000, total - have));
                std::vector<Frame> batch;
                batch.reserve(n);
                int64_t done = 0;
                while (done < n) {
                    // index is the frame's position in the whole history. The chunk's start time
                    // and the frames' timestamps continue at start + 2*index, so frame k of the
                    // history is stamped start + 2k across batches.
                    int64_t index = have + done;
                    auto chunk = VideoChunk::make(makeUUID(), "bench/" + std::to_string(index) + ".mov",
                                                  dateFromEpochSeconds(start + index * 2), std::nullopt, 1, 0, 0);
                    chunks.insert(chunk);
                    int m = static_cast<int>(std::min<int64_t>(150, n - done));
                    auto part = makeFrames(gen, chunk.id, start + index * 2, m, 150);
                    batch.insert(batch.end(), part.begin(), part.end());
                    done += m;
                }
                frames.insertBatch(batch);
                have += n;
                // have grows by 5000 per batch, so progress is printed only when it lands exactly
                // on a multiple of 100 000.
                if (have % 100000 == 0)
                    std::fprintf(stderr, "  filled %lld frames (%.0f s)\n", static_cast<long long>(have),
                                 elapsed(Steady::now() - t0));
            }
            // Fold the write-ahead log into the file so its size is the history's.
            db.close();
            { Database raw((big / "kavio.db").string(), OpenMode::readWrite); raw.execute("PRAGMA wal_checkpoint(TRUNCATE)"); }
            // Reopened after the checkpoint so the queries below run through the manager again.
            db.open();
            std::printf("filled %lld frames in %.0f s%s\n", static_cast<long long>(total), elapsed(Steady::now() - t0),
                        existed ? " (resumed)" : "");
        }
        std::mt19937_64 rng(7);
        // Start times are drawn across the history's timestamps. Each query asks for one hour,
        // which covers 1800 frames at one frame every 2 s.
        std::uniform_int_distribution<int64_t> pick(start, start + total * 2);
        std::vector<double> rangeLat, recentLat, pageLat;
        for (int i = 0; i < 200; ++i) {
            int64_t from = pick(rng);
            auto t0 = Steady::now();
            auto r = frames.fetch(dateFromEpochSeconds(from), dateFromEpochSeconds(from + 3600), 50);
            rangeLat.push_back(elapsed(Steady::now() - t0) * 1000);
            t0 = Steady::now();
            // The newest page of 50 frames.
            auto rec = frames.fetchRecent(50, 0);
            recentLat.push_back(elapsed(Steady::now() - t0) * 1000);
            t0 = Steady::now();
            // Skips the 5000 newest rows before taking 50, so it times a deeper page.
            auto page = frames.fetchRecent(50, 5000);
            pageLat.push_back(elapsed(Steady::now() - t0) * 1000);
            // A result of the wrong size is only reported on stderr. The timings are still
            // recorded.
            if (r.empty() || rec.size() != 50 || page.size() != 50) std::fprintf(stderr, "unexpected result size\n");
        }
        auto a = stats(rangeLat), b = stats(recentLat), c = stats(pageLat);
        std::printf("fetch(from:to:limit:50) on %lld frames: median %.3f ms, p95 %.3f ms\n",
                    static_cast<long long>(total), a.median, a.p95);
        std::printf("fetchRecent(limit:50, offset:0) on %lld frames: median %.3f ms, p95 %.3f ms\n",
                    static_cast<long long>(total), b.median, b.p95);
        std::printf("fetchRecent(limit:50, offset:5000): median %.3f ms, p95 %.3f ms\n", c.median, c.p95);
        // When the history was filled in this run, the size is taken after the checkpoint, so it
        // holds the log's pages too.
        uint64_t size = db.databaseFileSize();
        std::printf("kavio.db: %.1f MB for %lld frames = %.0f bytes/frame (150 words of text each, index included)\n",
                    size / 1e6, static_cast<long long>(total), static_cast<double>(size) / total);
        // Without --keep the history is deleted, and the next run fills it again from scratch.
        if (!keep) {
            db.close();
            fs::remove_all(big);
        }
    }
    // These directories are removed on every run. The py directory is the one passed to the Python
    // script.
    fs::remove_all(dir / "batch");
    fs::remove_all(dir / "single");
    fs::remove_all(dir / "py");
    return 0;
}
