// Rosterplug4: list members are the server's own mailboxes selected by domain, name and privilege
// masks.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "membership_plugin.h"
#include "platform/boundary.h"
#include "plugins/lists/shared/list_entries.h"
#include "plugins/lists/shared/list_plugin.h"
#include "plugins/lists/shared/config_page_edit.h"
#include "realmhub.h"

namespace {

// Serves both as the default and as the limit of a privilege mask: a stored 15 is cut to 15 & 7 =
// 7.
constexpr DWORD kAllPrivileges = 7; // bits 0 to 2: no, domain and server privilege
constexpr size_t kMaxMask = 256;    // characters kept of one mask

using mv::fail;
using mv::failNull;

// One parsed mask of a mask list.
struct Mask {
    std::string Pattern;
    // Set by a leading "!": a match then refuses the name and ends the search.
    bool Refuse = false;
};

// A mask list: masks separated by commas, "!" before a refusing one; only
// letters, digits, "-", ".", "_" and "*" are kept of a mask.
std::vector<Mask> parseMasks(const std::string& text) {
    std::vector<Mask> masks;
    size_t i = 0;
    // The bound includes the end of the text, where an empty last piece is parsed and dropped. For
    // "a*,!b" the first pass ends at 2 and keeps "a*", the second starts at 3, ends at 5 and keeps
    // a refusing "b", and i = 6 stops the loop.
    while (i <= text.size()) {
        size_t end = text.find(',', i);
        if (end == std::string::npos)
            end = text.size();
        size_t p = i;
        // Blanks are skipped before the test for "!", so "a, !b" still refuses b.
        while (p < end && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n'))
            ++p;
        Mask mask;
        if (p < end && text[p] == '!') {
            mask.Refuse = true;
            ++p;
        }
        // Characters outside the set are dropped and do not end the mask: "sa les" becomes
        // "sales". Once 256 characters are kept the rest of the piece is ignored, and parsing goes
        // on after the next comma.
        for (; p < end && mask.Pattern.size() < kMaxMask; ++p) {
            unsigned char c = static_cast<unsigned char>(text[p]);
            if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
                mask.Pattern += static_cast<char>(c);
        }
        // An empty piece or a lone "!" leaves no pattern and adds no mask.
        if (!mask.Pattern.empty())
            masks.push_back(std::move(mask));
        i = end + 1;
    }
    return masks;
}

// The first matching mask decides; no match, an empty text or an unset list refuses.
bool admitted(const std::optional<std::string>& maskList, const char* text) {
    if (!maskList || text == nullptr || text[0] == '\0')
        return false;
    // Order matters: "!admin,*" refuses admin and admits the others, while "*,!admin" admits admin
    // too, because "*" has already matched. A list of refusing masks alone admits nobody.
    for (const Mask& mask : parseMasks(*maskList))
        if (MatchWildcard(text, mask.Pattern.c_str()))
            return !mask.Refuse;
    return false;
}

// A mask value: "*" when missing, unset when unreadable.
std::optional<std::string> readMask(HKEY key, const char* name) {
    DWORD type = 0;
    DWORD size = 0;
    // The first call passes no buffer and asks only for type and size, so a value of another type
    // is turned down before any data is read.
    LONG rc = RegQueryValueEx(key, name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return std::string("*");
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    // The zero-filled buffer is larger than the value, and the size handed over is one less than
    // the buffer. At least one zero byte therefore remains, and a value stored without its
    // terminator still ends properly.
    std::vector<char> buffer(size + 10, '\0');
    size = static_cast<DWORD>(buffer.size() - 1);
    rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (rc != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(buffer.data());
}

// The mailbox's Privilege, 0 when it cannot be read.
DWORD mailboxPrivilege(MailboxHandle* mailbox) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // A value of another size is treated as unreadable. The 0 answered then counts as "no
    // privilege", which a mask with bit 0 set admits.
    if (!GetMailboxProperty(mailbox, "Privilege", &value, &size, &type) || size != sizeof value)
        return 0;
    return value;
}

// The privilege is a bit number, not a bit mask: privilege 2 tests bit 4, which 7 contains, and
// privilege 3 tests bit 8, which it does not. Shifting by 32 or more is undefined, hence the range
// check first.
bool privilegeAdmitted(DWORD mask, DWORD privilege) {
    return privilege < 32 && (mask & (1u << privilege)) != 0;
}

} // namespace

// Fields of the page: "MailboxMask", "DomainMask" ("" for an unset mask),
// "PrivilegeMask" (decimal); choices "Domains" (the default domain first).
struct ListMembershipConfig final : listplugin::ConfigPageEdit {
    // Borrowed from the caller and not closed here. It must stay valid as long as this object,
    // since choices, formatVersion and the member calls use it.
    ServerHandle* Server = nullptr;
    // An unset mask admits nobody, unlike "*", which admits any non-empty name.
    std::optional<std::string> MailboxMask;
    std::optional<std::string> DomainMask;
    DWORD PrivilegeMask = kAllPrivileges;
    BOOL Changed = FALSE;

    std::string value(const char* field) const override {
        if (std::strcmp(field, "MailboxMask") == 0)
            return MailboxMask.value_or("");
        if (std::strcmp(field, "DomainMask") == 0)
            return DomainMask.value_or("");
        if (std::strcmp(field, "PrivilegeMask") == 0)
            return std::to_string(PrivilegeMask);
        return {};
    }
    void setValue(const char* field, const std::string& value) override {
        auto setMask = [&](std::optional<std::string>& mask) {
            // An unset mask compares as "", the form in which value() shows it, so handing back a
            // blank field is not a change.
            if (value == mask.value_or(""))
                return;
            // An empty text becomes an unset mask, so setValue never stores an empty string.
            mask = value.empty() ? std::nullopt : std::optional<std::string>(value);
            Changed = TRUE;
        };
        if (std::strcmp(field, "MailboxMask") == 0) {
            setMask(MailboxMask);
        } else if (std::strcmp(field, "DomainMask") == 0) {
            setMask(DomainMask);
        } else if (std::strcmp(field, "PrivilegeMask") == 0) {
            // A text without digits gives 0, a mask that admits no privilege at all. Bits above
            // the three known ones are cut off before the comparison, so "15" equals a stored 7.
            const DWORD mask =
                static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)) & kAllPrivileges;
            if (mask != PrivilegeMask) {
                PrivilegeMask = mask;
                Changed = TRUE;
            }
        }
    }
    std::vector<std::string> choices(const char* field) const override {
        std::vector<std::string> names;
        if (std::strcmp(field, "Domains") != 0)
            return names;
        DomainEnumeration* domains = StartDomainEnumeration(Server, TRUE);
        // If the domains cannot be listed, the page gets an empty choice list and no error.
        if (domains == nullptr)
            return names;
        char name[MV_DOMAIN_NAME_SIZE] = "";
        DWORD length = sizeof name;
        while (FindNextDomain(domains, name, &length)) {
            if (name[0] != '\0')
                names.emplace_back(name);
            // FindNextDomain changes the length, so the full size is restored before the next
            // call.
            length = sizeof name;
        }
        CloseDomainEnumeration(domains);
        return names;
    }
    DWORD formatVersion() const override { return listplugin::registryFormat(Server); }
};

// Holds the place of an enumeration between calls: the open domain list, the mailbox list of the
// current domain, that domain's name, and an address not yet delivered. Null handles mean "not
// started", and findNext opens them as needed.
struct PluginList {
    ListMembershipConfig Settings;
    DomainEnumeration* Domains = nullptr;
    MailboxEnumeration* Mailboxes = nullptr;
    char Domain[MV_DOMAIN_NAME_SIZE] = "";
    listplugin::KeptMember Kept;

    ~PluginList() { closeEnumerations(); }
    // Handles are set to null once closed, so the method can be called repeatedly and from the
    // destructor. Dropping the kept address as well makes the next enumeration begin at the first
    // mailbox.
    void closeEnumerations() {
        if (Mailboxes != nullptr)
            CloseMailboxEnumeration(Mailboxes);
        Mailboxes = nullptr;
        if (Domains != nullptr)
            CloseDomainEnumeration(Domains);
        Domains = nullptr;
        Kept.reset();
    }
};

namespace {

// Never fails: missing or unreadable settings turn into values here, so a list without them still
// opens. The settings are copied out and the key is closed, so later registry changes need a new
// load.
void loadSettings(ServerHandle* server, HKEY listKey, ListMembershipConfig& settings) {
    settings.Server = server;
    HKEY members = nullptr;
    if (RegOpenKeyEx(listKey, MEMBERSHIP_SETTINGS_KEY, 0, KEY_READ, &members) != ERROR_SUCCESS) {
        // No settings: nobody is a member.
        settings.MailboxMask.reset();
        settings.DomainMask.reset();
        settings.PrivilegeMask = kAllPrivileges;
        return;
    }
    settings.MailboxMask = readMask(members, "MailboxMask");
    settings.DomainMask = readMask(members, "DomainMask");
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG rc = RegQueryValueEx(members, "PrivilegeMask", nullptr, &type,
                              reinterpret_cast<BYTE*>(&value), &size);
    // A missing value, another type or a wrong size falls back to all three privileges, so the
    // masks alone decide.
    settings.PrivilegeMask = (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value)
                                 ? (value & kAllPrivileges)
                                 : kAllPrivileges;
    RegCloseKey(members);
}

// Whether the address is a member. FALSE with ERROR_FILE_NOT_FOUND when it is
// not, or with the mailbox manager's error when the store cannot tell.
BOOL isAdmitted(const PluginList* list, const char* address) {
    if (address[0] == '\0')
        return fail(ERROR_FILE_NOT_FOUND);
    char local[256] = "";
    char domain[MV_DOMAIN_NAME_SIZE] = "";
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    const ListMembershipConfig& s = list->Settings;
    // The masks are tested before the store is asked, so a name they refuse costs no mailbox
    // access.
    if (!admitted(s.DomainMask, domain) || !admitted(s.MailboxMask, local))
        return fail(ERROR_FILE_NOT_FOUND);
    MailboxHandle* mailbox = OpenMailbox(s.Server, local, domain);
    if (mailbox == nullptr) {
        DWORD error = GetLastError();
        // An address that cannot exist on this server is simply not a member, so these errors
        // become the plain "not found". Other errors pass through, which lets a caller tell "no"
        // from "the store could not answer".
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_NO_SUCH_DOMAIN ||
            error == ERROR_INVALID_DOMAINNAME)
            error = ERROR_FILE_NOT_FOUND;
        return fail(error);
    }
    DWORD privilege = mailboxPrivilege(mailbox);
    CloseMailbox(mailbox);
    if (!privilegeAdmitted(s.PrivilegeMask, privilege))
        return fail(ERROR_FILE_NOT_FOUND);
    return TRUE;
}

// Opens the member's mailbox after checking that the list admits it.
MailboxHandle* openMember(PluginList* list, const char* address) {
    if (!isAdmitted(list, address)) {
        // For a caller that wants a member's property, "not a member" means that the address was
        // wrong. Failures of the store keep their own error.
        DWORD error = GetLastError();
        return failNull<MailboxHandle>(error == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_ADDRESS
                                                                     : error);
    }
    char local[MV_MAILBOX_NAME_SIZE] = "";
    char domain[MV_DOMAIN_NAME_SIZE] = "";
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    // The mailbox opened for the check is closed again by then, so it is opened a second time
    // here. The caller must close the handle it gets.
    return OpenMailbox(list->Settings.Server, local, domain);
}

BOOL findNext(PluginList* list, char* buffer, DWORD* length) {
    // An address held from an earlier call is answered again before the enumeration moves on, so a
    // retry with a larger buffer does not skip a member.
    if (list->Kept.held())
        return list->Kept.answerAgain(buffer, length);
    const ListMembershipConfig& s = list->Settings;
    // Each pass handles one mailbox or steps to the next domain. The position lives in the list
    // object, so a call resumes where the last one stopped.
    for (;;) {
        if (list->Mailboxes == nullptr) {
            if (list->Domains == nullptr) {
                list->Domains = StartDomainEnumeration(s.Server, TRUE);
                if (list->Domains == nullptr)
                    return FALSE;
            }
            for (;;) {
                DWORD size = sizeof list->Domain;
                // Running out of domains is the end of the whole enumeration, and the error set by
                // FindNextDomain is left for the caller.
                if (!FindNextDomain(list->Domains, list->Domain, &size))
                    return FALSE;
                if (admitted(s.DomainMask, list->Domain))
                    break;
            }
            list->Mailboxes = StartMailboxEnumeration(s.Server, list->Domain);
            if (list->Mailboxes == nullptr)
                return FALSE;
        }
        char name[MV_MAILBOX_NAME_SIZE] = "";
        DWORD size = sizeof name;
        LONG number = 0;
        if (!FindNextMailbox(list->Mailboxes, name, &size, &number)) {
            // Only the normal end of a mailbox list leads on to the next domain. Another error
            // ends the call, so that a broken store does not look like a short list.
            if (GetLastError() != ERROR_NO_MORE_ITEMS)
                return FALSE;
            CloseMailboxEnumeration(list->Mailboxes);
            // The null handle sends the next pass to the domain loop above.
            list->Mailboxes = nullptr;
            continue;
        }
        if (name[0] == '\0' || !admitted(s.MailboxMask, name))
            continue;
        MailboxHandle* mailbox = OpenMailbox(s.Server, name, list->Domain);
        // A mailbox that cannot be opened, for example one deleted since it was listed, is skipped
        // and does not end the enumeration.
        if (mailbox == nullptr)
            continue;
        DWORD privilege = mailboxPrivilege(mailbox);
        CloseMailbox(mailbox);
        if (!privilegeAdmitted(s.PrivilegeMask, privilege))
            continue;
        // Leaves room for two characters for each one in the name, and for the quotes and
        // terminator around them.
        char quoted[2 * MV_MAILBOX_NAME_SIZE + 4] = "";
        QuoteLocalPart(name, quoted, sizeof quoted);
        return list->Kept.answer(std::string(quoted) + "@" + list->Domain, buffer, length);
    }
}

BOOL startMailboxManager() {
    ManagerInitBlock mailboxes{};
    mailboxes.Size = MANAGER_INIT_BLOCK_SIZE;
    mailboxes.RequestedVersion = MANAGER_INTERFACE_VERSION;
    if (!InitMailboxManager(&mailboxes))
        return FALSE;
    // Initialization has already succeeded at this point, so a version mismatch has to end the
    // manager before failing.
    if (mailboxes.Version != MANAGER_INTERFACE_VERSION) {
        TermMailboxManager();
        return fail(ERROR_REVISION_MISMATCH);
    }
    return TRUE;
}

void stopMailboxManager() {
    TermMailboxManager();
}

LONG writeMask(HKEY key, const char* name, const std::optional<std::string>& mask) {
    // The stored size includes the terminating zero, as REG_SZ data requires.
    if (mask && !mask->empty())
        return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(mask->c_str()),
                             static_cast<DWORD>(mask->size() + 1));
    RegDeleteValue(key, name); // a missing mask reads as "*"
    return ERROR_SUCCESS;
}

} // namespace

extern "C" {

// Without this declaration the const table would have internal linkage and could not be found by
// name.
extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{listplugin::kNameStringId, "Server mail list"},
                                           {0, nullptr}};

} // extern "C"

// The plug-in's side of the entries (plugins/lists/shared/list_entries.h).
namespace listplugin::membership {

// The mailbox manager is held from init to term.
const ListPluginTraits kTraits = {1000, MemberAccessShow,    MemberAccessShow,
                                  3,    startMailboxManager, stopMailboxManager};

// The masks are read once, at opening. A list that is already open keeps its settings until it is
// opened again.
PluginList* openList(ServerHandle* server, const char*, HKEY key, const char*) {
    auto list = std::make_unique<PluginList>();
    loadSettings(server, key, list->Settings);
    return list.release();
}

BOOL closeList(PluginList* list) {
    // The destructor closes enumerations that are still open.
    delete list;
    return TRUE;
}

BOOL isMember(PluginList* list, const char* address) {
    return isAdmitted(list, address);
}

// Opens nothing itself: it clears the old position, and the first findNext starts the domain list.
// An error in starting it therefore shows up in the first nextMember call.
BOOL startMembers(PluginList* list) {
    list->closeEnumerations();
    return TRUE;
}

BOOL nextMember(PluginList* list, char* buffer, DWORD* length) {
    return findNext(list, buffer, length);
}

BOOL closeMembers(PluginList* list) {
    if (list->Domains == nullptr)
        return fail(ERROR_INVALID_FUNCTION);
    CloseDomainEnumeration(list->Domains);
    list->Domains = nullptr;
    return TRUE;
}

BOOL getFullName(PluginList* list, const char* address, DWORD* type, void* buffer, DWORD* length) {
    MailboxHandle* mailbox = openMember(list, address);
    if (mailbox == nullptr)
        return FALSE;
    BOOL ok = GetMailboxProperty(mailbox, "FullName", buffer, length, type);
    // Closing the mailbox may overwrite the last error, so it is saved first and restored
    // afterwards. The caller relies on it, for instance when its buffer is too small.
    DWORD error = GetLastError();
    CloseMailbox(mailbox);
    SetLastError(error);
    return ok;
}

BOOL setFullName(PluginList* list, const char* address, const char* text, DWORD size) {
    MailboxHandle* mailbox = openMember(list, address);
    if (mailbox == nullptr)
        return FALSE;
    BOOL ok = SetMailboxProperty(mailbox, REG_SZ, "FullName", text, size);
    DWORD error = GetLastError();
    BOOL closed = CloseMailbox(mailbox);
    // A write counts only if the mailbox also closes properly. When the close fails, its own error
    // is left in place and not replaced by the saved one.
    if (ok && !closed)
        return FALSE;
    SetLastError(error);
    return ok;
}

ListMembershipConfig* loadConfig(ServerHandle* server, const char*, HKEY key) {
    auto config = std::make_unique<ListMembershipConfig>();
    loadSettings(server, key, *config);
    return config.release();
}

BOOL saveConfig(const char*, HKEY key, ListMembershipConfig* config) {
    // The lambda writes into the settings key it is given and answers the first registry error. A
    // failure part of the way leaves the earlier values written and the later ones as they were.
    return listplugin::saveSettings(key, config->Changed, [&](HKEY members) {
        LONG rc = writeMask(members, "MailboxMask", config->MailboxMask);
        if (rc == ERROR_SUCCESS)
            rc = writeMask(members, "DomainMask", config->DomainMask);
        if (rc == ERROR_SUCCESS)
            rc = RegSetValueEx(members, "PrivilegeMask", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&config->PrivilegeMask),
                               sizeof config->PrivilegeMask);
        return rc;
    });
}

void freeConfig(ListMembershipConfig* config) {
    delete config;
}

bool configChanged(const ListMembershipConfig* config) {
    return config->Changed;
}

// The page lives in Rosterplug4ui; it sees the configuration as what it edits.
LRESULT editConfig(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // At WM_INITDIALOG lParam points at the full configuration type. It is converted to the base
    // here, because the page knows only ConfigPageEdit and an LPARAM carries no type.
    if (message == WM_INITDIALOG)
        lParam = reinterpret_cast<LPARAM>(static_cast<listplugin::ConfigPageEdit*>(
            reinterpret_cast<ListMembershipConfig*>(lParam)));
    return listplugin::companionPage("Rosterplug4ui", window, message, wParam, lParam);
}

} // namespace listplugin::membership
