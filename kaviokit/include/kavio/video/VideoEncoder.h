#pragma once
// VideoEncoder turns one display's captured pictures into video segments:
// QuickTime movies (HEVC or H.264, timescale 600) written under a hidden
// temporary name and moved into place when finalized, each with a
// VideoChunk row inserted at its start and completed at its end. A picture's
// place on the timeline is its capture time's offset from the segment start,
// and the millisecond offset appendFrame returns finds exactly that picture
// again (FrameExtractor).
//
// Segments are fragmented movies flushed after every picture and locked
// (flock) while written, so a writer that dies leaves a file that crash
// repair (StorageManager::recoverIncompleteVideoChunks) can recover.
//
// A segment's row is completed before its file gets its final name.
//
// Thread-safe. Appends, rotations, starts and stops of one encoder run one
// at a time; currentChunkId, currentChunkStartTime and shouldRotateChunk
// never wait for them; emergencyFinalize returns within about 2 s (plus one
// row update) whatever else is running.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kavio/common/PixelBuffer.h"
#include "kavio/common/Date.h"
#include "kavio/common/ErrorOf.h"
#include "kavio/video/VideoEncoderSettings.h"

namespace kavio {

class StorageManager;
class VideoChunkStore;
class VideoEncoder;

enum class VideoEncoderErrorKind {
    sessionCreationFailed = 0,
    assetWriterCreationFailed,
    encodingFailed,
    finalizationFailed,
    invalidState,
    noActiveChunk,
    diskSpaceInsufficient,
};

class VideoEncoderError : public ErrorOf<VideoEncoderError, VideoEncoderErrorKind> {
public:

    static VideoEncoderError sessionCreationFailed(int32_t status) {
        return {Kind::sessionCreationFailed, std::to_string(status)};
    }
    static VideoEncoderError assetWriterCreationFailed(const std::string& e) { return {Kind::assetWriterCreationFailed, e}; }
    static VideoEncoderError encodingFailed(const std::string& m) { return {Kind::encodingFailed, m}; }
    static VideoEncoderError finalizationFailed(const std::string& e) { return {Kind::finalizationFailed, e}; }
    static VideoEncoderError invalidState(const std::string& m) { return {Kind::invalidState, m}; }
    static VideoEncoderError noActiveChunk() { return {Kind::noActiveChunk, {}}; }
    static VideoEncoderError diskSpaceInsufficient() { return {Kind::diskSpaceInsufficient, {}}; }

    static constexpr const char* errorDomain = "com.kavio.VideoEncoderError";
    static std::string describe(Kind k, const std::string& payload);

private:
    using ErrorOf::ErrorOf;
};

// Told about every segment the encoder finalized (not emergency-finalized).
// Called on the thread that finalized it.
class VideoEncoderDelegate {
public:
    virtual ~VideoEncoderDelegate() = default;
    virtual void videoEncoderDidFinalizeChunk(VideoEncoder& encoder, const std::string& chunkId,
                                              const std::filesystem::path& fileURL, int64_t fileSize,
                                              int64_t frameCount, Date endTimestamp) = 0;
};

class VideoEncoder {
public:
    // Bits per second for a display: 2 Mb/s per 1920x1080 pixels, within
    // 0.5-10 Mb/s. The segment's rate ceiling.
    static int64_t bitRate(int width, int height);
    static constexpr int maxKeyFrameInterval = 150;
    // Key frames come every 60 pictures (2 min at the default interval): a
    // random read decodes at most that many, for ~15% more bytes than 150.
    static constexpr int keyFrameInterval = 60;
    static constexpr double emergencyTimeout = 2.0;  // seconds

    VideoEncoder(int width, int height, int64_t displayId, const VideoEncoderSettings& settings,
                 StorageManager& storage, VideoChunkStore& chunks);
    // A segment still active is finalized (errors are logged).
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int64_t displayId() const { return displayId_; }
    double chunkDuration() const { return chunkDuration_; }
    VideoCodec codec() const { return codec_; }
    float expectedFrameRate() const { return expectedFrameRate_; }

    // The delegate is held weakly.
    void setDelegate(std::weak_ptr<VideoEncoderDelegate> delegate);

    // Starts the first segment. Throws VideoEncoderError, StorageError,
    // DatabaseError (the segment is abandoned when its row cannot be written),
    // invalidState when a segment is already active.
    void startEncoding();

    // Encodes the picture at its capture time's offset and writes it to the
    // file before returning that offset in milliseconds. A capture time
    // before the segment start, or not after the previous picture's, is
    // placed at the next free instant of the timeline and the returned
    // offset says where. Throws noActiveChunk or encodingFailed; an offset is
    // never returned for a picture that was not written.
    int64_t appendFrame(const PixelBuffer& pixelBuffer, Date timestamp);

    // appendFrame, also telling which segment took the picture: the offset
    // and the segment always come from the same append, whatever rotation
    // runs before or after it.
    struct AppendedFrame {
        std::string chunkId;
        Date chunkStartTime;
        int64_t offsetMs = 0;
    };
    AppendedFrame append(const PixelBuffer& pixelBuffer, Date timestamp);

    std::optional<std::string> currentChunkId() const;
    std::optional<Date> currentChunkStartTime() const;
    // True when the active segment is at least chunkDuration old, and when a
    // rotation left no segment (its new one could not be started), so the
    // next rotation pass tries again.
    bool shouldRotateChunk() const;

    // Finalizes the active segment (if any), then starts a new one.
    void rotateChunk();
    // Finalizes the active segment (if any) and leaves none.
    void stopEncoding();
    // Closes the active segment quickly. When the file could be completed
    // within emergencyTimeout, its row is completed and the file moved into
    // place (the delegate is not told). Otherwise, or when that fails, the
    // file keeps its temporary name, is closed (its lock released) once the
    // writer is done with it, and crash repair finishes it: a file still
    // being written never gets its final name. Never throws.
    void emergencyFinalize() noexcept;

private:
    struct ActiveChunk;
    std::shared_ptr<ActiveChunk> startNewChunk();
    void finalize(ActiveChunk& chunk);
    std::shared_ptr<ActiveChunk> current() const;

    int width_;
    int height_;
    int64_t displayId_;
    double chunkDuration_;
    VideoCodec codec_;
    float expectedFrameRate_;
    StorageManager& storage_;
    VideoChunkStore& chunks_;

    // Guards currentChunk_, needsNewChunk_ and delegate_ (held briefly).
    mutable std::mutex stateMutex_;
    std::shared_ptr<ActiveChunk> currentChunk_;
    bool needsNewChunk_ = false;
    std::weak_ptr<VideoEncoderDelegate> delegate_;
    // Held for a whole append, start, rotation or stop.
    std::mutex operationMutex_;
};

}  // namespace kavio
