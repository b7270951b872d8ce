#include "kavio/pacing/UserActivityMonitor.h"

namespace kavio {

UserActivityMonitor::UserActivityMonitor(double idleThreshold, std::shared_ptr<IdleTimeSource> source)
    : idleThreshold_(idleThreshold), source_(source ? std::move(source) : makeX11IdleTimeSource()) {}

std::optional<double> UserActivityMonitor::knownIdleTime() const {
    auto ms = source_->idleTime();
    if (!ms) return std::nullopt;
    return static_cast<double>(ms->count()) / 1000.0;
}

double UserActivityMonitor::currentIdleTime() const { return knownIdleTime().value_or(0.0); }

bool UserActivityMonitor::isUserIdle() const { return currentIdleTime() > idleThreshold_; }

}  // namespace kavio
