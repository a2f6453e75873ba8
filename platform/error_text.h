/*
 * error_text.h - words for the Win32 error numbers the suite sets.
 *
 * Who uses it: whatever shows a failure to a person (the management
 * server's call errors, the web pages' error explanation, delivery failure
 * reports). One table, so one code reads the same everywhere.
 *
 * MvErrorText answers a static sentence ending in '.', or NULL for a code
 * the table does not know (callers then print the number).
 */
#ifndef MERVANE_PLATFORM_ERROR_TEXT_H
#define MERVANE_PLATFORM_ERROR_TEXT_H

#include "win32.h"

#ifdef __cplusplus
extern "C" {
#endif

const char* MvErrorText(DWORD code);

#ifdef __cplusplus
}
#endif

#endif
