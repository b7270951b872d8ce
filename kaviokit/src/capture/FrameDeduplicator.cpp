#include "kavio/capture/FrameDeduplicator.h"

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <utility>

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

namespace {

// Mean brightness of each cell of a BGRA picture, row by row.
FrameDeduplicator::Cells cellsOf(const uint8_t* base, int width, int height, size_t bytesPerRow) {
    constexpr int kCellSize = FrameDeduplicator::kCellSize;
    if (!base || width <= 0 || height <= 0 || bytesPerRow < static_cast<size_t>(width) * 4) return {};
    const int columns = (width + kCellSize - 1) / kCellSize, rows = (height + kCellSize - 1) / kCellSize;
    FrameDeduplicator::Cells cells(static_cast<size_t>(columns) * rows);
    std::vector<uint32_t> sums(static_cast<size_t>(columns));
    for (int cellRow = 0; cellRow < rows; ++cellRow) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int top = cellRow * kCellSize, bottom = std::min(height, top + kCellSize);
        for (int y = top; y < bottom; ++y) {
            const uint8_t* p = base + static_cast<size_t>(y) * bytesPerRow;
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

}  // namespace

FrameDeduplicator::Cells FrameDeduplicator::computeCells(const PixelBuffer& buffer) {
    PixelBuffer::ReadLock lock(buffer);
    return cellsOf(buffer.baseAddress(), buffer.width(), buffer.height(), buffer.bytesPerRow());
}

FrameDeduplicator::Cells FrameDeduplicator::computeImageCells(const Image& image) {
    if (image.empty() || image.pixels.size() < image.bytesPerRow() * static_cast<size_t>(image.height)) return {};
    return cellsOf(image.pixels.data(), image.width, image.height, image.bytesPerRow());
}

FrameDeduplicator::Cells FrameDeduplicator::computeCells(const PixelBuffer& buffer, Cells earlier,
                                                         const std::vector<PixelBuffer::Area>& changed) {
    PixelBuffer::ReadLock lock(buffer);
    const uint8_t* base = buffer.baseAddress();
    const int width = buffer.width(), height = buffer.height();
    if (!base || width <= 0 || height <= 0 || buffer.bytesPerRow() < static_cast<size_t>(width) * 4) return {};
    const int columns = (width + kCellSize - 1) / kCellSize, rows = (height + kCellSize - 1) / kCellSize;
    if (earlier.size() != static_cast<size_t>(columns) * rows) return computeCells(buffer);
    Cells cells = std::move(earlier);
    for (const auto& a : changed) {
        const int c0 = std::clamp(a.x, 0, width) / kCellSize, r0 = std::clamp(a.y, 0, height) / kCellSize;
        const int c1 = std::min(columns, (std::clamp(a.x + a.width, 0, width) + kCellSize - 1) / kCellSize);
        const int r1 = std::min(rows, (std::clamp(a.y + a.height, 0, height) + kCellSize - 1) / kCellSize);
        for (int r = r0; r < r1; ++r) {
            const int top = r * kCellSize, bottom = std::min(height, top + kCellSize);
            for (int c = c0; c < c1; ++c) {
                const int left = c * kCellSize, right = std::min(width, left + kCellSize);
                uint32_t sum = 0;
                for (int y = top; y < bottom; ++y) {
                    const uint8_t* p = base + static_cast<size_t>(y) * buffer.bytesPerRow() + static_cast<size_t>(left) * 4;
                    for (int x = left; x < right; ++x, p += 4) sum += unsigned(p[0]) + p[1] + p[2];
                }
                const uint32_t pixels = static_cast<uint32_t>((right - left) * (bottom - top));
                cells[static_cast<size_t>(r) * columns + c] = static_cast<uint8_t>(sum / (3 * pixels));
            }
        }
    }
    return cells;
}

size_t FrameDeduplicator::countChangedCells(const Cells& a, const Cells& b) const {
    return countChangedCells(a, b, 1, {}, {});
}

size_t FrameDeduplicator::countChangedCells(const Cells& a, const Cells& b, int columns,
                                            const PixelBuffer::Area& pointerA, const PixelBuffer::Area& pointerB) const {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    auto under = [&](const PixelBuffer::Area& p, size_t i) {
        if (p.width <= 0 || p.height <= 0 || columns <= 0) return false;
        const int x = static_cast<int>(i % columns) * kCellSize, y = static_cast<int>(i / columns) * kCellSize;
        return x + kCellSize > p.x && x < p.x + p.width && y + kCellSize > p.y && y < p.y + p.height;
    };
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i]) - int(b[i])) > pixelDifferenceThreshold_ && !under(pointerA, i) && !under(pointerB, i))
            ++changed;
    return changed;
}

bool FrameDeduplicator::shouldCapture(const PixelBuffer& pixelBuffer, uint32_t displayId) {
    {
        // The picture judged last time again (a display that sent nothing
        // new): the same verdict, without reading 8 MB.
        std::lock_guard lk(lock_);
        auto seen = previousSerials_.find(displayId);
        if (seen != previousSerials_.end() && seen->second == pixelBuffer.serial() &&
            previousDisplayHashes_.count(displayId)) {
            ++skippedFrameCount_;
            return false;
        }
    }
    Hash hash = computeHash(pixelBuffer);
    const std::pair<int, int> size{pixelBuffer.width(), pixelBuffer.height()};
    // What changed since the picture whose cells are kept, where the source says.
    std::optional<std::vector<PixelBuffer::Area>> changed;
    Cells earlier;
    {
        std::lock_guard lk(lock_);
        auto kept = previousCells_.find(displayId);
        auto serial = previousCellSerials_.find(displayId);
        if (kept != previousCells_.end() && serial != previousCellSerials_.end() && previousSizes_[displayId] == size &&
            !kept->second.empty() && (changed = pixelBuffer.changedSince(serial->second)))
            earlier = kept->second;
    }
    Cells cells = changed ? computeCells(pixelBuffer, std::move(earlier), *changed) : computeCells(pixelBuffer);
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
                countChangedCells(previousCells_[displayId], cells, (size.first + kCellSize - 1) / kCellSize,
                                  previousPointers_[displayId], pixelBuffer.pointerArea()) >= kMinChangedCells;
        it->second = std::move(hash);
    }
    // The cells are compared with the last picture stored, not the last
    // seen: a word typed a letter a cycle adds up until it counts.
    if (isNew) {
        previousCells_[displayId] = std::move(cells);
        previousCellSerials_[displayId] = pixelBuffer.serial();
        previousPointers_[displayId] = pixelBuffer.pointerArea();
    }
    previousSizes_[displayId] = size;
    previousSerials_[displayId] = pixelBuffer.serial();
    if (isNew) ++capturedFrameCount_;
    else ++skippedFrameCount_;
    return isNew;
}

FrameDeduplicator::Hash FrameDeduplicator::computeImageHash(const Image& image) {
    Hash hash(64, 0);
    if (image.empty() || image.pixels.size() < image.bytesPerRow() * static_cast<size_t>(image.height)) return hash;
    const int64_t width = image.width, height = image.height;
    for (int64_t r = 0; r < 8; ++r) {
        // Each cell covers at least one pixel, so a picture smaller than
        // 8 x 8 repeats its pixels instead of reading past them.
        const int64_t y0 = std::min(height - 1, r * height / 8);
        const int64_t y1 = std::max(y0 + 1, (r + 1) * height / 8);
        for (int64_t c = 0; c < 8; ++c) {
            const int64_t x0 = std::min(width - 1, c * width / 8);
            const int64_t x1 = std::max(x0 + 1, (c + 1) * width / 8);
            uint64_t red = 0, green = 0, blue = 0;
            for (int64_t y = y0; y < y1; ++y) {
                const uint8_t* p = image.row(static_cast<int>(y)) + x0 * 4;
                for (int64_t x = x0; x < x1; ++x, p += 4) {
                    blue += p[0];
                    green += p[1];
                    red += p[2];
                }
            }
            const uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
            const uint64_t sum = red / n + green / n + blue / n;
            hash[r * 8 + c] = static_cast<uint8_t>(sum / 3);
        }
    }
    return hash;
}

bool FrameDeduplicator::shouldCaptureWindow(const Image& image, uint32_t windowId) {
    Hash hash = computeImageHash(image);
    Cells cells = computeImageCells(image);
    const std::pair<int, int> size{image.width, image.height};
    std::lock_guard lk(lock_);
    auto it = previousWindowHashes_.find(windowId);
    bool isNew;
    if (it == previousWindowHashes_.end()) {
        isNew = true;
        previousWindowHashes_.emplace(windowId, std::move(hash));
    } else {
        // A resized window is a new picture even where its samples look
        // alike; a changed word moves too few of the 64 means, but enough
        // cells, as on a display.
        isNew = previousWindowSizes_[windowId] != size || compareHashes(it->second, hash) >= differenceThreshold_ ||
                countChangedCells(previousWindowCells_[windowId], cells) >= kMinChangedCells;
        it->second = std::move(hash);
    }
    // Against the last still stored, so a change a letter a cycle adds up.
    if (isNew) previousWindowCells_[windowId] = std::move(cells);
    previousWindowSizes_[windowId] = size;
    if (isNew) ++capturedFrameCount_;
    else ++skippedFrameCount_;
    return isNew;
}

void FrameDeduplicator::pruneStaleWindowHashes(const std::set<uint32_t>& activeWindowIds) {
    std::lock_guard lk(lock_);
    std::erase_if(previousWindowHashes_, [&](const auto& e) { return !activeWindowIds.count(e.first); });
    std::erase_if(previousWindowSizes_, [&](const auto& e) { return !activeWindowIds.count(e.first); });
    std::erase_if(previousWindowCells_, [&](const auto& e) { return !activeWindowIds.count(e.first); });
}

void FrameDeduplicator::forgetWindow(uint32_t windowId) {
    std::lock_guard lk(lock_);
    previousWindowHashes_.erase(windowId);
    previousWindowSizes_.erase(windowId);
    previousWindowCells_.erase(windowId);
}

std::string FrameDeduplicator::Statistics::summary() const {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", skipRate * 100.0);
    return "Deduplication: " + std::to_string(skipped) + " skipped, " + std::to_string(captured) + " captured (" + rate +
           "% skip rate)";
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
    previousCellSerials_.clear();
    previousPointers_.clear();
    previousSizes_.clear();
    previousSerials_.clear();
    previousWindowHashes_.clear();
    previousWindowSizes_.clear();
    previousWindowCells_.clear();
    skippedFrameCount_ = 0;
    capturedFrameCount_ = 0;
}

}  // namespace kavio
