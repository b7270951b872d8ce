#include "kavio/common/Log.h"

#include <systemd/sd-journal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavio {
namespace {

struct LogConfig {
    LogLevel level;
    bool journal;
};

const LogConfig& config() {
    static const LogConfig cfg = [] {
        LogConfig c{};
        struct stat st {};
        // The journal socket exists only where systemd-journald runs.
        c.journal = ::stat("/run/systemd/journal/socket", &st) == 0 && !std::getenv("KAVIO_LOG_STDERR");
        // Standard error is a person's terminal: keep it to errors unless asked.
        c.level = c.journal ? LogLevel::info : LogLevel::error;
        if (const char* v = std::getenv("KAVIO_LOG_LEVEL")) {
            if (!std::strcmp(v, "debug")) c.level = LogLevel::debug;
            else if (!std::strcmp(v, "info")) c.level = LogLevel::info;
            else if (!std::strcmp(v, "error")) c.level = LogLevel::error;
            else if (!std::strcmp(v, "none")) c.level = LogLevel::none;
        }
        return c;
    }();
    return cfg;
}

std::mutex gCaptureMutex;
std::atomic<bool> gCapture{false};
std::string gCaptured;

std::mutex gObserverMutex;
std::shared_ptr<const LogObserver> gObserver;
std::atomic<int> gObserverLevel{static_cast<int>(LogLevel::none)};

const char* levelName(LogLevel l) {
    switch (l) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::error: return "error";
        default: return "";
    }
}

}  // namespace

bool Logger::enabled(LogLevel level) {
    return gCapture.load() || level >= config().level || static_cast<int>(level) >= gObserverLevel.load();
}

void Logger::setCapture(bool on) {
    std::lock_guard lk(gCaptureMutex);
    gCapture = on;
    gCaptured.clear();
}

std::string Logger::takeCaptured() {
    std::lock_guard lk(gCaptureMutex);
    return std::exchange(gCaptured, {});
}

void Logger::log(LogLevel level, const std::string& message) const { write(level, subsystem_, category_, message); }

void Logger::write(LogLevel level, const char* subsystem, const std::string& category, const std::string& message) {
    if (gCapture.load()) {
        std::lock_guard lk(gCaptureMutex);
        gCaptured += std::string(levelName(level)) + " " + category + ": " + message + "\n";
    }
    if (static_cast<int>(level) >= gObserverLevel.load()) {
        std::shared_ptr<const LogObserver> observer;
        {
            std::lock_guard lk(gObserverMutex);
            observer = gObserver;
        }
        if (observer) (*observer)(level, category, message);
    }
    const auto& cfg = config();
    if (level < cfg.level) return;
    if (cfg.journal) {
        int prio = level == LogLevel::error ? 3 : level == LogLevel::info ? 6 : 7;
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", prio, "KAVIO_SUBSYSTEM=%s", subsystem,
                        "KAVIO_CATEGORY=%s", category.c_str(), "SYSLOG_IDENTIFIER=kavio", nullptr);
    } else {
        // One write per line, so lines of several threads never mix.
        const std::string line = std::string(levelName(level)) + " [" + category + "] " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void Logger::vlog(LogLevel level, const char* fmt, va_list ap) const {
    if (!enabled(level)) return;
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    log(level, s);
}

#define KAVIO_LOG_FN(name, lvl)                   \
    void Logger::name(const char* fmt, ...) const { \
        va_list ap;                               \
        va_start(ap, fmt);                        \
        vlog(lvl, fmt, ap);                       \
        va_end(ap);                               \
    }
KAVIO_LOG_FN(debug, LogLevel::debug)
KAVIO_LOG_FN(info, LogLevel::info)
KAVIO_LOG_FN(error, LogLevel::error)
#undef KAVIO_LOG_FN

void setLogObserver(LogLevel minimum, LogObserver observer) {
    std::lock_guard lk(gObserverMutex);
    const bool any = static_cast<bool>(observer);
    gObserver = any ? std::make_shared<const LogObserver>(std::move(observer)) : nullptr;
    gObserverLevel = static_cast<int>(any ? minimum : LogLevel::none);
}

}  // namespace kavio
