/*
 * store_entries.h - the one entry skeleton of the mailbox store plug-ins
 * (Cofferplug0 to Cofferplug3). The exported entries of mailbox_plugin.h live
 * once, in store_entries.cpp (every store) and store_console_entries.cpp (the
 * stores with a creation context and a configuration page); they check the
 * arguments, keep exceptions from crossing the C boundary and set the last
 * error alike for every store, then call the store's own functions below.
 *
 * The checks, the same in every store: a NULL or empty name, NULL key, NULL
 * handle, buffer, size, password or data, a zero size and a mailbox name
 * holding "\" (auto-creation) answer ERROR_INVALID_PARAMETER (87) before the
 * store is asked; a NULL domain reaches the store as "".
 *
 * Who includes it: the stores' own sources and the skeleton (C++ only). A
 * store links mailboxplugin_entries, and mailboxplugin_console_entries when it
 * has the console's entries, and defines every function its entries call.
 * Threads: the manager's. Errors: the store's functions answer FALSE (NULL)
 * with the last error; an exception becomes ERROR_NOT_ENOUGH_MEMORY
 * (std::bad_alloc) or ERROR_GEN_FAILURE.
 */
#ifndef MERVANE_PLUGINS_MAILBOX_SHARED_STORE_ENTRIES_H
#define MERVANE_PLUGINS_MAILBOX_SHARED_STORE_ENTRIES_H

#ifndef __cplusplus
#error "plugins/mailbox/shared/store_entries.h is for C++ sources only"
#endif

#include <deque>
#include <string>

#include "mailbox_plugin.h"

// A console's list of accounts that may get a mailbox, handed out name by name.
struct MailboxCreationContext {
    std::deque<std::string> Names;
};

// Hidden: every store has them, and each must reach its own.
#pragma GCC visibility push(hidden)

namespace mailboxplugin {

// What a store says of itself (its init answer and PluginGetServerInfo's),
// and what it starts and stops.
struct StoreIdentity {
    DWORD NameStringId;
    DWORD IconId;
    DWORD CanCreate;
    DWORD CanRename;
    // InitMailboxPlugin after the block is accepted (NULL: nothing to start);
    // FALSE with the error leaves the block unanswered.
    BOOL (*Start)();
    // TermMailboxPlugin (NULL: nothing to stop).
    void (*Stop)();
};

// Defined by each store; the skeleton has checked the arguments as above.
namespace store {

extern const StoreIdentity kIdentity;

// A mailbox handle the store still takes (never NULL here).
bool usable(const PluginMailbox* mailbox);

BOOL createMailbox(ServerHandle* server, const char* name, HKEY key, BOOL autoCreated,
                   const char* domain);
PluginMailbox* openMailbox(ServerHandle* server, const char* name, HKEY key, const char* domain);
void closeMailbox(PluginMailbox* mailbox);
BOOL propertySupported(ServerHandle* server, const char* property);
BOOL getProperty(PluginMailbox* mailbox, const char* property, void* buffer, DWORD* length,
                 DWORD* type);
BOOL setProperty(PluginMailbox* mailbox, DWORD type, const char* property, const void* data,
                 DWORD size);
// buffer holds "" when the store is asked.
BOOL getPassword(PluginMailbox* mailbox, char* buffer, DWORD size);
BOOL setPassword(PluginMailbox* mailbox, const char* password);
BOOL changePassword(PluginMailbox* mailbox, const char* oldPassword, const char* newPassword);
BOOL validPassword(PluginMailbox* mailbox, const char* password);
BOOL autoCreate(ServerHandle* server, const char* name, const char* domain);

// With the console's entries only.
MailboxCreationContext* openCreationContext(HWND parent, ServerHandle* server, const char* domain);
// The configuration dialog's result; -1 with the last error (ERROR_NOT_SUPPORTED
// when the store's ui module is not installed).
intptr_t editConfig(HWND parent, ServerHandle* server, const char* domain);

} // namespace store

// The store's companion ui module ("<name>.so" in the plug-in folder, by
// absolute path), loaded when a dialog is first asked for and kept; NULL
// with ERROR_NOT_SUPPORTED when it is not there.
void* OpenCompanion(const char* name);

// The auto-creation checks (PluginAutoCreateMailbox, PluginAutoCreateMailboxPsw).
bool autoCreateNameValid(const char* name);

} // namespace mailboxplugin

#pragma GCC visibility pop

#endif
