// Subkey deletion, DWORD reads and the change counters of the configuration store.
#include "basekit_internal.h"

#include "platform/boundary.h"

namespace {

// Room for the longest key name the hive allows, so no name is cut.
constexpr DWORD kNameSize = MV_REG_MAX_KEY_NAME + 1;

DWORD readDword(HKEY key, const char* valueName) {
    BYTE data[4] = {};
    DWORD size = sizeof data;
    if (RegQueryValueEx(key, valueName, nullptr, nullptr, data, &size) != ERROR_SUCCESS)
        return 0;
    return DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
}

DWORD increment(HKEY key, const char* valueName) {
    DWORD value = 0;
    auto step = [&]() -> LONG {
        value = readDword(key, valueName) + 1;
        BYTE data[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
        return RegSetValueEx(key, valueName, 0, REG_DWORD, data, sizeof data);
    };
    // The read and the raise are one change: a local hive's transaction holds
    // other writers off between them (inside a caller's own it nests), and
    // another machine's is made there only if the value read still holds.
    // Two raises are two steps. A runtime value's change is one of the
    // runtime file, which another machine's handle does not offer.
    const bool runtime = !MvRegIsRemoteKey(key) && MvRegIsRuntimeValue(valueName);
    LONG rc = mv::retryChange([&]() -> LONG {
        mv::HiveTransaction transaction(key, runtime);
        LONG begun = transaction.begin();
        // A thread inside the runtime file's transaction may not take the
        // hive's: it raises as it did before, in two steps.
        if (begun == ERROR_INVALID_FUNCTION && !MvRegIsRemoteKey(key))
            return step();
        if (begun != ERROR_SUCCESS)
            return begun;
        LONG set = step();
        return set != ERROR_SUCCESS ? set : transaction.commit();
    });
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return value;
}

} // namespace

extern "C" {

LONG DeleteRegistrySubtree(HKEY key) {
    for (;;) {
        char name[kNameSize];
        DWORD length = sizeof name;
        LONG rc = RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            return rc;
        HKEY sub = nullptr;
        rc = RegOpenKeyEx(key, name, 0, KEY_ALL_ACCESS, &sub);
        if (rc != ERROR_SUCCESS)
            return rc;
        rc = DeleteRegistrySubtree(sub);
        RegCloseKey(sub);
        if (rc != ERROR_SUCCESS)
            return rc;
        // A subkey that will not go would be found at index 0 again for ever.
        rc = RegDeleteKey(key, name);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
}

BOOL DeleteEmptySubkeys(HKEY key) {
    for (;;) {
        char name[kNameSize];
        DWORD length = sizeof name;
        LONG rc = RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return TRUE;
        if (rc == ERROR_SUCCESS) {
            HKEY sub = nullptr;
            rc = RegOpenKeyEx(key, name, 0, KEY_ALL_ACCESS, &sub);
            if (rc == ERROR_SUCCESS) {
                DWORD subKeys = 0;
                rc = RegQueryInfoKey(sub, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
                RegCloseKey(sub);
                if (rc == ERROR_SUCCESS && subKeys > 0)
                    rc = ERROR_DIR_NOT_EMPTY;
                if (rc == ERROR_SUCCESS)
                    rc = RegDeleteKey(key, name); // a failure here ends the walk
            }
        }
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
    }
}

DWORD ReadRegistryDword(HKEY key, const char* valueName) {
    return readDword(key, valueName);
}

DWORD ReadRegistrySubkeyDword(HKEY key, const char* subKey, const char* valueName) {
    HKEY sub = nullptr;
    if (RegCreateKeyEx(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &sub,
                       nullptr) != ERROR_SUCCESS)
        return 0;
    DWORD value = readDword(sub, valueName);
    RegCloseKey(sub);
    return value;
}

DWORD IncrementRegistryCounter(HKEY key, const char* valueName) {
    return increment(key, valueName);
}

DWORD IncrementRegistrySubkeyCounter(HKEY key, const char* subKey, const char* valueName) {
    HKEY sub = nullptr;
    LONG rc = RegCreateKeyEx(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &sub, nullptr);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return 0;
    }
    DWORD value = increment(sub, valueName);
    DWORD err = GetLastError();
    RegCloseKey(sub);
    SetLastError(err);
    return value;
}

} // extern "C"
