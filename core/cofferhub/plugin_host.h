/*
 * plugin_host.h - loading, starting and unloading the plug-ins of a manager
 * that speaks PluginInitBlock (mailbox_plugin.h): the mailbox manager and the
 * mail-list manager, which share that handshake and its interface tag.
 *
 * Who includes it: the C++ sources of Cofferhub and Rosterhub only. Header-
 * only, no state of its own: the caller owns its list head and guards it
 * (both managers change it only under their init lock).
 *
 * Errors: a plug-in that is missing, lacks a required entry, refuses its init
 * entry or answers another interface version is left out silently; nothing
 * here sets the last error. Ownership: the list owns its records and their
 * modules; unloadPlugins calls each Term entry (when exported), closes the
 * module and frees the record.
 */
#ifndef MERVANE_COFFERHUB_PLUGIN_HOST_H
#define MERVANE_COFFERHUB_PLUGIN_HOST_H

#ifndef __cplusplus
#error "core/cofferhub/plugin_host.h is for C++ sources only"
#endif

#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <string>

#include "mailbox_plugin.h"
#include "platform/plugins.h"

namespace pluginhost {

// What every manager keeps of one loaded plug-in; Self is the manager's own
// record, which adds its entry points.
template <typename Self> struct PluginRecord {
    Self* Next = nullptr;
    DWORD PluginNumber = 0;
    std::string FileName; // its file in the plug-in folder
    void* Module = nullptr;
    // Answered by the plug-in's init entry.
    DWORD NameStringId = 0;
    DWORD ConfigDialogId = 0;
    DWORD IconId = 0;
    DWORD Reserved = 0;
};

// Looks an entry up by name; false when the module does not export it.
template <typename Fn> bool bindEntry(void* module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(module, name));
    return slot != nullptr;
}

// Loads plug-in number (fileFormat holds one %d) from the plug-in folder and
// puts it at the head of the list. bindEntries fills the record's entries and
// answers whether the required ones are all there. The record's Init entry is
// then called with a block carrying the interface tag; the plug-in is kept
// only when it accepts and answers the interface version.
template <typename Entry>
void loadPlugin(const char* fileFormat, int number, bool (*bindEntries)(void*, Entry&),
                Entry*& head) {
    char file[64];
    std::snprintf(file, sizeof file, fileFormat, number);
    auto entry = std::make_unique<Entry>();
    entry->PluginNumber = static_cast<DWORD>(number);
    entry->FileName = file;
    void* module = MvLoadPlugin(file);
    if (module == nullptr)
        return;
    entry->Module = module;
    if (!bindEntries(module, *entry)) {
        dlclose(module);
        return;
    }
    PluginInitBlock block{};
    block.Size = PLUGIN_INIT_BLOCK_SIZE;
    block.RequestedVersion = MV_PLUGIN_INTERFACE_VERSION;
    block.InterfaceTag = MV_PLUGIN_INTERFACE_TAG;
    if (!entry->Init(&block) || block.Version != MV_PLUGIN_INTERFACE_VERSION) {
        dlclose(module);
        return;
    }
    entry->NameStringId = block.NameStringId;
    entry->ConfigDialogId = block.ConfigDialogId;
    entry->IconId = block.IconId;
    entry->Reserved = block.Reserved;
    entry->Next = head;
    head = entry.release();
}

// Empties the list: Term (when the plug-in has one), unload, free.
template <typename Entry> void unloadPlugins(Entry*& head) {
    while (head != nullptr) {
        Entry* entry = head;
        head = entry->Next;
        if (entry->Term != nullptr)
            entry->Term();
        dlclose(entry->Module);
        delete entry;
    }
}

// Fills what every plug-in info record (MailboxPluginInfo,
// MembershipPluginInfo) tells alike: the plug-in's number, its module (for
// GetMailboxPluginString) and the ids its init entry answered.
template <typename Self, typename Info>
void describePlugin(const PluginRecord<Self>& entry, Info* info) {
    info->PluginNumber = entry.PluginNumber;
    info->Module = entry.Module;
    info->NameStringId = entry.NameStringId;
    info->ConfigDialogId = entry.ConfigDialogId;
    info->IconId = entry.IconId;
    info->Reserved = entry.Reserved;
}

// The first record carrying that number, or NULL.
template <typename Entry> Entry* findPlugin(Entry* head, DWORD number) {
    for (Entry* entry = head; entry != nullptr; entry = entry->Next)
        if (entry->PluginNumber == number)
            return entry;
    return nullptr;
}

} // namespace pluginhost

#endif
