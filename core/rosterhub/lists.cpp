// Mailing lists of a domain: open and close, creation, destruction, enumeration and counting.
#include <cstring>

#include "rosterhub_internal.h"

namespace rosterhub {
namespace {

// Copies at most size - 1 bytes and then adds the NUL, so text that is too long is cut, not
// refused. With size 4, "abc" is copied whole (3 < 4) and "abcd" becomes "abc". The size must be
// at least 1, as size - 1 wraps for 0.
void copyBounded(char* target, size_t size, std::string_view text) {
    size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// A DWORD value; *status tells missing (ERROR_FILE_NOT_FOUND) from unreadable.
DWORD readDword(HKEY key, const char* name, LONG* status) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // A value of another type or width counts as unreadable, so its bytes are not taken for a
    // number.
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value))
        rc = ERROR_INVALID_DATA;
    *status = rc;
    // 0 is also a value that can be stored, so a caller has to look at *status before it trusts
    // the result.
    return rc == ERROR_SUCCESS ? value : 0;
}

// Opens the list's key below LGroups, else below Lists; answers the registry's code.
LONG openListKey(HKEY product, const std::string& regKeyName, const char* name, HKEY* key,
                 BOOL* inLGroups) {
    // LGroups is tried first, so a name present below both parents resolves to the one in LGroups.
    std::string path = listParentPath(regKeyName, "LGroups") + "\\" + name;
    LONG rc = RegOpenKeyEx(product, path.c_str(), 0, KEY_ALL_ACCESS, key);
    if (rc == ERROR_SUCCESS) {
        *inLGroups = TRUE;
        return rc;
    }
    // Only "not found" leads on to Lists. Any other failure, such as a denied access, is handed
    // back, because creation takes "not found" from here as proof that the name is free.
    if (rc != ERROR_FILE_NOT_FOUND)
        return rc;
    *inLGroups = FALSE;
    path = listParentPath(regKeyName, "Lists") + "\\" + name;
    return RegOpenKeyEx(product, path.c_str(), 0, KEY_ALL_ACCESS, key);
}

// Releases the key and the memory, but not the plug-in's own list, which CloseMailingList closes
// first. openList also calls it for a half-built handle, hence the test for a null Key.
void freeHandle(MailingListHandle* list) {
    if (list->Key != nullptr)
        RegCloseKey(list->Key);
    list->Magic = kDeadMagic;
    delete list;
}

// Builds the handle step by step and frees it again on each later failure. The plug-in's list is
// not opened here: List is filled by the first member call that needs it. With checkSafe false,
// only the rules of validListName apply, which lets destruction reach names that creation would
// refuse.
MailingListHandle* openList(const char* name, DomainHandle* domain, bool checkSafe) {
    if (!validListName(name) || (checkSafe && !safeListName(name)))
        return failNull<MailingListHandle>(ERROR_INVALID_PARAMETER);
    ServerHandle* server = GetDomainMailServerHandle(domain);
    if (server == nullptr)
        return failNull<MailingListHandle>(ERROR_INVALID_PARAMETER);
    std::string stored, regKeyName;
    if (!domainText(domain, "DomainName", stored) || !domainText(domain, "RegKeyName", regKeyName))
        return nullptr;
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return nullptr;
    auto* list = new MailingListHandle{};
    list->Server = server;
    copyBounded(list->Name, sizeof list->Name, name);
    copyBounded(list->Domain, sizeof list->Domain, stored);
    LONG rc = openListKey(product, regKeyName, name, &list->Key, &list->InLGroups);
    if (rc != ERROR_SUCCESS) {
        // A failed open leaves nothing to close, and freeHandle would close whatever non-null
        // value stood here.
        list->Key = nullptr;
        freeHandle(list);
        return failNull<MailingListHandle>(static_cast<DWORD>(rc));
    }
    list->ConfigVersion = ReadRegistryDword(list->Key, "ConfigVersion");
    LONG status = ERROR_SUCCESS;
    DWORD number = readDword(list->Key, "ListMembership", &status);
    // A missing or malformed number falls back to the parent's own: 1 below LGroups, 0 below
    // Lists. This has to agree with the choice of parent in CreateMailingListByDomainHandle.
    if (status != ERROR_SUCCESS)
        number = list->InLGroups ? 1 : 0;
    list->Plugin = findPlugin(number);
    // A list whose plug-in is not loaded gives the same error code as a list that does not exist.
    if (list->Plugin == nullptr) {
        freeHandle(list);
        return failNull<MailingListHandle>(ERROR_FILE_NOT_FOUND);
    }
    // Set last, so a handle that failed half-way never carries the valid mark.
    list->Magic = MAILING_LIST_HANDLE_MAGIC;
    return list;
}

// Counts the domain's lists by a whole enumeration; -1 when it cannot start.
int countLists(DomainHandle* domain) {
    MailingListEnumeration* enumeration = StartMailingListEnumerationByDomainHandle(domain);
    if (enumeration == nullptr)
        return -1;
    int count = 0;
    // Room for the longest name that safeListName accepts, plus its NUL.
    char name[MAILING_LIST_NAME_MAX + 1];
    for (;;) {
        // Set again in each round, because FindNextMailingList writes the name's length back.
        // Without this, a name of 2 characters would leave a capacity of only 2 for the next one.
        DWORD length = sizeof name;
        LONG number = 0;
        if (!FindNextMailingList(enumeration, name, &length, &number))
            break;
        ++count;
    }
    // Closing may change the last error, so the code that ended the enumeration is kept across it.
    DWORD saved = GetLastError();
    CloseMailingListEnumeration(enumeration);
    SetLastError(saved);
    return count;
}

// Opens or creates a parent key ("Lists" or "LGroups") of the enumeration's domain.
LONG openParent(MailingListEnumeration* e, const char* parent, HKEY* key) {
    HKEY product = GetMainProductKey(e->Server);
    // A last error of 0 would read as ERROR_SUCCESS to the caller, although no key was opened, so
    // it is replaced by a real failure code.
    if (product == nullptr)
        return static_cast<LONG>(GetLastError() != 0 ? GetLastError() : ERROR_INVALID_PARAMETER);
    // Creating instead of opening makes a domain that never had a list enumerate as empty, not
    // fail.
    std::string path = listParentPath(e->RegKeyName, parent);
    return RegCreateKeyEx(product, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key,
                          nullptr);
}

// The plug-in number reported for an enumerated list.
LONG enumeratedNumber(HKEY parent, const char* name, DWORD missing) {
    Key key;
    // A list whose key cannot be opened is still reported by name, with -1 as its number.
    if (RegOpenKeyEx(parent, name, 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return -1;
    LONG status = ERROR_SUCCESS;
    DWORD number = readDword(key.get(), "ListMembership", &status);
    // Only an absent value takes the parent's default, which FindNextMailingList passes as 0 for
    // Lists and 1 for LGroups. A malformed value gives -1 here, whereas openList uses the default
    // for both.
    if (status == ERROR_FILE_NOT_FOUND)
        return static_cast<LONG>(missing);
    return status == ERROR_SUCCESS ? static_cast<LONG>(number) : -1;
}

} // namespace
} // namespace rosterhub

using namespace rosterhub;

// Opens with the full name check, so a name with a '/' or a leading dot is refused here, though
// DestroyMailingListByDomainHandle still accepts it.
extern "C" MailingListHandle* OpenMailingListByDomainHandle(const char* name,
                                                            DomainHandle* domain) {
    return guard<MailingListHandle*>(nullptr, [&] { return openList(name, domain, true); });
}

extern "C" MailingListHandle* OpenMailingList(ServerHandle* server, const char* name,
                                              const char* domain) {
    DomainRef ref(OpenDomain(server, domain));
    if (ref.get() == nullptr)
        return nullptr;
    // The list handle keeps the server pointer and copies of the names, not the domain handle, so
    // it does not need ref after the return.
    return OpenMailingListByDomainHandle(name, ref.get());
}

// The handle is freed even when the plug-in fails to close its list. FALSE then reports that
// failure, and the caller must neither use the handle again nor retry.
extern "C" BOOL CloseMailingList(MailingListHandle* list) {
    if (!validList(list))
        return fail(ERROR_INVALID_PARAMETER);
    // The counter lies below the list's key, so it has to be raised before freeHandle closes that
    // key.
    if (list->Changed)
        IncrementRegistryCounter(list->Key, "ConfigVersion");
    BOOL result = TRUE;
    DWORD error = ERROR_SUCCESS;
    if (list->List != nullptr) {
        result = list->Plugin->CloseList(list->List);
        // Read at once, since closing the key in freeHandle could replace the plug-in's error.
        error = GetLastError();
        list->List = nullptr;
    }
    freeHandle(list);
    if (!result)
        SetLastError(error);
    return result;
}

// Everything that needs no registry change is checked first: name, domain, and whether the plug-in
// can create at all. The limit and the uniqueness of the name are tested inside the change itself.
extern "C" BOOL CreateMailingListByDomainHandle(const char* name, DWORD pluginNumber,
                                                DomainHandle* domain) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!safeListName(name))
            return fail(ERROR_INVALID_PARAMETER);
        ServerHandle* server = GetDomainMailServerHandle(domain);
        if (server == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        std::string stored, regKeyName;
        if (!domainText(domain, "DomainName", stored) ||
            !domainText(domain, "RegKeyName", regKeyName))
            return FALSE;
        PluginEntry* plugin = findPlugin(pluginNumber);
        if (plugin == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        // The create entry is optional in bindEntries, so a loaded plug-in may lack it.
        if (plugin->CreateList == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        HKEY product = GetMainProductKey(server);
        if (product == nullptr)
            return FALSE;

        // The limit, the count and the missing name are read in the change
        // that makes the list: concurrent creators pass the limit one at a
        // time here, and on another machine the change is made only if all
        // of it still holds there (else it runs again).
        // Every answer but success is a refusal (a caller's own enclosing
        // transaction is never rolled back from here).
        LONG code = mv::changeIn(product, [&](mv::HiveTransaction& transaction) -> LONG {
            DWORD limit = 0;
            DWORD size = sizeof limit;
            // A limit that cannot be read is treated like 0, which means no limit.
            if (!GetDomainProperty(domain, "MaxNbRosters", &limit, &size, nullptr))
                limit = 0;
            if (limit != 0) {
                int count = countLists(domain);
                if (count < 0)
                    count = 0;
                // The new list is counted in: with a limit of 5, 4 existing lists give 5 > 5 and
                // pass, while 5 existing lists give 6 > 5 and are refused.
                if (static_cast<DWORD>(count) + 1 > limit)
                    return transaction.refuse(static_cast<LONG>(MailingListLimitReached));
            }
            Key existing;
            BOOL inLGroups = FALSE;
            // Both parents are searched, whatever the plug-in number, so the same name cannot be
            // created once below Lists and once below LGroups.
            LONG rc = openListKey(product, regKeyName, name, existing.out(), &inLGroups);
            if (rc == ERROR_SUCCESS)
                return transaction.refuse(ERROR_ALREADY_EXISTS);
            if (rc != ERROR_FILE_NOT_FOUND)
                return transaction.refuse(rc);

            // Only plug-in 1 stores its lists below LGroups. openList and the enumeration assume
            // the same when the number is missing.
            const char* parentName = pluginNumber == 1 ? "LGroups" : "Lists";
            Key parent;
            rc = RegCreateKeyEx(product, listParentPath(regKeyName, parentName).c_str(), 0, nullptr,
                                0, KEY_ALL_ACCESS, nullptr, parent.out(), nullptr);
            if (rc != ERROR_SUCCESS)
                return transaction.refuse(rc);
            Key key;
            DWORD disposition = 0;
            rc = RegCreateKeyEx(parent.get(), name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                key.out(), &disposition);
            if (rc != ERROR_SUCCESS)
                return transaction.refuse(rc);
            // A key that was opened and not created belongs to another list. Leaving here keeps
            // its values from being overwritten and keeps the clean-up below from deleting it.
            if (disposition == REG_OPENED_EXISTING_KEY)
                return transaction.refuse(ERROR_ALREADY_EXISTS);

            rc = RegSetValueEx(key.get(), "ListMembership", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&pluginNumber), sizeof pluginNumber);
            // The plug-ins' create writes only below the list's key, so a
            // change run again repeats nothing outside the hive.
            if (rc == ERROR_SUCCESS) {
                // Cleared so that an old error is not taken for the plug-in's. If the plug-in
                // fails without setting one, ERROR_CANNOT_MAKE stands in, as a code of 0 would
                // report the failed creation as a success.
                SetLastError(ERROR_SUCCESS);
                if (!plugin->CreateList(server, name, key.get(), stored.c_str())) {
                    rc = static_cast<LONG>(GetLastError());
                    if (rc == ERROR_SUCCESS)
                        rc = ERROR_CANNOT_MAKE;
                }
            }
            if (rc == ERROR_SUCCESS)
                return ERROR_SUCCESS;
            // The key's own handle is closed before its tree is deleted, so that the half-made
            // list does not linger and block its name.
            key.reset();
            RegDeleteTree(parent.get(), name);
            return transaction.refuse(rc);
        });
        return code == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(code));
    });
}

extern "C" BOOL CreateMailingList(ServerHandle* server, const char* name, DWORD pluginNumber,
                                  const char* domain) {
    DomainRef ref(OpenDomain(server, domain));
    if (ref.get() == nullptr)
        return FALSE;
    return CreateMailingListByDomainHandle(name, pluginNumber, ref.get());
}

extern "C" BOOL DestroyMailingListByDomainHandle(const char* name, DomainHandle* domain) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // A backslash would make the name a path to some deeper key. Empty names and those
        // starting with '~' are refused later, by validListName within openList.
        if (name == nullptr || std::strchr(name, '\\') != nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        ServerHandle* server = GetDomainMailServerHandle(domain);
        if (server == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        HKEY product = GetMainProductKey(server);
        if (product == nullptr)
            return FALSE;
        // No folder is touched here, so a list named before names were
        // checked can still go.
        MailingListHandle* list = openList(name, domain, false);
        // Opening proves that the list exists, finds its plug-in and tells which parent holds it.
        // A list whose plug-in is not loaded therefore cannot be destroyed here.
        if (list == nullptr)
            return FALSE;
        std::string stored, regKeyName;
        if (!domainText(domain, "DomainName", stored) ||
            !domainText(domain, "RegKeyName", regKeyName)) {
            // Closing the list may change the last error, so the one from domainText is saved
            // first.
            DWORD error = GetLastError();
            CloseMailingList(list);
            return fail(error);
        }
        // The manager keeps its plug-ins loaded until it ends.
        auto destroy = list->Plugin->DestroyList;
        const std::string parentPath =
            listParentPath(regKeyName, list->InLGroups ? "LGroups" : "Lists");
        // The destroy entry and the parent's path were taken from the handle above, because it is
        // gone after this line. Its key is also closed before the tree is deleted.
        CloseMailingList(list);
        // The plug-in's settings and the list's key go in one change: a list
        // is never left with its values and without its Members, whatever
        // cuts it (on another machine's hive the group is sent whole).
        LONG rc = mv::changeIn(product, [&](mv::HiveTransaction&) -> LONG {
            Key parent;
            LONG step = RegOpenKeyEx(product, parentPath.c_str(), 0, KEY_ALL_ACCESS, parent.out());
            if (step != ERROR_SUCCESS)
                return step;
            if (destroy != nullptr) {
                // Declared in this inner block so that its life ends before RegDeleteTree removes
                // the same key. The plug-in has to run first, since it is handed the open key.
                Key key;
                step = RegOpenKeyEx(parent.get(), name, 0, KEY_ALL_ACCESS, key.out());
                if (step != ERROR_SUCCESS)
                    return step;
                destroy(server, name, key.get(), stored.c_str());
            }
            return RegDeleteTree(parent.get(), name);
        });
        return rc == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(rc));
    });
}

extern "C" BOOL DestroyMailingList(ServerHandle* server, const char* name, const char* domain) {
    DomainRef ref(OpenDomain(server, domain));
    if (ref.get() == nullptr)
        return FALSE;
    return DestroyMailingListByDomainHandle(name, ref.get());
}

// Opens no registry key yet. The two parents are opened by FindNextMailingList when it reaches
// them, so a failure to open one shows there and not here.
extern "C" MailingListEnumeration* StartMailingListEnumerationByDomainHandle(DomainHandle* domain) {
    return guard<MailingListEnumeration*>(nullptr, [&]() -> MailingListEnumeration* {
        ServerHandle* server = GetDomainMailServerHandle(domain);
        if (server == nullptr)
            return failNull<MailingListEnumeration>(ERROR_INVALID_PARAMETER);
        std::string stored, regKeyName;
        if (!domainText(domain, "DomainName", stored) ||
            !domainText(domain, "RegKeyName", regKeyName))
            return nullptr;
        // copyBounded would cut a longer key name silently, and the enumeration would then walk
        // some other key.
        if (regKeyName.size() >= MV_PATH_SIZE)
            return failNull<MailingListEnumeration>(ERROR_FILENAME_EXCED_RANGE);
        auto* e = new MailingListEnumeration{};
        e->Server = server;
        copyBounded(e->Domain, sizeof e->Domain, stored);
        copyBounded(e->RegKeyName, sizeof e->RegKeyName, regKeyName);
        e->Magic = MAILING_LIST_ENUMERATION_MAGIC;
        return e;
    });
}

extern "C" MailingListEnumeration* StartMailingListEnumeration(ServerHandle* server,
                                                               const char* domain) {
    DomainRef ref(OpenDomain(server, domain));
    if (ref.get() == nullptr)
        return nullptr;
    return StartMailingListEnumerationByDomainHandle(ref.get());
}

// Walks two parents as one sequence. Stage 0 opens Lists, 1 reads it, 2 opens and reads LGroups,
// and 3 answers ERROR_NO_MORE_ITEMS to each further call. On entry *length is the buffer's size
// with the NUL; on success it is the name's length without it.
extern "C" BOOL FindNextMailingList(MailingListEnumeration* e, char* name, DWORD* length,
                                    LONG* pluginNumber) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (e == nullptr || e->Magic != MAILING_LIST_ENUMERATION_MAGIC || name == nullptr ||
            length == nullptr || pluginNumber == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        for (;;) {
            HKEY* current = nullptr;
            DWORD missing = 0;
            if (e->Stage == 0) {
                LONG rc = openParent(e, "Lists", &e->ListsKey);
                if (rc != ERROR_SUCCESS)
                    return fail(static_cast<DWORD>(rc));
                e->Index = 0;
                e->Stage = 1;
            }
            if (e->Stage == 1) {
                current = &e->ListsKey;
                missing = 0;
            } else if (e->Stage == 2) {
                // Opened on the first pass through stage 2. If that fails, the stage stays 2 and
                // the key stays unset, so the next call tries again.
                if (e->LGroupsKey == nullptr) {
                    LONG rc = openParent(e, "LGroups", &e->LGroupsKey);
                    if (rc != ERROR_SUCCESS)
                        return fail(static_cast<DWORD>(rc));
                    e->Index = 0;
                }
                current = &e->LGroupsKey;
                missing = 1;
            } else {
                return fail(ERROR_NO_MORE_ITEMS);
            }
            // Worked on as a copy, so *length changes only on success or when the buffer is too
            // small.
            DWORD capacity = *length;
            LONG rc = RegEnumKeyEx(*current, e->Index, name, &capacity, nullptr, nullptr, nullptr,
                                   nullptr);
            if (rc == ERROR_SUCCESS) {
                *length = capacity;
                // Moves on only after a name was delivered, so a caller refused with
                // ERROR_MORE_DATA gets the same name again with a larger buffer.
                ++e->Index;
                *pluginNumber = enumeratedNumber(*current, name, missing);
                return TRUE;
            }
            if (rc == ERROR_MORE_DATA)
                *length = capacity; // the size the name needs, NUL included
            if (rc != ERROR_NO_MORE_ITEMS)
                return fail(static_cast<DWORD>(rc));
            // This parent is exhausted. Its pointer is cleared so that CloseMailingListEnumeration
            // does not close it twice, and the loop goes on with the next stage, so an empty
            // parent is passed over within one call.
            RegCloseKey(*current);
            *current = nullptr;
            ++e->Stage;
        }
    });
}

// May be called at any stage: a parent not yet reached or already finished has a null key and is
// skipped.
extern "C" BOOL CloseMailingListEnumeration(MailingListEnumeration* e) {
    if (e == nullptr || e->Magic != MAILING_LIST_ENUMERATION_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    if (e->ListsKey != nullptr)
        RegCloseKey(e->ListsKey);
    if (e->LGroupsKey != nullptr)
        RegCloseKey(e->LGroupsKey);
    e->Magic = kDeadMagic;
    delete e;
    return TRUE;
}

// 0 stands both for a domain without lists and for one that could not be opened or enumerated.
extern "C" int CountMailingListsInDomain(ServerHandle* server, const char* domain) {
    return guard<int>(0, [&]() -> int {
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return 0;
        int count = countLists(ref.get());
        return count < 0 ? 0 : count;
    });
}
