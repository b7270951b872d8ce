#include "kavio/storage/StorageManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "kavio/common/FileDescriptor.h"
#include "kavio/common/Log.h"
#include "kavio/common/Paths.h"
#include "kavio/database/DatabaseManager.h"
#include "drivers/ffmpeg/MediaProbe.h"
#include "drivers/ffmpeg/MovieWriter.h"
#include "kavio/stores/CaptureStore.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio {
namespace fs = std::filesystem;
namespace {

constexpr Logger kLog(kKitSubsystem, "StorageManager");

bool isHidden(const fs::path& p) {
    auto name = p.filename().native();
    return !name.empty() && name[0] == '.';
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Walks every entry under root without following symbolic links; hidden
// directories are not entered when skipHidden is set.
template <class Visit>
void walk(const fs::path& root, bool skipHidden, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        if (skipHidden && isHidden(entry.path())) {
            std::error_code ec2;
            if (entry.is_directory(ec2)) it.disable_recursion_pending();
            continue;
        }
        visit(entry);
    }
}

// The file's birth time where the file system records one, else its
// modification time (older file systems keep no birth time).
std::optional<Date> creationDate(const fs::path& p) {
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return std::nullopt;
    const auto& ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    return Date(std::chrono::seconds(ts.tv_sec)) + std::chrono::microseconds(ts.tv_nsec / 1000);
}

std::string errnoText(int e) { return std::strerror(e); }

// rename() that never replaces an existing file; errno is set on failure.
bool moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: link() refuses an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// A path stored in a row, checked by its text alone: relative, not empty,
// no "..". Throws invalidPath.
fs::path lexicallyChecked(std::string_view relativePath) {
    fs::path rel(relativePath);
    bool escapes = rel.is_absolute() || relativePath.empty();
    for (const auto& part : rel)
        if (part == "..") escapes = true;
    if (escapes) throw StorageError::invalidPath(std::string(relativePath));
    return rel;
}

// Creates `dir` and the folders above it, private to the user. Below `root`
// (which may itself be a link) no folder may be a symbolic link: cleanup,
// retention and repair never follow one, so what was written through it
// would be counted nowhere and never removed. Throws invalidPath then.
void createFoldersBelow(const fs::path& root, const fs::path& dir) {
    createPrivateDirectories(root);
    const fs::path rel = dir.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
        createPrivateDirectories(dir);
        return;
    }
    fs::path at = root;
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                throw StorageError::invalidPath(rel.string() + " (" + part.string() +
                                                " is a symbolic link; Kavio writes only to real folders below " +
                                                root.string() + ")");
            if (!S_ISDIR(st.st_mode)) throw StorageError::directoryCreationFailed(errnoText(ENOTDIR) + ": " + at.string());
            continue;
        }
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            throw StorageError::directoryCreationFailed(errnoText(errno) + ": " + at.string());
        ::chmod(at.c_str(), 0700);  // mkdir's mode is filtered by the umask
    }
}

// Where a stored path leads: the directory that holds its file, reached
// from the root one component at a time without following symbolic links
// (a link could lead anywhere, and what is deleted or read must lie under
// the root), the file's name there and what is there.
struct StoredFile {
    FileDescriptor dir;
    std::string name;
    int error = 0;  // errno of the step that failed; ENOENT: nothing there
    struct stat st {};
};

// Throws invalidPath for a path that leaves the root by its text or through
// a symbolic link (the root itself may be one).
StoredFile locateStored(const fs::path& root, std::string_view relativePath) {
    const fs::path rel = lexicallyChecked(relativePath);
    std::vector<std::string> parts;
    for (const auto& part : rel)
        if (!part.empty() && part != ".") parts.push_back(part.string());
    if (parts.empty()) throw StorageError::invalidPath(std::string(relativePath));
    auto throughLink = [&](const std::string& part) {
        return StorageError::invalidPath(std::string(relativePath) + " (" + part + " is a symbolic link)");
    };

    StoredFile f;
    f.name = parts.back();
    f.dir = FileDescriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f.dir) {
        f.error = errno;
        return f;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        FileDescriptor next(::openat(f.dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int e = errno;
            struct stat st {};
            // A link answers ELOOP or ENOTDIR, depending on the flags' order of checking.
            if (e == ELOOP || (e == ENOTDIR && ::fstatat(f.dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(st.st_mode)))
                throw throughLink(parts[i]);
            f.dir.reset();
            f.error = e;
            return f;
        }
        f.dir = std::move(next);
    }
    if (::fstatat(f.dir.get(), f.name.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.error = errno;
        return f;
    }
    if (S_ISLNK(f.st.st_mode)) throw throughLink(f.name);
    return f;
}

// What a file takes on disk: its allocated blocks, not its length.
uint64_t onDisk(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

bool existsIn(const FileDescriptor& dir, const std::string& name) {
    struct stat st {};
    return dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The row's file, opened to be read without following a link and without
// waiting on a pipe; nothing, with errno set, when it cannot be.
FileDescriptor openStoredForReading(const StoredFile& f) {
    return FileDescriptor(::openat(f.dir.get(), f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Whether FFmpeg finds a video track in the stored file.
ffmpeg::VideoFileCheck checkStoredVideo(const StoredFile& f) {
    using R = ffmpeg::VideoFileCheck::Result;
    if (!S_ISREG(f.st.st_mode)) return {R::failed, "not a regular file"};
    FileDescriptor fd = openStoredForReading(f);
    if (!fd) return {R::failed, errnoText(errno)};
    return ffmpeg::checkVideoFile(fd.get());
}

}  // namespace

bool isReadableVideoFile(const fs::path& path) { return ffmpeg::hasVideoStream(path); }

StorageManager::StorageManager(fs::path baseURL, VideoChunkStore& chunks, FrameStore& frames, CaptureStore* stills)
    : baseURL_(std::move(baseURL)), chunks_(chunks), frames_(frames), stills_(stills) {}

// MARK: paths

std::string StorageManager::relativePath(const fs::path& url) const {
    std::string path = url.string();
    std::string prefix = baseURL_.string();
    if (prefix.empty()) return path;
    if (prefix.back() != '/') prefix += '/';
    // Every occurrence of "<root>/" is removed, as stored paths always were.
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t found = path.find(prefix, pos);
        if (found == std::string::npos) {
            out.append(path, pos, std::string::npos);
            break;
        }
        out.append(path, pos, found - pos);
        pos = found + prefix.size();
    }
    return out;
}

fs::path StorageManager::fullPath(std::string_view relativePath) const { return baseURL_ / fs::path(relativePath); }

fs::path StorageManager::pathForVideoChunk(Date startTime, int64_t displayId) const {
    std::string name = std::to_string(epochMilliseconds(startTime)) + "-" + std::to_string(displayId) + ".mov";
    return baseURL_ / localDayPath(startTime) / name;
}

fs::path StorageManager::tempPathForVideoChunk(Date startTime, int64_t displayId) const {
    return tempPathForVideoChunk(pathForVideoChunk(startTime, displayId));
}

fs::path StorageManager::tempPathForVideoChunk(const fs::path& finalPath) {
    return finalPath.parent_path() / ("." + finalPath.filename().string() + ".tmp");
}

fs::path StorageManager::stillPath(Date time, const std::string& source, const std::string& stillId) const {
    std::string name = std::to_string(epochMilliseconds(time)) + "-" + source + "-" + stillId + ".heic";
    return baseURL_ / stillsDirectoryName / localDayPath(time) / name;
}

fs::path StorageManager::pathForDisplayStill(Date time, uint32_t displayId, const std::string& stillId) const {
    return stillPath(time, "d" + std::to_string(displayId), stillId);
}

fs::path StorageManager::pathForWindowStill(Date time, uint32_t windowId, const std::string& stillId) const {
    return stillPath(time, "w" + std::to_string(windowId), stillId);
}

bool StorageManager::captureExistsAt(const fs::path& url) const {
    struct stat st {};
    return ::stat(url.c_str(), &st) == 0;
}

bool StorageManager::captureExists(std::string_view relativePath) const {
    return captureExistsAt(fullPath(relativePath));
}

fs::path StorageManager::checkedFullPath(std::string_view relativePath) const {
    return baseURL_ / lexicallyChecked(relativePath);
}

// MARK: segment files

void StorageManager::ensureVideoChunkDirectoryExists(const fs::path& url) {
    try {
        createFoldersBelow(baseURL_, url.parent_path());
    } catch (const fs::filesystem_error& e) {
        throw StorageError::directoryCreationFailed(e.code().message() + ": " + e.path1().string());
    }
}

void StorageManager::finalizeVideoChunk(const fs::path& from, const fs::path& to, bool replaceExisting) {
    if (!captureExistsAt(from)) throw StorageError::saveFailed("Temporary file does not exist: " + from.string());
    if (!replaceExisting) {
        if (!moveWithoutReplacing(from, to))
            throw StorageError::saveFailed("Failed to rename video segment: " + errnoText(errno));
        return;
    }
    if (captureExistsAt(to) && ::unlink(to.c_str()) != 0)
        throw StorageError::saveFailed("Failed to rename video segment: " + errnoText(errno));
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw StorageError::saveFailed("Failed to rename video segment: " + errnoText(errno));
}

void StorageManager::deleteFileAt(const fs::path& url) {
    if (::unlink(url.c_str()) != 0 && errno != ENOENT)
        throw StorageError::deleteFailed(errnoText(errno) + ": " + url.string());
}

void StorageManager::deleteStoredFile(std::string_view relativePath) {
    StoredFile f = locateStored(baseURL_, relativePath);
    const fs::path full = checkedFullPath(relativePath);
    if (f.error == ENOENT) return;
    if (f.error) throw StorageError::deleteFailed(errnoText(f.error) + ": " + full.string());
    if (::unlinkat(f.dir.get(), f.name.c_str(), 0) != 0 && errno != ENOENT)
        throw StorageError::deleteFailed(errnoText(errno) + ": " + full.string());
}

void StorageManager::deleteVideoChunkAt(const fs::path& url) { deleteFileAt(url); }
void StorageManager::deleteVideoChunk(std::string_view relativePath) { deleteStoredFile(relativePath); }

StorageManager::VideoChunkRecoveryResult StorageManager::recoverIncompleteVideoChunks() {
    VideoChunkRecoveryResult result;

    // 1. Leftover temporary segment files. A writer holds an advisory lock
    // on its file for as long as it writes, so a free lock means a dead
    // writer, however young the file.
    std::vector<fs::path> leftovers;
    walk(baseURL_, false, [&](const fs::directory_entry& e) {
        std::error_code ec;
        bool isDir = e.is_directory(ec);
        if (ec || isDir) return;
        if (endsWith(e.path().filename().string(), ".mov.tmp")) leftovers.push_back(e.path());
    });

    // 2. Recover (or delete) each one that no writer holds.
    for (const auto& p : leftovers) {
        std::string name = p.filename().string();
        // Read-only is enough to lock; a file that may not be changed is
        // still looked at, and its deletion failure counted.
        FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            if (errno == ENOENT) continue;  // finished and moved meanwhile
            ++result.failedCount;
            kLog.error("Failed to open a temporary segment file: %s", errnoText(errno).c_str());
            kLog.debug("Failed to open temp file %s: %s", name.c_str(), errnoText(errno).c_str());
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            fd.reset();
            if (e == EWOULDBLOCK) {
                kLog.debug("Temp file in use by a writer: %s", name.c_str());
            } else {
                ++result.failedCount;
                kLog.error("Failed to lock a temporary segment file: %s", errnoText(e).c_str());
                kLog.debug("Failed to lock temp file %s: %s", name.c_str(), errnoText(e).c_str());
            }
            continue;
        }
        struct stat st {};
        // A writer that finished between the walk and the lock moved it away.
        if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) recoverTemporaryFile(fd.get(), p, result);
    }

    // 3. Rows whose file is missing or unreadable.
    try {
        for (const auto& chunk : chunks_.fetchAll()) {
            StoredFile f;
            try {
                f = locateStored(baseURL_, chunk.filePath);
            } catch (const StorageError& e) {
                leaveAlone(result.leftAlone, chunk.filePath, e.what());
                continue;
            }
            // Its temporary file is still there: a live writer's, or one step
            // 2 could not finish; the row stays with it.
            if (existsIn(f.dir, "." + f.name + ".tmp")) continue;
            if (f.error == ENOENT) {
                chunks_.deleteById(chunk.id);
                ++result.deletedOrphanCount;
                kLog.debug("Deleted orphaned DB record (no file): %s", chunk.filePath.c_str());
                continue;
            }
            if (f.error) {
                leaveAlone(result.leftAlone, chunk.filePath, errnoText(f.error));
                continue;
            }
            // Only a file FFmpeg read and found wrong is corrupt; a failure to
            // read it (no descriptors, no memory, an I/O error, not a file)
            // says nothing about the segment, which stays for the next repair.
            auto check = checkStoredVideo(f);
            if (check.result == ffmpeg::VideoFileCheck::Result::video) {
                // A finished file whose row was never completed (a crash
                // between the two, or an older emergency finalization).
                if (chunk.fileSize == 0 || chunk.frameCount == 0) {
                    FileDescriptor fd = openStoredForReading(f);
                    if (fd)
                        completeFinishedChunk(chunk, fd.get(), f.name, static_cast<int64_t>(f.st.st_size), result);
                    else
                        leaveAlone(result.leftAlone, chunk.filePath, "cannot be read: " + errnoText(errno));
                }
                continue;
            }
            if (check.result == ffmpeg::VideoFileCheck::Result::failed) {
                leaveAlone(result.leftAlone, chunk.filePath, "cannot be read: " + check.reason);
                continue;
            }
            ::unlinkat(f.dir.get(), f.name.c_str(), 0);
            chunks_.deleteById(chunk.id);
            ++result.deletedOrphanCount;
            kLog.debug("Deleted corrupt video: %s", chunk.filePath.c_str());
        }
        // 4. Segment files no row lists.
        auto strays = reclaimStrayVideoFiles();
        result.deletedOrphanCount += strays.deletedCount;
        result.failedCount += static_cast<int>(strays.failures.size());
        if (!strays.failures.empty())
            kLog.error("Failed to delete %zu video files without a record", strays.failures.size());
        for (const auto& failure : strays.failures)
            kLog.debug("Failed to delete video file without a record %s", failure.c_str());
    } catch (const std::exception& e) {
        kLog.error("Failed to clean orphaned DB records: %s", e.what());
    }
    // 5. Still images and their records.
    auto stills = repairStills();
    result.deletedOrphanCount += stills.deletedRecordCount + stills.deletedFileCount;
    result.failedCount += stills.failedCount;
    return result;
}

StorageManager::StillRepairResult StorageManager::repairStills() {
    StillRepairResult result;
    if (!stills_) return result;
    const fs::path root = baseURL_ / stillsDirectoryName;
    try {
        // The files first, then the records: a still's file is in place
        // before its record is written, so a file seen here whose record
        // is missing from the rows read afterwards had none when it was
        // seen (or is younger than the grace period, and stays).
        struct Seen {
            fs::path path;
            bool hidden;
            bool old;
        };
        std::vector<Seen> files;
        const auto graceLimit = Clock::now() - std::chrono::seconds(static_cast<int64_t>(stillRecordGracePeriod));
        walk(root, false, [&](const fs::directory_entry& e) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
            const Clock::time_point modified{std::chrono::seconds(st.st_mtim.tv_sec)};
            files.push_back({e.path(), isHidden(e.path()), modified < graceLimit});
        });
        std::set<std::string> listed;
        for (const auto& capture : stills_->fetchAll()) {
            StoredFile f;
            try {
                f = locateStored(baseURL_, capture.filePath);
            } catch (const StorageError& e) {
                kLog.error("Left a still record alone (see the debug log)");
                kLog.debug("Left still record alone: %s: %s", capture.filePath.c_str(), e.what());
                continue;
            }
            if (f.error == ENOENT) {
                stills_->deleteById(capture.id);
                ++result.deletedRecordCount;
                kLog.debug("Deleted still record without a file: %s", capture.filePath.c_str());
                continue;
            }
            listed.insert(fs::path(capture.filePath).lexically_normal().string());
        }
        for (const auto& f : files) {
            // Hidden files are temporary files of a save that never finished.
            if (!f.old || (!f.hidden && listed.count(fs::path(relativePath(f.path)).lexically_normal().string())))
                continue;
            if (::unlink(f.path.c_str()) == 0 || errno == ENOENT) {
                ++result.deletedFileCount;
                kLog.debug("Deleted still file without a record: %s", relativePath(f.path).c_str());
            } else {
                ++result.failedCount;
                kLog.error("Failed to delete a still file: %s", errnoText(errno).c_str());
                kLog.debug("Failed to delete still file %s: %s", relativePath(f.path).c_str(), errnoText(errno).c_str());
            }
        }
    } catch (const std::exception& e) {
        kLog.error("Failed to repair still images: %s", e.what());
    }
    return result;
}

bool StorageManager::videoChunkInProgress(std::string_view relativePath) {
    try {
        StoredFile f = locateStored(baseURL_, relativePath);
        return existsIn(f.dir, "." + f.name + ".tmp");
    } catch (const StorageError&) {
        return false;  // never acted on anyway
    }
}

StorageManager::StrayFileResult StorageManager::reclaimStrayVideoFiles() {
    StrayFileResult result;
    // The files first, then the rows: a row is written before its segment
    // file gets its final name, so every file seen here that belongs to a
    // segment is listed by the rows read afterwards.
    struct Candidate {
        std::string relative;
        uint64_t bytes;
    };
    std::vector<Candidate> unlisted;
    walk(baseURL_, true, [&](const fs::directory_entry& e) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        unlisted.push_back({relativePath(e.path()), onDisk(st)});
    });
    std::set<std::string> listed;
    for (const auto& chunk : chunks_.fetchAll())
        listed.insert(fs::path(chunk.filePath).lexically_normal().string());
    // Stills with a record are history the cap may delete, not unknown files.
    if (stills_)
        for (const auto& capture : stills_->fetchAll())
            listed.insert(fs::path(capture.filePath).lexically_normal().string());

    for (const auto& c : unlisted) {
        if (listed.count(fs::path(c.relative).lexically_normal().string())) continue;
        if (!endsWith(c.relative, ".mov") || videoChunkInProgress(c.relative)) {
            result.remainingBytes += c.bytes;
            continue;
        }
        try {
            deleteStoredFile(c.relative);
            ++result.deletedCount;
            result.deletedBytes += c.bytes;
            kLog.debug("Deleted video file without a record: %s", c.relative.c_str());
        } catch (const std::exception& e) {
            result.remainingBytes += c.bytes;
            // Told by the caller: cleanup prints it, repair logs it.
            result.failures.push_back(c.relative + ": " + e.what());
        }
    }
    return result;
}

void StorageManager::leaveAlone(std::vector<std::string>& leftAlone, const std::string& filePath,
                                const std::string& reason) {
    kLog.error("Left a video segment alone (see the debug log)");
    kLog.debug("Left video segment alone: %s: %s", filePath.c_str(), reason.c_str());
    leftAlone.push_back(filePath + ": " + reason);
}

void StorageManager::recoverTemporaryFile(int fd, const fs::path& temp, VideoChunkRecoveryResult& result) {
    const std::string name = temp.filename().string();
    auto deleteLeftover = [&] {
        if (::unlink(temp.c_str()) == 0) {
            ++result.deletedOrphanCount;
            kLog.debug("Deleted incomplete temp file: %s", name.c_str());
        } else {
            ++result.failedCount;
            kLog.error("Failed to delete a temporary segment file: %s", errnoText(errno).c_str());
            kLog.debug("Failed to delete temp file %s: %s", name.c_str(), errnoText(errno).c_str());
        }
    };

    // Cut back to the last complete fragment; nothing complete, nothing to keep.
    auto scan = ffmpeg::scanFragments(fd);
    if (scan.completeFragments == 0) {
        deleteLeftover();
        return;
    }

    // ".<final name>.tmp" -> "<final name>"
    const size_t hidden = name[0] == '.' ? 1 : 0;
    const fs::path finalPath = temp.parent_path() / name.substr(hidden, name.size() - hidden - 4);
    const std::string relative = relativePath(finalPath);
    std::optional<VideoChunk> chunk;
    try {
        chunk = chunks_.fetchByFilePath(relative);
    } catch (const std::exception& e) {
        // Without the row nothing can be decided; the file waits for the next repair.
        ++result.failedCount;
        kLog.error("Failed to recover a video segment (see the debug log)");
        kLog.debug("Failed to recover %s: %s", name.c_str(), e.what());
        return;
    }
    if (!chunk) {
        deleteLeftover();  // no frame row can point into it
        return;
    }
    if (captureExistsAt(finalPath)) {
        ++result.failedCount;
        kLog.error("Failed to recover a video segment: its final file already exists");
        kLog.debug("Failed to recover %s: %s already exists", name.c_str(), finalPath.filename().string().c_str());
        return;
    }

    {
        FileDescriptor wfd(::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        bool ok = wfd && ::fstat(wfd.get(), &st) == 0 &&
                  (static_cast<uint64_t>(st.st_size) <= scan.completeLength ||
                   ::ftruncate(wfd.get(), static_cast<off_t>(scan.completeLength)) == 0) &&
                  ::fsync(wfd.get()) == 0;
        int e = errno;
        wfd.reset();
        if (!ok) {
            ++result.failedCount;
            kLog.error("Failed to recover a video segment: %s", errnoText(e).c_str());
            kLog.debug("Failed to recover %s: %s", name.c_str(), errnoText(e).c_str());
            return;
        }
    }
    std::vector<int64_t> times;
    try {
        times = ffmpeg::videoFrameTimes(temp);
    } catch (const std::exception& e) {
        kLog.error("Unreadable temporary segment file (see the debug log)");
        kLog.debug("Unreadable temp file %s: %s", name.c_str(), e.what());
    }
    if (times.empty()) {
        deleteLeftover();
        return;
    }
    const auto frameCount = static_cast<int64_t>(times.size());
    const auto fileSize = static_cast<int64_t>(scan.completeLength);

    // The rows first: a repair interrupted after this point finds the same
    // file and does the same again.
    int64_t removedFrames = 0;
    try {
        removedFrames = completeChunkRow(*chunk, finalPath.filename().string(), times, fileSize);
    } catch (const std::exception& e) {
        ++result.failedCount;
        kLog.error("Failed to recover a video segment (see the debug log)");
        kLog.debug("Failed to recover %s: %s", name.c_str(), e.what());
        return;
    }
    if (!moveWithoutReplacing(temp, finalPath)) {
        ++result.failedCount;
        kLog.error("Failed to recover a video segment: %s", errnoText(errno).c_str());
        kLog.debug("Failed to recover %s: %s", name.c_str(), errnoText(errno).c_str());
        return;
    }
    syncDirectory(finalPath.parent_path());
    ++result.recoveredCount;
    kLog.info("Recovered incomplete video segment %s (%ld frames, %ld frame records past its end removed)",
              chunk->id.c_str(), static_cast<long>(frameCount), static_cast<long>(removedFrames));
    kLog.debug("Recovered incomplete video segment: %s (%ld frames, %ld frame records past its end removed)",
               chunk->filePath.c_str(), static_cast<long>(frameCount), static_cast<long>(removedFrames));
}

int64_t StorageManager::completeChunkRow(const VideoChunk& chunk, const std::string& fileName,
                                         const std::vector<int64_t>& times, int64_t fileSize) {
    const int64_t lastTicks = *std::max_element(times.begin(), times.end());
    const auto frameCount = static_cast<int64_t>(times.size());
    // The start time in milliseconds is the file name's; the row keeps whole seconds.
    int64_t startMs = chunk.startTimestamp * 1000;
    {
        char* end = nullptr;
        long long ms = std::strtoll(fileName.c_str(), &end, 10);
        if (end && *end == '-' && end != fileName.c_str()) startMs = ms;
    }
    const Date endTimestamp = Date(std::chrono::milliseconds(startMs)) +
                              std::chrono::microseconds(lastTicks * 1000000 / ffmpeg::kTimescale);
    // Frames whose offset maps past the last picture in the file.
    const int64_t firstMissingMs = ffmpeg::millisecondsForTicks(lastTicks + 1);
    int64_t removedFrames = 0;
    chunks_.database().write([&](Database& db) {
        db.execute("DELETE FROM frames WHERE videoChunkId = ? AND timestampOffsetMs >= ?", chunk.id, firstMissingMs);
        removedFrames = db.changes();
        db.execute("UPDATE video_chunks SET endTimestamp = ?, fileSize = ?, frameCount = ? WHERE id = ?",
                   epochSeconds(endTimestamp), fileSize, frameCount, chunk.id);
    });
    return removedFrames;
}

void StorageManager::completeFinishedChunk(const VideoChunk& chunk, int fd, const std::string& fileName,
                                           int64_t fileSize, VideoChunkRecoveryResult& result) {
    std::vector<int64_t> times;
    try {
        // Read through the descriptor, not a path that could change meanwhile.
        times = ffmpeg::videoFrameTimes("/proc/self/fd/" + std::to_string(fd));
    } catch (const std::exception& e) {
        leaveAlone(result.leftAlone, chunk.filePath, std::string("cannot be read: ") + e.what());
        return;
    }
    if (times.empty()) {
        // A segment without pictures: only its size was missing, if anything.
        if (chunk.fileSize == fileSize) return;
        chunks_.database().write([&](Database& db) {
            db.execute("UPDATE video_chunks SET fileSize = ? WHERE id = ?", fileSize, chunk.id);
        });
    } else {
        int64_t removed = completeChunkRow(chunk, fileName, times, fileSize);
        kLog.info("Completed video segment record %s (%ld frames, %ld frame records past its end removed)",
                  chunk.id.c_str(), static_cast<long>(times.size()), static_cast<long>(removed));
        kLog.debug("Completed video segment record: %s (%ld frames, %ld frame records past its end removed)",
                   chunk.filePath.c_str(), static_cast<long>(times.size()), static_cast<long>(removed));
    }
    ++result.recoveredCount;
}

StorageManager::VideoChunkCleanupResult StorageManager::cleanupUnreadableVideoChunks() {
    VideoChunkCleanupResult result;
    try {
        for (const auto& chunk : chunks_.fetchAll()) {
            StoredFile f;
            try {
                f = locateStored(baseURL_, chunk.filePath);
            } catch (const StorageError& e) {
                leaveAlone(result.leftAlone, chunk.filePath, e.what());
                continue;
            }
            if (f.error == ENOENT) continue;  // left to crash repair
            if (f.error) {
                leaveAlone(result.leftAlone, chunk.filePath, errnoText(f.error));
                continue;
            }
            auto check = checkStoredVideo(f);
            if (check.result == ffmpeg::VideoFileCheck::Result::video) continue;
            if (check.result == ffmpeg::VideoFileCheck::Result::failed) {
                leaveAlone(result.leftAlone, chunk.filePath, "cannot be read: " + check.reason);
                continue;
            }
            kLog.error("Found unreadable video segment %s", chunk.id.c_str());
            kLog.debug("Found unreadable video segment: %s", chunk.filePath.c_str());
            int64_t frames = frames_.count(chunk.id);
            chunks_.deleteById(chunk.id);
            ::unlinkat(f.dir.get(), f.name.c_str(), 0);
            ++result.deletedCount;
            result.deletedFrameCount += static_cast<int>(frames);
            kLog.info("Deleted unreadable segment %s with %ld frames", chunk.id.c_str(), static_cast<long>(frames));
        }
    } catch (const std::exception& e) {
        kLog.error("Error during unreadable segment cleanup: %s", e.what());
    }
    return result;
}

// MARK: space

uint64_t StorageManager::calculateStorageUsage() {
    {
        std::lock_guard lk(mutex_);
        auto age = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastStorageCacheTime_).count();
        if (cacheValid_ && age < storageCacheTTL) return cachedStorageUsage_;
    }
    uint64_t total = 0;
    walk(baseURL_, true, [&](const fs::directory_entry& e) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
        total += onDisk(st);
    });
    std::lock_guard lk(mutex_);
    cachedStorageUsage_ = total;
    lastStorageCacheTime_ = std::chrono::steady_clock::now();
    cacheValid_ = true;
    return total;
}

void StorageManager::invalidateStorageCache() {
    std::lock_guard lk(mutex_);
    cacheValid_ = false;
}

uint64_t StorageManager::availableDiskSpace() {
    try {
        createPrivateDirectories(baseURL_);
    } catch (...) {
        // Measured on whatever part of the path exists.
    }
    {
        std::lock_guard lk(mutex_);
        if (spaceProvider_) return spaceProvider_();
    }
    fs::path probe = baseURL_;
    struct statvfs sv {};
    while (!probe.empty()) {
        if (::statvfs(probe.c_str(), &sv) == 0) return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
        if (probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    return 0;
}

void StorageManager::setAvailableSpaceProvider(std::function<uint64_t()> provider) {
    std::lock_guard lk(mutex_);
    spaceProvider_ = std::move(provider);
}

// MARK: single files

void StorageManager::saveCapture(std::string_view data, const fs::path& url, bool replaceExisting) {
    try {
        createFoldersBelow(baseURL_, url.parent_path());
    } catch (const fs::filesystem_error& e) {
        throw StorageError::directoryCreationFailed(e.code().message() + ": " + e.path1().string());
    }
    if (availableDiskSpace() <= data.size() + minimumDiskSpaceBuffer) throw StorageError::insufficientDiskSpace();
    try {
        writeFileAtomically(url, data, replaceExisting);
    } catch (const fs::filesystem_error& e) {
        throw StorageError::saveFailed(e.code().message() + ": " + e.path1().string());
    }
}

std::string StorageManager::readCapture(std::string_view relativePath) {
    StoredFile f = locateStored(baseURL_, relativePath);
    const fs::path full = checkedFullPath(relativePath);
    if (f.error == ENOENT) throw StorageError::fileNotFound(full.string());
    if (f.error) throw StorageError::fileNotFound(errnoText(f.error) + ": " + full.string());
    if (!S_ISREG(f.st.st_mode)) throw StorageError::invalidPath(full.string() + " (not a regular file)");
    FileDescriptor fd = openStoredForReading(f);
    if (!fd) throw StorageError::fileNotFound(errnoText(errno) + ": " + full.string());
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StorageError::fileNotFound(errnoText(errno) + ": " + full.string());
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void StorageManager::deleteCaptureAt(const fs::path& url) { deleteFileAt(url); }
void StorageManager::deleteCapture(std::string_view relativePath) { deleteStoredFile(relativePath); }

int StorageManager::deleteCaptures(Date before) {
    std::vector<fs::path> old;
    walk(baseURL_, true, [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (e.is_directory(ec) || ec) return;
        auto created = creationDate(e.path());
        if (created && *created < before) old.push_back(e.path());
    });
    for (const auto& p : old) ::unlink(p.c_str());

    std::vector<fs::path> dirs;
    walk(baseURL_, true, [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(e.path());
    });
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(dirs.begin(), dirs.end(), [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (const auto& d : dirs) ::rmdir(d.c_str());  // fails, as wanted, when not empty
    return static_cast<int>(old.size());
}

int StorageManager::captureFileCount() {
    int n = 0;
    walk(baseURL_, true, [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (!e.is_directory(ec) && !ec) ++n;
    });
    return n;
}

}  // namespace kavio
