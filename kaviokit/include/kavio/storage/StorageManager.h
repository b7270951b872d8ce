#pragma once
// StorageManager owns the directory tree of video segment files and of the
// capture service's still images: where a segment or a still goes (day
// directories in the user's time zone; stills under Stills/), a segment's
// hidden temporary name while written, moving it into place, deleting,
// measuring space, and repairing the tree after a crash.
//
// Thread-safe. Path functions are pure; the other operations are serialized.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavio/common/Date.h"
#include "kavio/storage/StorageError.h"

namespace kavio {

class VideoChunkStore;
class FrameStore;
class CaptureStore;
struct VideoChunk;

class StorageManager {
public:
    struct VideoChunkRecoveryResult {
        int recoveredCount = 0;
        int deletedOrphanCount = 0;
        int failedCount = 0;
        // Rows not acted on because that would not be safe, each as
        // "filePath: reason" (also logged).
        std::vector<std::string> leftAlone;
    };
    // What reclaimStrayVideoFiles did, and what it left.
    struct StrayFileResult {
        int deletedCount = 0;
        uint64_t deletedBytes = 0;  // on disk
        // Segment files that could not be deleted, each as "path: reason";
        // not logged here: the caller tells them.
        std::vector<std::string> failures;
        // On disk in files no row lists that are still there: other files
        // (not ".mov") and the failures.
        uint64_t remainingBytes = 0;
    };
    struct VideoChunkCleanupResult {
        int deletedCount = 0;
        int deletedFrameCount = 0;
        std::vector<std::string> leftAlone;  // as in VideoChunkRecoveryResult
    };

    static constexpr uint64_t minimumDiskSpaceBuffer = 100000000;  // 100 MB
    static constexpr double storageCacheTTL = 30.0;

    // What repairStills did.
    struct StillRepairResult {
        int deletedRecordCount = 0;  // records whose file was gone
        int deletedFileCount = 0;    // still files (and leftover temporary ones) without a record
        int failedCount = 0;
    };

    // Still files younger than this may have their record still to come
    // (the file is written first); repair leaves them alone.
    static constexpr double stillRecordGracePeriod = 60.0;
    // The folder under the root that holds the still images.
    static constexpr const char* stillsDirectoryName = "Stills";

    // Root: applicationSupportDirectory()/Captures; bound to the shared stores.
    // A manager on another root (nothing is created until needed). Without
    // `stills`, still images are neither repaired nor known as listed files.
    StorageManager(std::filesystem::path baseURL, VideoChunkStore& chunks, FrameStore& frames,
                   CaptureStore* stills = nullptr);

    // MARK: paths (any thread)
    const std::filesystem::path& storageBaseURL() const { return baseURL_; }
    std::string relativePath(const std::filesystem::path& url) const;
    std::filesystem::path fullPath(std::string_view relativePath) const;
    std::filesystem::path pathForVideoChunk(Date startTime, int64_t displayId) const;
    std::filesystem::path tempPathForVideoChunk(Date startTime, int64_t displayId) const;
    static std::filesystem::path tempPathForVideoChunk(const std::filesystem::path& finalPath);
    // Where a still of a display or of a window goes:
    // Stills/yyyy/MM/dd/<ms>-d<display>-<id>.heic or <ms>-w<window>-<id>.heic
    // (local day, capture time in milliseconds, the still's id): two stills
    // never share a name, even of one window within one millisecond.
    std::filesystem::path pathForDisplayStill(Date time, uint32_t displayId, const std::string& stillId) const;
    std::filesystem::path pathForWindowStill(Date time, uint32_t windowId, const std::string& stillId) const;
    bool captureExistsAt(const std::filesystem::path& url) const;
    bool captureExists(std::string_view relativePath) const;

    // MARK: segment files
    void ensureVideoChunkDirectoryExists(const std::filesystem::path& url);
    // Moves a written temporary file to its final name. An existing final
    // file is replaced, or, with replaceExisting false, left alone and the
    // move fails (saveFailed).
    void finalizeVideoChunk(const std::filesystem::path& from, const std::filesystem::path& to,
                            bool replaceExisting = true);
    void deleteVideoChunkAt(const std::filesystem::path& url);
    // Refuses (invalidPath) a stored path that would leave the storage root:
    // absolute, with "..", or through a symbolic link below the root.
    void deleteVideoChunk(std::string_view relativePath);
    // True while the segment's temporary file exists: its writer still holds
    // it, or crash repair has yet to finish it. Cleanup leaves such a
    // segment alone. False for a path that leaves the root.
    bool videoChunkInProgress(std::string_view relativePath);
    // Deletes every visible segment file (".mov") under the root that no
    // chunk row lists and that is not in progress: leftovers of a crash or
    // of a deletion that failed half way, which hold no history. Other
    // files are left alone; still files a still record lists count as
    // listed, not as remaining. Throws when the rows cannot be read; nothing is
    // deleted then.
    StrayFileResult reclaimStrayVideoFiles();
    // Crash repair. A leftover temporary segment that no live writer holds
    // (its advisory lock is free) is cut back to its last complete fragment,
    // moved to its final name and its row completed; frame rows past its end
    // go. A leftover with no complete fragment, or without a row, is deleted.
    // A finished file whose row has no size or no frames has its row
    // completed (counted as recovered). Rows whose file is missing or found
    // invalid are deleted, then segment files no row lists
    // (reclaimStrayVideoFiles: counted as orphans, failures in failedCount).
    // A locked temporary file and its row are never touched, nor is a row
    // whose path leaves the storage root or whose file cannot be read (both
    // reported in leftAlone). Last, with a still store, repairStills (its
    // deletions counted as orphans, its failures in failedCount).
    VideoChunkRecoveryResult recoverIncompleteVideoChunks();
    // Still records whose file is gone are deleted; still files (and
    // leftover hidden temporary files) under Stills/ without a record are
    // deleted once older than stillRecordGracePeriod. Nothing without a
    // still store. Never throws; database failures end it (logged).
    StillRepairResult repairStills();
    // Deletes rows (with their frames) and files of segments FFmpeg reads
    // and finds not to be video. A file that cannot be read (no descriptors
    // or memory, an I/O error, not a regular file) and a path leaving the
    // root are reported in leftAlone, never acted on; crash repair alike.
    VideoChunkCleanupResult cleanupUnreadableVideoChunks();

    // MARK: space
    // Bytes the visible files under the root take on disk (allocated blocks:
    // a sparse file counts what it holds, not its length), cached for
    // storageCacheTTL.
    uint64_t calculateStorageUsage();
    void invalidateStorageCache();
    uint64_t availableDiskSpace();
    // Tests stand in for the volume's free-space figure, which cannot be made real.
    void setAvailableSpaceProvider(std::function<uint64_t()> provider);

    // MARK: single files
    // Writes a still atomically (0600). With `replaceExisting` false an
    // existing file stays and the save fails (saveFailed).
    void saveCapture(std::string_view data, const std::filesystem::path& url, bool replaceExisting = true);
    // The bytes of a stored still. Refuses (invalidPath) a path that leaves
    // the root; fileNotFound when nothing is there.
    std::string readCapture(std::string_view relativePath);
    void deleteCaptureAt(const std::filesystem::path& url);
    void deleteCapture(std::string_view relativePath);
    int deleteCaptures(Date before);
    int captureFileCount();

private:
    void deleteFileAt(const std::filesystem::path& url);
    void deleteStoredFile(std::string_view relativePath);
    static void leaveAlone(std::vector<std::string>& leftAlone, const std::string& filePath,
                           const std::string& reason);
    void recoverTemporaryFile(int fd, const std::filesystem::path& temp, VideoChunkRecoveryResult& result);
    // Sets the row from the pictures in its file and removes frame rows past
    // the last one; returns how many went. Throws DatabaseError.
    int64_t completeChunkRow(const VideoChunk& chunk, const std::string& fileName, const std::vector<int64_t>& times,
                             int64_t fileSize);
    // `fd`: the chunk's finished file, opened without following links.
    void completeFinishedChunk(const VideoChunk& chunk, int fd, const std::string& fileName, int64_t fileSize,
                               VideoChunkRecoveryResult& result);
    std::filesystem::path checkedFullPath(std::string_view relativePath) const;

    std::filesystem::path baseURL_;
    std::filesystem::path stillPath(Date time, const std::string& source, const std::string& stillId) const;

    VideoChunkStore& chunks_;
    FrameStore& frames_;
    CaptureStore* stills_;
    std::mutex mutex_;
    uint64_t cachedStorageUsage_ = 0;
    std::chrono::steady_clock::time_point lastStorageCacheTime_{};
    bool cacheValid_ = false;
    std::function<uint64_t()> spaceProvider_;
};

// True when FFmpeg can open the file and finds a video stream in it.
bool isReadableVideoFile(const std::filesystem::path& path);

}  // namespace kavio
