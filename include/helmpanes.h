/*
 * helmpanes.h - the configuration console's dialogs (Helmpanes): each export
 * shows one modal dialog over the caller's window and answers its result.
 *
 * Every export takes the caller's window (its QWidget*, in the same process;
 * NULL for none) and an open ServerHandle, reads and writes the
 * configuration while the dialog is open, and answers the modal result as an
 * int: 1 (OK) or 2 (Cancel/Close). The library makes a Qt application when
 * the process has none. A failure before the dialog shows answers -1 with
 * the last error set (ERROR_INVALID_PARAMETER for a missing handle or name).
 *
 * Threads: the one that runs the process's Qt application, one call at a time.
 */
#ifndef MERVANE_HELMPANES_H
#define MERVANE_HELMPANES_H

#include "helmhub.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dialog 135: the service's state, "&Start!" and "St&op!"; answers 2. */
int ServiceControlDialog(HWND parent, ServerHandle* server, const char* service,
                         const char* displayName);
/* Dialog 142: the service's TCP port (PortNo); 1 when a new port was stored. */
int EditService(HWND parent, ServerHandle* server, const char* service);
/* The mail-list property sheet of list name in domain (NULL or "": the
 * default domain): 1 when it ended with OK, 2 otherwise (also when the list
 * cannot be opened, after saying so). Every OK or Apply stores all of its
 * property changes or none. */
int EditRoster(HWND parent, ServerHandle* server, const char* domain, const char* name);

#ifdef __cplusplus
}
#endif

#endif
