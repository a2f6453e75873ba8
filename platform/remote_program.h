/*
 * remote_program.h - running one of the suite's programs on another machine
 * with a stream of input and its whole output, over the same OpenSSH command
 * as its registry (registry.h): the far end does a whole job in one start.
 *
 * MvRemoteProgram runs `$MERVANE_SSH -o BatchMode=yes -- <machine> <words>`,
 * each word shell-quoted, writes `input` to its stdin and then closes it,
 * and gathers its stdout (up to outLimit bytes) and stderr (the first
 * kMvRemoteErrKept bytes kept, ssh's own messages among them). It ends ssh
 * (SIGKILL) and answers ERROR_UNEXP_NET_ERR when nothing moves either way
 * for four times the remote call time-out (MERVANE_REMOTE_TIMEOUT, default
 * 30 s), when the whole run outlasts twenty times it, or when the far end
 * writes more than outLimit bytes to stdout or kMvRemoteErrLimit to stderr,
 * and when ssh has not ended one time-out after the far output did (lingered:
 * the far program's status never came, so none is told).
 * ERROR_BAD_NETPATH for a machine name that is no host name or when ssh
 * cannot start; else ERROR_SUCCESS with the exit status (255: ssh failed,
 * which may be after part of the run). inputRead tells how much of the
 * input ssh took before it ended: none when it never reached the far end.
 *
 * MvRemoteMarkedProgram runs words[0] (through env, never a shell built-in)
 * with the rest as its arguments, the far shell writing a line on stderr
 * before it starts and one after its output on stdout with its exit status,
 * each holding a word chosen for the run; both are taken out wherever they
 * stand (the start line glued to a banner or after any amount of log-on
 * messages; the end line followed by a log-on wrapper's output, which goes
 * to outAfter). `started`: the start line came. `farStatus`: the program's
 * own status, its whole output come, whatever became of the link afterwards
 * (-1 when that never came, or came without a start line). No input is
 * sent before the start line: what reads it earlier is not the far line (a
 * log-on script, a shell put in its place), so a secret never reaches it;
 * when ssh has sent the command and no start line comes within one time-out
 * of silence, the input is ended with nothing sent (inputWithheld). ssh
 * runs with its own log (-E, -v) in a private file apart from the far
 * stderr: `commandSent` when it shows the command sent (or a session asked
 * of a master connection), `sshLogRead` when its debug lines were there at
 * all, `sshSaid` its lines other than debug ones. Without the start line,
 * nothing ran there only when the log was read and the command not sent.
 * Only a POSIX shell there is asked for, no newer far program. A command
 * line too long for one argument on either machine goes on ssh's stdin
 * ahead of input (after the start line too), read there by dd and run only
 * when whole; the program reads its input after it as before.
 */
#ifndef MERVANE_PLATFORM_REMOTE_PROGRAM_H
#define MERVANE_PLATFORM_REMOTE_PROGRAM_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

constexpr size_t kMvRemoteErrKept = 64u << 10;
constexpr size_t kMvRemoteErrLimit = 1u << 20;

struct MvRemoteRun {
    std::string out;
    std::string err;         // at most kMvRemoteErrKept bytes (and as many after a start line)
    size_t errDropped = 0;   // stderr bytes past what was kept
    bool inputTaken = false; // the whole input was handed to ssh
    size_t inputRead = 0;    // of it, what ssh had read when it ended
    bool heard = false;      // a byte came back on stdout or stderr
    bool lingered = false;   // its output ended, but ssh did not in time
    int exitStatus = -1;
    // MvRemoteMarkedProgram only:
    bool started = false;       // the far shell's start line came
    int farStatus = -1;         // the far program's status
    std::string outAfter;       // stdout after the end line
    bool inputWithheld = false; // the input was ended unsent, no start line come
    bool sshLogRead = false;    // ssh's own log held its debug lines
    bool commandSent = false;   // that log shows the command sent
    std::string sshSaid;        // that log's other lines, at most kMvRemoteErrKept bytes
};

LONG MvRemoteProgram(const char* machine, const std::vector<std::string>& words,
                     std::string_view input, size_t outLimit, MvRemoteRun* run);

LONG MvRemoteMarkedProgram(const char* machine, const std::vector<std::string>& words,
                           std::string_view input, size_t outLimit, MvRemoteRun* run);

// Whether a machine name names this machine (empty, "localhost", the host
// name or one of its fully qualified names), as RegConnectRegistry decides.
bool MvIsLocalMachine(const char* machine);

#endif
