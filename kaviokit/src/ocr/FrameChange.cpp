/*
 * Compares two pictures of the same size to find what changed between them and which changed
 * regions hold content that moved vertically. The constructor marks square tiles of kTile pixels
 * whose colours differ, either over the whole picture or only where the given areas fall. It then
 * groups nearby changed tiles into clusters and searches each cluster for one vertical offset that
 * explains it. Afterwards, candidateOffsets and carried tell whether a box of the previous picture
 * moved with a shift. newContent returns rectangles of changed pixels that are neither kept nor
 * explained by a shift.
 */
#include "ocr/FrameChange.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace kavio::ocr {
namespace {

// Masks off the fourth byte of each 4-byte pixel, so only the other three bytes decide whether two
// pixels are equal.
constexpr uint32_t kColour = 0x00FFFFFFu;

inline uint32_t load(const uint8_t* p) {
    uint32_t v;
    // memcpy reads the four bytes without needing aligned memory.
    std::memcpy(&v, p, 4);
    return v & kColour;
}

// Whether n pixels from a and b differ in colour.
bool differ(const uint8_t* a, const uint8_t* b, int n) {
    // memcmp is a fast path; only when the raw bytes differ are the pixels compared with the
    // fourth byte masked, so a difference only in that byte gives false.
    if (std::memcmp(a, b, static_cast<size_t>(n) * 4) == 0) return false;
    for (int i = 0; i < n; ++i)
        if (load(a + i * 4) != load(b + i * 4)) return true;
    return false;
}

// Clusters of marked cells of a grid: cells at most `rx` columns and `ry`
// rows apart belong together. Returns the cells of each cluster.
std::vector<std::vector<int>> clusters(const std::vector<uint8_t>& marked, int columns, int rows, int rx, int ry) {
    // label holds each cell's cluster index, or -1 when it has none yet. An explicit stack takes
    // the place of recursion, so one very large cluster cannot exhaust the call stack.
    std::vector<int> label(marked.size(), -1);
    std::vector<std::vector<int>> out;
    std::vector<int> stack;
    for (int start = 0; start < static_cast<int>(marked.size()); ++start) {
        if (!marked[start] || label[start] >= 0) continue;
        int id = static_cast<int>(out.size());
        out.emplace_back();
        label[start] = id;
        stack.push_back(start);
        while (!stack.empty()) {
            int c = stack.back();
            stack.pop_back();
            out[id].push_back(c);
            int cx = c % columns, cy = c / columns;
            // Neighbours lie in a window of (2*ry+1) rows by (2*rx+1) columns, clamped to the
            // grid; with rx = 2, cells two columns apart join, so a single unmarked tile between
            // them still links them.
            for (int y = std::max(0, cy - ry); y <= std::min(rows - 1, cy + ry); ++y)
                for (int x = std::max(0, cx - rx); x <= std::min(columns - 1, cx + rx); ++x) {
                    int n = y * columns + x;
                    if (marked[n] && label[n] < 0) {
                        label[n] = id;
                        stack.push_back(n);
                    }
                }
        }
    }
    return out;
}

// A byte per pixel, set inside any of `rects`.
std::vector<uint8_t> maskOf(const std::vector<PixelRect>& rects, int width, int height) {
    std::vector<uint8_t> mask(static_cast<size_t>(width) * height, 0);
    for (const auto& r : rects) {
        // Clipped first, so a rect reaching outside the picture never writes past the mask.
        PixelRect c = r.clipped(width, height);
        for (int y = c.y; y < c.bottom(); ++y)
            std::memset(mask.data() + static_cast<size_t>(y) * width + c.x, 1, static_cast<size_t>(c.width));
    }
    return mask;
}

// Rows of content this high or more can show a scroll; smaller changes are
// typing, and recognising them costs less than searching.
constexpr int kMinShiftArea = 3 * FrameChange::kTile;
// Columns are matched in bands, so a pane that scrolled next to one that did
// not (an editor beside a file list) still matches row for row.
constexpr int kBand = 128;
// A row seen more often than this in the previous picture (a rule, a row of
// one colour with a border) says nothing about where it came from.
constexpr int kCommonRow = 4;

}  // namespace

FrameChange::FrameChange(const Image& previous, const Image& current, const std::vector<PixelRect>* within)
    : previous_(previous), current_(current), width_(current.width), height_(current.height) {
    // Tiles are indexed and compared as a single grid, so both pictures must have the same width
    // and height.
    if (previous.width != current.width || previous.height != current.height)
        throw std::invalid_argument("pictures of different sizes");
    // Rejects pixel buffers shorter than rows times bytes per row, because every later read
    // indexes rows directly.
    if (current.empty() || current.pixels.size() < current.bytesPerRow() * static_cast<size_t>(current.height) ||
        previous.pixels.size() < previous.bytesPerRow() * static_cast<size_t>(previous.height))
        throw std::invalid_argument("picture without its pixels");
    // Rounded up so partial tiles at the edges still count; the last tile in a row or column can
    // be narrower, hence the std::min(kTile, width_ - x) in the comparisons.
    tilesX_ = (width_ + kTile - 1) / kTile;
    tilesY_ = (height_ + kTile - 1) / kTile;
    changed_.assign(static_cast<size_t>(tilesX_) * tilesY_, 0);
    // Only tiles that overlap a given area are tested, and only on the rows of that area, but each
    // tested tile is compared across its full width; pixels outside every area never mark a tile.
    if (within) {
        for (const auto& area : *within) {
            const PixelRect r = area.intersected({0, 0, width_, height_});
            if (r.empty()) continue;
            const int tx0 = r.x / kTile, tx1 = (r.right() + kTile - 1) / kTile;
            for (int y = r.y; y < r.bottom(); ++y) {
                const uint8_t* a = previous_.row(y);
                const uint8_t* b = current_.row(y);
                uint8_t* tiles = changed_.data() + static_cast<size_t>(y / kTile) * tilesX_;
                for (int tx = tx0; tx < tx1; ++tx) {
                    // A tile already marked is skipped, so each tile stops being compared at the
                    // first row that differs.
                    if (tiles[tx]) continue;
                    int x = tx * kTile, n = std::min(kTile, width_ - x);
                    if (differ(a + x * 4, b + x * 4, n)) tiles[tx] = 1;
                }
            }
        }
    } else {
        compareAll();
    }
    changedTiles_ = static_cast<int>(std::count(changed_.begin(), changed_.end(), 1));
    // Shifts are searched only when at least one tile changed.
    if (changedTiles_) findShifts();
}

void FrameChange::compareAll() {
    for (int y = 0; y < height_; ++y) {
        const uint8_t* a = previous_.row(y);
        const uint8_t* b = current_.row(y);
        // A whole row is compared with one memcmp first; only rows that differ are split into
        // tiles.
        if (std::memcmp(a, b, current_.bytesPerRow()) == 0) continue;
        uint8_t* tiles = changed_.data() + static_cast<size_t>(y / kTile) * tilesX_;
        for (int tx = 0; tx < tilesX_; ++tx) {
            if (tiles[tx]) continue;
            int x = tx * kTile, n = std::min(kTile, width_ - x);
            if (differ(a + x * 4, b + x * 4, n)) tiles[tx] = 1;
        }
    }
}

// The share of changed tiles, from 0 to 1; an empty grid gives 0.
double FrameChange::changedShare() const {
    return changed_.empty() ? 0 : static_cast<double>(changedTiles_) / static_cast<double>(changed_.size());
}

uint32_t FrameChange::prev(int x, int y) const { return load(previous_.row(y) + x * 4); }
uint32_t FrameChange::cur(int x, int y) const { return load(current_.row(y) + x * 4); }

void FrameChange::findShifts() {
    // Changed tiles up to two tiles apart in both directions form one cluster. The bounding box of
    // each cluster, in pixels and clipped to the picture, is searched for an offset. Boxes smaller
    // than kMinShiftArea on either side are skipped, and only nonzero offsets are recorded.
    for (const auto& cells : clusters(changed_, tilesX_, tilesY_, 2, 2)) {
        int x0 = tilesX_, y0 = tilesY_, x1 = 0, y1 = 0;
        for (int c : cells) {
            x0 = std::min(x0, c % tilesX_);
            x1 = std::max(x1, c % tilesX_ + 1);
            y0 = std::min(y0, c / tilesX_);
            y1 = std::max(y1, c / tilesX_ + 1);
        }
        PixelRect area = PixelRect::fromEdges(x0 * kTile, y0 * kTile, x1 * kTile, y1 * kTile).clipped(width_, height_);
        if (area.height < kMinShiftArea || area.width < kMinShiftArea) continue;
        int offset = bestOffset(area);
        if (offset != 0) shifts_.push_back({area, offset});
    }
}

// Rows of the area are matched with rows of the previous picture by a hash
// of each band of columns; every match votes for the distance it implies.
// The best few distances are then judged by how many of the area's changed
// pixels they explain.
int FrameChange::bestOffset(const PixelRect& area) const {
    // Offsets range over plus or minus (area height - 1), and votes[d + maxOffset] counts offset
    // d; an area 100 rows high gives 199 slots for d from -99 to 99.
    const int maxOffset = area.height - 1;
    std::vector<int> votes(2 * static_cast<size_t>(maxOffset) + 1, 0);
    // Previous rows are searched up to maxOffset beyond the area on each side, clamped to the
    // picture.
    const int searchTop = std::max(0, area.y - maxOffset), searchBottom = std::min(height_, area.bottom() + maxOffset);
    // Hashes n pixels of a row with a multiply-and-XOR over their masked colours, and reports
    // whether all of them share one colour; such uniform rows would fit in many places, so they
    // are left out.
    auto rowHash = [](const uint8_t* p, int n, bool& uniform) {
        uint64_t h = 1469598103934665603ull;
        uint32_t first = load(p);
        uniform = true;
        for (int i = 0; i < n; ++i) {
            uint32_t v = load(p + i * 4);
            uniform = uniform && v == first;
            h = (h ^ v) * 1099511628211ull;
        }
        return h;
    };
    std::unordered_map<uint64_t, std::vector<int>> rowsOf;
    for (int bx = area.x; bx < area.right(); bx += kBand) {
        int n = std::min(kBand, area.right() - bx);
        // With kBand 128, an area 300 wide is cut into bands of 128, 128 and 44 pixels, and all
        // three are used; an area 280 wide gives a last band of 24, under 32, which is dropped
        // unless it is the first band.
        if (n < kBand / 4 && bx > area.x) break;  // a sliver: the previous band reaches it
        rowsOf.clear();
        for (int y = searchTop; y < searchBottom; ++y) {
            bool uniform;
            uint64_t h = rowHash(previous_.row(y) + bx * 4, n, uniform);
            if (!uniform) rowsOf[h].push_back(y);
        }
        for (int y = area.y; y < area.bottom(); ++y) {
            bool uniform;
            uint64_t h = rowHash(current_.row(y) + bx * 4, n, uniform);
            if (uniform) continue;
            auto it = rowsOf.find(h);
            // A hash found in up to kCommonRow previous rows still votes for each of them; more
            // than that, and it is ignored.
            if (it == rowsOf.end() || it->second.size() > kCommonRow) continue;
            for (int py : it->second) {
                int d = py - y;
                // d is the previous row minus the current row, so d = 30 means current row y shows
                // what was previous row y + 30; zero is never voted for.
                if (d != 0 && d >= -maxOffset && d <= maxOffset) ++votes[static_cast<size_t>(d + maxOffset)];
            }
        }
    }
    std::vector<int> candidates;
    // An offset needs at least 6 votes to be a candidate, and only the three with the most votes
    // are checked.
    for (int d = -maxOffset; d <= maxOffset; ++d)
        if (votes[static_cast<size_t>(d + maxOffset)] >= 6) candidates.push_back(d);
    std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
        return votes[static_cast<size_t>(a + maxOffset)] > votes[static_cast<size_t>(b + maxOffset)];
    });
    if (candidates.size() > 3) candidates.resize(3);

    int best = 0;
    long long bestExplained = 0;
    for (int d : candidates) {
        long long changed = 0, explained = 0;
        // Every second row is sampled. Inside an unchanged tile, x jumps to the tile's last column
        // so the ++x lands on the next tile, and unchanged pixels are not counted.
        for (int y = area.y; y < area.bottom(); y += 2) {
            int py = y + d;
            bool inside = py >= 0 && py < height_;
            for (int x = area.x; x < area.right(); ++x) {
                if (!tileChanged(x / kTile, y / kTile)) {
                    x = (x / kTile + 1) * kTile - 1;
                    continue;
                }
                uint32_t c = cur(x, y);
                if (c == prev(x, y)) continue;
                ++changed;
                if (inside && c == prev(x, py)) ++explained;
            }
        }
        // A candidate wins with at least 64 explained pixels, at least a quarter of the changed
        // ones, and more than any earlier candidate: 400 changed with 120 explained passes, 400
        // with 90 does not. When none wins, 0 is returned and no shift is recorded.
        if (explained >= 64 && explained * 4 >= changed && explained > bestExplained) {
            best = d;
            bestExplained = explained;
        }
    }
    return best;
}

std::vector<int> FrameChange::candidateOffsets(const PixelRect& box) const {
    // 0 always comes first; then each distinct shift offset is added whose area overlaps the box,
    // the box being moved from previous-picture rows to current-picture rows by that offset.
    std::vector<int> out{0};
    for (const auto& s : shifts_)
        if (s.area.intersects(box.moved(0, -s.offset)) &&
            std::find(out.begin(), out.end(), s.offset) == out.end())
            out.push_back(s.offset);
    return out;
}

bool FrameChange::carried(const PixelRect& box, int offset) const {
    // True when the previous pixels of the box appear unchanged at current row y - offset. A box
    // that would leave the picture when moved returns false.
    PixelRect from = box.clipped(width_, height_);
    if (from.empty()) return false;
    if (from.y - offset < 0 || from.bottom() - offset > height_) return false;
    if (offset == 0) {
        // Nothing to compare where no tile changed.
        bool any = false;
        for (int ty = from.y / kTile; ty <= (from.bottom() - 1) / kTile && !any; ++ty)
            for (int tx = from.x / kTile; tx <= (from.right() - 1) / kTile && !any; ++tx) any = tileChanged(tx, ty);
        // With offset 0, a box that touches only unchanged tiles returns true without comparing
        // any pixels.
        if (!any) return true;
    }
    for (int y = from.y; y < from.bottom(); ++y)
        if (differ(previous_.row(y) + from.x * 4, current_.row(y - offset) + from.x * 4, from.width)) return false;
    return true;
}

std::vector<PixelRect> FrameChange::newContent(const std::vector<PixelRect>& kept,
                                               const std::vector<PixelRect>& previousText) const {
    // Returns an empty list when nothing changed. Otherwise, for each changed tile it finds the
    // bounding box of pixels that differ, lie outside kept, and are not explained by a shift
    // covering the tile. A pixel only counts as moved if its source in the previous picture lies
    // outside previousText.
    if (identical()) return {};
    const auto keptMask = maskOf(kept, width_, height_);
    const auto textMask = maskOf(previousText, width_, height_);
    std::vector<uint8_t> dirty(changed_.size(), 0);
    std::vector<PixelRect> bounds(changed_.size());
    for (int ty = 0; ty < tilesY_; ++ty)
        for (int tx = 0; tx < tilesX_; ++tx) {
            if (!tileChanged(tx, ty)) continue;
            const int x0 = tx * kTile, y0 = ty * kTile;
            const int x1 = std::min(width_, x0 + kTile), y1 = std::min(height_, y0 + kTile);
            // The shifts that apply here.
            int offsets[8];
            int count = 0;
            for (const auto& s : shifts_)
                if (count < 8 && s.area.intersects({x0, y0, x1 - x0, y1 - y0})) offsets[count++] = s.offset;
            int l = x1, t = y1, r = x0, b = y0;
            for (int y = y0; y < y1; ++y) {
                const uint8_t* keptRow = keptMask.data() + static_cast<size_t>(y) * width_;
                for (int x = x0; x < x1; ++x) {
                    uint32_t c = cur(x, y);
                    if (c == prev(x, y) || keptRow[x]) continue;
                    bool moved = false;
                    for (int k = 0; k < count && !moved; ++k) {
                        int py = y + offsets[k];
                        moved = py >= 0 && py < height_ && c == prev(x, py) &&
                                !textMask[static_cast<size_t>(py) * width_ + x];
                    }
                    if (moved) continue;
                    l = std::min(l, x);
                    r = std::max(r, x + 1);
                    t = std::min(t, y);
                    b = std::max(b, y + 1);
                }
            }
            // r > l only when some pixel remained, so a tile whose differences were all kept or
            // moved adds nothing.
            if (r > l) {
                size_t i = static_cast<size_t>(ty) * tilesX_ + tx;
                dirty[i] = 1;
                bounds[i] = PixelRect::fromEdges(l, t, r, b);
            }
        }
    std::vector<PixelRect> out;
    // Dirty tiles up to two columns and one row apart are grouped, and each group yields the union
    // of its tiles' pixel bounds.
    for (const auto& cells : clusters(dirty, tilesX_, tilesY_, 2, 1)) {
        PixelRect u;
        for (int c : cells) u = u.united(bounds[static_cast<size_t>(c)]);
        out.push_back(u);
    }
    return out;
}

}  // namespace kavio::ocr
