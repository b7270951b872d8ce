#pragma once
// OCREngine turns one screen picture into plain text for the search index,
// with Tesseract 5 (language "eng", LSTM engine). Pictures are prepared for
// screens first: dark themes and dark or coloured panels are inverted region
// by region and pale UI text is stretched to full contrast.
//
// Thread-safe: any thread may call any operation, and calls on different
// threads recognise at the same time. Each thread makes its own Tesseract
// engine on its first call and reuses it afterwards, so callers should
// recognise on a small, long-lived set of threads (a thread pool). The
// shared instance lives for the whole process.

#include <filesystem>
#include <optional>
#include <string>

#include "kavio/common/PixelBuffer.h"
#include "kavio/common/Date.h"
#include "kavio/common/Image.h"
#include "kavio/ocr/OCRError.h"
#include "kavio/ocr/TextExtractionResult.h"

namespace kavio {

class OCREngine {
public:

    // Finds the language data: $TESSDATA_PREFIX when set (the directory that
    // holds eng.traineddata, or its parent with a "tessdata" folder), else
    // the usual install locations of Debian and of source builds.
    OCREngine();
    // Uses the language data in `dataDirectory` (the folder of eng.traineddata).
    explicit OCREngine(std::filesystem::path dataDirectory);

    static constexpr float minimumConfidence = 0.3f;
    static constexpr const char* recognitionLanguage = "eng";
    static constexpr bool usesLanguageCorrection = true;

    // Recognises an image file (PNG, JPEG, TIFF, BMP, GIF, WebP, PNM).
    // Throws OCRError::imageNotFound when nothing exists at `path`,
    // OCRError::imageLoadFailed when it cannot be read as an image,
    // OCRError::recognitionFailed when recognition fails.
    TextExtractionResult extractText(const std::filesystem::path& path, const std::string& captureId) const;
    // Recognises a captured frame; `frameId` becomes the result's captureId.
    TextExtractionResult extractText(const PixelBuffer& buffer, const std::string& frameId) const;
    // Recognises an in-memory picture; the duration is measured from `startTime`.
    // An empty picture fails with OCRError::imageLoadFailed.
    TextExtractionResult extractText(const Image& image, const std::string& captureId, Date startTime) const;

    // Reads an image file as extractText(path, ...) does, without recognising
    // it: OCRError::imageNotFound or imageLoadFailed when it cannot.
    static Image readImage(const std::filesystem::path& path);

    // Where the language data was found; nothing when it was not.
    const std::optional<std::filesystem::path>& dataDirectory() const { return dataDirectory_; }
    static std::optional<std::filesystem::path> findDataDirectory();

private:
    TextExtractionResult recognize(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                   const std::string& captureId, Date startTime) const;
    std::optional<std::filesystem::path> dataDirectory_;
    std::filesystem::path requestedDirectory_;
};

}  // namespace kavio
