#pragma once
// A small notification center for what front ends observe of the library
// (such as "databaseReady", posted by DatabaseManager). No library object
// observes it: work inside the library goes to the strand of the object it
// is for. Observers run on the main executor it was made with.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavio {

class MainExecutor;

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;
    using Token = size_t;

    explicit NotificationCenter(MainExecutor& mainExecutor) : main_(mainExecutor) {}

    Token addObserver(const std::string& name, Observer observer);
    void removeObserver(Token token);

    // Calls the observers of `name` on the main executor, after the calls
    // already queued there.
    void postOnMain(const std::string& name);

private:
    void post(const std::string& name);

    struct Entry {
        Token token;
        std::string name;
        Observer observer;
    };
    MainExecutor& main_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};

}  // namespace kavio
