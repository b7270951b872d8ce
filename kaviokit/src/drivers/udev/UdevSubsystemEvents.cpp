#include "drivers/udev/UdevSubsystemEvents.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavio::platform {

struct UdevSubsystemEvents::Handles {
    struct UdevUnref {
        void operator()(struct udev* u) const { udev_unref(u); }
    };
    struct MonitorUnref {
        void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    };
    std::unique_ptr<struct udev, UdevUnref> context;
    std::unique_ptr<udev_monitor, MonitorUnref> monitor;
};

UdevSubsystemEvents::UdevSubsystemEvents(const std::string& subsystem, std::function<void()> onEvent)
    : handles_(std::make_unique<Handles>()), onEvent_(std::move(onEvent)) {
    handles_->context.reset(udev_new());
    if (!handles_->context) throw std::runtime_error("udev_new failed");
    // "udev" events come after udevd has processed the device, so the
    // attributes we read afterwards are current.
    handles_->monitor.reset(udev_monitor_new_from_netlink(handles_->context.get(), "udev"));
    if (!handles_->monitor) throw std::runtime_error("cannot open the udev netlink socket");
    int rc = udev_monitor_filter_add_match_subsystem_devtype(handles_->monitor.get(), subsystem.c_str(), nullptr);
    if (rc >= 0) rc = udev_monitor_enable_receiving(handles_->monitor.get());
    if (rc < 0) throw std::runtime_error(std::string("cannot listen to udev: ") + std::strerror(-rc));
    stopFd_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd_) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

UdevSubsystemEvents::~UdevSubsystemEvents() {
    uint64_t one = 1;
    if (::write(stopFd_.get(), &one, sizeof one) < 0) {
        // An eventfd refuses a write only when its counter is full, and then
        // it is readable already.
    }
    if (thread_.joinable()) thread_.join();
}

void UdevSubsystemEvents::run() {
    int monitorFd = udev_monitor_get_fd(handles_->monitor.get());
    for (;;) {
        pollfd fds[2] = {{monitorFd, POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        bool any = false;
        while (udev_device* d = udev_monitor_receive_device(handles_->monitor.get())) {
            udev_device_unref(d);
            any = true;
        }
        if (any) onEvent_();
    }
}

}  // namespace kavio::platform
