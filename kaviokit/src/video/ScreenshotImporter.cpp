/*
 * Imports still image files as one recording: a single video chunk with one frame row per picture.
 * A first pass decodes every file, checks that all share one size and optionally recognises text.
 * A second pass decodes each file again and appends it to a `VideoEncoder` at a fixed spacing. It
 * then inserts each frame row through `FrameStore`. Only one decoded picture is held at a time. If
 * anything fails during encoding, the encoder is stopped, the chunk's files and row are removed,
 * and the error is rethrown.
 */
#include "kavio/video/ScreenshotImporter.h"

#include <cstring>
#include <limits>

#include <unistd.h>

#include "kavio/common/PixelBuffer.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/common/ImageIO.h"
#include "kavio/common/Log.h"
#include "kavio/models/Frame.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio {
namespace fs = std::filesystem;

namespace {

constexpr Logger kLog(kKitSubsystem, "ScreenshotImporter");

// Formats a size as "WxH", for example "1920x1080".
std::string sizeText(const Image& i) { return std::to_string(i.width) + "x" + std::to_string(i.height); }

}  // namespace

// `noImages` has a fixed message; every other kind carries the text it was given.
std::string ScreenshotImportError::describe(Kind k, const std::string& m) {
    return k == Kind::noImages ? "No pictures to import" : m;
}


ScreenshotImporter::ScreenshotImporter(StorageManager& storage, VideoChunkStore& chunks, FrameStore& frames)
    : storage_(storage), chunks_(chunks), frames_(frames) {}

ScreenshotImporter::Result ScreenshotImporter::importImages(const std::vector<fs::path>& files,
                                                            VideoCodec codec, int64_t displayId,
                                                            const TextRecognizer& recognizeText) {
    // An empty list is rejected before any file is read or any segment is started.
    if (files.empty()) throw ScreenshotImportError::noImages();

    // Pass 1: every file decodes and all share one size; the text is
    // recognised now too. Pictures are not kept: a few hundred screenshots
    // would not fit in memory.
    int width = 0, height = 0;
    std::vector<std::optional<std::string>> texts;
    for (size_t i = 0; i < files.size(); ++i) {
        Image image = readImageFile(files[i]);
        // The first file sets the size; a later mismatch aborts before encoding starts and names
        // both files.
        if (i == 0) {
            width = image.width;
            height = image.height;
        } else if (image.width != width || image.height != height) {
            throw ScreenshotImportError::sizeMismatch("Pictures differ in size: " + files[0].filename().string() +
                                                      " is " + std::to_string(width) + "x" + std::to_string(height) +
                                                      ", " + files[i].filename().string() + " is " + sizeText(image));
        }
        std::optional<std::string> text;
        // Recognition is optional. Its failure is only logged: the text stays `nullopt` and the
        // import continues.
        if (recognizeText) {
            try {
                text = recognizeText(image);
            } catch (const std::exception& e) {
                kLog.error("Text recognition failed for %s: %s", files[i].filename().string().c_str(), e.what());
            }
        }
        texts.push_back(std::move(text));
    }

    // Pass 2: one segment, the pictures 2 s apart.
    VideoEncoderSettings settings;
    settings.codec = codec;
    settings.chunkDuration = std::numeric_limits<double>::max();  // one segment, rotated by nobody
    // Frames per second is the inverse of the spacing; for example, a spacing of 2 s gives 0.5.
    settings.expectedFrameRate = static_cast<float>(1.0 / frameSpacing);
    VideoEncoder encoder(width, height, displayId, settings, storage_, chunks_);
    encoder.startEncoding();
    // The chunk id and start time are read right after `startEncoding`, and both optionals are
    // dereferenced unchecked.
    const std::string chunkId = *encoder.currentChunkId();
    const Date start = *encoder.currentChunkStartTime();
    Result result{chunkId, {}};
    try {
        PixelBuffer buffer(width, height);
        for (size_t i = 0; i < files.size(); ++i) {
            Image image = readImageFile(files[i]);
            // Checked again because the file is decoded afresh in this pass.
            if (image.width != width || image.height != height)
                throw ScreenshotImportError::sizeMismatch(files[i].filename().string() + " changed while importing");
            buffer.lockForWriting();
            // Copies one image row at a time into the locked buffer, `bytesPerRow` bytes per row.
            for (int y = 0; y < height; ++y) std::memcpy(buffer.mutableRow(y), image.row(y), image.bytesPerRow());
            buffer.unlockForWriting();
            // Picture i sits at start + i × spacing; with a 2 s spacing, i = 2 lands at start + 4
            // s, cut to microseconds.
            Date when = start + std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::duration<double>(frameSpacing * static_cast<double>(i)));
            // The offset the encoder reports for this picture is what the frame row stores.
            int64_t offset = encoder.appendFrame(buffer, when);
            Frame frame = Frame::make(makeUUID(), chunkId, offset, when, std::string(appName),
                                      files[i].filename().string(), std::nullopt, displayId, width, height, texts[i],
                                      std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
            // Each row is inserted right after its picture is appended, so a failure leaves
            // earlier rows to be removed by the cleanup below.
            frames_.insert(frame);
            result.frameIds.push_back(frame.id);
        }
        encoder.stopEncoding();
    } catch (...) {
        // All or nothing: the rows go with the segment (frames by cascade).
        try {
            // Errors from stopping are swallowed so that the original exception is the one
            // rethrown.
            encoder.stopEncoding();
        } catch (...) {
        }
        try {
            // The encoder named the files after the segment's start; the row's
            // path is not trusted to stay under the storage root.
            const fs::path file = storage_.pathForVideoChunk(start, displayId);
            ::unlink(file.c_str());
            ::unlink(StorageManager::tempPathForVideoChunk(file).c_str());
            chunks_.deleteById(chunkId);
        } catch (const std::exception& e) {
            kLog.error("Could not remove the partial import %s: %s", chunkId.c_str(), e.what());
        }
        // Rethrows the original failure after cleanup, so the caller never receives a partial
        // result.
        throw;
    }
    return result;
}

}  // namespace kavio
