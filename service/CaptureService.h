#pragma once
// The capture service's controller: the one object every bus client talks
// to. It starts, stops, pauses and resumes the still engine, keeps a cached
// copy of the capture state so that status questions never wait for the
// engine, and turns the engine's callbacks into cache updates.
//
// Every operation returns at once and calls its reply exactly once, later,
// from the state queue or a worker thread. How work runs:
// - State lives on the serial queue "com.kavio.CaptureService.state".
// - Starting, stopping, pausing and resuming the engine (and interval
//   changes) run one at a time, in the order asked, on the controller's
//   lifecycle thread. A status is answered from the state queue; its
//   display and storage figures are measured on threads of their own and
//   may be a few seconds old. Nothing ever blocks a caller.
// - A status carries the warnings the recorder would give for the running
//   engine (CaptureHealth), and after capture ended on its own (its X
//   display gone, nothing storable for long) why, until the next start.
// - A start while one starts or runs is refused (alreadyCapturing). A stop
//   while a start is under way waits for the start and then stops what it
//   started, so the two end in one state: stopped.
//
// Thread-safe: any operation from any thread; handlers and replies must not
// call back into the controller synchronously.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavio/capture/CaptureConfiguration.h"
#include "kavio/models/Capture.h"
#include "kavio/models/CaptureStatus.h"

namespace kavio {

class StillCaptureEngine;

class CaptureService {
public:
    // An error a start replies with: its domain, code and text.
    struct ErrorInfo {
        std::string domain;
        int64_t code = 0;
        std::string message;
    };
    using StartReply = std::function<void(bool success, const std::optional<ErrorInfo>& error)>;
    using BoolReply = std::function<void(bool success)>;
    using StatusReply = std::function<void(const CaptureStatus& status)>;

    struct Dependencies {
        // A fresh engine for one capture session.
        std::function<std::unique_ptr<StillCaptureEngine>(const CaptureConfiguration&)> makeEngine;
        // Opens the history's database if it is not open; the reason it
        // cannot be opened, or nothing when it is open.
        std::function<std::optional<std::string>()> openDatabase;
        std::function<int64_t()> storageUsedBytes;
        // Bytes free where the stills go, for the low-disk warning.
        std::function<uint64_t()> freeSpace;
        std::function<int64_t()> displayCount;
        // A still was stored (state queue; must not block): its text is
        // recognised elsewhere. May be empty.
        std::function<void(const Capture&)> stillStored;
    };

    // Seconds after which the display and storage figures of status
    // replies are measured again (in the background: a status that finds
    // them older still answers at once with the last ones).
    static constexpr double displayRefreshInterval = 5.0;
    static constexpr double storageRefreshInterval = 30.0;

    explicit CaptureService(Dependencies dependencies);
    ~CaptureService();  // shuts down
    CaptureService(const CaptureService&) = delete;
    CaptureService& operator=(const CaptureService&) = delete;

    void startCapture(StartReply reply);
    void stopCapture(BoolReply reply);
    void pauseCapture(BoolReply reply);
    void resumeCapture(BoolReply reply);
    void getStatus(StatusReply reply);
    void setCaptureInterval(double interval, BoolReply reply);

    // Stops capture, waiting until its last stills are stored; every later
    // start is refused (serviceUnavailable). Blocks; not from the state queue.
    void shutdown();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
