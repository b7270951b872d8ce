#pragma once
// FrameExtractor turns a stored Frame row back into a picture by reading its
// video segment at the row's offset: a thumbnail that fits 400 x 400 (any
// frame within 3 s will do) or the full-resolution picture (exactly that
// frame). Recent pictures are kept in two memory caches keyed by segment,
// offset and kind, so rows that share a segment and offset share a picture.
//
// Failures are not errors for the caller: the result is empty and a line
// goes to the log (category "FrameExtractor"). A segment still being written
// has no final file yet and yields nothing until it is finalized.
//
// Thread-safe; extractions run in parallel. The shared instance lives for
// the whole process. The two most recently used segment readers stay open,
// so pictures asked for in time order (a timeline, a page of results)
// decode on from the previous one instead of from a key frame each time.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavio/common/Image.h"
#include "kavio/models/Frame.h"

namespace kavio {

namespace ffmpeg {
class MovieReader;
}
class StorageManager;
class VideoChunkStore;

class FrameExtractor {
public:
    using ImageRef = std::shared_ptr<const Image>;

    static constexpr double thumbnailMaxWidth = 400.0;
    static constexpr size_t thumbnailCacheLimit = 100;
    static constexpr size_t fullResCacheLimit = 10;
    static constexpr double thumbnailTolerance = 3.0;  // seconds either side

    FrameExtractor(VideoChunkStore& chunks, StorageManager& storage);
    ~FrameExtractor();

    // Null when the picture cannot be made (see the log).
    ImageRef thumbnail(const Frame& frame);
    ImageRef fullResolution(const Frame& frame);
    // Fills the thumbnail cache for every frame; returns when all were tried.
    void prefetchThumbnails(const std::vector<Frame>& frames);
    // Empties both caches and closes the open readers.
    void clearCache();
    // The same, whatever the segment.
    void clearCache(const std::string& forChunk);

    // "<videoChunkId>_<timestampOffsetMs>_<suffix>", suffix "thumb" or "full".
    static std::string makeCacheKey(const Frame& frame, const std::string& suffix);

    size_t thumbnailCacheCount() const { return thumbnailCache_.count(); }
    size_t fullResCacheCount() const { return fullResCache_.count(); }

private:
    // A count-limited cache that drops the least recently used entry.
    class Cache {
    public:
        explicit Cache(size_t limit) : limit_(limit) {}
        ImageRef get(const std::string& key);
        void put(const std::string& key, ImageRef image);
        void clear();
        size_t count() const;

    private:
        size_t limit_;
        mutable std::mutex mutex_;
        std::list<std::pair<std::string, ImageRef>> order_;  // most recent first
        std::unordered_map<std::string, std::list<std::pair<std::string, ImageRef>>::iterator> index_;
    };

    // Open readers, taken by one extraction at a time and given back after.
    class ReaderPool {
    public:
        static constexpr size_t limit = 2;
        ~ReaderPool();
        std::unique_ptr<ffmpeg::MovieReader> take(const std::string& key);
        void give(const std::string& key, std::unique_ptr<ffmpeg::MovieReader> reader);
        void clear();

    private:
        std::mutex mutex_;
        std::list<std::pair<std::string, std::unique_ptr<ffmpeg::MovieReader>>> readers_;  // most recent first
    };

    ImageRef extractImage(const Frame& frame, std::optional<double> maxWidth, bool preciseSeeking);

    VideoChunkStore& chunks_;
    StorageManager& storage_;
    Cache thumbnailCache_{thumbnailCacheLimit};
    Cache fullResCache_{fullResCacheLimit};
    ReaderPool readers_;
};

}  // namespace kavio
