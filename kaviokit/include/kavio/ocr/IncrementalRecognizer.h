#pragma once
// Text recognition of a display's frames that costs what changed, not the
// whole screen. Recognising a whole 1080p screen costs Tesseract 0.5-1 s of
// CPU, yet between two frames most of the text is usually the same: a line
// typed, a message added, a page scrolled by a few lines, a menu opened.
//
// The previous frame and its text lines (with their word boxes) are kept.
// A new frame is compared with it pixel by pixel: words whose pixels are
// unchanged stay, words of content that moved vertically (scrolling, lines
// pushed down by an inserted line) move along with it, and only the areas
// holding new content go to the recognizer, widened to the whole lines they
// touch. The result reads as if the whole frame had been recognised: one
// observation per line with its box in the whole frame, the kept lines and
// the new ones in reading order, the text of all of them.
//
// Where the frame's source tells what changed since the previous frame (a
// compositor's damage regions, by the pictures' serials), only the pixels
// there are compared.
//
// A frame is recognised whole when there is no previous frame, its size or
// the window in front changed, its new content covers more than
// Options::wholeFrameShare of it, or after Options::maxPartialInARow partial
// recognitions in a row (so differences from a whole recognition never pile
// up).
//
// Threading: one IncrementalRecognizer per display, used by one thread at a
// time with that display's frames in capture order (any order is correct,
// only slower). stats() may be read from any thread. recognizeChange() is a
// pure function and may run on any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/common/Image.h"
#include "kavio/common/PixelBuffer.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/ocr/TextExtractionResult.h"

namespace kavio {

class IncrementalRecognizer {
public:
    struct Options {
        // New content over this share of the frame's pixels: recognised whole
        // (a window switch; a few big areas cost about as much as the frame).
        double wholeFrameShare = 0.5;
        // This many partial recognitions in a row make the next changed frame
        // be recognised whole.
        int maxPartialInARow = 20;
    };

    // How a frame was recognised.
    enum class Path {
        unchanged,    // same pixels as the previous frame: its lines again
        partial,      // only the new content recognised
        first,        // whole: no previous frame
        newSize,      // whole: the frame's size changed
        newWindow,    // whole: another window in front
        largeChange,  // whole: new content over wholeFrameShare
        refresh,      // whole: maxPartialInARow partial results in a row
    };
    static const char* text(Path path);

    struct Outcome {
        TextExtractionResult result;
        // Per observation of `result`: recognised in this call (true) or kept
        // from the previous result.
        std::vector<bool> recognized;
        // Share of the frame's pixels that went to the recognizer (0...1).
        double recognizedArea = 0;
        Path path = Path::first;
        bool whole() const { return path != Path::unchanged && path != Path::partial; }
    };

    struct Stats {
        int64_t frames = 0;
        int64_t unchanged = 0;
        int64_t partial = 0;
        int64_t whole = 0;  // all whole recognitions, for any reason below
        int64_t wholeForSize = 0;
        int64_t wholeForWindow = 0;
        int64_t wholeForLargeChange = 0;
        int64_t wholeForRefresh = 0;
        double recognizedArea = 0;  // sum over frames of Outcome::recognizedArea
        int64_t linesKept = 0;
        int64_t linesRecognized = 0;
    };

    // Where a frame may differ from the frame recognised before it, as its
    // source was told: the picture's serial and its stream's change history
    // (PixelBuffer::changedSince). Without a history the whole frame is compared.
    struct ChangeHint {
        uint64_t serial = 0;
        std::shared_ptr<const ChangeHistory> history;
    };

    explicit IncrementalRecognizer(const OCREngine& engine);
    IncrementalRecognizer(const OCREngine& engine, Options options);

    // Recognises the display's next frame. `frameId` becomes the result's
    // captureId; `frontWindow` names the window in front when the frame was
    // taken (any text that tells windows apart; nothing when unknown). The
    // frame is kept (pass it with std::move to spare a copy). Throws
    // OCRError as OCREngine::extractText does (an empty frame:
    // imageLoadFailed); after a failure the next frame is recognised whole.
    TextExtractionResult recognize(Image frame, const std::string& frameId,
                                   const std::optional<std::string>& frontWindow);
    // The same, with which lines are new, the area recognised and the path.
    Outcome recognizeDetailed(Image frame, const std::string& frameId,
                              const std::optional<std::string>& frontWindow);
    // With what its source told of the frame's change since the previous one.
    Outcome recognizeDetailed(Image frame, const std::string& frameId,
                              const std::optional<std::string>& frontWindow, const ChangeHint& hint);

    // Forgets the previous frame: the next one is recognised whole.
    void reset();
    Stats stats() const;
    const Options& options() const { return options_; }

    // The pure form: what the incremental path makes of `current` given the
    // previous frame and its result (a whole or an incremental one). Whole
    // when the sizes differ or the new content exceeds wholeFrameShare;
    // maxPartialInARow is not used. Durations are measured from `startTime`.
    // With `changed`, the two frames are the same outside those areas.
    static Outcome recognizeChange(const OCREngine& engine, const Image& previous,
                                   const TextExtractionResult& previousResult, const Image& current,
                                   const std::string& captureId, Date startTime, const Options& options,
                                   const std::vector<PixelBuffer::Area>* changed = nullptr);
    static Outcome recognizeChange(const OCREngine& engine, const Image& previous,
                                   const TextExtractionResult& previousResult, const Image& current,
                                   const std::string& captureId, Date startTime);

private:
    const OCREngine& engine_;
    Options options_;
    std::optional<Image> previous_;
    TextExtractionResult previousResult_;
    std::optional<std::string> previousWindow_;
    uint64_t previousSerial_ = 0;  // 0: unknown
    int partialInARow_ = 0;
    mutable std::mutex statsMutex_;
    Stats stats_;
};

}  // namespace kavio
