#pragma once
// `kavio doctor`: every outside thing a history depends on, checked in one
// go, so a recorder that would record nothing, or pictures without text, or
// a history other users can read, is told at once instead of weeks later.
//
// The checks are one table (Doctor.cpp); each row names the checks it
// answers and a probe that answers them. Probes run side by side, each on
// its own thread, and every probe that waits on something outside (a bus,
// the X server, the model server) waits a bounded time; a probe still
// running at the deadline is reported as a failure of its checks and left
// to finish on its own. Nothing is written: the database is opened read-only
// and nothing is created.
//
// Thread-safety: run() may be called from any thread; the Runtime must
// outlive every probe thread (the process's shared Runtime does).

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio {

class Runtime;

enum class CheckStatus {
    ok,
    warn,  // works, with less than it should (said in the detail)
    fail,  // something the user relies on does not work
    skip,  // not checked: the part is missing from this build or what it needs failed first
};

// "ok", "warn", "fail", "skip".
const char* text(CheckStatus status);

struct CheckResult {
    std::string check;   // e.g. "X display"
    CheckStatus status = CheckStatus::ok;
    std::string detail;  // what was found
    std::string fix;     // the one thing to do about it; empty when ok
};

class Doctor {
public:
    struct Options {
        // How long probes that wait on another process (the X server, a
        // bus, the model server) may take before the ones still running are
        // given up on; probes of local files (a large database's quick
        // check) get the longer deadline.
        std::chrono::milliseconds outsideDeadline{3000};
        std::chrono::milliseconds localDeadline{60000};
        // What one bus call may take.
        std::chrono::milliseconds busTimeout{800};
    };

    explicit Doctor(Runtime& runtime);
    Doctor(Runtime& runtime, Options options);

    // Every check, in the table's order. Never throws for a check's sake:
    // a probe that throws reports its checks as failed with the error.
    std::vector<CheckResult> run() const;

    // The names of every check, in order (what run() answers).
    static std::vector<std::string> checkNames();

    static bool anyFailed(const std::vector<CheckResult>& results);
    // [{"check","status","detail","fix"}]
    static nlohmann::json toJson(const std::vector<CheckResult>& results);

private:
    Runtime& runtime_;
    Options options_;
};

}  // namespace kavio
