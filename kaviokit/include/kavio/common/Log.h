#pragma once
// Leveled log lines with subsystem and category. They go to the systemd
// journal when one runs, otherwise to standard error. KAVIO_LOG_LEVEL
// (debug, info, error, none) picks the lowest level written.

#include <cstdarg>
#include <functional>
#include <string>

namespace kavio {

enum class LogLevel { debug = 0, info = 1, error = 2, none = 3 };

class Logger {
public:
    // Names are string literals; a logger is a compile-time constant, so a
    // file can define its own at namespace scope without start-up order worries.
    constexpr Logger(const char* subsystem, const char* category) : subsystem_(subsystem), category_(category) {}

    void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const std::string& message) const { log(LogLevel::debug, message); }
    void info(const std::string& message) const { log(LogLevel::info, message); }
    void error(const std::string& message) const { log(LogLevel::error, message); }
    void log(LogLevel level, const std::string& message) const;
    // A line under a category known only at run time (an object named by
    // its owner).
    static void write(LogLevel level, const char* subsystem, const std::string& category, const std::string& message);

    static bool enabled(LogLevel level);
    // Lines written since the last call, for tests that check what was logged.
    static void setCapture(bool on);
    static std::string takeCaptured();

private:
    void vlog(LogLevel level, const char* fmt, va_list ap) const;
    const char* subsystem_;
    const char* category_;
};

// Library loggers use this subsystem.
inline constexpr const char* kKitSubsystem = "com.kavio.KavioKit";

// Every line at `minimum` or above is also handed to the observer, on the
// thread that logs it: a front end that shows the log as it happens, or a
// test that reads it. One observer at a time; empty removes it.
using LogObserver = std::function<void(LogLevel level, const std::string& category, const std::string& message)>;
void setLogObserver(LogLevel minimum, LogObserver observer);

}  // namespace kavio
