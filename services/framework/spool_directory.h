/*
 * spool_directory.h - makes sure a service can use its spool before it starts
 * listening: the spool root (and any folder below it the service writes) must
 * exist and take new files.
 *
 * Who includes it: the service programs (the SMTP receiver, the POP3 and IMAP4
 * servers) at their start. Call after LoadSpoolPaths.
 *
 * Errors: 0 when the folder could not be made or refuses a new file; the
 * failure is logged as 0xE140031E (the path and the Win32 error) through
 * LogServiceError and left in the last error. Threads: any; no state.
 */
#ifndef MERVANE_FRAMEWORK_SPOOL_DIRECTORY_H
#define MERVANE_FRAMEWORK_SPOOL_DIRECTORY_H

#include "helmhub.h"

/* Creates SpoolPaths.Root with its missing parents and checks that a file
 * can be created in it; 1 or 0 (logged). */
BOOL CreateSpoolDirectory(ServerHandle* server);
/* The same for any spool folder (the receiver's queue directory). */
BOOL PrepareSpoolFolder(ServerHandle* server, const char* path);

#endif
