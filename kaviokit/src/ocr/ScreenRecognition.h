#pragma once
// Screen pictures to text lines with the preparation and recognizer
// settings chosen for screens: the whole picture, or one area of it (the
// part of a frame that changed). Boxes are in pixels of the picture.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavio/ocr/TextExtractionResult.h"
#include "ocr/PixelRect.h"
#include "ocr/ScreenImage.h"
#include "ocr/TesseractRecognizer.h"

namespace kavio::ocr {

extern const PreprocessOptions kScreenPreparation;
extern const RecognizerSettings kScreenRecognizer;

struct ScreenLine {
    std::string text;
    float confidence = 0;
    TextExtractionResult::Rect box;                  // pixels of the picture
    std::vector<TextExtractionResult::Rect> words;   // pixels; one per word of `text`, or none
};

// Throws OCRError::recognitionFailed as recognizeLines does.
std::vector<ScreenLine> recognizeScreen(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                        const std::string& dataDirectory);

// Only the pixels of `area` go to the recognizer; the preparation sees a
// margin around it so regional polarity judges the background as it does
// on the whole picture. `area` is clipped to the picture.
std::vector<ScreenLine> recognizeScreenArea(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                            PixelRect area, const std::string& dataDirectory);

}  // namespace kavio::ocr
