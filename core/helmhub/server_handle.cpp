// server_handle.cpp - opening and closing the server handle, typed properties and change counters.
#include "helmhub_internal.h"

#include "basekit.h"
#include "platform/remote_machine.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

using helmhub::guard;
using helmhub::validHandle;

namespace {

// Source of HandleId. openServer adds 1 to the value it fetches, so the first handle gets 1, and 0
// stays free as the answer GetUniqueMailServerHandleId gives for an invalid handle. The number is
// drawn before the registry is touched, so a failed open uses one up and ids can have gaps.
std::atomic<DWORD> nextHandleId{0};

// One value name serves two counters: in the product key it counts general changes, in the Logging
// key it counts logging changes. The key passed along with it decides which is meant.
constexpr const char* kConfigVersion = "ConfigVersion";
constexpr const char* kCriticalConfigVersion = "CriticalConfigVersion";

// The slot a section names: NULL or "" is the server section (no slot, *server
// set), "Logging" slot 7, else a service by name. NULL when nothing matches.
ServiceSlot* findSlot(ServerHandle* server, const char* section, bool* serverSection) {
    *serverSection = false;
    if (section == nullptr || section[0] == '\0') {
        *serverSection = true;
        return nullptr;
    }
    // Tested ahead of the service names, so slot 7 wins even if a listed service had the same
    // name.
    if (strcasecmp(section, "Logging") == 0)
        return &server->Slots[kLoggingSlot];
    for (int i = 0; i < kLoggingSlot; ++i) {
        ServiceSlot& slot = server->Slots[i];
        // A match is returned even when that service is not installed, so callers must look at
        // Present or at the key before using the slot. Slots past the end of the service list have
        // no Service and are passed over.
        if (slot.Service != nullptr && strcasecmp(section, slot.Service->Name) == 0)
            return &slot;
    }
    return nullptr;
}

// The key and table of a section; key NULL when the section names nothing or
// its key is not open.
void resolveSection(ServerHandle* server, const char* section, HKEY* key,
                    const PropertyDef** table) {
    bool serverSection = false;
    ServiceSlot* slot = findSlot(server, section, &serverSection);
    *key = nullptr;
    *table = nullptr;
    if (serverSection) {
        *key = server->ProductKey;
        *table = helmhub::kServerTable;
    } else if (slot != nullptr) {
        *table = slot->PropertyTable;
        // The table is handed out even when the slot is not present. setProperty uses that to
        // check flags and type first, so a read-only property of an absent service answers
        // ERROR_CANTWRITE rather than ERROR_INVALID_HANDLE.
        if (slot->Present)
            *key = slot->ParametersKey;
    }
}

// Backslashes separate keys in a registry path; a property name has to be a plain value name
// within its section's key.
bool hasBackslash(const char* name) {
    return std::strchr(name, '\\') != nullptr;
}

// Takes the field by reference and leaves it NULL, so closing it twice is harmless.
// HKEY_LOCAL_MACHINE is predefined and was not opened here, so it is only forgotten, not closed.
void closeKey(HKEY& key) {
    if (key != nullptr && key != HKEY_LOCAL_MACHINE)
        RegCloseKey(key);
    key = nullptr;
}

// Releases everything a handle holds, without publishing anything.
void destroyHandle(ServerHandle* server) {
    // openServer also calls this on half-built handles. That works as long as each key field is
    // either open or NULL, because closeKey skips NULL and free accepts it.
    server->Magic = 0;
    // The service, logging and product keys go before LocalMachineKey: for another machine that
    // key is the connection they were opened through.
    for (ServiceSlot& slot : server->Slots)
        closeKey(slot.ParametersKey);
    closeKey(server->ProductKey);
    closeKey(server->LocalMachineKey);
    std::free(server->NetworkName);
    std::free(server->DomainControllerName);
    delete server;
}

// True when the name is this machine's computer name (no backslashes, any case).
bool isComputerName(const char* name) {
    char own[MV_MACHINE_NAME_SIZE] = {};
    DWORD length = sizeof own;
    // When the own name cannot be read, the given name counts as foreign. openServer then connects
    // to it, and MvRegIsRemoteKey still has the last word on whether it is another machine.
    if (!GetUncComputerName(own, &length))
        return false;
    // Skips the leading backslashes of the UNC form, so an own name of "\\MAIL1" matches a given
    // "mail1".
    const char* bare = own;
    while (*bare == '\\')
        ++bare;
    return strcasecmp(bare, name) == 0;
}

// Builds a handle in stages: settle the machine, open the product key, fill the service slots and
// the logging slot, then record the counters. Each failure after the allocation frees what was
// opened so far and returns NULL with the last error set. The caller owns the result and gives it
// back through closeServer.
ServerHandle* openServer(const char* machine) {
    ServerHandle* server = new (std::nothrow) ServerHandle();
    if (server == nullptr)
        return nullptr;
    server->Magic = SERVER_HANDLE_MAGIC;
    server->HandleId = nextHandleId.fetch_add(1) + 1;

    if (machine != nullptr) {
        // Accepts both "\\MAIL1" and "MAIL1"; a name made of backslashes alone ends up empty and
        // means this machine.
        while (*machine == '\\')
            ++machine;
        CopyStringBounded(server->MachineName, machine, sizeof server->MachineName);
    }
    server->LocalMachineKey = HKEY_LOCAL_MACHINE;
    // The name comparison only saves a needless connection. An alias of this machine passes it and
    // is recognised after connecting.
    if (server->MachineName[0] != '\0' && !isComputerName(server->MachineName)) {
        // Another spelling of this machine gives HKEY_LOCAL_MACHINE's twin;
        // another machine's hive is kept open through its connection.
        HKEY connected = nullptr;
        LONG rc = RegConnectRegistry(server->MachineName, HKEY_LOCAL_MACHINE, &connected);
        if (rc != ERROR_SUCCESS) {
            destroyHandle(server);
            SetLastError(static_cast<DWORD>(rc));
            return nullptr;
        }
        if (MvRegIsRemoteKey(connected))
            server->LocalMachineKey = connected;
        else
            RegCloseKey(connected);
    }
    // From here on an empty MachineName and LocalMachineKey == HKEY_LOCAL_MACHINE go together;
    // IsLocalMachine tests the key, and GetMailServerConstant returns the name.
    if (server->LocalMachineKey == HKEY_LOCAL_MACHINE)
        server->MachineName[0] = '\0';

    LONG rc = RegOpenKeyEx(server->LocalMachineKey, MV_PRODUCT_KEY, 0, KEY_ALL_ACCESS,
                           &server->ProductKey);
    if (rc != ERROR_SUCCESS) {
        // Cleared so that destroyHandle cannot try to close whatever the failed open left in the
        // field.
        server->ProductKey = nullptr;
        destroyHandle(server);
        // Set after destroyHandle, because closing the keys may change the last error. A missing
        // product key means the suite is not installed, so it is reported as a missing service,
        // not as a missing file.
        SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST
                                                : static_cast<DWORD>(rc));
        return nullptr;
    }

    // A link to the other machine lost on the way is told as such, never as
    // a service (or the whole server) that is not installed there.
    LONG linkError = ERROR_SUCCESS;
    // Passes the result of a registry call through unchanged and remembers the first link failure.
    // The calls below can therefore treat any failure as "not there" and leave the verdict to the
    // check after the last slot.
    auto noteLink = [&](LONG result) {
        if ((result == ERROR_UNEXP_NET_ERR || result == ERROR_BAD_NETPATH) &&
            linkError == ERROR_SUCCESS)
            linkError = result;
        return result;
    };
    const ServiceRecord* const* services = GetMailServiceList();
    // Slots 0 to kLoggingSlot - 1 follow the order of the service list, which may end earlier with
    // a NULL entry. The last slot is kept for logging.
    for (int i = 0; i < kLoggingSlot && services[i] != nullptr; ++i) {
        ServiceSlot& slot = server->Slots[i];
        slot.Service = services[i];
        slot.PropertyTable = services[i]->PropertyTable;
        std::string path = std::string(MV_SERVICES_KEY) + "\\" + services[i]->Name;
        HKEY serviceKey = nullptr;
        // Only opened, not created: the service's own key is the evidence that it is installed.
        // Skipping leaves Service and PropertyTable set but Present false, so the section is still
        // recognised by name.
        if (noteLink(RegOpenKeyEx(server->LocalMachineKey, path.c_str(), 0, KEY_ALL_ACCESS,
                                  &serviceKey)) != ERROR_SUCCESS)
            continue;
        HKEY parameters = nullptr;
        // Created if absent, so an installed service without stored parameters still gets a usable
        // key. The slot keeps this key; the service key above it is closed again right away.
        if (noteLink(RegCreateKeyEx(serviceKey, "Parameters", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &parameters, nullptr)) ==
            ERROR_SUCCESS) {
            slot.ParametersKey = parameters;
            slot.Present = TRUE;
        }
        RegCloseKey(serviceKey);
    }

    ServiceSlot& logging = server->Slots[kLoggingSlot];
    logging.PropertyTable = helmhub::kLoggingTable;
    HKEY loggingKey = nullptr;
    if (noteLink(RegCreateKeyEx(server->ProductKey, "Logging", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &loggingKey, nullptr)) == ERROR_SUCCESS) {
        logging.ParametersKey = loggingKey;
        logging.Present = TRUE;
    }

    // Must come before the test of slot 0: a link lost while that slot was being opened leaves it
    // not present too, and would otherwise be reported as a service that does not exist.
    if (linkError != ERROR_SUCCESS) {
        destroyHandle(server);
        SetLastError(static_cast<DWORD>(linkError));
        return nullptr;
    }
    // A machine without the delivery agent's service key is no mail server.
    if (!server->Slots[0].Present) {
        destroyHandle(server);
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }

    // The counters as they stand now are the baseline for newAvailable, so only changes published
    // after the open are reported as new.
    server->SeenConfigVersion = ReadRegistryDword(server->ProductKey, kConfigVersion);
    server->SeenCriticalConfigVersion =
        ReadRegistryDword(server->ProductKey, kCriticalConfigVersion);
    server->SeenLoggingConfigVersion =
        ReadRegistrySubkeyDword(server->ProductKey, "Logging", kConfigVersion);
    return server;
}

// The Logging key's counter lives in slot 7's key (or the subkey when that
// could not be opened).
HKEY loggingKey(ServerHandle* server) {
    return server->Slots[kLoggingSlot].ParametersKey;
}

DWORD readLoggingCounter(ServerHandle* server) {
    HKEY key = loggingKey(server);
    if (key != nullptr)
        return ReadRegistryDword(key, kConfigVersion);
    return ReadRegistrySubkeyDword(server->ProductKey, "Logging", kConfigVersion);
}

// Raises the logging counter through slot 7's key, or through a key opened just for this call. On
// success *now receives the new value.
bool bumpLoggingCounter(ServerHandle* server, DWORD* now) {
    HKEY key = loggingKey(server);
    if (key != nullptr)
        return helmhub::incrementCounter(key, kConfigVersion, now);
    HKEY opened = nullptr;
    LONG rc = RegCreateKeyEx(server->ProductKey, "Logging", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &opened, nullptr);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    bool ok = helmhub::incrementCounter(opened, kConfigVersion, now);
    // Kept across RegCloseKey, which may overwrite the last error that indicate and closeServer
    // report.
    DWORD error = GetLastError();
    RegCloseKey(opened);
    SetLastError(error);
    return ok;
}

// Reads the stored value first and falls back to the property table only when the value does not
// exist. Any other failure, such as a buffer that is too small, goes back to the caller and is not
// covered up by a default.
BOOL getProperty(ServerHandle* server, const char* section, const char* name, void* buffer,
                 DWORD* size, DWORD* type) {
    if (!validHandle(server) || name == nullptr || buffer == nullptr || size == nullptr ||
        name[0] == '\0' || *size == 0 || hasBackslash(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    const PropertyDef* table = nullptr;
    resolveSection(server, section, &key, &table);
    if (key == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // RegQueryValueEx uses *size for output as well, so the buffer's real capacity has to be
    // remembered for the default path.
    DWORD callerSize = *size;
    LONG rc = RegQueryValueEx(key, name, nullptr, type, static_cast<BYTE*>(buffer), size);
    if (rc == ERROR_SUCCESS)
        return TRUE;
    if (rc != ERROR_FILE_NOT_FOUND) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }

    // Not stored: answer from the table, with type 0 so that a caller can
    // tell a default from a stored value.
    *size = callerSize;
    if (type != nullptr)
        *type = 0;
    const PropertyDef* row = helmhub::findRow(table, name);
    // A row with a callback computes its default at run time; the callback then answers for the
    // buffer, the size and the result, and the fixed default is not looked at.
    if (row != nullptr && row->DefaultCallback != nullptr)
        return row->DefaultCallback(server, row, buffer, size);
    // A number whose default is 0 counts as having none. The caller then gets success with the
    // whole buffer zeroed and *size left at its capacity: a 16-byte buffer returns 16 zero bytes,
    // not 4. An unknown name gives the same answer.
    bool noDefault =
        row == nullptr || (row->PropertyType == REG_DWORD ? row->DefaultValue.Number == 0
                                                          : row->DefaultValue.Text == nullptr);
    if (noDefault) {
        std::memset(buffer, 0, callerSize);
        return TRUE;
    }
    if (row->PropertyType == REG_DWORD) {
        *size = sizeof(DWORD);
        // *size already holds 4 at this point, so a caller with a 2-byte buffer learns from
        // ERROR_MORE_DATA how much to offer.
        if (callerSize < sizeof(DWORD)) {
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(buffer, &row->DefaultValue.Number, sizeof(DWORD));
        return TRUE;
    }
    return helmhub::copyWithSize(row->DefaultValue.Text, row->PropertyType == REG_MULTI_SZ, buffer,
                                 size);
}

// A secret written to another machine's hive in the form that machine opens.
// The caller's form is sealed with this machine's key: it is opened here and
// sealed there. A form already sealed there stands as given. Any other text
// would be unreadable there and is refused with ERROR_NOT_SUPPORTED.
DWORD sealForMachine(HKEY key, const char* data, DWORD dataSize, std::vector<char>& sealed) {
    // The value may arrive without a terminator inside dataSize, so the length is bounded and a
    // terminated copy is made for the calls below.
    std::string given(data, strnlen(data, dataSize));
    // Sized by the sealed text plus a terminator, on the footing that the clear text is no longer
    // than its sealed form.
    std::vector<char> clear(given.size() + 1, '\0');
    DWORD error = ERROR_SUCCESS;
    // The order decides which form was given. This machine's key is tried first; only
    // ERROR_INVALID_PASSWORDNAME, meaning the text is not in that form, leads on to the other
    // machine's key. Other errors end the search, since they say nothing about the text.
    if (UnscramblePassword(given.c_str(), clear.data(), static_cast<DWORD>(clear.size()))) {
        sealed.assign(BK_SCRAMBLED_PASSWORD_SIZE(std::strlen(clear.data())), '\0');
        // Cleared so that a sealing failure that sets no code of its own can be told from an older
        // error; it then becomes ERROR_NOT_SUPPORTED.
        SetLastError(ERROR_SUCCESS);
        if (!ScramblePasswordFor(key, clear.data(), sealed.data(),
                                 static_cast<DWORD>(sealed.size())))
            error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_NOT_SUPPORTED;
    } else if (GetLastError() != ERROR_INVALID_PASSWORDNAME) {
        error = GetLastError(); // this machine's key file failed
    } else if (UnscramblePasswordFor(key, given.c_str(), clear.data(),
                                     static_cast<DWORD>(clear.size()))) {
        // The extra character copies the terminator, which setProperty needs to measure the text
        // with strlen.
        sealed.assign(given.c_str(), given.c_str() + given.size() + 1);
    } else {
        error = GetLastError() == ERROR_INVALID_PASSWORDNAME ? ERROR_NOT_SUPPORTED : GetLastError();
    }
    // Both copies may hold a secret. explicit_bzero is used because a plain memset just before the
    // buffers die may be optimised away. The result is already held in error, so the wipe cannot
    // disturb it.
    explicit_bzero(clear.data(), clear.size());
    explicit_bzero(given.data(), given.size());
    return error;
}

// Checks the request against the table, writes or deletes the value, and then marks the kind of
// change as pending. Other handles are not told until indicate or closeServer raises the matching
// counter.
BOOL setProperty(ServerHandle* server, const char* section, DWORD type, const char* name,
                 const void* data, DWORD dataSize) {
    if (!validHandle(server) || name == nullptr || data == nullptr || dataSize == 0 ||
        name[0] == '\0' || hasBackslash(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HKEY key = nullptr;
    const PropertyDef* table = nullptr;
    resolveSection(server, section, &key, &table);
    // A name without a row is accepted with any type; only known properties are held to their
    // flags and type.
    const PropertyDef* row = helmhub::findRow(table, name);
    if (row != nullptr && (row->PropertyFlags & PropertyReadOnly) != 0) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    if (row != nullptr && row->PropertyType != type) {
        SetLastError(ERROR_INVALID_DATATYPE);
        return FALSE;
    }
    if (key == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<char> sealed;
    // Only a non-empty secret bound for another machine is sealed again. An empty string is a
    // request to delete and must reach the test below unchanged.
    if (type == REG_SZ && static_cast<const char*>(data)[0] != '\0' &&
        helmhub::isSealedSecret(row) && MvRegIsRemoteKey(key)) {
        DWORD error = sealForMachine(key, static_cast<const char*>(data), dataSize, sealed);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        // data now points into sealed, which is therefore declared outside this block and lives
        // until the value is written.
        data = sealed.data();
        // The sealed buffer can be longer than the text in it, so the size comes from the text
        // plus its terminator.
        dataSize = static_cast<DWORD>(std::strlen(sealed.data()) + 1);
    }
    LONG rc;
    // Storing an empty string removes the value, which brings the table's default back on the next
    // read. A value that was not there counts as removed.
    if (type == REG_SZ && static_cast<const char*>(data)[0] == '\0') {
        rc = RegDeleteValue(key, name);
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    } else {
        rc = RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), dataSize);
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    // One write marks at most one counter, with critical ahead of logging. A name without a row
    // counts as a general change, while runtime state marks nothing, so that it does not make
    // readers reload.
    DWORD flags = row != nullptr ? row->PropertyFlags : 0;
    if (flags & PropertyCritical)
        server->CriticalDirty = true;
    else if (flags & PropertyLoggingConfig)
        server->LoggingDirty = true;
    else if (!(flags & PropertyRuntimeState))
        server->GeneralDirty = true;
    return TRUE;
}

// Selects one of three parallel sets: the stored counter, the pending flag and the value last
// seen. The helpers below map it to each of them.
enum class Counter { General, Critical, Logging };

bool bump(ServerHandle* server, Counter which, DWORD* now) {
    switch (which) {
    case Counter::General:
        return helmhub::incrementCounter(server->ProductKey, kConfigVersion, now);
    case Counter::Critical:
        return helmhub::incrementCounter(server->ProductKey, kCriticalConfigVersion, now);
    case Counter::Logging:
        return bumpLoggingCounter(server, now);
    }
    return false;
}

std::atomic<bool>& dirtyFlag(ServerHandle* server, Counter which) {
    switch (which) {
    case Counter::Critical:
        return server->CriticalDirty;
    case Counter::Logging:
        return server->LoggingDirty;
    default:
        return server->GeneralDirty;
    }
}

DWORD& seenValue(ServerHandle* server, Counter which) {
    switch (which) {
    case Counter::Critical:
        return server->SeenCriticalConfigVersion;
    case Counter::Logging:
        return server->SeenLoggingConfigVersion;
    default:
        return server->SeenConfigVersion;
    }
}

DWORD readCounter(ServerHandle* server, Counter which) {
    switch (which) {
    case Counter::Critical:
        return ReadRegistryDword(server->ProductKey, kCriticalConfigVersion);
    case Counter::Logging:
        return readLoggingCounter(server);
    default:
        return ReadRegistryDword(server->ProductKey, kConfigVersion);
    }
}

// Publishes pending changes of one kind. A counter that cannot be written
// fails the call and keeps the flag, so the change is not silently lost.
BOOL indicate(ServerHandle* server, Counter which) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::atomic<bool>& dirty = dirtyFlag(server, which);
    // The flag is taken down before the counter is raised. A setProperty on another thread that
    // comes in between sets it again, and its change is published by the next call instead of
    // being wiped out here.
    if (dirty.exchange(false)) {
        DWORD now = 0;
        if (!bump(server, which, &now)) {
            dirty = true;
            return FALSE;
        }
        // Records the handle's own increment as seen, so newAvailable does not report this
        // publication back to the handle that made it.
        seenValue(server, which) = now;
    }
    return TRUE;
}

// Reports a change once: asking also marks it as seen, so a second call returns FALSE until the
// counter moves again. FALSE also covers an invalid handle, which sets ERROR_INVALID_PARAMETER.
BOOL newAvailable(ServerHandle* server, Counter which) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD stored = readCounter(server, which);
    DWORD& seen = seenValue(server, which);
    // Any move, back as well: an older configuration written back over a
    // newer one carries its older counter.
    if (stored != seen) {
        // With 3 seen and 1 stored, the handle answers TRUE and goes on from 1, so the next save,
        // which stores 2, is noticed as well.
        seen = stored;
        return TRUE;
    }
    return FALSE;
}

BOOL closeServer(ServerHandle* server) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    server->Magic = 0;
    // Publish what this handle changed; a counter that cannot be written is
    // reported, but the handle is freed either way.
    bool ok = true;
    DWORD error = ERROR_SUCCESS;
    for (Counter which : {Counter::General, Counter::Critical, Counter::Logging}) {
        DWORD now = 0;
        // The order of the terms matters: bump runs for each pending kind even after an earlier
        // one failed, while ok, tested last, keeps the first failure's error from being replaced.
        if (dirtyFlag(server, which) && !bump(server, which, &now) && ok) {
            ok = false;
            error = GetLastError();
        }
    }
    destroyHandle(server);
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

namespace helmhub {

bool incrementCounter(HKEY key, const char* name, DWORD* now) {
    DWORD value = IncrementRegistryCounter(key, name);
    // A counter value of 0 alone is not a failure; the last error has to be set too. *now is left
    // untouched when the call fails.
    if (value == 0 && GetLastError() != ERROR_SUCCESS)
        return false;
    *now = value;
    return true;
}

} // namespace helmhub

extern "C" {

BOOL InitMailServerManager(void) {
    return TRUE;
}

void TermMailServerManager(void) {}

// NULL, an empty name or any spelling of this machine's name opens the local server.
ServerHandle* OpenMailServer(const char* machine) {
    return guard<ServerHandle*>(nullptr, [&] { return openServer(machine); });
}

BOOL CloseMailServer(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return closeServer(server); });
}

DWORD GetUniqueMailServerHandleId(ServerHandle* server) {
    return validHandle(server) ? server->HandleId : 0;
}

BOOL GetMailServerProperty(ServerHandle* server, const char* section, const char* name,
                           void* buffer, DWORD* size, DWORD* type) {
    return guard<BOOL>(FALSE,
                       [&] { return getProperty(server, section, name, buffer, size, type); });
}

BOOL SetMailServerProperty(ServerHandle* server, const char* section, DWORD type, const char* name,
                           const void* data, DWORD dataSize) {
    return guard<BOOL>(FALSE,
                       [&] { return setProperty(server, section, type, name, data, dataSize); });
}

BOOL GetMailServerLoggingProperty(ServerHandle* server, const char* name, void* buffer, DWORD* size,
                                  DWORD* type) {
    return GetMailServerProperty(server, "Logging", name, buffer, size, type);
}

BOOL SetMailServerLoggingProperty(ServerHandle* server, DWORD type, const char* name,
                                  const void* data, DWORD dataSize) {
    return SetMailServerProperty(server, "Logging", type, name, data, dataSize);
}

BOOL NewMailServerPropertiesAvailable(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return newAvailable(server, Counter::General); });
}

BOOL IndicateNewMailServerProperties(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return indicate(server, Counter::General); });
}

BOOL NewMailServerCriticalPropertiesAvailable(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return newAvailable(server, Counter::Critical); });
}

BOOL IndicateNewMailServerCriticalProperties(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return indicate(server, Counter::Critical); });
}

BOOL NewMailServerLoggingPropertiesAvailable(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return newAvailable(server, Counter::Logging); });
}

BOOL IndicateNewMailServerLoggingProperties(ServerHandle* server) {
    return guard<BOOL>(FALSE, [&] { return indicate(server, Counter::Logging); });
}

// Knows two names, in any case: "MachineName" and "HostName". Others are refused with
// ERROR_INVALID_PARAMETER.
BOOL GetMailServerConstant(ServerHandle* server, const char* name, char* buffer, DWORD* size) {
    if (!validHandle(server) || name == nullptr || buffer == nullptr || size == nullptr ||
        name[0] == '\0' || *size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (strcasecmp(name, "MachineName") == 0) {
        // For the local machine the name is empty, so one byte is enough and the answer is "". A
        // name such as "MAIL1" needs 6 bytes.
        DWORD needed = static_cast<DWORD>(std::strlen(server->MachineName) + 1);
        if (needed > *size) {
            *size = needed;
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(buffer, server->MachineName, needed);
        return TRUE;
    }
    if (strcasecmp(name, "HostName") == 0 && !IsLocalMachine(server)) {
        // The other machine's name, asked of it.
        MvRemoteFacts facts;
        LONG rc = MvRemoteMachineFacts(server->ProductKey, &facts);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
        if (facts.HostName.size() + 1 > *size) {
            *size = static_cast<DWORD>(facts.HostName.size() + 1);
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(buffer, facts.HostName.c_str(), facts.HostName.size() + 1);
        return TRUE;
    }
    if (strcasecmp(name, "HostName") == 0)
        return GetTcpipDomainName(server->LocalMachineKey, buffer, size);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The key still belongs to the handle and goes away with it in destroyHandle, so callers must
// neither close it nor keep it beyond CloseMailServer. The same holds for the two key getters
// below.
HKEY GetLocalMachineKey(ServerHandle* server) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return server->LocalMachineKey;
}

BOOL GetLocalChangeToken(ServerHandle* server, MvRegChangeToken* token) {
    HKEY key = GetLocalMachineKey(server);
    return key != nullptr && MvRegQueryChangeToken(key, token) == ERROR_SUCCESS;
}

HKEY GetMainProductKey(ServerHandle* server) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return server->ProductKey;
}

HKEY GetServiceParametersKey(ServerHandle* server, const char* service) {
    if (!validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool serverSection = false;
    ServiceSlot* slot = findSlot(server, service, &serverSection);
    // NULL or "" gives no slot, so the server section is refused here although the property calls
    // accept it; its key comes from GetMainProductKey. "Logging" does work and returns slot 7's
    // key.
    if (slot == nullptr || !slot->Present) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return slot->ParametersKey;
}

BOOL IsLocalMachine(ServerHandle* server) {
    return server != nullptr && server->LocalMachineKey == HKEY_LOCAL_MACHINE;
}

BOOL IsWindows95MailServer(ServerHandle* server) {
    if (server != nullptr && !server->Windows95Known) {
        // Looked up on the first call and kept in the handle, so later calls do not read the
        // registry again.
        server->Windows95 = IsWindows95(server->LocalMachineKey);
        server->Windows95Known = TRUE;
    }
    return server != nullptr ? server->Windows95 : FALSE;
}

} // extern "C"
