/*
 * Runs tasks one at a time, in posting order, on a strand of the shared pool, and counts queued
 * tasks so the destructor can wait until all of them have finished.
 */
#include "kavio/common/SerialQueue.h"

#include <condition_variable>
#include <mutex>

#include "common/Work.h"
#include "kavio/common/Log.h"

namespace kavio {

struct SerialQueue::Impl {
    work::Strand strand = work::makeStrand();
    std::mutex mutex;
    std::condition_variable idle;
    int64_t pending = 0;
};

namespace work {
const Strand& strandOf(const SerialQueue& queue) { return queue.impl().strand; }
}  // namespace work

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_shared<Impl>()) {}

// Blocks until pending reaches zero, so it must not run inside one of this queue's own tasks,
// which keep pending above zero.
SerialQueue::~SerialQueue() {
    std::unique_lock lk(impl_->mutex);
    impl_->idle.wait(lk, [this] { return impl_->pending == 0; });
}

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lk(impl_->mutex);
        ++impl_->pending;
    }
    // Capturing impl keeps the mutex and the counter alive until the last task has decremented
    // them.
    boost::asio::post(impl_->strand, [impl = impl_, label = label_, task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            // A task that throws must not take the pool down with it.
            Logger(kKitSubsystem, "SerialQueue").error("Task on %s threw: %s", label.c_str(), e.what());
        }
        std::lock_guard lk(impl->mutex);
        if (--impl->pending == 0) impl->idle.notify_all();
    });
}

}  // namespace kavio
