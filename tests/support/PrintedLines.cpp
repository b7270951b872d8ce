#include "PrintedLines.h"

#include <algorithm>
#include <mutex>

#include "kavio/common/Log.h"

namespace kavio::test {

namespace {
std::mutex gMutex;
std::vector<std::string> gLines;
}  // namespace

void PrintedLines::add(const std::string& line) {
    std::lock_guard lk(gMutex);
    gLines.push_back(line);
}

PrintedLines::PrintedLines() {
    clear();
    setPrintSink(&PrintedLines::add);
}

PrintedLines::~PrintedLines() { setPrintSink(nullptr); }

std::vector<std::string> PrintedLines::lines() const {
    std::lock_guard lk(gMutex);
    return gLines;
}

size_t PrintedLines::count(const std::string& part) const {
    std::lock_guard lk(gMutex);
    return std::count_if(gLines.begin(), gLines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

bool PrintedLines::has(const std::string& line) const {
    std::lock_guard lk(gMutex);
    return std::find(gLines.begin(), gLines.end(), line) != gLines.end();
}

void PrintedLines::clear() {
    std::lock_guard lk(gMutex);
    gLines.clear();
}

}  // namespace kavio::test
