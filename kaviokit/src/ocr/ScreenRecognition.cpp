#include "ocr/ScreenRecognition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kavio::ocr {

// Chosen by word recall and CPU time on UI-like screens (ocr_bench
// --variants): regional polarity lifts dark themes and coloured bubbles;
// enlarging by 10 % lets 13 px UI fonts read cleanly (shortcut labels such
// as "Ctrl+Z" come out as "Ctri" at their drawn size, which misses about 2 %
// of the words; 15 % finds a few more on dark screens and fewer on light
// ones for a few per cent more CPU); automatic page segmentation keeps
// the columns of a pane apart (windows side by side are read as separate
// panes, see recognizeScreen); the screen layout skips Tesseract's table, vertical-text
// and pitch steps; inverted retries are pointless after polarity
// normalisation (they cost a second recognition of every doubtful line).
const PreprocessOptions kScreenPreparation{Polarity::regional, 1.1};
const RecognizerSettings kScreenRecognizer{3, 0.0, 0, true, true};

namespace {

// Regional polarity judges a pixel by windows reaching 24 pixels from it and
// by edges that run straight for 32 pixels: a margin of both keeps an area's
// preparation the same as the whole picture's. Even, as the context's corner
// is, so that its half-resolution cells are the whole picture's.
constexpr int kPreparationMargin = 56;
// White around an area: Tesseract finds lines poorly when ink touches the edge.
constexpr int kBorder = 10;
// Regions less tall than this hold no text.
constexpr int kMinRegionHeight = 8;
// A region at least this wide and tall is a window's or a pane's content,
// read on its own; the smaller ones (title bars, buttons, status bars,
// scroll bars) are read together.
constexpr int kPaneWidth = 160, kPaneHeight = 64;

// One block of text, for the blocks of an area.
const RecognizerSettings kBlockRecognizer{6, 0.0, 0, true, true};

// Darker than this after preparation is ink.
constexpr uint8_t kInk = 192;
// Ink straighter and longer than any glyph of screen text: a panel's or a
// menu's border, a divider, an underline.
constexpr int kRuleLength = 40;
// Blank columns this wide part text that does not read as one line: panes, a
// menu over an editor, a label and its shortcut. Word spaces of screen fonts
// are far narrower.
constexpr int kColumnGap = 24;

// Whitens thin straight lines of ink. They tie the rows or the columns of
// unrelated text together, so the blocks below could not be told apart, and
// the recognizer reads them as "|" or "_".
void eraseRules(GrayImage& img) {
    auto ink = [&](int x, int y) { return x >= 0 && y >= 0 && x < img.width && y < img.height && img.row(y)[x] < kInk; };
    std::vector<std::pair<int, int>> erase;  // x, y
    // Along `lines` lines of `length` pixels; at(i, j) is the j-th pixel of line i.
    auto scan = [&](int lines, int length, auto at) {
        auto inkAt = [&](int i, int j) {
            auto [x, y] = at(i, j);
            return ink(x, y);
        };
        for (int i = 0; i < lines; ++i)
            for (int j = 0; j < length;) {
                if (!inkAt(i, j)) {
                    ++j;
                    continue;
                }
                int end = j;
                while (end < length && inkAt(i, end)) ++end;
                if (end - j >= kRuleLength) {
                    // Thin: little ink three lines off on either side.
                    int beside = 0;
                    for (int k = j; k < end; ++k) beside += inkAt(i - 3, k) || inkAt(i + 3, k);
                    if (beside * 2 < end - j)
                        for (int k = j; k < end; ++k) erase.push_back(at(i, k));
                }
                j = end;
            }
    };
    scan(img.width, img.height, [](int i, int j) { return std::pair{i, j}; });  // columns
    scan(img.height, img.width, [](int i, int j) { return std::pair{j, i}; });  // rows
    for (auto [x, y] : erase) img.row(y)[x] = 255;
}

// Ink no more than this far from an edge, in a line along it at least
// kEdgeLineLength long, is the edge's own line: a window's frame or a
// panel's border. Where its background changes, along the frame of a window
// on a dark desktop, only the part beside the text may come out as ink, as
// short as the text is tall and with letters at its side, so it is no rule
// to eraseRules; read, it is a first letter ("jwalrus").
constexpr int kEdgeLineLength = 6;

// Whitens the lines of ink that lie on the edges of `edges` (cells of 2 x 2
// pixels of `img`).
void eraseEdgeLines(GrayImage& img, const EdgeMap& edges) {
    auto ink = [&](int x, int y) { return x >= 0 && y >= 0 && x < img.width && y < img.height && img.row(y)[x] < kInk; };
    // At most two pixels across: the strokes of letters big enough to make
    // edges of their own are wider.
    auto thin = [&](int x, int y, bool vertical) {
        return vertical ? !ink(x - 2, y) && !ink(x + 2, y) : !ink(x, y - 2) && !ink(x, y + 2);
    };
    std::vector<std::pair<int, int>> erase;  // x, y
    // Pixels next to the boundary between cells c - 1 and c of a line: 2c - 1 and 2c.
    auto scan = [&](int lines, int length, bool vertical) {
        for (int i = 1; i < lines; ++i) {  // boundary before cell i
            for (int side : {2 * i - 1, 2 * i}) {
                auto at = [&](int j) { return vertical ? std::pair{side, j} : std::pair{j, side}; };
                auto onEdge = [&](int j) {
                    return vertical ? edges.leftOf(i, std::min(edges.height - 1, j / 2))
                                    : edges.aboveOf(std::min(edges.width - 1, j / 2), i);
                };
                if (side >= (vertical ? img.width : img.height)) continue;
                for (int j = 0; j < length;) {
                    auto lineAt = [&](int k) {
                        auto [px, py] = at(k);
                        return onEdge(k) && ink(px, py) && thin(px, py, vertical);
                    };
                    if (!lineAt(j)) {
                        ++j;
                        continue;
                    }
                    int end = j;
                    while (end < length && lineAt(end)) ++end;
                    if (end - j >= kEdgeLineLength)
                        for (int k = j; k < end; ++k) erase.push_back(at(k));
                    j = end;
                }
            }
        }
    };
    scan(edges.width, img.height, true);
    scan(edges.height, img.width, false);
    for (auto [x, y] : erase) img.row(y)[x] = 255;
}

struct Run {
    int begin, end;
};

// Runs of inked positions, joined across gaps of at most `join` blank ones.
std::vector<Run> inkRuns(const std::vector<bool>& inked, int join) {
    std::vector<Run> runs;
    for (int i = 0; i < static_cast<int>(inked.size()); ++i) {
        if (!inked[static_cast<size_t>(i)]) continue;
        if (!runs.empty() && i - runs.back().end <= join) runs.back().end = i + 1;
        else runs.push_back({i, i + 1});
    }
    return runs;
}

// The blocks of text of `area` of a prepared picture, in reading order: the
// area is cut at blank rows into bands, a band at wide blank columns into
// pieces, and each piece again, until nothing more parts. Each block is
// trimmed to its ink with a little white around (antialiased edges are
// lighter than ink), no further than halfway to its neighbours and never
// out of `room`.
void cutBlocks(const GrayImage& img, const PixelRect& area, const PixelRect& room, int depth,
               std::vector<PixelRect>& out) {
    auto inkAt = [&](int x, int y) { return img.row(y)[x] < kInk; };
    std::vector<bool> rowInk(static_cast<size_t>(area.height), false);
    for (int y = 0; y < area.height; ++y)
        for (int x = area.x; x < area.right() && !rowInk[static_cast<size_t>(y)]; ++x)
            rowInk[static_cast<size_t>(y)] = inkAt(x, area.y + y);
    // One blank row inside a glyph (the dot of an i) does not split a line.
    std::vector<Run> rows = inkRuns(rowInk, 1);
    // Slivers (a dash, dots, an underline a few rows off) join the nearer neighbour.
    for (size_t i = 0; i < rows.size();) {
        if (rows.size() > 1 && rows[i].end - rows[i].begin < 4) {
            int above = i > 0 ? rows[i].begin - rows[i - 1].end : 1 << 20;
            int below = i + 1 < rows.size() ? rows[i + 1].begin - rows[i].end : 1 << 20;
            if (std::min(above, below) <= 3) {
                if (above <= below) rows[i - 1].end = rows[i].end;
                else rows[i + 1].begin = rows[i].begin;
                rows.erase(rows.begin() + static_cast<long>(i));
                continue;
            }
        }
        ++i;
    }
    constexpr int kRowMargin = 3, kColumnMargin = 4;
    // Half the gap to a neighbour; at the area's edge the room decides.
    auto margin = [](bool neighbour, int gap, int most) { return neighbour ? std::min(gap / 2, most) : most; };
    for (size_t i = 0; i < rows.size(); ++i) {
        const int top = area.y + rows[i].begin, bottom = area.y + rows[i].end;
        std::vector<bool> columnInk(static_cast<size_t>(area.width), false);
        for (int x = 0; x < area.width; ++x)
            for (int y = top; y < bottom && !columnInk[static_cast<size_t>(x)]; ++y)
                columnInk[static_cast<size_t>(x)] = inkAt(area.x + x, y);
        std::vector<Run> columns = inkRuns(columnInk, kColumnGap - 1);
        const int up = margin(i > 0, i > 0 ? rows[i].begin - rows[i - 1].end : 0, kRowMargin);
        const int down = margin(i + 1 < rows.size(), i + 1 < rows.size() ? rows[i + 1].begin - rows[i].end : 0, kRowMargin);
        for (size_t j = 0; j < columns.size(); ++j) {
            const int left = margin(j > 0, j > 0 ? columns[j].begin - columns[j - 1].end : 0, kColumnMargin);
            const int right = margin(j + 1 < columns.size(), j + 1 < columns.size() ? columns[j + 1].begin - columns[j].end : 0,
                                     kColumnMargin);
            PixelRect piece = PixelRect::fromEdges(area.x + columns[j].begin, top, area.x + columns[j].end, bottom);
            PixelRect slot =
                PixelRect::fromEdges(piece.x - left, piece.y - up, piece.right() + right, piece.bottom() + down)
                    .intersected(room);
            // Parted: the piece may part further (its own blank rows).
            if ((rows.size() > 1 || columns.size() > 1) && depth < 8) cutBlocks(img, piece, slot, depth + 1, out);
            else out.push_back(slot);
        }
    }
}

std::vector<PixelRect> textBlocks(const GrayImage& img) {
    std::vector<PixelRect> blocks;
    const PixelRect all{0, 0, img.width, img.height};
    cutBlocks(img, all, all, 0, blocks);
    return blocks;
}

// Recognised pixels (less `border` of white around the picture) back to the
// picture: scaled by `sx`, `sy`, moved into `area` and kept inside it.
std::vector<ScreenLine> toPicture(std::vector<RecognizedLine> lines, const PixelRect& area, int border, double sx,
                                  double sy) {
    auto box = [&](int l, int t, int w, int h) {
        double x0 = std::clamp(area.x + (l - border) * sx, double(area.x), double(area.right()));
        double y0 = std::clamp(area.y + (t - border) * sy, double(area.y), double(area.bottom()));
        double x1 = std::clamp(area.x + (l + w - border) * sx, double(area.x), double(area.right()));
        double y1 = std::clamp(area.y + (t + h - border) * sy, double(area.y), double(area.bottom()));
        return TextExtractionResult::Rect{x0, y0, x1 - x0, y1 - y0};
    };
    std::vector<ScreenLine> out;
    out.reserve(lines.size());
    for (auto& line : lines) {
        ScreenLine s{std::move(line.text), line.confidence, box(line.left, line.top, line.width, line.height), {}};
        s.words.reserve(line.words.size());
        for (const auto& w : line.words) s.words.push_back(box(w.left, w.top, w.width, w.height));
        out.push_back(std::move(s));
    }
    return out;
}

// `img` with kBorder white pixels around.
GrayImage framed(const GrayImage& img) {
    GrayImage out(img.width + 2 * kBorder, img.height + 2 * kBorder);
    std::fill(out.pixels.begin(), out.pixels.end(), 255);
    for (int y = 0; y < img.height; ++y)
        std::memcpy(out.row(y + kBorder) + kBorder, img.row(y), static_cast<size_t>(img.width));
    return out;
}

// Reads a block of an area that lies at `place` in the picture.
std::vector<ScreenLine> readBlock(const GrayImage& block, const PixelRect& place, const std::string& dataDirectory) {
    GrayImage enlarged = scaled(block, kScreenPreparation.scale);
    return toPicture(recognizeLines(framed(enlarged), dataDirectory, kBlockRecognizer), place, kBorder,
                     static_cast<double>(block.width) / enlarged.width,
                     static_cast<double>(block.height) / enlarged.height);
}

// The pixels of `picture` inside `box` for which `mine(x, y)` holds, the
// others white, trimmed to their ink with a little white around; `box`
// becomes the piece's place. Empty when they hold no ink.
template <class Mine>
GrayImage maskedPiece(const GrayImage& picture, PixelRect& box, Mine&& mine) {
    constexpr int kMargin = 4;
    PixelRect ink;
    for (int y = box.y; y < box.bottom(); ++y) {
        const uint8_t* s = picture.row(y);
        for (int x = box.x; x < box.right(); ++x)
            if (s[x] < kInk && mine(x, y)) ink = ink.united({x, y, 1, 1});
    }
    if (ink.empty()) return {};
    box = ink.expanded(kMargin, kMargin).intersected(box);
    GrayImage piece(box.width, box.height);
    for (int y = 0; y < box.height; ++y) {
        const uint8_t* s = picture.row(box.y + y) + box.x;
        uint8_t* d = piece.row(y);
        for (int x = 0; x < box.width; ++x) d[x] = mine(box.x + x, box.y + y) ? s[x] : 255;
    }
    return piece;
}

// The boxes of regions (pixels of the picture, clipped to `within`), by
// label; the picture's cells are those of `regions`.
std::vector<PixelRect> regionBoxes(const ScreenRegions& regions, const PixelRect& within) {
    std::vector<PixelRect> boxes(static_cast<size_t>(regions.count));
    for (int cy = std::max(0, within.y / 2); cy <= std::min(regions.height - 1, (within.bottom() - 1) / 2); ++cy)
        for (int cx = std::max(0, within.x / 2); cx <= std::min(regions.width - 1, (within.right() - 1) / 2); ++cx) {
            auto& b = boxes[static_cast<size_t>(regions.at(cx, cy))];
            b = b.united({2 * cx, 2 * cy, 2, 2});
        }
    for (auto& b : boxes) b = b.intersected(within);
    return boxes;
}

// Regions grouped into panes: each region of at least kPaneWidth x
// kPaneHeight is one, in reading order (top to bottom, then left to right),
// and the smaller regions together are the last. With less than two large
// regions, the whole picture is the only pane.
struct Panes {
    int width = 0, height = 0;  // cells
    std::vector<int> label;     // pane per cell
    std::vector<PixelRect> boxes;
    int at(int x, int y) const { return label[static_cast<size_t>(y) * width + x]; }
};

Panes panesOf(const ScreenRegions& regions, const PixelRect& all) {
    Panes out;
    const auto boxes = regionBoxes(regions, all);
    std::vector<int> large;
    for (int i = 0; i < regions.count; ++i)
        if (boxes[static_cast<size_t>(i)].width >= kPaneWidth && boxes[static_cast<size_t>(i)].height >= kPaneHeight)
            large.push_back(i);
    if (large.size() < 2) {
        out.boxes.push_back(all);
        return out;
    }
    std::sort(large.begin(), large.end(), [&](int a, int b) {
        const auto &p = boxes[static_cast<size_t>(a)], &q = boxes[static_cast<size_t>(b)];
        return p.y != q.y ? p.y < q.y : p.x < q.x;
    });
    const int small = static_cast<int>(large.size());
    std::vector<int> paneOf(static_cast<size_t>(regions.count), small);
    for (size_t k = 0; k < large.size(); ++k) paneOf[static_cast<size_t>(large[k])] = static_cast<int>(k);
    out.width = regions.width;
    out.height = regions.height;
    out.label.resize(regions.label.size());
    for (size_t c = 0; c < regions.label.size(); ++c) out.label[c] = paneOf[static_cast<size_t>(regions.label[c])];
    out.boxes.assign(large.size() + 1, PixelRect{});
    for (int i = 0; i < regions.count; ++i) {
        auto& p = out.boxes[static_cast<size_t>(paneOf[static_cast<size_t>(i)])];
        p = p.united(boxes[static_cast<size_t>(i)]);
    }
    if (out.boxes.back().empty()) out.boxes.pop_back();
    return out;
}

}  // namespace

std::vector<ScreenLine> recognizeScreen(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                        const std::string& dataDirectory) {
    GrayImage prepared = grayFromBGRA(bgra, width, height, bytesPerRow);
    EdgeMap edges;
    normalizePolarity(prepared, kScreenPreparation.polarity, &edges);
    // A window's frame runs a few pixels from the first letters of its lines
    // and is read as part of them ("lway" for "way").
    eraseRules(prepared);
    eraseEdgeLines(prepared, edges);
    const PixelRect all{0, 0, width, height};
    const Panes panes = panesOf(enclosedRegions(edges), all);
    GrayImage enlarged = scaled(prepared, kScreenPreparation.scale);
    const double sx = static_cast<double>(width) / enlarged.width, sy = static_cast<double>(height) / enlarged.height;
    if (panes.boxes.size() <= 1)
        return toPicture(recognizeLines(enlarged, dataDirectory, kScreenRecognizer), all, 0, sx, sy);

    // Tesseract's page layout keeps windows that stand side by side poorly
    // apart: lines at the same height are read as one line across both, a
    // mix of two fonts and pitches that loses words of each. Each pane is
    // read on its own, as a crop of its window would be: the pixels of the
    // whole enlarged picture that lie in it, the others white.
    std::vector<ScreenLine> out;
    for (size_t pane = 0; pane < panes.boxes.size(); ++pane) {
        const PixelRect& b = panes.boxes[pane];
        PixelRect box = PixelRect::fromEdges(static_cast<int>(b.x / sx), static_cast<int>(b.y / sy),
                                             static_cast<int>(std::ceil(b.right() / sx)),
                                             static_cast<int>(std::ceil(b.bottom() / sy)))
                            .clipped(enlarged.width, enlarged.height);
        GrayImage piece = maskedPiece(enlarged, box, [&](int x, int y) {
            return panes.at(std::min(panes.width - 1, static_cast<int>(x * sx) / 2),
                            std::min(panes.height - 1, static_cast<int>(y * sy) / 2)) == static_cast<int>(pane);
        });
        if (piece.width == 0) continue;
        auto lines = recognizeLines(framed(piece), dataDirectory, kScreenRecognizer);
        for (auto& l : lines) {  // pixels of `enlarged`
            l.left += box.x, l.top += box.y;
            for (auto& w : l.words) w.left += box.x, w.top += box.y;
        }
        for (auto& l : toPicture(std::move(lines), all, kBorder, sx, sy)) out.push_back(std::move(l));
    }
    return out;
}

std::vector<ScreenLine> recognizeScreenArea(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                            PixelRect area, const std::string& dataDirectory) {
    area = area.clipped(width, height);
    if (area.empty()) return {};
    PixelRect context = area.expanded(kPreparationMargin, kPreparationMargin).clipped(width, height);
    context = PixelRect::fromEdges(context.x & ~1, context.y & ~1, context.right(), context.bottom());
    GrayImage gray = grayFromBGRA(bgra + static_cast<size_t>(context.y) * bytesPerRow + static_cast<size_t>(context.x) * 4,
                                  context.width, context.height, bytesPerRow);
    EdgeMap edges;
    normalizePolarity(gray, kScreenPreparation.polarity, &edges);
    eraseEdgeLines(gray, edges);
    const ScreenRegions regions = enclosedRegions(edges);
    const PixelRect core = area.moved(-context.x, -context.y);  // in the context

    // Tesseract's page layout reads a few lines cut out of a screen poorly
    // (an indented line over a longer one comes out split and doubtful, a
    // menu over an editor mixes the two), so each block of ink is read on
    // its own, as the lines are when the layout of the whole picture is found;
    // the blocks of each region apart, as the whole picture's regions are.
    std::vector<ScreenLine> out;
    const std::vector<PixelRect> boxes = regionBoxes(regions, core);
    std::vector<int> order;
    for (int i = 0; i < regions.count; ++i)
        if (boxes[static_cast<size_t>(i)].height >= kMinRegionHeight) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const auto &p = boxes[static_cast<size_t>(a)], &q = boxes[static_cast<size_t>(b)];
        return p.y != q.y ? p.y < q.y : p.x < q.x;
    });
    for (int region : order) {
        PixelRect box = boxes[static_cast<size_t>(region)];
        GrayImage own = maskedPiece(gray, box, [&](int x, int y) {
            return regions.at(std::min(regions.width - 1, x / 2), std::min(regions.height - 1, y / 2)) == region;
        });
        if (own.width == 0) continue;
        eraseRules(own);
        for (const PixelRect& band : textBlocks(own)) {
            GrayImage piece(band.width, band.height);
            for (int y = 0; y < band.height; ++y)
                std::memcpy(piece.row(y), own.row(band.y + y) + band.x, static_cast<size_t>(band.width));
            for (auto& l : readBlock(piece, band.moved(box.x + context.x, box.y + context.y), dataDirectory))
                out.push_back(std::move(l));
        }
    }
    return out;
}

}  // namespace kavio::ocr
