#pragma once
// Quick questions to the session or system bus for health checks: can it be
// reached, who owns a name, which logind session a process belongs to.
// Each call makes its own connection and waits at most `timeout`. Never throws.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kavio::platform {

enum class Bus { session, system };

struct BusAnswer {
    bool reachable = false;
    std::string error;  // why not, when not reachable or the call failed
};

// Whether the bus answers at all.
BusAnswer probeBus(Bus bus, std::chrono::milliseconds timeout);

// Whether some connection owns `name` (absent: the bus could not be asked).
std::optional<bool> nameHasOwner(Bus bus, const std::string& name, std::chrono::milliseconds timeout,
                                 std::string* error = nullptr);

// Whether the bus would start a program for `name` on the first call to it
// (ListActivatableNames); absent: the bus could not be asked. Starts nothing.
std::optional<bool> nameActivatable(Bus bus, const std::string& name, std::chrono::milliseconds timeout,
                                    std::string* error = nullptr);

// Whether the owner of `name` answers org.freedesktop.DBus.Peer.Ping; the
// error says why not. Only for a name that is owned: a ping to a name that
// is not would start its program.
bool pingName(Bus bus, const std::string& name, std::chrono::milliseconds timeout, std::string* error = nullptr);

// logind's session object path for a process (GetSessionByPID); absent
// when logind does not know it or cannot be asked.
std::optional<std::string> logindSessionOf(pid_t pid, std::chrono::milliseconds timeout,
                                           std::string* error = nullptr);

}  // namespace kavio::platform
