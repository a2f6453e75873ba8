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

#ifdef __cplusplus
}
#endif

#endif
