#pragma once
// power-profiles-daemon's active profile, asked on the system bus. Low-power
// mode is the "power-saver" profile; a missing daemon or bus means off.
//
// Thread-safe; each question is one bus call (one second at most).

#include <memory>
#include <mutex>
#include <string>

namespace sdbus {
class IConnection;
}

namespace kavio::platform {

class PowerProfiles {
public:
    // `owner` names the class in the one line printed when the bus is missing.
    explicit PowerProfiles(std::string owner);
    ~PowerProfiles();

    bool isPowerSaverActive();

private:
    std::mutex mutex_;
    std::string owner_;
    std::unique_ptr<sdbus::IConnection> connection_;
    bool reportedNoBus_ = false;
};

}  // namespace kavio::platform
