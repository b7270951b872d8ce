#pragma once
// Adds existing screenshots (PNG or JPEG files, all of one size) to the
// history: one new video segment through VideoEncoder with the pictures 2 s
// apart in the order given, and one Frame row per picture (application
// "Imported", the file name as window title, the recognised text when a
// recognizer is given).
//
// Every file is read and checked before anything is written; a failure
// after that removes the segment and its rows again, so an import either
// happens whole or not at all. Thread-safe (no shared state).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavio/video/VideoEncoderSettings.h"
#include "kavio/common/ErrorOf.h"
#include "kavio/common/Image.h"

namespace kavio {

class StorageManager;
class VideoChunkStore;
class FrameStore;

enum class ScreenshotImportErrorKind { noImages = 0, sizeMismatch };

class ScreenshotImportError : public ErrorOf<ScreenshotImportError, ScreenshotImportErrorKind> {
public:
    static ScreenshotImportError noImages() { return {Kind::noImages, {}}; }
    // `m` is the whole text.
    static ScreenshotImportError sizeMismatch(const std::string& m) { return {Kind::sizeMismatch, m}; }

    static constexpr const char* errorDomain = "com.kavio.ScreenshotImportError";
    static std::string describe(Kind k, const std::string& m);

private:
    using ErrorOf::ErrorOf;
};

class ScreenshotImporter {
public:
    // Text recognition of one picture; nothing when it found none. A
    // recognizer that throws leaves that picture without text.
    using TextRecognizer = std::function<std::optional<std::string>(const Image&)>;

    struct Result {
        std::string chunkId;
        std::vector<std::string> frameIds;
    };

    static constexpr double frameSpacing = 2.0;  // seconds between pictures
    static constexpr const char* appName = "Imported";

    ScreenshotImporter(StorageManager& storage, VideoChunkStore& chunks, FrameStore& frames);

    // Throws ScreenshotImportError, ImageIOError (unreadable file),
    // VideoEncoderError, StorageError, DatabaseError.
    Result importImages(const std::vector<std::filesystem::path>& files, VideoCodec codec,
                        int64_t displayId, const TextRecognizer& recognizeText = nullptr);

private:
    StorageManager& storage_;
    VideoChunkStore& chunks_;
    FrameStore& frames_;
};

}  // namespace kavio
