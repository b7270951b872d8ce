#pragma once
// CaptureStatus as it travels on the bus (a{sv} under its archive keys),
// for the service's adaptor and every client's proxy. Header-only: the
// library itself does not expose sdbus-c++.

#include <sdbus-c++/Types.h>

#include <map>
#include <string>

#include "kavio/models/CaptureStatus.h"
#include "kavio/protocols/CaptureServiceProtocol.h"

namespace kavio::bus {

using StatusMap = std::map<std::string, sdbus::Variant>;

// Absent values are left out.
inline StatusMap encodeCaptureStatus(const CaptureStatus& s) {
    namespace K = CaptureServiceProtocol::Keys;
    StatusMap m;
    m[K::isCapturing] = sdbus::Variant(s.isCapturing);
    m[K::isPaused] = sdbus::Variant(s.isPaused);
    m[K::captureCount] = sdbus::Variant(static_cast<int64_t>(s.captureCount));
    if (s.lastCaptureTime) m[K::lastCaptureTime] = sdbus::Variant(secondsSince1970(*s.lastCaptureTime));
    m[K::captureInterval] = sdbus::Variant(s.captureInterval);
    m[K::displayCount] = sdbus::Variant(static_cast<int64_t>(s.displayCount));
    m[K::storageUsedBytes] = sdbus::Variant(static_cast<int64_t>(s.storageUsedBytes));
    if (s.pauseReason) m[K::pauseReason] = sdbus::Variant(*s.pauseReason);
    return m;
}

// Never fails: a missing key, or one of another type, reads as the
// field's default (absent for the optional ones).
inline CaptureStatus decodeCaptureStatus(const StatusMap& m) {
    namespace K = CaptureServiceProtocol::Keys;
    CaptureStatus s;
    auto read = [&](const char* key, auto& out) {
        using T = std::decay_t<decltype(out)>;
        auto it = m.find(key);
        if (it == m.end() || !it->second.containsValueOfType<T>()) return false;
        out = it->second.get<T>();
        return true;
    };
    read(K::isCapturing, s.isCapturing);
    read(K::isPaused, s.isPaused);
    read(K::captureCount, s.captureCount);
    double last = 0;
    if (read(K::lastCaptureTime, last)) s.lastCaptureTime = dateFromEpochSeconds(last);
    read(K::captureInterval, s.captureInterval);
    read(K::displayCount, s.displayCount);
    read(K::storageUsedBytes, s.storageUsedBytes);
    std::string reason;
    if (read(K::pauseReason, reason)) s.pauseReason = reason;
    return s;
}

}  // namespace kavio::bus
