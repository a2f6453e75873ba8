/*
 * perf_counters.h - a service's counter block and the registration of its
 * counter names.
 *
 * Who includes it: the service framework and the service programs' counter
 * routines. The counter block is POSIX shared memory of COUNTER_BLOCK_SIZE
 * bytes, named after the service ("Intakegate_COUNTER_BLOCK") and namespaced by
 * the installation root, created mode 0644 (the service writes it, any local
 * process may read it). The first 32-bit word is the service's header; the
 * counters follow in the order of its CounterNameTable.
 *
 * Registration: there is no system monitor on Linux to register with; the
 * counter names and help texts are recorded in the hive under the keys a
 * monitor would read: "<services>\<name>\Performance" and the Perflib key with
 * its language subkey ("Counter" and "Help" lists of id/text pairs). A hive
 * without the Perflib key gets one on the first registration, with no
 * counters and the last ids 2 and 3.
 *
 * Threads: the registration calls belong to the administrative actions; the
 * block calls may be made from any thread. Errors: FALSE (NULL for
 * CreateSharedArea) with the Win32 code in the last error.
 */
#ifndef MERVANE_FRAMEWORK_PERF_COUNTERS_H
#define MERVANE_FRAMEWORK_PERF_COUNTERS_H

#include "platform/win32.h"

#include <string>

#define COUNTER_BLOCK_SIZE 4096u
#define PERFLIB_KEY "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib"

/* Records the service's counter names (from CounterNameTable and
 * CounterHelpTable) with new ids; TRUE when every step succeeded. */
BOOL CreatePerfRegEntries(LPCSTR serviceName, LPCSTR languageId);
/* Best effort: takes the service's names out again. */
BOOL RemovePerfRegEntries(LPCSTR serviceName, LPCSTR languageId);

/* *mapping INVALID_HANDLE_VALUE creates (or opens) the block by name; a valid
 * mapping is mapped again. Answers the view, NULL on failure.
 *
 * Lifetime: a block lives while a process holds it. Each mapping made here is
 * a holder (the service from InitServiceCounters to TermServiceCounters, a
 * reader tool while it has the block open); the last holder's release
 * removes the name, whichever process it is, and a block left by a holder
 * that died (kill -9) goes at the release of the next one. A reader that only
 * peeks (shm_open read-only, as the delivery agent reads the receiver's
 * connections) holds nothing: the name may go under it, its view stays valid.
 *
 * Other users: any of them may open a block or make an object of its name
 * first, and lock it. No lock is waited for here: a block of ours locked
 * exclusively past a moment loses its name to a fresh one, and an object that
 * is not a regular one of this user is refused with ERROR_ACCESS_DENIED and
 * left alone (the service then counts in memory only). A reader checks the
 * same before it maps. */
LPVOID CreateSharedArea(HANDLE* mapping, LPCSTR name);
/* Unmaps the view and closes the mapping, removing the name when this was the
 * last holder; sets them to NULL and INVALID_HANDLE_VALUE. */
void ReleaseSharedArea(HANDLE* mapping, LPVOID* view);
/* The shared-memory object name of a block under the current root. */
std::string SharedAreaObjectName(LPCSTR name);

/* Writes "<id>\0<text>\0" into destination (size characters) and answers the
 * characters written; 0 with ERROR_FILENAME_EXCED_RANGE when they do not fit. */
DWORD AppendCounterName(LPSTR destination, DWORD size, DWORD id, LPCSTR text);
/* Cuts the pairs from firstId through lastId out of a multi-string in place;
 * FALSE (list unchanged) when lastId < firstId or either id is missing. */
BOOL RemoveCounterNames(LPSTR buffer, DWORD firstId, DWORD lastId);
/* Characters of a multi-string, each terminator counted, the final one not. */
DWORD CountMultiStringChars(LPCSTR multiString);

#endif
