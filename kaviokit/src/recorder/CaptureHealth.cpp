#include "kavio/recorder/CaptureHealth.h"

#include "kavio/common/ByteCount.h"

namespace kavio {
namespace {

std::string minutes(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + " min";
}

}  // namespace

std::vector<CaptureHealth::Warning> CaptureHealth::update(const ScreenCaptureEngine::Statistics& s, Clock::time_point now,
                                               std::optional<uint64_t> freeSpace) {
    std::vector<Warning> warnings;
    // First: every picture meanwhile is lost, not merely unsearchable.
    if (s.storageFailuresInARow >= limits_.storageFailures)
        warnings.push_back({"storageFailing", "the last " + std::to_string(s.storageFailuresInARow) +
                                                  " picture(s) could not be stored and are lost (" +
                                                  s.lastStorageError +
                                                  "); capture stops if this goes on (see kavio doctor)"});
    if (s.recognitionFailuresInARow >= limits_.recognitionFailures)
        warnings.push_back({"recognitionFailing", "text recognition failed for the last " + std::to_string(s.recognitionFailuresInARow) +
                           " pictures: they are stored without text (see kavio doctor)"});

    // A paused recorder stores nothing by design; the quiet time starts
    // again when it resumes.
    const bool running = s.isCapturing && !s.isPaused;
    if (!running || s.captureCount != framesThen_ || !framesQuietSince_) {
        framesQuietSince_ = now;
        framesThen_ = s.captureCount;
    }
    const int64_t pictures = s.captureCount + s.duplicatesSkipped;
    if (!running || pictures != picturesThen_ || !picturesQuietSince_) {
        picturesQuietSince_ = now;
        picturesThen_ = pictures;
        excludedThen_ = s.excludedCycles;
        unverifiedThen_ = s.unverifiedCycles;
    }
    if (running) {
        const auto noPictures = now - *picturesQuietSince_;
        const auto noFrames = now - *framesQuietSince_;
        // Skipped for a browser window that cannot be vouched for (its
        // address or private state unreadable) counts as excluded.
        const bool excluded = s.excludedCycles > excludedThen_;
        const bool unverified = s.unverifiedCycles > unverifiedThen_;
        if ((excluded || unverified) && noPictures >= limits_.allExcluded)
            warnings.push_back({"allExcluded", "every capture cycle for " + minutes(noPictures) + " was skipped: " +
                                                   (unverified ? std::string("a browser window in front could not be "
                                                                             "vouched for (see kavio doctor)")
                                                               : std::string("the application in front is on the "
                                                                             "exclusion list"))});
        else if (noFrames >= limits_.withoutFrames)
            warnings.push_back(
                {"noFrames", "no frame stored for " + minutes(noFrames) + " although capture is not paused"});
    }

    if (freeSpace && *freeSpace < limits_.lowDiskSpace)
        warnings.push_back({"lowDiskSpace", "disk space running out: " + formatByteCount(static_cast<int64_t>(*freeSpace)) +
                           " free; capture pauses below " +
                           formatByteCount(static_cast<int64_t>(ScreenCaptureEngine::Options{}.minimumFreeSpace))});
    return warnings;
}

}  // namespace kavio
