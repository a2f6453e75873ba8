/*
 * service_shell.h - the program shell that every service program is built on.
 *
 * A service program's main() hands its command line to ServiceProgramMain,
 * which performs one administrative action (install, remove, status, start,
 * stop, update, boot, or "-control CODE", which hands a user control code of
 * 128-255 to the running service and waits for its acknowledgement) or,
 * with no argument at all, runs the program as the
 * service in the foreground until it is asked to stop (SIGTERM, SIGINT or the
 * stop code on its control socket; see platform/service.h).
 *
 * The program supplies the hooks below; the shell and the server runtime
 * (server.h) call them. Messages that a desktop system would show in boxes
 * are lines on stdout (information) or stderr (warnings and errors), silenced
 * by "-silent".
 *
 * Threads: ServiceProgramMain runs on the process's main thread, which also
 * drives the timer queue with its one-second tick. The service main thread
 * runs ServiceMain; the control thread handles control codes.
 *
 * Exit codes: 0, a Win32 error, or one of the shell's own codes below; main()
 * turns them into a process status with ServiceProgramExit.
 */
#ifndef MERVANE_SERVICE_SHELL_H
#define MERVANE_SERVICE_SHELL_H

#include <cstdio>

#include "helmhub.h"
#include "service_hooks.h"

/* The shell's own exit codes. */
constexpr DWORD ShellErrorNoArguments = 0x20000002u; /* the run action could not run */
constexpr DWORD ShellErrorStartFailed = 0x20000003u; /* the start action saw no start */
constexpr DWORD ShellErrorStopFailed = 0x20000006u;  /* the stop action saw no stop */

enum ServiceAction : DWORD {
    ServiceActionNone = 0,
    ServiceActionInstall = 1,
    ServiceActionRemove = 2,
    ServiceActionStatus = 3,
    ServiceActionStart = 4,
    ServiceActionStop = 5,
    ServiceActionUpdate = 6,
    ServiceActionBoot = 7,
    ServiceActionRun = 8,
    ServiceActionControl = 9, /* "-control CODE": a user control code to the running service */
};

struct ServiceOptions {
    DWORD Action;   /* ServiceAction */
    DWORD WaitTime; /* milliseconds ServiceMain waits for the stop; INFINITE */
    DWORD Silent;   /* no messages */
    DWORD Control;  /* the code of "-control", 128-255 */
};

/* Message kinds of ShowServiceMessage. */
enum ServiceMessageKind { MessageInformation, MessageWarning, MessageError };

/* ---- Hooks each service program supplies -------------------------------- */
/* GetServiceName and GetServiceDisplayName: service_hooks.h. */
const char* GetServiceDependencies(); /* multi-string */
DWORD GetEventCategoryCount();
BOOL InitService(ServerHandle* server);
void TermService();
void HandleUserControl(ServerHandle* server, DWORD code);
void InitServiceCounters(ServerHandle* server);
void TermServiceCounters();

/* ---- The shell ---------------------------------------------------------- */
/* The whole program: parse, act, and return the 32-bit exit code. */
DWORD ServiceProgramMain(int argc, char** argv);
/* The process status for an exit code (prints a large code on stderr unless
 * the run was silent). */
int ServiceProgramExit(DWORD code);
BOOL ParseServiceCommandLine(int argc, char** argv, ServiceOptions* options);
BOOL RunServiceProcess(ServiceOptions* options);
int ShowServiceMessage(const char* text, ServiceMessageKind kind);
/* Refuses a second instance or start of the running service: "<name>: The
 * service is already running (pid <n>)", ERROR_SERVICE_ALREADY_RUNNING as
 * the last error (exit status 211). Returns FALSE. */
BOOL RefuseAlreadyRunning(ServiceMessageKind kind);
/* Shows "<function> failed with error: <n>" and the error's text; returns the
 * last error unchanged (nothing shown when it is 0). */
DWORD ShowApiFailure(const char* functionName);
const char* GetServiceVersion(BOOL full);
/* The program's four-number version ("(unknown version)" without one), as the
 * services put it in their greetings. */
const char* GetFileVersionText();

/* The run's start-status pipe, when a starter gave one (platform/service.h):
 * error messages shown meanwhile go to it too, and FinishStartStatus tells
 * the starter that the service runs (TRUE) or closes it to say it did not. */
void OpenStartStatus();
void FinishStartStatus(BOOL started);

/* Sets the stop event of the running service (safe from any thread). */
void SignalServiceStop();
/* Status reports; without a service manager they only count checkpoints. */
BOOL ReportServiceStatus(DWORD state, DWORD win32Exit, DWORD serviceExit, DWORD checkpoint,
                         DWORD waitHint);
void ReportStartPending(DWORD waitHint);
void ReportStopPending(DWORD waitHint);

/* What ServiceMain runs: StartServer/StopServer, or the delivery agent's own. */
struct ServerRoutines {
    BOOL (*Start)();
    void (*Stop)();
    void (*UserControl)(DWORD code); /* codes of 128 and more */
};
void SetServerRoutines(const ServerRoutines* routines);

/* The service's connection-dump writer for one session (server.h). */
using ProtocolDumpRoutineType = void (*)(FILE* file, void* session);
extern ProtocolDumpRoutineType ProtocolDumpRoutine;

#endif
