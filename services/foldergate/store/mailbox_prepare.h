/*
 * mailbox_prepare.h - what a login does to the user's mailbox directory:
 * INBOX made when missing, aged ".MSF" deliveries turned into ".MSG", the
 * INBOX index made when missing.
 *
 * Who includes it: Foldergate's login commands and tests; any thread.
 * Errors: FALSE with the Win32 code in *error and the last error.
 */
#ifndef MERVANE_FOLDERGATE_STORE_MAILBOX_PREPARE_H
#define MERVANE_FOLDERGATE_STORE_MAILBOX_PREPARE_H

#include "services/foldergate/store/folder_names.h"

namespace foldergate {

// user: Server, Mailbox and Domain set; fills MailboxDirectory.
BOOL PrepareMailboxAtLogin(MailboxContext& user, DWORD* error);
// Makes INBOX's folder.imp and keyword.imp when folder.imp is missing (the
// user needs the read right on the INBOX).
void EnsureInboxIndex(const MailboxContext& user);

} // namespace foldergate

#endif
