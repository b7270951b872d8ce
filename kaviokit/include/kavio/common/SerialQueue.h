#pragma once
// A serial queue: tasks run one at a time, in the order they were added, on
// the queue's own thread. Labels follow "com.kavio.<Class>[.<role>]".
//
// Thread-safe. Destroying the queue runs the tasks already added and joins
// its thread; it must not be destroyed from one of its own tasks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace kavio {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // True on the queue's own thread (while one of its tasks runs).
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    void async(std::function<void()> task);

    // Runs `f` on the queue and waits for its result (or exception). Called
    // from one of the queue's own tasks it runs at once, so it never deadlocks.
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) return f();
        std::packaged_task<R()> task(std::forward<F>(f));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    // Waits until every task added before this call has run.
    void drain() {
        sync([] {});
    }

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kavio
