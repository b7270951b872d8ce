#pragma once
// A real history for the search tests: a database file, a storage root with
// segment files, frames with chosen texts, and the index and service on them.

#include <memory>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "kavio/common/Calendar.h"
#include "kavio/search/SearchService.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/search/SearchIndex.h"

namespace kavio::test {

struct FrameSpec {
    std::string text;
    std::optional<std::string> app = std::string("Terminal");
    std::optional<std::string> title = std::string("shell");
    std::optional<std::string> url = std::nullopt;
    int64_t timestamp = 1741000000;  // 2025-03-03
};

class SearchHistory {
public:
    SearchHistory() : root(db.dir / "Captures") {
        storage = std::make_unique<StorageManager>(root, *db.chunks, *db.frames);
        index = std::make_unique<SearchIndex>(*db.manager);
        fuzzy = std::make_unique<SearchService>(*index, true, *db.chunks, *storage);
        simple = std::make_unique<SearchService>(*index, false, *db.chunks, *storage);
    }

    // A segment row; with `withFile` its file exists under the storage root.
    VideoChunk addChunk(bool withFile = true) {
        VideoChunk c = makeChunk(1741000000 + 300 * chunkCount_++, 1741000300, 1);
        db.chunks->insert(c);
        if (withFile) writeFile(storage->fullPath(c.filePath), "segment");
        return c;
    }

    Frame addFrame(const FrameSpec& s, const VideoChunk& chunk) {
        Frame f = Frame::make(makeUUID(), chunk.id, 0, dateFromEpochSeconds(s.timestamp), s.app, s.title, s.url, 1,
                              1920, 1080, s.text, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt);
        db.frames->insert(f);
        return f;
    }

    Frame addFrame(const FrameSpec& s) {
        if (!defaultChunk_) defaultChunk_ = addChunk();
        return addFrame(s, *defaultChunk_);
    }

    TestDatabase db;
    fs::path root;
    std::unique_ptr<StorageManager> storage;
    std::unique_ptr<SearchIndex> index;
    std::unique_ptr<SearchService> fuzzy;
    std::unique_ptr<SearchService> simple;

private:
    int chunkCount_ = 0;
    std::optional<VideoChunk> defaultChunk_;
};

// Local wall time in the current TZ as an epoch second.
inline int64_t localEpoch(int y, int mo, int d, int h, int mi, int s = 0) {
    return epochSeconds(dateFromLocal({y, mo, d, h, mi, s}));
}

}  // namespace kavio::test
