/*
 * remote_command.h - running one of the suite's programs on another machine
 * over the same OpenSSH command as its registry (registry.h).
 *
 * MvRemoteCommand runs `$MERVANE_SSH -o BatchMode=yes -- <machine> <words>`,
 * each word shell-quoted, through MvRemoteProgram (remote_program.h) with no
 * input, and gathers its standard output (at most 64 KiB kept, more than
 * 1 MiB ends it); its standard error is passed on to ours (the first 64 KiB)
 * when it ends. ERROR_BAD_NETPATH for a machine name that is no host name or
 * when ssh itself fails (exit status 255, or it cannot start);
 * ERROR_UNEXP_NET_ERR when nothing moves for four times the remote call
 * time-out (MERVANE_REMOTE_TIMEOUT), the run outlasts twenty times it, or
 * ssh does not end one time-out after the far output did (ssh then ended);
 * else ERROR_SUCCESS with the program's exit status.
 */
#ifndef MERVANE_PLATFORM_REMOTE_COMMAND_H
#define MERVANE_PLATFORM_REMOTE_COMMAND_H

#include <string>
#include <vector>

#include "platform/win32.h"

LONG MvRemoteCommand(const char* machine, const std::vector<std::string>& words, std::string* out,
                     int* exitStatus);

#endif
