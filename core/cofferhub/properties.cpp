// Mailbox properties, passwords, access keys and the older suspension tags.
//
// A property lives in the store plug-in when the plug-in claims it, else in
// the mailbox key (the auto-reply ones in its "AutoReply" subkey). Access keys
// are eight characters "0", "1" or "X" (inherited); a plug-in that keeps them
// marks the positions it holds with the digits "5" to "9" (the digit + 5), and
// the registry value then holds the administrator's overrides.
#include <cstring>

#include "cofferhub_internal.h"
#include "platform/registry_marks.h"

namespace cofferhub {
namespace {

constexpr const char* kAccessKeys = "MbxAccessKeys";
constexpr size_t kKeyCount = 8;

const char* const kAutoReplyNames[] = {"EnableAutoReply", "ReplyOnce",  "EchoMessage",
                                       "ReplyFrom",       "NoReplyTo",  "Message",
                                       "ReplyOnlyIfToMe", "ReplyPeriod"};
const char* const kAllOnes[] = {"QuotaLimit", "QuotaTrigger", "MessageLife", "MailboxLife"};

// Names are compared without regard to case, so "quotalimit" gets the same default as
// "QuotaLimit".
bool inList(const char* name, const char* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (equalsNoCase(name, list[i]))
            return true;
    return false;
}

bool isAutoReply(const char* name) {
    return inList(name, kAutoReplyNames, std::size(kAutoReplyNames));
}

// The table ends at the entry with a null Name. A null result means no rule is known for the
// property, and SetMailboxProperty then lets the write go on.
const PropertyRule* findRule(const char* name) {
    for (const PropertyRule* rule = kMailboxProperties; rule->Name != nullptr; ++rule)
        if (equalsNoCase(name, rule->Name))
            return rule;
    return nullptr;
}

bool validName(const char* name) {
    return name != nullptr && *name != '\0' && std::strchr(name, '\\') == nullptr;
}

// Buffer-and-length answer of a text.
BOOL answerText(std::string_view text, void* buffer, DWORD* size, DWORD* type) {
    // The length counts the closing zero, so an eight-character key text needs 9 bytes. Both
    // outcomes store this length in *size, which lets a caller that got ERROR_MORE_DATA retry with
    // the right room.
    DWORD needed = static_cast<DWORD>(text.size()) + 1;
    if (type != nullptr)
        *type = REG_SZ;
    if (*size < needed) {
        *size = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.data(), text.size());
    static_cast<char*>(buffer)[text.size()] = '\0';
    *size = needed;
    return TRUE;
}

// Eight access-key characters from a stored text, "X" where it is short.
std::string padKeys(const char* text, size_t length) {
    // Copying stops at the eighth character, at the given length or at a zero byte, whichever
    // comes first: "01" becomes "01XXXXXX" and a ninth character is dropped. The characters
    // themselves are not checked, so the plug-in's marks "5" to "9" pass through.
    std::string keys(kKeyCount, 'X');
    for (size_t i = 0; i < kKeyCount && i < length && text[i] != '\0'; ++i)
        keys[i] = text[i];
    return keys;
}

// The registry override value; "XXXXXXXX" when missing. FALSE with the error.
bool readOverride(MailboxHandle* mailbox, std::string& keys) {
    char stored[64] = "";
    // One byte less than the array is offered, so the last byte stays zero. A longer stored value
    // makes the query fail instead of being cut.
    DWORD size = sizeof stored - 1;
    LONG rc = RegQueryValueEx(mailbox->Key, kAccessKeys, nullptr, nullptr,
                              reinterpret_cast<BYTE*>(stored), &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        keys.assign(kKeyCount, 'X');
        return true;
    }
    // Only a missing value counts as "no overrides". Any other error is passed on so that
    // writeMerge does not build new overrides on text it could not read.
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    keys = padKeys(stored, size);
    return true;
}

LONG writeOverride(MailboxHandle* mailbox, const std::string& keys) {
    return RegSetValueEx(mailbox->Key, kAccessKeys, 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(keys.c_str()),
                         static_cast<DWORD>(keys.size() + 1));
}

// Takes the plug-in's mark off a digit: "6" becomes "1" and "5" becomes "0", while "0", "1" and
// "X" come back unchanged.
char lowered(char c) {
    return (c >= '5' && c <= '9') ? static_cast<char>(c - 5) : c;
}

// The plug-in's keys P (in the caller's buffer) merged with the overrides R.
void readMerge(MailboxHandle* mailbox, char* buffer, DWORD* size) {
    // The buffer is both input and output, so the plug-in's keys are copied before it is
    // overwritten. It must have room for 9 bytes, which GetMailboxProperty checks before it asks
    // the plug-in.
    std::string plugin = padKeys(buffer, *size);
    std::string overrides;
    // An unreadable override value is treated as no overrides here, so the plug-in's own keys
    // still reach the caller.
    if (!readOverride(mailbox, overrides))
        overrides.assign(kKeyCount, 'X');
    bool reset = false;
    for (size_t i = 0; i < kKeyCount; ++i) {
        // At each position an override wins over the plug-in's key, and "X" on one side lets the
        // other decide. Plug-in "6" with override "0" answers "0"; plug-in "6" with override "X"
        // answers "1"; plug-in "X" with override "1" answers "1".
        char p = lowered(plugin[i]);
        char r = overrides[i];
        char result;
        if (p == 'X')
            result = r;
        else if (r == 'X')
            result = p;
        else if (p == r) {
            result = p;
            // For plug-in "6" and override "1" both say "1", so the override becomes "X" and a
            // later change in the plug-in's store will show through.
            overrides[i] = 'X'; // the override no longer differs from the store
            reset = true;
        } else
            result = r;
        buffer[i] = result;
    }
    buffer[kKeyCount] = '\0';
    *size = kKeyCount + 1;
    // Reading the property can therefore write the registry and mark the mailbox changed. A failed
    // write leaves only the last error; the merged keys have already been answered.
    if (reset) {
        LONG rc = writeOverride(mailbox, overrides);
        if (rc == ERROR_SUCCESS)
            mailbox->Changed = TRUE;
        else
            SetLastError(static_cast<DWORD>(rc));
    }
}

// The new keys N split between the plug-in's keys (answered in merge.Plugin)
// and the registry overrides (merge.Overrides). Nothing is written here.
struct WriteMerge {
    std::string Plugin;
    std::string Overrides;
    bool Clear = false;   // the new value is empty: the overrides go
    bool Touched = false; // the overrides changed
};

// Computes both halves from the plug-in's current keys and the stored overrides, without writing
// either. SetMailboxProperty then gives merge.Plugin to the plug-in and, only if that succeeds,
// hands the rest to storeOverrides.
bool writeMerge(MailboxHandle* mailbox, const char* data, DWORD size, WriteMerge& merge) {
    char current[MAILBOX_ACCESS_KEYS_SIZE + 8] = "";
    DWORD currentSize = sizeof current - 1;
    DWORD currentType = 0;
    // The last error is cleared first so that an old code is not taken for the plug-in's own; a
    // failure that sets none is reported as ERROR_CANTREAD.
    SetLastError(ERROR_SUCCESS);
    if (!mailbox->Plugin->GetProperty(mailbox->Mailbox, kAccessKeys, current, &currentSize,
                                      &currentType)) {
        DWORD error = GetLastError();
        return fail(error != ERROR_SUCCESS ? error : ERROR_CANTREAD);
    }
    // The marks "5" to "9" are kept here, because they decide below which side owns each position.
    merge.Plugin = padKeys(current, currentSize);
    size_t newLength = strnlen(data, size);
    // With an empty value merge.Plugin still holds the current keys, so the plug-in gets back what
    // it had and only the overrides are removed.
    if (newLength == 0) {
        merge.Clear = true;
        return true;
    }
    // A short new value leaves its missing positions inherited.
    std::string wanted = padKeys(data, newLength);
    if (!readOverride(mailbox, merge.Overrides))
        return false;
    for (size_t i = 0; i < kKeyCount; ++i) {
        char p = merge.Plugin[i];
        // A marked position is one the plug-in keeps for writing; it is compared by its plain
        // digit and marked again at the end of the loop.
        bool held = p >= '5' && p <= '9';
        if (held)
            p = static_cast<char>(p - 5);
        char n = wanted[i];
        if (p != 'X' && !held) {
            // An unmarked "0" or "1" stays as it is in the plug-in, and a differing wish goes to
            // the override. With "1" in the plug-in, a wanted "0" stores override "0", while a
            // wanted "1" stores "X" because no override is needed.
            merge.Overrides[i] = (n == p) ? 'X' : n;
            merge.Touched = true;
        } else if (p != 'X') {
            // At a marked position the new key goes into the plug-in's half. For "6" and a wanted
            // "0", p becomes "0" and is marked again as "5"; a wanted "X" stays "X" and loses the
            // mark.
            if (n != p)
                p = n;
        } else if (n != merge.Overrides[i]) {
            // The plug-in has no key here, so the wish is kept entirely in the registry, "X"
            // included.
            merge.Overrides[i] = n;
            merge.Touched = true;
        }
        // A held position stays marked; "X" there hands it back to inheritance.
        if (held && p >= '0' && p <= '4')
            p = static_cast<char>(p + 5);
        merge.Plugin[i] = p;
    }
    return true;
}

// Stores the registry half of a write merge once the plug-in took its half.
bool storeOverrides(MailboxHandle* mailbox, const WriteMerge& merge) {
    LONG rc = ERROR_SUCCESS;
    if (merge.Clear) {
        // A value that is already gone is the wanted result, so clearing twice succeeds.
        rc = RegDeleteValue(mailbox->Key, kAccessKeys);
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    } else if (merge.Touched) {
        // When no position touched the overrides, the registry value is not rewritten.
        rc = writeOverride(mailbox, merge.Overrides);
    }
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    return true;
}

// Tests the handle and its plug-in without setting an error; each password call reports
// ERROR_INVALID_PARAMETER itself.
BOOL checkPasswordCall(MailboxHandle* mailbox) {
    return validMailbox(mailbox) && mailbox->Plugin != nullptr;
}

// Relies on the caller having set the last error to ERROR_SUCCESS before the plug-in call. A zero
// code after a failure then means the plug-in gave no reason, and ERROR_GEN_FAILURE stands in for
// it.
BOOL pluginResult(BOOL ok) {
    if (!ok && GetLastError() == ERROR_SUCCESS)
        SetLastError(ERROR_GEN_FAILURE);
    return ok;
}

// Missing means the key was read but has no such value, Unreadable that the value exists in the
// wrong form or could not be queried, and Failed that the mailbox key itself could not be opened.
enum class TagRead { Ok, Missing, Unreadable, Failed };

// One tag (a DWORD value) of an open mailbox key.
TagRead queryTag(HKEY key, const char* valueName, DWORD* value) {
    *value = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    DWORD type = 0;
    LONG rc =
        RegQueryValueEx(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return TagRead::Missing;
    // Type and size are both checked, so a four-byte binary value or a short DWORD does not pass
    // as a tag. The caller's value stays 0 in every case but Ok.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return TagRead::Unreadable;
    *value = data;
    return TagRead::Ok;
}

// The suspension tags of a mailbox key; a value that cannot be read counts
// as every tag set, as the mailbox listing counts it.
DWORD suspensionTags(HKEY key) {
    // A missing value leaves 0, meaning no suspension, whereas an unreadable one returns all bits
    // set and so suspends everything that is tested.
    DWORD tags = 0;
    return queryTag(key, "AccessKeys", &tags) == TagRead::Unreadable ? 0xFFFFFFFFu : tags;
}

// Opens a mailbox key by the opening rules for the tag and status calls.
bool openMailboxKey(ServerHandle* server, const char* domain, const char* name, Key& key) {
    // The name is checked before it is joined to a registry path below.
    if (!validOpenName(name))
        return fail(ERROR_INVALID_PARAMETER);
    // The reference is made before the null test and covers each early return that follows, so no
    // path has to release the domain by hand.
    DomainRef ref(OpenDomain(server, domain));
    if (ref.get() == nullptr)
        return false;
    std::string path;
    if (!mailUsersPath(ref.get(), path))
        return false;
    HKEY product = GetMainProductKey(GetDomainMailServerHandle(ref.get()));
    if (product == nullptr)
        return false;
    path += "\\";
    path += name;
    // The key is opened with full access because readTag and writeTag share this function. A
    // mailbox that does not exist fails here, since the key is opened and not created.
    LONG rc = RegOpenKeyEx(product, path.c_str(), 0, KEY_ALL_ACCESS, key.out());
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    return true;
}

TagRead readTag(ServerHandle* server, const char* domain, const char* name, const char* valueName,
                DWORD* value) {
    *value = 0;
    Key key;
    if (!openMailboxKey(server, domain, name, key))
        return TagRead::Failed;
    // Callers of readTag see an unreadable value as missing, with 0 in *value. suspensionTags
    // calls queryTag directly because it needs to tell the two apart.
    TagRead read = queryTag(key.get(), valueName, value);
    // Unreadable: reported without a code of its own.
    return read == TagRead::Unreadable ? TagRead::Missing : read;
}

BOOL writeTag(ServerHandle* server, const char* domain, const char* name, const char* valueName,
              DWORD value) {
    Key key;
    if (!openMailboxKey(server, domain, name, key))
        return FALSE;
    return RegSetValueEx(key.get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value) == ERROR_SUCCESS;
}

} // namespace
} // namespace cofferhub

using namespace cofferhub;

// Answers from the handle first, then from the plug-in if it claims the name, then from the
// registry, and last from built-in defaults. A value that is not stored anywhere is therefore a
// success, not an error.
extern "C" BOOL GetMailboxProperty(MailboxHandle* mailbox, const char* name, void* buffer,
                                   DWORD* size, DWORD* type) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validMailbox(mailbox) || !validName(name) || buffer == nullptr || size == nullptr ||
            *size == 0)
            return fail(ERROR_INVALID_PARAMETER);
        if (equalsNoCase(name, "MailboxName"))
            return answerText(mailbox->Name, buffer, size, type);
        if (equalsNoCase(name, "MailboxDomain"))
            return answerText(mailbox->Domain, buffer, size, type);
        if (equalsNoCase(name, "MailboxDomain2")) {
            // Differs from "MailboxDomain" only when the handle has an empty domain: that one
            // answers the empty text, this one the name of the server's default domain.
            if (mailbox->Domain[0] != '\0')
                return answerText(mailbox->Domain, buffer, size, type);
            char dflt[MV_PATH_SIZE] = "";
            if (!GetDefaultDomainName(mailbox->Server, dflt, sizeof dflt))
                return FALSE;
            return answerText(dflt, buffer, size, type);
        }
        bool accessKeys = equalsNoCase(name, kAccessKeys);
        // Access keys always need 9 bytes, and this is settled before the plug-in is asked because
        // readMerge writes that many without checking again.
        if (accessKeys && *size <= kKeyCount) {
            *size = kKeyCount + 1;
            return fail(ERROR_MORE_DATA);
        }

        if (mailbox->Plugin->PropertySupported(mailbox->Server, name)) {
            // A plug-in that claims a name may still fail with ERROR_NOT_SUPPORTED, and the
            // registry is then asked. Clearing the last error keeps an earlier ERROR_NOT_SUPPORTED
            // from sending other failures down that path.
            SetLastError(ERROR_SUCCESS);
            if (mailbox->Plugin->GetProperty(mailbox->Mailbox, name, buffer, size, type)) {
                if (accessKeys)
                    readMerge(mailbox, static_cast<char*>(buffer), size);
                return TRUE;
            }
            DWORD error = GetLastError();
            if (error != ERROR_NOT_SUPPORTED)
                return fail(error != ERROR_SUCCESS ? error : ERROR_CANTREAD);
        }

        HKEY key = isAutoReply(name) ? mailbox->AutoReplyKey : mailbox->Key;
        // The query replaces *size with the stored length, so the room is remembered here for the
        // padded keys and the defaults.
        DWORD capacity = *size;
        LONG rc = RegQueryValueEx(key, name, nullptr, type, static_cast<BYTE*>(buffer), size);
        if (rc == ERROR_SUCCESS) {
            if (accessKeys) {
                // A stored text may be shorter than eight characters; it is padded so callers can
                // index every position.
                std::string keys = padKeys(static_cast<char*>(buffer), *size);
                *size = capacity;
                return answerText(keys, buffer, size, type);
            }
            return TRUE;
        }
        if (rc != ERROR_FILE_NOT_FOUND)
            return fail(static_cast<DWORD>(rc));

        // Defaults of values that are not stored.
        if (inList(name, kAllOnes, std::size(kAllOnes))) {
            // The whole buffer is filled, so a caller that passes a DWORD reads 0xFFFFFFFF for a
            // limit that was not stored.
            std::memset(buffer, 0xFF, capacity);
            if (type != nullptr)
                *type = REG_DWORD;
            *size = capacity;
            return TRUE;
        }
        if (equalsNoCase(name, "MailboxDirectory")) {
            // The folder is worked out from the server, domain and mailbox name when none is
            // stored, so the answer follows the current settings.
            std::string folder;
            if (!mailboxDirectory(mailbox->Server, mailbox->Domain, mailbox->Name, folder))
                return FALSE;
            *size = capacity;
            return answerText(folder, buffer, size, type);
        }
        if (accessKeys) {
            *size = capacity;
            return answerText(std::string(kKeyCount, 'X'), buffer, size, type);
        }
        if (equalsNoCase(name, "UseDomainAccessKeys")) {
            if (capacity < sizeof(DWORD)) {
                *size = sizeof(DWORD);
                return fail(ERROR_MORE_DATA);
            }
            // Without a stored value the mailbox uses the domain's access keys.
            // SuspendTagsToAccessKeys writes 0 here when it gives the mailbox keys of its own.
            DWORD one = 1;
            std::memcpy(buffer, &one, sizeof one);
            *size = sizeof one;
            if (type != nullptr)
                *type = REG_DWORD;
            return TRUE;
        }
        // Any other missing value is answered as zeros over the whole buffer with type 0, which is
        // both an empty text and a zero number. Type 0 is how a caller can tell that nothing was
        // stored.
        std::memset(buffer, 0, capacity);
        *size = capacity;
        if (type != nullptr)
            *type = 0;
        return TRUE;
    });
}

extern "C" BOOL MvMailboxValueMayBeLost(MailboxHandle* mailbox, const char* name) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // Only runtime values that live in the registry are in question; a value the plug-in
        // claims is answered FALSE.
        if (!validMailbox(mailbox) || !validName(name) || !MvRegIsRuntimeValue(name))
            return FALSE;
        if (mailbox->Plugin->PropertySupported(mailbox->Server, name))
            return FALSE;
        // The last error is put back afterwards, so this question does not disturb the error of a
        // call made before it. If the key's age cannot be found out, the value counts as not lost.
        DWORD saved = GetLastError();
        BOOL older = FALSE;
        if (MvRegKeyOlderThanRuntime(mailbox->Key, &older) != ERROR_SUCCESS)
            older = FALSE;
        SetLastError(saved);
        return older;
    });
}

extern "C" BOOL SetMailboxProperty(MailboxHandle* mailbox, DWORD type, const char* name,
                                   const void* data, DWORD size) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validMailbox(mailbox) || !validName(name) || data == nullptr || size == 0)
            return fail(ERROR_INVALID_PARAMETER);
        // A property without a rule is treated as writable; only a rule with Writable 0 refuses
        // the write, before the plug-in or the registry is touched.
        const PropertyRule* rule = findRule(name);
        if (rule != nullptr && rule->Writable == 0)
            return fail(ERROR_CANTWRITE);

        if (mailbox->Plugin->PropertySupported(mailbox->Server, name)) {
            if (equalsNoCase(name, kAccessKeys)) {
                WriteMerge merge;
                // The merge comes first because it can fail without anything having been written.
                if (!writeMerge(mailbox, static_cast<const char*>(data), size, merge))
                    return FALSE;
                SetLastError(ERROR_SUCCESS);
                if (!mailbox->Plugin->SetProperty(mailbox->Mailbox, type, name,
                                                  merge.Plugin.c_str(),
                                                  static_cast<DWORD>(merge.Plugin.size() + 1)))
                    return pluginResult(FALSE);
                // Set as soon as the plug-in has stored its half, so the change is noted even if
                // the registry half then fails.
                mailbox->Changed = TRUE;
                return storeOverrides(mailbox, merge) ? TRUE : FALSE;
            }
            SetLastError(ERROR_SUCCESS);
            if (mailbox->Plugin->SetProperty(mailbox->Mailbox, type, name, data, size)) {
                mailbox->Changed = TRUE;
                return TRUE;
            }
            if (GetLastError() != ERROR_NOT_SUPPORTED)
                return fail(ERROR_NOT_SUPPORTED);
        }

        // The choice of key must match the one in GetMailboxProperty, or a written value would not
        // be found again.
        HKEY key = isAutoReply(name) ? mailbox->AutoReplyKey : mailbox->Key;
        LONG rc;
        // An empty text removes the value, so the next read answers the default. Looking at the
        // first byte is allowed because data is not null and size is at least 1.
        if (type == REG_SZ && static_cast<const char*>(data)[0] == '\0') {
            rc = RegDeleteValue(key, name);
            if (rc == ERROR_FILE_NOT_FOUND)
                rc = ERROR_SUCCESS;
        } else {
            rc = RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size);
        }
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        // A count or time the services keep is no change of configuration:
        // readers are not told, and the mail path writes no hive value.
        if (!MvRegIsRuntimeValue(name))
            mailbox->Changed = TRUE;
        return TRUE;
    });
}

extern "C" BOOL NewMailboxPropertiesAvailable(MailboxHandle* mailbox) {
    if (!validMailbox(mailbox))
        return fail(ERROR_INVALID_PARAMETER);
    // Any move, back as well: an older configuration written back carries
    // its older counter.
    DWORD stored = ReadRegistryDword(mailbox->Key, "ConfigVersion");
    return stored != mailbox->ConfigVersion ? TRUE : FALSE;
}

extern "C" BOOL GetMailboxPassword(MailboxHandle* mailbox, char* buffer, DWORD size) {
    if (!checkPasswordCall(mailbox) || buffer == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The plug-in calls for passwords follow one pattern: clear the last error, call, and let
    // pluginResult fill in a code if the plug-in left none.
    SetLastError(ERROR_SUCCESS);
    return pluginResult(mailbox->Plugin->GetPassword(mailbox->Mailbox, buffer, size));
}

extern "C" BOOL SetMailboxPassword(MailboxHandle* mailbox, const char* password) {
    if (!checkPasswordCall(mailbox) || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The limit counts characters without the closing zero, so a password of exactly
    // MAILBOX_PASSWORD_MAX characters is accepted.
    if (std::strlen(password) > MAILBOX_PASSWORD_MAX)
        return fail(ERROR_INVALID_PASSWORDNAME);
    SetLastError(ERROR_SUCCESS);
    return pluginResult(mailbox->Plugin->SetPassword(mailbox->Mailbox, password));
}

extern "C" BOOL ChangeMailboxPassword(MailboxHandle* mailbox, const char* oldPassword,
                                      const char* newPassword) {
    if (!checkPasswordCall(mailbox) || oldPassword == nullptr || newPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // Only the new password is measured; the old one goes to the plug-in as it is.
    if (std::strlen(newPassword) > MAILBOX_PASSWORD_MAX)
        return fail(ERROR_INVALID_PASSWORDNAME);
    SetLastError(ERROR_SUCCESS);
    return pluginResult(
        mailbox->Plugin->ChangePassword(mailbox->Mailbox, oldPassword, newPassword));
}

extern "C" BOOL ValidMailboxPassword(MailboxHandle* mailbox, const char* password) {
    if (!checkPasswordCall(mailbox) || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    return pluginResult(mailbox->Plugin->ValidPassword(mailbox->Mailbox, password));
}

extern "C" BOOL IsLogonTextValid(const char* text, DWORD length) {
    // A zero byte within the length would end the text early for code that treats it as a C
    // string, so "ab", zero, "c" with length 4 is refused. Length 0 with a non-null text is valid.
    if (text == nullptr || std::memchr(text, '\0', length) != nullptr)
        return fail(ERROR_INVALID_PASSWORD);
    return TRUE;
}

extern "C" BOOL IsMailboxStoreFailure(DWORD error) {
    switch (error) {
    case ERROR_TIMEOUT:
    case ERROR_BUSY:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NOT_READY:
    case ERROR_NOT_ENOUGH_MEMORY:
        return TRUE;
    default:
        // The mask compares the top twelve bits, so codes from 0xE1100000 to 0xE11FFFFF count:
        // 0xE1112345 does, 0xE1200000 does not.
        return (error & 0xFFF00000u) == 0xE1100000u ? TRUE : FALSE;
    }
}

// Resolves the eight keys to plain "0" or "1" for use by services: the mailbox's own key first,
// then the domain or server default, then the suspension tags, which can only take rights away.
extern "C" BOOL GetMailboxAccessKeys2(ServerHandle* server, MailboxHandle* mailbox, char* buffer,
                                      DWORD size) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (buffer == nullptr || size < MAILBOX_ACCESS_KEYS_SIZE)
            return fail(ERROR_INVALID_PARAMETER);
        // Every failure below leaves every key denied.
        std::memcpy(buffer, "00000000", MAILBOX_ACCESS_KEYS_SIZE);
        if (!validMailbox(mailbox))
            return fail(ERROR_INVALID_PARAMETER);
        if (server == nullptr)
            server = mailbox->Server;
        DomainRef domain(OpenDomain(server, mailbox->Domain));
        if (domain.get() == nullptr)
            return FALSE;
        char keys[64] = "";
        DWORD keysSize = sizeof keys;
        if (!GetMailboxProperty(mailbox, "MbxAccessKeys", keys, &keysSize, nullptr))
            return FALSE;
        char defaults[MAILBOX_ACCESS_KEYS_SIZE] = "";
        DWORD defaultsSize = sizeof defaults;
        if (!GetDomainProperty(domain.get(), "DefDomainMbxAccessKeys", defaults, &defaultsSize,
                               nullptr))
            return FALSE;
        // The server default is read only when the domain's text is wholly empty, not position by
        // position. A domain value of "1XXXXXXX" therefore denies its seven inherited positions
        // without asking the server.
        if (defaults[0] == '\0') {
            std::memset(defaults, 0, sizeof defaults);
            defaultsSize = sizeof defaults;
            if (!GetMailServerProperty(server, nullptr, "DefServerMbxAccessKeys", defaults,
                                       &defaultsSize, nullptr))
                return FALSE;
        }
        std::string resolvedKeys = padKeys(keys, sizeof keys);
        std::string fallback = padKeys(defaults, sizeof defaults);
        for (size_t i = 0; i < kKeyCount; ++i) {
            // Mailbox keys "X0XXXXXX" with the default "11000000" give "10000000": the first
            // position is inherited and the second is the mailbox's own refusal.
            char c = resolvedKeys[i] == 'X' ? fallback[i] : resolvedKeys[i];
            // What is still inherited after the domain and server is denied.
            buffer[i] = c == '1' ? '1' : '0';
        }
        // A mailbox suspended by its tags has lost what SuspendTagsToAccessKeys
        // would take from it, whatever its keys say: every service that asks
        // for these keys honours the suspension before any conversion.
        DWORD tags = suspensionTags(mailbox->Key);
        // Unreadable tags have all bits set, so they pass both tests and deny POP3, IMAP4 and
        // receiving.
        if (tags & (SuspendTagClient | SuspendTagAll)) {
            buffer[AccessKeyPop3] = '0';
            buffer[AccessKeyImap4] = '0';
        }
        if (tags & SuspendTagAll)
            buffer[AccessKeyReceive] = '0';
        buffer[kKeyCount] = '\0';
        return TRUE;
    });
}

// Despite the name, this reads the suspension tags, a DWORD in the "AccessKeys" value, and not the
// eight-character keys of "MbxAccessKeys". A missing tag gives FALSE with 0 in *tags.
extern "C" BOOL GetMailboxAccessKeys(ServerHandle* server, const char* domain, const char* name,
                                     DWORD* tags) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (tags == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        return readTag(server, domain, name, "AccessKeys", tags) == TagRead::Ok;
    });
}

extern "C" BOOL SetMailboxAccessKeys(ServerHandle* server, const char* domain, const char* name,
                                     DWORD tags) {
    // The whole DWORD is replaced, so a caller that wants to change one tag has to read the others
    // first and pass them along.
    return guard<BOOL>(FALSE, [&] { return writeTag(server, domain, name, "AccessKeys", tags); });
}

extern "C" BOOL GetOldMailboxStatus(ServerHandle* server, const char* domain, const char* name,
                                    const char* valueName, DWORD* value) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (value == nullptr || !validName(valueName))
            return fail(ERROR_INVALID_PARAMETER);
        // The value name comes from the caller, so this reads any DWORD value in the mailbox key,
        // by the same rules as the tags.
        return readTag(server, domain, name, valueName, value) == TagRead::Ok;
    });
}

extern "C" BOOL SetOldMailboxStatus(ServerHandle* server, const char* domain, const char* name,
                                    const char* valueName, DWORD value) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (!validName(valueName))
            return fail(ERROR_INVALID_PARAMETER);
        return writeTag(server, domain, name, valueName, value);
    });
}

// Turns the old suspension tags into access keys: read the tags, switch the mailbox to its own
// keys, deny what the tags denied, then delete the tags. A mailbox without tags is a success with
// nothing done, so the call can be repeated.
extern "C" BOOL SuspendTagsToAccessKeys(ServerHandle* server, const char* name,
                                        const char* domain) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        DWORD tags = 0;
        switch (readTag(server, domain, name, "AccessKeys", &tags)) {
        case TagRead::Failed:
            return FALSE;
        case TagRead::Missing:
        case TagRead::Unreadable:
            return TRUE;
        case TagRead::Ok:
            break;
        }
        if (tags == 0)
            return TRUE;
        MailboxHandle* mailbox = OpenMailbox(server, name, domain);
        if (mailbox == nullptr)
            return FALSE;
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        DWORD size = sizeof keys;
        // The current keys are the starting point, so positions the tags do not concern keep their
        // value, an inherited "X" included.
        BOOL ok = GetMailboxProperty(mailbox, "MbxAccessKeys", keys, &size, nullptr);
        if (ok) {
            keys[AccessKeyPop3] = '0';
            keys[AccessKeyImap4] = '0';
            if (tags & SuspendTagAll)
                keys[AccessKeyReceive] = '0';
            keys[kKeyCount] = '\0';
            DWORD zero = 0;
            // The replacement is written before the tags go, so a failure
            // never leaves the mailbox unsuspended.
            ok =
                SetMailboxProperty(mailbox, REG_DWORD, "UseDomainAccessKeys", &zero, sizeof zero) &&
                SetMailboxProperty(mailbox, REG_SZ, "MbxAccessKeys", keys, sizeof keys);
        }
        if (ok) {
            LONG rc = RegDeleteValue(mailbox->Key, "AccessKeys");
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
                SetLastError(static_cast<DWORD>(rc));
                ok = FALSE;
            }
        }
        // The error is saved before the mailbox is closed, because closing may change it, and is
        // put back only on failure.
        DWORD error = GetLastError();
        CloseMailbox(mailbox);
        if (!ok)
            SetLastError(error);
        return ok;
    });
}
