/*
 * child_process.h - a helper process started for one test (tests only).
 *
 * ChildProcess spawns a program, optionally with its standard output on a
 * pipe that readLine reads line by line, and kills it (SIGKILL) when the
 * object goes unless wait or kill9 has reaped it already. helperCommand names
 * one of the suite's test programs built into <build>/tests.
 */
#ifndef MERVANE_TESTKIT_CHILD_PROCESS_H
#define MERVANE_TESTKIT_CHILD_PROCESS_H

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

extern char** environ;

namespace mvtest {

// The command line of a built test program: its path, then args.
inline std::vector<std::string> helperCommand(const std::string& program,
                                              const std::vector<std::string>& args) {
    std::vector<std::string> argv{buildDir() + "/tests/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

class ChildProcess {
  public:
    explicit ChildProcess(std::vector<std::string> argv, bool captureOutput = true) {
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        if (captureOutput) {
            EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        }
        EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ), 0)
            << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        if (captureOutput) {
            close(fds[1]);
            out_ = fds[0];
        }
    }
    ~ChildProcess() {
        if (pid_ > 0)
            kill9();
        if (out_ >= 0)
            close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output ("" at the end or after 20 s).
    std::string readLine() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0 || read(out_, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }
    // Waits for the end; the exit status, or -1.
    int wait() {
        int status = 0;
        pid_t pid = pid_;
        pid_ = -1;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

} // namespace mvtest

#endif
