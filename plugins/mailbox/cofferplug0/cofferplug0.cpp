// The registry mailbox store: accounts that live wholly in the mailbox key, which keeps
// only the password, as a salted one-way hash ("Password") and an encrypted
// reversible form ("Password1"). Every other property is left to the manager.
//
// Both forms are made before either is written, and written in one hive
// transaction, so they never disagree. An empty stored password (a new
// mailbox, "postmaster" made on first use) never validates: such a mailbox
// cannot log in until a password is set.
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "mailbox_plugin.h"
#include "platform/boundary.h"
#include "plugins/mailbox/shared/sealed_password.h"
#include "plugins/mailbox/shared/store_entries.h"

struct PluginMailbox {
    char Name[MV_MAILBOX_NAME_SIZE]; // at most 64 characters
    char Domain[513];                // the domain's stored name, "" for the default domain
    HKEY Key;                        // the manager's; never closed here
};

namespace {

constexpr const char* kOneWayValue = "Password";
constexpr const char* kReversibleValue = "Password1";
constexpr DWORD kNameStringId = 1;

using mv::fail;

bool empty(const char* text) {
    return text == nullptr || *text == '\0';
}

void copyBounded(char* target, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    std::memcpy(target, text, n);
    target[n] = '\0';
}

// Makes both stored forms of a password, then writes them together.
BOOL storePassword(HKEY key, const char* password) {
    // A sealing that failed for the disk or a lost link says so: only a
    // failure without a reason of its own is a bad password.
    auto failed = [] {
        DWORD error = GetLastError();
        return fail(error != ERROR_SUCCESS ? error : ERROR_INVALID_PARAMETER);
    };
    SetLastError(ERROR_SUCCESS);
    char oneWay[BK_ONE_WAY_SECRET_SIZE + 1] = "";
    if (!ScrambleSecretOneWay(password, oneWay, sizeof oneWay))
        return failed();
    std::vector<char> reversible(BK_SCRAMBLED_PASSWORD_SIZE(std::strlen(password)) + 1);
    if (!ScramblePasswordFor(key, password, reversible.data(),
                             static_cast<DWORD>(reversible.size())))
        return failed();

    mv::HiveTransaction transaction(key);
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    rc = RegSetValueEx(key, kOneWayValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(oneWay),
                       static_cast<DWORD>(std::strlen(oneWay) + 1));
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueEx(key, kReversibleValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(reversible.data()),
                           static_cast<DWORD>(std::strlen(reversible.data()) + 1));
    if (rc == ERROR_SUCCESS)
        rc = transaction.commit();
    else
        transaction.rollback();
    return rc == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(rc));
}

// A REG_SZ value of any length; the registry's error on failure.
LONG readText(HKEY key, const char* name, std::vector<char>& text) {
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return rc;
    text.assign(size + 1, '\0');
    rc = RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size);
    return rc;
}

} // namespace

extern "C" {

extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {{kNameStringId, "Registry mailbox"}, {0, nullptr}};

} // extern "C"

// The store's side of the entries (plugins/mailbox/shared/store_entries.h).
namespace mailboxplugin::store {

const StoreIdentity kIdentity = {kNameStringId, 0, 1, 1, nullptr, nullptr};

bool usable(const PluginMailbox* mailbox) {
    return mailbox->Key != nullptr;
}

BOOL createMailbox(ServerHandle*, const char*, HKEY key, BOOL, const char*) {
    return storePassword(key, "");
}

PluginMailbox* openMailbox(ServerHandle*, const char* name, HKEY key, const char* domain) {
    auto* mailbox = new PluginMailbox{};
    copyBounded(mailbox->Name, sizeof mailbox->Name, name);
    copyBounded(mailbox->Domain, sizeof mailbox->Domain, domain);
    mailbox->Key = key;
    return mailbox;
}

void closeMailbox(PluginMailbox* mailbox) {
    mailbox->Key = nullptr;
    delete mailbox;
}

// Every property but the password is the manager's.
BOOL propertySupported(ServerHandle*, const char*) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL getProperty(PluginMailbox*, const char*, void*, DWORD*, DWORD*) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL setProperty(PluginMailbox*, DWORD, const char*, const void*, DWORD) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL getPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    return ReadSealedPassword(mailbox->Key, kReversibleValue, buffer, size);
}

BOOL setPassword(PluginMailbox* mailbox, const char* password) {
    return storePassword(mailbox->Key, password);
}

BOOL validPassword(PluginMailbox* mailbox, const char* password) {
    if (std::strlen(password) > BK_MAX_ONE_WAY_PASSWORD)
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<char> stored;
    LONG rc = readText(mailbox->Key, kOneWayValue, stored);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // An empty password, stored or offered, never opens a mailbox.
    if (stored[0] == '\0' || password[0] == '\0')
        return fail(ERROR_INVALID_PASSWORD);
    // A stored text that is no one-way form matches no password: a wrong
    // password to the caller, not a store fault.
    if (!VerifySecretOneWay(password, stored.data())) {
        DWORD error = GetLastError();
        return fail(error != ERROR_SUCCESS && error != ERROR_INVALID_PASSWORDNAME
                        ? error
                        : ERROR_INVALID_PASSWORD);
    }
    return TRUE;
}

BOOL changePassword(PluginMailbox* mailbox, const char* oldPassword, const char* newPassword) {
    if (!validPassword(mailbox, oldPassword))
        return FALSE;
    return setPassword(mailbox, newPassword);
}

// Only the default domain's postmaster is made on first use.
BOOL autoCreate(ServerHandle*, const char* name, const char* domain) {
    if (strcasecmp(name, "postmaster") == 0 && empty(domain))
        return TRUE;
    return fail(ERROR_NOT_SUPPORTED);
}

} // namespace mailboxplugin::store
