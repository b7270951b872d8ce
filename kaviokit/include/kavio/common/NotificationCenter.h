#pragma once
// A small process-wide notification center. Observers run on the main
// executor when a notification is posted there.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavio {

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;
    using Token = size_t;

    static NotificationCenter& shared();

    Token addObserver(const std::string& name, Observer observer);
    void removeObserver(Token token);

    // Calls the observers of `name` on the calling thread.
    void post(const std::string& name);
    // Queues post(name) on the main executor.
    void postOnMain(const std::string& name);

private:
    struct Entry {
        Token token;
        std::string name;
        Observer observer;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};

}  // namespace kavio
