// alias_routes.cpp - loading, saving and polling the alias table and the manual routes.
//
// Each table is a subkey of the product key ("Aliases", "ManualRouteInfo")
// holding numbered entry subkeys 1, 2, ... without gaps and a ConfigVersion
// counter. A save replaces the whole table and raises the counter inside one
// hive transaction, so readers see either the old table or the new one and a
// failed save leaves the old table in place. A load reads inside a
// transaction too, so it never sees half of a save.
#include "helmhub_internal.h"

#include "basekit.h"

#include <cstring>
#include <string>

using helmhub::guard;
using helmhub::validHandle;

namespace {

constexpr const char* kAliases = "Aliases";
constexpr const char* kRoutes = "ManualRouteInfo";
constexpr const char* kConfigVersion = "ConfigVersion";

using Key = mv::RegKey;

LONG createKey(HKEY parent, const char* name, Key& key) {
    return RegCreateKeyEx(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, key.out(), nullptr);
}

LONG openForReading(HKEY parent, const std::string& name, Key& key) {
    return RegOpenKeyEx(parent, name.c_str(), 0, KEY_READ, key.out());
}

// A REG_SZ of at most size-1 characters into a fixed field.
bool readText(HKEY key, const char* name, char* field, DWORD fieldSize) {
    DWORD size = fieldSize;
    DWORD type = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(field), &size) !=
        ERROR_SUCCESS) {
        field[0] = '\0';
        return false;
    }
    field[fieldSize - 1] = '\0';
    if (size < fieldSize)
        field[size] = '\0';
    return true;
}

// Writes a fixed field's text (NUL included), never past the field.
LONG writeText(HKEY key, const char* name, const char* field, size_t fieldSize) {
    std::string text(field, strnlen(field, fieldSize - 1));
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

LONG writeDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

// Replaces a table: empties the key, lets write() fill it, raises the counter
// and commits, all or nothing. *counter gets the new counter value.
template <typename Write> LONG replaceTable(HKEY table, DWORD* counter, Write&& write) {
    mv::HiveTransaction transaction(table);
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = DeleteRegistrySubtree(table);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = write();
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!helmhub::incrementCounter(table, kConfigVersion, counter))
        return static_cast<LONG>(GetLastError());
    return transaction.commit();
}

// ---- Alias table ---------------------------------------------------------

AliasMappingNode* loadAliases(ServerHandle* server) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Key table;
    LONG rc = createKey(server->ProductKey, kAliases, table);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    mv::HiveTransaction snapshot(table.get());
    snapshot.beginSnapshot();
    server->SeenAliasConfigVersion = ReadRegistryDword(table.get(), kConfigVersion);
    AliasMappingNode* first = nullptr;
    AliasMappingNode** tail = &first;
    for (unsigned n = 1;; ++n) {
        Key entry;
        if (openForReading(table.get(), std::to_string(n), entry) != ERROR_SUCCESS)
            break;
        auto* node = static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
        if (node == nullptr) {
            // A partial table saved back would lose the rest: fail instead.
            FreeAliasMapping(first);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (!readText(entry.get(), "Alias", node->Alias, sizeof node->Alias)) {
            GlobalFree(node);
            break;
        }
        readText(entry.get(), "MappedTo", node->MappedTo, sizeof node->MappedTo);
        *tail = node;
        tail = &node->Next;
    }
    return first;
}

BOOL saveAliases(ServerHandle* server, const AliasMappingNode* first) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Key table;
    LONG rc = createKey(server->ProductKey, kAliases, table);
    DWORD counter = 0;
    if (rc == ERROR_SUCCESS)
        rc = replaceTable(table.get(), &counter, [&]() -> LONG {
            unsigned n = 0;
            for (const AliasMappingNode* node = first; node != nullptr; node = node->Next) {
                Key entry;
                LONG rc = createKey(table.get(), std::to_string(++n).c_str(), entry);
                if (rc == ERROR_SUCCESS)
                    rc = writeText(entry.get(), "Alias", node->Alias, sizeof node->Alias);
                if (rc == ERROR_SUCCESS && node->MappedTo[0] != '\0')
                    rc = writeText(entry.get(), "MappedTo", node->MappedTo, sizeof node->MappedTo);
                if (rc != ERROR_SUCCESS)
                    return rc;
            }
            return ERROR_SUCCESS;
        });
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    server->SeenAliasConfigVersion = counter;
    return TRUE;
}

// ---- Manual routes -------------------------------------------------------

void freeRoutes(ManualRoute* route) {
    while (route != nullptr) {
        ManualRoute* next = route->Next;
        GlobalFree(route);
        route = next;
    }
}

// Appends the route whose values are in key, when its Route can be read.
// False when memory runs out.
bool appendRoute(HKEY key, ManualRoute**& tail) {
    auto* route = static_cast<ManualRoute*>(GlobalAlloc(GPTR, sizeof(ManualRoute)));
    if (route == nullptr)
        return false;
    if (!readText(key, "Route", route->Route, sizeof route->Route)) {
        GlobalFree(route);
        return true;
    }
    route->Port = static_cast<WORD>(ReadRegistryDword(key, "Port") & 0xFFFFu);
    route->PreferenceLevel = ReadRegistryDword(key, "PreferenceLevel");
    *tail = route;
    tail = &route->Next;
    return true;
}

// Reads one mask's routes: the mask key's own values first, then its
// numbered subkeys up to the first missing number (a subkey without a
// readable Route is skipped). False when memory runs out.
bool readRoutes(HKEY maskKey, ManualRouteMask* mask) {
    ManualRoute** tail = &mask->Routes;
    if (!appendRoute(maskKey, tail))
        return false;
    for (unsigned m = 1;; ++m) {
        Key routeKey;
        if (openForReading(maskKey, std::to_string(m), routeKey) != ERROR_SUCCESS)
            return true;
        if (!appendRoute(routeKey.get(), tail))
            return false;
    }
}

ManualRouteMask* loadRoutes(ServerHandle* server) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Key table;
    LONG rc = createKey(server->ProductKey, kRoutes, table);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    mv::HiveTransaction snapshot(table.get());
    snapshot.beginSnapshot();
    server->SeenRouteConfigVersion = ReadRegistryDword(table.get(), kConfigVersion);
    ManualRouteMask* first = nullptr;
    ManualRouteMask** tail = &first;
    for (unsigned n = 1;; ++n) {
        Key maskKey;
        if (openForReading(table.get(), std::to_string(n), maskKey) != ERROR_SUCCESS)
            break;
        auto* mask = static_cast<ManualRouteMask*>(GlobalAlloc(GPTR, sizeof(ManualRouteMask)));
        if (mask == nullptr) {
            // A partial table saved back would lose the rest: fail instead.
            FreeManualRoutes(first);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (!readText(maskKey.get(), "Domain", mask->Domain, sizeof mask->Domain)) {
            GlobalFree(mask);
            break;
        }
        mask->Pref = ReadRegistryDword(maskKey.get(), "Pref");
        if (!readRoutes(maskKey.get(), mask)) {
            FreeManualRoutes(mask);
            FreeManualRoutes(first);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        *tail = mask;
        tail = &mask->Next;
    }
    return first;
}

LONG writeRouteValues(HKEY key, const ManualRoute* route) {
    LONG rc = writeText(key, "Route", route->Route, sizeof route->Route);
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key, "Port", route->Port);
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key, "PreferenceLevel", route->PreferenceLevel);
    return rc;
}

LONG writeMasks(HKEY table, const ManualRouteMask* first) {
    unsigned n = 0;
    for (const ManualRouteMask* mask = first; mask != nullptr; mask = mask->Next) {
        if (mask->Routes == nullptr)
            continue; // a mask without routes is dropped and uses no number
        Key maskKey;
        LONG rc = createKey(table, std::to_string(++n).c_str(), maskKey);
        if (rc == ERROR_SUCCESS)
            rc = writeText(maskKey.get(), "Domain", mask->Domain, sizeof mask->Domain);
        if (rc == ERROR_SUCCESS)
            rc = writeDword(maskKey.get(), "Pref", mask->Pref);
        if (rc == ERROR_SUCCESS)
            rc = writeRouteValues(maskKey.get(), mask->Routes);
        unsigned m = 0;
        for (const ManualRoute* route = mask->Routes->Next; rc == ERROR_SUCCESS && route != nullptr;
             route = route->Next) {
            Key routeKey;
            rc = createKey(maskKey.get(), std::to_string(++m).c_str(), routeKey);
            if (rc == ERROR_SUCCESS)
                rc = writeRouteValues(routeKey.get(), route);
        }
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

BOOL saveRoutes(ServerHandle* server, const ManualRouteMask* first) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Key table;
    LONG rc = createKey(server->ProductKey, kRoutes, table);
    DWORD counter = 0;
    if (rc == ERROR_SUCCESS)
        rc = replaceTable(table.get(), &counter, [&] { return writeMasks(table.get(), first); });
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    server->SeenRouteConfigVersion = counter;
    return TRUE;
}

// TRUE while the stored counter is past the one this handle last loaded or
// saved; the remembered value moves only with a load or save.
BOOL newTableAvailable(ServerHandle* server, const char* table, DWORD ServerHandle::*seen) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ReadRegistrySubkeyDword(server->ProductKey, table, kConfigVersion) > server->*seen;
}

} // namespace

extern "C" {

AliasMappingNode* LoadAliasMapping(ServerHandle* server) {
    return guard<AliasMappingNode*>(nullptr, [&] { return loadAliases(server); });
}

BOOL SaveAliasMapping(ServerHandle* server, const AliasMappingNode* first) {
    return guard<BOOL>(FALSE, [&] { return saveAliases(server, first); });
}

void FreeAliasMapping(AliasMappingNode* first) {
    while (first != nullptr) {
        AliasMappingNode* next = first->Next;
        GlobalFree(first);
        first = next;
    }
}

BOOL NewAliasConfigAvailable(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] {
        return newTableAvailable(server, kAliases, &ServerHandle::SeenAliasConfigVersion);
    });
}

ManualRouteMask* LoadManualRoutes(ServerHandle* server) {
    return guard<ManualRouteMask*>(nullptr, [&] { return loadRoutes(server); });
}

BOOL SaveManualRoutes(ServerHandle* server, const ManualRouteMask* first) {
    return guard<BOOL>(FALSE, [&] { return saveRoutes(server, first); });
}

void FreeManualRoutes(ManualRouteMask* first) {
    while (first != nullptr) {
        ManualRouteMask* next = first->Next;
        freeRoutes(first->Routes);
        GlobalFree(first);
        first = next;
    }
}

BOOL NewManualRoutesAvailable(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] {
        return newTableAvailable(server, kRoutes, &ServerHandle::SeenRouteConfigVersion);
    });
}

} // extern "C"
