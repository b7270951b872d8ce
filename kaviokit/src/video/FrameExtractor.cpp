/*
 * Turns stored frame rows into decoded images by finding the frame's video chunk file and seeking
 * into it with an `ffmpeg::MovieReader`. `thumbnail` and `fullResolution` each check their own LRU
 * cache first. On a miss they call `extractImage` and cache only a successful result. Open readers
 * are pooled per file and decoding kind and handed back after a successful decode; files still
 * being written get a fresh reader each time. `prefetchThumbnails` fills the thumbnail cache on
 * several threads. The caches and the reader pool each guard their state with their own mutex.
 */
#include "kavio/video/FrameExtractor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "kavio/common/Log.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/VideoChunkStore.h"
#include "drivers/ffmpeg/MovieReader.h"
#include "drivers/ffmpeg/MovieWriter.h"

namespace kavio {
namespace fs = std::filesystem;

namespace {

constexpr Logger kLog(kKitSubsystem, "FrameExtractor");

}  // namespace

// MARK: cache

FrameExtractor::ImageRef FrameExtractor::Cache::get(const std::string& key) {
    // A hit moves the entry to the front, making it the most recently used; a miss returns
    // `nullptr`.
    std::lock_guard lk(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // `splice` relinks the list node in place, so the iterator stored in `index_` stays valid.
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
    // Example with `limit_` 2: after putting A and then B the order is [B, A]; getting A gives [A,
    // B]; putting C gives [C, A, B], and B is evicted from the back.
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

// MARK: readers

FrameExtractor::ReaderPool::~ReaderPool() = default;

// A linear search; a found reader leaves the pool, so only the caller uses it until it is given
// back. Returns `nullptr` when no reader matches the key.
std::unique_ptr<ffmpeg::MovieReader> FrameExtractor::ReaderPool::take(const std::string& key) {
    std::lock_guard lk(mutex_);
    for (auto it = readers_.begin(); it != readers_.end(); ++it)
        if (it->first == key) {
            auto reader = std::move(it->second);
            readers_.erase(it);
            return reader;
        }
    return nullptr;
}

void FrameExtractor::ReaderPool::give(const std::string& key, std::unique_ptr<ffmpeg::MovieReader> reader) {
    std::unique_ptr<ffmpeg::MovieReader> dropped;  // closed outside the lock
    std::lock_guard lk(mutex_);
    // The newest reader goes to the front; beyond `limit`, the oldest is moved out of the pool.
    readers_.emplace_front(key, std::move(reader));
    // `dropped` is declared before the lock guard, so it is destroyed after the lock is released.
    if (readers_.size() > limit) {
        dropped = std::move(readers_.back().second);
        readers_.pop_back();
    }
}

void FrameExtractor::ReaderPool::clear() {
    decltype(readers_) closing;
    {
        std::lock_guard lk(mutex_);
        // After the swap, the readers are destroyed when `closing` leaves scope, outside the
        // locked block.
        closing.swap(readers_);
    }
}

// MARK: extractor

FrameExtractor::FrameExtractor(VideoChunkStore& chunks, StorageManager& storage) : chunks_(chunks), storage_(storage) {}

FrameExtractor::~FrameExtractor() = default;

// Example: chunk "C1", offset 2000 and suffix "thumb" give "C1_2000_thumb".
std::string FrameExtractor::makeCacheKey(const Frame& frame, const std::string& suffix) {
    return frame.videoChunkId + "_" + std::to_string(frame.timestampOffsetMs) + "_" + suffix;
}

FrameExtractor::ImageRef FrameExtractor::thumbnail(const Frame& frame) {
    std::string key = makeCacheKey(frame, "thumb");
    if (auto cached = thumbnailCache_.get(key)) return cached;
    auto image = extractImage(frame, thumbnailMaxWidth, false);
    // A failed extraction returns `nullptr` and is not cached, so a later call tries again.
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
    // Each segment's pictures in time order go to one worker, which decodes
    // them in one pass; decoding is CPU-bound, so one worker per core.
    std::vector<const Frame*> ordered;
    ordered.reserve(frames.size());
    for (const auto& f : frames) ordered.push_back(&f);
    // Sorting by chunk and then offset puts each segment's frames together in time order; a stable
    // sort keeps equal frames in input order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Frame* a, const Frame* b) {
        return a->videoChunkId != b->videoChunkId ? a->videoChunkId < b->videoChunkId
                                                  : a->timestampOffsetMs < b->timestampOffsetMs;
    });
    std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) of one segment
    // Example: sorted chunks [A, A, B] give the runs (0, 2) and (2, 3).
    for (size_t i = 0; i < ordered.size();) {
        size_t j = i + 1;
        while (j < ordered.size() && ordered[j]->videoChunkId == ordered[i]->videoChunkId) ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    // At most one worker per run and at least one core is assumed. An empty input has no runs, so
    // no thread starts.
    const size_t workers = std::min<size_t>(runs.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            // Each worker claims the next unclaimed run through the atomic counter until none are
            // left, so each run is decoded by exactly one thread.
            for (size_t r; (r = next.fetch_add(1)) < runs.size();)
                for (size_t i = runs[r].first; i < runs[r].second; ++i) thumbnail(*ordered[i]);
        });
    for (auto& t : threads) t.join();
}

void FrameExtractor::clearCache() {
    thumbnailCache_.clear();
    fullResCache_.clear();
    readers_.clear();
    kLog.debug("Cache cleared");
}

// The chunk argument is ignored; every cache and pooled reader is cleared.
void FrameExtractor::clearCache(const std::string& /*forChunk*/) { clearCache(); }

FrameExtractor::ImageRef FrameExtractor::extractImage(const Frame& frame, std::optional<double> maxWidth,
                                                      bool preciseSeeking) {
    std::optional<VideoChunk> chunk;
    try {
        // A failed lookup is logged and yields `nullptr` rather than an exception.
        chunk = chunks_.fetch(frame.videoChunkId);
    } catch (const std::exception& e) {
        kLog.error("Error fetching video segment %s: %s", frame.videoChunkId.c_str(), e.what());
        return nullptr;
    }
    if (!chunk) {
        kLog.error("Video segment not found: %s", frame.videoChunkId.c_str());
        return nullptr;
    }
    fs::path file = storage_.fullPath(chunk->filePath);
    std::string fileName = file.filename().string();
    // A segment still being written is read from its temporary file: every
    // picture a row points at was flushed there before the row was stored.
    bool live = false;
    // When the final file is missing, the temporary path is tried; when neither exists, there is
    // no image yet.
    if (!storage_.captureExistsAt(file)) {
        fs::path temp = StorageManager::tempPathForVideoChunk(file);
        if (!storage_.captureExistsAt(temp)) {
            kLog.debug("Video file not yet finalized: %s", fileName.c_str());
            return nullptr;
        }
        file = std::move(temp);
        live = true;
    }

    // Readers are kept per file and kind: a preview decoder skips filtering
    // and must not serve a full-resolution picture. A growing file's reader
    // knows only the pictures of its opening, so it is never kept.
    const std::string readerKey = file.string() + (preciseSeeking ? "#full" : "#preview");
    // A live file always gets a newly opened reader, so it sees the pictures flushed so far.
    std::unique_ptr<ffmpeg::MovieReader> reader = live ? nullptr : readers_.take(readerKey);
    if (!reader) try {
        reader = std::make_unique<ffmpeg::MovieReader>(file);
    } catch (const ffmpeg::MovieReader::OpenFailure& e) {
        switch (e.stage) {
            case ffmpeg::MovieReader::Stage::open:
                kLog.error("Asset failed to load tracks for %s: %s", fileName.c_str(), e.what());
                break;
            case ffmpeg::MovieReader::Stage::tracks:
                kLog.error("Failed to load video tracks from %s: %s", fileName.c_str(), e.what());
                break;
            case ffmpeg::MovieReader::Stage::noVideo:
                kLog.error("No video tracks in %s", fileName.c_str());
                break;
        }
        return nullptr;
    }

    ffmpeg::MovieReader::Request request;
    request.ticks = ffmpeg::ticksForMilliseconds(frame.timestampOffsetMs);
    // A preview may return a picture within `thumbnailTolerance` seconds of the target, converted
    // to ticks; a full-resolution request demands the exact time.
    request.toleranceTicks =
        preciseSeeking ? 0 : static_cast<int64_t>(thumbnailTolerance * ffmpeg::kTimescale);
    // A size of 0 means no size cap.
    request.maxSize = maxWidth ? static_cast<int>(*maxWidth) : 0;
    // The frame's recorded width and height are passed as the crop size.
    request.cropWidth = static_cast<int>(frame.width);
    request.cropHeight = static_cast<int>(frame.height);
    request.preview = !preciseSeeking;
    try {
        auto image = std::make_shared<const Image>(reader->imageAt(request));
        // The reader goes back to the pool only after a successful decode; on an exception it is
        // destroyed with its `unique_ptr`.
        if (!live) readers_.give(readerKey, std::move(reader));
        return image;
    } catch (const std::exception& e) {
        kLog.error("Extraction failed for frame %s at %fs from %s: %s", frame.id.c_str(),
                       static_cast<double>(frame.timestampOffsetMs) / 1000.0, fileName.c_str(), e.what());
        return nullptr;
    }
}

}  // namespace kavio
