#pragma once
// H.264 pictures that show the previous picture again, written without the
// encoder. A still screen hands the writer the same picture every cycle, and
// x264 spends over ten milliseconds of a core per 1080p picture deciding,
// block by block, that nothing changed. A picture whose every block is
// skipped says just that in a few dozen bytes and costs microseconds.
//
// A repeat is a reference picture like the encoder's own (a skipped block
// copies the reference exactly, with no residual and no filtering), so it
// stands in for that picture as the next one's reference. The encoder does
// not know about it: its later pictures' frame numbers are moved on by the
// repeats written since its last key frame, the one field that changes.
//
// Followed only where that is all it takes: one reference picture,
// progressive frames, picture order from frame numbers (type 2), one slice
// group. The writer sets its encoder up so; any other stream keeps going
// through the encoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavio::ffmpeg {

class H264Repeats {
public:
    // From the encoder's parameter sets (Annex B or avcC).
    H264Repeats(const uint8_t* extradata, size_t size);

    // Why repeats cannot go into this stream; empty when they can.
    const std::string& unusable() const { return unusable_; }
    bool usable() const { return unusable_.empty(); }

    // Whether a repeat can be written now: usable, and the encoder's first
    // picture has been followed.
    bool canRepeat() const { return usable() && seenPicture_; }
    // The coded picture (Annex B) that shows the previous one again.
    // Throws std::logic_error unless canRepeat().
    std::vector<uint8_t> repeat();

    // Takes note of an access unit of the encoder (Annex B) and gives it
    // back with its frame numbers moved on past the repeats, or nothing
    // when it stays as it is. A unit it cannot read makes it unusable: the
    // writer then asks the encoder for a key frame, which starts afresh.
    std::optional<std::vector<uint8_t>> follow(const uint8_t* data, size_t size);

    struct Parameters {
        int log2MaxFrameNum = 0;
        int pocType = 0;
        int maxRefFrames = 0;
        bool frameMbsOnly = false;
        bool separateColourPlane = false;
        int chromaArrayType = 1;
        int mbs = 0;  // macroblocks in a picture
        int ppsId = 0;
        bool cabac = false;
        bool weightedPred = false;
        int picInitQp = 26;
        bool deblockingControl = false;
        bool redundantPicCnt = false;
    };
    const Parameters& parameters() const { return p_; }

private:
    Parameters p_;
    std::string unusable_;
    bool seenPicture_ = false;
    uint32_t lastRefFrameNum_ = 0;  // as written
    uint32_t offset_ = 0;           // repeats since the key frame, modulo MaxFrameNum
    int refIdc_ = 2;
};

}  // namespace kavio::ffmpeg
