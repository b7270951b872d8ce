#include "recorder/EngineImpl.h"

#include <algorithm>

#include "kavio/capture/CaptureLog.h"
#include "kavio/capture/CaptureSourceError.h"
#include "kavio/capture/ScreenCaptureSource.h"
#include "kavio/common/Log.h"
#include "kavio/storage/StorageManager.h"

namespace kavio {
namespace {

constexpr Logger kLog(kAppSubsystem, "ScreenCaptureEngine");

}  // namespace

void ScreenCaptureEngine::Impl::armHousekeeping() {
    housekeepingTimer.start([this] { return std::chrono::steady_clock::duration(options.housekeepingInterval); },
                            [this] {
                                checkDiskSpace();
                                if (state() == State::capturing && captureAllDisplays) checkDisplays();
                            });
}

void ScreenCaptureEngine::Impl::checkDiskSpace() {
    const uint64_t free = deps.storage->availableDiskSpace();
    auto& pacing = this->pacing();
    auto reasons = pacing.activeReasons();
    const bool pausedForDisk =
        std::count(reasons.begin(), reasons.end(), CapturePacing::lowDiskSpaceReason) > 0;
    if (!pausedForDisk && free < options.minimumFreeSpace) {
        kLog.info("Only %llu MB free on the history's disk, pausing",
                  static_cast<unsigned long long>(free / 1000000));
        pacing.pause(CapturePacing::lowDiskSpaceReason);
        pauseNow(CapturePacing::lowDiskSpaceReason);
    } else if (pausedForDisk && free >= options.minimumFreeSpace + options.minimumFreeSpace / 4) {
        kLog.info("Disk space is back (%llu MB free)", static_cast<unsigned long long>(free / 1000000));
        pacing.resumeIfPausedFor(CapturePacing::lowDiskSpaceReason);
        if (pacing.activeReasons().empty()) resumeNow();
    }
}

void ScreenCaptureEngine::Impl::checkDisplays() {
    std::vector<CaptureDisplay> present;
    try {
        present = deps.source->displays();
    } catch (const std::exception&) {
        return;  // a lost connection is reported by the streams
    }
    const auto current = streams->displays();
    for (const auto& d : present) {
        const bool known = std::any_of(current.begin(), current.end(),
                                       [&](const CaptureDisplay& c) { return c.displayID == d.displayID; });
        // A known display that changed its size is set up again when its stream reports it.
        if (known || adding.count(d.displayID)) continue;
        addDisplay(d);
    }
    for (const auto& c : current) {
        const bool stillThere = std::any_of(present.begin(), present.end(),
                                            [&](const CaptureDisplay& d) { return d.displayID == c.displayID; });
        if (!stillThere) removeDisplay(c.displayID, "display removed");
    }
}

void ScreenCaptureEngine::Impl::addDisplay(const CaptureDisplay& display) {
    adding.insert(display.displayID);
    onWorker([this, display] {
        try {
            // A display whose stream is already there gets no second segment.
            if (streams->setupStream(display, queue.sync([&] { return configuration; }))) {
                auto encoder = writers->open(display, queue.sync([&] { return configuration.encoderSettings(); }));
                onQueue([this, display, encoder] {
                    writers->put(display.displayID, encoder);
                    if (state() == State::stopped) {
                        finishWriters(true);
                        return;
                    }
                    writers->refreshActive();
                    if (state() == State::paused) finishWriters(false);
                    kLog.info("Added display %u (%dx%d)", display.displayID, display.width, display.height);
                });
            }
        } catch (const std::exception& e) {
            kLog.error("Failed to set up display %u: %s", display.displayID, e.what());
            streams->stopStream(display.displayID);
        }
        onQueue([this, id = display.displayID] { adding.erase(id); });
    });
}

void ScreenCaptureEngine::Impl::removeDisplay(uint32_t displayId, const std::string& why) {
    auto encoder = writers->take(displayId);
    kLog.info("Display %u gone (%s), its segment is finalized", displayId, why.c_str());
    backlog.forgetDisplay(displayId);
    onWorker([this, encoder, displayId] {
        if (encoder) SegmentWriters::finish({encoder});
        streams->stopStream(displayId);
    });
}

void ScreenCaptureEngine::Impl::streamStopped(uint32_t displayId, const Error& error) {
    const auto* sourceError = dynamic_cast<const CaptureSourceError*>(&error);
    const bool connectionLost = sourceError && sourceError->kind() == CaptureSourceError::Kind::connectionLost;
    onQueue([this, displayId, connectionLost, message = std::string(error.what())] {
        if (state() == State::stopped) return;
        if (connectionLost) {
            fail("The X display went away (" + message + "); capture stopped");
            return;
        }
        removeDisplay(displayId, message);
        // Set up again with its new size, when it is still there.
        if (captureAllDisplays) checkDisplays();
    });
}

void ScreenCaptureEngine::Impl::fail(const std::string& message) {
    if (state() == State::stopped) return;
    kLog.error("%s", message.c_str());
    rotationTimer.stop();
    housekeepingTimer.stop();
    stopHere();
    pacing().stop();
    finishWriters(true);
    emit(EventKind::error, message);
    onWorker([this] {
        for (auto id : streams->displayIds()) streams->stopStream(id);
        backlog.stop();
        onQueue([this] {
            kLog.info("Stopped capture (total: %lld captures)", static_cast<long long>(captureCount.load()));
            emit(EventKind::stopped);
        });
    });
}

}  // namespace kavio
