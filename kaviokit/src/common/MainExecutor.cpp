#include "kavio/common/MainExecutor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavio {

struct MainExecutor::Impl {
    boost::asio::io_context io;
};

namespace {

class AsioRepeatingTimer : public RepeatingTimer,
                           public std::enable_shared_from_this<AsioRepeatingTimer> {
public:
    AsioRepeatingTimer(boost::asio::io_context& io, std::chrono::milliseconds interval,
                       std::function<void()> task)
        : timer_(io), interval_(interval), task_(std::move(task)) {}

    void arm() {
        timer_.expires_after(interval_);
        // The handler holds the timer weakly: a dropped timer stops firing.
        std::weak_ptr<AsioRepeatingTimer> weak = shared_from_this();
        timer_.async_wait([weak](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->cancelled_) return;
            self->task_();
            if (!self->cancelled_) self->arm();
        });
    }

    void cancel() override {
        cancelled_ = true;
        boost::asio::post(timer_.get_executor(), [t = shared_from_this()] { t->timer_.cancel(); });
    }

    ~AsioRepeatingTimer() override = default;

private:
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds interval_;
    std::function<void()> task_;
    bool cancelled_ = false;
};

}  // namespace

MainExecutor::MainExecutor() : impl_(std::make_unique<Impl>()) {}
MainExecutor::~MainExecutor() = default;

void MainExecutor::post(std::function<void()> task) { boost::asio::post(impl_->io, std::move(task)); }

std::shared_ptr<RepeatingTimer> MainExecutor::scheduleRepeating(std::chrono::milliseconds interval,
                                                                std::function<void()> task) {
    auto t = std::make_shared<AsioRepeatingTimer>(impl_->io, interval, std::move(task));
    boost::asio::post(impl_->io, [t] { t->arm(); });
    return t;
}

void MainExecutor::run() {
    auto guard = boost::asio::make_work_guard(impl_->io);
    impl_->io.run();
    impl_->io.restart();
}

size_t MainExecutor::poll() {
    size_t n = impl_->io.poll();
    impl_->io.restart();
    return n;
}

size_t MainExecutor::runFor(std::chrono::milliseconds d) {
    auto guard = boost::asio::make_work_guard(impl_->io);
    size_t n = impl_->io.run_for(d);
    impl_->io.restart();
    return n;
}

void MainExecutor::stop() { impl_->io.stop(); }

}  // namespace kavio
