#include "kavio/pacing/PowerStateMonitor.h"

#include <mutex>
#include <utility>

#include "pacing/PacingContext.h"
#include "kavio/common/Log.h"
#include "drivers/dbus/PowerProfiles.h"
#include "drivers/sysfs/PowerSupplies.h"
#include "drivers/sysfs/Sysfs.h"
#include "drivers/udev/UdevSubsystemEvents.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "PowerStateMonitor");

}  // namespace

const char* PowerStateMonitor::text(PowerSource source) {
    switch (source) {
        case PowerSource::ac: return "AC Power";
        case PowerSource::battery: return "Battery";
        case PowerSource::unknown: break;
    }
    return "Unknown";
}

double PowerStateMonitor::PowerState::recommendedInterval() const {
    switch (source) {
        case PowerSource::ac: return 2.0;
        case PowerSource::battery: return batteryLevel && *batteryLevel < 20 ? 10.0 : 5.0;
        case PowerSource::unknown: break;
    }
    return 2.0;
}

std::string PowerStateMonitor::PowerState::description() const {
    switch (source) {
        case PowerSource::ac: return "AC Power";
        case PowerSource::battery:
            return batteryLevel ? "Battery (" + std::to_string(*batteryLevel) + "%)" : "Battery";
        case PowerSource::unknown: break;
    }
    return "Unknown (assuming AC)";
}

struct PowerStateMonitor::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Options o)
        : options(std::move(o)),
          root(options.sysfsRoot.empty() ? sysfs::defaultRoot() : options.sysfsRoot),
          strand(detail::makePacingStrand()),
          profiles("PowerStateMonitor") {}

    PowerState read() {
        auto supplies = platform::readPowerSupplies(root);
        PowerState state;
        switch (supplies.source) {
            case platform::PowerSupplyReading::Source::mains: state.source = PowerSource::ac; break;
            case platform::PowerSupplyReading::Source::battery: state.source = PowerSource::battery; break;
            case platform::PowerSupplyReading::Source::unknown: state.source = PowerSource::unknown; break;
        }
        state.batteryLevel = supplies.batteryLevel;
        state.isLowPowerMode = profiles.isPowerSaverActive();
        return state;
    }

    void handlePowerChange() {
        PowerState fresh = read();
        ChangeHandler handler;
        {
            std::lock_guard lk(mutex);
            if (!isObserving) return;
            // Low-power mode alone is not a change.
            if (fresh.source == currentState.source && fresh.batteryLevel == currentState.batteryLevel) return;
            kLog.info("Power state changed: " + currentState.description() + " -> " + fresh.description());
            currentState = fresh;
            handler = changeHandler;
        }
        // Still on the monitor's strand: handler calls keep the order of the changes.
        if (handler) handler(fresh);
    }

    const Options options;
    const std::filesystem::path root;
    detail::PacingStrand strand;
    platform::PowerProfiles profiles;

    mutable std::mutex mutex;
    PowerState currentState;
    ChangeHandler changeHandler;
    bool isObserving = false;
    std::unique_ptr<platform::UdevSubsystemEvents> udev;
    std::shared_ptr<detail::StrandTimer> reread;
    bool reportedNoUdev = false;
};

PowerStateMonitor::PowerStateMonitor() : PowerStateMonitor(Options{}) {}

PowerStateMonitor::PowerStateMonitor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->currentState = impl_->read();
}

PowerStateMonitor::~PowerStateMonitor() { stopObserving(); }

void PowerStateMonitor::startObserving(ChangeHandler handler) {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (s.isObserving) return;
    s.changeHandler = std::move(handler);
    s.isObserving = true;
    kLog.info("Started observing power changes (current: " + s.currentState.description() + ")");
    // udev's thread and the timer post straight to the monitor's strand.
    if (s.options.udevEvents) {
        try {
            s.udev = std::make_unique<platform::UdevSubsystemEvents>(
                "power_supply", detail::strandCaller(impl_, &Impl::handlePowerChange));
        } catch (const std::exception& e) {
            if (!std::exchange(s.reportedNoUdev, true))
                kLog.info(std::string("No power supply events from udev (") + e.what() + ")");
        }
    }
    if (s.options.rereadInterval.count() > 0) {
        s.reread = detail::StrandTimer::start(s.strand, s.options.rereadInterval, s.options.rereadInterval,
                                              [weak = std::weak_ptr<Impl>(impl_)] {
                                                  if (auto self = weak.lock()) self->handlePowerChange();
                                              });
    }
}

void PowerStateMonitor::stopObserving() {
    auto& s = *impl_;
    std::lock_guard lk(s.mutex);
    if (!s.isObserving) return;
    // udev's callback only posts: its thread ends without waiting for us.
    s.udev.reset();
    if (auto reread = std::move(s.reread)) reread->cancel();
    s.changeHandler = nullptr;
    s.isObserving = false;
    kLog.info("Stopped observing power changes");
}

std::function<void()> PowerStateMonitor::changeNotifier() const {
    return detail::strandCaller(impl_, &Impl::handlePowerChange);
}

bool PowerStateMonitor::isObserving() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->isObserving;
}

PowerStateMonitor::PowerState PowerStateMonitor::currentState() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->currentState;
}

double PowerStateMonitor::recommendedCaptureInterval() const { return currentState().recommendedInterval(); }

PowerStateMonitor::PowerState PowerStateMonitor::readPowerState() const { return impl_->read(); }

void PowerStateMonitor::afterQueuedWork(std::function<void()> marker) const {
    boost::asio::post(impl_->strand, std::move(marker));
}

}  // namespace kavio
