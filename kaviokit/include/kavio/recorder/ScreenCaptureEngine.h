#pragma once
// The recorder: keeps one stream per display, samples the displays every
// capture interval, skips excluded windows (and browser windows whose
// privacy or address cannot be established: it fails closed), appends every display's picture
// to that display's video segment, stores a Frame row for each picture
// that differs from the display's previous one, and has the text of new
// pictures recognised and indexed. A rotation timer starts new segments;
// the pacing object stretches the interval and pauses capture (lock,
// sleep, idle, full-screen video, heat, the user, a full disk).
//
// How work runs:
// - The engine's state lives on its serial queue "com.kavio.ScreenCaptureEngine",
//   which also runs both timers; stream frames arrive on
//   "com.kavio.ScreenCaptureEngine.sampleBuffer" and only replace each
//   display's latest picture.
// - One capture task at a time runs on the engine's capture thread: it
//   appends the cycle's pictures in capture-time order and stores the rows.
//   A tick that finds the previous task still running is skipped and
//   counted, never queued.
// - Text recognition runs on a thread of its own and never holds capture
//   back: a new frame's row is stored at once and joins the text backlog
//   (kept in the database, so it survives a restart); its text is filled
//   in, and indexed, when recognition gets to it. Only a few pictures per
//   display wait in memory; frames beyond that are read back from their
//   finished segment later.
// - Each display's new pictures are recognised against the display's
//   previous recognised picture, which stays in memory (one picture per
//   display): only what changed goes to the recognizer (IncrementalRecognizer).
//   Pictures read back from a segment are recognised whole and leave that
//   state alone (decoded video differs from what was captured everywhere).
//   A display that goes or changes its size starts again from a whole
//   recognition.
//
// The parts: CaptureLoop (state, timer, pause and resume through pacing),
// CaptureCycle (one cycle), SegmentWriters (the encoders and their
// segments) and TextBacklog (recognition); this class joins them and
// follows the displays and the disk.
//
// Thread-safety: every operation may be called from any thread except the
// engine's own queue and threads (handlers must not call back in). start,
// stop, pause and resume run one at a time and return when their work is
// done.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavio/apps/BrowserPage.h"
#include "kavio/apps/BrowserVerification.h"
#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/common/Date.h"
#include "kavio/common/Image.h"
#include "kavio/models/Frame.h"
#include "kavio/recorder/CaptureStatistics.h"

namespace kavio {

class CapturePacing;
class ExclusionManager;
class FrameExtractor;
class FrameStore;
class OCREngine;
class ScreenCaptureSource;
class StorageManager;
class VideoChunkStore;

class ScreenCaptureEngine {
public:
    // What the engine works with; the runtime fills it in.
    struct Dependencies {
        std::shared_ptr<ScreenCaptureSource> source;
        std::shared_ptr<CapturePacing> pacing;
        ExclusionManager* exclusionManager = nullptr;
        FrameStore* frameStore = nullptr;
        VideoChunkStore* videoChunkStore = nullptr;
        StorageManager* storage = nullptr;
        // Reads back pictures of the text backlog that no longer wait in memory.
        FrameExtractor* frameExtractor = nullptr;
        // The text of one picture; absent when nothing was found. Throws
        // when recognition fails. Used for pictures read back from their
        // segment, and for every picture when `ocrEngine` is not set.
        std::function<std::optional<std::string>(const Image&, const std::string& frameId)> recognizeText;
        // The address and private state of a browser window (application
        // id, process, title); absent for applications that are no
        // known browser. Must return quickly: it runs inside the cycle.
        std::function<std::optional<BrowserPage>(const std::string& applicationId, int32_t pid,
                                                 const std::string& windowTitle)>
            readBrowserPage;
        // What to do with a browser window that cannot be vouched for (see
        // BrowserVerification.h); empty: skip it. Asked only for such windows.
        std::function<BrowserVerification::Policy()> unverifiedBrowserWindows;
        // Recognises the new pictures of each display incrementally (only
        // what changed since the display's previous picture).
        const OCREngine* ocrEngine = nullptr;
    };

    struct Options {
        // Pictures per display that wait in memory for recognition.
        size_t recognitionBacklogPerDisplay = 2;
        // Below this much free space capture pauses ("lowDiskSpace"), and
        // resumes once there is a quarter more again. The storage manager's
        // floor for any write.
        uint64_t minimumFreeSpace = 100ull * 1000 * 1000;
        // How often displays, free space and the database backlog are checked.
        std::chrono::milliseconds housekeepingInterval{5000};
        // Capture stops (an "error" event, then "stopped") once no picture
        // could be kept for this long, three in a row at least: a history
        // whose disk went read-only or whose database refuses rows would
        // otherwise record nothing while it looks busy. A failure now and
        // then (a lock held a moment too long) is only counted.
        std::chrono::milliseconds storageFailureLimit{30000};
    };

    enum class EventKind { started, paused, resumed, segment, stopped, error };
    struct Event {
        EventKind kind;
        std::string text;  // reason of a pause, segment id, error message
        int64_t frames = 0;  // a segment's frames
        int64_t bytes = 0;   // a segment's file size
    };
    using EventHandler = std::function<void(const Event&)>;

    using FrameStoredResult = std::variant<Frame, std::string>;  // the frame, or the error's text
    using FrameStoredHandler = std::function<void(const FrameStoredResult&)>;

    using Statistics = CaptureStatistics;

    static const char* text(EventKind kind);  // "started", "paused", ...

    ScreenCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies);
    ScreenCaptureEngine(CaptureConfiguration configuration, Dependencies dependencies, Options options);
    ~ScreenCaptureEngine();  // stops
    ScreenCaptureEngine(const ScreenCaptureEngine&) = delete;
    ScreenCaptureEngine& operator=(const ScreenCaptureEngine&) = delete;

    bool isCapturing() const;
    bool isPaused() const;
    int64_t captureCount() const;
    std::optional<Date> lastCaptureTime() const;
    CaptureConfiguration configuration() const;
    Statistics statistics() const;

    // Throws CaptureError (permissionDenied, noDisplayFound), the error of
    // the exclusion rules when they cannot be read, or the error of a
    // stream or encoder that could not start; whatever was started is
    // stopped again. A start while capturing is ignored with a message.
    void startCapture(bool allDisplays);
    // Finalizes every segment, stops the streams and the recognition thread
    // (frames it did not reach stay in the backlog). Never throws.
    void stopCapture();
    // Adds a pause reason ("user" when absent or not one of the pacing's);
    // capture pauses and every segment is finalized.
    void pauseCapture(const std::optional<std::string>& reason = std::nullopt);
    // Clears the user's reason; capture resumes when no other reason is left.
    void resumeCapture();
    void updateConfiguration(const CaptureConfiguration& configuration);

    void setFrameStoredHandler(FrameStoredHandler handler);
    void setEventHandler(EventHandler handler);

    // Waits until every frame stored so far has its text (or `timeout`
    // passed); true when the backlog is empty.
    bool waitForRecognition(std::chrono::milliseconds timeout);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
