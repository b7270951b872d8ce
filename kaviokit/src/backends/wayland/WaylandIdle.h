#pragma once
// Time since the last input, from the compositor's idle protocol:
// ext-idle-notify-v1 where offered, else KDE's org_kde_kwin_idle (what
// sway 1.7 has). Both only say "idle after N ms" and "resumed", so a short
// timeout is asked for and the idle time is that timeout plus the time
// since the compositor said idle; input since then is 0.
//
// Owns its own Wayland connection and a thread that reads its events.
// idleTime() may be called from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kavio::wayland {

class WaylandConnection;

class WaylandIdle {
public:
    // Connects to $WAYLAND_DISPLAY; absent when there is no compositor or
    // it offers neither protocol (`why` says which).
    static std::unique_ptr<WaylandIdle> connect(std::chrono::milliseconds timeout, std::string* why = nullptr);
    ~WaylandIdle();

    // Absent once the connection broke.
    std::optional<std::chrono::milliseconds> idleTime() const;
    // "ext-idle-notify-v1" or "org_kde_kwin_idle".
    const std::string& protocol() const { return protocol_; }

private:
    WaylandIdle() = default;
    void run();

    std::unique_ptr<WaylandConnection> connection_;
    void* seat_ = nullptr;
    void* manager_ = nullptr;
    void* notification_ = nullptr;
    std::string protocol_;
    std::chrono::milliseconds timeout_{1000};
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> broken_{false};

    mutable std::mutex mutex_;
    bool idle_ = false;
    std::chrono::steady_clock::time_point idleSince_{};

public:
    // Protocol callbacks.
    void onRegistryGlobal(void* registry, uint32_t name, const char* interface, uint32_t version);
    void onIdle();
    void onResumed();
};

}  // namespace kavio::wayland
