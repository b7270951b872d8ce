#pragma once
// The lines the library prints ("[Class] ..."), collected while a test runs.

#include <cstddef>
#include <string>
#include <vector>

namespace kavio::test {

// Takes the print sink for its lifetime and keeps every line, starting
// empty; one collector at a time. Thread-safe: the library prints from its
// own threads.
class PrintedLines {
public:
    PrintedLines();
    ~PrintedLines();  // gives the sink back
    PrintedLines(const PrintedLines&) = delete;
    PrintedLines& operator=(const PrintedLines&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain `part`.
    size_t count(const std::string& part) const;
    bool contains(const std::string& part) const { return count(part) > 0; }
    // Whether one line is exactly `line`.
    bool has(const std::string& line) const;
    void clear();

    // What the collector's sink does with a line: for a test that puts a
    // sink of its own in front of it for a while.
    static void add(const std::string& line);
};

}  // namespace kavio::test
