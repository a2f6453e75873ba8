// List properties: computed rows, stored values with their defaults, the stored password.
#include <cstring>
#include <strings.h>
#include <vector>

#include "rosterhub_internal.h"

namespace rosterhub {
namespace {

// Compared with strcasecmp on both the read and the write path, so "PASSWORD" gets the same
// special handling as "Password".
constexpr const char* kPasswordName = "Password";

// The buffer-and-length protocol for a text answer.
BOOL answerText(std::string_view text, void* buffer, DWORD* length, DWORD* type,
                bool keepLength = false) {
    // The type is filled in before the room check, so a caller told ERROR_MORE_DATA already knows
    // that the answer is text.
    if (type != nullptr)
        *type = REG_SZ;
    // The count includes the closing NUL: "staff" needs 6. With *length at 5 the call fails, sets
    // *length to 6 and leaves the buffer untouched, so the caller can retry with that size.
    DWORD needed = static_cast<DWORD>(text.size()) + 1;
    if (*length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.data(), text.size());
    static_cast<char*>(buffer)[text.size()] = '\0';
    // With keepLength a successful answer leaves *length as the caller passed it, the buffer's
    // room and not the size of the text. Only the failing branch above changes it then.
    if (!keepLength)
        *length = needed;
    return TRUE;
}

// The list's folder in the spool: MailSpoolDir, "/lists/", "~<domain>/" for
// a named domain, and the list name, both in lower case. *spoolLength is the
// length of MailSpoolDir as stored.
bool listDirectory(const MailingListHandle* list, std::string& path, size_t* spoolLength) {
    std::vector<char> spool(4096, '\0');
    DWORD size = static_cast<DWORD>(spool.size());
    if (!GetMailServerProperty(list->Server, nullptr, "MailSpoolDir", spool.data(), &size, nullptr))
        return false;
    // strnlen stops at the first NUL but never runs past the buffer, so a stored value without a
    // NUL cannot lead the copy outside it.
    path.assign(spool.data(), strnlen(spool.data(), spool.size()));
    *spoolLength = path.size();
    // Trailing slashes are dropped so that "/var/spool/" and "/var/spool" lead to the same folder.
    // *spoolLength is taken before this and still counts them, which matters for the room asked
    // for ListDir.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) {
        // An empty spool would put lists at the file-system root.
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    path += "/lists/";
    if (list->Domain[0] != '\0')
        path += "~" + lowerCase(list->Domain) + "/";
    path += lowerCase(list->Name);
    return true;
}

const PropertyRule* findRule(const char* name) {
    // The table has no count; the row with a null Name ends it and must stay last.
    for (const PropertyRule* rule = kListProperties; rule->Name != nullptr; ++rule)
        if (strcasecmp(rule->Name, name) == 0)
            return rule;
    return nullptr;
}

// Answers a computed property; nullopt-like: *handled false for stored names.
BOOL computed(MailingListHandle* list, const char* name, void* buffer, DWORD* length, DWORD* type,
              bool* handled) {
    *handled = true;
    // These two are not stored anywhere: they tell whether the list's plug-in supplied the entry
    // point for adding or removing a member.
    if (strcasecmp(name, "UserJoinAllowed") == 0 || strcasecmp(name, "UserLeaveAllowed") == 0) {
        bool join = strcasecmp(name, "UserJoinAllowed") == 0;
        bool allowed =
            join ? list->Plugin->AddMember != nullptr : list->Plugin->RemoveMember != nullptr;
        // The whole buffer is cleared before its first byte is set, so a one-byte buffer and a
        // DWORD-sized one on a little-endian machine both read 0 or 1. The caller has already
        // refused a *length of 0, so that first byte exists. *length itself is not changed.
        std::memset(buffer, 0, *length);
        static_cast<BYTE*>(buffer)[0] = allowed ? 1 : 0;
        if (type != nullptr)
            *type = REG_DWORD;
        return TRUE;
    }
    if (strcasecmp(name, "ListName") == 0)
        return answerText(list->Name, buffer, length, type);
    if (strcasecmp(name, "ListDomain") == 0)
        return answerText(list->Domain, buffer, length, type);
    // Differs from ListDomain only for a list with no named domain: there ListDomain answers an
    // empty text and this one the server's default domain name.
    if (strcasecmp(name, "ListDomain2") == 0) {
        if (list->Domain[0] != '\0')
            return answerText(list->Domain, buffer, length, type);
        char fallback[MV_DOMAIN_NAME_SIZE] = "";
        if (!GetDefaultDomainName(list->Server, fallback, sizeof fallback))
            return FALSE;
        return answerText(fallback, buffer, length, type);
    }
    bool request = strcasecmp(name, "RequestDir") == 0;
    if (request || strcasecmp(name, "ListDir") == 0) {
        std::string path;
        size_t spoolLength = 0;
        if (!listDirectory(list, path, &spoolLength))
            return FALSE;
        // The folder asks for room by its parts: the spool path with its NUL,
        // the domain, the list name and 10 for the separators, whatever the
        // exact length; RequestDir then needs 8 more than the folder's answer.
        DWORD room = static_cast<DWORD>(spoolLength + 1 + std::strlen(list->Domain) +
                                        std::strlen(list->Name) + 10);
        // Worked example: spool "/var/spool" (10), no domain, list "staff" (5) gives room 10 + 1 +
        // 0 + 5 + 10 = 26, while "/var/spool/lists/staff" with its NUL takes 23. A buffer of 24 is
        // therefore refused although the text would fit.
        if (*length < room) {
            if (type != nullptr)
                *type = REG_SZ;
            *length = room;
            return fail(ERROR_MORE_DATA);
        }
        if (request)
            path += "-request";
        // In the same example RequestDir takes 31 bytes, so a buffer of 26 passes the check above
        // and is refused here with *length set to 31. On success RequestDir leaves *length alone,
        // while ListDir sets it to the exact size.
        return answerText(path, buffer, length, type, request);
    }
    *handled = false;
    return FALSE;
}

// Reads the stored password and answers it in clear.
BOOL readPassword(MailingListHandle* list, const char* name, void* buffer, DWORD* length,
                  DWORD* type) {
    DWORD storedType = 0;
    DWORD size = 0;
    // The first query fetches only the size, the second the bytes. A missing value ends here with
    // ERROR_FILE_NOT_FOUND, which GetMailingListProperty turns into the default answer.
    LONG rc = RegQueryValueEx(list->Key, name, nullptr, &storedType, nullptr, &size);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // The extra byte stays NUL, so the stored text is terminated even if the value was written
    // without its NUL.
    std::vector<char> stored(size + 1, '\0');
    rc = RegQueryValueEx(list->Key, name, nullptr, &storedType,
                         reinterpret_cast<BYTE*>(stored.data()), &size);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    // An empty stored value is answered as an empty password without being handed to
    // UnscramblePassword.
    if (stored[0] == '\0')
        return answerText("", buffer, length, type);
    std::vector<char> clear(stored.size() + 1, '\0');
    BOOL ok = UnscramblePassword(stored.data(), clear.data(), static_cast<DWORD>(clear.size()));
    if (ok)
        ok = answerText(clear.data(), buffer, length, type);
    // The error is saved across the wiping of the clear text, because the caller reads it to tell
    // a missing value from a real failure.
    DWORD error = GetLastError();
    std::memset(clear.data(), 0, clear.size());
    SetLastError(error);
    return ok;
}

// A missing stored value: zeros, or the value's default, with type 0.
BOOL answerDefault(const char* name, void* buffer, DWORD* length, DWORD* type) {
    // *length must still be the buffer's full size here, since that many bytes are cleared. Names
    // without a default of their own end with this: zeros, type 0, *length unchanged and TRUE.
    std::memset(buffer, 0, *length);
    if (type != nullptr)
        *type = 0;
    // The one default that is a number. A buffer shorter than a DWORD gets only the bytes that
    // fit, and the call still succeeds.
    if (std::strcmp(name, "WhoCanSend") == 0) {
        const DWORD one = 1;
        std::memcpy(buffer, &one, *length < sizeof one ? *length : sizeof one);
        return TRUE;
    }
    const char* text = nullptr;
    if (std::strcmp(name, "HelpMessageSubject") == 0)
        text = "Help information";
    else if (std::strcmp(name, "WelcomeMessageSubject") == 0)
        text = "Welcome";
    else if (std::strcmp(name, "GoodbyeMessageSubject") == 0)
        text = "Goodbye";
    if (text == nullptr)
        return TRUE;
    DWORD needed = static_cast<DWORD>(std::strlen(text)) + 1;
    if (*length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text, needed);
    *length = needed;
    return TRUE;
}

} // namespace
} // namespace rosterhub

using namespace rosterhub;

extern "C" BOOL GetMailingListProperty(MailingListHandle* list, const char* name, void* buffer,
                                       DWORD* length, DWORD* type) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        // The order matters: the pointers are tested before name[0] and *length are read. A zero
        // *length is refused rather than taken as a question for the size, so a caller asking for
        // the size must offer at least one byte.
        if (list == nullptr || name == nullptr || buffer == nullptr || length == nullptr ||
            name[0] == '\0' || std::strchr(name, '\\') != nullptr || *length == 0 ||
            !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        bool handled = false;
        // Computed names are tried first, so a value stored in the list's key under such a name is
        // never read.
        BOOL result = computed(list, name, buffer, length, type, &handled);
        if (handled)
            return result;

        // The password is answered in clear whatever room its stored form needs.
        if (strcasecmp(name, kPasswordName) == 0) {
            if (readPassword(list, name, buffer, length, type))
                return TRUE;
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                return FALSE;
            return answerDefault(name, buffer, length, type);
        }

        // The query works on a copy of the length. If the value is missing, answerDefault still
        // needs the buffer's real size; otherwise the copy goes back to the caller even on
        // failure, which is how ERROR_MORE_DATA comes with the size to retry with.
        DWORD size = *length;
        LONG rc =
            RegQueryValueEx(list->Key, name, nullptr, type, static_cast<BYTE*>(buffer), &size);
        if (rc == ERROR_FILE_NOT_FOUND)
            return answerDefault(name, buffer, length, type);
        *length = size;
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        return TRUE;
    });
}

extern "C" BOOL SetMailingListProperty(MailingListHandle* list, DWORD type, const char* name,
                                       const void* data, DWORD size) {
    return guard<BOOL>(FALSE, [&]() -> BOOL {
        if (list == nullptr || name == nullptr || data == nullptr || name[0] == '\0' ||
            std::strchr(name, '\\') != nullptr || size == 0 || !validList(list))
            return fail(ERROR_INVALID_PARAMETER);
        // A name that is not in the table passes and is stored as given; only a row marked not
        // writable is refused.
        const PropertyRule* rule = findRule(name);
        if (rule != nullptr && rule->Writable == 0)
            return fail(ERROR_CANTWRITE);
        const char* text = static_cast<const char*>(data);
        bool password = strcasecmp(name, kPasswordName) == 0;
        // The length counts up to the first NUL or to size, so the data need not be terminated. A
        // password of exactly MAILING_LIST_PASSWORD_MAX characters is accepted.
        if (password && strnlen(text, size) > MAILING_LIST_PASSWORD_MAX)
            return fail(ERROR_INVALID_PASSWORDNAME);
        // Kept as a lambda returning a registry code so that the same write can run on its own or
        // inside the BouncesTo transaction below.
        auto write = [&]() -> LONG {
            // Storing an empty text means deleting the value, so the next read gives the default:
            // HelpMessageSubject set to "" reads "Help information" again. Deleting what is not
            // there counts as success. Reading text[0] is allowed because size is at least 1.
            if ((type == REG_SZ || password) && text[0] == '\0') {
                LONG step = RegDeleteValue(list->Key, name);
                return step == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : step;
            }
            if (!password)
                return RegSetValueEx(list->Key, name, 0, type, static_cast<const BYTE*>(data),
                                     size);
            std::string clear(text, strnlen(text, size));
            char scrambled[BK_SCRAMBLED_PASSWORD_SIZE(MAILING_LIST_PASSWORD_MAX)] = "";
            // Cleared first so that an error left by an earlier call is not reported as the
            // reason. If scrambling fails without setting one, ERROR_INVALID_PASSWORDNAME is
            // returned.
            SetLastError(ERROR_SUCCESS);
            BOOL ok = ScramblePasswordFor(list->Key, clear.c_str(), scrambled, sizeof scrambled);
            std::memset(clear.data(), 0, clear.size());
            if (!ok)
                return static_cast<LONG>(
                    GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PASSWORDNAME);
            // The scrambled password is stored as REG_SZ whatever type the caller passed, because
            // readPassword treats it as text.
            LONG step =
                RegSetValueEx(list->Key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(scrambled),
                              static_cast<DWORD>(std::strlen(scrambled) + 1));
            std::memset(scrambled, 0, sizeof scrambled);
            return step;
        };
        // Set from inside the transaction, so that the message below is given for this refusal and
        // not for an ERROR_INVALID_PARAMETER that came from elsewhere.
        bool refused = false;
        LONG rc = ERROR_SUCCESS;
        if (strcasecmp(name, "BouncesTo") == 0 && type == REG_SZ) {
            // The check of what it names and the write are one change: a
            // list made meanwhile under that name (on another machine's
            // hive) stops it. Bounces sent to a list would be distributed
            // and bounce again.
            rc = mv::changeIn(list->Key, [&](mv::HiveTransaction& transaction) -> LONG {
                refused = namesServerList(
                    list->Server, std::string(text, strnlen(text, size)).c_str(), nullptr, nullptr);
                return refused ? transaction.refuse(ERROR_INVALID_PARAMETER) : write();
            });
        } else {
            rc = write(); // one write: a runtime value never waits on configuration writers
        }
        if (refused && rc == ERROR_INVALID_PARAMETER)
            SetMailingListManagerErrorString("BouncesTo cannot name a mail list of this server");
        if (rc != ERROR_SUCCESS)
            return fail(static_cast<DWORD>(rc));
        if ((type == REG_SZ || password) && text[0] == '\0') {
            list->Changed = TRUE;
            return TRUE;
        }
        // A number the delivery agent keeps (the digest's) is no change of
        // configuration: distribution writes no hive value.
        if (!MvRegIsRuntimeValue(name))
            list->Changed = TRUE;
        return TRUE;
    });
}

extern "C" BOOL NewMailingListPropertiesAvailable(MailingListHandle* list) {
    if (!validList(list))
        return fail(ERROR_INVALID_PARAMETER);
    DWORD current = ReadRegistryDword(list->Key, "ConfigVersion");
    // FALSE is also the answer for "nothing new", so the last error is cleared: a caller tells
    // that case from a bad handle by ERROR_SUCCESS against ERROR_INVALID_PARAMETER.
    SetLastError(ERROR_SUCCESS);
    // Compares for difference, not for greater: a handle holding 5 reports a change for 6 and for
    // 4.
    return current != list->ConfigVersion ? TRUE : FALSE; // back as well: a restore
}

extern "C" BOOL GetMailingListPluginInfo(MailingListHandle* list, MembershipPluginInfo* info) {
    // The handle is checked before the lambda follows list->Plugin. The Size field of info is left
    // to fillPluginInfo, which refuses any but the exact one.
    if (!validList(list) || info == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return fillPluginInfo(*list->Plugin, list->Server, info); });
}
