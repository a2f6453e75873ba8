/*
 * service.h - the service backend: how a service program of this root runs,
 * is found, is started and is told to stop, without a service manager.
 *
 * Who includes it: the service program shell and Helmhub's service control,
 * so that tools, the console and a program's own command line agree.
 *
 *  - A running service holds its run lock: "<run>/<name>.pid", locked with
 *    flock for as long as the process lives and holding its pid. The lock goes
 *    when the process dies, however it dies; a second instance cannot take it.
 *  - A running service listens on its control socket "<run>/<name>.ctl" (a
 *    Unix stream socket). A sender connects, writes the control code as four
 *    bytes in host order and reads one acknowledgement byte. The service
 *    checks the sender's credentials (root or the service's own user) and
 *    acknowledges before it handles the code. SIGTERM asks for a stop too.
 *  - Starting runs the program named by the service key's "ImagePath" as a
 *    detached background process (its own session, stdio on /dev/null). A
 *    starter that wants the outcome gets a start-status pipe: the service
 *    writes its error messages to it and one NUL byte once it runs; end of
 *    file without that byte means the start failed and the process is gone.
 *  - The waiting restart of "-boot" holds "<run>/<name>.boot" the same way
 *    as the run lock while it waits: the service is then start pending.
 *
 * Names are the services' short names (one safe path component). Threads:
 * any. Errors: FALSE with the Win32 reason in the last-error code.
 */
#ifndef MERVANE_PLATFORM_SERVICE_H
#define MERVANE_PLATFORM_SERVICE_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MV_SERVICE_CONTROL_STOP 1u

/* Takes the run lock of a service for this process; ERROR_ALREADY_EXISTS when
 * another process holds it. *lockFd receives the descriptor to keep open. */
BOOL MvServiceTakeRunLock(const char* name, int* lockFd);
/* Gives the run lock up (closes the descriptor and removes the pid file). */
void MvServiceDropRunLock(const char* name, int lockFd);
/* TRUE when a process holds the service's run lock; *pid (optional) gets it.
 * FALSE with ERROR_SERVICE_NOT_ACTIVE, or ERROR_ACCESS_DENIED when the caller
 * may not look. */
BOOL MvServiceIsRunning(const char* name, DWORD* pid);

/* The boot lock of a waiting restart, as the run lock. */
BOOL MvServiceTakeBootLock(const char* name, int* lockFd);
void MvServiceDropBootLock(const char* name, int lockFd);
BOOL MvServiceIsBootPending(const char* name, DWORD* pid);

/* Sends signo to the process that holds the run lock (boot FALSE) or the boot
 * lock (boot TRUE), checked through the lock at the moment of sending, never
 * through a pid that may be stale. *pid (optional) gets the process.
 * ERROR_SERVICE_NOT_ACTIVE when nobody holds it, ERROR_ACCESS_DENIED when the
 * caller may not signal the holder. */
BOOL MvServiceSignalHolder(const char* name, BOOL boot, int signo, DWORD* pid);

/* Waits at most `timeoutMs` for process `pid` to end; TRUE once it has (a
 * zombie that nobody reaps counts as ended). */
BOOL MvServiceWaitExit(DWORD pid, DWORD timeoutMs);

/* Runs `program` with the given arguments (argv[0] included, NULL-ended) as a
 * detached background process. */
BOOL MvServiceSpawnDetached(const char* program, const char* const* argv);
/* The same, and *statusFd receives the read end of the program's start-status
 * pipe (close-on-exec; the caller closes it). */
BOOL MvServiceSpawnDetachedWithStatus(const char* program, const char* const* argv, int* statusFd);
/* Waits at most timeoutMs on a start-status pipe. TRUE once the service said
 * it runs; FALSE with ERROR_SERVICE_SPECIFIC_ERROR when its run ended without
 * saying so, or ERROR_SERVICE_REQUEST_TIMEOUT. said (optional) gets the error
 * messages it wrote, cut to saidSize and always terminated. */
BOOL MvServiceReadStartStatus(int statusFd, DWORD timeoutMs, char* said, DWORD saidSize);
/* The service side: the write end of the start-status pipe its starter gave
 * it (taken from the environment once, close-on-exec), or -1. */
int MvServiceTakeStartStatus(void);

/* Asks the service to stop: a waiting restart is ended first; then the stop
 * code goes to the control socket, or SIGTERM to the holder of the run lock
 * when the socket cannot be reached (gone, refusing connections). *pid
 * (optional) gets the service's process to wait for (0 when only a waiting
 * restart was ended). FALSE with ERROR_SERVICE_NOT_ACTIVE when nothing runs
 * or waits, ERROR_ACCESS_DENIED when the caller may not look or stop, or the
 * service's own refusal (ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ...). */
BOOL MvServiceRequestStop(const char* name, DWORD* pid);

/* Sends a control code to the running service and waits at most `timeoutMs`
 * for its acknowledgement. ERROR_SERVICE_NOT_ACTIVE when its control socket
 * cannot be reached, ERROR_ACCESS_DENIED when the caller may not use it. */
BOOL MvServiceSendControl(const char* name, DWORD code, DWORD timeoutMs);

/* The service side: a listening control socket for the service (mode 0600,
 * replacing a stale one); -1 with the last error on failure. */
int MvServiceControlListen(const char* name);
/* Accepts one sender, checks its credentials and reads its code. A refused or
 * broken sender answers FALSE (the connection is already closed; a refused
 * sender is told so before). On TRUE the
 * caller acknowledges with MvServiceControlAck, which closes the connection. */
BOOL MvServiceControlAccept(int listenFd, DWORD* code, int* senderFd);
void MvServiceControlAck(int senderFd);
/* Removes the control socket file. */
void MvServiceControlClose(const char* name, int listenFd);

#ifdef __cplusplus
}
#endif

#endif
