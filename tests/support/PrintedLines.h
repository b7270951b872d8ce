#pragma once
// The lines the library logs, as "[Category] text", collected while a test
// runs (every level, whatever KAVIO_LOG_LEVEL says).

#include <cstddef>
#include <string>
#include <vector>

#include "kavio/common/Log.h"

namespace kavio::test {

// Observes the log for its lifetime and keeps every line, starting empty;
// one collector at a time. Thread-safe: the library logs from its own threads.
class PrintedLines {
public:
    PrintedLines();
    ~PrintedLines();  // stops observing
    PrintedLines(const PrintedLines&) = delete;
    PrintedLines& operator=(const PrintedLines&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain `part`.
    size_t count(const std::string& part) const;
    bool contains(const std::string& part) const { return count(part) > 0; }
    // Whether one line is exactly `line`.
    bool has(const std::string& line) const;
    void clear();

    // Also tells `hook` of every line while it is set (a test that acts on
    // a line as it is logged); nullptr removes it.
    using Hook = void (*)(LogLevel, const std::string& category, const std::string& message);
    static void alsoTell(Hook hook);
};

}  // namespace kavio::test
