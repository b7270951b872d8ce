#pragma once
// The shell both capture engines run in (the recorder's and the capture
// service's still engine): their serial queue and the queue their streams
// deliver on, workers for what blocks (encoding, files, rows), the capture
// timer, the state, and the one way pause and resume go through pacing.
// An engine derives from it and fills in what a tick, a pause and a
// resume do; its public operations call the lifecycle steps below under
// `lifecycle`.
//
// The pause contract: every pause reason is one of pacing's (a reason
// pacing does not know counts as the user's), so a system resume (an
// unlock, the end of a video) never ends a pause somebody else asked for;
// capture runs again once pacing holds no reason.
//
// Threads: the state and the hooks live on the queue. Tasks given to the
// queue or the workers hold the loop weakly: one that finds it gone does
// nothing. The owner stops the loop and calls `shutDown` before letting go
// of it, so it never ends inside one of its own tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "kavio/capture/CapturePacing.h"
#include "kavio/common/SerialQueue.h"
#include "recorder/QueueTimer.h"

namespace kavio {

class CaptureLoop : public std::enable_shared_from_this<CaptureLoop> {
public:
    enum class State { stopped, capturing, paused, resuming };

    struct Settings {
        std::string queueLabel;
        size_t workers = 1;
        // Workers run at a lower priority: nothing waits for their work.
        bool lowPriorityWorkers = false;
    };

    CaptureLoop(Settings settings, std::shared_ptr<CapturePacing> pacing);
    virtual ~CaptureLoop();
    CaptureLoop(const CaptureLoop&) = delete;
    CaptureLoop& operator=(const CaptureLoop&) = delete;

    bool isCapturing() const { return capturingFlag_; }
    bool isPaused() const { return pausedFlag_; }
    CapturePacing& pacing() const { return *pacing_; }
    // Seconds between ticks as the timer runs now (0 before the first start).
    double currentInterval() const { return currentInterval_; }

    // Stops the workers and waits for the queue; the owner's last step.
    void shutDown();

    SerialQueue queue;
    SerialQueue sampleBufferQueue;
    // Public operations run one at a time.
    std::mutex lifecycle;

protected:
    // MARK: hooks, on the queue

    virtual void tick() = 0;
    // Seconds between ticks, read each time the timer is armed.
    virtual double interval() const = 0;
    // Pacing changed the interval while capturing: keep it.
    virtual void pacingChangedInterval(double seconds) = 0;
    // The state is paused now.
    virtual void didPause(const std::string& reason) {}
    // Capture may run again. An engine with work to do first (new segments)
    // does it and then calls finishResume(generation) on the queue.
    virtual void willResume(uint64_t generation) { finishResume(generation); }
    // Capture runs again.
    virtual void didResume() {}

    // MARK: lifecycle steps, under `lifecycle`, off the queue

    // Capturing from now: the timer runs and pacing is started; a reason
    // pacing already holds (a locked screen) pauses at once.
    void begin(double interval);
    // Stopped: pacing and the timer stop. The engine then winds down.
    void end();
    // The caller's pause; true when capture was running and paused now.
    bool pauseFor(const std::optional<std::string>& reason);
    // Ends the user's pause; true when capture runs again (or is on its way).
    bool resumeForUser();

    // MARK: on the queue

    State state() const { return state_; }
    void setState(State s);
    // Pauses for `reason` unless already paused; true when it paused.
    bool pauseNow(const std::string& reason);
    // Starts a resume when paused; true when one started.
    bool resumeNow();
    // The engine's part of a resume is done. False: paused or stopped
    // meanwhile (the engine undoes its part).
    bool finishResume(uint64_t generation);
    void restartTimer();
    // Stopped from inside (the engine failed): the timer stops, the state
    // is stopped; pacing is the engine's to stop.
    void stopHere();

    // Runs `job` on the queue or a worker while the loop is alive.
    void onQueue(std::function<void()> job);
    void onWorker(std::function<void()> job);
    // Waits for every job given to the workers so far.
    void drainWorkers();

    template <class Self>
    std::shared_ptr<Self> self() {
        return std::static_pointer_cast<Self>(shared_from_this());
    }

private:
    void startTimer();
    const Settings settings_;
    const std::shared_ptr<CapturePacing> pacing_;
    boost::asio::thread_pool workers_;
    QueueTimer timer_;
    State state_ = State::stopped;
    uint64_t pauseGeneration_ = 0;
    std::atomic<bool> capturingFlag_{false};
    std::atomic<bool> pausedFlag_{false};
    std::atomic<double> currentInterval_{0};
};

}  // namespace kavio
