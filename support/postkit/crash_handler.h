/*
 * crash_handler.h - the inner operations of the crash handler (Postkit's own
 * sources, its tests, and libraries that carry their own instance).
 *
 * One state per process holds the settings below; changes and report writing
 * are serialised by one lock that the signal handler can also take (a spin
 * lock owned by a thread id, so a fault inside a settings change cannot
 * deadlock the report). Everything the handler needs is computed when the
 * settings are made: inside the handler only async-signal-safe calls run.
 *
 * Text settings longer than their field are refused (the old value stays),
 * except the restart program path, which is cut to 259 characters.
 */
#ifndef POSTKIT_CRASH_HANDLER_H
#define POSTKIT_CRASH_HANDLER_H

#include "platform/win32.h"

namespace postkit {

// Called with 0 instead of restarting or exiting; the process then dies of
// the signal.
using CrashCallback = void (*)(DWORD code);

constexpr size_t kCrashPathSize = 260;  // crash log, restart program, restart arguments
constexpr size_t kCrashModuleSize = 64; // module name written in each report

// Installs the handler (signals, alternate stack for the calling thread,
// terminate handler) and stores the callback and the report limit.
void InstallExceptionFilter(CrashCallback callback, BYTE reportLimit);
void SetCrashLogFile(const char* path);
void SetCrashModuleName(const char* name);
// An empty or missing program changes nothing; empty arguments keep the old ones.
// The arguments are split at blanks into separate words (no shell, no quoting).
void SetRestartCommand(const char* program, const char* arguments);
void ClearRestartCommand();

// The running program's path (/proc/self/exe); false when it cannot be read or is too long.
bool ReadOwnProgram(char (&path)[kCrashPathSize]);

// Read-only view of the settings, for tests.
struct CrashSettingsView {
    char crashLog[kCrashPathSize];
    char moduleName[kCrashModuleSize];
    char restartProgram[kCrashPathSize];
    char restartArguments[kCrashPathSize];
    BYTE reportLimit;
    BYTE reportsWritten;
};
CrashSettingsView GetExceptionFilterState();

} // namespace postkit

#endif
