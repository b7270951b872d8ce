#pragma once
// The text of the capture service's stills: recognised on a low-priority
// thread of its own, newest first, from the stills table's backlog (stills
// whose ocrProcessed is 0), so that recognition never holds a capture cycle
// back. The backlog lives in the database, not in memory: at most one
// picture is decoded at a time however far recognition lags, and what a
// stopped service left is recognised on its next start (or by `kavio
// recognize`). A still whose file cannot be read or decoded is stored
// without text (it never will be readable); one whose recognition fails
// stays in the backlog and is tried again after the next start.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kavio/models/Capture.h"
#include "kavio/recorder/BacklogRecognition.h"

namespace kavio {

class CaptureStore;
class OCREngine;
class StorageManager;

class StillTextBacklog {
public:
    enum class Outcome { recognized, unreadable, failed };
    // Reads one still's picture, recognises it whole and stores its text
    // (recognized, unreadable); failed leaves it in the backlog. Never throws.
    static Outcome recognize(const Capture& still, CaptureStore& stills, StorageManager& storage,
                             const OCREngine& engine);

    // What a stopped service left without text, newest first, each read
    // from its HEIC file, until none is left, each was tried once, or
    // `stop` says so.
    static BacklogRecognition::Report recognizeAll(CaptureStore& stills, StorageManager& storage,
                                                   const OCREngine& engine, const std::function<bool()>& stop = nullptr);

    StillTextBacklog(CaptureStore& stills, StorageManager& storage, const OCREngine& engine);
    ~StillTextBacklog();  // stops
    StillTextBacklog(const StillTextBacklog&) = delete;
    StillTextBacklog& operator=(const StillTextBacklog&) = delete;

    // Starts the thread, which looks at the backlog at once.
    void start();
    // Finishes the still being recognised; the rest stays in the backlog.
    void stop();
    // A still was stored: look at the backlog. Never blocks.
    void stillStored();

    int64_t recognized() const { return recognized_.load(); }
    int64_t failures() const { return failures_.load(); }
    // True once no still of the backlog is waiting (failed ones aside); false after `timeout`.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    void run();
    void drain();

    CaptureStore& stills_;
    StorageManager& storage_;
    const OCREngine& engine_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool stopping_ = false;
    bool due_ = false;
    bool busy_ = false;
    std::set<std::string> failed_;  // not tried again until the next start
    std::atomic<int64_t> recognized_{0};
    std::atomic<int64_t> failures_{0};
    std::thread thread_;
};

}  // namespace kavio
