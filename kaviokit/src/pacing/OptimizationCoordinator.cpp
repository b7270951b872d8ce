#include "kavio/pacing/OptimizationCoordinator.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "pacing/PacingContext.h"
#include "kavio/common/Log.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "OptimizationCoordinator");
using detail::formatDecimal;
using PauseReason = SystemStateMonitor::PauseReason;

// A critical thermal level stops capture until it eases.
bool pausesCapture(const ThermalStateMonitor::ThermalRecommendation& rec) {
    return rec.state == ThermalState::critical;
}

}  // namespace

struct OptimizationCoordinator::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Options o)
        : options(std::move(o)),
          strand(detail::makePacingStrand()),
          powerStateMonitor(options.power),
          thermalStateMonitor(options.thermal),
          systemStateMonitor(options.system),
          userActivityMonitor(options.idleThreshold, options.idleTimeSource) {}

    void checkUserIdle() {
        if (userActivityMonitor.isUserIdle()) systemStateMonitor.pause(PauseReason::userIdle);
        else systemStateMonitor.resumeIfPausedFor(PauseReason::userIdle);
    }

    // Under `mutex`.
    void updateEffectiveInterval() {
        double power = powerStateMonitor.recommendedCaptureInterval();
        double multiplier = thermalStateMonitor.intervalMultiplier();
        double interval = effectiveInterval(baseInterval, power, multiplier);
        if (interval == currentEffectiveInterval) return;
        double old = std::exchange(currentEffectiveInterval, interval);
        kLog.info("Effective interval changed: " + formatDecimal(old) + "s -> " + formatDecimal(interval) +
                  "s (base: " + formatDecimal(baseInterval) + "s, power: " + formatDecimal(power) +
                  "s, thermal multiplier: " + formatDecimal(multiplier) + "x)");
        if (intervalChangeHandler)
            boost::asio::post(strand, [h = intervalChangeHandler, interval] { h(interval); });
    }

    void schedule(std::function<void(Impl&)> work) {
        boost::asio::post(strand, [weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    }

    void handleThermalChange(const ThermalStateMonitor::ThermalRecommendation& rec) {
        {
            std::lock_guard lk(mutex);
            updateEffectiveInterval();
        }
        if (pausesCapture(rec)) systemStateMonitor.pause(PauseReason::thermalCritical);
        else systemStateMonitor.resumeIfPausedFor(PauseReason::thermalCritical);
    }

    const Options options;
    detail::PacingStrand strand;
    PowerStateMonitor powerStateMonitor;
    ThermalStateMonitor thermalStateMonitor;
    SystemStateMonitor systemStateMonitor;
    UserActivityMonitor userActivityMonitor;

    mutable std::mutex mutex;
    bool isActive = false;
    double baseInterval = 2.0;
    double currentEffectiveInterval = 2.0;
    IntervalChangeHandler intervalChangeHandler;
    PauseChangeHandler pauseChangeHandler;
    std::shared_ptr<detail::StrandTimer> idleCheckTask;
};

double OptimizationCoordinator::effectiveInterval(double baseInterval, double powerInterval,
                                                  double thermalMultiplier) {
    double interval = thermalMultiplier * std::max(baseInterval, powerInterval);
    if (interval <= minimumInterval) return minimumInterval;
    if (interval > maximumInterval) return maximumInterval;
    return interval;
}

OptimizationCoordinator::OptimizationCoordinator() : OptimizationCoordinator(Options{}) {}
OptimizationCoordinator::OptimizationCoordinator(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}
OptimizationCoordinator::~OptimizationCoordinator() { stop(); }

void OptimizationCoordinator::start(double baseInterval, IntervalChangeHandler onIntervalChange,
                                    PauseChangeHandler onPauseChange) {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (s.isActive) {
        kLog.info("Already active, ignoring start request");
        return;
    }
    s.isActive = true;
    s.baseInterval = baseInterval;
    s.intervalChangeHandler = std::move(onIntervalChange);
    s.pauseChangeHandler = onPauseChange;

    std::weak_ptr<Impl> weak = impl_;
    s.powerStateMonitor.startObserving([weak](const PowerStateMonitor::PowerState&) {
        if (auto self = weak.lock())
            self->schedule([](Impl& c) {
                std::lock_guard lk(c.mutex);
                c.updateEffectiveInterval();
            });
    });
    s.thermalStateMonitor.startObserving([weak](const ThermalStateMonitor::ThermalRecommendation& rec) {
        if (auto self = weak.lock()) self->schedule([rec](Impl& c) { c.handleThermalChange(rec); });
    });
    s.systemStateMonitor.startObserving(
        [handler = std::move(onPauseChange)](bool paused, std::optional<PauseReason> reason) {
            if (!handler) return;
            std::optional<std::string> text;
            if (reason) text = SystemStateMonitor::text(*reason);
            handler(paused, text);
        });

    // The idle check runs on the coordinator's strand: first at once, then
    // every idleCheckInterval, until stopped or the coordinator is gone.
    if (s.idleCheckTask) s.idleCheckTask->cancel();
    s.idleCheckTask.reset();
    if (s.options.monitorUserActivity) {
        kLog.info("User idle monitoring started (" +
            detail::formatWholeOrDecimal(s.userActivityMonitor.idleThreshold()) + "s threshold)");
        s.idleCheckTask = detail::StrandTimer::start(s.strand, std::chrono::milliseconds(0),
                                                     s.options.idleCheckInterval, [weak] {
                                                         if (auto self = weak.lock()) self->checkUserIdle();
                                                     });
    }

    s.updateEffectiveInterval();
    kLog.info("Started with base interval: " + formatDecimal(s.baseInterval) +
        "s, effective: " + formatDecimal(s.currentEffectiveInterval) + "s");
}

void OptimizationCoordinator::stop() {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (!s.isActive) return;
    s.isActive = false;
    s.powerStateMonitor.stopObserving();
    s.thermalStateMonitor.stopObserving();
    s.systemStateMonitor.stopObserving();
    if (s.idleCheckTask) s.idleCheckTask->cancel();
    s.idleCheckTask.reset();
    s.intervalChangeHandler = nullptr;
    s.pauseChangeHandler = nullptr;
    kLog.info("Stopped");
}

void OptimizationCoordinator::setBaseInterval(double seconds) {
    std::lock_guard lk(impl_->mutex);
    impl_->baseInterval = seconds;
    impl_->updateEffectiveInterval();
}

bool OptimizationCoordinator::pause(const std::string& reason) {
    auto r = SystemStateMonitor::reasonFromText(reason);
    if (!r) return false;
    impl_->systemStateMonitor.pause(*r);
    return true;
}

bool OptimizationCoordinator::resumeIfPausedFor(const std::string& reason) {
    auto r = SystemStateMonitor::reasonFromText(reason);
    if (!r) return false;
    impl_->systemStateMonitor.resumeIfPausedFor(*r);
    return true;
}

std::vector<std::string> OptimizationCoordinator::activeReasons() const {
    std::vector<std::string> out;
    for (auto r : impl_->systemStateMonitor.activeReasons()) out.push_back(SystemStateMonitor::text(r));
    return out;
}

bool OptimizationCoordinator::isActive() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->isActive;
}
double OptimizationCoordinator::baseInterval() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->baseInterval;
}
double OptimizationCoordinator::currentEffectiveInterval() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->currentEffectiveInterval;
}

OptimizationCoordinator::Reading OptimizationCoordinator::currentReading(double baseInterval) const {
    auto& s = *impl_;
    Reading r;
    r.baseInterval = baseInterval;
    r.power = s.powerStateMonitor.currentState();
    r.thermal = s.thermalStateMonitor.currentRecommendation();
    r.effectiveInterval = effectiveInterval(baseInterval, r.power.recommendedInterval(), r.thermal.intervalMultiplier);
    r.idleSeconds = s.userActivityMonitor.knownIdleTime();
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (s.options.system.windowSource || (display && *display) || (wayland && *wayland))
        r.fullScreenVideo = s.systemStateMonitor.detectFullScreenVideo();

    std::set<PauseReason> reasons;
    if (r.fullScreenVideo) reasons.insert(PauseReason::fullScreenVideo);
    if (pausesCapture(r.thermal)) reasons.insert(PauseReason::thermalCritical);
    if (r.idleSeconds && *r.idleSeconds > s.userActivityMonitor.idleThreshold()) reasons.insert(PauseReason::userIdle);
    for (auto reason : reasons) r.pauseReasons.emplace_back(SystemStateMonitor::text(reason));
    return r;
}

PowerStateMonitor& OptimizationCoordinator::powerStateMonitor() { return impl_->powerStateMonitor; }
ThermalStateMonitor& OptimizationCoordinator::thermalStateMonitor() { return impl_->thermalStateMonitor; }
SystemStateMonitor& OptimizationCoordinator::systemStateMonitor() { return impl_->systemStateMonitor; }
UserActivityMonitor& OptimizationCoordinator::userActivityMonitor() { return impl_->userActivityMonitor; }

void OptimizationCoordinator::afterQueuedWork(std::function<void()> marker) const {
    boost::asio::post(impl_->strand, std::move(marker));
}

}  // namespace kavio
