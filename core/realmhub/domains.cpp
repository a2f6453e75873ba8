// Domains: name rules, enumeration, opening, creation, destruction, the default domain and
// suspension.
#include <cstdlib>
#include <string_view>
#include <cstring>

#include "basekit.h"
#include "core/realmhub/realmhub_internal.h"

namespace realmhub {

// Maps domain names to registry keys and serves the calls that list, open, create and destroy
// domains. A name is normalised first: the empty string stands for the default domain, which lives
// in the product key itself, while other domains are subkeys under kDomainsKey. openDomain tries
// the name's own key, then synonyms and masks, and hands out a DomainHandle that owns its key
// until closeDomain. The lookup helpers return registry codes and the exported functions turn them
// into the last error. Creation, destruction and a new default name each run inside mv::changeIn.
HKEY productKey(ServerHandle* server) {
    if (server == nullptr)
        return nullptr;
    DWORD saved = GetLastError();
    HKEY key = GetMainProductKey(server);
    SetLastError(saved);
    return key;
}

// Returns the code of the property read and puts the thread's last error back, so callers can
// probe for the default name without disturbing it. On failure name comes back empty, which is why
// callers must look at the code before they take an empty name for an answer.
LONG readDefaultDomainName(ServerHandle* server, std::string& name) {
    char buffer[MV_DOMAIN_NAME_SIZE] = {};
    DWORD size = sizeof buffer;
    DWORD saved = GetLastError();
    BOOL ok = GetMailServerProperty(server, nullptr, "DefaultDomainName", buffer, &size, nullptr);
    LONG rc = ok ? ERROR_SUCCESS : static_cast<LONG>(GetLastError());
    SetLastError(saved);
    // Ends the text inside the buffer even if the stored value fills it without a terminator.
    buffer[sizeof buffer - 1] = '\0';
    name = ok ? buffer : "";
    return rc;
}

// Answers the empty string for null, for an empty name and for the default domain's name in
// whatever case it is written. Another name comes back as it was given, not yet checked, so
// callers follow with isDomainNameOk. If the default name is "post.example", then "POST.Example"
// gives "" and "list.example" gives "list.example".
std::string normaliseDomainName(ServerHandle* server, const char* name) {
    if (name == nullptr || *name == '\0')
        return {};
    std::string defaultName;
    if (readDefaultDomainName(server, defaultName) == ERROR_SUCCESS && !defaultName.empty() &&
        equalsNoCase(defaultName, name))
        return {};
    return name;
}

// Synonyms need format version 3 or later, stored as a full DWORD: version 2, or a value of
// another size, answers ERROR_NOT_SUPPORTED. The last error is left as it was.
LONG checkSynonymFormat(ServerHandle* server) {
    DWORD version = 0;
    DWORD size = sizeof version;
    DWORD saved = GetLastError();
    BOOL ok =
        GetMailServerProperty(server, nullptr, "RegistryFormatVersion", &version, &size, nullptr);
    LONG rc = ok ? ERROR_SUCCESS : static_cast<LONG>(GetLastError());
    SetLastError(saved);
    // A store that cannot be read is reported as such, not as an old format:
    // callers must not take a failing store for "no synonyms here".
    if (!ok && rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS)
        return rc;
    return ok && size == sizeof version && version >= 3 ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

// The length limit leaves room for the terminator, which openDomain relies on when it copies the
// name into the handle's fixed array. The empty name of the default domain passes through this
// check too.
bool isDomainNameOk(const std::string& name) {
    return name.size() < MV_DOMAIN_NAME_SIZE && IsValidDomainName(name.c_str());
}

bool labelsWellFormed(const std::string& name) {
    // Each label of a host name: not empty, neither starting nor ending with "-".
    for (size_t at = 0;;) {
        // For "a..b" the first label is "a", then the search from 2 finds the second dot at 2 and
        // the label is empty, so the name is refused. A trailing dot fails the same way, with an
        // empty last label.
        size_t end = name.find('.', at);
        std::string_view label(name.data() + at,
                               (end == std::string::npos ? name.size() : end) - at);
        if (label.empty() || label.front() == '-' || label.back() == '-')
            return false;
        if (end == std::string::npos)
            return true;
        at = end + 1;
    }
}

// An empty stored name opens the product key, since the default domain has no subkey of its own.
// The name goes into the path unchecked, so callers must have put it through isDomainNameOk.
LONG openDomainKey(ServerHandle* server, const std::string& stored, REGSAM access, HKEY* key) {
    HKEY product = productKey(server);
    if (product == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (stored.empty())
        return RegOpenKeyEx(GetLocalMachineKey(server), MV_PRODUCT_KEY, 0, access, key);
    std::string path = std::string(kDomainsKey) + "\\" + stored;
    return RegOpenKeyEx(product, path.c_str(), 0, access, key);
}

namespace {

// The stored name of an open domain key: the case it was created in.
std::string storedCase(HKEY key, const std::string& asked) {
    char found[MV_REG_MAX_KEY_NAME + 1];
    DWORD length = sizeof found;
    if (MvRegQueryKeyName(key, found, &length) != ERROR_SUCCESS)
        return asked;
    return std::string(found, length);
}

// Lookup answers that only mean "this name is not a synonym or mask".
bool isNotFound(LONG rc) {
    // These codes let a search go on to the next step. They also cover an entry of the wrong type
    // or one too long for a name, which counts as no match. Codes outside this list are real
    // failures and must reach the caller.
    return rc == ERROR_NO_SUCH_DOMAIN || rc == ERROR_NOT_SUPPORTED || rc == ERROR_NO_MORE_ITEMS ||
           rc == ERROR_FILE_NOT_FOUND || rc == ERROR_INVALID_DATATYPE || rc == ERROR_MORE_DATA ||
           rc == ERROR_BUFFER_OVERFLOW;
}

// The stored name a name stands for through a synonym or mask.
LONG resolveSynonym(ServerHandle* server, const char* name, std::string& target) {
    // An exact synonym wins over a mask. A real failure in the first lookup ends the search at
    // once, because trying the masks then could pick a different domain from the one the unread
    // synonym names.
    LONG rc = convertSynonym(server, name, target);
    if (rc == ERROR_SUCCESS)
        return rc;
    if (!isNotFound(rc))
        return rc;
    rc = matchSynonymMask(server, name, target);
    if (rc == ERROR_SUCCESS)
        return rc;
    return isNotFound(rc) ? ERROR_NO_SUCH_DOMAIN : rc;
}

} // namespace

LONG openDomain(ServerHandle* server, const char* name, DomainHandle** result) {
    *result = nullptr;
    if (productKey(server) == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string stored = normaliseDomainName(server, name);
    if (!isDomainNameOk(stored))
        return ERROR_INVALID_DOMAINNAME;
    Key key;
    LONG rc = openDomainKey(server, stored, KEY_ALL_ACCESS, key.out());
    // Synonyms are consulted only when the name has no key of its own, so a real domain hides a
    // synonym of the same name. The default domain is left out: its key is the product key, and no
    // synonym can replace it.
    if (rc == ERROR_FILE_NOT_FOUND && !stored.empty()) {
        std::string target;
        rc = resolveSynonym(server, stored.c_str(), target);
        if (rc != ERROR_SUCCESS)
            return rc;
        // The data is the registry's; only a well-formed name reaches a key path.
        if (!isDomainNameOk(target))
            return ERROR_NO_SUCH_DOMAIN;
        stored = target;
        // The target is opened directly, with no further synonym lookup at this point. A synonym
        // whose domain is gone therefore answers ERROR_NO_SUCH_DOMAIN.
        rc = openDomainKey(server, stored, KEY_ALL_ACCESS, key.out());
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_NO_SUCH_DOMAIN;
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    // Registry keys are found without regard to case, so the handle takes the spelling of the key
    // and not that of the caller. For the default domain the key is the product key, whose name is
    // no domain name, and Name stays empty.
    if (!stored.empty())
        stored = storedCase(key.get(), stored);
    auto* domain = new (std::nothrow) DomainHandle{};
    if (domain == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The handle was zeroed when it was made, so copying at most one byte less than the array
    // leaves the text terminated.
    std::strncpy(domain->Name, stored.c_str(), sizeof domain->Name - 1);
    domain->Server = server;
    // Ownership of the key passes to the handle here, after the last step that can fail.
    // closeDomain closes it.
    domain->Key = key.release();
    domain->Magic = DOMAIN_HANDLE_MAGIC;
    *result = domain;
    return ERROR_SUCCESS;
}

bool isDomainHandle(const DomainHandle* domain) {
    return domain != nullptr && domain->Key != nullptr && domain->Magic == DOMAIN_HANDLE_MAGIC;
}

// Does not check the handle: internal callers pass one that openDomain has just made, and
// CloseDomain tests it with isDomainHandle first. The server handle is not closed, as the domain
// only refers to it.
void closeDomain(DomainHandle* domain) {
    RegCloseKey(domain->Key);
    domain->Key = nullptr;
    domain->Magic = kDeadMagic;
    delete domain;
}

} // namespace realmhub

using namespace realmhub;

// ---- Enumeration ------------------------------------------------------------

namespace {

// Takes over the key in both outcomes: the enumeration keeps it, or it is closed here when memory
// runs out. Callers must not close it after this call. Index starts at 0 and SynonymMode at FALSE
// because the record is zeroed.
DomainEnumeration* newEnumeration(ServerHandle* server, HKEY key) {
    auto* enumeration = new (std::nothrow) DomainEnumeration{};
    if (enumeration == nullptr) {
        RegCloseKey(key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    enumeration->Server = server;
    enumeration->Key = key;
    enumeration->Magic = DOMAIN_ENUMERATION_MAGIC;
    return enumeration;
}

// Each value name under the key is a synonym and its data the domain it stands for. With a Target
// set, entries are read until one matches; without one, the next entry is answered unread. The end
// of the key arrives as the error of RegEnumValue.
BOOL nextSynonym(DomainEnumeration* e, char* name, DWORD* length) {
    for (;;) {
        // Each round starts from the caller's full buffer size. *length is left alone while
        // entries are skipped, or a short synonym would shrink the room for the next one.
        DWORD nameLength = *length;
        DWORD type = 0;
        DWORD dataSize = 0;
        LONG rc =
            RegEnumValue(e->Key, e->Index, name, &nameLength, nullptr, &type, nullptr, &dataSize);
        if (rc != ERROR_SUCCESS) {
            *length = nameLength;
            return fail(rc);
        }
        bool wanted = true;
        if (e->Target != nullptr) {
            // One byte more than the data and filled with zeros, so data stored without a
            // terminator still ends properly for the comparison.
            std::string data(dataSize + 1, '\0');
            // The first call returned the length without the terminator, while the second expects
            // room for it: a name of 12 characters needs 13.
            DWORD again = nameLength + 1;
            DWORD size = dataSize;
            rc = RegEnumValue(e->Key, e->Index, name, &again, nullptr, &type,
                              reinterpret_cast<BYTE*>(data.data()), &size);
            if (rc != ERROR_SUCCESS) {
                *length = again;
                return fail(rc);
            }
            wanted = equalsNoCase(data.c_str(), e->Target);
        }
        // Moves on only after a successful read, so a caller told that the buffer is too short can
        // come back with a larger one and get the same entry.
        ++e->Index;
        if (wanted) {
            *length = nameLength;
            return TRUE;
        }
    }
}

} // namespace

extern "C" DomainEnumeration* StartDomainEnumeration(ServerHandle* server, BOOL includeDefault) {
    return guard<DomainEnumeration*>(nullptr, [&]() -> DomainEnumeration* {
        HKEY product = productKey(server);
        if (product == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        HKEY key = nullptr;
        // Creates the key when it is missing, so a store without domains gives an empty
        // enumeration and not an error.
        LONG rc = RegCreateKeyEx(product, kDomainsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return nullptr;
        }
        DomainEnumeration* e = newEnumeration(server, key);
        if (e != nullptr)
            e->IncludeDefault = includeDefault ? TRUE : FALSE;
        return e;
    });
}

extern "C" DomainEnumeration* StartDomainSynonymEnumeration(ServerHandle* server,
                                                            const char* target) {
    return guard<DomainEnumeration*>(nullptr, [&]() -> DomainEnumeration* {
        HKEY product = productKey(server);
        if (product == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::string filter;
        // A null target lists the synonyms of all domains. An empty one, or the default domain's
        // name, becomes an empty filter, which is still a filter: it matches the entries whose
        // stored target is empty.
        if (target != nullptr) {
            filter = normaliseDomainName(server, target);
            if (!isDomainNameOk(filter)) {
                SetLastError(ERROR_INVALID_DOMAINNAME);
                return nullptr;
            }
        }
        if (LONG rc = checkSynonymFormat(server); rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return nullptr;
        }
        HKEY key = nullptr;
        LONG rc = RegCreateKeyEx(product, kSynonymsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return nullptr;
        }
        char* copy = nullptr;
        if (target != nullptr) {
            // Copied before the enumeration is made, so the two failures clean up differently:
            // here the key is still ours to close, while a failed newEnumeration has closed it and
            // leaves just the copy to free.
            copy = strdup(filter.c_str());
            if (copy == nullptr) {
                RegCloseKey(key);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
        }
        DomainEnumeration* e = newEnumeration(server, key);
        if (e == nullptr) {
            std::free(copy);
            return nullptr;
        }
        e->SynonymMode = TRUE;
        e->Target = copy;
        return e;
    });
}

extern "C" BOOL FindNextDomain(DomainEnumeration* e, char* name, DWORD* length) {
    return guard(FALSE, [&]() -> BOOL {
        if (e == nullptr || name == nullptr || length == nullptr || e->Key == nullptr ||
            e->Magic != DOMAIN_ENUMERATION_MAGIC)
            return fail(ERROR_INVALID_PARAMETER);
        if (e->SynonymMode)
            return nextSynonym(e, name, length);
        // The default domain has no subkey, so its name is answered from the server property ahead
        // of the subkeys. The flag is cleared only once the name has been copied, which lets a
        // call that failed with ERROR_MORE_DATA be repeated.
        if (e->IncludeDefault) {
            std::string defaultName;
            if (LONG rc = readDefaultDomainName(e->Server, defaultName); rc != ERROR_SUCCESS)
                return fail(rc);
            // The terminator counts: "post.example" has 12 characters and needs 13 bytes.
            DWORD needed = static_cast<DWORD>(defaultName.size() + 1);
            if (needed > *length) {
                *length = needed;
                return fail(ERROR_MORE_DATA);
            }
            std::memcpy(name, defaultName.c_str(), needed);
            *length = needed;
            e->IncludeDefault = FALSE;
            return TRUE;
        }
        LONG rc = RegEnumKeyEx(e->Key, e->Index, name, length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        ++e->Index;
        return TRUE;
    });
}

extern "C" BOOL CloseDomainEnumeration(DomainEnumeration* e) {
    if (e == nullptr || e->Magic != DOMAIN_ENUMERATION_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    if (e->Key != nullptr)
        RegCloseKey(e->Key);
    // Target comes from strdup, hence free and not delete; it is null for a plain domain
    // enumeration or an unfiltered one, and free accepts that.
    std::free(e->Target);
    e->Magic = kDeadMagic;
    delete e;
    return TRUE;
}

// ---- Opening, creation and destruction --------------------------------------

extern "C" DomainHandle* OpenDomain(ServerHandle* server, const char* name) {
    return guard<DomainHandle*>(nullptr, [&]() -> DomainHandle* {
        DomainHandle* domain = nullptr;
        if (LONG rc = openDomain(server, name, &domain); rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return nullptr;
        }
        return domain;
    });
}

extern "C" BOOL CloseDomain(DomainHandle* domain) {
    if (!isDomainHandle(domain))
        return fail(ERROR_INVALID_PARAMETER);
    closeDomain(domain);
    return TRUE;
}

extern "C" ServerHandle* GetDomainMailServerHandle(DomainHandle* domain) {
    if (!isDomainHandle(domain)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The server handle still belongs to whoever opened it; closing the domain does not close it.
    return domain->Server;
}

extern "C" BOOL CreateDomain(ServerHandle* server, const char* name) {
    return guard(FALSE, [&]() -> BOOL {
        HKEY product = productKey(server);
        if (product == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        std::string stored = normaliseDomainName(server, name);
        // Empty means that no name was given or that it is the default domain's, which exists
        // without a key and cannot be created.
        if (stored.empty())
            return fail(ERROR_INVALID_PARAMETER);
        if (!isDomainNameOk(stored) || !labelsWellFormed(stored))
            return fail(ERROR_INVALID_DOMAINNAME);
        // The name becomes a folder name: one safe path component or nothing.
        if (!MvIsSafeComponent(stored.c_str()))
            return fail(ERROR_INVALID_PARAMETER);
        DomainHandle* existing = nullptr;
        // This lookup follows synonyms and masks, so a name that already leads to an existing
        // domain through one of them is refused as well. Only ERROR_NO_SUCH_DOMAIN lets the
        // creation go on; a store that cannot be read stops it.
        LONG rc = openDomain(server, stored.c_str(), &existing);
        if (rc == ERROR_SUCCESS) {
            closeDomain(existing);
            return fail(ERROR_ALREADY_EXISTS);
        }
        if (rc != ERROR_NO_SUCH_DOMAIN)
            return fail(rc);

        // Key, first value and counter land together or not at all, on a
        // counter and a missing name that still hold.
        rc = mv::changeIn(product, [&](Transaction&) -> LONG {
            std::string path = std::string(kDomainsKey) + "\\" + stored;
            Key key;
            DWORD disposition = 0;
            LONG step = RegCreateKeyEx(product, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
            if (step != ERROR_SUCCESS)
                return step;
            // The key is created or opened by the same call, so the disposition tells whether
            // someone else made the domain after the lookup above. That domain must not have its
            // value overwritten.
            if (disposition != REG_CREATED_NEW_KEY)
                return ERROR_ALREADY_EXISTS;
            DWORD one = 1;
            step = RegSetValueEx(key.get(), "UseSvrRemoteSecurity", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&one), sizeof one);
            if (step != ERROR_SUCCESS)
                return step;
            key.reset();
            return bumpDomainsCounter(server);
        });
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        return TRUE;
    });
}

extern "C" BOOL DestroyDomain(ServerHandle* server, const char* name) {
    return guard(FALSE, [&]() -> BOOL {
        HKEY product = productKey(server);
        if (product == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        std::string stored = normaliseDomainName(server, name);
        // The default domain normalises to an empty name and stops here. Further down, an empty
        // name would open the product key itself and have its subkeys deleted.
        if (stored.empty())
            return fail(ERROR_INVALID_PARAMETER);
        if (!isDomainNameOk(stored))
            return fail(ERROR_INVALID_DOMAINNAME);
        Key key;
        // The key is opened by its own name, without synonyms: destroying a synonym's name answers
        // ERROR_NO_SUCH_DOMAIN and leaves the domain behind it alone.
        LONG rc = openDomainKey(server, stored, KEY_READ, key.out());
        if (rc == ERROR_FILE_NOT_FOUND)
            return fail(ERROR_NO_SUCH_DOMAIN);
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        if (rc = openDomainKey(server, stored, KEY_ALL_ACCESS, key.out()); rc != ERROR_SUCCESS)
            return fail(rc);
        // Empty subkeys go; a mailbox or list left stops the destruction.
        if (!DeleteEmptySubkeys(key.get()))
            return fail(static_cast<LONG>(GetLastError()));
        key.reset();

        rc = mv::changeIn(product, [&](Transaction&) -> LONG {
            std::string path = std::string(kDomainsKey) + "\\" + stored;
            // RegDeleteKey refuses a key that still has subkeys with ERROR_ACCESS_DENIED, which is
            // reported as a domain that is not empty.
            if (LONG step = RegDeleteKey(product, path.c_str()); step != ERROR_SUCCESS)
                return step == ERROR_ACCESS_DENIED ? ERROR_DIR_NOT_EMPTY : step;
            if (checkSynonymFormat(server) == ERROR_SUCCESS) {
                // Removed in the same change as the key, so that no synonym is left pointing at
                // the destroyed domain if the change succeeds.
                if (LONG step = removeSynonymsOf(server, stored); step != ERROR_SUCCESS)
                    return step;
            }
            return bumpDomainsCounter(server);
        });
        if (rc != ERROR_SUCCESS)
            return fail(rc);
        return TRUE;
    });
}

// ---- The default domain and suspension --------------------------------------

extern "C" BOOL GetDefaultDomainName(ServerHandle* server, char* buffer, DWORD bufferSize) {
    return guard(FALSE, [&]() -> BOOL {
        if (productKey(server) == nullptr || buffer == nullptr || bufferSize == 0)
            return fail(ERROR_INVALID_PARAMETER);
        DWORD size = bufferSize;
        return GetMailServerProperty(server, nullptr, "DefaultDomainName", buffer, &size, nullptr);
    });
}

extern "C" BOOL SetDefaultDomainName(ServerHandle* server, const char* name) {
    return guard(FALSE, [&]() -> BOOL {
        if (productKey(server) == nullptr || name == nullptr || *name == '\0')
            return fail(ERROR_INVALID_PARAMETER);
        if (!isDomainNameOk(name))
            return fail(ERROR_INVALID_DOMAINNAME);
        // The checks and the write are one change: a domain or synonym made
        // meanwhile by that name (on another machine's hive) stops it.
        LONG rc = mv::changeIn(productKey(server), [&](Transaction& transaction) -> LONG {
            Key key;
            // The name is looked up as given, without normalising. Normalising would turn the
            // present default name into an empty one and open the product key, and setting the
            // same name again would look like a clash.
            LONG step = openDomainKey(server, name, KEY_READ, key.out());
            if (step == ERROR_SUCCESS)
                return transaction.refuse(ERROR_DOMAIN_EXISTS);
            if (step != ERROR_FILE_NOT_FOUND)
                return step;
            std::string target;
            // The three lookups share one rule: a hit refuses the name, a plain miss goes on to
            // the next, and a real failure ends the change with its own code. The default name is
            // written only after all three have missed.
            step = convertSynonym(server, name, target);
            if (step == ERROR_SUCCESS)
                return transaction.refuse(ERROR_DOMAIN_EXISTS);
            if (!isNotFound(step))
                return step;
            step = matchSynonymMask(server, name, target);
            if (step == ERROR_SUCCESS)
                return transaction.refuse(ERROR_DOMAIN_EXISTS);
            if (!isNotFound(step))
                return step;
            if (!SetMailServerProperty(server, nullptr, REG_SZ, "DefaultDomainName", name,
                                       static_cast<DWORD>(std::strlen(name) + 1)))
                return static_cast<LONG>(GetLastError());
            return ERROR_SUCCESS;
        });
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

extern "C" BOOL IsDomainSuspended(ServerHandle* server, const char* domainName, BOOL clientAccess) {
    // The fallback is TRUE, so an exception inside also counts as suspended.
    return guard(TRUE, [&]() -> BOOL {
        DomainHandle* domain = nullptr;
        LONG rc = openDomain(server, domainName, &domain);
        // Only a domain that does not exist is "not suspended"; any other
        // failure refuses, so that a failing store never grants access.
        if (rc == ERROR_NO_SUCH_DOMAIN || rc == ERROR_INVALID_DOMAINNAME)
            return fail(rc);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return TRUE;
        }
        DWORD value = 0;
        DWORD size = sizeof value;
        // The two kinds of suspension are separate values: a domain can turn clients away and
        // still take incoming mail, or the reverse.
        rc = RegQueryValueEx(domain->Key, clientAccess ? "NoClientAccess" : "RejectAllIncomingMail",
                             nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        // Closed as soon as the value is read, ahead of the returns below, so none of them has to
        // release the handle.
        closeDomain(domain);
        // A value longer than a DWORD is not a number; it reads as 0.
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA)
            return fail(ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return TRUE;
        }
        SetLastError(ERROR_SUCCESS);
        return value != 0 ? TRUE : FALSE;
    });
}
