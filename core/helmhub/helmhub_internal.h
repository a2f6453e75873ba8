// helmhub_internal.h - the server handle's layout and the helpers shared by
// Helmhub's own sources (and by its tests). Not for other modules: they use
// include/helmhub.h.
#ifndef MERVANE_HELMHUB_INTERNAL_H
#define MERVANE_HELMHUB_INTERNAL_H

#include "helmhub.h"
#include "platform/boundary.h"

#include <atomic>
#include <string>

// Slots 0..4 follow the service list, 5 and 6 stay empty, 7 is "Logging".
constexpr int kSlotCount = 8;
constexpr int kLoggingSlot = 7;

struct ServiceSlot {
    BOOL Present = FALSE; // the service key exists and ParametersKey is open
    HKEY ParametersKey = nullptr;
    const PropertyDef* PropertyTable = nullptr;
    const ServiceRecord* Service = nullptr; // NULL in slot 7
};

struct ServerHandle {
    char MachineName[MV_MACHINE_NAME_SIZE] = {}; // empty for this machine
    // Filled on first use by the accounts functions; freed at close.
    char16_t* NetworkName = nullptr;
    char16_t* DomainControllerName = nullptr;
    HKEY LocalMachineKey = nullptr;
    HKEY ProductKey = nullptr;
    // Opened on first use by service control; 0 until then.
    HANDLE ServiceManager = nullptr;
    ServiceSlot Slots[kSlotCount];
    // Dirty flags may be set by several threads sharing a handle.
    DWORD SeenConfigVersion = 0;
    std::atomic<bool> GeneralDirty{false};
    DWORD SeenCriticalConfigVersion = 0;
    std::atomic<bool> CriticalDirty{false};
    DWORD SeenLoggingConfigVersion = 0;
    std::atomic<bool> LoggingDirty{false};
    DWORD SeenAliasConfigVersion = 0;
    DWORD SeenRouteConfigVersion = 0;
    DWORD HandleId = 0;
    BOOL Windows95 = FALSE;
    BOOL Windows95Known = FALSE;
    DWORD Magic = 0;
};

namespace helmhub {

// True for a non-NULL handle whose magic word is right.
inline bool validHandle(const ServerHandle* server) {
    return server != nullptr && server->Magic == SERVER_HANDLE_MAGIC;
}

// The tables, each ended by a row with a NULL name.
extern const PropertyDef kServerTable[];
extern const PropertyDef kLoggingTable[];

// The row of a table with exactly this name (case matters), or NULL.
const PropertyDef* findRow(const PropertyDef* table, const char* name);

// True for a row that holds a reversible secret (the stored password form):
// the server table's DialupPassword.
bool isSealedSecret(const PropertyDef* row);

// Copies a text (or, with multi, a multi-string) with the buffer-and-length
// protocol: *size becomes the needed bytes either way; ERROR_MORE_DATA when
// the buffer is short (the buffer is then untouched).
BOOL copyWithSize(const char* text, bool multi, void* buffer, DWORD* size);

// Bumps a counter value of an open key; false with the last error when the
// write fails. *now receives the new value.
bool incrementCounter(HKEY key, const char* name, DWORD* now);

// Exported bodies run through the shared guard (platform/boundary.h).
using mv::guard;

} // namespace helmhub

extern "C" {
// Test hook: the file whose first line names the mail domain (default
// "/etc/mailname"); NULL restores the default.
void HelmhubSetMailnameFile(const char* path);
}

#endif
