/*
 * Keeps one video encoder per display id in a mutex-guarded map, together with the set of segment
 * ids those encoders are writing now. Callers open encoders and put them in, take snapshots with
 * all() to finish or rotate them, and call refreshActive after changes. Each finalized segment
 * comes back through videoEncoderDidFinalizeChunk, which drops it from the active set and passes
 * it to onFinished.
 */
#include "recorder/SegmentWriters.h"

#include "kavio/capture/CaptureLog.h"

namespace kavio {

SegmentWriters::SegmentWriters(StorageManager& storage, VideoChunkStore& segments, FinishedHandler onFinished)
    : storage_(storage), segments_(segments), onFinished_(std::move(onFinished)) {}

SegmentWriters::Encoder SegmentWriters::open(const CaptureDisplay& display, const VideoEncoderSettings& settings) {
    auto encoder =
        std::make_shared<VideoEncoder>(display.width, display.height, display.displayID, settings, storage_, segments_);
    // shared_from_this needs the writers to be owned by a shared_ptr before open is called. The
    // encoder holds only a weak pointer back, so it does not keep the writers alive.
    encoder->setDelegate(std::weak_ptr<VideoEncoderDelegate>(shared_from_this()));
    // An encoder that fails to start throws here and is released, never entering the map.
    encoder->startEncoding();
    return encoder;
}

void SegmentWriters::put(uint32_t displayId, Encoder encoder) {
    std::lock_guard lk(mutex_);
    // Any encoder already stored for the display is replaced without being finished.
    encoders_[displayId] = std::move(encoder);
}

SegmentWriters::Encoder SegmentWriters::take(uint32_t displayId) {
    std::lock_guard lk(mutex_);
    auto it = encoders_.find(displayId);
    if (it == encoders_.end()) return nullptr;
    auto encoder = std::move(it->second);
    encoders_.erase(it);
    return encoder;
}

SegmentWriters::Encoder SegmentWriters::of(uint32_t displayId) const {
    std::lock_guard lk(mutex_);
    auto it = encoders_.find(displayId);
    return it == encoders_.end() ? nullptr : it->second;
}

std::vector<SegmentWriters::Encoder> SegmentWriters::all(bool forget) {
    std::lock_guard lk(mutex_);
    std::vector<Encoder> list;
    for (const auto& [id, e] : encoders_) list.push_back(e);
    // With forget the map is cleared, but the active set keeps its ids until the next
    // refreshActive.
    if (forget) encoders_.clear();
    return list;
}

bool SegmentWriters::empty() const {
    std::lock_guard lk(mutex_);
    return encoders_.empty();
}

void SegmentWriters::finish(const std::vector<Encoder>& encoders) {
    for (const auto& e : encoders) {
        try {
            // Each encoder is finished even when an earlier one threw; the method is static and
            // takes no lock.
            e->stopEncoding();
        } catch (const std::exception& ex) {
            captureLog().error("Finalizing the segment of display %lld failed: %s",
                               static_cast<long long>(e->displayId()), ex.what());
        }
    }
}

void SegmentWriters::rotateDue() {
    // The work uses a snapshot, so the lock is not held during rotateChunk. A finalize callback
    // from that call can therefore take the lock.
    for (const auto& encoder : all(false)) {
        if (!encoder->shouldRotateChunk()) continue;
        try {
            encoder->rotateChunk();
        } catch (const std::exception& e) {
            captureLog().error("Starting the next segment of display %lld failed: %s",
                               static_cast<long long>(encoder->displayId()), e.what());
        }
    }
    // Brings the new segments' ids into the active set once rotation has finished.
    refreshActive();
}

void SegmentWriters::refreshActive() {
    std::lock_guard lk(mutex_);
    // The set is rebuilt from scratch; an encoder with no current segment contributes nothing.
    active_.clear();
    for (const auto& [id, e] : encoders_)
        if (auto c = e->currentChunkId()) active_.insert(*c);
}

bool SegmentWriters::isActive(const std::string& segmentId) const {
    std::lock_guard lk(mutex_);
    return active_.count(segmentId) > 0;
}

void SegmentWriters::videoEncoderDidFinalizeChunk(VideoEncoder&, const std::string& chunkId,
                                                  const std::filesystem::path&, int64_t fileSize, int64_t frameCount,
                                                  Date) {
    captureLog().info("Segment finalized: %s (%lld frames, %lld KB)", chunkId.c_str(),
                      static_cast<long long>(frameCount), static_cast<long long>(fileSize / 1024));
    {
        std::lock_guard lk(mutex_);
        // The id is erased before onFinished runs, so whoever is told sees the segment as no
        // longer active.
        active_.erase(chunkId);
    }
    // The handler runs outside the lock, on the thread that finalized the segment.
    if (onFinished_) onFinished_({chunkId, fileSize, frameCount});
}

}  // namespace kavio
