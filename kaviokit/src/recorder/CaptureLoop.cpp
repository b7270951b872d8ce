#include "recorder/CaptureLoop.h"

#include <latch>

#include <boost/asio/post.hpp>

#include "common/Work.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "ScreenCaptureEngine");

}  // namespace

CaptureLoop::CaptureLoop(Settings settings, std::shared_ptr<CapturePacing> pacing)
    : queue(settings.queueLabel),
      sampleBufferQueue(settings.queueLabel + ".sampleBuffer"),
      settings_(std::move(settings)),
      pacing_(std::move(pacing)),
      workers_(settings_.workers),
      timer_(queue) {}

CaptureLoop::~CaptureLoop() = default;

void CaptureLoop::shutDown() {
    workers_.join();
    queue.sync([this] { timer_.stop(); });
}

void CaptureLoop::setState(State s) {
    state_ = s;
    capturingFlag_ = s != State::stopped;
    pausedFlag_ = s == State::paused;
}

void CaptureLoop::onQueue(std::function<void()> job) {
    queue.async([weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job();
    });
}

void CaptureLoop::onWorker(std::function<void()> job) {
    boost::asio::post(workers_, [weak = weak_from_this(), low = settings_.lowPriorityWorkers, job = std::move(job)] {
        // Encoding and files yield to everything else on the machine (a
        // front end waiting for a reply among it); threads they start
        // inherit it.
        if (low) work::lowerThreadPriority();
        if (auto self = weak.lock()) job();
    });
}

void CaptureLoop::drainWorkers() {
    // Once every worker waits here, whatever was given to them before is done.
    auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(settings_.workers) + 1);
    for (size_t i = 0; i < settings_.workers; ++i) boost::asio::post(workers_, [all] { all->arrive_and_wait(); });
    all->arrive_and_wait();
}

void CaptureLoop::startTimer() {
    currentInterval_ = interval();
    timer_.start([this] { return work::durationOf(interval()); },
                 [weak = weak_from_this()] {
                     auto self = weak.lock();
                     if (self && self->state_ == State::capturing) self->tick();
                 });
}

void CaptureLoop::restartTimer() {
    if (state_ == State::capturing) startTimer();
}

void CaptureLoop::begin(double baseInterval) {
    queue.sync([&] {
        setState(State::capturing);
        startTimer();
    });
    std::weak_ptr<CaptureLoop> weak = weak_from_this();
    pacing_->start(
        baseInterval,
        [weak](double seconds) {
            if (auto self = weak.lock())
                self->onQueue([s = self.get(), seconds] {
                    if (s->state_ != State::capturing) return;
                    s->pacingChangedInterval(seconds);
                    s->startTimer();
                });
        },
        [weak](bool pause, std::optional<std::string> reason) {
            auto self = weak.lock();
            if (!self) return;
            if (pause)
                self->onQueue([s = self.get(), r = reason.value_or("unknown")] {
                    if (s->pauseNow(r)) kLog.info("Paused by optimizer (reason: " + r + ")");
                });
            else
                self->onQueue([s = self.get()] {
                    if (s->resumeNow()) kLog.info("Resumed by optimizer");
                });
        });
    // Reasons that were there before (a locked screen, a full disk).
    auto reasons = pacing_->activeReasons();
    if (!reasons.empty()) queue.sync([&] { pauseNow(reasons.front()); });
}

void CaptureLoop::stopHere() {
    timer_.stop();
    setState(State::stopped);
}

void CaptureLoop::end() {
    pacing_->stop();
    queue.sync([&] {
        timer_.stop();
        setState(State::stopped);
    });
}

bool CaptureLoop::pauseFor(const std::optional<std::string>& reason) {
    if (!capturingFlag_) return false;
    std::string r = reason.value_or(CapturePacing::userReason);
    // Paused first, then told to pacing: pacing's own pause handler then
    // finds nothing left to do.
    const bool paused = queue.sync([&] { return pauseNow(r); });
    if (!pacing_->pause(r)) pacing_->pause(CapturePacing::userReason);
    return paused;
}

bool CaptureLoop::resumeForUser() {
    if (!capturingFlag_) return false;
    auto others = pacing_->activeReasons();
    std::erase(others, std::string(CapturePacing::userReason));
    if (!others.empty()) {
        // Paused for the system as well: the user's part ends now, capture
        // resumes when pacing's last reason clears.
        pacing_->resumeIfPausedFor(CapturePacing::userReason);
        return false;
    }
    const bool resumed = queue.sync([&] { return resumeNow(); });
    pacing_->resumeIfPausedFor(CapturePacing::userReason);
    return resumed;
}

bool CaptureLoop::pauseNow(const std::string& reason) {
    if (state_ != State::capturing && state_ != State::resuming) return false;
    timer_.stop();
    ++pauseGeneration_;
    setState(State::paused);
    didPause(reason);
    return true;
}

bool CaptureLoop::resumeNow() {
    if (state_ != State::paused) return false;
    setState(State::resuming);
    willResume(pauseGeneration_);
    return true;
}

bool CaptureLoop::finishResume(uint64_t generation) {
    if (state_ != State::resuming || pauseGeneration_ != generation) return false;
    setState(State::capturing);
    startTimer();
    didResume();
    return true;
}

}  // namespace kavio
