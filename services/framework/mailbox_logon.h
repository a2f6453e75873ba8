/*
 * mailbox_logon.h - the steps a mail-reading service (POP3, IMAP4) takes to
 * let a mailbox in: opening it by the name a client typed, following its
 * "RealMailbox" redirections, and admitting it by its access key.
 *
 * Who includes it: Fetchgate and Foldergate. Any thread; nothing is kept
 * between calls. Errors: NULL or FALSE with the Win32 code as last error.
 */
#ifndef MERVANE_FRAMEWORK_MAILBOX_LOGON_H
#define MERVANE_FRAMEWORK_MAILBOX_LOGON_H

#include <cstddef>

#include "cofferhub.h"

/* Redirections of "RealMailbox" followed before a login fails. */
constexpr int kRealMailboxHops = 4;

/* Opens mailbox of domain (checking password when one is given, through
 * CreateOpenMailboxPsw) and follows its "RealMailbox" value (compared without
 * regard to case) at most kRealMailboxHops times; a longer chain, a loop
 * included, fails with ERROR_INVALID_PARAMETER. served receives the name of
 * the mailbox opened. */
MailboxHandle* OpenMailboxFollowingReal(ServerHandle* server, const char* mailbox,
                                        const char* domain, const char* password, char* served,
                                        size_t servedSize);

/* TRUE when the mailbox's effective access key at keyIndex (AccessKeyPop3,
 * AccessKeyImap4) is "1"; then its "MbxLastAccClient" becomes now. Else
 * FALSE with ERROR_ACCESS_DENIED, and nothing is written. */
BOOL AdmitMailbox(ServerHandle* server, MailboxHandle* mailbox, int keyIndex);

#endif
