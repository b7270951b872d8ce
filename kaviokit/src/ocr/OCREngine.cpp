/*
 * Reads a picture from a file, a locked pixel buffer or an in-memory Image and runs text
 * recognition on it. All three entry points hand BGRA pixels to recognize. recognize passes them
 * to ocr::recognizeScreen, converts every line and word box to fractions of the image size, and
 * builds a TextExtractionResult with minimumConfidence and the start time. The language-data
 * directory is chosen once, at construction. If none was found, every recognition throws an error
 * that names where the data was looked for.
 */
#include "kavio/ocr/OCREngine.h"

#include <cstdlib>
#include <memory>

#include "kavio/common/Log.h"
#include "ocr/ImageFile.h"
#include "ocr/ScreenRecognition.h"

namespace kavio {
namespace fs = std::filesystem;
namespace {

constexpr Logger kLog(kKitSubsystem, "OCREngine");

const char* const kDataDirectories[] = {
    "/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata", "/usr/share/tessdata",
    "/usr/local/share/tessdata", "/usr/local/share/tesseract-ocr/tessdata"};

// Only checks that <recognitionLanguage>.traineddata exists as a regular file in dir. Filesystem
// errors are caught through ec and count as "not there" rather than throwing.
bool hasLanguageData(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / (std::string(OCREngine::recognitionLanguage) + ".traineddata"), ec);
}

}  // namespace

OCREngine::OCREngine() : dataDirectory_(findDataDirectory()) {}

// An explicit directory without language data is not replaced by a search. It is kept in
// requestedDirectory_ only so that recognize can name it in its error.
OCREngine::OCREngine(fs::path dataDirectory) {
    if (hasLanguageData(dataDirectory)) dataDirectory_ = std::move(dataDirectory);
    else requestedDirectory_ = std::move(dataDirectory);
}

// A non-empty TESSDATA_PREFIX takes precedence over the built-in list. Otherwise the list is tried
// in order and the first directory holding the language file wins.
std::optional<fs::path> OCREngine::findDataDirectory() {
    if (const char* env = std::getenv("TESSDATA_PREFIX"); env && *env) {
        // Tesseract accepts both the data folder and its parent here.
        fs::path p(env);
        if (hasLanguageData(p)) return p;
        if (hasLanguageData(p / "tessdata")) return p / "tessdata";
        return std::nullopt;  // an explicit choice is not second-guessed
    }
    for (const char* d : kDataDirectories)
        if (hasLanguageData(d)) return fs::path(d);
    return std::nullopt;
}

Image OCREngine::readImage(const fs::path& path) {
    std::error_code ec;
    // An error while checking for the file is treated like a missing file, so both raise
    // imageNotFound.
    if (!fs::exists(path, ec)) throw OCRError::imageNotFound(path.string());
    return ocr::readImageFile(path);
}

TextExtractionResult OCREngine::extractText(const fs::path& path, const std::string& captureId) const {
    // The start time is taken before the file is read, so the reported duration includes loading
    // it.
    Date start = now();
    Image image = readImage(path);
    return recognize(image.pixels.data(), image.width, image.height, image.bytesPerRow(), captureId, start);
}

TextExtractionResult OCREngine::extractText(const PixelBuffer& buffer, const std::string& frameId) const {
    Date start = now();
    if (buffer.width() <= 0 || buffer.height() <= 0)
        throw OCRError::recognitionFailed("the pixel buffer is empty");
    // The read lock is held through the whole recognize call, which reads the pixels at
    // baseAddress.
    PixelBuffer::ReadLock lock(buffer);
    return recognize(buffer.baseAddress(), buffer.width(), buffer.height(), buffer.bytesPerRow(), frameId, start);
}

TextExtractionResult OCREngine::extractText(const Image& image, const std::string& captureId, Date startTime) const {
    // Rejects pixel data shorter than one full stride per row. For example, 100 rows at 400 bytes
    // per row need at least 40000 bytes.
    if (image.empty() || image.pixels.size() < image.bytesPerRow() * static_cast<size_t>(image.height))
        throw OCRError::imageLoadFailed("The picture has no pixels");
    return recognize(image.pixels.data(), image.width, image.height, image.bytesPerRow(), captureId, startTime);
}

TextExtractionResult OCREngine::recognize(const uint8_t* bgra, int width, int height, size_t bytesPerRow,
                                          const std::string& captureId, Date startTime) const {
    // The message names, in this order of preference: the rejected explicit directory, the current
    // TESSDATA_PREFIX (read again here), or the comma-joined built-in list.
    if (!dataDirectory_) {
        std::string where;
        if (!requestedDirectory_.empty()) {
            where = requestedDirectory_.string();
        } else if (const char* env = std::getenv("TESSDATA_PREFIX"); env && *env) {
            where = std::string("TESSDATA_PREFIX (") + env + ")";
        } else {
            for (const char* d : kDataDirectories) where += (where.empty() ? "" : ", ") + std::string(d);
        }
        throw OCRError::recognitionFailed("no language data \"" + std::string(recognitionLanguage) +
                                          ".traineddata\" in " + where);
    }
    auto lines = ocr::recognizeScreen(bgra, width, height, bytesPerRow, dataDirectory_->string());
    std::vector<TextExtractionResult::TextObservation> observations;
    observations.reserve(lines.size());
    // Worked example for an 800 x 600 image: a box at x = 100 with width 200 becomes x 0.125 and
    // width 0.25.
    const double w = width, h = height;
    auto normalised = [&](const TextExtractionResult::Rect& r) {
        return TextExtractionResult::Rect{r.x / w, r.y / h, r.width / w, r.height / h};
    };
    for (auto& line : lines) {
        // line.text is moved out, so the recognized lines must not be used after this loop.
        TextExtractionResult::TextObservation o{std::move(line.text), line.confidence, normalised(line.box), {}};
        o.wordBoxes.reserve(line.words.size());
        for (const auto& word : line.words) o.wordBoxes.push_back(normalised(word));
        observations.push_back(std::move(o));
    }
    auto result = TextExtractionResult::make(captureId, std::move(observations), minimumConfidence, startTime);
    kLog.debug("%s", result.description().c_str());
    return result;
}

}  // namespace kavio
