/*
 * Runs a background thread that turns stills still awaiting text into recognised text. It reads
 * them from the capture store in batches, decodes each HEIC file through the storage manager, runs
 * OCR and records the text, or none, in the store. stillStored wakes the thread, which also drains
 * every 30 seconds on its own. Stills whose recognition failed stay awaiting text, so they are
 * remembered in failed_, skipped, and counted as extra rows in each fetch. waitUntilIdle polls
 * until only those remain, and recognizeAll makes one synchronous pass without the thread.
 */
#include "kavio/stills/StillTextBacklog.h"

#include <set>

#include <pthread.h>

#include <vector>

#include "common/Work.h"
#include "kavio/common/HeicImage.h"
#include "kavio/common/Log.h"
#include "kavio/ocr/OCREngine.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/CaptureStore.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "StillTextBacklog");
constexpr int64_t kBatch = 8;

}  // namespace

// An unreadable file is stored with no text so that it leaves the backlog. Failed is returned only
// when storing fails or OCR fails, and then the still stays awaiting text.
StillTextBacklog::Outcome StillTextBacklog::recognize(const Capture& still, CaptureStore& stills,
                                                      StorageManager& storage, const OCREngine& engine) {
    Image picture;
    try {
        picture = decodeHEIC(storage.readCapture(still.filePath));
    } catch (const std::exception& e) {
        kLog.error("Still %s cannot be read for recognition; stored without text: %s", still.id.c_str(), e.what());
        try {
            stills.completeText(still.id, std::nullopt);
        } catch (const std::exception& e) {
            kLog.error("Storing the text of still %s failed: %s", still.id.c_str(), e.what());
            return Outcome::failed;
        }
        return Outcome::unreadable;
    }
    try {
        auto result = engine.extractText(picture, still.id, now());
        // Empty OCR output is stored as no text, not as an empty string.
        stills.completeText(still.id, result.text.empty() ? std::nullopt : std::optional<std::string>(result.text));
        kLog.debug("Still %s: %zu characters recognised", still.id.c_str(), result.text.size());
        return Outcome::recognized;
    } catch (const std::exception& e) {
        kLog.error("Recognising still %s failed: %s", still.id.c_str(), e.what());
        return Outcome::failed;
    }
}

StillTextBacklog::StillTextBacklog(CaptureStore& stills, StorageManager& storage, const OCREngine& engine)
    : stills_(stills), storage_(storage), engine_(engine) {}

StillTextBacklog::~StillTextBacklog() { stop(); }

void StillTextBacklog::start() {
    std::lock_guard lk(mutex_);
    // A second start while the thread runs does nothing. due_ makes the first pass drain at once
    // instead of after 30 seconds.
    if (thread_.joinable()) return;
    stopping_ = false;
    due_ = true;
    // Stills that failed in an earlier run are tried again.
    failed_.clear();
    thread_ = std::thread([this] { run(); });
}

void StillTextBacklog::stop() {
    {
        std::lock_guard lk(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Lets waitUntilIdle callers recheck once the thread has ended.
    idle_.notify_all();
}

void StillTextBacklog::stillStored() {
    {
        std::lock_guard lk(mutex_);
        due_ = true;
    }
    wake_.notify_all();
}

bool StillTextBacklog::waitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t failed = 0;
        {
            std::unique_lock lk(mutex_);
            // Waits at most 200 ms per round, so the backlog count below is checked again even
            // without a notification.
            idle_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                             [&] { return !busy_ && !due_; });
            failed = failed_.size();
        }
        // If counting fails, left stays 1: with no failed stills the wait goes on, with any it
        // ends.
        int64_t left = 1;
        try {
            left = stills_.awaitingTextCount();
        } catch (const std::exception&) {
        }
        // Failed stills never leave the backlog, so idle means no more are left than have failed;
        // for example 3 left and 3 failed returns true.
        if (left <= static_cast<int64_t>(failed)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Marks work due and wakes the thread so another pass runs before the next check.
        stillStored();
    }
}

void StillTextBacklog::run() {
    pthread_setname_np(pthread_self(), "kavio-still-ocr");
    // Nothing waits for a still's text; capture and the desktop come first.
    work::lowerThreadPriority();
    for (;;) {
        {
            std::unique_lock lk(mutex_);
            busy_ = false;
            idle_.notify_all();
            // On a 30 second timeout the predicate's result is ignored and the backlog is drained
            // anyway.
            wake_.wait_for(lk, std::chrono::seconds(30), [&] { return stopping_ || due_; });
            if (stopping_) return;
            due_ = false;
            busy_ = true;
        }
        drain();
    }
}

void StillTextBacklog::drain() {
    for (;;) {
        std::vector<Capture> batch;
        size_t skip = 0;
        {
            std::lock_guard lk(mutex_);
            skip = failed_.size();
        }
        try {
            // Asks for 8 plus the failed count, so 3 failed stills give 11 rows and still leave up
            // to 8 others to try.
            batch = stills_.fetchAwaitingText(kBatch + static_cast<int64_t>(skip));
        } catch (const std::exception& e) {
            kLog.error("Reading the stills' text backlog failed: %s", e.what());
            return;
        }
        int done = 0;
        for (const auto& still : batch) {
            {
                std::lock_guard lk(mutex_);
                if (stopping_) return;
                if (failed_.count(still.id)) continue;
            }
            if (recognize(still, stills_, storage_, engine_) == Outcome::failed) {
                ++failures_;
                std::lock_guard lk(mutex_);
                failed_.insert(still.id);
            } else {
                ++recognized_;
            }
            ++done;
            // A still stored meanwhile is newer than the rest of this batch:
            // take the newest first again.
            std::lock_guard lk(mutex_);
            // The still just stored is consumed here; the loop breaks and fetches again.
            if (due_) {
                due_ = false;
                break;
            }
        }
        // An empty batch, or one holding only failed stills, ends the drain.
        if (done == 0) return;
    }
}

BacklogRecognition::Report StillTextBacklog::recognizeAll(CaptureStore& stills, StorageManager& storage,
                                                          const OCREngine& engine, const std::function<bool()>& stop) {
    BacklogRecognition::Report report;
    // Failed stills come back in every fetch; tried keeps each from being recognised twice.
    std::set<std::string> tried;
    for (;;) {
        if (stop && stop()) break;
        // Failed ones stay in the backlog: read past them.
        auto batch = stills.fetchAwaitingText(16 + static_cast<int64_t>(report.failed));
        size_t fresh = 0;
        for (const auto& still : batch) {
            if (!tried.insert(still.id).second) continue;
            ++fresh;
            if (stop && stop()) break;
            switch (recognize(still, stills, storage, engine)) {
                case StillTextBacklog::Outcome::recognized: ++report.recognized; break;
                case StillTextBacklog::Outcome::unreadable: ++report.unreadable; break;
                case StillTextBacklog::Outcome::failed: ++report.failed; break;
            }
        }
        // A fetch with no untried still means the backlog holds only failures.
        if (fresh == 0) break;
    }
    report.left = stills.awaitingTextCount();
    return report;
}

}  // namespace kavio
