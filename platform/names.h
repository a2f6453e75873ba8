/*
 * names.h - the check every name passes before it becomes a path component
 * (a domain, mailbox, list, folder, or a file in a spool or mailbox tree).
 *
 * Who includes it: any module, C or C++. The check touches no file and keeps
 * no state; it may be called from any thread and leaves the last-error code
 * alone, so a caller that refuses the name sets ERROR_INVALID_PARAMETER itself.
 * A caller with a rule of its own (a length limit, a leading "~") applies it
 * on top of this one.
 */
#ifndef MERVANE_PLATFORM_NAMES_H
#define MERVANE_PLATFORM_NAMES_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE when the NUL-terminated name is one safe path component: not NULL or
 * empty, not "." or "..", no leading "." at all, and no "/", "\", control
 * character (below 0x20) or DEL (0x7F). Bytes above 0x7F are allowed. */
BOOL MvIsSafeComponent(const char* name);

#ifdef __cplusplus
}
#endif

#endif
