#include "pacing/PacingContext.h"

#include "common/Work.h"

namespace kavio::detail {

PacingStrand makePacingStrand() { return work::makeStrand(); }

StrandTimer::StrandTimer(const PacingStrand& strand, std::chrono::milliseconds period, std::function<void()> tick)
    : timer_(strand), period_(period), tick_(std::move(tick)) {}

std::shared_ptr<StrandTimer> StrandTimer::start(const PacingStrand& strand, std::chrono::milliseconds firstDelay,
                                                std::chrono::milliseconds period, std::function<void()> tick) {
    auto timer = std::make_shared<StrandTimer>(strand, period, std::move(tick));
    timer->origin_ = std::chrono::steady_clock::now();
    // Armed on the strand: the timer is used nowhere else.
    boost::asio::post(strand, [timer, deadline = timer->origin_ + firstDelay] { timer->waitUntil(deadline); });
    return timer;
}

void StrandTimer::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (cancelled_) return;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->cancelled_) return;
        self->tick_();
        if (self->period_.count() <= 0) return;
        auto sinceStart = std::chrono::steady_clock::now() - self->origin_;
        auto beats = sinceStart / self->period_ + 1;
        self->waitUntil(self->origin_ + beats * self->period_);
    });
}

void StrandTimer::cancel() {
    cancelled_ = true;
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace kavio::detail
