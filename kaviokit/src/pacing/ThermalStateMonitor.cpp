/*
 * Turns the kernel's thermal zones under a sysfs root into one thermal level and reports level
 * changes to a handler. Each read lists every readable zone, grades it against its own trip points
 * and keeps the most severe grade. An empty zone list gives unknown. startObserving stores the
 * handler and, when a poll interval is set, starts a repeating timer on the monitor's strand that
 * reports only when the level differs from the one it saw last. changeNotifier lets a caller force
 * a report on that same strand. The handler and the observing flag are shared under one mutex, and
 * the handler is always called after that mutex is released.
 */
#include "kavio/pacing/ThermalStateMonitor.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "pacing/PacingContext.h"
#include "kavio/common/Log.h"
#include "drivers/sysfs/Sysfs.h"
#include "drivers/sysfs/ThermalZones.h"

namespace kavio {
namespace {

constexpr Logger kLog(kKitSubsystem, "ThermalStateMonitor");

constexpr double kFairBand = 15.0;      // below the passive trip
constexpr double kCriticalBand = 5.0;   // below the critical trip

// Puts unknown below nominal, so level() lets any graded zone win over unknown and returns unknown
// only when no zones are given.
int rank(ThermalState s) {
    switch (s) {
        case ThermalState::unknown: return -1;
        case ThermalState::nominal: return 0;
        case ThermalState::fair: return 1;
        case ThermalState::serious: return 2;
        case ThermalState::critical: return 3;
    }
    return -1;
}

// Example: a critical trip of 100 gives critical from 95. With a passive trip of 90 and a hot trip
// of 85, the serious threshold is 85, so 72 is fair (72 ≥ 85 − 15 = 70) and 69 is nominal. A zone
// with neither a passive nor a hot trip can only be critical or nominal.
ThermalState zoneLevel(const platform::ThermalZoneReading& z) {
    if (z.criticalTrip && z.temperature >= *z.criticalTrip - kCriticalBand) return ThermalState::critical;
    std::optional<double> serious = z.passiveTrip;
    // The hot trip is used when there is no passive trip or when it is lower, so the earlier of
    // the two trips decides.
    if (z.hotTrip && (!serious || *z.hotTrip < *serious)) serious = z.hotTrip;
    if (serious && z.temperature >= *serious) return ThermalState::serious;
    if (serious && z.temperature >= *serious - kFairBand) return ThermalState::fair;
    return ThermalState::nominal;
}

}  // namespace

const char* ThermalStateMonitor::name(ThermalState state) {
    switch (state) {
        case ThermalState::nominal: return "nominal";
        case ThermalState::fair: return "fair";
        case ThermalState::serious: return "serious";
        case ThermalState::critical: return "critical";
        case ThermalState::unknown: break;
    }
    return "unknown";
}

// Serious doubles the interval and critical quadruples it. Nominal, fair and unknown keep a
// multiplier of 1.0 with the flag false.
ThermalStateMonitor::ThermalRecommendation ThermalStateMonitor::makeRecommendation(ThermalState state) {
    switch (state) {
        case ThermalState::nominal:
        case ThermalState::fair: return {state, 1.0, false};
        case ThermalState::serious: return {state, 2.0, true};
        case ThermalState::critical: return {state, 4.0, true};
        case ThermalState::unknown: break;
    }
    return {state, 1.0, false};
}

// Held by shared_ptr so the poll timer can hold only a weak_ptr and do nothing once the Impl is
// gone.
struct ThermalStateMonitor::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Options o)
        : options(std::move(o)),
          root(options.sysfsRoot.empty() ? sysfs::defaultRoot() : options.sysfsRoot),
          strand(detail::makePacingStrand()) {}

    std::vector<ThermalZone> zones() {
        std::vector<ThermalZone> z;
        for (auto& r : platform::readThermalZones(root))
            z.push_back({std::move(r.name), std::move(r.type), r.temperature, r.passiveTrip, r.hotTrip,
                         r.criticalTrip, zoneLevel(r)});
        // The exchange makes the message appear at most once per monitor, even when reads run at
        // the same time.
        if (z.empty() && !reportedNoZones.exchange(true))
            kLog.info("No readable thermal zones under " + (root / "class" / "thermal").string() +
                "; thermal state unknown");
        return z;
    }
    ThermalState read() { return level(zones()); }

    // Reports the level as it is now, whether or not it moved.
    void handleThermalChange() {
        // The zones are read before the lock is taken, so sysfs I/O never holds the mutex. While
        // the monitor is not observing, nothing is logged or reported.
        auto rec = makeRecommendation(read());
        ChangeHandler handler;
        {
            std::lock_guard lk(mutex);
            if (!isObserving) return;
            kLog.info(std::string("Thermal state changed: ") + name(rec.state) +
                " (multiplier: " + detail::formatDecimal(rec.intervalMultiplier) + "x)");
            // The handler is copied under the lock and called outside it. Because the mutex is not
            // recursive, a handler that calls stopObserving would deadlock if it were called while
            // the lock was held.
            handler = changeHandler;
        }
        if (handler) handler(rec);
    }

    const Options options;
    const std::filesystem::path root;
    detail::PacingStrand strand;
    std::atomic<bool> reportedNoZones{false};

    mutable std::mutex mutex;
    ChangeHandler changeHandler;
    bool isObserving = false;
    std::shared_ptr<detail::StrandTimer> poller;
};

ThermalStateMonitor::ThermalStateMonitor() : ThermalStateMonitor(Options{}) {}
ThermalStateMonitor::ThermalStateMonitor(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}
// Clears the handler and cancels the poller, so no report reaches a handler after the monitor is
// destroyed.
ThermalStateMonitor::~ThermalStateMonitor() { stopObserving(); }

void ThermalStateMonitor::startObserving(ChangeHandler handler) {
    // The first read happens outside the lock. Its result seeds the timer's last level, so the
    // first tick reports only a move away from the starting level.
    ThermalState now = impl_->read();
    std::lock_guard lk(impl_->mutex);
    // A second start while already observing is ignored, and the first handler stays in place.
    if (impl_->isObserving) return;
    impl_->changeHandler = std::move(handler);
    impl_->isObserving = true;
    // The kernel sends no event when a zone warms up: poll on the monitor's
    // strand, and report when the level moves.
    if (impl_->options.pollInterval.count() > 0) {
        impl_->poller = detail::StrandTimer::start(
            impl_->strand, impl_->options.pollInterval, impl_->options.pollInterval,
            [weak = std::weak_ptr<Impl>(impl_), last = now]() mutable {
                auto s = weak.lock();
                if (!s) return;
                ThermalState level = s->read();
                if (level == last) return;
                last = level;
                // handleThermalChange reads the zones again. If the level moved between the two
                // reads, it reports the newer level.
                s->handleThermalChange();
            });
    }
    kLog.info(std::string("Started observing thermal state: ") + name(now));
}

void ThermalStateMonitor::stopObserving() {
    std::lock_guard lk(impl_->mutex);
    if (!impl_->isObserving) return;
    // Moving the poller out leaves the member empty before the cancel. With a poll interval of
    // zero or less there is no poller, and only changeNotifier causes reports.
    if (auto poller = std::move(impl_->poller)) poller->cancel();
    impl_->changeHandler = nullptr;
    impl_->isObserving = false;
    kLog.info("Stopped observing thermal state");
}

// The returned callable runs on the strand and reports the current level even when it has not
// changed.
std::function<void()> ThermalStateMonitor::changeNotifier() const {
    return detail::strandCaller(impl_, &Impl::handleThermalChange);
}

bool ThermalStateMonitor::isObserving() const {
    std::lock_guard lk(impl_->mutex);
    return impl_->isObserving;
}

ThermalState ThermalStateMonitor::currentState() const { return impl_->read(); }
double ThermalStateMonitor::intervalMultiplier() const { return makeRecommendation(currentState()).intervalMultiplier; }
ThermalStateMonitor::ThermalRecommendation ThermalStateMonitor::currentRecommendation() const {
    return makeRecommendation(currentState());
}
std::vector<ThermalZone> ThermalStateMonitor::zones() const { return impl_->zones(); }
// Example: zones graded fair and serious give serious, and an empty vector gives unknown.
ThermalState ThermalStateMonitor::level(const std::vector<ThermalZone>& zones) {
    ThermalState level = ThermalState::unknown;
    for (const auto& z : zones)
        if (rank(z.level) > rank(level)) level = z.level;
    return level;
}

// Lets a caller learn when earlier work has finished: the marker is posted to the strand, so it
// runs after the handlers already posted there.
void ThermalStateMonitor::afterQueuedWork(std::function<void()> marker) const {
    boost::asio::post(impl_->strand, std::move(marker));
}

}  // namespace kavio
