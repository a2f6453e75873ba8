// Loading and saving what the database store's configuration dialog edits.
#include "plugins/mailbox/cofferplug2/config_edit.h"

#include <set>
#include <strings.h>

#include <sodium.h>

#include "basekit.h"
#include "cofferhub.h"
#include "platform/boundary.h"
#include "platform/error_text.h"
#include "plugins/mailbox/cofferplug2/context.h"
#include "plugins/mailbox/cofferplug2/schema.h"
#include "plugins/mailbox/shared/domain_plugin_key.h"
#include "realmhub.h"

namespace cofferplug2 {

namespace {

// Moves settings between the server's hive and the plain structs the dialogs edit. Each load keeps
// a copy of what it read as a baseline; the matching save writes only what differs from it, in one
// transaction that also raises a version counter, and replaces the baseline once that has
// succeeded. A load must therefore come before its save. An empty text is stored by deleting its
// value. The remaining functions list candidate names, drop those already in use and turn error
// codes into text.
LONG setString(HKEY key, const char* name, const std::string& text) {
    if (text.empty()) {
        LONG rc = RegDeleteValue(key, name);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    // The size of a REG_SZ value includes the terminator.
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

LONG setDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

// -1 means not stored, so it deletes the value, and deleting one that is already absent is
// success. load reads an absent value back as -1; a 0 is stored as 0.
LONG setTimeout(HKEY key, const char* name, int value) {
    if (value == -1) {
        LONG rc = RegDeleteValue(key, name);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    return setDword(key, name, static_cast<DWORD>(value));
}

// Opens the key for reading only, so listing the domains creates none. A domain without a path or
// key counts as off.
bool autoCreateOf(ServerHandle* server, const std::string& domain) {
    std::string path;
    HKEY key = nullptr;
    if (!mailboxplugin::GetDomainPluginKeyPath(server, domain.c_str(), kConfigKey, path) ||
        RegOpenKeyEx(GetMainProductKey(server), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool on = ReadDword(key, "AutoCreate", 0) != 0;
    RegCloseKey(key);
    return on;
}

} // namespace

// key_ stays null when load was not called or failed; the schema dialogs open keys of their own.
DatabaseConfigEdit::~DatabaseConfigEdit() {
    if (key_ != nullptr)
        RegCloseKey(key_);
}

bool DatabaseConfigEdit::load(ConfigFields* fields, DWORD* error) {
    HKEY product = GetMainProductKey(server_);
    // Creates the key when it is missing, so a first configuration starts from the defaults below.
    LONG rc = product == nullptr ? ERROR_INVALID_HANDLE
                                 : RegCreateKeyEx(product, kConfigKey, 0, nullptr, 0,
                                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    // f is loaded_ itself: filling it sets the baseline, and the caller gets a copy.
    ConfigFields& f = loaded_;
    configVersion_ = ReadDword(key_, "ConfigVersion", 0);
    f.dataSourceName = ReadString(key_, "DataSourceName");
    f.dataSourceUser = ReadString(key_, "DataSourceUser");
    bool found = false;
    // Read only to learn whether a password is stored, then wiped.
    std::string sealed = ReadString(key_, "DataSourcePass");
    f.passwordStored = !sealed.empty();
    sodium_memzero(sealed.data(), sealed.size());
    // An absent value reads as 0xFFFFFFFF, which becomes -1 as a signed number, the mark for not
    // stored.
    f.loginTimeout = static_cast<int32_t>(ReadDword(key_, "LoginTimeout", 0xFFFFFFFF, &found));
    f.queryTimeout = static_cast<int32_t>(ReadDword(key_, "QueryTimeout", 0xFFFFFFFF, &found));
    f.databaseType = ReadDword(key_, "DatabaseType", SchemaGeneric);
    // A number above the last schema is shown as Generic. The baseline then holds Generic too, so
    // saving without touching the field leaves the stored number as it was.
    if (f.databaseType > SchemaEcoBuilder)
        f.databaseType = SchemaGeneric;
    f.caseSensitivePass = ReadDword(key_, "CaseSensitivePass", 1);

    char name[258] = {};
    std::string label = GetDefaultDomainName(server_, name, sizeof name) ? name : "default domain";
    f.domains.clear();
    // The angle brackets mark the default domain; writeAll turns a label that begins with one back
    // into the empty domain name.
    f.domains.emplace_back("<" + label + ">", autoCreateOf(server_, ""));
    if (DomainEnumeration* walk = StartDomainEnumeration(server_, FALSE)) {
        for (;;) {
            // The length is passed by address, so it is set to the full buffer size again before
            // each call.
            DWORD length = sizeof name;
            if (!FindNextDomain(walk, name, &length))
                break;
            f.domains.emplace_back(name, autoCreateOf(server_, name));
        }
        CloseDomainEnumeration(walk);
    }
    *fields = f;
    return true;
}

bool DatabaseConfigEdit::save(const ConfigFields& edited, PasswordEdit passwordEdit,
                              const std::string& password, bool* changed, DWORD* error) {
    // The counter is read in the change that raises it: another console's
    // save meanwhile is never stepped over (and on another machine the
    // change is made only while the value read holds, else it runs again).
    LONG rc = mv::changeIn(key_, [&](mv::HiveTransaction&) -> LONG {
        *changed = false;
        // writeAll adds 1 to this value, so it has to be fresh each time the change runs.
        configVersion_ = ReadDword(key_, "ConfigVersion", 0);
        return static_cast<LONG>(writeAll(edited, passwordEdit, password, changed));
    });
    if (rc != ERROR_SUCCESS) {
        *changed = false;
        *error = static_cast<DWORD>(rc);
        return false;
    }
    // Follows the number just stored: after 7 was read and 8 written, this becomes 8.
    if (*changed)
        ++configVersion_;
    // The saved values are the new baseline, so a second save writes only what was edited since.
    loaded_ = edited;
    loaded_.passwordStored = passwordEdit == PasswordEdit::Keep
                                 ? loaded_.passwordStored
                                 : passwordEdit == PasswordEdit::Replace;
    return true;
}

// Every write of one OK, inside the transaction; the first failure's code.
DWORD DatabaseConfigEdit::writeAll(const ConfigFields& edited, PasswordEdit passwordEdit,
                                   const std::string& password, bool* changed) {
    const ConfigFields& old = loaded_;
    LONG rc = ERROR_SUCCESS;
    // Writes only a field that differs, and nothing more after the first failure. The flag is set
    // even if the write fails; save clears it again in that case.
    auto step = [&](bool differs, auto write) {
        if (rc == ERROR_SUCCESS && differs) {
            rc = write();
            *changed = true;
        }
    };
    step(edited.dataSourceName != old.dataSourceName,
         [&] { return setString(key_, "DataSourceName", edited.dataSourceName); });
    step(edited.dataSourceUser != old.dataSourceUser,
         [&] { return setString(key_, "DataSourceUser", edited.dataSourceUser); });
    // The old password is not kept for comparison, so a deletion or replacement counts as a change
    // even if the text is the same.
    step(passwordEdit != PasswordEdit::Keep, [&]() -> LONG {
        if (passwordEdit == PasswordEdit::Delete || password.empty())
            return setString(key_, "DataSourcePass", "");
        // Room for the sealed text, which is longer than the password: 10 characters get 94 bytes.
        std::string sealed(3 * password.size() + 64, '\0');
        // A password that cannot be sealed is refused, never stored otherwise.
        if (!ScramblePasswordFor(key_, password.c_str(), sealed.data(),
                                 static_cast<DWORD>(sealed.size()))) {
            DWORD code = GetLastError();
            // A refusal that left no error code still has to end as a failure, or the transaction
            // would commit without the password.
            return code != ERROR_SUCCESS ? static_cast<LONG>(code) : ERROR_INVALID_PARAMETER;
        }
        // c_str() ends the text at the first zero, which leaves out the unused rest of the buffer.
        LONG written = setString(key_, "DataSourcePass", sealed.c_str());
        sodium_memzero(sealed.data(), sealed.size());
        return written;
    });
    step(edited.loginTimeout != old.loginTimeout,
         [&] { return setTimeout(key_, "LoginTimeout", edited.loginTimeout); });
    step(edited.queryTimeout != old.queryTimeout,
         [&] { return setTimeout(key_, "QueryTimeout", edited.queryTimeout); });
    step(edited.databaseType != old.databaseType,
         [&] { return setDword(key_, "DatabaseType", edited.databaseType); });
    step(edited.caseSensitivePass != old.caseSensitivePass,
         [&] { return setDword(key_, "CaseSensitivePass", edited.caseSensitivePass); });
    // Part of the same transaction, so the new number and the new settings appear together. With
    // no common setting changed the number stays, even though the flags below are still written.
    if (rc == ERROR_SUCCESS && *changed)
        rc = setDword(key_, "ConfigVersion", configVersion_ + 1);
    // The flags of every domain, changed or not; they count as no change.
    for (const auto& [label, on] : edited.domains) {
        if (rc != ERROR_SUCCESS)
            break;
        // "<main.test>" becomes the empty name, while "example.org" is used as it is.
        std::string domain = !label.empty() && label[0] == '<' ? "" : label;
        std::string path;
        // A domain gone since the dialog opened has no key to write.
        if (!mailboxplugin::GetDomainPluginKeyPath(server_, domain.c_str(), kConfigKey, path))
            continue;
        HKEY key = nullptr;
        rc = RegCreateKeyEx(GetMainProductKey(server_), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = setDword(key, "AutoCreate", on ? 1 : 0);
            RegCloseKey(key);
        }
    }
    return static_cast<DWORD>(rc);
}

namespace {

// A schema's subkey, made when missing, with its ConfigVersion.
LONG openSchemaKey(ServerHandle* server, const char* schema, HKEY* key) {
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return ERROR_INVALID_HANDLE;
    // The schema's settings sit one level below the common ones and have a ConfigVersion of their
    // own.
    std::string path = std::string(kConfigKey) + "\\" + schema;
    return RegCreateKeyEx(product, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key,
                          nullptr);
}

// Runs writes in one transaction on key; ConfigVersion + 1 inside it when they changed something.
template <typename Writes>
bool inTransaction(HKEY key, Writes writes, bool* changed, DWORD* error) {
    // On another machine the counter read is made there only while it holds.
    LONG rc = mv::changeIn(key, [&](mv::HiveTransaction&) -> LONG {
        *changed = false;
        // writes sets the flag itself and returns the first failing code, which ends the
        // transaction as a failure.
        LONG step = writes(changed);
        // The counter is read inside the transaction, just before it is raised; a missing one
        // counts as 0 and becomes 1.
        if (step == ERROR_SUCCESS && *changed)
            step = setDword(key, "ConfigVersion", ReadDword(key, "ConfigVersion", 0) + 1);
        return step;
    });
    if (rc != ERROR_SUCCESS) {
        *changed = false;
        *error = static_cast<DWORD>(rc);
        return false;
    }
    return true;
}

// Ordering for a set of names: "Bob" and "bob" are neither less than the other, so the set treats
// them as one.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

} // namespace

bool DatabaseConfigEdit::loadGeneric(GenericFields* fields, DWORD* error) {
    mv::RegKey key;
    LONG rc = openSchemaKey(server_, "Generic", key.out());
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    // texts and kGenericValues share their index, so both must keep the same order.
    for (int i = 0; i < 6; ++i)
        generic_.texts[i] = ReadString(key.get(), kGenericValues[i]);
    generic_.caseInsensitiveSearch = ReadDword(key.get(), "CaseInsensitiveSearch", 0) != 0;
    *fields = generic_;
    return true;
}

// Compares with generic_, so loadGeneric has to run first; otherwise a stored text that is now
// empty would look unchanged and stay.
bool DatabaseConfigEdit::saveGeneric(const GenericFields& fields, bool* changed, DWORD* error) {
    mv::RegKey key;
    LONG rc = openSchemaKey(server_, "Generic", key.out());
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    bool saved = inTransaction(
        key.get(),
        [&](bool* any) -> LONG {
            for (int i = 0; i < 6; ++i) {
                // Unchanged texts are skipped. If none differs and the search flag is the same,
                // nothing is written and the counter stays.
                if (fields.texts[i] == generic_.texts[i])
                    continue;
                *any = true;
                if (LONG step = setString(key.get(), kGenericValues[i], fields.texts[i]);
                    step != ERROR_SUCCESS)
                    return step;
            }
            if (fields.caseInsensitiveSearch != generic_.caseInsensitiveSearch) {
                *any = true;
                return setDword(key.get(), "CaseInsensitiveSearch",
                                fields.caseInsensitiveSearch ? 1 : 0);
            }
            return ERROR_SUCCESS;
        },
        changed, error);
    // The baseline moves only after success, so a failed save can be tried again with the same
    // differences.
    if (saved)
        generic_ = fields;
    return saved;
}

bool DatabaseConfigEdit::loadEmerald(EmeraldFields* fields, DWORD* error) {
    mv::RegKey key;
    LONG rc = openSchemaKey(server_, "Emerald", key.out());
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    bool found = false;
    // The found flag separates a stored 0 from no ESID at all; both give esid 0, but only the
    // second sets nullEsid.
    emerald_.esid = ReadDword(key.get(), "ESID", 0, &found);
    emerald_.nullEsid = !found;
    *fields = emerald_;
    return true;
}

bool DatabaseConfigEdit::saveEmerald(const EmeraldFields& fields, bool* changed, DWORD* error) {
    mv::RegKey key;
    LONG rc = openSchemaKey(server_, "Emerald", key.out());
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return false;
    }
    bool saved = inTransaction(
        key.get(),
        [&](bool* any) -> LONG {
            if (fields.esid == emerald_.esid && fields.nullEsid == emerald_.nullEsid)
                return ERROR_SUCCESS;
            *any = true;
            // nullEsid wins over the number: the value is deleted whatever esid holds, and one
            // that is already absent is no failure.
            if (fields.nullEsid) {
                LONG step = RegDeleteValue(key.get(), "ESID");
                return step == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : step;
            }
            return setDword(key.get(), "ESID", fields.esid);
        },
        changed, error);
    if (saved)
        emerald_ = fields;
    return saved;
}

bool DatabaseConfigEdit::candidates(const std::string& domain, std::vector<std::string>* names,
                                    DWORD* error) {
    std::shared_ptr<Context> context = GetPluginContext(server_);
    // Without a context the listing is not attempted, and the error code is taken right after the
    // failing call, before another call can replace it.
    if (!context || !context->ListMailboxNames(domain, *names)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

// Keeps the order of names: with BOB already a mailbox, Ann, bob, Cy gives Ann, Cy. If the
// enumeration cannot start, the set stays empty and the full list comes back.
std::vector<std::string> DatabaseConfigEdit::withoutMailbox(const std::string& domain,
                                                            const std::vector<std::string>& names) {
    std::set<std::string, NoCase> have;
    if (MailboxEnumeration* walk = StartMailboxEnumeration(server_, domain.c_str())) {
        char name[MV_PATH_SIZE] = {};
        for (;;) {
            // Set again on each round, because the call receives its address.
            DWORD length = sizeof name;
            LONG plugin = 0;
            if (!FindNextMailbox(walk, name, &length, &plugin))
                break;
            have.insert(name);
        }
        CloseMailboxEnumeration(walk);
    }
    std::vector<std::string> kept;
    for (const std::string& name : names)
        if (have.count(name) == 0)
            kept.push_back(name);
    return kept;
}

// Both bits of 0x20100000 must be set for the manager's wording. 0x20100005 gives the heading
// alone; 0x21100005 also has bit 0x01000000, so the manager's text follows on a second line. Other
// codes go to MvErrorText, and 0 or a code without a text gives an empty string.
std::string DatabaseConfigEdit::describe(DWORD code) {
    // The store's database codes carry the manager's bits and its text.
    if ((code & 0x20100000) == 0x20100000) {
        std::string text = "Mailbox manager error";
        std::vector<char> buffer(1024);
        DWORD size = static_cast<DWORD>(buffer.size());
        // Tries 1024 bytes first and repeats once with the reported size if that was too small.
        // The buffer starts zeroed, so if nothing is written it reads as empty and no second line
        // is added.
        if (!GetMailboxManagerErrorString(buffer.data(), &size) &&
            GetLastError() == ERROR_MORE_DATA && size > buffer.size()) {
            buffer.resize(size);
            GetMailboxManagerErrorString(buffer.data(), &size);
        }
        if ((code & 0x01000000) != 0 && buffer[0] != '\0')
            text += std::string("\n") + buffer.data();
        return text;
    }
    const char* text = code != 0 ? MvErrorText(code) : nullptr;
    return text != nullptr ? text : "";
}

} // namespace cofferplug2
