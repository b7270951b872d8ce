#include "ocr/ScreenRecognition.h"

#include <algorithm>
#include <cstring>

namespace kavio::ocr {

// Chosen by word recall and CPU time on UI-like screens (ocr_bench
// --variants): regional polarity lifts dark themes and coloured bubbles;
// enlarging by 10 % lets 13 px UI fonts read cleanly (shortcut labels such
// as "Ctrl+Z" come out as "Ctri" at their drawn size, which misses about 2 %
// of the words; 15 % finds a few more on dark screens and fewer on light
// ones for a few per cent more CPU); automatic page segmentation keeps
// columns apart; the screen layout skips Tesseract's table, vertical-text
// and pitch steps; inverted retries are pointless after polarity
// normalisation (they cost a second recognition of every doubtful line).
const PreprocessOptions kScreenPreparation{Polarity::regional, 1.1};
const RecognizerSettings kScreenRecognizer{3, 0.0, 0, true, true};

namespace {

// The background window of regional polarity reaches 12 pixels; twice that
// keeps an area's preparation the same as the whole picture's.
constexpr int kPreparationMargin = 24;
// White around an area: Tesseract finds lines poorly when ink touches the edge.
constexpr int kBorder = 10;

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

}  // namespace

std::vector<ScreenLine> recognizeScreen(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                        const std::string& dataDirectory) {
    GrayImage prepared = prepareScreenImage(bgra, width, height, bytesPerRow, kScreenPreparation);
    auto lines = recognizeLines(prepared, dataDirectory, kScreenRecognizer);
    return toPicture(std::move(lines), {0, 0, width, height}, 0, static_cast<double>(width) / prepared.width,
                     static_cast<double>(height) / prepared.height);
}

std::vector<ScreenLine> recognizeScreenArea(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                            PixelRect area, const std::string& dataDirectory) {
    area = area.clipped(width, height);
    if (area.empty()) return {};
    PixelRect context = area.expanded(kPreparationMargin, kPreparationMargin).clipped(width, height);
    GrayImage gray = grayFromBGRA(bgra + static_cast<size_t>(context.y) * bytesPerRow + static_cast<size_t>(context.x) * 4,
                                  context.width, context.height, bytesPerRow);
    normalizePolarity(gray, kScreenPreparation.polarity);
    GrayImage core(area.width, area.height);
    for (int y = 0; y < area.height; ++y)
        std::memcpy(core.row(y), gray.row(area.y - context.y + y) + (area.x - context.x), static_cast<size_t>(area.width));

    // Tesseract's page layout reads a few lines cut out of a screen poorly
    // (an indented line over a longer one comes out split and doubtful, a
    // menu over an editor mixes the two), so each block of ink is read on
    // its own, as the lines are when the layout of the whole picture is found.
    eraseRules(core);
    std::vector<ScreenLine> out;
    for (const PixelRect& band : textBlocks(core)) {
        GrayImage piece(band.width, band.height);
        for (int y = 0; y < band.height; ++y)
            std::memcpy(piece.row(y), core.row(band.y + y) + band.x, static_cast<size_t>(band.width));
        GrayImage enlarged = scaled(piece, kScreenPreparation.scale);
        GrayImage framed(enlarged.width + 2 * kBorder, enlarged.height + 2 * kBorder);
        std::fill(framed.pixels.begin(), framed.pixels.end(), 255);
        for (int y = 0; y < enlarged.height; ++y)
            std::memcpy(framed.row(y + kBorder) + kBorder, enlarged.row(y), static_cast<size_t>(enlarged.width));
        auto lines = toPicture(recognizeLines(framed, dataDirectory, kBlockRecognizer), band.moved(area.x, area.y),
                               kBorder, static_cast<double>(band.width) / enlarged.width,
                               static_cast<double>(band.height) / enlarged.height);
        for (auto& l : lines) out.push_back(std::move(l));
    }
    return out;
}

}  // namespace kavio::ocr
