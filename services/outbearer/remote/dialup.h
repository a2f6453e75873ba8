/*
 * dialup.h - the delivery agent's dial-up manager: when to dial, the line
 * dialled, held and hung up on a thread of its own, the link commands, and
 * the delivery trigger of a connected line.
 *
 * Who includes it: the queue pass, the start, remote delivery and their
 * tests.
 */
#ifndef MERVANE_OUTBEARER_REMOTE_DIALUP_H
#define MERVANE_OUTBEARER_REMOTE_DIALUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "helmhub.h"
#include "postkit_log.h"
#include "services/outbearer/schedule_time.h"
#include "services/outbearer/shell_command.h"

namespace outbearer {

/* ---- Dial-up manager (dialup.cpp, dialup_link.cpp) ----------------------------
 * The queue thread calls RunDialupStep once a pass; the dial-up thread it may
 * start dials, holds and hangs up the line. A pass never waits for a hang-up;
 * TermDialupManager (at the stop) drops the line at once and waits for the
 * thread. Link states of the status check: up, down (a pppd without its
 * interface), gone (no pppd: also the error code 6). */
enum DialupState : DWORD {
    DialupIdle = 1,
    DialupDialling = 2,
    DialupConnected = 3,
    DialupHangingUp = 4,
    DialupInitialWait = 5
};
inline constexpr int64_t kDialupNever = kNeverTime; /* only through IsNeverTime */
inline constexpr DWORD kLinkUp = 0x2000;
inline constexpr DWORD kLinkDown = 0x2001;
inline constexpr DWORD kLinkGone = 6;

using ShellRunner = bool (*)(const std::string& command, const std::string* input, int outputFd,
                             int64_t timeoutMs, ShellResult* result);
/* Tests inject the wall clock (seconds), the length of the line's one-second
 * tick, the command runner and how long a trigger may run (0: ten minutes). */
struct DialupHooks {
    int64_t (*Now)() = nullptr;
    int TickMs = 0;
    ShellRunner Run = nullptr;
    int64_t TriggerTimeoutMs = 0;
};
void SetDialupHooks(const DialupHooks& hooks);
ShellRunner DialupCommandRunner();

BOOL InitDialupManager(ServerHandle* server);
/* Hangs up now, ends a running trigger and waits at most waitMs for the
 * dial-up thread; false when it still runs. */
bool TermDialupManager(ServerHandle* server, int waitMs);
void RunDialupStep(ServerHandle* server);
DWORD GetDialupState();
/* The last 64 states written since the start, for tests. */
std::vector<DWORD> DialupStateHistory();
/* From the schedules and when (0: now); stores DialupTime, DialupUnconditionally
 * and DialupNow 0. Missing schedule properties change nothing. */
void ComputeNextDialup(ServerHandle* server, int64_t when);
int64_t NextDialupTime(bool* unconditional);
bool IsDialupDue(ServerHandle* server, bool* unconditional);
/* The receiver's Active Connections counter; 0 when it does not run. */
DWORD GetReceiverActiveConnections();
void RunDeliveryTrigger(ServerHandle* server, LogRecord* record);

/* The link: DialupDialCommand ("pon %e"), DialupHangUpCommand ("poff %e") and
 * DialupStatusCommand (none: pppd's pid file) of the agent's section; %e is
 * the entry, %u the user name, both quoted. The password reaches the dial
 * command's standard input only. Errors: ERROR_FILE_NOT_FOUND when the dial
 * command is missing, kLinkGone, else a code with the command's last output
 * line in text. */
bool IsDialCommandAvailable(ServerHandle* server, std::string* name);
DWORD DialLink(ServerHandle* server, const std::string& entry, const std::string& user,
               const char* password, std::string* text);
DWORD GetLinkStatus(ServerHandle* server, const std::string& entry, DWORD* state,
                    std::string* text);
DWORD HangUpLink(ServerHandle* server, const std::string& entry, std::string* text);
/* Test hook: where pppd's pid files are looked for ("" for /run). */
void SetPppRunDirectory(const std::string& directory);

} // namespace outbearer

#endif
