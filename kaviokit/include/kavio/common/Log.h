#pragma once
// Leveled log lines with subsystem and category. They go to the systemd
// journal when one runs, otherwise to standard error. KAVIO_LOG_LEVEL
// (debug, info, error, none) picks the lowest level written.

#include <cstdarg>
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
    void log(LogLevel level, const std::string& message) const;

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

// Lifecycle and failure messages that belong on standard output ("[Class] text").
// A front end that prints JSON there may send them elsewhere.
void printLine(const std::string& line);
using PrintSink = void (*)(const std::string&);
void setPrintSink(PrintSink sink);  // nullptr restores standard output

}  // namespace kavio
