#pragma once
// The outcome of one text recognition: the kept lines and their joined text.
// Plain value.

#include <cstddef>
#include <string>
#include <vector>

#include "kavio/common/Date.h"

namespace kavio {

struct TextExtractionResult {
    // A rectangle in image coordinates normalised to 0...1 of the image's
    // width and height; the origin is the image's top-left corner.
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };

    // One recognised line.
    struct TextObservation {
        std::string text;
        float confidence = 0;  // 0...1
        Rect boundingBox;
        // The boxes of the words of `text` (separated by single spaces), in
        // order, when the recognizer gave them; they let a later frame keep
        // the words that did not change (IncrementalRecognizer).
        std::vector<Rect> wordBoxes;
        bool operator==(const TextObservation&) const = default;
    };

    std::string captureId;
    std::string text;  // the observations' texts joined by single spaces
    std::vector<TextObservation> observations;  // in reading order
    double processingDuration = 0;  // seconds
    Date timestamp{};

    // Lines in order, confidence floor applied, timing taken now.
    static TextExtractionResult make(std::string captureId, std::vector<TextObservation> lines,
                                     float minimumConfidence, Date startTime);

    bool hasText() const { return !text.empty(); }
    size_t observationCount() const { return observations.size(); }
    float averageConfidence() const;
    // "TextExtractionResult(captureId: abc, chars: 11, observations: 2, avgConfidence: 0.60, duration: 0.12s)"
    std::string description() const;
};

}  // namespace kavio
