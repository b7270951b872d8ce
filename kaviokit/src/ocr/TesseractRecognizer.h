#pragma once
// The Tesseract edge: one engine per thread, made on the thread's first
// recognition and kept for the thread's life (loading the model costs about
// a tenth of a second). Engines of different threads run at the same time.
// Tesseract's OpenMP threads are switched off: on a small machine several
// frames recognised side by side use the cores better than one frame split
// over contending threads.

#include <string>
#include <vector>

#include "ocr/ScreenImage.h"

namespace kavio::ocr {

struct RecognizerSettings {
    int pageSegMode = 3;          // tesseract::PageSegMode
    double invertThreshold = 0;   // lines below this confidence are retried inverted; 0 = never
    int resolution = 0;           // pixels per inch told to Tesseract; 0 = its own estimate
    // Skips the layout steps screens do not need: table detection, vertical
    // text and the fixed-pitch test.
    bool screenLayout = true;
    // The word lists that guide the line recognizer's search. Engines with
    // and without them are made separately (the lists load with the model).
    bool dictionary = true;
};

struct PixelBox {
    int left = 0, top = 0, width = 0, height = 0;  // pixels of the recognised image
};

struct RecognizedLine {
    std::string text;  // without the line terminator
    float confidence = 0;  // 0...1
    int left = 0, top = 0, width = 0, height = 0;  // pixels of the recognised image
    // One box per word, in the order of the words of `text` (which separates
    // them by single spaces); empty when the two do not line up.
    std::vector<PixelBox> words;
};

// The lines of `image` in reading order. Throws OCRError::recognitionFailed
// when the engine cannot be made (no language data) or recognition fails.
std::vector<RecognizedLine> recognizeLines(const GrayImage& image, const std::string& dataDirectory,
                                           const RecognizerSettings& settings);

// Keeps Tesseract's and Leptonica's diagnostics off standard error and
// OpenMP to one thread per caller; idempotent.
void quietTesseract();

}  // namespace kavio::ocr
