#include "kavio/capture/FrameExtractor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "kavio/common/Log.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/VideoChunkStore.h"
#include "platform/ffmpeg/MovieReader.h"
#include "platform/ffmpeg/MovieWriter.h"

namespace kavio {
namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger l(kKitSubsystem, "FrameExtractor");
    return l;
}

}  // namespace

// MARK: cache

FrameExtractor::ImageRef FrameExtractor::Cache::get(const std::string& key) {
    std::lock_guard lk(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void FrameExtractor::Cache::put(const std::string& key, ImageRef image) {
    std::lock_guard lk(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
        // A later extraction of the same key replaces the earlier picture.
        it->second->second = std::move(image);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    order_.emplace_front(key, std::move(image));
    index_[key] = order_.begin();
    while (order_.size() > limit_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

void FrameExtractor::Cache::clear() {
    std::lock_guard lk(mutex_);
    order_.clear();
    index_.clear();
}

size_t FrameExtractor::Cache::count() const {
    std::lock_guard lk(mutex_);
    return order_.size();
}

// MARK: extractor

FrameExtractor& FrameExtractor::shared() {
    static FrameExtractor* instance = new FrameExtractor(VideoChunkStore::shared(), StorageManager::shared());
    return *instance;
}

FrameExtractor::FrameExtractor(VideoChunkStore& chunks, StorageManager& storage) : chunks_(chunks), storage_(storage) {}

std::string FrameExtractor::makeCacheKey(const Frame& frame, const std::string& suffix) {
    return frame.videoChunkId + "_" + std::to_string(frame.timestampOffsetMs) + "_" + suffix;
}

FrameExtractor::ImageRef FrameExtractor::thumbnail(const Frame& frame) {
    std::string key = makeCacheKey(frame, "thumb");
    if (auto cached = thumbnailCache_.get(key)) return cached;
    auto image = extractImage(frame, thumbnailMaxWidth, false);
    if (image) thumbnailCache_.put(key, image);
    return image;
}

FrameExtractor::ImageRef FrameExtractor::fullResolution(const Frame& frame) {
    std::string key = makeCacheKey(frame, "full");
    if (auto cached = fullResCache_.get(key)) return cached;
    auto image = extractImage(frame, std::nullopt, true);
    if (image) fullResCache_.put(key, image);
    return image;
}

void FrameExtractor::prefetchThumbnails(const std::vector<Frame>& frames) {
    // Decoding is CPU-bound: one worker per core is as fast as one per frame.
    const size_t workers = std::min<size_t>(frames.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < frames.size();) thumbnail(frames[i]);
        });
    for (auto& t : threads) t.join();
}

void FrameExtractor::clearCache() {
    thumbnailCache_.clear();
    fullResCache_.clear();
    logger().debug("Cache cleared");
}

void FrameExtractor::clearCache(const std::string& /*forChunk*/) { clearCache(); }

FrameExtractor::ImageRef FrameExtractor::extractImage(const Frame& frame, std::optional<double> maxWidth,
                                                      bool preciseSeeking) {
    std::optional<VideoChunk> chunk;
    try {
        chunk = chunks_.fetch(frame.videoChunkId);
    } catch (const std::exception& e) {
        logger().error("Error fetching VideoChunk %s: %s", frame.videoChunkId.c_str(), e.what());
        return nullptr;
    }
    if (!chunk) {
        logger().error("VideoChunk not found: %s", frame.videoChunkId.c_str());
        return nullptr;
    }
    fs::path file = storage_.fullPath(chunk->filePath);
    std::string fileName = file.filename().string();
    if (!storage_.captureExistsAt(file)) {
        logger().debug("Video file not yet finalized: %s", fileName.c_str());
        return nullptr;
    }

    std::optional<ffmpeg::MovieReader> reader;
    try {
        reader.emplace(file);
    } catch (const ffmpeg::MovieReader::OpenFailure& e) {
        switch (e.stage) {
            case ffmpeg::MovieReader::Stage::open:
                logger().error("Asset failed to load tracks for %s: %s", fileName.c_str(), e.what());
                break;
            case ffmpeg::MovieReader::Stage::tracks:
                logger().error("Failed to load video tracks from %s: %s", fileName.c_str(), e.what());
                break;
            case ffmpeg::MovieReader::Stage::noVideo:
                logger().error("No video tracks in %s", fileName.c_str());
                break;
        }
        return nullptr;
    }

    ffmpeg::MovieReader::Request request;
    request.ticks = ffmpeg::ticksForMilliseconds(frame.timestampOffsetMs);
    request.toleranceTicks =
        preciseSeeking ? 0 : static_cast<int64_t>(thumbnailTolerance * ffmpeg::kTimescale);
    request.maxSize = maxWidth ? static_cast<int>(*maxWidth) : 0;
    request.cropWidth = static_cast<int>(frame.width);
    request.cropHeight = static_cast<int>(frame.height);
    request.preview = !preciseSeeking;
    try {
        return std::make_shared<const Image>(reader->imageAt(request));
    } catch (const std::exception& e) {
        logger().error("Extraction failed for frame %s at %fs from %s: %s", frame.id.c_str(),
                       static_cast<double>(frame.timestampOffsetMs) / 1000.0, fileName.c_str(), e.what());
        return nullptr;
    }
}

}  // namespace kavio
