#pragma once
// A serial queue: tasks run one at a time, in the order they were added.
// It is a strand of the library's shared pool, so many queues cost no
// threads of their own. Labels follow "com.kavio.<Class>[.<role>]".
//
// Thread-safe. Destroying the queue waits for the tasks already added; it
// must not be destroyed from one of its own tasks.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace kavio {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // True while one of the queue's own tasks runs on this thread.
    bool isCurrent() const;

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

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::string label_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavio
