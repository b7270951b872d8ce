// Repeated pictures written without the encoder: the segment must stay a
// valid H.264 stream that FFmpeg's own parser and decoder read as the
// pictures that were appended, whatever the encoder's entropy coding and
// weighting, across key frames and frame-number wraps; a stream the writer
// cannot follow keeps coding repeats through the encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <sstream>

extern "C" {
#include <libavutil/opt.h>
}

#include "VideoTestSupport.h"
#include "drivers/ffmpeg/H264Repeats.h"
#include "drivers/ffmpeg/MovieReader.h"
#include "drivers/ffmpeg/MovieWriter.h"

namespace kavio::test {
namespace {

using ffmpeg::H264Repeats;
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
    for (int i = 1; i < frames; ++i) {
        if (repeated[static_cast<size_t>(i)] && headers.slices[static_cast<size_t>(i)].nalType != 5) {
            EXPECT_EQ(digests[static_cast<size_t>(i)], digests[static_cast<size_t>(i) - 1]) << "frame " << i;
        }
    }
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
        if (i > 0 && !repeated[static_cast<size_t>(i)]) {
            EXPECT_GT(psnr(image, shown[static_cast<size_t>(i)]), psnr(image, shown[static_cast<size_t>(i) - 1]))
                << "frame " << i << " shows the one before";
        }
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


// x264 as the writer opens it, on a small picture: its parameter sets
// (Annex B) and the access units of a few pictures.
struct Encoded {
    std::vector<uint8_t> parameterSets;
    std::vector<std::vector<uint8_t>> units;
};

Encoded encodeWithX264(int width, int height, int pictures) {
    Encoded out;
    ffmpeg::initialize();  // its log lines go where the library's go
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return out;
    ffmpeg::CodecContextPtr c(avcodec_alloc_context3(codec));
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 600};
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x264-params", "ref=1", 0);
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return out;
    out.parameterSets.assign(c->extradata, c->extradata + c->extradata_size);
    auto frame = ffmpeg::makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame.get(), 0);
    auto packet = ffmpeg::makePacket();
    for (int i = 0; i < pictures; ++i) {
        av_frame_make_writable(frame.get());
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? height / 2 : height); ++y)
                for (int x = 0; x < (p ? width / 2 : width); ++x)
                    frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>((x * 7 + y * 3 + i * 40 + p * 50) & 0xff);
        frame->pts = i * 1200;
        avcodec_send_frame(c.get(), frame.get());
        while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
            out.units.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    }
    return out;
}

// The parameter sets as avcC (an MP4 sample entry's form) instead of Annex B.
std::vector<uint8_t> asAvcC(const std::vector<uint8_t>& annexB) {
    // Each set runs from after its start code to the next start code.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < annexB.size(); ++i)
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> sps, pps;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexB.size();
        while (end > starts[k] && annexB[end - 1] == 0) --end;  // a four-byte start code's leading zero
        std::vector<uint8_t> nal(annexB.begin() + static_cast<long>(starts[k]), annexB.begin() + static_cast<long>(end));
        if ((nal[0] & 0x1f) == 7) sps.push_back(nal);
        if ((nal[0] & 0x1f) == 8) pps.push_back(nal);
    }
    std::vector<uint8_t> out{1, sps.at(0)[1], sps.at(0)[2], sps.at(0)[3], 0xff, static_cast<uint8_t>(0xe0 | sps.size())};
    auto append = [&](const std::vector<std::vector<uint8_t>>& sets) {
        for (const auto& set : sets) {
            out.push_back(static_cast<uint8_t>(set.size() >> 8));
            out.push_back(static_cast<uint8_t>(set.size()));
            out.insert(out.end(), set.begin(), set.end());
        }
    };
    append(sps);
    out.push_back(static_cast<uint8_t>(pps.size()));
    append(pps);
    return out;
}

TEST(H264RepeatsTest, ReadsTheEncodersParameterSetsInEitherForm) {
    const auto encoded = encodeWithX264(320, 240, 1);
    ASSERT_FALSE(encoded.parameterSets.empty()) << "no libx264";
    H264Repeats annexB(encoded.parameterSets.data(), encoded.parameterSets.size());
    const auto avcc = asAvcC(encoded.parameterSets);
    H264Repeats fromAvcC(avcc.data(), avcc.size());
    for (const H264Repeats* r : {&annexB, &fromAvcC}) {
        EXPECT_TRUE(r->usable()) << r->unusable();
        EXPECT_EQ(r->parameters().mbs, 20 * 15);
        EXPECT_EQ(r->parameters().pocType, 2);
        EXPECT_EQ(r->parameters().maxRefFrames, 1);
        EXPECT_TRUE(r->parameters().cabac);
        EXPECT_FALSE(r->canRepeat()) << "nothing to repeat before the encoder's first picture";
    }
    EXPECT_EQ(annexB.parameters().log2MaxFrameNum, fromAvcC.parameters().log2MaxFrameNum);
}

// Damaged parameter sets or pictures end in "cannot", never in a crash or
// in repeats written into a stream that was not understood.
TEST(H264RepeatsTest, WhatItCannotReadStopsRepeatsAndNothingElse) {
    const auto encoded = encodeWithX264(320, 240, 3);
    ASSERT_GE(encoded.units.size(), 3u) << "no libx264";
    const auto& sets = encoded.parameterSets;
    size_t ppsStart = 0;
    for (size_t i = 0; i + 3 < sets.size(); ++i)
        if (sets[i] == 0 && sets[i + 1] == 0 && sets[i + 2] == 1 && (sets[i + 3] & 0x1f) == 8) ppsStart = i + 3;
    ASSERT_GT(ppsStart, 0u);
    for (size_t n = 0; n < sets.size(); ++n) {
        H264Repeats cut(sets.data(), n);
        if (n <= ppsStart + 1) {
            EXPECT_FALSE(cut.usable()) << n << " bytes";
        }
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
        auto damaged = sets;
        damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        H264Repeats r(damaged.data(), damaged.size());
        if (!r.usable()) {
            EXPECT_FALSE(r.unusable().empty());
            continue;
        }
        // What it read is used: the encoder's first picture, then a repeat.
        r.follow(encoded.units[0].data(), encoded.units[0].size());
        if (r.canRepeat()) {
            EXPECT_FALSE(r.repeat().empty());
        }
    }

    H264Repeats repeats(sets.data(), sets.size());
    ASSERT_TRUE(repeats.usable()) << repeats.unusable();
    EXPECT_FALSE(repeats.follow(encoded.units[0].data(), encoded.units[0].size())) << "a key picture stays as it is";
    ASSERT_TRUE(repeats.canRepeat());
    const auto repeat = repeats.repeat();
    EXPECT_LT(repeat.size(), 64u) << "300 skipped blocks";
    const auto moved = repeats.follow(encoded.units[1].data(), encoded.units[1].size());
    ASSERT_TRUE(moved) << "the encoder's next picture comes after the repeat";
    EXPECT_TRUE(repeats.canRepeat());

    const std::vector<uint8_t> cutSlice{0, 0, 0, 1, 0x41, 0x9a};  // a P slice that ends in its header
    EXPECT_FALSE(repeats.follow(cutSlice.data(), cutSlice.size()));
    EXPECT_FALSE(repeats.usable());
    EXPECT_THAT(repeats.unusable(), ::testing::HasSubstr("cannot follow"));
    EXPECT_FALSE(repeats.canRepeat());
    EXPECT_FALSE(repeats.follow(encoded.units[2].data(), encoded.units[2].size())) << "left as the encoder made it";
}

}  // namespace
}  // namespace kavio::test
