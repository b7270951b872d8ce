#pragma once
// The recorder's segment writers: one video encoder per display, the
// segments being written now (the text backlog reads a segment's pictures
// back only once it is finished), rotation of segments that reached their
// length, and finishing them. Encoders are started, rotated and finished
// by the caller on the recorder's capture thread; a finished segment is
// told to `onFinished` on the thread that finished it.
//
// Thread-safe: one lock guards the encoders and the active set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/video/VideoEncoder.h"
#include "kavio/video/VideoEncoderSettings.h"

namespace kavio {

class StorageManager;
class VideoChunkStore;

class SegmentWriters : public VideoEncoderDelegate, public std::enable_shared_from_this<SegmentWriters> {
public:
    using Encoder = std::shared_ptr<VideoEncoder>;
    struct Finished {
        std::string segmentId;
        int64_t bytes = 0;
        int64_t frames = 0;
    };
    using FinishedHandler = std::function<void(const Finished&)>;

    SegmentWriters(StorageManager& storage, VideoChunkStore& segments, FinishedHandler onFinished);

    // A started encoder for the display (its first segment open). Throws
    // as VideoEncoder::startEncoding does.
    Encoder open(const CaptureDisplay& display, const VideoEncoderSettings& settings);
    void put(uint32_t displayId, Encoder encoder);
    // The display's encoder, taken out (nullptr when none).
    Encoder take(uint32_t displayId);
    Encoder of(uint32_t displayId) const;
    // Every encoder; with `forget` the entries go too.
    std::vector<Encoder> all(bool forget);
    bool empty() const;

    // Finalizes each encoder's segment; a failure is logged, never thrown.
    static void finish(const std::vector<Encoder>& encoders);
    // Starts a new segment for each encoder whose segment is old enough.
    void rotateDue();

    // The segments being written now.
    void refreshActive();
    bool isActive(const std::string& segmentId) const;

    void videoEncoderDidFinalizeChunk(VideoEncoder& encoder, const std::string& chunkId,
                                      const std::filesystem::path& fileURL, int64_t fileSize, int64_t frameCount,
                                      Date endTimestamp) override;

private:
    StorageManager& storage_;
    VideoChunkStore& segments_;
    const FinishedHandler onFinished_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Encoder> encoders_;
    std::set<std::string> active_;
};

}  // namespace kavio
