/*
 * Keeps named observers in one list under a mutex and calls each observer registered for a name
 * when that name is posted, either on the calling thread or, through postOnMain, later on the
 * main_ executor.
 */
#include "kavio/common/NotificationCenter.h"

#include "kavio/common/MainExecutor.h"

namespace kavio {

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard lk(mutex_);
    Token t = next_++;
    entries_.push_back({t, name, std::move(observer)});
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lk(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const std::string& name) {
    std::vector<Observer> matching;
    {
        std::lock_guard lk(mutex_);
        // Matches are copied in registration order, so an observer removed after this copy is
        // still called for this post.
        for (auto& e : entries_)
            if (e.name == name) matching.push_back(e.observer);
    }
    // Called outside the lock so an observer may add or remove observers.
    for (auto& o : matching) o(name);
}

void NotificationCenter::postOnMain(const std::string& name) {
    main_.post([this, name] { post(name); });
}

}  // namespace kavio
