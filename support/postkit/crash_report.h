/*
 * crash_report.h - the writer of one crash report (Postkit's own sources).
 *
 * WriteCrashReport runs inside a signal handler: it makes only
 * async-signal-safe system calls, formats every number by hand, reads foreign
 * memory only through a reader that cannot fault, and keeps its tables in
 * static storage. It is not reentrant: the caller lets one thread in at a
 * time. PrepareCrashReport does, outside any handler, the work whose first
 * run may allocate or load libraries.
 */
#ifndef POSTKIT_CRASH_REPORT_H
#define POSTKIT_CRASH_REPORT_H

#include <signal.h>
#include <ucontext.h>

namespace postkit::crashreport {

struct CrashFacts {
    int signo = 0;
    const siginfo_t* info = nullptr;
    const ucontext_t* context = nullptr;
    const char* moduleName = "";
    const char* note = ""; // added to the description (e.g. the unhandled C++ exception)
    long utcOffset = 0;    // seconds east of UTC, taken when the handler was installed
};

void PrepareCrashReport();
// Appends the report to the open file; never fails visibly.
void WriteCrashReport(int fd, const CrashFacts& facts);

} // namespace postkit::crashreport

#endif
