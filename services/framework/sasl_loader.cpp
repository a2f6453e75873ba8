// The list of SASL mechanism plug-ins: loading, lookup, enumeration, unloading.
#include "services/framework/sasl_loader.h"
#include "services/framework/messages.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <strings.h>

#include "basekit.h"
#include "platform/names.h"
#include "platform/plugins.h"
#include "services/framework/service_config.h"

namespace {

// Mechanisms tried at every start, in this order; files not installed are skipped.
struct BuiltIn {
    // Handed to LoadAuthPlugin as the mechanism, so it is both the lookup key and the name passed
    // to the plug-in's AuthPluginInit.
    const char* Mechanism;
    const char* File;
};
// LOGIN has two rows. Each load goes to the head of the list, so when both succeed
// FindAuthPlugin("login") answers Clearwright.so, and Passwright.so comes forward only after one
// UnloadAuthPlugin("LOGIN").
constexpr BuiltIn kBuiltIns[] = {
    {"CRAM-MD5", "cram.so"},    {"SCRAM-MD5", "SCRAM.so"},   {"NTLM", "Domwright.so"},
    {"LOGIN", "Passwright.so"}, {"LOGIN", "Clearwright.so"},
};

// Guards g_head and the links. It is not recursive, and plug-in init and term run while it is
// held, so neither may call back into a function here that locks it.
std::mutex g_lock;
AuthPluginEntry* g_head = nullptr;
bool g_loaded = false;

// False when the symbol is missing; the slot is then null.
template <typename Fn> bool bind(void* module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(module, name));
    return slot != nullptr;
}

// Works for half-built entries too: a zero Context skips the terminate call. Terminate must come
// before dlclose, since its code lives in that library. The caller unlinks the entry first.
void freeEntry(AuthPluginEntry* entry) {
    if (entry->AuthPluginTerm != nullptr && entry->Context != 0)
        entry->AuthPluginTerm(entry->Context);
    if (entry->Module != nullptr)
        dlclose(entry->Module);
    delete entry;
}

} // namespace

extern "C" {

// The entry is linked only after every step has succeeded, so a lookup never meets a half-loaded
// plug-in. An existing entry of the same mechanism is not replaced but hidden behind the new one.
BOOL LoadAuthPlugin(const char* mechanism, const char* dllName, const char* protocol) {
    // Only a plain file name of the plug-in folder is loaded.
    if (mechanism == nullptr || mechanism[0] == '\0' || !MvIsSafeComponent(dllName) ||
        std::strlen(dllName) >= sizeof(AuthPluginEntry::DllPath)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    // The braces zero every field; freeEntry relies on that when a later step fails.
    auto* entry = new (std::nothrow) AuthPluginEntry{};
    if (entry == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    CopyStringBounded(entry->Mechanism, mechanism, sizeof entry->Mechanism);
    CopyStringBounded(entry->DllPath, dllName, sizeof entry->DllPath);

    entry->Module = MvLoadPlugin(entry->DllPath);
    if (entry->Module == nullptr) {
        delete entry;
        return FALSE;
    }
    void* module = entry->Module;
    // Stops at the first missing export; all seven are required.
    bool complete = bind(module, "AuthPluginInit", entry->AuthPluginInit) &&
                    bind(module, "AuthPluginTerm", entry->AuthPluginTerm) &&
                    bind(module, "AuthInit", entry->AuthInit) &&
                    bind(module, "AuthResponse", entry->AuthResponse) &&
                    bind(module, "AuthGetIdentifier", entry->AuthGetIdentifier) &&
                    bind(module, "AuthGetMailbox", entry->AuthGetMailbox) &&
                    bind(module, "AuthClose", entry->AuthClose);
    if (!complete) {
        entry->AuthPluginTerm = nullptr; // never initialised, so never terminated
        freeEntry(entry);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    DWORD version = 0;
    entry->Context = entry->AuthPluginInit(AUTH_PLUGIN_VERSION, &version, entry->Mechanism,
                                           protocol != nullptr ? protocol : "");
    // The returned context alone decides: zero counts as a refusal, and freeEntry then closes the
    // library without terminating it.
    if (entry->Context == 0) {
        freeEntry(entry);
        SetLastError(ERROR_REVISION_MISMATCH);
        return FALSE;
    }
    entry->Next = g_head;
    g_head = entry;
    return TRUE;
}

void UnloadAuthPlugin(const char* mechanism) {
    if (mechanism == nullptr)
        return;
    std::lock_guard<std::mutex> hold(g_lock);
    // link points at g_head or at the previous entry's Next, so removing the head needs no special
    // case.
    for (AuthPluginEntry** link = &g_head; *link != nullptr; link = &(*link)->Next) {
        if (strcasecmp((*link)->Mechanism, mechanism) == 0) {
            AuthPluginEntry* entry = *link;
            *link = entry->Next;
            freeEntry(entry);
            return;
        }
    }
}

void LoadConfiguredAuthPlugins(ServerHandle* server, const char* sectionName,
                               const char* protocol) {
    // Results are ignored, so a built-in that fails to load leaves no log entry.
    for (const BuiltIn& row : kBuiltIns)
        LoadAuthPlugin(row.Mechanism, row.File, protocol);

    HKEY parameters = GetServiceParametersKey(server, sectionName);
    if (parameters == nullptr)
        return;
    HKEY authentication = nullptr;
    if (RegOpenKeyEx(parameters, "Authentication", 0, KEY_READ, &authentication) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        char name[260] = "";
        // Reset on each round because the enumeration overwrites it with the length of the name
        // found.
        DWORD nameLength = sizeof name;
        if (RegEnumKeyEx(authentication, index, name, &nameLength, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
            break;
        // Runs before the subkey is read: a subkey without a usable DllName still takes out the
        // mechanism's newest entry, and nothing is logged.
        UnloadAuthPlugin(name);
        HKEY mechanismKey = nullptr;
        if (RegOpenKeyEx(authentication, name, 0, KEY_READ, &mechanismKey) != ERROR_SUCCESS)
            continue;
        char dllName[AUTH_DLL_PATH_MAX + 1] = "";
        // One byte is held back for the terminator, as registry strings may be stored without one.
        DWORD size = sizeof dllName - 1;
        DWORD type = REG_NONE;
        LONG rc = RegQueryValueEx(mechanismKey, "DllName", nullptr, &type,
                                  reinterpret_cast<BYTE*>(dllName), &size);
        RegCloseKey(mechanismKey);
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            continue;
        // size is now the number of bytes stored: "cram.so" kept with its terminator gives 8, so
        // index 8 is cleared.
        dllName[size < sizeof dllName ? size : sizeof dllName - 1] = '\0';
        if (!LoadAuthPlugin(name, dllName, protocol)) {
            char error[16];
            std::snprintf(error, sizeof error, "%u", static_cast<unsigned>(GetLastError()));
            LogServiceError(server, kMsgSaslLoadFailed, dllName, error);
        }
    }
    RegCloseKey(authentication);
}

BOOL LoadAuthPlugins(ServerHandle* server, const char* sectionName, const char* protocol) {
    // Separate from g_lock, which LoadAuthPlugin takes for each plug-in; holding that one here
    // would deadlock. A second caller waits until the first load is complete.
    static std::mutex once;
    std::lock_guard<std::mutex> hold(once);
    if (g_loaded)
        return TRUE;
    LoadConfiguredAuthPlugins(server, sectionName, protocol);
    g_loaded = true;
    return TRUE;
}

void UnloadAuthPlugins(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Newest first, so plug-ins end in the reverse of their load order. Entries handed out by
    // FindAuthPlugin dangle afterwards.
    while (g_head != nullptr) {
        AuthPluginEntry* entry = g_head;
        g_head = entry->Next;
        freeEntry(entry);
    }
    g_loaded = false;
}

AuthPluginEntry* FindAuthPlugin(const char* mechanism) {
    if (mechanism == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    for (AuthPluginEntry* entry = g_head; entry != nullptr; entry = entry->Next)
        if (strcasecmp(entry->Mechanism, mechanism) == 0)
            return entry;
    return nullptr;
}

// A mechanism loaded twice is listed twice. After the end the cursor is null again, so a further
// call restarts at the newest entry.
BOOL EnumAuthMechanisms(AuthPluginEntry** cursor, char* buffer, DWORD* size) {
    if (cursor == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *cursor = *cursor == nullptr ? g_head : (*cursor)->Next;
    if (*cursor == nullptr) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // Counts the terminator: "CRAM-MD5" needs 9. To retry the same mechanism after
    // ERROR_MORE_DATA, the caller must put back the cursor value from before the call.
    DWORD needed = static_cast<DWORD>(std::strlen((*cursor)->Mechanism) + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(buffer, (*cursor)->Mechanism, needed);
    *size = needed;
    return TRUE;
}

} // extern "C"
