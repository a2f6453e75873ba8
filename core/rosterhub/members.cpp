// Members of a list and its membership settings, reached through the list's plug-in.

#include <cstring>

#include "rosterhub_internal.h"

namespace rosterhub {
namespace {

// Opens the plug-in list on first use; FALSE with the plug-in's error.
bool ensurePluginList(MailingListHandle* list) {
    // Once opened, the plug-in's list stays with the handle and is shared by the later member
    // calls, until CloseMailingList or a save of the membership settings closes it.
    if (list->List != nullptr)
        return true;
    // Cleared so that an older error is not mistaken for the plug-in's. If the plug-in fails
    // without a code, ERROR_OPEN_FAILED is set below.
    SetLastError(ERROR_SUCCESS);
    list->List = list->Plugin->OpenList(list->Server, list->Name, list->Key, list->Domain);
    if (list->List != nullptr)
        return true;
    if (GetLastError() == ERROR_SUCCESS)
        SetLastError(ERROR_OPEN_FAILED);
    return false;
}

bool present(const char* text) {
    return text != nullptr && text[0] != '\0';
}

// The domain that an address of this list's own domain carries: the stored
// name, or the server's default domain name for the default domain.
bool ownDomain(const MailingListHandle* list, std::string& domain) {
    // An empty Domain stands for the default domain, whose name has to be asked from the server.
    if (list->Domain[0] != '\0') {
        domain = list->Domain;
        return true;
    }
    char name[MV_DOMAIN_NAME_SIZE] = "";
    if (!GetDefaultDomainName(list->Server, name, sizeof name))
        return false;
    domain = name;
    return true;
}

// A member address as a list reads it back from its store (local part
// quoted where needed, domain in lower case), to find a member typed in
// another form; the text as given when it is not one address on one line.
std::string storedForm(const char* address) {
    if (std::strpbrk(address, "\r\n") != nullptr || !isOneAddress(address))
        return address;
    char canonical[MV_PATH_SIZE] = "";
    ParseFirstAddress(address, canonical, sizeof canonical, nullptr, 0);
    // An empty result means the parser found nothing to use, so the text goes back as given.
    // Callers compare the result with their input and skip the second lookup when both are equal.
    return canonical[0] != '\0' ? std::string(canonical) : std::string(address);
}

} // namespace
} // namespace rosterhub

using namespace rosterhub;

// The address is checked before the plug-in's list is opened, so a refused address opens nothing.
extern "C" BOOL AddMailingListMember(MailingListHandle* list, const char* address) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!present(address) || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (list->Plugin->AddMember == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        // A member is one address; the list itself would get its own postings.
        bool self = false;
        // If the first test fails, namesServerList is not called and self stays false, which
        // selects the right message below. A list's "-request" address also counts as the list
        // itself. Another list of this server is allowed, since only self leads to refusal.
        if (!isOneAddress(address) ||
            (namesServerList(list->Server, address, list, &self) && self)) {
            SetMailingListManagerErrorString(self ? "A mail list cannot be its own member"
                                                  : "A member is one address");
            return fail(ERROR_INVALID_PARAMETER);
        }
        if (!ensurePluginList(list))
            return FALSE;
        return list->Plugin->AddMember(list->List, address);
    });
}

// Tries the address as typed first, so a member stored in an unusual form can still be removed,
// and only then the form that storedForm gives.
extern "C" BOOL RemoveMailingListMember(MailingListHandle* list, const char* address) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!present(address) || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (list->Plugin->RemoveMember == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        if (!ensurePluginList(list))
            return FALSE;
        if (list->Plugin->RemoveMember(list->List, address))
            return TRUE;
        std::string stored = storedForm(address);
        // An unchanged text would only repeat the attempt that has just failed.
        if (stored == address)
            return FALSE;
        return list->Plugin->RemoveMember(list->List, stored.c_str());
    });
}

// Makes up to three lookups: the address as typed, its stored form, and the local part alone if
// the domain is the list's own.
extern "C" BOOL IsMailingListMember(MailingListHandle* list, const char* address) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!present(address) || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (!ensurePluginList(list))
            return FALSE;
        if (list->Plugin->IsListMember(list->List, address))
            return TRUE;
        std::string stored = storedForm(address);
        if (stored != address && list->Plugin->IsListMember(list->List, stored.c_str()))
            return TRUE;
        // Saved because the steps below may change it. When the third lookup does not apply, the
        // caller gets the error that stood after the earlier ones.
        DWORD error = GetLastError();
        // Plug-ins may know members of the list's own domain by local part alone.
        char local[256] = "";
        char domain[MV_DOMAIN_NAME_SIZE] = "";
        SplitAddress(address, local, sizeof local, domain, sizeof domain);
        std::string own;
        // The local part alone is looked up only for the list's own domain. Otherwise an address
        // with the same local part in a foreign domain would pass as a member.
        if (local[0] == '\0' || domain[0] == '\0' || !ownDomain(list, own) ||
            !equalsNoCase(domain, own))
            return fail(error);
        return list->Plugin->IsListMember(list->List, local);
    });
}

// The address goes to the plug-in as typed. The second try with the stored form, which removal and
// lookup make, does not happen here.
extern "C" BOOL GetMailingListMemberProperty(MailingListHandle* list, const char* address,
                                             DWORD* type, const char* name, void* buffer,
                                             DWORD* length) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!present(address) || !present(name) || buffer == nullptr || length == nullptr ||
            *length == 0 || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (list->Plugin->GetMemberProperty == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        if (!ensurePluginList(list))
            return FALSE;
        return list->Plugin->GetMemberProperty(list->List, address, type, name, buffer, length);
    });
}

extern "C" BOOL SetMailingListMemberProperty(MailingListHandle* list, const char* address,
                                             DWORD type, const char* name, const void* data,
                                             DWORD size) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // Empty data is refused, so a property cannot be cleared by passing a size of 0.
        if (!present(address) || !present(name) || data == nullptr || size == 0 || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (list->Plugin->SetMemberProperty == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        if (!ensurePluginList(list))
            return FALSE;
        return list->Plugin->SetMemberProperty(list->List, address, type, name, data, size);
    });
}

// No separate cursor is returned: the position is kept behind the plug-in's list, so the calls for
// the next member and for closing take the same list handle.
extern "C" BOOL StartMailingListMemberEnumeration(MailingListHandle* list) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (!ensurePluginList(list))
            return FALSE;
        return list->Plugin->StartMemberEnumeration(list->List);
    });
}

extern "C" BOOL FindNextMailingListMember(MailingListHandle* list, char* buffer, DWORD* length) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (buffer == nullptr || length == nullptr || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        // Without an open plug-in list no enumeration can be running, so the call is refused and
        // no list is opened. This also happens after a save of the membership settings, which
        // closes that list.
        if (list->List == nullptr)
            return fail(ERROR_INVALID_FUNCTION);
        return list->Plugin->FindNextMember(list->List, buffer, length);
    });
}

extern "C" BOOL CloseMailingListMemberEnumeration(MailingListHandle* list) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        // The same order holds here: an enumeration has to be started before it can be closed.
        if (list->List == nullptr)
            return fail(ERROR_INVALID_FUNCTION);
        return list->Plugin->CloseMemberEnumeration(list->List);
    });
}

// Passes a window message on to the plug-in, which gets neither the list nor its key. A result of
// 0 may also mean a bad handle or a plug-in without this entry, and only the bad handle sets an
// error.
extern "C" LRESULT EditMailingListMembershipConfiguration(MailingListHandle* list, HWND window,
                                                          UINT message, WPARAM wParam,
                                                          LPARAM lParam) {
    if (!validList(list)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (list->Plugin->EditConfig == nullptr)
        return 0;
    return guard<LRESULT>(
        0, [&] { return list->Plugin->EditConfig(window, message, wParam, lParam); });
}

// Works from the list's name and key and does not open the plug-in's list. The result is to be
// given back through FreeMailingListMembershipConfiguration.
extern "C" BOOL LoadMailingListMembershipConfiguration(MailingListHandle* list,
                                                       ListMembershipConfig** config) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (config == nullptr || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        if (list->Plugin->LoadConfig == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        *config = list->Plugin->LoadConfig(list->Server, list->Name, list->Key);
        // TRUE means only that the plug-in was asked. *config may still be null, which the calls
        // for saving and freeing accept.
        return TRUE;
    });
}

extern "C" BOOL SaveMailingListMembershipConfiguration(MailingListHandle* list,
                                                       ListMembershipConfig* config) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        // No configuration means there is nothing to save, which counts as success even if the
        // plug-in has no save entry.
        if (config == nullptr)
            return TRUE;
        if (list->Plugin->SaveConfig == nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        if (list->List != nullptr) {
            // Members reload with the new settings; pending member changes must
            // not be lost silently on the way.
            BOOL closed = list->Plugin->CloseList(list->List);
            // Cleared even when closing failed, so that CloseMailingList does not close the same
            // list again. The next member call opens a new one.
            list->List = nullptr;
            // The new settings are not written after a failed close, so the caller learns of it
            // while the old ones still stand.
            if (!closed)
                return FALSE;
        }
        return list->Plugin->SaveConfig(list->Name, list->Key, config);
    });
}

// FALSE also covers a bad handle, a null configuration and a plug-in without this entry, and no
// error is set for these.
extern "C" BOOL ChangedMailingListMembershipConfiguration(MailingListHandle* list,
                                                          ListMembershipConfig* config) {
    if (!validList(list) || config == nullptr || list->Plugin->ChangedConfig == nullptr)
        return FALSE;
    return guard<BOOL>(FALSE, [&] { return list->Plugin->ChangedConfig(config); });
}

// The memory belongs to the plug-in that loaded it, so the handle passed here has to use that same
// plug-in.
extern "C" void FreeMailingListMembershipConfiguration(MailingListHandle* list,
                                                       ListMembershipConfig* config) {
    if (!validList(list) || config == nullptr || list->Plugin->FreeConfig == nullptr)
        return;
    list->Plugin->FreeConfig(config);
}
