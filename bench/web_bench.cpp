// The web timeline's API on the history of search_bench (default 1 000 000
// frames, SearchCorpus.h), through the real server on loopback:
//
//   web_bench [--frames N] [--cache DIR] [--runs R] [--pictures N] [--no-browser]
//
// - /api/search for a rare and a medium word, interleaved run by run with
//   SearchService.search called directly: median, 95th percentile, ratio;
// - /api/frames for the busiest day;
// - thumbnails of that day asked for in time order and at random;
// - in Debian's chromium (tests/web/paint.bench.mjs, unless --no-browser):
//   the time from an arrow key on the timeline to the new picture painted.
//
// The corpus's segments are placeholders; the busiest day's are replaced
// once by real 1920x1080 H.264 segments as the recorder writes them (a
// picture every 2 s, new at each frame's offset, repeated in between; a
// marker file in DIR remembers it), so its pictures are real.
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchStats.h"
#include "DesktopWorkload.h"
#include "SearchCorpus.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/runtime/Runtime.h"
#include "kavio/search/SearchService.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/web/WebServer.h"
#include "drivers/ffmpeg/MovieWriter.h"
#include "stores/RecordQuery.h"

using namespace kavio;
namespace fs = std::filesystem;
using bench::ms;
using bench::stats;
using bench::Steady;

namespace {

// The local day with the most frames, as "yyyy-MM-dd", and its count.
std::pair<std::string, int64_t> busiestDay(DatabaseManager& db) {
    return db.read([](Database& d) {
        auto& st = d.cached(
            "SELECT date(timestamp, 'unixepoch', 'localtime') AS day, COUNT(*) AS n FROM frames GROUP BY day "
            "ORDER BY n DESC LIMIT 1");
        return stepping(st, [&] {
            if (!st.step()) return std::pair<std::string, int64_t>{};
            return std::pair<std::string, int64_t>{st.columnText(0), st.columnInt64(1)};
        });
    });
}

// Writes a real segment in place of every placeholder of `day`: a picture
// of a changing desktop at each frame's offset. Once per corpus and day.
void makeRealSegments(DatabaseManager& db, const fs::path& dir, const std::string& day) {
    const fs::path marker = dir / ("web-bench-segments-v2-" + day);
    if (fs::exists(marker)) return;
    struct Segment {
        std::string path;
        std::vector<int64_t> offsets;
    };
    std::vector<Segment> segments = db.read([&](Database& d) {
        std::vector<Segment> out;
        auto& st = d.cached(
            "SELECT c.filePath, f.timestampOffsetMs FROM frames f JOIN video_chunks c ON c.id = f.videoChunkId "
            "WHERE f.videoChunkId IN (SELECT videoChunkId FROM frames WHERE date(timestamp, 'unixepoch', "
            "'localtime') = ?) ORDER BY c.filePath, f.timestampOffsetMs");
        st.bindAll(day);
        stepping(st, [&] {
            while (st.step()) {
                std::string path = st.columnText(0);
                if (out.empty() || out.back().path != path) out.push_back({path, {}});
                int64_t offset = st.columnInt64(1);
                if (out.back().offsets.empty() || out.back().offsets.back() != offset) out.back().offsets.push_back(offset);
            }
            return 0;
        });
        return out;
    });
    std::fprintf(stderr, "writing %zu real segments for %s (once)\n", segments.size(), day.c_str());
    auto t0 = Steady::now();
    size_t pictures = 0;
    uint32_t seed = 1;
    for (const auto& s : segments) {
        const fs::path file = dir / "Captures" / s.path;
        const fs::path writing = file.string() + ".web-bench";
        fs::remove(writing);
        bench::DesktopWorkload desktop(1920, 1080, seed++, 1.0);
        PixelBuffer buffer(1920, 1080);
        ffmpeg::MovieSettings settings;
        settings.width = 1920;
        settings.height = 1080;
        settings.codec = ffmpeg::Codec::h264;
        ffmpeg::MovieWriter writer(writing, settings);
        writer.start();
        // As the recorder writes them: a picture every 2 s, the rows' pictures
        // new and the others repeating the last one.
        std::set<int64_t> times(s.offsets.begin(), s.offsets.end());
        for (int64_t t = 0; t < s.offsets.back(); t += 2000) times.insert(t);
        const std::set<int64_t> rows(s.offsets.begin(), s.offsets.end());
        bool drawn = false;
        for (int64_t t : times) {
            if (rows.count(t) || !drawn) {
                desktop.next();
                desktop.render(buffer);
                drawn = true;
            }
            writer.append(buffer, ffmpeg::ticksForMilliseconds(t));
            ++pictures;
        }
        writer.finish();
        fs::rename(writing, file);
        writer.close();
    }
    std::ofstream(marker) << segments.size() << " segments\n";
    std::fprintf(stderr, "  %zu pictures in %.0f s\n", pictures, ms(Steady::now() - t0) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t total = 1000000;
    fs::path cache;
    int runs = 30;
    int pictures = 300;
    bool browser = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) total = std::atoll(argv[++i]);
        else if (a == "--cache" && i + 1 < argc) cache = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(5, std::atoi(argv[++i]));
        else if (a == "--pictures" && i + 1 < argc) pictures = std::max(10, std::atoi(argv[++i]));
        else if (a == "--no-browser") browser = false;
        else {
            std::fprintf(stderr,
                         "usage: web_bench [--frames N] [--cache DIR] [--runs R] [--pictures N] [--no-browser]\n");
            return 2;
        }
    }
    ::setenv("KAVIO_LOG_LEVEL", "error", 0);
    const bench::SearchCorpus corpus = bench::SearchCorpus::openOrGenerate(total, cache);
    const fs::path dir = corpus.directory();

    Runtime runtime(RuntimeOptions::under(dir));
    runtime.database().open();
    const auto [day, dayFrames] = busiestDay(runtime.database());
    makeRealSegments(runtime.database(), dir, day);

    WebServer server(runtime, {});
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    const std::string token = "token=" + server.token();
    auto get = [&](const std::string& path, size_t* bytes = nullptr) {
        auto t0 = Steady::now();
        auto r = client.Get((path + (path.find('?') == std::string::npos ? "?" : "&") + token).c_str());
        double took = ms(Steady::now() - t0);
        if (!r || (r->status != 200 && r->status != 404)) {
            std::fprintf(stderr, "GET %s failed: %s\n", path.c_str(),
                         r ? std::to_string(r->status).c_str() : httplib::to_string(r.error()).c_str());
            std::exit(1);
        }
        if (bytes) *bytes = r->body.size();
        return std::make_pair(took, r->status);
    };

    std::printf("history: %lld frames in %s; busiest day %s with %lld frames; %d runs per figure; times in ms\n\n",
                static_cast<long long>(corpus.meta().frames), dir.c_str(), day.c_str(),
                static_cast<long long>(dayFrames), runs);

    // Search: the API against the service it calls, interleaved.
    std::set<std::string> used;
    const std::string rare = corpus.wordNear(0.0002, used), medium = corpus.wordNear(0.0015, used);
    std::printf("%-34s %9s | %17s | %17s | %13s\n", "search (fuzzy, 50 a page)", "matches", "service med/p95",
                "/api/search med/p95", "ratio med/p95");
    for (const auto& [label, word] : {std::pair<std::string, std::string>{"rare word '" + rare + "'", rare},
                                      {"medium word '" + medium + "'", medium}}) {
        SearchService& service = runtime.searchService();
        auto first = service.search(SearchQuery(word));
        get("/api/search?text=" + word);
        std::vector<double> direct, api;
        for (int i = 0; i < runs; ++i) {
            auto t0 = Steady::now();
            service.search(SearchQuery(word));
            direct.push_back(ms(Steady::now() - t0));
            api.push_back(get("/api/search?text=" + word).first);
        }
        auto d = stats(direct), a = stats(api);
        char s1[32], s2[32], s3[32];
        std::snprintf(s1, sizeof s1, "%.1f/%.1f", d.median, d.p95);
        std::snprintf(s2, sizeof s2, "%.1f/%.1f", a.median, a.p95);
        std::snprintf(s3, sizeof s3, "%.2fx/%.2fx", a.median / d.median, a.p95 / d.p95);
        std::printf("%-34s %9lld | %17s | %17s | %13s\n", label.c_str(), static_cast<long long>(first.totalCount),
                    s1, s2, s3);
    }

    // The busiest day's frames, as the timeline loads them.
    {
        size_t bytes = 0;
        std::vector<double> t;
        get("/api/frames?from=" + day);
        for (int i = 0; i < runs; ++i) t.push_back(get("/api/frames?from=" + day, &bytes).first);
        auto s = stats(t);
        std::printf("\n/api/frames?from=%s: %lld frames, %.0f KB of JSON: median %.1f, p95 %.1f\n", day.c_str(),
                    static_cast<long long>(dayFrames), bytes / 1024.0, s.median, s.p95);
    }

    // Thumbnails of the day: each list starts with empty caches.
    {
        auto frames = nlohmann::json::parse(client.Get(("/api/frames?from=" + day + "&" + token).c_str())->body);
        std::vector<std::string> ids;
        for (const auto& f : frames["frames"]) ids.push_back(f["id"]);
        const size_t n = std::min<size_t>(ids.size(), static_cast<size_t>(pictures));
        std::mt19937 rng(11);
        std::vector<std::string> random;
        for (size_t i = 0; i < n; ++i) random.push_back(ids[rng() % ids.size()]);
        // Time order from a point in the day where a person would start.
        const size_t from = ids.size() > n ? (ids.size() - n) / 2 : 0;
        std::vector<std::string> ordered(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                         ids.begin() + static_cast<std::ptrdiff_t>(from + n));
        std::printf("\nthumbnails (JPEG, fitted to 400x400) of %zu frames of %s:\n", n, day.c_str());
        for (const auto& [label, list] : {std::pair<std::string, std::vector<std::string>*>{"in time order", &ordered},
                                          {"at random", &random}}) {
            runtime.frameExtractor().clearCache();
            std::vector<double> t;
            size_t bytes = 0, total = 0;
            int missing = 0;
            for (const auto& id : *list) {
                auto [took, status] = get("/api/frames/" + id + "/thumbnail.jpg", &bytes);
                if (status != 200) ++missing;
                total += bytes;
                t.push_back(took);
            }
            auto s = stats(t);
            std::printf("  %-14s median %.1f, p95 %.1f (%.0f KB each%s)\n", label.c_str(), s.median, s.p95,
                        total / 1024.0 / list->size(),
                        missing ? (", " + std::to_string(missing) + " not available").c_str() : "");
        }
    }
    std::fflush(stdout);

    // Arrow key to painted picture, in the browser.
    if (browser) {
        const std::string script = std::string(KAVIO_SOURCE_DIR) + "/tests/web/paint.bench.mjs";
        const std::string address = server.address();
        std::printf("\narrow key to the new picture painted, in chromium (%s):\n", script.c_str());
        std::fflush(stdout);
        pid_t child = ::fork();
        if (child == 0) {
            ::execlp("node", "node", script.c_str(), "--address", address.c_str(), "--day", day.c_str(), nullptr);
            std::fprintf(stderr, "cannot run node: %s\n", std::strerror(errno));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (the browser measurement failed)\n");
    }
    server.stop();
    return 0;
}
