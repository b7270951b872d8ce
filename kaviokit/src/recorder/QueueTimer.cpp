/*
 * Repeating timer whose state lives in a shared State that pending waits reach only through a weak
 * pointer, so a wait completing after the QueueTimer is gone does nothing. Each start or stop
 * bumps a generation counter, and a wait's handler fires only if the generation it captured still
 * matches. After firing, the next deadline is counted from the previous deadline, not from now.
 */
#include "recorder/QueueTimer.h"

#include "kavio/common/SerialQueue.h"

namespace kavio {

struct QueueTimer::State : std::enable_shared_from_this<State> {
    explicit State(const SerialQueue& queue) : timer(work::strandOf(queue)) {}

    boost::asio::steady_timer timer;
    uint64_t generation = 0;
    bool running = false;
    Period period;
    std::function<void()> fire;

    void arm(uint64_t g, std::chrono::steady_clock::time_point from) {
        auto next = from + period();
        // A deadline already past is moved to now, so a late timer fires once at once instead of
        // several times to catch up: with a period of 2 s, a last deadline of 10 s and now at 15
        // s, the next deadline becomes 15 s, not 12 s.
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        timer.expires_at(next);
        timer.async_wait([weak = weak_from_this(), g, next](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->generation != g) return;
            // The handler may stop or restart the timer.
            auto fire = self->fire;
            // A copy is called because a start() from inside the handler replaces self->fire,
            // which would otherwise destroy the callable while it runs.
            fire();
            // Re-armed only if the handler neither stopped nor restarted the timer; a restart has
            // already armed its own wait under a newer generation.
            if (self->generation == g) self->arm(g, next);
        });
    }
};

QueueTimer::QueueTimer(const SerialQueue& queue) : state_(std::make_shared<State>(queue)) {}

QueueTimer::~QueueTimer() { stop(); }

void QueueTimer::start(Period period, std::function<void()> fire) {
    state_->timer.cancel();
    // Cancelling cannot recall a handler that has already completed and is queued; the new
    // generation makes such a handler return without firing.
    const uint64_t g = ++state_->generation;
    state_->period = std::move(period);
    state_->fire = std::move(fire);
    state_->running = true;
    state_->arm(g, std::chrono::steady_clock::now());
}

void QueueTimer::stop() {
    ++state_->generation;
    state_->running = false;
    state_->timer.cancel();
}

bool QueueTimer::isRunning() const { return state_->running; }

}  // namespace kavio
