/*
 * Makes H.264 pictures that repeat the previous one, and keeps the encoder's own pictures numbered
 * around them. The constructor reads the sequence and picture parameter sets from avcC or Annex B
 * extradata, keeps the fields a slice header needs, and records in unusable_ why a stream cannot
 * be handled. follow() reads each encoded Annex B packet and tracks the last reference frame_num.
 * When repeats have been inserted since the last IDR picture, it returns a copy whose non-IDR
 * slices carry frame_num shifted by offset_. repeat() writes a P slice that skips every
 * macroblock, numbered one past the last reference.
 */
#include "drivers/ffmpeg/H264Repeats.h"

#include <algorithm>
#include <stdexcept>

namespace kavio::ffmpeg {

namespace {

// Thrown by every parsing step below; the constructor and follow() turn it into unusable_ text
// instead of letting it escape.
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Exp-Golomb and fixed-width fields of a raw byte sequence payload.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Bits are read most significant first, and reading past the last byte throws Unreadable,
    // which bounds every parse of damaged input.
    uint32_t bit() {
        if (pos_ >= size_ * 8) throw Unreadable("it ends early");
        uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    // Counts the leading zeros, then reads as many bits after the one: 00101 has two zeros and
    // suffix 01, so the value is 2^2 - 1 + 1 = 4. More than 31 zeros throws, which keeps the shift
    // and the read within 32 bits.
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0)
            if (++zeros > 31) throw Unreadable("bad Exp-Golomb code");
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
    }
    // Maps code numbers 1, 2, 3, 4 to 1, -1, 2, -2: odd ones are positive.
    int32_t se() {
        uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    size_t position() const { return pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    // Bits gather in cur_ and only whole bytes reach out_, so take() leaves out an unfinished
    // byte; callers align first.
    void bit(uint32_t b) {
        cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
        if (++n_ == 8) {
            out_.push_back(cur_);
            cur_ = 0;
            n_ = 0;
        }
    }
    void u(uint32_t v, int n) {
        while (n-- > 0) bit(v >> n);
    }
    // Writes len zeros and then v + 1 in len + 1 bits, len being the position of its top bit. For
    // v 4, x is 5 = 101 and len is 2, giving 00101, the reverse of BitReader::ue.
    void ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(0, len);
        for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>(x >> i));
    }
    // Positive v becomes 2v - 1 and the rest -2v: 2 gives 3 and -2 gives 4.
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
    bool aligned() const { return n_ == 0; }
    // rbsp_trailing_bits / alignment: a one, then zeros to the byte.
    void trailing() {
        bit(1);
        while (!aligned()) bit(0);
    }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
    uint8_t cur_ = 0;
    int n_ = 0;
};

// The arithmetic coder of the standard (its encoding engine, 9.3.4), for
// decisions in one context and the end-of-slice flag.
class CabacWriter {
public:
    explicit CabacWriter(BitWriter& out) : out_(out) {}
    // The LPS range comes from the state and bits 7 and 6 of the range. On an MPS the state climbs
    // to at most 62; on an LPS it falls by the table, and the MPS value flips at state 0.
    void decision(uint8_t& state, uint8_t& mps, uint32_t bin) {
        const uint32_t lps = kRangeLps[state][(range_ >> 6) & 3];
        range_ -= lps;
        if (bin != mps) {
            low_ += range_;
            range_ = lps;
            if (state == 0) mps = static_cast<uint8_t>(1 - mps);
            state = kTransLps[state];
        } else {
            state = static_cast<uint8_t>(std::min(state + 1, 62));
        }
        renormalize();
    }
    // Codes end_of_slice_flag. A 0 only narrows the range by 2. A 1 flushes low_, writing bit 9
    // through put and then bits 8 and 7, the latter forced to one.
    void terminate(bool last) {
        range_ -= 2;
        if (!last) {
            renormalize();
            return;
        }
        low_ += range_;
        range_ = 2;
        renormalize();
        put((low_ >> 9) & 1);
        // Its last bit is the slice's stop bit.
        out_.u(((low_ >> 7) & 3) | 1, 2);
    }

private:
    // Keeps range_ at 256 or more by doubling. When low_ sits in the middle band the next bit is
    // not yet known, so it is counted in outstanding_ and written, inverted, after the next known
    // bit.
    void renormalize() {
        while (range_ < 256) {
            if (low_ < 256) {
                put(0);
            } else if (low_ >= 512) {
                low_ -= 512;
                put(1);
            } else {
                low_ -= 256;
                ++outstanding_;
            }
            range_ <<= 1;
            low_ <<= 1;
        }
    }
    void put(uint32_t b) {
        if (first_) first_ = false;
        else out_.bit(b);
        for (; outstanding_ > 0; --outstanding_) out_.bit(1 - b);
    }

    // rangeTabLPS and transIdxLPS (tables 9-44 and 9-45).
    static constexpr uint8_t kRangeLps[64][4] = {
        {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
        {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
        {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
        {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
        {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
        {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
        {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
        {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
        {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
        {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
        {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
        {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
        {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};
    static constexpr uint8_t kTransLps[64] = {
        0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
        18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
        31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

    BitWriter& out_;
    uint32_t low_ = 0, range_ = 510;
    int outstanding_ = 0;
    bool first_ = true;
};

struct Nal {
    size_t start, size;  // payload after the start code, trailing zeros excluded
};

// Each NAL runs from just after a 00 00 01 start code to the next one. Trailing zeros are cut,
// which also removes the leading zero of a four-byte start code. Bytes before the first start code
// are ignored, and empty units are dropped.
std::vector<Nal> splitAnnexB(const uint8_t* d, size_t n) {
    std::vector<Nal> nals;
    size_t i = 0, begin = SIZE_MAX;
    auto close = [&](size_t end) {
        if (begin == SIZE_MAX) return;
        while (end > begin && d[end - 1] == 0) --end;
        if (end > begin) nals.push_back({begin, end - begin});
    };
    while (i + 2 < n) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            close(i);
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    close(n);
    return nals;
}

// The parameter sets of avcC: lengths instead of start codes.
std::vector<std::vector<uint8_t>> avcCParameterSets(const uint8_t* d, size_t n) {
    // Skips the five header bytes. The low five bits of byte 5 count the sequence sets, each a
    // two-byte big-endian length and its bytes; then one full byte counts the picture sets, which
    // may be absent.
    std::vector<std::vector<uint8_t>> out;
    if (n < 6) throw Unreadable("avcC too short");
    size_t pos = 5;
    int count = d[pos++] & 0x1f;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            if (pos + 2 > n) throw Unreadable("avcC ends early");
            size_t len = (size_t{d[pos]} << 8) | d[pos + 1];
            pos += 2;
            if (pos + len > n) throw Unreadable("avcC ends early");
            out.emplace_back(d + pos, d + pos + len);
            pos += len;
        }
        if (pass == 0) {
            if (pos >= n) break;
            count = d[pos++];
        }
    }
    return out;
}

// Emulation prevention bytes out, for `limit` payload bytes at most.
std::vector<uint8_t> unescape(const uint8_t* d, size_t n, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> out;
    out.reserve(std::min(n, limit));
    int zeros = 0;
    for (size_t i = 0; i < n && out.size() < limit; ++i) {
        // In 00 00 03 the 03 is dropped and the zero count reset, so 00 00 03 01 becomes 00 00 01.
        if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = d[i] == 0 ? zeros + 1 : 0;
        out.push_back(d[i]);
    }
    return out;
}

void appendEscaped(std::vector<uint8_t>& out, const std::vector<uint8_t>& rbsp) {
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Inserts 03 before any byte up to 3 that follows two zeros, so the payload holds no start
        // code. A final zero gets a 03 after it, so it cannot join the zeros of whatever follows.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}

bool isHighProfile(uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
        case 134: case 135:
            return true;
        default:
            return false;
    }
}

void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

struct SliceStart {
    uint32_t nalType, refIdc, frameNum;
    size_t frameNumBit;  // position of frame_num in the payload without its header byte
};

SliceStart readSliceStart(const uint8_t* nal, size_t size, const H264Repeats::Parameters& p) {
    SliceStart s{};
    s.nalType = nal[0] & 0x1f;
    s.refIdc = (nal[0] >> 5) & 3;
    // The fields up to frame_num take a few bytes at most.
    auto head = unescape(nal + 1, size - 1, 16);
    BitReader r(head.data(), head.size());
    r.ue();  // first_mb_in_slice
    r.ue();  // slice_type
    if (r.ue() != static_cast<uint32_t>(p.ppsId)) throw Unreadable("slice of another picture parameter set");
    if (p.separateColourPlane) r.u(2);
    // frameNumBit counts bits of this unescaped prefix, which matches the start of the full
    // unescaped payload that follow() rewrites.
    s.frameNumBit = r.position();
    s.frameNum = r.u(p.log2MaxFrameNum);
    return s;
}

}  // namespace

H264Repeats::H264Repeats(const uint8_t* extradata, size_t size) {
    try {
        // With no extradata or fewer than four bytes, the stream is marked unusable rather than
        // the constructor throwing.
        if (!extradata || size < 4) throw Unreadable("no parameter sets");
        std::vector<std::vector<uint8_t>> sets;
        // A first byte of 1 is taken as avcC's version; anything else is split as Annex B.
        if (extradata[0] == 1) {
            sets = avcCParameterSets(extradata, size);
        } else {
            for (const Nal& n : splitAnnexB(extradata, size))
                sets.emplace_back(extradata + n.start, extradata + n.start + n.size);
        }
        bool sps = false, pps = false;
        for (const auto& set : sets) {
            if (set.empty()) continue;
            const uint32_t type = set[0] & 0x1f;
            auto rbsp = unescape(set.data() + 1, set.size() - 1);
            BitReader r(rbsp.data(), rbsp.size());
            if (type == 7) {
                if (sps) throw Unreadable("more than one sequence parameter set");
                sps = true;
                const uint32_t profile = r.u(8);
                r.u(16);  // constraint flags, level
                r.ue();   // seq_parameter_set_id
                int chromaFormat = 1;
                // Only these profiles carry chroma_format_idc and the fields after it; for the
                // rest, the format stays 1.
                if (isHighProfile(profile)) {
                    chromaFormat = static_cast<int>(r.ue());
                    if (chromaFormat > 3) throw Unreadable("bad chroma format");
                    if (chromaFormat == 3) p_.separateColourPlane = r.bit();
                    r.ue();  // bit depths
                    r.ue();
                    r.bit();  // qpprime_y_zero_transform_bypass_flag
                    if (r.bit())
                        for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
                            if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
                }
                // Separate colour planes count as chroma array type 0, which later leaves the
                // chroma weights out of the repeat's header.
                p_.chromaArrayType = p_.separateColourPlane ? 0 : chromaFormat;
                // The standard's ranges: a damaged set must not size a shift
                // or a loop.
                const uint32_t log2MaxFrameNumMinus4 = r.ue();
                if (log2MaxFrameNumMinus4 > 12) throw Unreadable("bad frame number size");
                p_.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
                const uint32_t pocType = r.ue();
                if (pocType > 2) throw Unreadable("bad picture order type");
                p_.pocType = static_cast<int>(pocType);
                // Type 0's field is read only to keep parsing; type 2 is the only type accepted
                // after the loop.
                if (p_.pocType == 0) r.ue();
                else if (p_.pocType == 1) throw Unreadable("picture order type 1");
                p_.maxRefFrames = static_cast<int>(r.ue());
                r.bit();  // gaps_in_frame_num_value_allowed_flag
                const uint32_t widthMbs = r.ue() + 1, heightUnits = r.ue() + 1;
                if (widthMbs > 1024 || heightUnits > 1024) throw Unreadable("bad picture size");
                p_.frameMbsOnly = r.bit();
                // Macroblocks per frame: 1920x1080 gives 120 x 68 = 8160, and field-coded
                // sequences count map units twice.
                p_.mbs = static_cast<int>(widthMbs * heightUnits * (p_.frameMbsOnly ? 1 : 2));
            } else if (type == 8) {
                if (pps) throw Unreadable("more than one picture parameter set");
                pps = true;
                p_.ppsId = static_cast<int>(r.ue());
                r.ue();  // seq_parameter_set_id
                p_.cabac = r.bit();
                r.bit();  // bottom_field_pic_order_in_frame_present_flag
                if (r.ue() != 0) throw Unreadable("slice groups");
                r.ue();  // num_ref_idx_l0/l1_default_active_minus1
                r.ue();
                p_.weightedPred = r.bit();
                r.u(2);  // weighted_bipred_idc
                p_.picInitQp = 26 + r.se();
                r.se();  // pic_init_qs_minus26, chroma_qp_index_offset
                r.se();
                p_.deblockingControl = r.bit();
                r.bit();  // constrained_intra_pred_flag
                p_.redundantPicCnt = r.bit();
            }
        }
        if (!sps || !pps) throw Unreadable("no sequence or picture parameter set");
        // The repeat's header carries no picture order fields and one reference, and follow()
        // shifts frame_num alone. So streams with another order type, more reference frames,
        // interlace or no size are refused.
        if (p_.pocType != 2) unusable_ = "picture order is not that of the frame numbers";
        else if (p_.maxRefFrames != 1) unusable_ = "more than one reference picture";
        else if (!p_.frameMbsOnly) unusable_ = "interlaced pictures";
        else if (p_.mbs <= 0) unusable_ = "no picture size";
    } catch (const Unreadable& e) {
        unusable_ = e.what();
    }
}

std::vector<uint8_t> H264Repeats::repeat() {
    if (!canRepeat()) throw std::logic_error("no picture to repeat");
    // frame_num wraps at 2^log2MaxFrameNum: with 4 bits, a last reference of 15 makes this repeat
    // 0.
    const uint32_t maxFrameNum = uint32_t{1} << p_.log2MaxFrameNum;
    const uint32_t frameNum = (lastRefFrameNum_ + 1) % maxFrameNum;

    BitWriter w;
    w.ue(0);  // first_mb_in_slice
    w.ue(5);  // P, as every slice of the picture
    w.ue(static_cast<uint32_t>(p_.ppsId));
    if (p_.separateColourPlane) w.u(0, 2);
    w.u(frameNum, p_.log2MaxFrameNum);
    // redundant_pic_cnt is 0. No idr_pic_id or picture order fields are written, because the NAL
    // type is 1 and the order type is 2.
    if (p_.redundantPicCnt) w.ue(0);
    w.bit(1);  // num_ref_idx_active_override_flag: one reference
    w.ue(0);
    w.bit(0);  // ref_pic_list_modification_flag_l0
    if (p_.weightedPred) {
        // Explicit weights left at their defaults: the picture as it is.
        w.ue(0);
        if (p_.chromaArrayType != 0) w.ue(0);
        w.bit(0);
        if (p_.chromaArrayType != 0) w.bit(0);
    }
    w.bit(0);  // adaptive_ref_pic_marking_mode_flag: the sliding window
    // Quantizer 26 for the slice: in CABAC it sets where the skip flag's
    // probability starts (certain enough to make a skip the likely symbol).
    constexpr int kSliceQp = 26;
    if (p_.cabac) w.ue(0);  // cabac_init_idc
    // slice_qp_delta makes the slice's quantizer 26: a picture set starting at 30 gives -4. The
    // deblocking value 1 below needs no filter offsets after it.
    w.se(kSliceQp - p_.picInitQp);
    if (p_.deblockingControl) w.ue(1);  // no deblocking (nothing to filter)

    if (p_.cabac) {
        while (!w.aligned()) w.bit(1);  // cabac_alignment_one_bit
        // mb_skip_flag of a P slice, cabac_init_idc 0: (m, n) = (23, 33). With
        // every neighbour skipped, every block uses this one context.
        const int pre = std::clamp(((23 * kSliceQp) >> 4) + 33, 1, 126);
        uint8_t state = static_cast<uint8_t>(pre <= 63 ? 63 - pre : pre - 64);
        uint8_t mps = pre <= 63 ? 0 : 1;
        CabacWriter cabac(w);
        // Each macroblock codes mb_skip_flag 1 and then end_of_slice_flag, which is true only
        // after the last one.
        for (int mb = 0; mb < p_.mbs; ++mb) {
            cabac.decision(state, mps, 1);
            cabac.terminate(mb + 1 == p_.mbs);
        }
        while (!w.aligned()) w.bit(0);
    } else {
        w.ue(static_cast<uint32_t>(p_.mbs));  // mb_skip_run
        w.trailing();
    }

    // An Annex B start code and a header of NAL type 1 carrying the nal_ref_idc of the encoder's
    // last P slice, so the repeat is a reference in the same way as those pictures.
    std::vector<uint8_t> out{0, 0, 0, 1, static_cast<uint8_t>((refIdc_ << 5) | 1)};
    appendEscaped(out, w.take());
    // The repeat becomes the last reference, and offset_ counts one more picture the encoder does
    // not know of, so its next non-IDR slice moves up by one.
    lastRefFrameNum_ = frameNum;
    offset_ = (offset_ + 1) % maxFrameNum;
    return out;
}

std::optional<std::vector<uint8_t>> H264Repeats::follow(const uint8_t* data, size_t size) {
    // A nullopt result means no rewritten copy: either the packet needs none, or the stream cannot
    // be followed.
    if (!usable()) return std::nullopt;
    const uint32_t maxFrameNum = uint32_t{1} << p_.log2MaxFrameNum;
    try {
        const auto nals = splitAnnexB(data, size);
        bool renumber = false;
        std::vector<SliceStart> slices(nals.size());
        for (size_t i = 0; i < nals.size(); ++i) {
            const uint32_t type = data[nals[i].start] & 0x1f;
            if (type != 1 && type != 5) continue;
            slices[i] = readSliceStart(data + nals[i].start, nals[i].size, p_);
            // An IDR picture restarts frame_num, so repeats before it no longer shift anything.
            if (type == 5) {
                offset_ = 0;
            } else if (slices[i].refIdc == 0) {
                throw Unreadable("a picture that is not a reference");
            } else {
                refIdc_ = static_cast<int>(slices[i].refIdc);
            }
            renumber = renumber || (type == 1 && offset_ != 0);
            // With 4 bits, an encoder frame_num of 6 after one repeat goes out as 7, and the next
            // repeat counts from 7.
            lastRefFrameNum_ = (slices[i].frameNum + offset_) % maxFrameNum;  // as it goes out
            seenPicture_ = true;
        }
        std::optional<std::vector<uint8_t>> out;
        if (renumber) {
            out.emplace();
            out->reserve(size + 16);
            for (size_t i = 0; i < nals.size(); ++i) {
                const uint8_t* nal = data + nals[i].start;
                // Every unit is written with a four-byte start code; units other than type 1 are
                // copied unchanged.
                out->insert(out->end(), {0, 0, 0, 1});
                if ((nal[0] & 0x1f) != 1) {
                    out->insert(out->end(), nal, nal + nals[i].size);
                    continue;
                }
                auto rbsp = unescape(nal + 1, nals[i].size - 1);
                const uint32_t moved = (slices[i].frameNum + offset_) % maxFrameNum;
                // Overwrites the log2MaxFrameNum bits at frameNumBit, most significant first, with
                // the shifted number. The field keeps its fixed width, so the rest of the slice
                // stays in place.
                for (int b = 0; b < p_.log2MaxFrameNum; ++b) {
                    const size_t pos = slices[i].frameNumBit + static_cast<size_t>(b);
                    const uint8_t mask = static_cast<uint8_t>(0x80 >> (pos % 8));
                    if ((moved >> (p_.log2MaxFrameNum - 1 - b)) & 1) rbsp[pos / 8] |= mask;
                    else rbsp[pos / 8] &= static_cast<uint8_t>(~mask);
                }
                out->push_back(nal[0]);
                appendEscaped(*out, rbsp);
            }
        }
        return out;
    } catch (const Unreadable& e) {
        unusable_ = std::string("cannot follow the encoder: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace kavio::ffmpeg
