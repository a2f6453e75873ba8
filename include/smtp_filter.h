/*
 * smtp_filter.h - the interface of the SMTP receiver's spam-filter libraries
 * "SPAMFLT0.so" to "SPAMFLT8.so", loaded from the plug-in folder only.
 *
 * Who includes it: filter libraries (plain C, the platform's C calling
 * convention). A library exports the five entry points below by these names;
 * one that lacks any of them, or whose InitSpamFilter answers 0, is not used.
 *
 * Calls: the receiver asks the filters, highest number first, at HELO/EHLO
 * (item "helo"), MAIL FROM ("mailfrom"), RCPT TO ("rcptto"), DATA ("data",
 * empty value) and with the whole message (FilterMessage; session->DataChain
 * then holds the part of the message kept in memory, headers first, and a
 * filter may leave its own reply line in session->Response). FilterCleanup
 * ends every transaction. Answers: non-zero accepts, 0 refuses.
 *
 * Threads: any worker thread, for many sessions at once; a filter keeps its
 * per-session state by the session's address and keeps no pointer into the
 * session after a call returns.
 */
#ifndef MERVANE_SMTP_FILTER_H
#define MERVANE_SMTP_FILTER_H

#include "smtp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPAM_FILTER_INTERFACE_VERSION 3u

typedef int (*InitSpamFilterFn)(DWORD version, DWORD* filterWord);
typedef void (*TermSpamFilterFn)(void);
typedef int (*FilterTransactionItemFn)(const char* item, const char* value, SmtpSession* session,
                                       int socket);
typedef int (*FilterMessageFn)(SmtpSession* session, int socket);
typedef void (*FilterCleanupFn)(SmtpSession* session, int socket);

#ifdef __cplusplus
}
#endif

#endif
