// Repeated pictures written without the encoder: the segment must stay a
// valid H.264 stream that FFmpeg's own parser and decoder read as the
// pictures that were appended, whatever the encoder's entropy coding and
// weighting, across key frames and frame-number wraps; a stream the writer
// cannot follow keeps coding repeats through the encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "VideoTestSupport.h"
#include "platform/ffmpeg/MovieReader.h"
#include "platform/ffmpeg/MovieWriter.h"

namespace kavio::test {
namespace {

using ffmpeg::MovieReader;
using ffmpeg::MovieSettings;
using ffmpeg::MovieWriter;

// frame_num of every slice and whether it starts a key picture, as FFmpeg's
// header parser (the trace_headers filter) reads them.
struct SliceHeader {
    int nalType;
    int frameNum;
};
struct StreamHeaders {
    int log2MaxFrameNum = -1;
    std::vector<SliceHeader> slices;
};

StreamHeaders traceHeaders(const fs::path& file) {
    auto r = runCommand("ffmpeg -hide_banner -v info -i " + shellQuoted(file.string()) +
                        " -c:v copy -bsf:v trace_headers -f null -");
    EXPECT_EQ(r.status, 0) << r.err;
    StreamHeaders h;
    std::istringstream in(r.err);
    std::string line;
    const std::regex field(R"(\]\s+\d+\s+(\w+)\s+[01]+ = (-?\d+))");
    int nalType = -1;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, field)) continue;
        const std::string name = m[1];
        const int value = std::stoi(m[2]);
        if (name == "nal_unit_type") nalType = value;
        else if (name == "log2_max_frame_num_minus4") h.log2MaxFrameNum = value + 4;
        else if (name == "frame_num") h.slices.push_back({nalType, value});
    }
    return h;
}

// One decoded picture per line, as MD5s of FFmpeg's decoder output, with
// every error check the decoder has turned on.
std::vector<std::string> decodedDigests(const fs::path& file) {
    auto r = runCommand("ffmpeg -hide_banner -v error -err_detect +crccheck+bitstream+buffer+explode -i " +
                        shellQuoted(file.string()) + " -map 0:v -f framemd5 -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the decoder complained";
    std::vector<std::string> digests;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        digests.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return digests;
}

struct Step {
    enum Kind { change, repeat } kind;
    int count = 1;
};

struct Case {
    const char* name;
    std::string params;    // x264 settings on top of the writer's
    int width, height;
    bool repeatsWritten;   // false: the stream is one the writer cannot follow
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RepeatedPictureTest : public VideoTest, public ::testing::WithParamInterface<Case> {};

// Changes and runs of repeats (the same picture object again) across key
// frames every 8 pictures and over several frame-number wraps (16).
TEST_P(RepeatedPictureTest, RepeatsReadBackAsThePictureBeforeThemInAValidStream) {
    const Case& c = GetParam();
    MovieSettings settings;
    settings.codec = ffmpeg::Codec::h264;
    settings.width = c.width;
    settings.height = c.height;
    settings.keyFrameInterval = 8;
    settings.params = c.params.empty() ? "" : "qcomp=1.0:me=umh:merange=64:scenecut=15:ref=1:" + c.params;
    const fs::path file = dir / "segment.mov";
    MovieWriter writer(file, settings);
    writer.start();

    SyntheticScreen screen(c.width, c.height, 11);
    std::vector<Image> shown;    // the picture of every frame
    std::vector<bool> repeated;  // whether it was the picture before again
    auto buffer = std::make_unique<PixelBuffer>(c.width, c.height);
    int64_t ticks = 0;
    auto append = [&](bool again) {
        writer.append(*buffer, ticks += 1200);
        shown.push_back(screen.image());
        repeated.push_back(again);
    };
    const std::vector<Step> steps = {{Step::change}, {Step::repeat, 5}, {Step::change}, {Step::repeat, 3},
                                     {Step::change}, {Step::repeat, 20}, {Step::change}, {Step::change},
                                     {Step::repeat, 1}, {Step::change}, {Step::repeat, 40}, {Step::change}};
    int repeats = 0, pictures = 0;
    for (const Step& s : steps) {
        for (int i = 0; i < s.count; ++i) {
            if (s.kind == Step::change) {
                if (pictures++ % 3 == 2) screen.scrollLines(3);
                else screen.typeCharacters(12);
                buffer = std::make_unique<PixelBuffer>(c.width, c.height);
                screen.render(*buffer);
            } else {
                ++repeats;
            }
            append(s.kind == Step::repeat);
        }
    }
    writer.finish();
    writer.close();

    const int frames = static_cast<int>(shown.size());
    if (c.repeatsWritten) {
        // All but those that fell where a key frame was due.
        EXPECT_GT(writer.repeatsWritten(), repeats * 3 / 4);
        EXPECT_LE(writer.repeatsWritten(), repeats);
    } else {
        EXPECT_EQ(writer.repeatsWritten(), 0);
    }

    // Frame numbers as the standard wants them: 0 at a key picture, one on
    // from the last picture otherwise (every picture is a reference).
    const auto headers = traceHeaders(file);
    ASSERT_EQ(static_cast<int>(headers.slices.size()), frames);
    ASSERT_GT(headers.log2MaxFrameNum, 0);
    const int maxFrameNum = 1 << headers.log2MaxFrameNum;
    int sinceKey = 0, longestGop = 0;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& s = headers.slices[static_cast<size_t>(i)];
        if (s.nalType == 5) {
            EXPECT_EQ(s.frameNum, 0);
            sinceKey = 0;
        } else {
            ASSERT_GT(i, 0);
            EXPECT_EQ(s.frameNum, (headers.slices[static_cast<size_t>(i) - 1].frameNum + 1) % maxFrameNum);
            longestGop = std::max(longestGop, ++sinceKey);
        }
    }
    EXPECT_LT(longestGop, settings.keyFrameInterval) << "a key frame at least every " << settings.keyFrameInterval;

    // The decoder, with all its checks, gives every frame; a repeat is
    // exactly the picture before it (but where a key frame codes it anew),
    // and each picture is the one appended.
    const auto digests = decodedDigests(file);
    ASSERT_EQ(static_cast<int>(digests.size()), frames);
    for (int i = 1; i < frames; ++i)
        if (repeated[static_cast<size_t>(i)] && headers.slices[static_cast<size_t>(i)].nalType != 5)
            EXPECT_EQ(digests[static_cast<size_t>(i)], digests[static_cast<size_t>(i) - 1]) << "frame " << i;
    MovieReader reader(file);
    const auto times = reader.frameTimes();
    ASSERT_EQ(static_cast<int>(times.size()), frames);
    for (int i = 0; i < frames; ++i) {
        MovieReader::Request r;
        r.ticks = times[static_cast<size_t>(i)];
        r.cropWidth = c.width;
        r.cropHeight = c.height;
        const Image image = reader.imageAt(r);
        EXPECT_GE(psnr(image, shown[static_cast<size_t>(i)]), 35.0) << "frame " << i;
        if (i > 0 && !repeated[static_cast<size_t>(i)])
            EXPECT_GT(psnr(image, shown[static_cast<size_t>(i)]), psnr(image, shown[static_cast<size_t>(i) - 1])) << "frame " << i << " shows the one before";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RepeatedPictureTest,
    ::testing::Values(Case{"TheWritersOwn", "", 320, 240, true},
                      Case{"OddSizePadded", "", 333, 201, true},
                      Case{"Cavlc", "cabac=0", 320, 240, true},
                      Case{"SmartWeights", "weightp=2", 320, 240, true},
                      Case{"ConstantQuantizer", "qp=12", 320, 240, true},
                      Case{"TwoReferencePictures", "ref=2", 320, 240, false},
                      Case{"Interlaced", "tff=1", 320, 240, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavio::test
