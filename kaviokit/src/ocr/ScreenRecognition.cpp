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
    GrayImage enlarged = scaled(core, kScreenPreparation.scale);
    GrayImage framed(enlarged.width + 2 * kBorder, enlarged.height + 2 * kBorder);
    std::fill(framed.pixels.begin(), framed.pixels.end(), 255);
    for (int y = 0; y < enlarged.height; ++y)
        std::memcpy(framed.row(y + kBorder) + kBorder, enlarged.row(y), static_cast<size_t>(enlarged.width));
    auto lines = recognizeLines(framed, dataDirectory, kScreenRecognizer);
    return toPicture(std::move(lines), area, kBorder, static_cast<double>(area.width) / enlarged.width,
                     static_cast<double>(area.height) / enlarged.height);
}

}  // namespace kavio::ocr
