#pragma once
// Decides whether a display's frame differs enough from that display's
// previous frame to be stored: each frame is reduced to 64 brightness
// samples (an 8 x 8 grid of single pixels) and compared with the previous
// frame's samples. The samples fall between the lines of a text, so a typed
// word or a new message alone never moved them: each frame is also reduced
// to the mean brightness of its 8 x 8 pixel cells, and a frame where enough
// cells changed to hold a word (more than a blinking cursor) is new too.
// Where the picture tells what changed since the one whose cells are kept
// (a compositor's damage), only the cells there are read again.
// The optimization coordinator owns one instance.
//
// Thread-safe: one lock guards the per-display hashes and the counters.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
        // "Deduplication: S skipped, C captured (R% skip rate)", as the
        // engines log it when they stop.
        std::string summary() const;
    };

    FrameDeduplicator(float differenceThreshold, uint8_t pixelDifferenceThreshold);

    // True: the frame is new and worth storing. The display's stored hash
    // is replaced on every call, duplicates included; its cells only by a
    // new frame.
    bool shouldCapture(const PixelBuffer& pixelBuffer, uint32_t displayId);
    // The same test for a window's screenshot against that window's
    // previous one, cells included (counted in the same statistics).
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

    // Mean brightness of each kCellSize x kCellSize cell, row by row (the
    // last row and column of cells may be partial); empty without a base address.
    using Cells = std::vector<uint8_t>;
    static Cells computeCells(const PixelBuffer& pixelBuffer);
    // The same of a window's picture; empty for an empty or short one.
    static Cells computeImageCells(const Image& image);
    // The same, given the cells of an earlier picture of the same size and
    // the areas outside which the two are the same: only the cells that
    // meet an area are read again.
    static Cells computeCells(const PixelBuffer& pixelBuffer, Cells earlier,
                              const std::vector<PixelBuffer::Area>& changed);
    // Cells whose brightness differs by more than the pixel threshold; every
    // cell of the larger when the two differ in length.
    // Cells under either pointer area (of a picture `columns` cells wide) do not count.
    size_t countChangedCells(const Cells& a, const Cells& b) const;
    size_t countChangedCells(const Cells& a, const Cells& b, int columns, const PixelBuffer::Area& pointerA,
                             const PixelBuffer::Area& pointerB) const;

    static constexpr int kCellSize = 8;
    // A word of four or five letters covers 10 to 20 cells; a blinking
    // block cursor at most 6, a clock's digit about 4.
    static constexpr size_t kMinChangedCells = 8;

    float differenceThreshold() const { return differenceThreshold_; }
    uint8_t pixelDifferenceThreshold() const { return pixelDifferenceThreshold_; }

private:
    float differenceThreshold_;
    uint8_t pixelDifferenceThreshold_;
    mutable std::mutex lock_;
    std::map<uint32_t, Hash> previousDisplayHashes_;
    std::map<uint32_t, Cells> previousCells_;
    std::map<uint32_t, uint64_t> previousCellSerials_;  // the picture previousCells_ were read from
    std::map<uint32_t, PixelBuffer::Area> previousPointers_;
    std::map<uint32_t, std::pair<int, int>> previousSizes_;
    std::map<uint32_t, uint64_t> previousSerials_;  // PixelBuffer::serial of the last picture judged
    std::map<uint32_t, Hash> previousWindowHashes_;
    std::map<uint32_t, std::pair<int, int>> previousWindowSizes_;
    std::map<uint32_t, Cells> previousWindowCells_;  // of the window's last new still
    int64_t skippedFrameCount_ = 0;
    int64_t capturedFrameCount_ = 0;
};

}  // namespace kavio
