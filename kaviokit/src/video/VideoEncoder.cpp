#include "kavio/video/VideoEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "kavio/common/Log.h"
#include "kavio/models/VideoChunk.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/VideoChunkStore.h"
#include "drivers/ffmpeg/MovieWriter.h"

#include "kavio/common/Paths.h"

namespace kavio {

namespace fs = std::filesystem;
using ffmpeg::MovieWriter;

namespace {

constexpr Logger kLog(kKitSubsystem, "VideoEncoder");

// Seconds as a double prints them: "12.0", "2.5".
std::string secondsText(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", s);
    std::string t = buf;
    if (t.find_first_of(".eE") == std::string::npos && t.find("inf") == std::string::npos) t += ".0";
    return t;
}

int64_t fileSizeAt(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

std::string VideoEncoderError::describe(Kind k, const std::string& p) {
    using K = VideoEncoderError::Kind;
    switch (k) {
        case K::sessionCreationFailed: return "Failed to create compression session: OSStatus " + p;
        case K::assetWriterCreationFailed: return "Failed to create asset writer: " + p;
        case K::encodingFailed: return "Encoding failed: " + p;
        case K::finalizationFailed: return "Failed to finalize segment: " + p;
        case K::invalidState: return "Invalid encoder state: " + p;
        case K::noActiveChunk: return "No active video segment";
        case K::diskSpaceInsufficient: return "Insufficient disk space for video encoding";
    }
    return p;
}

struct VideoEncoder::ActiveChunk {
    std::string id;
    Date startTime;
    fs::path tempPath;
    fs::path finalPath;
    // The writer is used by one thread at a time: appends and finalization
    // on the operation path, or the emergency finalizer.
    std::mutex writerMutex;
    std::unique_ptr<MovieWriter> writer;
    // Under the encoder's stateMutex_.
    int64_t frameCount = 0;
    Date lastTimestamp;
};

int64_t VideoEncoder::bitRate(int width, int height) {
    double pixels = static_cast<double>(width) * static_cast<double>(height);
    auto rate = static_cast<int64_t>(pixels / 2073600.0 * 2000000.0);
    return std::clamp<int64_t>(rate, 500000, 10000000);
}


VideoEncoder::VideoEncoder(int width, int height, int64_t displayId, const VideoEncoderSettings& settings,
                           StorageManager& storage, VideoChunkStore& chunks)
    : width_(width),
      height_(height),
      displayId_(displayId),
      chunkDuration_(settings.chunkDuration),
      codec_(settings.codec),
      expectedFrameRate_(settings.expectedFrameRate),
      storage_(storage),
      chunks_(chunks) {}

VideoEncoder::~VideoEncoder() {
    if (!current()) return;
    try {
        stopEncoding();
    } catch (const std::exception& e) {
        kLog.error("Failed to finalize segment at shutdown: %s", e.what());
    }
}

void VideoEncoder::setDelegate(std::weak_ptr<VideoEncoderDelegate> delegate) {
    std::lock_guard lk(stateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<VideoEncoder::ActiveChunk> VideoEncoder::current() const {
    std::lock_guard lk(stateMutex_);
    return currentChunk_;
}

std::optional<std::string> VideoEncoder::currentChunkId() const {
    auto c = current();
    if (!c) return std::nullopt;
    return c->id;
}

std::optional<Date> VideoEncoder::currentChunkStartTime() const {
    auto c = current();
    if (!c) return std::nullopt;
    return c->startTime;
}

bool VideoEncoder::shouldRotateChunk() const {
    std::lock_guard lk(stateMutex_);
    if (!currentChunk_) return needsNewChunk_;
    double age = std::chrono::duration<double>(now() - currentChunk_->startTime).count();
    return age >= chunkDuration_;
}

void VideoEncoder::startEncoding() {
    std::lock_guard op(operationMutex_);
    if (current()) throw VideoEncoderError::invalidState("Encoding already started");
    auto chunk = startNewChunk();
    {
        std::lock_guard lk(stateMutex_);
        currentChunk_ = std::move(chunk);
        needsNewChunk_ = false;
    }
    kLog.info("Started encoding for display " + std::to_string(displayId_) + " (" +
              std::to_string(width_) + "x" + std::to_string(height_) + ")");
}

std::shared_ptr<VideoEncoder::ActiveChunk> VideoEncoder::startNewChunk() {
    auto chunk = std::make_shared<ActiveChunk>();
    chunk->startTime = now();
    chunk->lastTimestamp = chunk->startTime;
    chunk->id = makeUUID();
    const fs::path plain = storage_.pathForVideoChunk(chunk->startTime, displayId_);
    storage_.ensureVideoChunkDirectoryExists(plain);
    ffmpeg::MovieSettings settings;
    settings.width = width_;
    settings.height = height_;
    settings.codec = codec_ == VideoCodec::hevc ? ffmpeg::Codec::hevc : ffmpeg::Codec::h264;
    settings.bitRate = bitRate(width_, height_);
    settings.expectedFrameRate = expectedFrameRate_;
    settings.keyFrameInterval = keyFrameInterval;
    // Two segments of one display started in the same millisecond (two
    // encoders, another process, a stop and a start) would share a name:
    // the second would take the first one's file, or fail to move its own
    // into place. A name in use, finished or being written, gets a number.
    for (int n = 1;; ++n) {
        chunk->finalPath = n == 1 ? plain
                                  : plain.parent_path() / (plain.stem().string() + "-" + std::to_string(n) +
                                                           plain.extension().string());
        chunk->tempPath = StorageManager::tempPathForVideoChunk(chunk->finalPath);
        if (fs::exists(chunk->finalPath) || fs::exists(chunk->tempPath)) continue;
        try {
            chunk->writer = std::make_unique<MovieWriter>(chunk->tempPath, settings);  // creates it exclusively
        } catch (const ffmpeg::Failure& e) {
            if (fs::exists(chunk->tempPath) && n < 100) continue;  // taken since the check
            throw VideoEncoderError::assetWriterCreationFailed(e.what());
        }
        // Claimed while the other's rename landed: leave the name to it.
        if (fs::exists(chunk->finalPath)) {
            ::unlink(chunk->tempPath.c_str());
            chunk->writer->cancel();
            chunk->writer.reset();
            continue;
        }
        break;
    }
    auto abandon = [&] {
        chunk->writer->cancel();
        ::unlink(chunk->tempPath.c_str());
    };
    try {
        chunk->writer->start();
    } catch (const ffmpeg::Failure& e) {
        abandon();
        throw VideoEncoderError::encodingFailed(std::string("Failed to start writing: ") +
                                                (*e.what() ? e.what() : "unknown"));
    }

    // Without its row every frame row of the segment would fail its foreign
    // key: such a segment is given up, not left recording into the void.
    std::string relative = storage_.relativePath(chunk->finalPath);
    try {
        chunks_.insert(VideoChunk::make(chunk->id, relative, chunk->startTime, std::nullopt, displayId_, 0, 0));
    } catch (...) {
        abandon();
        throw;
    }
    kLog.info("Started new segment " + chunk->id + " -> " + chunk->finalPath.filename().string());
    return chunk;
}

int64_t VideoEncoder::appendFrame(const PixelBuffer& pixelBuffer, Date timestamp) {
    return append(pixelBuffer, timestamp).offsetMs;
}

VideoEncoder::AppendedFrame VideoEncoder::append(const PixelBuffer& pixelBuffer, Date timestamp) {
    std::lock_guard op(operationMutex_);
    auto chunk = current();
    if (!chunk) {
        kLog.error("No active segment when trying to append frame");
        throw VideoEncoderError::noActiveChunk();
    }
    int64_t offsetMs = std::chrono::duration_cast<std::chrono::microseconds>(timestamp - chunk->startTime).count() / 1000;

    std::lock_guard wl(chunk->writerMutex);
    MovieWriter& writer = *chunk->writer;
    auto status = writer.status();
    if (status != MovieWriter::Status::writing) {
        std::string err = writer.errorDescription().empty() ? "none" : writer.errorDescription();
        kLog.error("Writer status is " + std::to_string(static_cast<int>(status)) +
                  " (expected 1=writing), error: " + err);
        if (status == MovieWriter::Status::failed)
            throw VideoEncoderError::encodingFailed(
                "Writer failed: " + (writer.errorDescription().empty() ? std::string("unknown") : writer.errorDescription()));
        kLog.info("Input not ready, skipping frame (status: " + std::to_string(static_cast<int>(status)) +
                  ")");
        throw VideoEncoderError::encodingFailed("Input not ready");
    }

    // The offset the row will store decides the picture's place, so reading
    // at that offset finds it. A time before the start or not after the last
    // picture (a rotation between capture and append) takes the next free
    // instant instead of corrupting the timeline.
    int64_t ticks = ffmpeg::ticksForMilliseconds(offsetMs);
    if (ticks < 0 || ticks <= writer.lastTicks()) {
        ticks = std::max<int64_t>(0, writer.lastTicks() + 1);
        offsetMs = ffmpeg::millisecondsForTicks(ticks);
    }
    try {
        writer.append(pixelBuffer, ticks);
    } catch (const ffmpeg::Failure&) {
        kLog.error("Failed to append pixel buffer (" + std::to_string(pixelBuffer.width()) + "x" +
                  std::to_string(pixelBuffer.height()) + ") at time " +
                  secondsText(static_cast<double>(ticks) / ffmpeg::kTimescale) + "s");
        if (writer.status() == MovieWriter::Status::failed)
            throw VideoEncoderError::encodingFailed("Writer failed: " + writer.errorDescription());
        throw VideoEncoderError::encodingFailed("Failed to append pixel buffer");
    }
    int64_t count;
    {
        std::lock_guard lk(stateMutex_);
        count = ++chunk->frameCount;
        chunk->lastTimestamp = std::max(chunk->lastTimestamp, timestamp);
    }
    if (count == 1) kLog.debug("First frame written to segment " + chunk->id);
    return {chunk->id, chunk->startTime, offsetMs};
}

void VideoEncoder::finalize(ActiveChunk& chunk) {
    std::unique_lock wl(chunk.writerMutex);
    MovieWriter& writer = *chunk.writer;
    int64_t appended;
    {
        std::lock_guard lk(stateMutex_);
        appended = chunk.frameCount;
    }
    if (appended == 0) {
        // A segment that never took a picture (paused or stopped at once)
        // would only leave an empty file and row behind.
        writer.cancel();
        ::unlink(chunk.tempPath.c_str());
        try {
            chunks_.deleteById(chunk.id);
        } catch (const std::exception& e) {
            kLog.error("Removing the row of empty segment %s: %s", chunk.id.c_str(), e.what());
        }
        kLog.info("Discarded empty segment " + chunk.id);
        return;
    }
    try {
        writer.finish();
    } catch (const ffmpeg::Failure& e) {
        // The file keeps its temporary name; crash repair recovers its
        // complete fragments once the lock is gone.
        writer.cancel();
        throw VideoEncoderError::finalizationFailed(*e.what() ? e.what() : "Unknown writer error");
    }
    // The row is completed before the file gets its final name: a final
    // name always means a complete row, and a crash in between leaves a
    // temporary file, which crash repair finishes.
    int64_t size = fileSizeAt(chunk.tempPath);
    int64_t frames;
    Date last;
    std::shared_ptr<VideoEncoderDelegate> delegate;
    {
        std::lock_guard lk(stateMutex_);
        frames = chunk.frameCount;
        last = chunk.lastTimestamp;
        delegate = delegate_.lock();
    }
    try {
        chunks_.finalizeChunk(chunk.id, last, size, frames);
        storage_.finalizeVideoChunk(chunk.tempPath, chunk.finalPath, /*replaceExisting=*/false);
    } catch (...) {
        writer.cancel();  // the lock goes: repair may finish the file
        throw;
    }
    syncDirectory(chunk.finalPath.parent_path());
    try {
        writer.close();
    } catch (const ffmpeg::Failure& e) {
        // Already synced to disk and in place: nothing is lost.
        kLog.error("Closing segment %s: %s", chunk.id.c_str(), e.what());
    }
    wl.unlock();

    if (delegate) delegate->videoEncoderDidFinalizeChunk(*this, chunk.id, chunk.finalPath, size, frames, last);
    kLog.info("Finalized segment " + chunk.id + ": " + std::to_string(frames) + " frames, " +
              std::to_string(size / 1024) + " KB");
}

void VideoEncoder::rotateChunk() {
    std::lock_guard op(operationMutex_);
    auto old = current();
    if (old) {
        // However finalizing ends, the old segment takes no more frames.
        auto retire = [&] {
            std::lock_guard lk(stateMutex_);
            if (currentChunk_ == old) currentChunk_.reset();
            needsNewChunk_ = true;
        };
        try {
            finalize(*old);
        } catch (...) {
            retire();
            throw;
        }
        retire();
    }
    std::shared_ptr<ActiveChunk> fresh;
    try {
        fresh = startNewChunk();
    } catch (...) {
        std::lock_guard lk(stateMutex_);
        needsNewChunk_ = true;
        throw;
    }
    {
        std::lock_guard lk(stateMutex_);
        currentChunk_ = std::move(fresh);
        needsNewChunk_ = false;
    }
    kLog.info("Rotated to new segment for display " + std::to_string(displayId_));
}

void VideoEncoder::stopEncoding() {
    std::lock_guard op(operationMutex_);
    std::shared_ptr<ActiveChunk> chunk;
    {
        std::lock_guard lk(stateMutex_);
        chunk = std::move(currentChunk_);
        currentChunk_.reset();
        needsNewChunk_ = false;
    }
    if (chunk) finalize(*chunk);
    kLog.info("Stopped encoding for display " + std::to_string(displayId_));
}

void VideoEncoder::emergencyFinalize() noexcept {
    std::shared_ptr<ActiveChunk> chunk;
    {
        std::lock_guard lk(stateMutex_);
        chunk = std::move(currentChunk_);
        currentChunk_.reset();
        needsNewChunk_ = false;
    }
    if (!chunk) return;
    try {
        kLog.info("Emergency finalize for display " + std::to_string(displayId_));
        // The finishing runs on its own thread so a stuck append or file
        // system cannot hold the caller past the timeout. The file is closed
        // (and its lock released) only once the caller is done with it, and
        // it gets its final name only when it was finished in time and its
        // row completed; otherwise it stays a temporary file for crash
        // repair, which touches it only after the writer let go.
        struct Handoff {
            std::mutex m;
            std::condition_variable cv;
            bool finished = false;
            bool succeeded = false;
            bool released = false;
        };
        auto handoff = std::make_shared<Handoff>();
        std::thread([chunk, handoff] {
            std::lock_guard wl(chunk->writerMutex);
            bool ok = false;
            try {
                chunk->writer->finish();
                ok = true;
            } catch (const std::exception& e) {
                kLog.error("Emergency finalize of segment %s: %s", chunk->id.c_str(), e.what());
            }
            std::unique_lock lk(handoff->m);
            handoff->finished = true;
            handoff->succeeded = ok;
            handoff->cv.notify_all();
            handoff->cv.wait(lk, [&] { return handoff->released; });
            lk.unlock();
            chunk->writer->cancel();
        }).detach();
        auto release = [&] {
            std::lock_guard lk(handoff->m);
            handoff->released = true;
            handoff->cv.notify_all();
        };
        bool finished = false;
        {
            std::unique_lock lk(handoff->m);
            if (!handoff->cv.wait_for(lk, std::chrono::duration<double>(emergencyTimeout),
                                      [&] { return handoff->finished; }))
                kLog.error("Emergency finalize of segment %s timed out; left for crash repair", chunk->id.c_str());
            finished = handoff->finished && handoff->succeeded;
        }
        if (!finished) {
            release();
            return;
        }
        try {
            int64_t frames;
            Date last;
            {
                std::lock_guard lk(stateMutex_);
                frames = chunk->frameCount;
                last = chunk->lastTimestamp;
            }
            chunks_.finalizeChunk(chunk->id, last, fileSizeAt(chunk->tempPath), frames);
            storage_.finalizeVideoChunk(chunk->tempPath, chunk->finalPath, /*replaceExisting=*/false);
            syncDirectory(chunk->finalPath.parent_path());
        } catch (const std::exception& e) {
            kLog.error("Emergency finalize left segment %s for crash repair: %s", chunk->id.c_str(), e.what());
        }
        release();
    } catch (...) {
        // Never throws: the segment is left for crash repair.
    }
}

}  // namespace kavio
