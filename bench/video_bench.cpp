// video_bench: what a day of screen history costs in video, and how fast a
// picture comes back.
//
// A desktop-like workload (1920x1080 at 0.5 frames/s, text-heavy, 30% of
// pictures change: typing, scrolling, switching windows; the rest repeat)
// goes through VideoEncoder for HEVC and H.264: CPU per appended picture,
// bytes per changed and per repeated picture, MB per hour and per 8-hour
// day, text fidelity (PSNR of decoded pictures), and the peak memory of one
// encoder. The same pictures go through the ffmpeg command line with
// `libx264 -preset veryfast -crf 23 -bf 0 -g 150` in the same run, for the
// byte ratio. Then the latency of thumbnails and full-resolution pictures
// from a 300 s segment (cold cache, median) and from the cache. Last, text
// legibility: UI screens with real text (menus, editor, chat, article; light
// and dark), each followed by the same screen scrolled, go through each codec;
// the words text recognition finds on the decoded pictures are compared with
// those it finds on the source pictures.
//
//   video_bench [--frames N] [--codec hevc|h264] [--no-reference] [--samples N] [--keep]
//               [--no-legibility]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DesktopWorkload.h"
#include "ScreenFixtures.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/video/FrameExtractor.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/common/ImageIO.h"
#include "kavio/common/Log.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/models/Frame.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using VideoCodec = CaptureConfiguration::VideoCodec;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kInterval = 2.0;            // seconds between pictures
constexpr int kSegmentFrames = 150;          // 300 s segments

double cpuSeconds(int who = RUSAGE_SELF) {
    rusage r{};
    getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long statusKilobytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

int64_t fileSize(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct EncodeFigures {
    double cpuMsPerFrame = 0, cpuMsChanged = 0, cpuMsRepeated = 0;
    double bytesPerChanged = 0, bytesPerRepeated = 0;
    int64_t totalBytes = 0;
    int changed = 0, repeated = 0;
    // Bytes and count per kind of change: typing, scrolling, switching windows.
    std::map<bench::DesktopWorkload::Change, std::pair<int64_t, int>> byChange;
    double psnrMean = 0, psnrMin = 0;
    long peakKilobytes = 0;
    double thumbColdMs = 0, fullColdMs = 0, thumbCachedMs = 0, fullCachedMs = 0;
    double thumbColdCpuMs = 0, fullColdCpuMs = 0;
    double thumbInOrderMs = 0;   // timeline: every third picture in time order, cold cache
    double prefetchPerPictureMs = 0;  // a page of 50 random pictures of one segment
    long openReadersKilobytes = 0;    // resident memory the two open readers hold
};

struct Options {
    int frames = 300;
    std::vector<VideoCodec> codecs = {VideoCodec::hevc, VideoCodec::h264};
    bool reference = true;
    int samples = 25;
    bool keep = false;  // leave the segments behind for inspection
    bool legibility = true;
    bool stillOnly = false;  // only the still-screen figures
};

// A private database and capture folder for one run.
struct Library {
    explicit Library(const fs::path& dir)
        : database(dir / "kavio.db"), frames(database), chunks(database), storage(dir / "Captures", chunks, frames) {
        database.open();
    }
    DatabaseManager database;
    FrameStore frames;
    VideoChunkStore chunks;
    StorageManager storage;

    // A segment writer as the engine makes one, its segments rotated by hand.
    std::unique_ptr<VideoEncoder> encoder(VideoCodec codec) {
        CaptureConfiguration o(kInterval);
        o.videoCodec = codec;
        o.chunkDuration = 1e9;
        auto e = std::make_unique<VideoEncoder>(kWidth, kHeight, 1, o.encoderSettings(), storage, chunks);
        e->startEncoding();
        return e;
    }

    // The row of a picture the encoder just took, stored.
    Frame addRow(const VideoEncoder& encoder, int64_t offset, Date when) {
        Frame row = Frame::make(makeUUID(), *encoder.currentChunkId(), offset, when, std::string("Bench"),
                                std::nullopt, std::nullopt, 1, kWidth, kHeight, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, false, std::nullopt);
        frames.insert(row);
        return row;
    }
};

EncodeFigures runCodec(VideoCodec codec, const Options& options, const fs::path& dir) {
    EncodeFigures fig;
    Library library(dir);
    auto& chunks = library.chunks;
    auto& storage = library.storage;
    bench::DesktopWorkload workload(kWidth, kHeight);
    PixelBuffer buffer(kWidth, kHeight);

    auto writer = library.encoder(codec);  // rotated by hand every 150 pictures
    VideoEncoder& encoder = *writer;

    // Rows of the pictures whose fidelity is measured afterwards (their
    // sources are made again then, so they take no memory now).
    std::vector<std::pair<int, Frame>> sampleRows;
    std::vector<Frame> firstSegmentRows;
    double cpuChanged = 0, cpuRepeated = 0;
    int64_t bytesChanged = 0, bytesRepeated = 0, bytesBefore = 0;
    std::string firstSegment = *encoder.currentChunkId();
    const int sampleEvery = std::max(1, options.frames / options.samples);
    for (int i = 0; i < options.frames; ++i) {
        if (i > 0 && i % kSegmentFrames == 0) {
            encoder.rotateChunk();
            bytesBefore = 0;
        }
        const Date start = *encoder.currentChunkStartTime();
        const fs::path temp = storage.tempPathForVideoChunk(start, 1);
        const auto change = workload.next();
        // An unchanged screen reaches the encoder as the picture it already
        // has: the stream's idle sample leaves the display's slot as it was.
        if (i == 0 || change != bench::DesktopWorkload::Change::none) workload.render(buffer);
        const Date when = start + std::chrono::milliseconds(static_cast<int64_t>((i % kSegmentFrames) * kInterval * 1000));
        const double c0 = cpuSeconds();
        const int64_t offset = encoder.appendFrame(buffer, when);
        const double spent = cpuSeconds() - c0;
        const int64_t size = fileSize(temp);
        const int64_t added = size - bytesBefore;
        bytesBefore = size;
        if (change == bench::DesktopWorkload::Change::none) {
            cpuRepeated += spent;
            bytesRepeated += added;
            ++fig.repeated;
        } else {
            cpuChanged += spent;
            bytesChanged += added;
            ++fig.changed;
        }
        fig.byChange[change].first += added;
        ++fig.byChange[change].second;
        Frame row = library.addRow(encoder, offset, when);
        if (row.videoChunkId == firstSegment) firstSegmentRows.push_back(row);
        if (i % sampleEvery == sampleEvery / 2) sampleRows.emplace_back(i, row);
    }
    encoder.stopEncoding();

    for (const auto& c : chunks.fetchAll()) fig.totalBytes += c.fileSize;
    fig.cpuMsPerFrame = (cpuChanged + cpuRepeated) * 1000 / options.frames;
    fig.cpuMsChanged = fig.changed ? cpuChanged * 1000 / fig.changed : 0;
    fig.cpuMsRepeated = fig.repeated ? cpuRepeated * 1000 / fig.repeated : 0;
    fig.bytesPerChanged = fig.changed ? static_cast<double>(bytesChanged) / fig.changed : 0;
    fig.bytesPerRepeated = fig.repeated ? static_cast<double>(bytesRepeated) / fig.repeated : 0;

    // Fidelity of the stored pictures.
    FrameExtractor extractor(chunks, storage);
    double sum = 0;
    fig.psnrMin = 99;
    bench::DesktopWorkload again(kWidth, kHeight);
    int at = -1;
    for (const auto& [index, row] : sampleRows) {
        while (at < index) {
            again.next();
            ++at;
        }
        auto image = extractor.fullResolution(row);
        double p = image ? test::psnr(*image, again.image()) : 0;
        sum += p;
        fig.psnrMin = std::min(fig.psnrMin, p);
    }
    fig.psnrMean = sampleRows.empty() ? 0 : sum / static_cast<double>(sampleRows.size());

    // Latency from the first (300 s) segment at random pictures.
    std::mt19937 rng(7);
    std::vector<double> thumbCold, fullCold, thumbCached, fullCached, thumbCpu, fullCpu;
    auto ms = [](auto f, std::vector<double>* cpu = nullptr) {
        const double c0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        f();
        if (cpu) cpu->push_back((cpuSeconds() - c0) * 1000);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int k = 0; k < 30 && !firstSegmentRows.empty(); ++k) {
        const Frame& row = firstSegmentRows[rng() % firstSegmentRows.size()];
        extractor.clearCache();
        thumbCold.push_back(ms([&] { extractor.thumbnail(row); }, &thumbCpu));
        thumbCached.push_back(ms([&] { extractor.thumbnail(row); }));
        fullCold.push_back(ms([&] { extractor.fullResolution(row); }, &fullCpu));
        fullCached.push_back(ms([&] { extractor.fullResolution(row); }));
    }
    fig.thumbColdMs = median(thumbCold);
    fig.fullColdMs = median(fullCold);
    fig.thumbColdCpuMs = median(thumbCpu);
    fig.fullColdCpuMs = median(fullCpu);
    fig.thumbCachedMs = median(thumbCached);
    fig.fullCachedMs = median(fullCached);

    // Scrubbing a timeline: the readers decode on from one picture to the next.
    extractor.clearCache();
    std::vector<double> inOrder;
    for (size_t i = 0; i < firstSegmentRows.size(); i += 3)
        inOrder.push_back(ms([&] { extractor.thumbnail(firstSegmentRows[i]); }));
    fig.thumbInOrderMs = median(inOrder);
    // A page of results from one segment, prefetched in one call.
    if (!firstSegmentRows.empty()) {
        std::vector<Frame> page;
        for (int k = 0; k < 50; ++k) page.push_back(firstSegmentRows[rng() % firstSegmentRows.size()]);
        extractor.clearCache();
        fig.prefetchPerPictureMs = ms([&] { extractor.prefetchThumbnails(page); }) / 50;
    }
    // Memory the open readers hold: one preview and one full-resolution reader.
    extractor.clearCache();
    ::malloc_trim(0);
    const long before = statusKilobytes("VmRSS:");
    auto thumb = extractor.thumbnail(firstSegmentRows.front());
    auto full = extractor.fullResolution(firstSegmentRows.front());
    ::malloc_trim(0);
    const long pictures = thumb && full ? static_cast<long>(thumb->pixels.size() + full->pixels.size()) / 1024 : 0;
    fig.openReadersKilobytes = statusKilobytes("VmRSS:") - before - pictures;
    return fig;
}

// Peak memory of one encoder: measured in a fresh process (this program
// again), where no earlier encoder's freed pages hide the growth.
long measurePeakMemory(VideoCodec codec, int frames) {
    const fs::path dir = fs::temp_directory_path() / ("kavio-video-bench-mem-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Library library(dir);
    bench::DesktopWorkload workload(kWidth, kHeight);
    PixelBuffer buffer(kWidth, kHeight);
    workload.render(buffer);
    const long baseline = statusKilobytes("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the high-water mark
    {
        auto writer = library.encoder(codec);
        VideoEncoder& encoder = *writer;
        const Date start = *encoder.currentChunkStartTime();
        for (int i = 0; i < frames; ++i) {
            if (workload.next() != bench::DesktopWorkload::Change::none || i == 0) workload.render(buffer);
            encoder.appendFrame(buffer, start + std::chrono::seconds(2 * i));
        }
        encoder.stopEncoding();
    }
    const long peak = statusKilobytes("VmHWM:") - baseline;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return peak;
}

long peakMemoryInChild(VideoCodec codec) {
    std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe --peak-memory " + std::string(toString(codec));
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    long kb = 0;
    if (std::fscanf(p, "%ld", &kb) != 1) kb = 0;
    ::pclose(p);
    return kb;
}

struct ReferenceFigures {
    int64_t bytes = 0;
    double cpuMsPerFrame = 0;
};

// The same pictures through the ffmpeg command line, as a user would script it.
ReferenceFigures runReference(const Options& options, const fs::path& dir) {
    ReferenceFigures ref;
    const fs::path out = dir / "reference.mov";
    std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kWidth) + "x" +
                      std::to_string(kHeight) +
                      " -r 0.5 -i - -c:v libx264 -preset veryfast -crf 23 -bf 0 -g 150 -pix_fmt yuv420p -f mov '" +
                      out.string() + "'";
    bench::DesktopWorkload workload(kWidth, kHeight);
    PixelBuffer buffer(kWidth, kHeight);
    const double c0 = cpuSeconds(RUSAGE_CHILDREN);
    FILE* pipe = ::popen(cmd.c_str(), "w");
    if (!pipe) return ref;
    for (int i = 0; i < options.frames; ++i) {
        workload.next();
        workload.render(buffer);
        if (std::fwrite(buffer.baseAddress(), 1, buffer.byteCount(), pipe) != buffer.byteCount()) break;
    }
    if (::pclose(pipe) != 0) return ref;
    ref.cpuMsPerFrame = (cpuSeconds(RUSAGE_CHILDREN) - c0) * 1000 / options.frames;
    ref.bytes = fileSize(out);
    return ref;
}


// The picture scrolled up by `pixels` rows; the uncovered rows repeat the
// last one, as a window's background would.
Image scrolled(const Image& in, int pixels) {
    Image out(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        std::memcpy(out.row(y), in.row(std::min(in.height - 1, y + pixels)), in.bytesPerRow());
    return out;
}

struct LegibilityFigures {
    int sourceWords = 0;    // significant words recognised on the source pictures
    int decodedFound = 0;   // of those, recognised on the decoded pictures too
    int pictures = 0;
    double ratio() const { return sourceWords ? 100.0 * decodedFound / sourceWords : 0; }
};

// Real UI text through the codec and back, read by the OCR engine on both sides.
LegibilityFigures measureLegibility(VideoCodec codec, const std::vector<Image>& sources, const fs::path& dir) {
    LegibilityFigures fig;
    Library library(dir);
    auto writer = library.encoder(codec);
    VideoEncoder& encoder = *writer;
    const Date start = *encoder.currentChunkStartTime();
    std::vector<Frame> rows;
    PixelBuffer buffer(kWidth, kHeight);
    for (size_t i = 0; i < sources.size(); ++i) {
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(buffer.mutableRow(y), sources[i].row(y), sources[i].bytesPerRow());
        const Date when = start + std::chrono::milliseconds(static_cast<int64_t>(i * kInterval * 1000));
        const int64_t offset = encoder.appendFrame(buffer, when);
        rows.push_back(library.addRow(encoder, offset, when));
    }
    encoder.stopEncoding();
    FrameExtractor extractor(library.chunks, library.storage);
    const OCREngine ocr;
    for (size_t i = 0; i < sources.size(); ++i) {
        auto decoded = extractor.fullResolution(rows[i]);
        if (!decoded) continue;
        const auto onSource = ocr.extractText(sources[i], "source", kavio::now()).text;
        const auto onDecoded = ocr.extractText(*decoded, "decoded", kavio::now()).text;
        const auto recall = test::wordRecall(onSource, onDecoded);
        fig.sourceWords += recall.expected;
        fig.decodedFound += recall.found;
        ++fig.pictures;
    }
    return fig;
}

// Each fixture screen, then the same screen scrolled by three 16 px lines.
std::vector<Image> legibilitySources(const fs::path& dir) {
    std::vector<Image> sources;
    for (bool dark : {false, true})
        for (auto kind : test::allScreenKinds()) {
            const fs::path png = dir / (std::string(test::screenKindName(kind)) + (dark ? "-dark.png" : "-light.png"));
            test::renderScreenFixture(kind, dark, png);
            sources.push_back(readImageFile(png));
            sources.push_back(scrolled(sources.back(), 48));
        }
    return sources;
}

// A still screen: CPU per picture appended again, as the same picture
// object (an idle sample: the compositor sent nothing new) and as a new
// picture with the same pixels (a grab of an unchanged screen), between
// key frames, side by side in one run.
void stillFigures(VideoCodec codec, const fs::path& dir) {
    Library library(dir / "still");
    bench::DesktopWorkload workload(kWidth, kHeight);
    PixelBuffer shown(kWidth, kHeight), grabbed(kWidth, kHeight);
    workload.render(shown);
    auto writer = library.encoder(codec);
    VideoEncoder& encoder = *writer;
    const Date start = *encoder.currentChunkStartTime();
    int n = 0;
    auto append = [&](const PixelBuffer& b) {
        const double c0 = cpuSeconds();
        encoder.appendFrame(b, start + std::chrono::milliseconds(static_cast<int64_t>(n++ * kInterval * 1000)));
        return cpuSeconds() - c0;
    };
    append(shown);  // the key frame
    const int repeats = 40;  // well inside one key-frame interval
    double same = 0, equal = 0;
    for (int i = 0; i < repeats; ++i) same += append(shown);
    for (int i = 0; i < repeats; ++i) {
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(grabbed.mutableRow(y), shown.row(y), static_cast<size_t>(kWidth) * 4);
        equal += append(grabbed);
    }
    encoder.stopEncoding();
    std::printf("%s still screen: CPU per repeated picture %.2f ms as the same picture, %.2f ms as a new picture with "
                "the same pixels (%.2f%% and %.2f%% of a core at one every %.0f s)\n",
                std::string(toString(codec)).c_str(), same * 1000 / repeats, equal * 1000 / repeats,
                same / repeats / kInterval * 100, equal / repeats / kInterval * 100, kInterval);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc == 3 && std::string(argv[1]) == "--peak-memory") {
        auto c = videoCodecFromString(argv[2]);
        if (!c) return 2;
        std::printf("%ld\n", measurePeakMemory(*c, 60));
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) options.frames = std::max(1, std::atoi(argv[++i]));
        else if (a == "--samples" && i + 1 < argc) options.samples = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-reference") options.reference = false;
        else if (a == "--keep") options.keep = true;
        else if (a == "--no-legibility") options.legibility = false;
        else if (a == "--still") options.stillOnly = true;
        else if (a == "--codec" && i + 1 < argc) {
            auto c = videoCodecFromString(argv[++i]);
            if (!c) {
                std::fprintf(stderr, "unknown codec %s\n", argv[i]);
                return 2;
            }
            options.codecs = {*c};
        } else {
            std::fprintf(stderr, "usage: video_bench [--frames N] [--codec hevc|h264] [--no-reference] [--samples N] [--keep] [--no-legibility] [--still]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/kavio-video-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;

    if (options.stillOnly) {
        for (VideoCodec codec : options.codecs) stillFigures(codec, dir / std::string(toString(codec)).c_str());
        fs::remove_all(dir);
        return 0;
    }
    const double hours = options.frames * kInterval / 3600.0;
    {
        std::ifstream load("/proc/loadavg");
        std::string avg;
        load >> avg;
        std::printf("Load average at start: %s (latencies are wall-clock; %u cores)\n", avg.c_str(),
                    std::thread::hardware_concurrency());
    }
    std::printf("Workload: %d pictures of %dx%d, one every %.0f s (%.1f min), 30%% changing\n\n", options.frames,
                kWidth, kHeight, kInterval, hours * 60);
    std::map<VideoCodec, EncodeFigures> results;
    for (VideoCodec codec : options.codecs) {
        fs::path sub = dir / std::string(toString(codec)).c_str();
        fs::create_directories(sub);
        auto f = runCodec(codec, options, sub);
        f.peakKilobytes = peakMemoryInChild(codec);
        results[codec] = f;
        const double mbPerHour = static_cast<double>(f.totalBytes) / 1e6 / hours;
        std::printf("%s (VideoEncoder)\n", std::string(toString(codec)).c_str());
        std::printf("  CPU per appended picture   %.1f ms (changed %.1f ms, repeated %.1f ms)\n", f.cpuMsPerFrame,
                    f.cpuMsChanged, f.cpuMsRepeated);
        std::printf("  bytes per changed picture  %.1f KB (%d pictures)\n", f.bytesPerChanged / 1024, f.changed);
        std::printf("  bytes per repeated picture %.2f KB (%d pictures)\n", f.bytesPerRepeated / 1024, f.repeated);
        const char* names[] = {"repeated", "typing", "scrolling", "switching windows"};
        std::printf("  by change:");
        for (const auto& [kind, v] : f.byChange)
            std::printf(" %s %.1f KB x %d (%.0f%% of bytes);", names[static_cast<int>(kind)],
                        static_cast<double>(v.first) / 1024 / v.second, v.second,
                        100.0 * static_cast<double>(v.first) / static_cast<double>(f.totalBytes));
        std::printf("\n");
        std::printf("  total %.2f MB = %.1f MB per hour = %.0f MB per 8-hour day\n", f.totalBytes / 1e6, mbPerHour,
                    mbPerHour * 8);
        std::printf("  fidelity (PSNR of stored pictures) mean %.1f dB, min %.1f dB\n", f.psnrMean, f.psnrMin);
        std::printf("  peak memory of one encoder %.1f MB (resident, 60 pictures, fresh process)\n",
                    f.peakKilobytes / 1024.0);
        std::printf("  from a 300 s segment, median of 30 random pictures:\n");
        std::printf("    thumbnail        %.1f ms cold (CPU %.1f ms), %.3f ms cached\n", f.thumbColdMs,
                    f.thumbColdCpuMs, f.thumbCachedMs);
        std::printf("    full resolution  %.1f ms cold (CPU %.1f ms), %.3f ms cached\n", f.fullColdMs,
                    f.fullColdCpuMs, f.fullCachedMs);
        std::printf("    thumbnails of every third picture in time order: median %.1f ms\n", f.thumbInOrderMs);
        std::printf("    prefetch of 50 random pictures of the segment: %.1f ms per picture\n",
                    f.prefetchPerPictureMs);
        std::printf("    memory held by the open readers (one preview, one full): %.1f MB\n\n",
                    f.openReadersKilobytes / 1024.0);
    }
    if (options.reference) {
        auto ref = runReference(options, dir);
        std::printf("ffmpeg -c:v libx264 -preset veryfast -crf 23 -bf 0 -g 150 (same pictures, same run)\n");
        std::printf("  total %.2f MB, CPU per picture %.1f ms\n", ref.bytes / 1e6, ref.cpuMsPerFrame);
        for (const auto& [codec, f] : results)
            if (ref.bytes > 0)
                std::printf("  byte ratio %s / reference = %.2f\n", std::string(toString(codec)).c_str(),
                            static_cast<double>(f.totalBytes) / static_cast<double>(ref.bytes));
    }
    if (options.legibility) {
        std::printf("\nText legibility (UI screens with real text, light and dark, each then scrolled):\n");
        try {
            const fs::path fixtures = dir / "fixtures";
            fs::create_directories(fixtures);
            const auto sources = legibilitySources(fixtures);
            for (VideoCodec codec : options.codecs) {
                const fs::path sub = dir / ("legibility-" + std::string(toString(codec)));
                fs::create_directories(sub);
                const auto f = measureLegibility(codec, sources, sub);
                std::printf("  %s: %.1f%% of the %d words recognised on the %d source pictures are recognised on "
                            "the decoded ones\n",
                            std::string(toString(codec)).c_str(), f.ratio(), f.sourceWords, f.pictures);
            }
        } catch (const std::exception& e) {
            std::printf("  not measured: %s\n", e.what());
        }
    }
    if (options.keep) {
        std::printf("Segments kept in %s\n", dir.c_str());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
