#pragma once
// A program started in a process group of its own with extra environment,
// its output thrown away; the whole group is killed when it goes (browsers
// and bus launchers leave children behind).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kavio::test {

class ProcessGroup {
public:
    explicit ProcessGroup(std::vector<std::string> argv, std::vector<std::string> env = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            for (const auto& e : env) ::putenv(::strdup(e.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        // Both sides set the group, so a kill right after the fork reaches it.
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }
    ~ProcessGroup() { stop(); }
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    // Kills the group (a stopped one too) and reaps the program.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGCONT);
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace kavio::test
