/*
 * postkit_log.h - logging records: how every program of the suite logs.
 *
 * A program opens a LogRecord for a connection or a job (XLogOpenRecord),
 * appends entries to it (XLogAppendToRecord), and closes it when the
 * connection or job ends (XLogCloseRecord). An entry is a message id of the
 * suite's event message table with its insert strings (or id 0 with its own
 * template as the first insert) and goes, by its destination flags, to:
 *   1 (LOG_DEST_FILE)     the record's text, written when the record closes
 *                         to the daily log file of the entry's kind
 *                         ("<MailLogDir>/OPR20261212.LOG", ...), all lines of
 *                         one record together under one heading;
 *   2 (LOG_DEST_EVENTLOG) the system log (syslog, facility mail) at once,
 *                         through /dev/log, or the socket named by the
 *                         environment variable MERVANE_SYSLOG_SOCKET (tests);
 *                         with no log daemon there, standard error;
 *   4 (LOG_DEST_DATABASE) the database log of Sqljournal at once, when that
 *                         library is installed in the plug-in folder.
 * Callers pass the value of the logging property that governs the event
 * (ErrorGeneral, OperationProtocol, ServerStartStop, ...) as the flags.
 *
 * Who includes it: services, tools and libraries that log (plain C), and
 * Sqljournal, which implements the four entry points typed at the end.
 *
 * Threads: a record is used by one thread at a time; different records may
 * be used by any threads of any processes at once. Closing serialises the
 * file writes of all processes of one root with the named mutex
 * "Tellane-Mervane-Log" (waited for at most 20 s; on time-out the text is
 * dropped). Postkit starts no thread.
 *
 * Errors: logging never fails its caller: the append and close calls return
 * nothing, and a text that cannot be written is dropped. XLogOpenRecord
 * answers NULL (with the last error) only when memory runs out or the local
 * server cannot be opened.
 *
 * Secrets: authentication arguments (POP3 PASS, SMTP/POP3 AUTH and IMAP
 * AUTHENTICATE initial responses and the lines of their exchanges, IMAP
 * LOGIN passwords, PWD= in connect strings) are replaced by "****" in every
 * destination before anything is written.
 *
 * Ownership: the record belongs to the caller from open to close. Texts
 * from XLogFormatMessage are LocalAlloc'ed and freed with LocalFree.
 */
#ifndef MERVANE_POSTKIT_LOG_H
#define MERVANE_POSTKIT_LOG_H

#include <stdarg.h>

#include "helmhub.h"
#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* LogType: the kind of an entry, which picks the daily file. */
#define LOG_TYPE_ERR 0u /* errors */
#define LOG_TYPE_OPR 1u /* connections, protocol traces, transfers */
#define LOG_TYPE_SRV 2u /* service start, stop, retries, configuration */
#define LOG_TYPE_EXP 3u /* expiry and mailbox deletion */

/* LogDestination flags. */
#define LOG_DEST_FILE 1u
#define LOG_DEST_EVENTLOG 2u
#define LOG_DEST_DATABASE 4u

/* Message ids: bits 31-30 the severity, bit 29 set, facility 0x140 for the
 * services' events. */
#define LOG_SEVERITY(id) (((DWORD)(id)) >> 30)
#define LOG_SEVERITY_SUCCESS 0u
#define LOG_SEVERITY_INFORMATION 1u
#define LOG_SEVERITY_WARNING 2u
#define LOG_SEVERITY_ERROR 3u

typedef struct LogRecord LogRecord; /* opaque */

/* Opens a record. server: the caller's handle (kept open by the caller and
 * not closed by the record), or NULL to let the record open and close the
 * local server itself. sourceName: the service or program name, up to 31
 * characters; a longer or NULL one leaves the record's name empty. */
LogRecord* XLogOpenRecord(ServerHandle* server, const char* sourceName);

/* Appends one entry: insertCount NUL-terminated insert strings follow. With
 * messageId 0 the first insert is the template and the rest fill %1, %2, ...
 * Does nothing for a type above 3, a NULL record or destinations 0. */
void XLogAppendToRecord(DWORD type, LogRecord* record, DWORD destinations, DWORD messageId,
                        DWORD insertCount, ...);
/* The same with the inserts in a variable argument list, which is read
 * through a copy and left as it was found. */
void XLogAppendToRecordVa(DWORD type, LogRecord* record, DWORD destinations, DWORD messageId,
                          DWORD insertCount, va_list* inserts);
/* The same with the inserts in an array (NULL entries count as empty texts). */
void XLogAppendToRecordArray(DWORD type, LogRecord* record, DWORD destinations, DWORD messageId,
                             DWORD insertCount, const char* const* inserts);

/* Writes the record's texts to the daily log files and frees it; NULL is ignored. */
void XLogCloseRecord(LogRecord* record);

/* Sends one entry straight to the system log (LOG_DEST_EVENTLOG's way, or
 * standard error when no log daemon takes it) under sourceName, without a
 * record: for a program that has no configuration to open one with (a
 * service whose server cannot be opened says so here). The inserts are
 * written as given: never pass a client's text or a secret. */
void XLogReportEvent(const char* sourceName, DWORD messageId, DWORD insertCount,
                     const char* const* inserts);

/* The module handle of the loaded Postkit (dlopen handle), looked up once. */
HMODULE XLogGetMessageModule(void);

/* Ends database logging for the process (services call it once while
 * stopping); records opened afterwards get no database record. */
void XLogShutdown(void);

/* Formats a message: the table's text of messageId, or with messageId 0 the
 * given template; inserts fill %1 to %99 (a missing one is empty text).
 * Returns a LocalAlloc'ed text (LocalFree), or NULL with ERROR_MR_MID_NOT_FOUND
 * (317) for an id without an entry or ERROR_NOT_ENOUGH_MEMORY. Secrets are not
 * masked here: this is the plain formatter.
 * Insert rules: %1..%99 insert (two digits at most), optionally typed as
 * %1!fmt! with a printf conversion (s, c, d, i, u, x, X, o with flags, width
 * and precision up to 4096, and the sizes hh, h, l, ll and I64 cutting the
 * number as printf does; numeric forms apply when the insert is a number,
 * else the text goes in unchanged); %n is CRLF, %t a tab, %r a CR, %% "%",
 * %. "." , %! "!", "% " " ", %0 ends the text; any other "%" stays as it is.
 * Line breaks in the template are kept. */
char* XLogFormatMessage(DWORD messageId, const char* templateText, DWORD insertCount,
                        const char* const* inserts);

/* The text of a table entry (with its final CRLF), or NULL for an unknown id. */
const char* XLogGetMessageTemplate(DWORD messageId);

#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif

/* ---- The database log library ----------------------------------------------
 * Sqljournal exports these four names; Postkit binds them with dlsym from the
 * absolute path "<MvGetPluginDir()>/Sqljournal.so" (or "libSqljournal.so")
 * at the first XLogOpenRecord of a process, all four or none. */
typedef struct DbLogRecord DbLogRecord;
typedef DbLogRecord* (*SqljournalOpenRecordFn)(ServerHandle* server, const char* serviceName,
                                               LogRecord* record);
/* inserts: insertCount strings (with id 0 the first is the template). */
typedef void (*SqljournalAppendToRecordVaFn)(DWORD type, DbLogRecord* record, DWORD messageId,
                                             DWORD insertCount, const char* const* inserts);
typedef void (*SqljournalCloseRecordFn)(DbLogRecord* record);
typedef void (*SqljournalShutdownFn)(void);

#ifdef __cplusplus
}
#endif

#endif
