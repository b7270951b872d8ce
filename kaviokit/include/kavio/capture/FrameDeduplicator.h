#pragma once
// Decides whether a display's frame differs enough from that display's
// previous frame to be stored: each frame is reduced to 64 brightness
// samples (an 8 x 8 grid of single pixels) and compared with the previous
// frame's samples. The optimization coordinator owns one instance.
//
// Thread-safe: one lock guards the per-display hashes and the counters.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kavio/common/PixelBuffer.h"

namespace kavio {

class FrameDeduplicator {
public:
    using Hash = std::vector<uint8_t>;  // 64 samples when computed here

    struct Statistics {
        int64_t captured = 0;
        int64_t skipped = 0;
        float skipRate = 0;
        bool operator==(const Statistics&) const = default;
    };

    FrameDeduplicator(float differenceThreshold, uint8_t pixelDifferenceThreshold);

    // True: the frame is new and worth storing. The display's stored hash
    // is replaced on every call, duplicates included.
    bool shouldCapture(const PixelBuffer& pixelBuffer, uint32_t displayId);
    Statistics statistics() const;
    void reset();

    // The 64 samples of a BGRA buffer, row by row; all zero without a base address.
    static Hash computeHash(const PixelBuffer& pixelBuffer);
    // Fraction of samples that differ by more than the pixel threshold; 1.0
    // when either hash is not 64 bytes long.
    float compareHashes(const Hash& a, const Hash& b) const;

    float differenceThreshold() const { return differenceThreshold_; }
    uint8_t pixelDifferenceThreshold() const { return pixelDifferenceThreshold_; }

private:
    float differenceThreshold_;
    uint8_t pixelDifferenceThreshold_;
    mutable std::mutex lock_;
    std::map<uint32_t, Hash> previousDisplayHashes_;
    std::map<uint32_t, std::pair<int, int>> previousSizes_;
    int64_t skippedFrameCount_ = 0;
    int64_t capturedFrameCount_ = 0;
};

}  // namespace kavio
