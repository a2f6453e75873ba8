/*
 * command_runner.h - the one runner of configured command lines: "/bin/sh -c"
 * in a process group of its own, fed, drained, timed out, its exit status
 * answered.
 *
 * Who includes it: the services that run configured commands (the receiver's
 * IncomingMailCmd; the delivery agent's mailbox agents, list command lines,
 * directives and dial-up link through services/outbearer/shell_command.h).
 * Command lines are built with ExpandCommandTemplate (command_template.h):
 * every value put into one comes from mail or configuration, so each reaches
 * the shell as a positional parameter, never as text it parses.
 *
 * Threads: any; a run blocks its caller until the command ends or is killed.
 * Errors: a run answers false only when the shell could not be started, with
 * the errno in ShellResult::Error; what the command did is in the result.
 */
#ifndef MERVANE_FRAMEWORK_COMMAND_RUNNER_H
#define MERVANE_FRAMEWORK_COMMAND_RUNNER_H

#include <cstdint>
#include <string>

/* What became of a run. */
struct ShellResult {
    bool Started = false;
    bool TimedOut = false;  /* the time-out ended it: its process group was killed */
    bool Cancelled = false; /* the cancel descriptor ended it, the same way */
    int ExitStatus = -1;    /* -1: ended by a signal or killed */
    int Error = 0;          /* the errno when not started */
};

/* Runs "/bin/sh -c command" in a process group of its own, with the signal
 * mask empty and SIGPIPE, SIGXFSZ, SIGTERM and SIGINT at their defaults, and
 * waits at most timeoutMs (below 0: as long as it takes); at the time-out the
 * whole group is killed (SIGKILL) and reaped. Standard input is input
 * (through a pipe; /dev/null when NULL; a command that does not read it
 * leaves it unread), standard output and error go to outputFd (discarded when
 * -1). *result is always filled. */
bool RunShellCommand(const std::string& command, const std::string* input, int outputFd,
                     int64_t timeoutMs, ShellResult* result);
/* The same with standard error apart (errorFd; -1 discards it). */
bool RunShellCommandSplit(const std::string& command, const std::string* input, int outputFd,
                          int errorFd, int64_t timeoutMs, ShellResult* result);

/* The same, ended early as at the time-out once cancelFd (an eventfd or a
 * pipe's reading end; -1: none) is readable: a stop need not wait for a
 * command that does not end. */
bool RunShellCommandUntil(const std::string& command, const std::string* input, int outputFd,
                          int errorFd, int64_t timeoutMs, int cancelFd, ShellResult* result);

/* Why a shell could not be started, in the words event 0xE1402309 logs:
 * "arg list too big", "command-line interpreter missing", "command-line
 * interpreter not executable", "insufficient memory", else the errno in
 * decimal. */
std::string ShellStartFailure(int error);

#endif
