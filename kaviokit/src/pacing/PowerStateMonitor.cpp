#include "kavio/pacing/PowerStateMonitor.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "pacing/PacingContext.h"
#include "kavio/common/Log.h"
#include "kavio/common/MainExecutor.h"
#include "kavio/common/NotificationCenter.h"
#include "platform/dbus/PowerProfiles.h"
#include "platform/sysfs/PowerSupplies.h"
#include "platform/sysfs/Sysfs.h"
#include "platform/udev/UdevSubsystemEvents.h"

namespace kavio {
namespace {

void say(const std::string& text) { printLine("[PowerStateMonitor] " + text); }

// What the setup on the main executor installed; torn down there too.
struct Registration {
    std::optional<NotificationCenter::Token> observer;
    std::unique_ptr<platform::UdevSubsystemEvents> udev;
    std::shared_ptr<RepeatingTimer> reread;
};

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

    void scheduleHandlePowerChange() {
        boost::asio::post(strand, [self = shared_from_this()] { self->handlePowerChange(); });
    }

    void handlePowerChange() {
        PowerState fresh = read();
        ChangeHandler handler;
        {
            std::lock_guard lk(mutex);
            // Low-power mode alone is not a change.
            if (fresh.source == currentState.source && fresh.batteryLevel == currentState.batteryLevel) return;
            say("Power state changed: " + currentState.description() + " -> " + fresh.description());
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
    std::shared_ptr<Registration> registration;
    std::atomic<bool> reportedNoUdev{false};
};

PowerStateMonitor::PowerStateMonitor() : PowerStateMonitor(Options{}) {}

PowerStateMonitor::PowerStateMonitor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->currentState = impl_->read();
}

PowerStateMonitor::~PowerStateMonitor() { stopObserving(); }

void PowerStateMonitor::startObserving(ChangeHandler handler) {
    std::lock_guard lk(impl_->mutex);
    if (impl_->isObserving) return;
    impl_->changeHandler = std::move(handler);
    impl_->isObserving = true;
    auto reg = std::make_shared<Registration>();
    impl_->registration = reg;

    std::weak_ptr<Impl> weak = impl_;
    auto options = impl_->options;
    MainExecutor::shared().post([weak, reg, options] {
        auto self = weak.lock();
        if (!self) return;
        // The observer holds the monitor weakly and only schedules work on it.
        reg->observer = NotificationCenter::shared().addObserver(
            powerSourceDidChangeNotification, [weak](const std::string&) {
                if (auto s = weak.lock()) s->scheduleHandlePowerChange();
            });
        if (options.udevEvents) {
            try {
                reg->udev = std::make_unique<platform::UdevSubsystemEvents>("power_supply", [] {
                    NotificationCenter::shared().postOnMain(powerSourceDidChangeNotification);
                });
            } catch (const std::exception& e) {
                if (!self->reportedNoUdev.exchange(true))
                    say(std::string("No power supply events from udev (") + e.what() + ")");
            }
        }
        if (options.rereadInterval.count() > 0) {
            reg->reread = MainExecutor::shared().scheduleRepeating(options.rereadInterval, [weak] {
                if (auto s = weak.lock()) s->scheduleHandlePowerChange();
            });
        }
    });
    say("Started observing power changes (current: " + impl_->currentState.description() + ")");
}

void PowerStateMonitor::stopObserving() {
    std::lock_guard lk(impl_->mutex);
    if (!impl_->isObserving) return;
    MainExecutor::shared().post([reg = std::move(impl_->registration)] {
        if (reg->observer) NotificationCenter::shared().removeObserver(*reg->observer);
        reg->observer.reset();
        reg->udev.reset();
        if (reg->reread) reg->reread->cancel();
        reg->reread.reset();
    });
    impl_->changeHandler = nullptr;
    impl_->isObserving = false;
    say("Stopped observing power changes");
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

}  // namespace kavio
