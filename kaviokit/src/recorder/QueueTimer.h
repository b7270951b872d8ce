#pragma once
// A timer that fires on a serial queue again and again, each period read
// anew when it is armed. A late firing does not make up for lost ones in a
// burst: the next one is due a period after the one it missed, or at once.
// Stopping (or destroying) it means no further firing, even one already
// due on the queue.
//
// Not thread-safe: start and stop run on the queue the timer fires on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "common/Work.h"

namespace kavio {

class QueueTimer {
public:
    using Period = std::function<std::chrono::steady_clock::duration()>;

    explicit QueueTimer(const SerialQueue& queue);
    ~QueueTimer();
    QueueTimer(const QueueTimer&) = delete;
    QueueTimer& operator=(const QueueTimer&) = delete;

    // Fires first a period from now. A running timer starts over.
    void start(Period period, std::function<void()> fire);
    void stop();
    bool isRunning() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kavio
