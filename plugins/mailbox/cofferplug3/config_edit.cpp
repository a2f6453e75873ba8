// Loading and saving what the RADIUS store's configuration dialog edits.
#include "plugins/mailbox/cofferplug3/config_edit.h"

#include <vector>

#include <sodium.h>

#include "basekit.h"
#include "platform/boundary.h"
#include "platform/registry.h"
#include "plugins/mailbox/cofferplug3/config.h"
#include "plugins/mailbox/shared/domain_plugin_key.h"
#include "realmhub.h"

namespace cofferplug3 {

namespace {

// Moves the RADIUS store's settings between the hive and the dialog's RadiusFields. load opens or
// creates the server-wide key, lays the stored values over the defaults of a fresh Config and then
// walks the domains; save runs writeAll inside one hive transaction on the key that load left in
// key_, so load has to succeed first. The secret takes its own path: load passes on only whether
// one is stored, and writeAll replaces, reseals or deletes it as SecretEdit says. Entry i of this
// table names the value behind worldgroup[i] in both directions.
const char* const kWorldgroupValues[8] = {"QorWGSvrHost",   "QorWGMailKey",  "QorWGMailCopyKey",
                                          "QorWGPop3Key",   "QorWGImap4Key", "QorWGNOTMailKey",
                                          "QorWGRejectKey", "QORWGDeleteKey"};

// Leaves text as it was when the value is missing, has another type or cannot be read; load relies
// on this to keep the default it put there first. A stored empty string does replace the default.
void readText(HKEY key, const char* name, std::string& text) {
    DWORD type = 0, size = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return;
    // Registry text may be stored without its final zero, so the buffer is one byte larger than
    // the stored size and starts zeroed: 5 stored bytes get 6.
    std::vector<char> buffer(size + 1, '\0');
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
        ERROR_SUCCESS)
        text = buffer.data();
    // QorSvrSecret is read through here too, so the buffer is wiped whichever value it held.
    sodium_memzero(buffer.data(), buffer.size());
}

// Changes value only for a REG_DWORD of exactly four bytes. The bytes land in data first, so a
// value of another type cannot overwrite the caller's default.
void readDword(HKEY key, const char* name, DWORD& value) {
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data)
        value = data;
}

// The added byte stores the final zero, so an empty text is written as a one-byte value and does
// not remove the entry.
LONG writeText(HKEY key, const char* name, const std::string& text) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

// The secret sealed for the machine whose hive holds key, so that machine
// opens it.
LONG writeSecret(HKEY key, const std::string& secret) {
    std::vector<char> sealed(BK_SCRAMBLED_PASSWORD_SIZE(secret.size()), '\0');
    // Cleared so that a failure which sets no error is not reported with a stale code.
    // ERROR_INVALID_PASSWORDNAME then stands in, because returning ERROR_SUCCESS would let the
    // save go on as if the secret had been written.
    SetLastError(ERROR_SUCCESS);
    if (!ScramblePasswordFor(key, secret.c_str(), sealed.data(),
                             static_cast<DWORD>(sealed.size()))) {
        DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? static_cast<LONG>(error) : ERROR_INVALID_PASSWORDNAME;
    }
    return writeText(key, "QorSvrSecret", sealed.data());
}

// A secret an older installation stored in clear is sealed by the next save;
// one that opens is left as it is, and one that cannot be checked (the key
// file failing) too.
LONG resealClearSecret(HKEY key) {
    std::string stored;
    readText(key, "QorSvrSecret", stored);
    if (stored.empty())
        return ERROR_SUCCESS;
    std::vector<char> clear(stored.size() + 1, '\0');
    LONG rc = ERROR_SUCCESS;
    // Opening the text is only a test; the result is wiped unused. Just ERROR_INVALID_PASSWORDNAME
    // marks it as clear: sealing after any other failure could wrap an already sealed value a
    // second time, and opening that would give sealed text instead of the secret.
    if (!UnscramblePasswordFor(key, stored.c_str(), clear.data(),
                               static_cast<DWORD>(clear.size())) &&
        GetLastError() == ERROR_INVALID_PASSWORDNAME)
        rc = writeSecret(key, stored);
    sodium_memzero(clear.data(), clear.size());
    sodium_memzero(stored.data(), stored.size());
    return rc;
}

LONG writeDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

} // namespace

StoreRadiusConfigEdit::~StoreRadiusConfigEdit() {
    if (key_ != nullptr)
        RegCloseKey(key_);
}

// Works on a local RadiusFields and moves it out at the end, so *fields is untouched when the key
// cannot be opened. A missing product key is reported as ERROR_INVALID_HANDLE.
bool StoreRadiusConfigEdit::load(RadiusFields* fields, DWORD* error) {
    HKEY product = GetMainProductKey(server_);
    LONG rc = product == nullptr ? ERROR_INVALID_HANDLE
                                 : RegCreateKeyEx(product, kParametersKey, 0, nullptr, 0,
                                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    const Config defaults;
    RadiusFields f;
    f.worldgroup[0] = defaults.worldgroupHost;
    // Same order as kWorldgroupValues from its second entry on: keys[0], the mail key, goes to
    // worldgroup[1], since slot 0 is the host. These defaults must be in place before the stored
    // values are read over them.
    const std::string* keys[] = {&defaults.mailKey,  &defaults.mailCopyKey, &defaults.pop3Key,
                                 &defaults.imap4Key, &defaults.notMailKey,  &defaults.rejectKey,
                                 &defaults.deleteKey};
    for (int i = 0; i < 7; ++i)
        f.worldgroup[i + 1] = *keys[i];
    readText(key_, "QorSvrHost", f.serverHost);
    readDword(key_, "QorSvrPort", f.serverPort);
    std::string secret;
    readText(key_, "QorSvrSecret", secret);
    // An empty stored text counts as no secret, in line with resealClearSecret, which leaves it
    // alone.
    f.secretStored = !secret.empty();
    sodium_memzero(secret.data(), secret.size());
    DWORD flags = 0;
    readDword(key_, "QorSvrFlags", flags);
    // Flags 3 give mode 2, flags 1 give mode 1, and flags 2 alone give mode 0. kModeWord in
    // writeAll maps back, so a lone 2 is saved as 0.
    f.mode = (flags & 3) == 3 ? 2 : (flags & 1) ? 1 : 0;
    readDword(key_, "QorSvrWait", f.wait);
    readDword(key_, "QORCacheLifetime", f.cacheLifetime);
    for (int i = 0; i < 8; ++i)
        readText(key_, kWorldgroupValues[i], f.worldgroup[i]);
    readDword(key_, "QorLogLevels", f.logLevels);

    char name[258] = {};
    std::string label = GetDefaultDomainName(server_, name, sizeof name) ? name : "default domain";
    // The leading '<' is how writeAll recognises the default domain and turns the label back into
    // the empty domain name; without it the label would be taken for a real domain's name.
    f.domains.emplace_back("<" + label + ">", AutoCreateAllowed(server_, ""));
    if (DomainEnumeration* walk = StartDomainEnumeration(server_, FALSE)) {
        for (;;) {
            DWORD length = sizeof name;
            if (!FindNextDomain(walk, name, &length))
                break;
            f.domains.emplace_back(name, AutoCreateAllowed(server_, name));
        }
        CloseDomainEnumeration(walk);
    }
    *fields = std::move(f);
    return true;
}

bool StoreRadiusConfigEdit::save(const RadiusFields& edited, SecretEdit secretEdit,
                                 const std::string& secret, DWORD* error) {
    // A kept secret is read and sealed again in the change: on another
    // machine it is made only while the secret read is still there.
    LONG rc = mv::changeIn(
        key_, [&](mv::HiveTransaction&) -> LONG { return writeAll(edited, secretEdit, secret); });
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    return true;
}

// Every write of one OK, inside the transaction; the first failure's code.
LONG StoreRadiusConfigEdit::writeAll(const RadiusFields& edited, SecretEdit secretEdit,
                                     const std::string& secret) {
    static constexpr DWORD kModeWord[3] = {0, 1, 3};
    LONG rc = writeText(key_, "QorSvrHost", edited.serverHost);
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key_, "QorSvrPort", edited.serverPort);
    if (rc == ERROR_SUCCESS && secretEdit == SecretEdit::Replace)
        rc = writeSecret(key_, secret);
    if (rc == ERROR_SUCCESS && secretEdit == SecretEdit::Keep)
        rc = resealClearSecret(key_);
    if (rc == ERROR_SUCCESS && secretEdit == SecretEdit::Delete) {
        // A secret that was not there is as good as deleted; without the exception for
        // ERROR_FILE_NOT_FOUND the whole OK would fail.
        rc = RegDeleteValue(key_, "QorSvrSecret");
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    }
    // A mode outside 0 to 2 is written as flags 0 instead of indexing past kModeWord. The whole
    // word is replaced, so other bits in the stored flags are not kept.
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key_, "QorSvrFlags",
                        kModeWord[edited.mode >= 0 && edited.mode < 3 ? edited.mode : 0]);
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key_, "QorSvrWait", edited.wait);
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key_, "QORCacheLifetime", edited.cacheLifetime);
    for (int i = 0; i < 8 && rc == ERROR_SUCCESS; ++i)
        rc = writeText(key_, kWorldgroupValues[i], edited.worldgroup[i]);
    if (rc == ERROR_SUCCESS)
        rc = writeDword(key_, "QorLogLevels", edited.logLevels);
    for (const auto& [label, on] : edited.domains) {
        if (rc != ERROR_SUCCESS)
            break;
        std::string domain = !label.empty() && label[0] == '<' ? "" : label;
        std::string path;
        // A domain gone since the dialog opened has no key to write.
        if (!mailboxplugin::GetDomainPluginKeyPath(server_, domain.c_str(), kParametersKey, path))
            continue;
        HKEY key = nullptr;
        // Creates the domain's key when it has none, so after an OK each listed domain that still
        // exists holds an explicit 0 or 1.
        rc = RegCreateKeyEx(GetMainProductKey(server_), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = writeDword(key, "QorAutoCreate", on ? 1 : 0);
            RegCloseKey(key);
        }
    }
    return rc;
}

} // namespace cofferplug3
