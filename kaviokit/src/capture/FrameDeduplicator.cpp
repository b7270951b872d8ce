#include "kavio/capture/FrameDeduplicator.h"

#include <algorithm>
#include <cstdlib>

namespace kavio {

FrameDeduplicator::FrameDeduplicator(float differenceThreshold, uint8_t pixelDifferenceThreshold)
    : differenceThreshold_(differenceThreshold), pixelDifferenceThreshold_(pixelDifferenceThreshold) {}

FrameDeduplicator::Hash FrameDeduplicator::computeHash(const PixelBuffer& buffer) {
    Hash hash(64, 0);
    PixelBuffer::ReadLock lock(buffer);
    const uint8_t* base = buffer.baseAddress();
    if (!base) return hash;
    // Signed 64-bit positions: a corrupt geometry must not wrap around.
    const int64_t width = buffer.width(), height = buffer.height();
    const int64_t bytesPerRow = static_cast<int64_t>(buffer.bytesPerRow());
    const int64_t limit = height * bytesPerRow;
    for (int64_t r = 0; r < 8; ++r) {
        for (int64_t c = 0; c < 8; ++c) {
            int64_t y = (height / 8) * r + height / 16;
            int64_t x = (width / 8) * c + width / 16;
            int64_t p = y * bytesPerRow + x * 4;
            uint8_t sample = 0;
            if (p >= 0 && p + 2 < limit) {
                unsigned sum = unsigned(base[p]) + base[p + 1] + base[p + 2];
                sample = static_cast<uint8_t>(sum / 3);
            }
            hash[r * 8 + c] = sample;
        }
    }
    return hash;
}

float FrameDeduplicator::compareHashes(const Hash& a, const Hash& b) const {
    if (a.size() != 64 || b.size() != 64) return 1.0f;
    int differing = 0;
    for (size_t i = 0; i < 64; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > pixelDifferenceThreshold_) ++differing;
    return static_cast<float>(differing) / 64.0f;
}

FrameDeduplicator::Cells FrameDeduplicator::computeCells(const PixelBuffer& buffer) {
    PixelBuffer::ReadLock lock(buffer);
    const uint8_t* base = buffer.baseAddress();
    const int width = buffer.width(), height = buffer.height();
    if (!base || width <= 0 || height <= 0 || buffer.bytesPerRow() < static_cast<size_t>(width) * 4) return {};
    const int columns = (width + kCellSize - 1) / kCellSize, rows = (height + kCellSize - 1) / kCellSize;
    Cells cells(static_cast<size_t>(columns) * rows);
    std::vector<uint32_t> sums(static_cast<size_t>(columns));
    for (int cellRow = 0; cellRow < rows; ++cellRow) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int top = cellRow * kCellSize, bottom = std::min(height, top + kCellSize);
        for (int y = top; y < bottom; ++y) {
            const uint8_t* p = base + static_cast<size_t>(y) * buffer.bytesPerRow();
            for (int x = 0; x < width; ++x, p += 4) sums[x / kCellSize] += unsigned(p[0]) + p[1] + p[2];
        }
        for (int c = 0; c < columns; ++c) {
            const int cellWidth = std::min(width, (c + 1) * kCellSize) - c * kCellSize;
            const uint32_t pixels = static_cast<uint32_t>(cellWidth * (bottom - top));
            cells[static_cast<size_t>(cellRow) * columns + c] = static_cast<uint8_t>(sums[c] / (3 * pixels));
        }
    }
    return cells;
}

size_t FrameDeduplicator::countChangedCells(const Cells& a, const Cells& b) const {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i]) - int(b[i])) > pixelDifferenceThreshold_) ++changed;
    return changed;
}

bool FrameDeduplicator::shouldCapture(const PixelBuffer& pixelBuffer, uint32_t displayId) {
    Hash hash = computeHash(pixelBuffer);
    Cells cells = computeCells(pixelBuffer);
    const std::pair<int, int> size{pixelBuffer.width(), pixelBuffer.height()};
    std::lock_guard lk(lock_);
    auto it = previousDisplayHashes_.find(displayId);
    bool isNew;
    if (it == previousDisplayHashes_.end()) {
        isNew = true;
        previousDisplayHashes_.emplace(displayId, std::move(hash));
    } else {
        // A display that changed its size shows a new picture even where
        // the 64 samples look alike (a uniform screen).
        isNew = previousSizes_[displayId] != size || compareHashes(it->second, hash) >= differenceThreshold_ ||
                countChangedCells(previousCells_[displayId], cells) >= kMinChangedCells;
        it->second = std::move(hash);
    }
    // The cells are compared with the last picture stored, not the last
    // seen: a word typed a letter a cycle adds up until it counts.
    if (isNew) previousCells_[displayId] = std::move(cells);
    previousSizes_[displayId] = size;
    if (isNew) ++capturedFrameCount_;
    else ++skippedFrameCount_;
    return isNew;
}

FrameDeduplicator::Statistics FrameDeduplicator::statistics() const {
    std::lock_guard lk(lock_);
    Statistics s{capturedFrameCount_, skippedFrameCount_, 0};
    int64_t total = s.captured + s.skipped;
    if (total > 0) s.skipRate = static_cast<float>(s.skipped) / static_cast<float>(total);
    return s;
}

void FrameDeduplicator::reset() {
    std::lock_guard lk(lock_);
    previousDisplayHashes_.clear();
    previousCells_.clear();
    previousSizes_.clear();
    skippedFrameCount_ = 0;
    capturedFrameCount_ = 0;
}

}  // namespace kavio
