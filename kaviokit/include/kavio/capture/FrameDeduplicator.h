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
#include <set>
#include <vector>

#include "kavio/common/Image.h"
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
    // The same test for a window's screenshot against that window's
    // previous one (counted in the same statistics).
    bool shouldCaptureWindow(const Image& image, uint32_t windowId);
    // Keeps only the hashes of these windows: a window that left the list
    // is stored again when it comes back.
    void pruneStaleWindowHashes(const std::set<uint32_t>& activeWindowIds);
    // Forgets one window's hash, so its next screenshot counts as new (its
    // last one could not be stored).
    void forgetWindow(uint32_t windowId);
    Statistics statistics() const;
    // Empties display and window hashes and the counters.
    void reset();

    // The 64 samples of a BGRA buffer, row by row; all zero without a base address.
    static Hash computeHash(const PixelBuffer& pixelBuffer);
    // The whole image scaled to 8 x 8 (each pixel the mean of its cell),
    // then (red + green + blue) / 3 of each, row by row; all zero for an
    // empty image.
    static Hash computeImageHash(const Image& image);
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
    std::map<uint32_t, Hash> previousWindowHashes_;
    std::map<uint32_t, std::pair<int, int>> previousWindowSizes_;
    int64_t skippedFrameCount_ = 0;
    int64_t capturedFrameCount_ = 0;
};

}  // namespace kavio
