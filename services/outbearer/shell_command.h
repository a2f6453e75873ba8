/*
 * shell_command.h - the delivery agent's runner of configured command lines
 * (mailbox agents, list command lines, directives, the dial-up link): a
 * shell in a process group of its own, fed, drained and timed out.
 *
 * Who includes it: the sources of services/outbearer (lists included) and
 * their tests. Threads: any; a run blocks its caller until the command ends
 * or is killed.
 */
#ifndef MERVANE_OUTBEARER_SHELL_COMMAND_H
#define MERVANE_OUTBEARER_SHELL_COMMAND_H

#include <cstdint>
#include <string>

namespace outbearer {

/* ---- Shell commands (shell_command.cpp) -------------------------------------- */
/* Command lines are built with ExpandCommandTemplate and ShellQuote
 * (services/framework/command_template.h). */
/* Runs "/bin/sh -c command" in a process group of its own and waits at most
 * timeoutMs (then the group is killed; below 0: as long as it takes). Standard
 * input is input (through a pipe; /dev/null when NULL), standard output and
 * error go to outputFd (they are discarded when it is -1). Answers false when
 * the shell could not be started (error holds the errno). The command line is
 * the caller's: every value substituted into it must be ShellQuote'd. */
struct ShellResult {
    bool Started = false;
    bool TimedOut = false;
    int ExitStatus = -1; /* -1: ended by a signal or killed */
    int Error = 0;
};
bool RunShellCommand(const std::string& command, const std::string* input, int outputFd,
                     int64_t timeoutMs, ShellResult* result);
/* The same with standard error apart (errorFd; -1 discards it). */
bool RunShellCommandSplit(const std::string& command, const std::string* input, int outputFd,
                          int errorFd, int64_t timeoutMs, ShellResult* result);
/* A configured command line (a mailbox agent, a list's command line) run to
 * its end with the service's own output and error; false when the shell could
 * not be started, with the reason event 0xE1402309 gives in failure. */
bool RunCommandLineToEnd(const std::string& command, std::string* failure);

} // namespace outbearer

#endif
