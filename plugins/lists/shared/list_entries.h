/*
 * list_entries.h - the one entry skeleton of the membership plug-ins
 * (Rosterplug1 to Rosterplug4). The exported entries of membership_plugin.h
 * live once, in list_entries.cpp (every plug-in),
 * list_set_property_entry.cpp (the plug-ins that write a member's full
 * name) and list_term_entry.cpp (the plug-ins that stop something); they
 * check the arguments, keep exceptions from crossing the C boundary and set
 * the last error alike for every plug-in, then call the plug-in's own
 * functions below.
 *
 * The checks, the same in every plug-in: a refused init block, a NULL or
 * empty list name, a NULL key, list, configuration, server, info, address,
 * buffer or length answer ERROR_INVALID_PARAMETER (87) before the plug-in is
 * asked; an empty address is no member (ERROR_FILE_NOT_FOUND); the member
 * property is "FullName" only (ERROR_NOT_SUPPORTED otherwise, REG_SZ data
 * whose NUL is its last byte when written).
 *
 * Who includes it: the plug-ins' own sources and the skeleton (C++ only). A
 * plug-in links listplugin_entries, listplugin_set_property_entry when it
 * writes full names and listplugin_term_entry when it has something to stop,
 * and defines every function its entries call.
 * Threads: the manager's. Errors: the plug-in's functions answer FALSE (NULL)
 * with the last error; an exception becomes ERROR_NOT_ENOUGH_MEMORY
 * (std::bad_alloc) or ERROR_GEN_FAILURE.
 */
#ifndef MERVANE_PLUGINS_LISTS_SHARED_LIST_ENTRIES_H
#define MERVANE_PLUGINS_LISTS_SHARED_LIST_ENTRIES_H

#ifndef __cplusplus
#error "plugins/lists/shared/list_entries.h is for C++ sources only"
#endif

#include "membership_plugin.h"

// Hidden: every plug-in has them, and each must reach its own.
#pragma GCC visibility push(hidden)

namespace listplugin {

// What a membership plug-in says of itself, and what it starts and stops.
struct ListPluginTraits {
    // Its configuration page, answered by its init entry.
    DWORD ConfigDialogId;
    // PluginGetMailingListServerInfo: the MemberAccess of a list on this
    // machine and on another, and the RegistryFormatVersion from which lists
    // can be made.
    DWORD LocalAccess;
    DWORD RemoteAccess;
    DWORD CreatesFromFormat;
    // InitMailingListPlugin after the block is accepted (NULL: nothing to
    // start); FALSE with the error leaves the block unanswered.
    BOOL (*Start)();
    // TermMailingListPlugin (with listplugin_term_entry only), when a start
    // succeeded since the last stop.
    void (*Stop)();
};

// Whether a start is still to be stopped; answers it once (the Term entry's).
bool takeStart();

// The configuration page of the plug-in's companion module ("<module>.so"
// in the plug-in folder, its entry "<module>Page", shaped as
// PluginEditListConfig); 0 with ERROR_NOT_SUPPORTED when it is not there.
LRESULT companionPage(const char* module, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace listplugin

// Defined by each membership plug-in; the skeleton has checked the arguments as above.
namespace listplugin::membership {

extern const ListPluginTraits kTraits;

PluginList* openList(ServerHandle* server, const char* listName, HKEY key, const char* domain);
// Frees the list whatever it answers.
BOOL closeList(PluginList* list);
// address is not empty.
BOOL isMember(PluginList* list, const char* address);
BOOL startMembers(PluginList* list);
BOOL nextMember(PluginList* list, char* buffer, DWORD* length);
BOOL closeMembers(PluginList* list);
// The member's "FullName".
BOOL getFullName(PluginList* list, const char* address, DWORD* type, void* buffer, DWORD* length);
// With the set-property entry only: text is one string of size bytes with its NUL.
BOOL setFullName(PluginList* list, const char* address, const char* text, DWORD size);

ListMembershipConfig* loadConfig(ServerHandle* server, const char* listName, HKEY key);
BOOL saveConfig(const char* listName, HKEY key, ListMembershipConfig* config);
void freeConfig(ListMembershipConfig* config);
bool configChanged(const ListMembershipConfig* config);
// The configuration page (membership_plugin.h); window is not NULL and
// WM_INITDIALOG comes with the configuration.
LRESULT editConfig(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace listplugin::membership

#pragma GCC visibility pop

#endif
