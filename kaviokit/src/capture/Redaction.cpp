#include "kavio/capture/Redaction.h"

#include <algorithm>
#include <cstring>

namespace kavio {
namespace {

bool empty(const CaptureRect& r) { return r.width <= 0 || r.height <= 0; }

CaptureRect intersection(const CaptureRect& a, const CaptureRect& b) {
    const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<CaptureRect> subtract(const CaptureRect& a, const CaptureRect& b) {
    const CaptureRect cut = intersection(a, b);
    if (empty(cut)) return empty(a) ? std::vector<CaptureRect>{} : std::vector<CaptureRect>{a};
    std::vector<CaptureRect> out;
    // Above and below the cut across the whole width, then its left and right.
    if (cut.y > a.y) out.push_back({a.x, a.y, a.width, cut.y - a.y});
    if (cut.y + cut.height < a.y + a.height)
        out.push_back({a.x, cut.y + cut.height, a.width, a.y + a.height - (cut.y + cut.height)});
    if (cut.x > a.x) out.push_back({a.x, cut.y, cut.x - a.x, cut.height});
    if (cut.x + cut.width < a.x + a.width)
        out.push_back({cut.x + cut.width, cut.y, a.x + a.width - (cut.x + cut.width), cut.height});
    return out;
}

std::vector<CaptureRect> refusedAreas(const std::vector<JudgedWindow>& frontToBack, const CaptureRect& display,
                                      bool subtractCovering) {
    std::vector<CaptureRect> out;
    for (size_t i = 0; i < frontToBack.size(); ++i) {
        const auto& w = frontToBack[i];
        if (w.admitted) continue;
        std::vector<CaptureRect> parts;
        if (auto onDisplay = intersection(w.bounds, display); !empty(onDisplay)) parts.push_back(onDisplay);
        for (size_t j = 0; subtractCovering && j < i && !parts.empty(); ++j) {
            if (!frontToBack[j].admitted) continue;
            std::vector<CaptureRect> left;
            for (const auto& p : parts)
                for (const auto& q : subtract(p, frontToBack[j].bounds)) left.push_back(q);
            parts = std::move(left);
        }
        for (const auto& p : parts) out.push_back({p.x - display.x, p.y - display.y, p.width, p.height});
    }
    return out;
}

namespace {

void paint(uint8_t* base, int width, int height, size_t stride, const std::vector<CaptureRect>& areas) {
    const CaptureRect whole{0, 0, width, height};
    for (const auto& a : areas) {
        const CaptureRect r = intersection(a, whole);
        if (empty(r)) continue;
        uint32_t* first = reinterpret_cast<uint32_t*>(base + static_cast<size_t>(r.y) * stride) + r.x;
        std::fill(first, first + r.width, kRedactionColour);
        for (int y = 1; y < r.height; ++y)
            std::memcpy(base + static_cast<size_t>(r.y + y) * stride + static_cast<size_t>(r.x) * 4, first,
                        static_cast<size_t>(r.width) * 4);
    }
}

}  // namespace

void paintOver(PixelBuffer& picture, const std::vector<CaptureRect>& areas) {
    if (areas.empty() || !picture.baseAddress()) return;
    picture.lockForWriting();
    paint(picture.mutableBaseAddress(), picture.width(), picture.height(), picture.bytesPerRow(), areas);
    picture.unlockForWriting();
}

void paintOver(Image& picture, const std::vector<CaptureRect>& areas) {
    if (areas.empty() || picture.empty() || picture.pixels.size() < picture.bytesPerRow() * picture.height) return;
    paint(picture.pixels.data(), picture.width, picture.height, picture.bytesPerRow(), areas);
}

std::vector<CaptureRect> coveringWindows(const std::vector<CaptureWindow>& frontToBack, uint32_t windowID) {
    std::vector<CaptureRect> out;
    for (const auto& w : frontToBack) {
        if (w.windowID == windowID) {
            for (auto& r : out) r = intersection(r, w.frame);
            std::erase_if(out, [](const CaptureRect& r) { return empty(r); });
            return out;
        }
        if (w.isOnScreen && !empty(w.bounds())) out.push_back(w.bounds());
    }
    return {};
}

}  // namespace kavio
