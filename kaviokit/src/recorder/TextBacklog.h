#pragma once
// The recorder's text backlog: recognises the text of new frames on a
// thread of its own, oldest first, so recognition never holds capture
// back. A new frame's row is stored at once and its picture joins the
// backlog; the text is filled in (and indexed) when recognition gets to
// it. A few pictures per display wait in memory; frames beyond that, and
// those a stopped recorder left, are read back from their finished
// segments (the backlog lives in the database and survives a restart).
//
// With an OCR engine, a display's pictures in memory are recognised
// incrementally against that display's previous one (the state lives here
// and only this thread uses it). Pictures read back from a segment are
// recognised whole and leave that state alone.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kavio/common/Image.h"
#include "kavio/ocr/IncrementalRecognizer.h"

namespace kavio {

class FrameExtractor;
class FrameStore;
class OCREngine;

class TextBacklog {
public:
    using Recognize = std::function<std::optional<std::string>(const Image&, const std::string&)>;
    using IsActiveSegment = std::function<bool(const std::string& segmentId)>;

    struct Counts {
        int64_t whole = 0, inPart = 0;
        double share = 0;  // mean share of a picture's pixels recognised
    };

    TextBacklog(FrameStore& frames, FrameExtractor* extractor, Recognize recognize, const OCREngine* engine,
                size_t perDisplay);
    ~TextBacklog();

    // `isActive` tells the segments still being written: their frames are
    // read back once they are finished.
    void start(IsActiveSegment isActive);
    // Finishes the picture being recognised; the rest stays in the backlog.
    void stop();

    // Keeps the picture in memory when its display has room; otherwise it
    // is read back from its segment later. `frontWindow` names the window in
    // front when the picture was taken: another one means the picture is
    // recognised whole.
    void submit(const std::string& frameId, uint32_t displayId, Image picture, std::optional<std::string> frontWindow,
                IncrementalRecognizer::ChangeHint hint);
    // The display went or changed its size: its next picture is recognised
    // whole, and the picture kept for it is freed.
    void forgetDisplay(uint32_t displayId);
    // A segment was finished: its frames of the backlog can be read now.
    void segmentFinished();

    Counts counts() const;
    int64_t failures() const { return failures_.load(); }
    int64_t failuresInARow() const { return failuresInARow_.load(); }
    // True once every frame stored so far has its text; false after `timeout`.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    struct Job {
        std::string frameId;
        uint32_t displayId = 0;
        Image picture;
        std::optional<std::string> frontWindow;
        IncrementalRecognizer::ChangeHint hint;
    };

    void run();
    std::optional<std::string> recognize(const Image& picture, const std::string& frameId, uint32_t displayId);
    std::optional<std::string> recognizeNew(Job& job);
    void count(bool whole, double share);
    void store(const std::string& frameId, uint32_t displayId, const std::optional<std::string>& text);
    void drainBacklog();

    FrameStore& frames_;
    FrameExtractor* extractor_;
    Recognize recognize_;
    const OCREngine* engine_;
    const size_t perDisplay_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::set<std::string> waiting_;
    std::map<uint32_t, size_t> perDisplayCount_;
    bool stopping_ = false;
    bool backlogDue_ = false;
    bool busy_ = false;
    // Per display: its previous picture and text, for incremental recognition.
    std::map<uint32_t, std::shared_ptr<IncrementalRecognizer>> displays_;
    int64_t whole_ = 0, inPart_ = 0;
    double share_ = 0;
    IsActiveSegment isActive_;
    std::atomic<int64_t> failures_{0};
    std::atomic<int64_t> failuresInARow_{0};  // since the last success
    std::thread thread_;
};

}  // namespace kavio
