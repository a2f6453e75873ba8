// Mailboxes: open and close, creation by an administrator and on first use, destruction,
// enumeration, counting and creation handles.
#include <cstring>
#include <ctime>

#include "cofferhub_internal.h"
#include "platform/remote_machine.h"

namespace cofferhub {
namespace {

// The product key and the stored name of a domain handle's server.
struct DomainInfo {
    // Server and Product are borrowed through the domain handle; nothing closes them by way of
    // this struct.
    ServerHandle* Server = nullptr;
    HKEY Product = nullptr;
    // Empty for the domain without a name, which isDefaultPostmaster relies on. The stores are
    // handed this name, not the one the caller typed.
    std::string Stored;
    // Relative to Product; a mailbox's key is this path, a backslash and the mailbox's name.
    std::string MailUsers;
};

// Fills info step by step, so a false result can leave it half filled and it must not be used
// then.
bool domainInfo(DomainHandle* domain, DomainInfo& info) {
    info.Server = GetDomainMailServerHandle(domain);
    if (info.Server == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    info.Product = GetMainProductKey(info.Server);
    if (info.Product == nullptr)
        return false;
    return domainStoredName(domain, info.Stored) && mailUsersPath(domain, info.MailUsers);
}

// Returns 0 for a stored 0, a missing value and an unreadable one alike; only status tells them
// apart. A value of another type or a shorter size is turned into ERROR_INVALID_DATA, so a caller
// that passes no status takes it as 0.
DWORD readDword(HKEY key, const char* name, LONG* status) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value))
        rc = ERROR_INVALID_DATA;
    if (status != nullptr)
        *status = rc;
    return rc == ERROR_SUCCESS ? value : 0;
}

// Cuts the text to fit and ends it with a NUL: with size 4, "abc" is copied whole and "abcd"
// becomes "abc". size must be at least 1, since size - 1 would wrap round at 0.
void copyBounded(char* target, size_t size, std::string_view text) {
    size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// Frees a handle at any stage of being built, as keys not opened yet are null. It does not close
// the store's own mailbox: that has to be done first, while Plugin and Key can still be reached.
void freeHandle(MailboxHandle* mailbox) {
    if (mailbox->AutoReplyKey != nullptr)
        RegCloseKey(mailbox->AutoReplyKey);
    if (mailbox->Key != nullptr)
        RegCloseKey(mailbox->Key);
    mailbox->Magic = kDeadMagic;
    delete mailbox;
}

// The opening path shared by every open; NULL with the last error.
MailboxHandle* openMailbox(const char* name, DomainHandle* domain) {
    if (!validOpenName(name))
        return failNull<MailboxHandle>(ERROR_INVALID_PARAMETER);
    DomainInfo info;
    if (!domainInfo(domain, info))
        return nullptr;
    // Zeroed from the start, so each failure below can hand the handle to freeHandle whatever has
    // been opened so far.
    auto* mailbox = new MailboxHandle{};
    mailbox->Server = info.Server;
    copyBounded(mailbox->Name, sizeof mailbox->Name, name);
    copyBounded(mailbox->Domain, sizeof mailbox->Domain, info.Stored);
    std::string path = info.MailUsers + "\\" + name;
    LONG rc = RegOpenKeyEx(info.Product, path.c_str(), 0, KEY_ALL_ACCESS, &mailbox->Key);
    // createMailboxStep makes this subkey together with the mailbox, so a mailbox key without it
    // does not open.
    if (rc == ERROR_SUCCESS)
        rc = RegOpenKeyEx(mailbox->Key, "AutoReply", 0, KEY_ALL_ACCESS, &mailbox->AutoReplyKey);
    LONG typeStatus = ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS) {
        // A mailbox without a UserType value reads as type 0 and goes to that plug-in. A value
        // that is there but cannot be read stops the open, so the mailbox is not given to the
        // wrong store.
        mailbox->UserType = readDword(mailbox->Key, "UserType", &typeStatus);
        if (typeStatus != ERROR_SUCCESS && typeStatus != ERROR_FILE_NOT_FOUND)
            rc = typeStatus;
    }
    if (rc == ERROR_SUCCESS) {
        mailbox->Plugin = findPlugin(mailbox->UserType);
        if (mailbox->Plugin == nullptr)
            rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc != ERROR_SUCCESS) {
        freeHandle(mailbox);
        return failNull<MailboxHandle>(static_cast<DWORD>(rc));
    }

    // Only a code the plug-in sets itself may say that the account is gone.
    SetLastError(ERROR_SUCCESS);
    mailbox->Mailbox =
        mailbox->Plugin->OpenMailbox(info.Server, name, mailbox->Key, info.Stored.c_str());
    if (mailbox->Mailbox == nullptr) {
        // Read before anything else runs, because freeing the handle and reading settings may
        // change the last error. The type is copied below for a like reason: the handle is gone by
        // the time it is tested.
        DWORD error = GetLastError();
        if (error == ERROR_SUCCESS)
            error = ERROR_OPEN_FAILED;
        DWORD type = mailbox->UserType;
        freeHandle(mailbox);
        // A mailbox is removed for a lost account only when its store itself said "not found", its
        // type is one of these three and AutoDelMailboxes is on; it counts as off when missing.
        // The destroy's own result is not looked at: the open has failed either way and reports
        // the store's code.
        if (error == ERROR_FILE_NOT_FOUND && (type == 2 || type == 3 || type == 5) &&
            serverDword(info.Server, "AutoDelMailboxes", 0) != 0)
            DestroyMailboxByDomainHandle(name, domain, TRUE, DeletionReasonInvalidUser);
        return failNull<MailboxHandle>(error);
    }
    // Set once the store's side is open, and before the handle is passed on to
    // GetMailboxAccessKeys2 below.
    mailbox->Magic = MAILBOX_HANDLE_MAGIC;

    if (mailbox->UserType == 2) {
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        // A failed read denies every key, so it never destroys the mailbox.
        if (GetMailboxAccessKeys2(info.Server, mailbox, keys, sizeof keys) &&
            keys[AccessKeyDelete] == '1') {
            // Both the store's mailbox and the keys are closed first, since the destroy opens the
            // mailbox again by name and deletes its key. The caller then gets the answer for a
            // missing mailbox, on which createOpen goes on to try a new one.
            mailbox->Plugin->CloseMailbox(mailbox->Mailbox);
            freeHandle(mailbox);
            DestroyMailboxByDomainHandle(name, domain, TRUE, DeletionReasonDeleteKey);
            return failNull<MailboxHandle>(ERROR_FILE_NOT_FOUND);
        }
    }
    // A missing counter reads as 0. CloseMailbox raises the stored one when the handle has changed
    // something.
    mailbox->ConfigVersion = readDword(mailbox->Key, "ConfigVersion", nullptr);
    return mailbox;
}

// The postmaster of the domain without a name, in any letter case. CreateMailboxByDomainHandle
// lets it past the mailbox limit, so it can be made in a full domain.
bool isDefaultPostmaster(const char* name, const std::string& stored) {
    return stored.empty() && equalsNoCase(name, "postmaster");
}

// Opens the mailbox if it exists; otherwise asks the stores in list order whether they know the
// account, and makes the mailbox for the first one that accepts. A creation that fails after a
// store accepted ends the search, and later stores are not asked.
MailboxHandle* createOpen(ServerHandle* server, const char* name, const char* domainName,
                          LONG* pluginNumber, const char* password, bool withPassword) {
    // Stays -1 unless a mailbox is made here, so a caller can tell a first use from the opening of
    // an existing mailbox.
    if (pluginNumber != nullptr)
        *pluginNumber = -1;
    DomainRef domain(OpenDomain(server, domainName));
    if (domain.get() == nullptr)
        return nullptr;
    MailboxHandle* mailbox = openMailbox(name, domain.get());
    // Only "not found" leads on to creation. Any other failure may concern a mailbox that exists,
    // and is returned as it is.
    if (mailbox != nullptr || GetLastError() != ERROR_FILE_NOT_FOUND)
        return mailbox;
    bool nameOk = withPassword ? validCreatePswName(name) : validCreateName(server, name);
    if (!nameOk)
        return failNull<MailboxHandle>(ERROR_INVALID_PARAMETER);
    std::string stored;
    if (!domainStoredName(domain.get(), stored))
        return nullptr;
    // An early test that spares the stores a question when the domain is full. It does not bind:
    // createMailboxStep counts again inside its transaction.
    if (!withinMailboxLimit(domain.get()))
        return nullptr;
    ServerHandle* domainServer = GetDomainMailServerHandle(domain.get());
    // A store that could not answer may well hold the mailbox: its failure,
    // not "no such mailbox", is the answer when no other store takes it.
    DWORD storeFailure = ERROR_SUCCESS;
    for (PluginEntry* plugin = pluginList(); plugin != nullptr; plugin = plugin->Next) {
        BOOL accepts = FALSE;
        // Cleared for each store, so that a refusal without a code is not taken for a store
        // failure left over from an earlier call.
        SetLastError(ERROR_SUCCESS);
        // With a password, a store that has AutoCreatePsw is asked through it. One that only has
        // AutoCreate is still asked, but without the password, and one with neither is passed
        // over.
        if (withPassword && plugin->AutoCreatePsw != nullptr)
            accepts = plugin->AutoCreatePsw(domainServer, name, stored.c_str(),
                                            password != nullptr ? password : "");
        else if (plugin->AutoCreate != nullptr)
            accepts = plugin->AutoCreate(domainServer, name, stored.c_str());
        else
            continue;
        if (!accepts) {
            if (IsMailboxStoreFailure(GetLastError()))
                storeFailure = GetLastError();
            continue;
        }
        // TRUE tells the store that this is a creation on first use; the last argument makes the
        // limit apply, as it does for any mailbox made this way.
        if (!createMailboxStep(domain.get(), name, TRUE, plugin, true))
            return nullptr;
        if (pluginNumber != nullptr)
            *pluginNumber = static_cast<LONG>(plugin->PluginNumber);
        return openMailbox(name, domain.get());
    }
    return failNull<MailboxHandle>(storeFailure != ERROR_SUCCESS ? storeFailure
                                                                 : ERROR_FILE_NOT_FOUND);
}

// An answer the hive gives alike on every read under one change token (a
// failure of memory or of the store may have been passing).
bool settledAnswer(LONG status) {
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ||
           status == ERROR_INVALID_DATA || status == ERROR_MORE_DATA;
}

// The suspension a mailbox's "AccessKeys" value stands for; unreadable counts
// as suspended.
DWORD suspensionOf(HKEY key, bool* known) {
    // The starting status is what a null key leaves behind: the mailbox then counts as suspended,
    // but known is false, so findNext does not keep that answer for other enumerations.
    LONG status = ERROR_INVALID_HANDLE;
    DWORD tags = key != nullptr ? readDword(key, "AccessKeys", &status) : 0;
    *known = settledAnswer(status);
    // A mailbox that has no "AccessKeys" value is not suspended; only a value that exists and
    // cannot be read sets every tag.
    if (status == ERROR_FILE_NOT_FOUND)
        tags = 0;
    else if (status != ERROR_SUCCESS)
        tags = 0xFFFFFFFFu;
    // The client tag is tested first and wins when both are set. An unreadable value, with all
    // bits set, therefore answers MailboxSuspendedClient.
    return (tags & SuspendTagClient) ? MailboxSuspendedClient
                                     : ((tags & SuspendTagAll) ? MailboxSuspendedAll : 0);
}

// One entry of a kept list, as RegEnumKeyEx and the reads below would answer
// it under the same token.
bool listedNext(MailboxEnumeration* enumeration, char* name, DWORD* length, LONG* pluginNumber,
                DWORD* suspension) {
    const auto& entries = enumeration->Listed->Entries;
    if (enumeration->Index >= entries.size())
        return fail(ERROR_NO_MORE_ITEMS);
    const ListedMailbox& entry = entries[enumeration->Index];
    // length holds the buffer size with the NUL on the way in and the name's length without it on
    // the way out: "anna" needs 5 and returns 4. When the buffer is too small, length gets the
    // size needed and the index stays, so a second call with a larger buffer gets the same
    // mailbox.
    if (entry.Name.size() + 1 > *length) {
        *length = static_cast<DWORD>(entry.Name.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(name, entry.Name.c_str(), entry.Name.size() + 1);
    *length = static_cast<DWORD>(entry.Name.size());
    ++enumeration->Index;
    *pluginNumber = entry.PluginNumber;
    if (suspension != nullptr)
        *suspension = entry.Suspension;
    return true;
}

// Each call answers from a kept list while the hive's change token still matches it, and from the
// hive otherwise. A live pass that starts at the first mailbox records what it reads, and if the
// token holds to the end the record becomes the kept list for later enumerations. A change on the
// way costs only the copy: the enumeration goes on.
bool findNext(MailboxEnumeration* enumeration, char* name, DWORD* length, LONG* pluginNumber,
              DWORD* suspension) {
    if (enumeration == nullptr || name == nullptr || length == nullptr || pluginNumber == nullptr ||
        enumeration->Key == nullptr || enumeration->Magic != MAILBOX_ENUMERATION_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    MvRegChangeToken token{};
    bool steady = MvRegQueryChangeToken(enumeration->Key, &token) == ERROR_SUCCESS;
    // A kept list is taken up only at the start. An enumeration already reading live does not
    // switch over in the middle.
    if (steady && enumeration->Index == 0 && !enumeration->Listed)
        enumeration->Listed = findMailboxList(token);
    if (enumeration->Listed && steady && MvRegSameChangeToken(&enumeration->Listed->Token, &token))
        return listedNext(enumeration, name, length, pluginNumber, suspension);
    // The hive has changed since the list was read: on from the same index, live.
    enumeration->Listed.reset();
    // Recording begins only at the first mailbox, as a list started later would lack the earlier
    // ones. A repeated call at index 0, after a buffer that was too small, simply starts a fresh
    // record.
    if (enumeration->Index == 0 && steady) {
        enumeration->Recording = true;
        enumeration->Recorded = std::make_shared<MailboxList>();
        enumeration->Recorded->Token = token;
    } else if (!steady || (enumeration->Recording &&
                           !MvRegSameChangeToken(&enumeration->Recorded->Token, &token))) {
        // The token cannot be read or has moved, so the entries recorded so far may not belong
        // together. Only the recording ends; this call still returns its mailbox.
        enumeration->Recording = false;
    }

    LONG rc = RegEnumKeyEx(enumeration->Key, enumeration->Index, name, length, nullptr, nullptr,
                           nullptr, nullptr);
    // The record is complete only if it has one entry for each index passed: after three
    // mailboxes, Index is 3 and there must be three entries. An empty domain fits too, with 0 and
    // 0.
    if (rc == ERROR_NO_MORE_ITEMS && enumeration->Recording &&
        enumeration->Recorded->Entries.size() == enumeration->Index) {
        // The token is read once more because the hive may have changed between the check at the
        // top of this call and the enumeration that found the end.
        MvRegChangeToken now{};
        if (MvRegQueryChangeToken(enumeration->Key, &now) == ERROR_SUCCESS &&
            MvRegSameChangeToken(&now, &enumeration->Recorded->Token))
            keepMailboxList(std::move(enumeration->Recorded));
        enumeration->Recording = false;
        enumeration->Recorded.reset();
    }
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // Moved on before the mailbox's values are read, so one whose key cannot be opened is still
    // returned, with plug-in number -1, and does not hold up the pass. A failed enumeration
    // returned above with the index unchanged.
    ++enumeration->Index;
    Key key;
    bool known = false;
    *pluginNumber = -1;
    if (RegOpenKeyEx(enumeration->Key, name, 0, KEY_READ, key.out()) == ERROR_SUCCESS) {
        LONG status = ERROR_SUCCESS;
        DWORD type = readDword(key.get(), "UserType", &status);
        known = settledAnswer(status);
        // The caller sees three cases: the stored type, 0 when the value is missing, as
        // openMailbox takes it, and -1 when the key or the value could not be read.
        if (status == ERROR_SUCCESS)
            *pluginNumber = static_cast<LONG>(type);
        else if (status == ERROR_FILE_NOT_FOUND)
            *pluginNumber = 0;
    }
    DWORD suspended = 0;
    // Read while recording even if the caller did not ask for it, because the kept list also
    // serves FindNextMailboxEx, which hands the suspension out.
    if (suspension != nullptr || enumeration->Recording) {
        bool readable = false;
        suspended = suspensionOf(key.get(), &readable);
        known = known && readable;
        if (suspension != nullptr)
            *suspension = suspended;
    }
    // Only what any pass under the same token answers alike is kept: a
    // failed open or read may have been passing.
    if (enumeration->Recording) {
        // Index already counts this mailbox, so before the third one is added there must be two
        // entries and Index is 3. A gap or an unsettled answer ends the recording, and the list is
        // then not kept.
        if (known && enumeration->Recorded->Entries.size() + 1 == enumeration->Index)
            enumeration->Recorded->Entries.push_back(
                {std::string(name, *length), *pluginNumber, suspended});
        else
            enumeration->Recording = false;
    }
    return true;
}

} // namespace

// Tells whether one more mailbox fits. With a limit of 10, a count of 9 passes (9 + 1 is not above
// 10) and a count of 10 is refused with MailboxLimitReached. A limit of 0 or one that cannot be
// read means no limit.
bool withinMailboxLimit(DomainHandle* domain) {
    DWORD limit = 0;
    DWORD size = sizeof limit;
    if (!GetDomainProperty(domain, "MaxNbMailboxes", &limit, &size, nullptr) || limit == 0)
        return true;
    std::string stored;
    if (!domainStoredName(domain, stored))
        return true;
    LONG count = CountMailboxesInDomain(GetDomainMailServerHandle(domain), stored.c_str());
    // CountMailboxesInDomain answers -1 when it fails; such a count does not refuse the mailbox.
    if (count >= 0 && static_cast<DWORD>(count) + 1 > limit) {
        SetLastError(MailboxLimitReached);
        return false;
    }
    return true;
}

// Writes the mailbox key, its AutoReply subkey, creation date and type, then lets the store add
// its part, all as one change. limited says whether the domain's limit applies. The name is not
// checked here: callers have to do that, as it goes straight into the key path.
bool createMailboxStep(DomainHandle* domain, const char* name, BOOL autoCreated,
                       PluginEntry* plugin, bool limited) {
    DomainInfo info;
    if (!domainInfo(domain, info))
        return false;
    std::string path = info.MailUsers + "\\" + name;
    // One hive transaction: concurrent creators pass the limit one at a time,
    // and nobody (another process, the other side of a link that is cut
    // meanwhile) ever sees a mailbox half made.
    // On another machine the group is applied only if the count and the
    // missing name it was made from still hold there; else it runs again.
    LONG code = mv::changeIn(info.Product, [&](mv::HiveTransaction& transaction) -> LONG {
        // Counted inside the change, so two creators cannot both take the last free place on the
        // strength of the same count.
        if (limited && !withinMailboxLimit(domain))
            return transaction.refuse(static_cast<LONG>(GetLastError()));
        Key key;
        DWORD disposition = 0;
        LONG rc = RegCreateKeyEx(info.Product, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
        // RegCreateKeyEx also succeeds on a key that exists and just opens it, so only the
        // disposition shows that the name was free.
        if (rc == ERROR_SUCCESS && disposition != REG_CREATED_NEW_KEY)
            rc = ERROR_ALREADY_EXISTS;
        if (rc != ERROR_SUCCESS) {
            // Returns before the deletion further down, which must not run here: the key found may
            // be another creator's finished mailbox.
            key.reset();
            return transaction.refuse(rc);
        }

        Key autoReply;
        rc = RegCreateKeyEx(key.get(), "AutoReply", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, autoReply.out(), nullptr);
        // Seconds since 1970 cut to 32 bits, which lasts until the year 2106.
        DWORD now = static_cast<DWORD>(std::time(nullptr));
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueEx(key.get(), "MbxCreationDate", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&now), sizeof now);
        // Written before the store is called, so the store finds the key already carrying its
        // type.
        DWORD type = plugin->PluginNumber;
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueEx(key.get(), "UserType", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&type), sizeof type);
        // Run again with the group: a store's create only looks its account
        // up (system, database) or writes below this key, so a repeat makes
        // nothing outside the hive; an auto-create's outside check ran once
        // before the change.
        if (rc == ERROR_SUCCESS) {
            // Cleared so that a store that fails without setting a code is reported as
            // ERROR_CANNOT_MAKE. Without that, a zero code would pass for success and leave a
            // mailbox its store had refused.
            SetLastError(ERROR_SUCCESS);
            if (!plugin->CreateMailbox(info.Server, name, key.get(), autoCreated,
                                       info.Stored.c_str())) {
                rc = static_cast<LONG>(GetLastError());
                if (rc == ERROR_SUCCESS)
                    rc = ERROR_CANNOT_MAKE;
            }
        }
        // Both keys are closed before the tree below them may be deleted.
        autoReply.reset();
        key.reset();
        if (rc != ERROR_SUCCESS) {
            // Undone by deletion, not rollback: a rollback would drop a
            // caller's own enclosing transaction with it.
            RegDeleteTree(info.Product, path.c_str());
            return transaction.refuse(rc);
        }
        return ERROR_SUCCESS;
    });
    return code == ERROR_SUCCESS ? true : fail(static_cast<DWORD>(code));
}

} // namespace cofferhub

using namespace cofferhub;

extern "C" MailboxHandle* OpenMailboxByDomainHandle(const char* name, DomainHandle* domain) {
    return guard<MailboxHandle*>(nullptr, [&] { return openMailbox(name, domain); });
}

// The mailbox handle takes from the domain the server's handle and a copy of the name, not the
// domain handle itself, so the reference can end with this call.
extern "C" MailboxHandle* OpenMailbox(ServerHandle* server, const char* name, const char* domain) {
    return guard<MailboxHandle*>(nullptr, [&]() -> MailboxHandle* {
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return nullptr;
        return openMailbox(name, ref.get());
    });
}

extern "C" MailboxHandle* CreateOpenMailbox(ServerHandle* server, const char* name,
                                            const char* domain, LONG* pluginNumber) {
    return guard<MailboxHandle*>(
        nullptr, [&] { return createOpen(server, name, domain, pluginNumber, nullptr, false); });
}

extern "C" MailboxHandle* CreateOpenMailboxPsw(ServerHandle* server, const char* name,
                                               const char* domain, LONG* pluginNumber,
                                               const char* password) {
    return guard<MailboxHandle*>(
        nullptr, [&] { return createOpen(server, name, domain, pluginNumber, password, true); });
}

// The order counts: the version is raised while the key is open, the store closes its mailbox
// while Plugin can still be reached, and freeHandle comes last. The handle must not be used
// afterwards.
extern "C" BOOL CloseMailbox(MailboxHandle* mailbox) {
    if (!validMailbox(mailbox))
        return fail(ERROR_INVALID_PARAMETER);
    if (mailbox->Changed)
        IncrementRegistryCounter(mailbox->Key, "ConfigVersion");
    if (mailbox->Plugin != nullptr && mailbox->Mailbox != nullptr)
        mailbox->Plugin->CloseMailbox(mailbox->Mailbox);
    freeHandle(mailbox);
    return TRUE;
}

extern "C" BOOL CreateMailboxByDomainHandle(const char* name, DWORD pluginNumber,
                                            DomainHandle* domain) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        ServerHandle* server = GetDomainMailServerHandle(domain);
        // The server is tested first because validCreateName reads the registry format version
        // from it.
        if (server == nullptr || !validCreateName(server, name))
            return fail(ERROR_INVALID_PARAMETER);
        PluginEntry* plugin = findPlugin(pluginNumber);
        if (plugin == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        std::string stored;
        if (!domainStoredName(domain, stored))
            return FALSE;
        return createMailboxStep(domain, name, FALSE, plugin, !isDefaultPostmaster(name, stored))
                   ? TRUE
                   : FALSE;
    });
}

extern "C" BOOL CreateMailbox(ServerHandle* server, const char* name, DWORD pluginNumber,
                              const char* domain) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return FALSE;
        return CreateMailboxByDomainHandle(name, pluginNumber, ref.get());
    });
}

namespace cofferhub {
namespace {

// The destroy's steps once the store agreed, on this machine's folders: the
// folder set aside and queued, the key removed; key is the mailbox key at
// path (below the product key), closed here.
bool setAsideAndRemove(const DomainInfo& info, const char* name, const std::string& path, Key& key,
                       const std::string& folder, DWORD reason) {
    // Held from the move until the key is gone. Between the two the mailbox still exists and
    // carries the destroy mark, and a drain that looked then would take the destroy for one cut
    // short and put the folder back.
    DeathRowLock lock;
    if (!lock.held())
        return false;
    // The folder leaves the name before the mailbox does: a mailbox made
    // again under the name never finds the old mail, and the drain only
    // ever removes what was moved aside.
    std::string aside;
    // Stays 0 when there was no folder to move and so no entry was queued.
    DWORD slot = 0;
    if (!moveFolderAside(info.Server, key.get(), folder, reason, aside, slot))
        return false;
    // Closed only now, since moveFolderAside writes the destroy mark through it, and before the
    // tree it belongs to is deleted. The mark goes with the key.
    key.reset();
    LONG rc = RegDeleteTree(info.Product, path.c_str());
    if (rc != ERROR_SUCCESS) {
        // The mailbox is still there, so it gets its folder back, and the entry and the mark are
        // taken away. If the folder cannot be put back, both stay on purpose: the next drain finds
        // the mark equal to the queued path and tries again.
        if (!aside.empty() && putFolderBack(aside, folder)) {
            unqueueSlot(info.Server, slot);
            clearDestroyMark(info.Server, info.Stored, name);
        }
        return fail(static_cast<DWORD>(rc));
    }
    // A mailbox without a folder is still queued, to be reported.
    if (aside.empty() && !queueMailboxDirectory(info.Server, folder, reason))
        return false;
    // A delivery or a log-on that opened the mailbox before its key went
    // may have made the folder again since the move; one that comes
    // later finds the mailbox gone and makes none (ShelfMailboxLives).
    std::string again;
    // No key is passed, as there is no mailbox left to mark; the drain treats this folder as a
    // destroyed mailbox's. If no folder has come back, nothing is queued and the call succeeds.
    return moveFolderAside(info.Server, nullptr, folder, reason, again, slot);
}

// The mailbox's store (by its UserType), for its say on a destroy.
PluginEntry* storeOf(HKEY key) {
    LONG status = ERROR_SUCCESS;
    DWORD type = readDword(key, "UserType", &status);
    // A missing type counts as 0, just as in openMailbox, so a mailbox that opens through a store
    // is also destroyed through that one.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return failNull<PluginEntry>(static_cast<DWORD>(status));
    PluginEntry* plugin = findPlugin(type);
    return plugin != nullptr ? plugin : failNull<PluginEntry>(ERROR_NOT_SUPPORTED);
}

// The mailbox's key (all access) and its store; null when either is missing.
PluginEntry* openMailboxStore(const DomainInfo& info, const std::string& path, Key& key) {
    LONG rc = RegOpenKeyEx(info.Product, path.c_str(), 0, KEY_ALL_ACCESS, key.out());
    if (rc != ERROR_SUCCESS)
        return failNull<PluginEntry>(static_cast<DWORD>(rc));
    return storeOf(key.get());
}

// The store's own destroy of the account; the key stays for the set-aside.
// Refused, nothing has moved: the mailbox stays whole.
bool destroyAccount(PluginEntry* plugin, const DomainInfo& info, const char* name, Key& key) {
    // Cleared so that a store that refuses without a code is reported as ERROR_ACCESS_DENIED and
    // not with an older, unrelated error.
    SetLastError(ERROR_SUCCESS);
    if (plugin->DestroyMailbox(info.Server, name, key.get(), info.Stored.c_str()))
        return true;
    DWORD error = GetLastError();
    return fail(error != ERROR_SUCCESS ? error : ERROR_ACCESS_DENIED);
}

// A destroy on another machine: its folder is that machine's, set aside there
// by that machine itself; one that cannot do so refuses before anything moved.
bool destroyOnOtherMachine(const DomainInfo& info, const char* name, DWORD reason) {
    // Three steps in a fixed order: the other machine is asked first with true, then the account
    // is destroyed through the store from here, and only then does the call with false set the
    // folder aside. Asking first keeps the account from being destroyed when the other side cannot
    // do its part.
    Key key;
    PluginEntry* plugin = openMailboxStore(info, info.MailUsers + "\\" + name, key);
    if (plugin == nullptr)
        return false;
    LONG rc = MvRemoteDestroyMailboxAside(info.Product, true, info.Stored.c_str(), name, reason);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    if (!destroyAccount(plugin, info, name, key))
        return false;
    // This side's key is closed before the other machine is told to remove the mailbox.
    key.reset();
    rc = MvRemoteDestroyMailboxAside(info.Product, false, info.Stored.c_str(), name, reason);
    return rc == ERROR_SUCCESS ? true : fail(static_cast<DWORD>(rc));
}

} // namespace
} // namespace cofferhub

extern "C" BOOL DestroyMailboxByDomainHandle(const char* name, DomainHandle* domain,
                                             BOOL queueDirectory, DWORD reason) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // The name becomes a folder path: ".." or "a/b" must never reach the queue.
        if (!validOpenName(name) || !MvIsSafeComponent(name))
            return fail(ERROR_INVALID_PARAMETER);
        DomainInfo info;
        if (!domainInfo(domain, info))
            return FALSE;
        // The setting counts as on when missing. The bit decides what the drain does with the
        // folder: with it the folder is removed, without it the entry is only reported and
        // dropped.
        if (serverDword(info.Server, "RemoveMbxDir", 1) != 0)
            reason |= DeletionRemoveDirectory;
        // Another machine's folders are never reached from here.
        if (queueDirectory && !IsLocalMachine(info.Server))
            return destroyOnOtherMachine(info, name, reason) ? TRUE : FALSE;
        // Worked out before the store is asked, so a domain without a mail folder or a path that
        // is too long fails while the account is still whole.
        std::string folder;
        if (queueDirectory && !mailboxDirectory(info.Server, info.Stored, name, folder))
            return FALSE;

        std::string path = info.MailUsers + "\\" + name;
        Key key;
        PluginEntry* plugin = openMailboxStore(info, path, key);
        if (plugin == nullptr || !destroyAccount(plugin, info, name, key))
            return FALSE;
        // Without queueing, only the key is deleted; the folder stays under its name and no entry
        // is written for it.
        if (!queueDirectory) {
            key.reset();
            LONG rc = RegDeleteTree(info.Product, path.c_str());
            return rc == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(rc));
        }
        return setAsideAndRemove(info, name, path, key, folder, reason) ? TRUE : FALSE;
    });
}

// The folder's side of a destroy asked for by another machine. The store is not called here, as
// destroyOnOtherMachine does that from its own side between its two calls. With check set, it only
// proves that the domain, the folder path and the mailbox key can be reached, and changes nothing.
extern "C" BOOL DestroyMailboxForOtherMachine(const char* domain, const char* name, DWORD reason,
                                              BOOL check) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (domain == nullptr || !validOpenName(name) || !MvIsSafeComponent(name))
            return fail(ERROR_INVALID_PARAMETER);
        // This machine's own handle: its configuration, folders and queue.
        ServerHandle* server = OpenMailServer(nullptr);
        if (server == nullptr)
            return FALSE;
        BOOL done = FALSE;
        {
            // The inner block ends the domain reference and the key before CloseMailServer closes
            // the server they were opened through.
            DomainRef ref(OpenDomain(server, domain));
            DomainInfo info;
            std::string folder, path;
            Key key;
            LONG rc = ERROR_SUCCESS;
            if (ref.get() != nullptr && domainInfo(ref.get(), info) &&
                mailboxDirectory(server, info.Stored, name, folder)) {
                path = info.MailUsers + "\\" + name;
                rc = RegOpenKeyEx(info.Product, path.c_str(), 0, KEY_ALL_ACCESS, key.out());
                if (rc != ERROR_SUCCESS)
                    SetLastError(static_cast<DWORD>(rc));
                else if (check)
                    done = TRUE;
                else {
                    // This machine's own setting is applied as well, and it can only add the bit:
                    // one already set in the reason received stays.
                    if (serverDword(server, "RemoveMbxDir", 1) != 0)
                        reason |= DeletionRemoveDirectory;
                    done = setAsideAndRemove(info, name, path, key, folder, reason) ? TRUE : FALSE;
                }
            }
        }
        // Taken before CloseMailServer, which may change the last error. A failure that left no
        // code is reported as ERROR_GEN_FAILURE.
        DWORD error = GetLastError();
        CloseMailServer(server);
        return done ? TRUE : fail(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    });
}

namespace cofferhub {

// The mailbox's key (all access) in the domain of the stored name.
LONG openMailboxKey(ServerHandle* server, const std::string& domain, const std::string& name,
                    Key& key) {
    DomainRef ref(OpenDomain(server, domain.c_str()));
    DomainInfo info;
    // A failure that left no code must not come back as ERROR_SUCCESS, since callers would then
    // use a key that was not opened.
    if (ref.get() == nullptr || !domainInfo(ref.get(), info))
        return static_cast<LONG>(GetLastError() != ERROR_SUCCESS ? GetLastError()
                                                                 : ERROR_NO_SUCH_DOMAIN);
    return RegOpenKeyEx(info.Product, (info.MailUsers + "\\" + name).c_str(), 0, KEY_ALL_ACCESS,
                        key.out());
}

// True means the answer is certain: the mark, or an empty string when the mailbox or its mark does
// not exist. False means it could not be found out, and the drain then leaves the entry in the
// queue rather than remove a folder whose mailbox may be alive.
bool destroyMarkOf(ServerHandle* server, const std::string& domain, const std::string& name,
                   std::string& mark) {
    mark.clear();
    Key key;
    LONG rc = openMailboxKey(server, domain, name, key);
    if (rc == ERROR_FILE_NOT_FOUND)
        return true;
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    char value[MV_PATH_SIZE + 1] = "";
    // One less than the buffer, so there is room for a NUL even after a value that fills the whole
    // size and was stored without one.
    DWORD size = MV_PATH_SIZE;
    rc = RegQueryValueEx(key.get(), kDestroyMark, nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                         &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return true;
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    value[size < sizeof value ? size : sizeof value - 1] = '\0';
    mark = value;
    return true;
}

// Does its best and reports nothing. A mark left behind has no effect unless an entry with exactly
// that path is in the queue, because liveFolderOf compares the two.
void clearDestroyMark(ServerHandle* server, const std::string& domain, const std::string& name) {
    Key key;
    if (openMailboxKey(server, domain, name, key) == ERROR_SUCCESS)
        RegDeleteValue(key.get(), kDestroyMark);
}

} // namespace cofferhub

extern "C" BOOL DestroyMailbox(ServerHandle* server, const char* name, const char* domain,
                               BOOL queueDirectory, DWORD reason) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validOpenName(name) || !MvIsSafeComponent(name))
            return fail(ERROR_INVALID_PARAMETER);
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return FALSE;
        return DestroyMailboxByDomainHandle(name, ref.get(), queueDirectory, reason);
    });
}

extern "C" MailboxEnumeration* StartMailboxEnumerationByDomainHandle(DomainHandle* domain) {
    return guard<MailboxEnumeration*>(nullptr, [&]() -> MailboxEnumeration* {
        DomainInfo info;
        if (!domainInfo(domain, info))
            return nullptr;
        Key key;
        // Created rather than opened, so a domain that has had no mailbox yet enumerates as empty
        // and does not fail.
        LONG rc =
            RegCreateKeyEx(info.Product, info.MailUsers.c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        if (rc != ERROR_SUCCESS)
            return failNull<MailboxEnumeration>(static_cast<DWORD>(rc));
        auto* enumeration = new MailboxEnumeration{};
        // The enumeration owns the key from here on; CloseMailboxEnumeration closes it.
        enumeration->Key = key.release();
        enumeration->Magic = MAILBOX_ENUMERATION_MAGIC;
        return enumeration;
    });
}

extern "C" MailboxEnumeration* StartMailboxEnumeration(ServerHandle* server, const char* domain) {
    return guard<MailboxEnumeration*>(nullptr, [&]() -> MailboxEnumeration* {
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return nullptr;
        return StartMailboxEnumerationByDomainHandle(ref.get());
    });
}

extern "C" BOOL FindNextMailbox(MailboxEnumeration* enumeration, char* name, DWORD* length,
                                LONG* pluginNumber) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        return findNext(enumeration, name, length, pluginNumber, nullptr) ? TRUE : FALSE;
    });
}

extern "C" BOOL FindNextMailboxEx(MailboxEnumeration* enumeration, char* name, DWORD* length,
                                  LONG* pluginNumber, DWORD* suspension) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // Refused here because findNext takes a null pointer as "not asked for" and would succeed
        // without giving the suspension.
        if (suspension == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        return findNext(enumeration, name, length, pluginNumber, suspension) ? TRUE : FALSE;
    });
}

extern "C" BOOL CloseMailboxEnumeration(MailboxEnumeration* enumeration) {
    if (enumeration == nullptr || enumeration->Magic != MAILBOX_ENUMERATION_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    // Only the key needs closing by hand. Deleting the enumeration drops its share of a kept list,
    // which other enumerations may go on reading.
    if (enumeration->Key != nullptr)
        RegCloseKey(enumeration->Key);
    enumeration->Magic = kDeadMagic;
    delete enumeration;
    return TRUE;
}

// Counts the keys directly below MailUsers without opening them, so a mailbox whose store is not
// loaded counts too. It answers -1 on failure, which is distinct from 0 for an empty domain.
extern "C" LONG CountMailboxesInDomain(ServerHandle* server, const char* domain) {
    return guard<LONG>(-1, [&]() -> LONG {
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return -1;
        DomainInfo info;
        if (!domainInfo(ref.get(), info))
            return -1;
        Key key;
        LONG rc = RegCreateKeyEx(info.Product, info.MailUsers.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, key.out(), nullptr);
        DWORD count = 0;
        if (rc == ERROR_SUCCESS)
            rc = RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return -1;
        }
        return static_cast<LONG>(count);
    });
}

extern "C" MailboxCreationHandle*
OpenMailboxCreationHandleByDomainHandle(HWND parent, DWORD pluginNumber, DomainHandle* domain) {
    return guard<MailboxCreationHandle*>(nullptr, [&]() -> MailboxCreationHandle* {
        PluginEntry* plugin = findPlugin(pluginNumber);
        if (plugin == nullptr || plugin->OpenCreationContext == nullptr)
            return failNull<MailboxCreationHandle>(ERROR_NOT_SUPPORTED);
        std::string stored;
        ServerHandle* server = GetDomainMailServerHandle(domain);
        if (server == nullptr || !domainStoredName(domain, stored))
            return nullptr;
        // Cleared so that a store that gives no context and no reason can be told apart, and is
        // answered with ERROR_NOT_SUPPORTED.
        SetLastError(ERROR_SUCCESS);
        MailboxCreationContext* context =
            plugin->OpenCreationContext(parent, server, stored.c_str());
        if (context == nullptr) {
            if (GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        // The form that returns null instead of throwing is needed here: the store's context is
        // already open and has to be closed when memory runs out.
        auto* handle = new (std::nothrow) MailboxCreationHandle{};
        if (handle == nullptr) {
            plugin->CloseCreationContext(context);
            return failNull<MailboxCreationHandle>(ERROR_NOT_ENOUGH_MEMORY);
        }
        handle->ParentWindow = parent;
        handle->UserType = pluginNumber;
        handle->Plugin = plugin;
        handle->Context = context;
        copyBounded(handle->Domain, sizeof handle->Domain, stored);
        handle->Magic = MAILBOX_CREATION_HANDLE_MAGIC;
        return handle;
    });
}

extern "C" MailboxCreationHandle* OpenMailboxCreationHandle(HWND parent, ServerHandle* server,
                                                            DWORD pluginNumber,
                                                            const char* domain) {
    return guard<MailboxCreationHandle*>(nullptr, [&]() -> MailboxCreationHandle* {
        DomainRef ref(OpenDomain(server, domain));
        if (ref.get() == nullptr)
            return nullptr;
        return OpenMailboxCreationHandleByDomainHandle(parent, pluginNumber, ref.get());
    });
}

// The store's context keeps the place in the list, so each call passes straight to the plug-in,
// and its result and last error go back to the caller unchanged.
extern "C" BOOL GetNextNewMailbox(MailboxCreationHandle* handle, char* name, DWORD* length) {
    if (handle == nullptr || name == nullptr || length == nullptr || *length == 0 ||
        handle->Magic != MAILBOX_CREATION_HANDLE_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    return handle->Plugin->GetNextNewMailbox(handle->Context, name, length);
}

extern "C" BOOL CloseMailboxCreationHandle(MailboxCreationHandle* handle) {
    if (handle == nullptr || handle->Magic != MAILBOX_CREATION_HANDLE_MAGIC)
        return fail(ERROR_INVALID_PARAMETER);
    // The handle is freed whatever the store answers, so a FALSE from here does not mean that the
    // close may be tried again.
    BOOL result = handle->Plugin->CloseCreationContext(handle->Context);
    handle->Magic = kDeadMagic;
    delete handle;
    return result;
}
