#pragma once
// A main executor: the one place where "main thread" work runs
// (notifications, the cleanup timer). A program makes one (its Runtime
// does) and calls run() on its main thread; a command-line tool may instead
// drain it with poll().

#include <chrono>
#include <functional>
#include <memory>

namespace kavio {

class RepeatingTimer;

class MainExecutor {
public:
    void post(std::function<void()> task);
    // Calls `task` every `interval` on the executor until the returned timer
    // is cancelled or destroyed.
    std::shared_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> task);

    void run();        // until stop()
    size_t poll();     // runs what is ready, returns the number of handlers run
    size_t runFor(std::chrono::milliseconds d);
    void stop();

    MainExecutor();
    ~MainExecutor();
    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    virtual void cancel() = 0;
};

}  // namespace kavio
