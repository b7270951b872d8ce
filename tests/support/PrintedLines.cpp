/*
 * Gathers every logged line into one process-wide list guarded by gMutex, so all PrintedLines
 * instances share it. The constructor empties the list and registers keep as the log observer at
 * debug level, and the destructor unregisters it with LogLevel::none. keep stores each line as
 * "[category] message" and then passes it on to the optional hook.
 */
#include "PrintedLines.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kavio::test {

namespace {
std::mutex gMutex;
std::vector<std::string> gLines;
std::atomic<PrintedLines::Hook> gHook{nullptr};

void keep(LogLevel level, const std::string& category, const std::string& message) {
    {
        std::lock_guard lk(gMutex);
        gLines.push_back("[" + category + "] " + message);
    }
    // The hook runs after the lock is released, so it may call lines() or count() without
    // deadlocking on the non-recursive mutex.
    if (auto hook = gHook.load()) hook(level, category, message);
}
}  // namespace

void PrintedLines::alsoTell(Hook hook) { gHook = hook; }

PrintedLines::PrintedLines() {
    clear();
    setLogObserver(LogLevel::debug, &keep);
}

PrintedLines::~PrintedLines() { setLogObserver(LogLevel::none, nullptr); }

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
