// How long `kavio doctor` makes its user wait (run it under
// scripts/with-test-desktop, or on a desktop).
//
//   doctor_bench [--runs N] [--home DIR]
//
// 1. The command as a user runs it: `kavio doctor --json`, a new process
//    each time, on a history made by `kavio db init` (or DIR): wall time of
//    each run, the median and the slowest.
// 2. The checks alone, in this process (a warm process: libraries loaded,
//    the X connection reused): median wall time of Doctor::run().
// Every status is printed once, so a slow probe can be told apart from a
// failing one.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kavio/diagnostics/Doctor.h"
#include "kavio/runtime/Runtime.h"

using namespace kavio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double msSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string home;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--home") && i + 1 < argc) home = argv[++i];
        else {
            std::fprintf(stderr, "usage: doctor_bench [--runs N] [--home DIR]\n");
            return 2;
        }
    }
    bool made = false;
    if (home.empty()) {
        char templ[] = "/tmp/kavio-doctor-bench.XXXXXX";
        if (!::mkdtemp(templ)) return 1;
        home = templ;
        made = true;
    }
    const std::string env = "KAVIO_HOME='" + home + "' ";
    if (std::system((env + "'" KAVIO_CLI_PATH "' db init >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "doctor_bench: kavio db init failed\n");
        return 1;
    }

    std::vector<double> command;
    for (int i = 0; i < runs; ++i) {
        auto start = Steady::now();
        int status = std::system((env + "'" KAVIO_CLI_PATH "' doctor --json >/dev/null").c_str());
        command.push_back(msSince(start));
        if (i == 0) std::printf("kavio doctor exit status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    std::printf("kavio doctor --json, %d runs (new process each): ", runs);
    for (double t : command) std::printf("%.0f ", t);
    std::printf("ms; median %.0f ms, slowest %.0f ms\n", median(command),
                *std::max_element(command.begin(), command.end()));

    Runtime runtime(RuntimeOptions::under(home));
    Doctor doctor(runtime);
    std::vector<double> inProcess;
    std::vector<CheckResult> results;
    for (int i = 0; i < runs; ++i) {
        auto start = Steady::now();
        results = doctor.run();
        inProcess.push_back(msSince(start));
    }
    std::printf("Doctor::run() in one process, %d runs: median %.0f ms, slowest %.0f ms\n", runs, median(inProcess),
                *std::max_element(inProcess.begin(), inProcess.end()));
    for (const auto& r : results) std::printf("  %-5s %s\n", text(r.status), r.check.c_str());
    if (made) fs::remove_all(home);
    return 0;
}
