#pragma once
// sway's IPC socket ($SWAYSOCK): the window tree, the outputs, the seat,
// and commands. One short connection per request, so a compositor that
// restarts is found again on the next one.
//
// Thread-safe (no shared state).

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio::wayland {

class SwayIpc {
public:
    enum class Message : uint32_t { runCommand = 0, getWorkspaces = 1, getOutputs = 3, getTree = 4, getVersion = 7,
                                    getSeats = 101 };

    // The socket of $SWAYSOCK (or $I3SOCK when it names sway); absent when
    // neither is set.
    static std::optional<std::string> socketFromEnvironment();
    explicit SwayIpc(std::string socketPath, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    // Sends one message and parses the reply. Throws CaptureSourceError
    // (socket gone, no answer in time, not JSON).
    nlohmann::json request(Message type, const std::string& payload = {}) const;
    const std::string& socketPath() const { return path_; }

private:
    std::string path_;
    std::chrono::milliseconds timeout_;
};

}  // namespace kavio::wayland
