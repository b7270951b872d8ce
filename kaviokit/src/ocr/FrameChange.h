#pragma once
// What changed between two pictures of one display: which pixels differ,
// where content moved up or down as a whole (a scrolled terminal, editor or
// page), and which changed pixels hold content that nothing kept from the
// previous recognition accounts for. Pictures are BGRA of the same size; the
// fourth byte is ignored (capture leaves it undefined).
//
// A FrameChange reads the two pictures it was made from and must not outlive
// them. Plain value otherwise; not shared between threads.

#include <cstdint>
#include <vector>

#include "kavio/common/Image.h"
#include "ocr/PixelRect.h"

namespace kavio::ocr {

class FrameChange {
public:
    // Content that moved vertically inside `area` (current picture): the
    // current row y shows the previous row y + offset, so offset > 0 means
    // the content moved up (scrolled towards the end of a document).
    struct Shift {
        PixelRect area;
        int offset = 0;
    };

    static constexpr int kTile = 16;

    // Throws std::invalid_argument when the sizes differ. With `within`,
    // the pictures are the same outside those areas (the source said so)
    // and only the tiles meeting them are compared.
    FrameChange(const Image& previous, const Image& current, const std::vector<PixelRect>* within = nullptr);

    bool identical() const { return changedTiles_ == 0; }
    // Share of the picture's 16x16 tiles holding a changed pixel.
    double changedShare() const;
    const std::vector<Shift>& shifts() const { return shifts_; }

    // Offsets at which the previous picture's `box` may now be found: 0,
    // then those of the shifts whose area meets the moved box.
    std::vector<int> candidateOffsets(const PixelRect& box) const;
    // Whether the previous picture's pixels inside `box` are in the current
    // picture `offset` rows higher (at box.y - offset), all of them.
    bool carried(const PixelRect& box, int offset) const;

    // The areas of the current picture whose content is new: pixels that
    // changed, lie outside every `kept` rectangle (current picture) and did
    // not merely move along with a shift from a place outside every
    // `previousText` rectangle (previous picture) -- moved content that was
    // not text then is not text now. One rectangle per cluster of such
    // pixels (clusters closer than two tiles across or one tile down join).
    std::vector<PixelRect> newContent(const std::vector<PixelRect>& kept,
                                      const std::vector<PixelRect>& previousText) const;

private:
    uint32_t prev(int x, int y) const;
    uint32_t cur(int x, int y) const;
    bool tileChanged(int tx, int ty) const { return changed_[static_cast<size_t>(ty) * tilesX_ + tx] != 0; }
    void compareAll();
    void findShifts();
    int bestOffset(const PixelRect& area) const;

    const Image& previous_;
    const Image& current_;
    int width_, height_;
    int tilesX_, tilesY_;
    std::vector<uint8_t> changed_;  // per tile
    int changedTiles_ = 0;
    std::vector<Shift> shifts_;
};

}  // namespace kavio::ocr
