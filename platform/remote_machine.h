/*
 * remote_machine.h - what only the other machine itself can tell or do, asked
 * through a key of its hive (registry.h, RegConnectRegistry).
 *
 * A path of another machine means nothing here: its root folder and mail
 * name are asked of it, and a destroyed mailbox's folder is set aside by it,
 * on its own folders and by its own configuration, never on a path the
 * caller computed. Both answer ERROR_INVALID_HANDLE for a key of this machine
 * and ERROR_NOT_SUPPORTED when the other machine's server predates them
 * (nothing was done there).
 */
#ifndef MERVANE_PLATFORM_REMOTE_MACHINE_H
#define MERVANE_PLATFORM_REMOTE_MACHINE_H

#include <string>

#include "platform/win32.h"

struct MvRemoteFacts {
    std::string Root;        // its root folder
    std::string MailName;    // the first line of its mail-name file, "" for none
    std::string HostName;    // its fully qualified host name
    std::string NameServers; // its name servers, joined by ","
};

LONG MvRemoteMachineFacts(HKEY key, MvRemoteFacts* facts);

// With check, only whether the mailbox is there to be destroyed; else its
// folder set aside and queued there and its key removed, as a destroy on that
// machine does once the mailbox's store agreed. domain is the stored name.
LONG MvRemoteDestroyMailboxAside(HKEY key, bool check, const char* domain, const char* name,
                                 DWORD reason);

#endif
