/*
 * plugin_host.h - the plug-in host of the managers that speak PluginInitBlock
 * (mailbox_plugin.h): the mailbox manager (Cofferplug<n>) and the mail-list
 * manager (Rosterplug<n>). It loads a kind's plug-ins by number from the
 * plug-in folder, resolves their entries, checks the interface version, counts
 * the manager's starts, unloads, lists the plug-ins to callers and keeps the
 * manager's per-thread error text. What a kind binds, and every error code a
 * manager answers of its own, stays with the manager.
 *
 * Who includes it: the C++ sources of Cofferhub and Rosterhub (the static
 * library mvpluginhost is linked into each, its symbols hidden there).
 *
 * Threads: a PluginSet changes only under its own lock (start and stop); in
 * between, its list is only read, from any thread. ErrorText is per thread
 * when the manager declares it thread_local.
 *
 * Errors: a plug-in that is missing, lacks a required entry, refuses its init
 * entry or answers another interface version is left out silently. start
 * answers FALSE with the last error of the kind's rules; the cursors answer
 * ERROR_INVALID_PARAMETER for a wrong argument and ERROR_NO_MORE_ITEMS at the
 * end. Ownership: a PluginSet owns its records and their modules; stop calls
 * each Term entry (when exported), closes the module and frees the record.
 */
#ifndef MERVANE_PLUGINHOST_PLUGIN_HOST_H
#define MERVANE_PLUGINHOST_PLUGIN_HOST_H

#ifndef __cplusplus
#error "core/pluginhost/plugin_host.h is for C++ sources only"
#endif

#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "realmhub.h"
#include "mailbox_plugin.h"
#include "platform/boundary.h"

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

// Loads plug-in number (fileFormat holds one %d) from the plug-in folder;
// NULL when there is none or it does not load. fileName gets its file name.
void* openPlugin(const char* fileFormat, int number, std::string& fileName);

// The init handshake: calls init with a block carrying the interface tag.
// True when the plug-in accepts and answers the interface version; the block
// then holds its answer.
bool initPlugin(BOOL (*init)(PluginInitBlock*), PluginInitBlock& block);

// GetMailboxPluginString: the text of id in a module's string table, cut to
// size (ERROR_MORE_DATA); ERROR_NOT_FOUND for no table or no such id.
BOOL pluginString(HMODULE module, DWORD id, char* buffer, DWORD size);

// The first start of a manager brings the domain manager up: FALSE with its
// error, or with mismatchError when it answers another interface version (0
// leaves the last error as the domain manager left it).
BOOL startDomainManager(DWORD mismatchError);

// A kind of plug-in: its files, its numbers and how its entries are bound.
template <typename Entry> struct PluginKind {
    const char* FileFormat;
    int First;
    int Last;
    // Fills the record's entries; false when a required one is missing.
    bool (*BindEntries)(void* module, Entry& entry);
    // The last error when the domain manager answers another version (see
    // startDomainManager).
    DWORD DomainMismatchError;
    // A manager that is nothing without a plug-in fails its first start with
    // ERROR_MOD_NOT_FOUND when none loads.
    bool NeedsOne;
};

// The loaded plug-ins of one manager and the count of its starts: the first
// start loads them (highest number first in the list), the last stop unloads.
template <typename Entry> class PluginSet {
  public:
    PluginSet() = default;
    PluginSet(const PluginSet&) = delete;
    PluginSet& operator=(const PluginSet&) = delete;

    BOOL start(const PluginKind<Entry>& kind) {
        std::lock_guard lock(lock_);
        if (count_ == 0) {
            if (!startDomainManager(kind.DomainMismatchError))
                return FALSE;
            try {
                for (int n = kind.First; n <= kind.Last; ++n)
                    load(kind, n);
            } catch (...) {
                // A start that fails leaves nothing behind for the next one.
                unloadAll();
                TermDomainManager();
                throw;
            }
            if (kind.NeedsOne && head_ == nullptr) {
                // The next call starts over, so this one must not keep the domain manager.
                TermDomainManager();
                return mv::fail(ERROR_MOD_NOT_FOUND);
            }
        }
        ++count_;
        return TRUE;
    }

    // An unmatched stop must not tear down what other managers still use.
    void stop() {
        std::lock_guard lock(lock_);
        if (count_ == 0)
            return;
        if (--count_ == 0) {
            unloadAll();
            TermDomainManager();
        }
    }

    // The head of the list, NULL when none is loaded.
    Entry* head() const { return head_; }

    // The first record carrying that number, or NULL.
    Entry* find(DWORD number) const {
        for (Entry* entry = head_; entry != nullptr; entry = entry->Next)
            if (entry->PluginNumber == number)
                return entry;
        return nullptr;
    }

  private:
    void load(const PluginKind<Entry>& kind, int number) {
        auto entry = std::make_unique<Entry>();
        entry->PluginNumber = static_cast<DWORD>(number);
        void* module = openPlugin(kind.FileFormat, number, entry->FileName);
        if (module == nullptr)
            return;
        entry->Module = module;
        PluginInitBlock block{};
        if (!kind.BindEntries(module, *entry) || !initPlugin(entry->Init, block)) {
            dlclose(module);
            return;
        }
        entry->NameStringId = block.NameStringId;
        entry->ConfigDialogId = block.ConfigDialogId;
        entry->IconId = block.IconId;
        entry->Reserved = block.Reserved;
        entry->Next = head_;
        head_ = entry.release();
    }

    void unloadAll() {
        while (head_ != nullptr) {
            Entry* entry = head_;
            head_ = entry->Next;
            if (entry->Term != nullptr)
                entry->Term();
            dlclose(entry->Module);
            delete entry;
        }
    }

    Entry* head_ = nullptr;
    DWORD count_ = 0;
    std::mutex lock_;
};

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

// A caller's walk over the loaded plug-ins (MailboxPluginEnumeration,
// MembershipPluginEnumeration derive from it); Magic tells a live one.
template <typename Entry> struct PluginCursor {
    Entry* Next;
    ServerHandle* Server;
    DWORD Magic;
};

// A new cursor at the head; NULL with ERROR_NOT_ENOUGH_MEMORY.
template <typename Cursor, typename Entry>
Cursor* openCursor(Entry* head, ServerHandle* server, DWORD magic) {
    auto* cursor = new (std::nothrow) Cursor{};
    if (cursor == nullptr)
        return mv::failNull<Cursor>(ERROR_NOT_ENOUGH_MEMORY);
    cursor->Next = head;
    cursor->Server = server;
    cursor->Magic = magic;
    return cursor;
}

// Describes the next plug-in with fill(entry, server, info), which answers
// FALSE with the error for an info it refuses; info->Size below minSize is
// refused here.
template <typename Cursor, typename Info, typename Fill>
BOOL nextPlugin(Cursor* cursor, DWORD magic, Info* info, DWORD minSize, Fill fill) {
    if (cursor == nullptr || info == nullptr || info->Size < minSize || cursor->Magic != magic)
        return mv::fail(ERROR_INVALID_PARAMETER);
    if (cursor->Next == nullptr)
        return mv::fail(ERROR_NO_MORE_ITEMS);
    if (!fill(*cursor->Next, cursor->Server, info))
        return FALSE;
    cursor->Next = cursor->Next->Next;
    return TRUE;
}

// Frees a cursor, its magic word overwritten with deadMagic first.
template <typename Cursor> BOOL closeCursor(Cursor* cursor, DWORD magic, DWORD deadMagic) {
    if (cursor == nullptr || cursor->Magic != magic)
        return mv::fail(ERROR_INVALID_PARAMETER);
    cursor->Magic = deadMagic;
    delete cursor;
    return TRUE;
}

// A manager's error text (Set/Get...ManagerErrorString), one per thread when
// declared thread_local.
class ErrorText {
  public:
    // NULL clears it; a text that cannot be kept clears it too.
    void set(const char* text) noexcept;
    // The buffer-and-length answer: FALSE with *size the bytes needed when
    // the buffer is missing or short. emptyNeedsNoBuffer: no text is an
    // answer even without a buffer.
    BOOL get(char* buffer, DWORD* size, bool emptyNeedsNoBuffer) const;

  private:
    std::string text_;
};

} // namespace pluginhost

#endif
