#include "kavio/ocr/IncrementalRecognizer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "kavio/common/Log.h"
#include "ocr/FrameChange.h"
#include "ocr/ScreenRecognition.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "IncrementalRecognizer");

using Rect = TextExtractionResult::Rect;
using Observation = TextExtractionResult::TextObservation;
using ocr::PixelRect;

// Kept text may sit this close to new content before antialiasing around
// its glyphs counts as a change.
constexpr int kGlyphHalo = 2;
// Areas thinner than this hold no text a screen shows.
constexpr int kMinTextHeight = 5;

// Whole pixels covering a box given in pixels.
PixelRect covering(const Rect& r) {
    int l = static_cast<int>(std::floor(r.x + 1e-6)), t = static_cast<int>(std::floor(r.y + 1e-6));
    int rr = static_cast<int>(std::ceil(r.x + r.width - 1e-6)), b = static_cast<int>(std::ceil(r.y + r.height - 1e-6));
    return PixelRect::fromEdges(l, t, std::max(rr, l + 1), std::max(b, t + 1));
}

Rect scaledRect(const Rect& r, double sx, double sy) { return {r.x * sx, r.y * sy, r.width * sx, r.height * sy}; }

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        out.push_back(text.substr(start, space - start));
        if (space == std::string::npos) return out;
        start = space + 1;
    }
}

// A line of the previous result in pixels of the frame. A line whose word
// boxes are unknown is one word.
struct Word {
    std::string text;
    Rect box;
    PixelRect pixels;
};
struct Line {
    std::string text;
    float confidence = 0;
    Rect box;
    std::vector<Word> words;
};

std::vector<Line> linesInPixels(const TextExtractionResult& result, int width, int height) {
    std::vector<Line> lines;
    lines.reserve(result.observations.size());
    for (const auto& o : result.observations) {
        // Tesseract reads a window's vertical border as a blank "line" as
        // tall as the window; taken as text it would widen a change to the
        // whole screen.
        if (o.text.find_first_not_of(" \t\n") == std::string::npos) continue;
        Line line{o.text, o.confidence, scaledRect(o.boundingBox, width, height), {}};
        auto texts = splitWords(o.text);
        if (!o.wordBoxes.empty() && texts.size() == o.wordBoxes.size()) {
            for (size_t i = 0; i < texts.size(); ++i) {
                Rect b = scaledRect(o.wordBoxes[i], width, height);
                line.words.push_back({texts[i], b, covering(b)});
            }
        } else {
            line.words.push_back({o.text, line.box, covering(line.box)});
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Consecutive words of one previous line found at one offset: a line of the
// new frame unless new content next to it makes the whole line be read again.
struct Fragment {
    size_t line = 0;
    size_t first = 0, last = 0;  // word indices, inclusive
    int offset = 0;              // the previous y less the new y
    bool alive = true;
    PixelRect pixels;            // in the new frame
};

// An area that goes to the recognizer, with the previous lines whose text it
// takes over (their words changed or touch its new content).
struct Area {
    PixelRect rect;
    // The rows of the new content itself: lines are taken in only where
    // they cross these, so that widening never walks from line to line down
    // the screen.
    PixelRect rows;
    std::vector<size_t> lines;
    std::vector<ocr::ScreenLine> found;
};

// Rows shared by two boxes.
int verticalOverlap(const PixelRect& a, const PixelRect& b) {
    return std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y);
}

// Whether text in `box` continues into `area` on the same line: the two
// share rows and lie within a word gap of each other.
bool sameLine(const PixelRect& box, const PixelRect& area) {
    int rows = verticalOverlap(box, area);
    if (rows < std::max(2, static_cast<int>(0.3 * std::min(box.height, area.height)))) return false;
    int gap = std::max(4, 2 * box.height);
    return box.x - gap < area.right() && area.x < box.right() + gap;
}

// Whether two areas of new content are pieces of one line ("Line 41" and
// "Column 57" of a status bar): they share most rows and lie a word gap apart.
bool sameLineAreas(const PixelRect& a, const PixelRect& b) {
    int h = std::min(a.height, b.height);
    if (verticalOverlap(a, b) * 2 < h) return false;
    int gap = 2 * std::min(h, 24);
    return a.x - gap < b.right() && b.x < a.right() + gap;
}

double overlapShare(const Rect& a, const Rect& b) {  // of a's area
    double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    double area = a.width * a.height;
    return w > 0 && h > 0 && area > 0 ? w * h / area : 0;
}

struct Entry {
    Observation observation;
    bool recognized = false;
};

Rect normalised(const Rect& r, int width, int height) {
    return {r.x / width, r.y / height, r.width / width, r.height / height};
}

Observation observationOf(const ocr::ScreenLine& s, int width, int height) {
    Observation o{s.text, s.confidence, normalised(s.box, width, height), {}};
    for (const auto& w : s.words) o.wordBoxes.push_back(normalised(w, width, height));
    return o;
}

Rect united(const Rect& a, const Rect& b) {
    double l = std::min(a.x, b.x), t = std::min(a.y, b.y);
    return {l, t, std::max(a.x + a.width, b.x + b.width) - l, std::max(a.y + a.height, b.y + b.height) - t};
}

Observation observationOf(const Line& line, const Fragment& f, int width, int height) {
    Observation o;
    o.confidence = line.confidence;
    Rect box{};
    for (size_t i = f.first; i <= f.last; ++i) {
        const Rect& w = line.words[i].box;
        Rect moved{w.x, w.y - f.offset, w.width, w.height};
        if (i > f.first) o.text += ' ';
        o.text += line.words[i].text;
        box = i == f.first ? moved : united(box, moved);
        o.wordBoxes.push_back(normalised(moved, width, height));
    }
    if (f.first == 0 && f.last + 1 == line.words.size()) box = {line.box.x, line.box.y - f.offset, line.box.width, line.box.height};
    // A line kept as one piece because its words were unknown has no word boxes.
    if (line.words.size() == 1 && splitWords(line.text).size() != 1) o.wordBoxes.clear();
    o.boundingBox = normalised(box, width, height);
    return o;
}

// Where a block of new lines goes when it replaces no previous line: after
// the nearest line above that shares columns with it, else before the
// nearest such line below, else by height.
size_t anchorFor(const std::vector<Entry>& list, const Rect& block) {
    auto sharesColumns = [&](const Rect& r) { return r.x < block.x + block.width && block.x < r.x + r.width; };
    std::optional<size_t> above, below;
    double aboveBottom = -1e18, belowTop = 1e18;
    for (size_t i = 0; i < list.size(); ++i) {
        const Rect& r = list[i].observation.boundingBox;
        double centre = r.y + r.height / 2;
        if (!sharesColumns(r)) continue;
        if (centre <= block.y && r.y + r.height >= aboveBottom) {
            aboveBottom = r.y + r.height;
            above = i;
        } else if (centre > block.y && r.y < belowTop) {
            belowTop = r.y;
            below = i;
        }
    }
    if (above) return *above + 1;
    if (below) return *below;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].observation.boundingBox.y > block.y) return i;
    return list.size();
}

IncrementalRecognizer::Outcome wholeFrame(const OCREngine& engine, const Image& current, const std::string& captureId,
                                          Date startTime, IncrementalRecognizer::Path path) {
    IncrementalRecognizer::Outcome out;
    out.result = engine.extractText(current, captureId, startTime);
    out.recognized.assign(out.result.observations.size(), true);
    out.recognizedArea = 1.0;
    out.path = path;
    return out;
}

}  // namespace

const char* IncrementalRecognizer::text(Path path) {
    switch (path) {
        case Path::unchanged: return "unchanged";
        case Path::partial: return "partial";
        case Path::first: return "first";
        case Path::newSize: return "newSize";
        case Path::newWindow: return "newWindow";
        case Path::largeChange: return "largeChange";
        case Path::refresh: return "refresh";
    }
    return "";
}

IncrementalRecognizer::Outcome IncrementalRecognizer::recognizeChange(const OCREngine& engine, const Image& previous,
                                                                      const TextExtractionResult& previousResult,
                                                                      const Image& current,
                                                                      const std::string& captureId, Date startTime,
                                                                      const Options& options,
                                                                      const std::vector<PixelBuffer::Area>* changed) {
    const bool usable = !current.empty() && current.pixels.size() >= current.bytesPerRow() * current.height;
    if (!usable || !engine.dataDirectory()) return wholeFrame(engine, current, captureId, startTime, Path::first);
    if (previous.width != current.width || previous.height != current.height ||
        previous.pixels.size() < previous.bytesPerRow() * previous.height)
        return wholeFrame(engine, current, captureId, startTime, Path::newSize);

    const int width = current.width, height = current.height;
    std::vector<ocr::PixelRect> within;
    if (changed)
        for (const auto& a : *changed) within.push_back({a.x, a.y, a.width, a.height});
    ocr::FrameChange change(previous, current, changed ? &within : nullptr);
    const auto lines = linesInPixels(previousResult, width, height);

    // 1. Words found again, unchanged in place or moved with their content.
    // A word can also match by chance where it was (scrolled log lines that
    // all start with "test"): a line's words go with the offset that finds
    // most of them, and of two kept pieces that land on the same place the
    // bigger one stays.
    std::vector<Fragment> fragments;
    std::vector<std::vector<bool>> dropped(lines.size());
    for (size_t li = 0; li < lines.size(); ++li) {
        const Line& line = lines[li];
        const size_t n = line.words.size();
        std::vector<int> offsets;
        for (const auto& w : line.words)
            for (int d : change.candidateOffsets(w.pixels))
                if (std::find(offsets.begin(), offsets.end(), d) == offsets.end()) offsets.push_back(d);
        std::vector<std::vector<bool>> found(offsets.size(), std::vector<bool>(n, false));
        for (size_t k = 0; k < offsets.size(); ++k)
            for (size_t wi = 0; wi < n; ++wi) found[k][wi] = change.carried(line.words[wi].pixels.expanded(1, 1), offsets[k]);
        std::vector<std::optional<int>> offsetOf(n);
        for (;;) {
            size_t best = offsets.size(), bestCount = 0;
            for (size_t k = 0; k < offsets.size(); ++k) {
                size_t count = 0;
                for (size_t wi = 0; wi < n; ++wi) count += found[k][wi] && !offsetOf[wi];
                if (count > bestCount) best = k, bestCount = count;
            }
            if (best == offsets.size()) break;
            for (size_t wi = 0; wi < n; ++wi)
                if (found[best][wi] && !offsetOf[wi]) offsetOf[wi] = offsets[best];
        }
        dropped[li].assign(n, false);
        for (size_t wi = 0; wi < n; ++wi) {
            if (!offsetOf[wi]) {
                dropped[li][wi] = true;
                continue;
            }
            const int d = *offsetOf[wi];
            PixelRect now = line.words[wi].pixels.moved(0, -d);
            if (!fragments.empty() && fragments.back().line == li && fragments.back().last + 1 == wi &&
                fragments.back().offset == d) {
                fragments.back().last = wi;
                fragments.back().pixels = fragments.back().pixels.united(now);
            } else {
                fragments.push_back({li, wi, wi, d, true, now});
            }
        }
    }
    {
        std::vector<size_t> bySize(fragments.size());
        for (size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
        std::stable_sort(bySize.begin(), bySize.end(), [&](size_t a, size_t b) {
            return fragments[a].last - fragments[a].first > fragments[b].last - fragments[b].first;
        });
        // Word boxes of the pieces placed so far, in the new frame.
        std::vector<PixelRect> placed;
        auto wordsOf = [&](const Fragment& f) {
            std::vector<PixelRect> boxes;
            for (size_t wi = f.first; wi <= f.last; ++wi)
                boxes.push_back(lines[f.line].words[wi].pixels.moved(0, -f.offset));
            return boxes;
        };
        for (size_t i : bySize) {
            Fragment& f = fragments[i];
            auto boxes = wordsOf(f);
            bool clash = std::any_of(boxes.begin(), boxes.end(), [&](const PixelRect& b) {
                return std::any_of(placed.begin(), placed.end(), [&](const PixelRect& p) {
                    return b.intersected(p).area() * 2 > std::min(b.area(), p.area());
                });
            });
            if (!clash) {
                placed.insert(placed.end(), boxes.begin(), boxes.end());
                continue;
            }
            f.alive = false;
            for (size_t wi = f.first; wi <= f.last; ++wi) dropped[f.line][wi] = true;
        }
        std::erase_if(fragments, [](const Fragment& f) { return !f.alive; });
    }

    // 2. Where the new content is.
    std::vector<PixelRect> kept, previousText;
    for (const auto& f : fragments)
        for (size_t wi = f.first; wi <= f.last; ++wi)
            kept.push_back(lines[f.line].words[wi].pixels.moved(0, -f.offset).expanded(kGlyphHalo, kGlyphHalo));
    for (const auto& line : lines)
        for (const auto& w : line.words) previousText.push_back(w.pixels.expanded(kGlyphHalo, kGlyphHalo));
    std::vector<Area> areas;
    for (const auto& r : change.newContent(kept, previousText)) areas.push_back({r, r, {}, {}});

    // 3. Widen the areas to whole lines: previous words that changed there
    // and kept words on the same line are read again with the new content.
    std::vector<std::vector<bool>> taken(lines.size());
    for (size_t li = 0; li < lines.size(); ++li) taken[li].assign(lines[li].words.size(), false);
    auto addLine = [](Area& a, size_t li) {
        if (std::find(a.lines.begin(), a.lines.end(), li) == a.lines.end()) a.lines.push_back(li);
    };
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& a : areas) {
            const PixelRect band{a.rect.x, a.rows.y, a.rect.width, a.rows.height};
            for (auto& f : fragments)
                if (f.alive && sameLine(f.pixels, band)) {
                    f.alive = false;
                    a.rect = a.rect.united(f.pixels);
                    addLine(a, f.line);
                    grew = true;
                }
            for (size_t li = 0; li < lines.size(); ++li)
                for (size_t wi = 0; wi < lines[li].words.size(); ++wi) {
                    const PixelRect& box = lines[li].words[wi].pixels;
                    if (!dropped[li][wi] || taken[li][wi] || !a.rect.intersects(box) ||
                        verticalOverlap(box, a.rect) < std::min(2, box.height))
                        continue;
                    taken[li][wi] = true;
                    a.rect = a.rect.united(box);
                    addLine(a, li);
                    grew = true;
                }
        }
        for (size_t i = 0; i < areas.size(); ++i)
            for (size_t j = i + 1; j < areas.size(); ++j)
                if (areas[i].rect.intersects(areas[j].rect) || sameLineAreas(areas[i].rect, areas[j].rect)) {
                    areas[i].rect = areas[i].rect.united(areas[j].rect);
                    areas[i].rows = areas[i].rows.united(areas[j].rows);
                    for (size_t li : areas[j].lines) addLine(areas[i], li);
                    areas.erase(areas.begin() + static_cast<long>(j));
                    --j;
                    grew = true;
                }
    }
    for (auto& a : areas) a.rect = a.rect.clipped(width, height);
    std::sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) {
        return a.rect.y != b.rect.y ? a.rect.y < b.rect.y : a.rect.x < b.rect.x;
    });

    long long recognizedPixels = 0;
    for (const auto& a : areas) recognizedPixels += a.rect.area();
    const double share = static_cast<double>(recognizedPixels) / (static_cast<double>(width) * height);
    if (share > options.wholeFrameShare) return wholeFrame(engine, current, captureId, startTime, Path::largeChange);

    // 4. Recognise the areas.
    const std::string dataDirectory = engine.dataDirectory()->string();
    for (auto& a : areas) {
        if (a.rect.height < kMinTextHeight) continue;
        // A pixel more on each side keeps the antialiased edges of kept words' glyphs.
        auto found = ocr::recognizeScreenArea(current.pixels.data(), width, height, current.bytesPerRow(),
                                              a.rect.expanded(3, 3), dataDirectory);
        for (auto& s : found)
            if (s.confidence >= OCREngine::minimumConfidence) a.found.push_back(std::move(s));
    }

    // 5. One reading of each line: a new line that is mostly a kept line's
    // pixels (a sliver at an area's edge) goes; a kept line mostly covered by
    // a new one is read anew.
    auto fragmentRect = [&](const Fragment& f) {
        return Rect{static_cast<double>(f.pixels.x), static_cast<double>(f.pixels.y),
                    static_cast<double>(f.pixels.width), static_cast<double>(f.pixels.height)};
    };
    for (auto& a : areas) {
        std::erase_if(a.found, [&](const ocr::ScreenLine& s) {
            for (const auto& f : fragments)
                if (f.alive && overlapShare(s.box, fragmentRect(f)) >= 0.6) return true;
            return false;
        });
        for (auto& f : fragments)
            if (f.alive)
                for (const auto& s : a.found)
                    if (overlapShare(fragmentRect(f), s.box) >= 0.5) {
                        f.alive = false;
                        addLine(a, f.line);
                    }
    }

    // 6. Reading order: the previous order for kept lines; the lines of an
    // area where the first previous line it replaced stood, or next to their
    // neighbours when they replace none.
    std::map<size_t, std::vector<size_t>> areasAt;  // previous line index -> areas placed there
    std::vector<size_t> placedNowhere;
    for (size_t ai = 0; ai < areas.size(); ++ai) {
        if (areas[ai].found.empty()) continue;
        if (areas[ai].lines.empty()) placedNowhere.push_back(ai);
        else areasAt[*std::min_element(areas[ai].lines.begin(), areas[ai].lines.end())].push_back(ai);
    }
    std::vector<Entry> list;
    auto emitArea = [&](size_t ai) {
        for (const auto& s : areas[ai].found) list.push_back({observationOf(s, width, height), true});
    };
    size_t next = 0;
    for (size_t li = 0; li < lines.size(); ++li) {
        for (; next < fragments.size() && fragments[next].line == li; ++next)
            if (fragments[next].alive)
                list.push_back({observationOf(lines[li], fragments[next], width, height), false});
        if (auto it = areasAt.find(li); it != areasAt.end())
            for (size_t ai : it->second) emitArea(ai);
    }
    for (size_t ai : placedNowhere) {
        std::vector<Entry> block;
        Rect bounds{};
        for (const auto& s : areas[ai].found) {
            block.push_back({observationOf(s, width, height), true});
            const Rect& b = block.back().observation.boundingBox;
            bounds = block.size() == 1 ? b : united(bounds, b);
        }
        size_t at = anchorFor(list, bounds);
        list.insert(list.begin() + static_cast<long>(at), block.begin(), block.end());
    }

    Outcome out;
    std::vector<Observation> observations;
    observations.reserve(list.size());
    for (auto& e : list) {
        if (e.observation.confidence < OCREngine::minimumConfidence) continue;  // as make() drops them
        observations.push_back(std::move(e.observation));
        out.recognized.push_back(e.recognized);
    }
    out.result = TextExtractionResult::make(captureId, std::move(observations), OCREngine::minimumConfidence, startTime);
    out.recognizedArea = share;
    out.path = change.identical() ? Path::unchanged : Path::partial;
    return out;
}

IncrementalRecognizer::Outcome IncrementalRecognizer::recognizeChange(const OCREngine& engine, const Image& previous,
                                                                      const TextExtractionResult& previousResult,
                                                                      const Image& current,
                                                                      const std::string& captureId, Date startTime) {
    return recognizeChange(engine, previous, previousResult, current, captureId, startTime, Options{});
}

IncrementalRecognizer::IncrementalRecognizer(const OCREngine& engine) : IncrementalRecognizer(engine, Options{}) {}

IncrementalRecognizer::IncrementalRecognizer(const OCREngine& engine, Options options)
    : engine_(engine), options_(options) {}

TextExtractionResult IncrementalRecognizer::recognize(Image frame, const std::string& frameId,
                                                      const std::optional<std::string>& frontWindow) {
    return recognizeDetailed(std::move(frame), frameId, frontWindow).result;
}

IncrementalRecognizer::Outcome IncrementalRecognizer::recognizeDetailed(Image frame, const std::string& frameId,
                                                                        const std::optional<std::string>& frontWindow) {
    return recognizeDetailed(std::move(frame), frameId, frontWindow, ChangeHint{});
}

IncrementalRecognizer::Outcome IncrementalRecognizer::recognizeDetailed(Image frame, const std::string& frameId,
                                                                        const std::optional<std::string>& frontWindow,
                                                                        const ChangeHint& hint) {
    const Date start = now();
    Outcome out;
    std::optional<std::vector<PixelBuffer::Area>> changed;
    if (previous_ && previousSerial_ && hint.serial) {
        if (hint.serial == previousSerial_) changed.emplace();
        else if (hint.history) changed = hint.history->since(hint.serial, previousSerial_);
    }
    try {
        if (!previous_) {
            out = wholeFrame(engine_, frame, frameId, start, Path::first);
        } else if (previous_->width != frame.width || previous_->height != frame.height) {
            out = wholeFrame(engine_, frame, frameId, start, Path::newSize);
        } else if (frontWindow != previousWindow_) {
            out = wholeFrame(engine_, frame, frameId, start, Path::newWindow);
        } else {
            out = recognizeChange(engine_, *previous_, previousResult_, frame, frameId, start, options_,
                                  changed ? &*changed : nullptr);
            if (out.path == Path::partial && partialInARow_ >= options_.maxPartialInARow)
                out = wholeFrame(engine_, frame, frameId, start, Path::refresh);
        }
    } catch (...) {
        reset();
        throw;
    }
    if (out.path == Path::partial) ++partialInARow_;
    else if (out.whole()) partialInARow_ = 0;
    previous_ = std::move(frame);
    previousResult_ = out.result;
    previousWindow_ = frontWindow;
    previousSerial_ = hint.serial;

    std::lock_guard lock(statsMutex_);
    ++stats_.frames;
    switch (out.path) {
        case Path::unchanged: ++stats_.unchanged; break;
        case Path::partial: ++stats_.partial; break;
        case Path::first: ++stats_.whole; break;
        case Path::newSize: ++stats_.whole, ++stats_.wholeForSize; break;
        case Path::newWindow: ++stats_.whole, ++stats_.wholeForWindow; break;
        case Path::largeChange: ++stats_.whole, ++stats_.wholeForLargeChange; break;
        case Path::refresh: ++stats_.whole, ++stats_.wholeForRefresh; break;
    }
    stats_.recognizedArea += out.recognizedArea;
    for (bool r : out.recognized) ++(r ? stats_.linesRecognized : stats_.linesKept);
    kLog.debug("%s frame %s: %.1f%% recognised, %zu lines", text(out.path), frameId.c_str(),
               100 * out.recognizedArea, out.result.observations.size());
    return out;
}

void IncrementalRecognizer::reset() {
    previous_.reset();
    previousResult_ = {};
    previousWindow_.reset();
    previousSerial_ = 0;
    partialInARow_ = 0;
}

IncrementalRecognizer::Stats IncrementalRecognizer::stats() const {
    std::lock_guard lock(statsMutex_);
    return stats_;
}

}  // namespace kavio
