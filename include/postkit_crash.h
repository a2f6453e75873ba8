/*
 * postkit_crash.h - Postkit's crash handler as the services see it, and the
 * empty trace markers Postkit exports.
 *
 * Who includes it: every service program (plain C or C++). A service calls
 * QorExpInit once it is running and QorExpNoRestart when it stops in an
 * orderly way, so that a crash during shutdown does not start it again.
 *
 * What a crash does once QorExpInit ran: a processor fault (SIGSEGV, SIGBUS,
 * SIGILL, SIGFPE), an abort (SIGABRT) or an unhandled C++ exception appends a
 * report (time, module, description, registers, code bytes, memory figures,
 * memory map, raw stack, call stack) to "<root>/LOGS/QORSEXP.LOG" (mode 0600);
 * then, unless QorExpNoRestart ran, the program is started again as
 * "<program> -boot" (fork and exec, no shell), and the crashed process exits
 * with status 1. A fault is never recovered from: the process always ends.
 *
 * Threads: QorExpInit and QorExpNoRestart may be called from any thread. The
 * handler runs on an alternate signal stack for the thread that called
 * QorExpInit (so a stack overflow there is reported too); other threads take
 * it on their own stacks.
 *
 * Errors: none are returned; when the program's path cannot be found,
 * QorExpInit does nothing.
 */
#ifndef POSTKIT_CRASH_H
#define POSTKIT_CRASH_H

#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the crash handler for this process with a report limit of 1 and
 * the restart command "<program> -boot". */
void QorExpInit(void);
/* Switches the restart off: a later crash writes its report and exits 1. */
void QorExpNoRestart(void);

/* Trace hooks that services call; they do nothing and keep nothing. */
void QorLog(LPCSTR text);
void ExpFltr_start(void);
void ExpFltr_end(void);
void Logger_Start(void);
void Logger_End(void);

#ifdef __cplusplus
}
#endif

#endif
