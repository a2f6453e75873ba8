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

/* A row of EditLogFlags' table (the caller's array, ended by a row whose
 * PropertyName is NULL; rows past nine are ignored): a logging property of
 * LogDestination bits (1 file, 2 event log, 4 database), the row's label
 * (NULL keeps the dialog's own) and which of its three boxes are shown. */
typedef struct LogFlagsRow {
    const char* PropertyName;
    const char* Label;
    DWORD AllowedColumns;
} LogFlagsRow;

/* Dialog 205: the database log; 1 after OK (whether or not anything changed). */
int EditDbLogConfig(HWND parent, ServerHandle* server);
/* Dialog 204: the daily log files' directory, lifetimes and size; 1 after OK. */
int EditFileLogConfig(HWND parent, ServerHandle* server);
/* Dialog 137: the destinations of a group of event classes; title NULL keeps
 * "Logging"; 1 after OK. */
int EditLogFlags(HWND parent, ServerHandle* server, const char* title, const LogFlagsRow* rows);
/* Dialog 129: RetrySchedule; 1 when it was written, 2 when unchanged. */
int EditElapsedTimeSchedule(HWND parent, ServerHandle* server);
/* Dialog 130: NoDialupDomainMask and retry requests; 1 when the mask was written. */
int ScheduleManagementDialog(HWND parent, ServerHandle* server);
/* Dialog 191: the time-of-day schedule and dial-up; 1 when something was written. */
int EditDialupSchedule(HWND parent, ServerHandle* server);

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

/* Dialog 131: the alias table; 1 when a changed table was stored, else 2. */
int EditAliases(HWND parent, ServerHandle* server);
/* Dialog 132: the manual routing table; 1 when a changed table was stored. */
int EditRoutes(HWND parent, ServerHandle* server);
/* Dialogs 141, 136, 210, 207, 209: the incoming mail agent and archive
 * directory, the mail directories, miscellaneous switches, quotas, expiry;
 * 1 when OK stored the dialog's values. */
int EditAgents(HWND parent, ServerHandle* server);
int EditDirectories(HWND parent, ServerHandle* server);
int EditMisc(HWND parent, ServerHandle* server);
int EditQuotas(HWND parent, ServerHandle* server);
int EditExpiry(HWND parent, ServerHandle* server);
/* The security sheet (SMTP rules, web management defaults); 1 after OK. */
int EditSecurity(HWND parent, ServerHandle* server);
/* Dialog 214: the server's default mailbox access keys (DefServerMbxAccessKeys). */
int EditAccessKeys(HWND parent, ServerHandle* server);
/* The domain property sheet; domain NULL or "": the default domain. */
int EditDomain(HWND parent, ServerHandle* server, const char* domain);
/* The mailbox property sheet; domain NULL or "": the default domain. */
int EditMailbox(HWND parent, ServerHandle* server, const char* domain, const char* mailbox);
/* Dialog 216: asks for a mailbox name of domain; name receives it (at most
 * 64 characters and the NUL: a buffer of 65), empty after Cancel. */
int MailboxFastAccess(HWND parent, ServerHandle* server, const char* domain, char* name);

#ifdef __cplusplus
}
#endif

#endif
