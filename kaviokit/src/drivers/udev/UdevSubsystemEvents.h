#pragma once
// Listens to udev's events of one subsystem (e.g. "power_supply") on a
// thread of its own and calls `onEvent` there for each. Destroying it stops
// the thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kavio/common/FileDescriptor.h"

namespace kavio::platform {

class UdevSubsystemEvents {
public:
    // Throws std::runtime_error when udev cannot be listened to.
    UdevSubsystemEvents(const std::string& subsystem, std::function<void()> onEvent);
    ~UdevSubsystemEvents();
    UdevSubsystemEvents(const UdevSubsystemEvents&) = delete;
    UdevSubsystemEvents& operator=(const UdevSubsystemEvents&) = delete;

private:
    void run();

    struct Handles;
    std::unique_ptr<Handles> handles_;
    std::function<void()> onEvent_;
    FileDescriptor stopFd_;  // closed after the thread has ended
    std::thread thread_;
};

}  // namespace kavio::platform
