// alias_routes.cpp - loading, saving and polling the alias table and the manual routes.
//
// Each table is a subkey of the product key ("Aliases", "ManualRouteInfo")
// holding numbered entry subkeys 1, 2, ... without gaps and a ConfigVersion
// counter. A save replaces the whole table and raises the counter inside one
// hive transaction, so readers see either the old table or the new one and a
// failed save leaves the old table in place. A load reads inside a
// transaction too, so it never sees half of a save. A change of one entry
// (AddAliasMapping, RemoveAliasMapping) writes only what it changes, in a
// transaction of its own that raises the counter. Only a missing entry ends
// a table: any other read error (a busy hive, a lost link to another
// machine) fails the load, never passing part of the table off as all of it.
// Readers reload on any move of the counter, back as well as forward: a
// configuration restored from a backup may carry an older value.
#include "helmhub_internal.h"

#include "basekit.h"
#include "platform/ascii.h"

#include <cstring>
#include <string>
#include <vector>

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

// Whether a read's result ends the table (the entry or value is not there, or
// does not fit its field) rather than failing the load.
bool endsTable(LONG rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA;
}

// A REG_SZ of at most size-1 characters into a fixed field; the read's result.
LONG readText(HKEY key, const char* name, char* field, DWORD fieldSize) {
    DWORD size = fieldSize;
    DWORD type = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(field), &size);
    if (rc != ERROR_SUCCESS) {
        field[0] = '\0';
        return rc;
    }
    field[fieldSize - 1] = '\0';
    if (size < fieldSize)
        field[size] = '\0';
    return ERROR_SUCCESS;
}

// The counter at the start of a load, read inside its snapshot.
LONG readCounter(HKEY table, DWORD* counter) {
    DWORD size = sizeof *counter;
    DWORD type = 0;
    LONG rc = RegQueryValueEx(table, kConfigVersion, nullptr, &type,
                              reinterpret_cast<BYTE*>(counter), &size);
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof *counter))
        rc = ERROR_FILE_NOT_FOUND;
    if (rc == ERROR_FILE_NOT_FOUND) {
        *counter = 0; // missing or unreadable reads as 0
        return ERROR_SUCCESS;
    }
    return rc;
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
    return mv::changeIn(table, [&](mv::HiveTransaction&) -> LONG {
        LONG rc = DeleteRegistrySubtree(table);
        if (rc != ERROR_SUCCESS)
            return rc;
        rc = write();
        if (rc != ERROR_SUCCESS)
            return rc;
        if (!helmhub::incrementCounter(table, kConfigVersion, counter))
            return static_cast<LONG>(GetLastError());
        return ERROR_SUCCESS;
    });
}

// ---- Alias table ---------------------------------------------------------

// Walks the names of a table's entries once: over another machine's link
// they come in batches that carry their keys' values, so the entries opened
// next cost no request each.
void listEntries(HKEY table) {
    for (DWORD i = 0;; ++i) {
        char name[32];
        DWORD length = sizeof name;
        LONG rc = RegEnumKeyEx(table, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
            return;
    }
}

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
    DWORD counter = 0;
    rc = snapshot.beginSnapshot();
    if (rc == ERROR_SUCCESS)
        rc = readCounter(table.get(), &counter);
    if (rc == ERROR_SUCCESS && MvRegIsRemoteKey(table.get()))
        listEntries(table.get());
    AliasMappingNode* first = nullptr;
    AliasMappingNode** tail = &first;
    for (unsigned n = 1; rc == ERROR_SUCCESS; ++n) {
        Key entry;
        rc = openForReading(table.get(), std::to_string(n), entry);
        if (rc != ERROR_SUCCESS)
            break;
        auto* node = static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
        if (node == nullptr) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        rc = readText(entry.get(), "Alias", node->Alias, sizeof node->Alias);
        if (rc == ERROR_SUCCESS) {
            rc = readText(entry.get(), "MappedTo", node->MappedTo, sizeof node->MappedTo);
            if (endsTable(rc))
                rc = ERROR_SUCCESS; // a MappedTo that cannot be read stays empty
        }
        if (rc != ERROR_SUCCESS) {
            GlobalFree(node);
            break;
        }
        *tail = node;
        tail = &node->Next;
    }
    if (!endsTable(rc)) {
        // A partial table saved back would lose the rest: fail instead.
        FreeAliasMapping(first);
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    // Remembered only for a whole table, so that a failed load is tried again.
    server->SeenAliasConfigVersion = counter;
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

// ---- Single alias entries -----------------------------------------------
// A change of one entry writes that entry (and, for a removal, moves the
// later ones up a number: readers rely on numbers without gaps), never the
// whole table. The entries are still read, for the duplicate or the match,
// but inside the change's transaction, so concurrent changes take turns.

struct EntryText {
    char Alias[MV_ALIAS_SIZE];
    char MappedTo[MV_ALIAS_SIZE];
    bool MappedToRead; // MappedTo is read only where a change needs it
};

// Reads entry n's MappedTo into text, once; an unreadable value stays empty.
LONG readMappedTo(HKEY table, size_t n, EntryText& text) {
    if (text.MappedToRead)
        return ERROR_SUCCESS;
    Key entry;
    LONG rc = openForReading(table, std::to_string(n), entry);
    if (rc == ERROR_SUCCESS)
        rc = readText(entry.get(), "MappedTo", text.MappedTo, sizeof text.MappedTo);
    if (endsTable(rc))
        rc = ERROR_SUCCESS;
    text.MappedToRead = rc == ERROR_SUCCESS;
    return rc;
}

// The entries' aliases as a load reads them; the read's error when one fails.
LONG readEntries(HKEY table, std::vector<EntryText>& entries) {
    if (MvRegIsRemoteKey(table))
        listEntries(table);
    for (unsigned n = 1;; ++n) {
        Key entry;
        LONG rc = openForReading(table, std::to_string(n), entry);
        EntryText text{};
        if (rc == ERROR_SUCCESS)
            rc = readText(entry.get(), "Alias", text.Alias, sizeof text.Alias);
        if (rc != ERROR_SUCCESS)
            return endsTable(rc) ? ERROR_SUCCESS : rc;
        entries.push_back(text);
    }
}

// Writes entry n's two values (no MappedTo value for an empty one).
LONG writeEntry(HKEY table, size_t n, const EntryText& text) {
    Key entry;
    LONG rc = createKey(table, std::to_string(n).c_str(), entry);
    if (rc == ERROR_SUCCESS)
        rc = writeText(entry.get(), "Alias", text.Alias, sizeof text.Alias);
    if (rc == ERROR_SUCCESS && text.MappedTo[0] != '\0')
        rc = writeText(entry.get(), "MappedTo", text.MappedTo, sizeof text.MappedTo);
    else if (rc == ERROR_SUCCESS) {
        rc = RegDeleteValue(entry.get(), "MappedTo");
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    }
    return rc;
}

// Removes entry key n, if there, with everything below it.
LONG dropEntry(HKEY table, size_t n) {
    LONG rc = RegDeleteTree(table, std::to_string(n).c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Runs change on the table's entries in one transaction that raises the
// counter; the change's code (the transaction dropped unless it succeeds).
template <typename Change> BOOL changeEntries(ServerHandle* server, Change&& change) {
    if (!validHandle(server))
        return mv::fail(ERROR_INVALID_PARAMETER);
    Key table;
    LONG rc = createKey(server->ProductKey, kAliases, table);
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    DWORD counter = 0;
    // The entries read, the change made from them and the counter land
    // together, on entries that still hold.
    rc = mv::changeIn(table.get(), [&](mv::HiveTransaction&) -> LONG {
        std::vector<EntryText> entries;
        LONG step = readEntries(table.get(), entries);
        if (step == ERROR_SUCCESS)
            step = change(table.get(), entries);
        if (step == ERROR_SUCCESS &&
            !helmhub::incrementCounter(table.get(), kConfigVersion, &counter))
            step = static_cast<LONG>(GetLastError());
        return step;
    });
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    server->SeenAliasConfigVersion = counter;
    return TRUE;
}

EntryText entryOf(const char* alias, const char* mappedTo) {
    EntryText text{};
    CopyStringBounded(text.Alias, alias, sizeof text.Alias);
    CopyStringBounded(text.MappedTo, mappedTo != nullptr ? mappedTo : "", sizeof text.MappedTo);
    return text;
}

BOOL addAlias(ServerHandle* server, const char* alias, const char* mappedTo) {
    if (alias == nullptr || alias[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    const EntryText added = entryOf(alias, mappedTo);
    return changeEntries(server, [&](HKEY table, std::vector<EntryText>& entries) -> LONG {
        for (const EntryText& e : entries)
            if (mv::ascii::equalsNoCase(e.Alias, added.Alias))
                return ERROR_ALREADY_EXISTS;
        size_t n = entries.size() + 1;
        // A key at the end that a load does not take (no Alias) is replaced,
        // and one after it would come into view behind the new entry: gone.
        LONG rc = dropEntry(table, n);
        if (rc == ERROR_SUCCESS)
            rc = writeEntry(table, n, added);
        if (rc == ERROR_SUCCESS)
            rc = dropEntry(table, n + 1);
        return rc;
    });
}

BOOL removeAlias(ServerHandle* server, const char* alias, const char* mappedTo) {
    if (alias == nullptr || alias[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    const EntryText removed = entryOf(alias, mappedTo);
    return changeEntries(server, [&](HKEY table, std::vector<EntryText>& entries) -> LONG {
        size_t at = 0;
        LONG rc = ERROR_SUCCESS;
        for (; at < entries.size(); ++at) {
            if (!mv::ascii::equalsNoCase(entries[at].Alias, removed.Alias))
                continue;
            rc = readMappedTo(table, at + 1, entries[at]);
            if (rc != ERROR_SUCCESS)
                return rc;
            if (mv::ascii::equalsNoCase(entries[at].MappedTo, removed.MappedTo))
                break;
        }
        if (at == entries.size())
            return ERROR_FILE_NOT_FOUND;
        // Numbers from 1: entry at+1 takes the next one's texts, and so on.
        for (size_t n = at + 1; rc == ERROR_SUCCESS && n < entries.size(); ++n) {
            rc = readMappedTo(table, n + 1, entries[n]);
            if (rc == ERROR_SUCCESS)
                rc = writeEntry(table, n, entries[n]);
        }
        return rc == ERROR_SUCCESS ? dropEntry(table, entries.size()) : rc;
    });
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
// The read's error when it fails otherwise, ERROR_NOT_ENOUGH_MEMORY when
// memory runs out.
LONG appendRoute(HKEY key, ManualRoute**& tail) {
    auto* route = static_cast<ManualRoute*>(GlobalAlloc(GPTR, sizeof(ManualRoute)));
    if (route == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    LONG rc = readText(key, "Route", route->Route, sizeof route->Route);
    if (rc != ERROR_SUCCESS) {
        GlobalFree(route);
        return endsTable(rc) ? ERROR_SUCCESS : rc;
    }
    route->Port = static_cast<WORD>(ReadRegistryDword(key, "Port") & 0xFFFFu);
    route->PreferenceLevel = ReadRegistryDword(key, "PreferenceLevel");
    *tail = route;
    tail = &route->Next;
    return ERROR_SUCCESS;
}

// Reads one mask's routes: the mask key's own values first, then its
// numbered subkeys up to the first missing number (a subkey without a
// readable Route is skipped).
LONG readRoutes(HKEY maskKey, ManualRouteMask* mask) {
    ManualRoute** tail = &mask->Routes;
    LONG rc = appendRoute(maskKey, tail);
    for (unsigned m = 1; rc == ERROR_SUCCESS; ++m) {
        Key routeKey;
        rc = openForReading(maskKey, std::to_string(m), routeKey);
        if (rc == ERROR_FILE_NOT_FOUND)
            return ERROR_SUCCESS;
        if (rc == ERROR_SUCCESS)
            rc = appendRoute(routeKey.get(), tail);
    }
    return rc;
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
    DWORD counter = 0;
    rc = snapshot.beginSnapshot();
    if (rc == ERROR_SUCCESS)
        rc = readCounter(table.get(), &counter);
    if (rc == ERROR_SUCCESS && MvRegIsRemoteKey(table.get()))
        listEntries(table.get());
    ManualRouteMask* first = nullptr;
    ManualRouteMask** tail = &first;
    for (unsigned n = 1; rc == ERROR_SUCCESS; ++n) {
        Key maskKey;
        rc = openForReading(table.get(), std::to_string(n), maskKey);
        if (rc != ERROR_SUCCESS)
            break;
        auto* mask = static_cast<ManualRouteMask*>(GlobalAlloc(GPTR, sizeof(ManualRouteMask)));
        if (mask == nullptr) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        rc = readText(maskKey.get(), "Domain", mask->Domain, sizeof mask->Domain);
        if (rc == ERROR_SUCCESS) {
            mask->Pref = ReadRegistryDword(maskKey.get(), "Pref");
            rc = readRoutes(maskKey.get(), mask);
        }
        if (rc != ERROR_SUCCESS) {
            FreeManualRoutes(mask);
            break;
        }
        *tail = mask;
        tail = &mask->Next;
    }
    if (!endsTable(rc)) {
        // A partial table saved back would lose the rest: fail instead.
        FreeManualRoutes(first);
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    server->SeenRouteConfigVersion = counter;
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

// TRUE while the stored counter differs from the one this handle last loaded
// or saved (a restored table may bring an older value); the remembered value
// moves only with a load or save.
BOOL newTableAvailable(ServerHandle* server, const char* table, DWORD ServerHandle::*seen) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ReadRegistrySubkeyDword(server->ProductKey, table, kConfigVersion) != server->*seen;
}

} // namespace

extern "C" {

AliasMappingNode* LoadAliasMapping(ServerHandle* server) {
    return guard<AliasMappingNode*>(nullptr, [&] { return loadAliases(server); });
}

BOOL SaveAliasMapping(ServerHandle* server, const AliasMappingNode* first) {
    return guard<BOOL>(FALSE, [&] { return saveAliases(server, first); });
}

BOOL AddAliasMapping(ServerHandle* server, const char* alias, const char* mappedTo) {
    return guard<BOOL>(FALSE, [&] { return addAlias(server, alias, mappedTo); });
}

BOOL RemoveAliasMapping(ServerHandle* server, const char* alias, const char* mappedTo) {
    return guard<BOOL>(FALSE, [&] { return removeAlias(server, alias, mappedTo); });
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
