/*
 * registry_marks.h - numbers a hive file keeps apart from its keys and values.
 *
 * A mark is a 64-bit number by name in the hive (runtime FALSE) or in its
 * runtime file (runtime TRUE) that only ever rises. No registry call lists,
 * exports, imports or deletes one, so a tool that rewrites keys and values
 * never moves it back. MvRegRaiseMark raises it to at least value and answers
 * what it was before (0 for none); a hive's mark is never raised inside the
 * thread's transaction on the hive (ERROR_INVALID_FUNCTION), as it could
 * then roll back; a runtime file's lands with the thread's runtime
 * transaction. This machine's keys only (ERROR_NOT_SUPPORTED).
 */
#ifndef MERVANE_PLATFORM_REGISTRY_MARKS_H
#define MERVANE_PLATFORM_REGISTRY_MARKS_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

LONG MvRegReadMark(HKEY key, LPCSTR name, BOOL runtime, ULONGLONG* value);
LONG MvRegRaiseMark(HKEY key, LPCSTR name, BOOL runtime, ULONGLONG value, ULONGLONG* before);

/*
 * A runtime file marks the keys its hive had when it took over (it was made
 * anew, for one lost or set aside): a runtime value missing on such a key
 * may have gone with the file before, while one missing on a newer key was
 * never written. MvRegKeyOlderThanRuntime says which a key is.
 * MvRegForgetRuntimeValues drops the named runtime values of every key of
 * the hive and marks every key made so far as older: for a runtime file
 * found put back from a copy, whose values may be behind.
 */
LONG MvRegKeyOlderThanRuntime(HKEY key, BOOL* older);
LONG MvRegForgetRuntimeValues(HKEY key, const LPCSTR* names, DWORD count);

#ifdef __cplusplus
}
#endif

#endif
