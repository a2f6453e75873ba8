// The operating-system accounts module: users, groups, members, full names and passwords.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/helmhub/helmhub_internal.h"
#include "helmhub.h"
#include "platform/accounts.h"
#include "platform/boundary.h"

// A snapshot of names and the position of the next one.
struct LanUserIterator {
    // Filled once, by the first call of an enumeration, so accounts added or removed afterwards do
    // not disturb a walk under way.
    std::vector<std::string> names;
    // Index of the name to hand out next. With 3 names it reaches 3 as the last one is returned;
    // the iterator is still live then, and the call after that frees it.
    size_t pos = 0;
};
// Same shape as LanUserIterator, which is what lets the step and refuseIteration templates serve
// both.
struct LanMemberIterator {
    std::string group;
    std::vector<std::string> names;
    size_t pos = 0;
};

namespace {

namespace acc = mv::accounts;
using mv::fail;

constexpr size_t kMaxNameBytes = 127; // longer names and passwords are refused
constexpr const char* kConfigKey = "NtMailboxConfig";
constexpr const char* kServiceValue = "PamService";
constexpr const char* kDefaultService = "mervane";

// Counts InitMsccLanModule calls not yet matched by TermMsccLanModule. Nothing in the account
// functions below depends on it.
std::atomic<DWORD> g_initCount{0};

// strnlen stops after 128 bytes, so an overlong text is not read to its end: 127 bytes pass, 128
// are refused. NULL counts as not too long, so callers check for NULL themselves.
bool tooLong(const char* text) {
    return text && strnlen(text, kMaxNameBytes + 1) > kMaxNameBytes;
}

// Copies a name into the caller's buffer, cutting it silently when it does not fit. With size 5,
// "admin" becomes "admi" plus the terminator. A NULL buffer or a size of 0 writes nothing.
void putName(char* buffer, DWORD size, const std::string& name) {
    if (!buffer || size == 0)
        return;
    // The size == 0 test above must come first: size - 1 would wrap to a huge value and the copy
    // would overrun the buffer.
    const size_t n = std::min<size_t>(name.size(), size - 1);
    memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

// Run before an enumeration does anything else, so the caller finds an empty string rather than an
// old name when the call returns NULL.
void emptyName(char* buffer, DWORD size) {
    if (buffer && size > 0)
        buffer[0] = '\0';
}

// Steps an iteration: the next name, or NULL with the iterator freed.
template <typename It> It* step(std::unique_ptr<It> it, char* name, DWORD size) {
    // At the end the iterator is not released, so the unique_ptr parameter deletes it on return.
    // The caller must not pass or close it again after a NULL.
    if (it->pos >= it->names.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    // The position moves on even if putName had to cut the name, so a caller cannot fetch the same
    // name again with a larger buffer.
    putName(name, size, it->names[it->pos++]);
    return it.release();
}

// Body of the user and group enumerations. A NULL iterator starts one by taking a snapshot of all
// names; a later call skips that and only steps.
LanUserIterator* userEnum(LanUserIterator* iterator, char* name, DWORD size, bool groups) {
    emptyName(name, size);
    // Owned from here on: each way out, an exception included, deletes the iterator, except the
    // release in step that gives it back to the caller.
    std::unique_ptr<LanUserIterator> it(iterator);
    if (!it) {
        it = std::make_unique<LanUserIterator>();
        DWORD rc;
        if (groups) {
            rc = acc::ListGroups(it->names);
        } else {
            // ListUsers yields whole account records; just the names are kept for the walk.
            std::vector<acc::UserAccount> users;
            rc = acc::ListUsers(users);
            for (const auto& user : users)
                it->names.push_back(user.name);
        }
        // Checked after both branches, so a failed listing frees the new iterator and reports its
        // own code instead of passing for an empty list.
        if (rc != ERROR_SUCCESS)
            return mv::failNull<LanUserIterator>(rc);
    }
    return step(std::move(it), name, size);
}

// The PAM service of the installation: a plain file name under /etc/pam.d.
DWORD pamService(ServerHandle* server, std::string& service) {
    // The default stands if there is no product key, no NtMailboxConfig key, no PamService value,
    // or one that is not REG_SZ or does not fit. None of these is reported as an error.
    service = kDefaultService;
    HKEY product = GetMainProductKey(server);
    if (!product)
        return ERROR_SUCCESS;
    mv::RegKey key;
    if (RegOpenKeyEx(product, kConfigKey, 0, KEY_READ, key.out()) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    char text[MV_PATH_SIZE] = {};
    // One byte less than the zeroed buffer, so the text is terminated even when the stored value
    // has no NUL of its own.
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    if (RegQueryValueEx(key.get(), kServiceValue, nullptr, &type, reinterpret_cast<BYTE*>(text),
                        &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return ERROR_SUCCESS;
    service = text;
    // A configured but unacceptable name is logged and fails the call; it does not fall back to
    // the default. service then holds the refused text, so callers must stop on the error.
    if (!acc::ValidServiceName(service)) {
        acc::LogRefusedService(service);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// NSS and PAM answer for this machine only: a handle on another machine
// must never list, check or change this machine's accounts, so every call
// with one is refused as the other things outside that machine's hive are.
bool otherMachine(ServerHandle* server) {
    // A NULL or invalid handle gives false here, so the calls guarded by this test treat it as
    // this machine.
    return helmhub::validHandle(server) && !IsLocalMachine(server);
}

// A refusal in the middle of an enumeration must still free the iterator, because callers take
// NULL to mean that it is gone. The error is set after the delete, so the delete cannot disturb
// it.
template <typename It> It* refuseIteration(It* iterator, char* name, DWORD size) {
    emptyName(name, size);
    delete iterator;
    return mv::failNull<It>(ERROR_BAD_NETPATH);
}

// The account a name stands for, as NSS and PAM must see it.
DWORD accountName(const char* user, std::string& name) {
    // The name is taken from the record found, not from the caller's text, so the PAM calls and
    // SetFullName get the spelling the account database holds. name stays unchanged on failure.
    acc::UserAccount account;
    const DWORD rc = acc::LookupUser(user, account);
    if (rc == ERROR_SUCCESS)
        name = account.name;
    return rc;
}

} // namespace

extern "C" {

BOOL InitMsccLanModule(void) {
    g_initCount.fetch_add(1);
    return TRUE;
}

// Returns the count left after this call: 2 becomes 1 and 1 is returned. At 0 the loop ends
// without a write, so surplus calls cannot wrap the counter.
DWORD TermMsccLanModule(void) {
    DWORD count = g_initCount.load();
    // A failed exchange reloads count with the current value, so the test against 0 is made afresh
    // on each turn.
    while (count > 0 && !g_initCount.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

// Pass NULL to start and then the returned pointer each time, until NULL comes back.
// ERROR_NO_MORE_ITEMS marks the normal end; another code means a failure.
LanUserIterator* LocalUserEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                               DWORD size) {
    if (otherMachine(server))
        return refuseIteration(iterator, name, size);
    return mv::guard<LanUserIterator*>(nullptr,
                                       [&] { return userEnum(iterator, name, size, false); });
}

LanUserIterator* LocalGroupEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                                DWORD size) {
    if (otherMachine(server))
        return refuseIteration(iterator, name, size);
    return mv::guard<LanUserIterator*>(nullptr,
                                       [&] { return userEnum(iterator, name, size, true); });
}

// Domain users are the same list as the local users, machine check included.
LanUserIterator* DomainUserEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                                DWORD size) {
    return LocalUserEnum(iterator, server, name, size);
}

// There are no domain groups to list, so the first call already reports the end. An iterator
// passed in is freed to keep the rule that NULL means freed.
LanUserIterator* DomainGroupEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                                 DWORD size) {
    if (otherMachine(server))
        return refuseIteration(iterator, name, size);
    emptyName(name, size);
    delete iterator;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
}

// group matters only on the first call; later calls walk the stored snapshot and ignore the
// argument, as the BOOL is ignored throughout.
LanMemberIterator* LocalGroupMemberEnum(LanMemberIterator* iterator, ServerHandle* server,
                                        const char* group, BOOL, char* name, DWORD size) {
    if (otherMachine(server))
        return refuseIteration(iterator, name, size);
    return mv::guard<LanMemberIterator*>(nullptr, [&]() -> LanMemberIterator* {
        emptyName(name, size);
        std::unique_ptr<LanMemberIterator> it(iterator);
        if (!it) {
            if (!group || !*group)
                return mv::failNull<LanMemberIterator>(ERROR_INVALID_PARAMETER);
            if (tooLong(group))
                return mv::failNull<LanMemberIterator>(ERROR_INSUFFICIENT_BUFFER);
            it = std::make_unique<LanMemberIterator>();
            it->group = group;
            if (DWORD rc = acc::ListGroupMembers(group, it->names))
                return mv::failNull<LanMemberIterator>(rc);
        }
        return step(std::move(it), name, size);
    });
}

// Reports the end at once, as DomainGroupEnum does, without looking at the group name.
LanMemberIterator* DomainGroupMemberEnum(LanMemberIterator* iterator, ServerHandle* server,
                                         const char*, char* name, DWORD size) {
    if (otherMachine(server))
        return refuseIteration(iterator, name, size);
    emptyName(name, size);
    delete iterator;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
}

// Needed only when a caller stops early, since an enumeration that returned NULL has freed its
// iterator already. NULL is accepted and does nothing.
void CloseLocalUserEnum(LanUserIterator* iterator) {
    delete iterator;
}
void CloseLocalGroupEnum(LanUserIterator* iterator) {
    delete iterator;
}
void CloseDomainUserEnum(LanUserIterator* iterator) {
    delete iterator;
}
void CloseDomainGroupEnum(LanUserIterator* iterator) {
    delete iterator;
}
void CloseLocalGroupMemberEnum(LanMemberIterator* iterator) {
    delete iterator;
}
void CloseDomainGroupMemberEnum(LanMemberIterator* iterator) {
    delete iterator;
}

BOOL IsMemberOfLocalGroup(ServerHandle* server, const char* user, const char* group) {
    if (otherMachine(server))
        return fail(ERROR_BAD_NETPATH);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!user || !group)
            return fail(ERROR_INVALID_PARAMETER);
        // Refused rather than cut, since a shortened name could match a different user or group.
        if (tooLong(user) || tooLong(group))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        const DWORD rc = acc::CheckGroupMember(user, group);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

// No user belongs to a domain group here, so this never returns TRUE. The lookup serves to tell an
// existing user (NERR_UserNotInGroup) from an unknown one (NERR_UserNotFound).
BOOL IsMemberOfDomainGroup(ServerHandle* server, const char* user, const char*) {
    if (otherMachine(server))
        return fail(ERROR_BAD_NETPATH);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!user)
            return fail(ERROR_INVALID_PARAMETER);
        if (tooLong(user))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        acc::UserAccount account;
        const DWORD rc = acc::LookupUser(user, account);
        if (rc == ERROR_SUCCESS)
            return fail(NERR_UserNotInGroup);
        return fail(rc == ERROR_NONE_MAPPED || rc == ERROR_NO_SUCH_USER ? NERR_UserNotFound : rc);
    });
}

BOOL GetUserFullName(ServerHandle* server, const char* user, char* buffer, DWORD* size) {
    if (otherMachine(server))
        return fail(ERROR_BAD_NETPATH);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!user || !buffer || !size)
            return fail(ERROR_INVALID_PARAMETER);
        if (tooLong(user))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        acc::UserAccount account;
        const DWORD rc = acc::LookupUser(user, account);
        if (rc != ERROR_SUCCESS)
            return fail(rc == ERROR_NONE_MAPPED || rc == ERROR_NO_SUCH_USER ? NERR_UserNotFound
                                                                            : rc);
        // Counts the terminator: a full name of 7 bytes needs 8, and an account without one still
        // needs 1.
        const DWORD needed = static_cast<DWORD>(account.fullName.size() + 1);
        // The buffer stays untouched and *size tells what to allocate for the second try. buffer
        // must be non-NULL even when only the size is wanted.
        if (*size < needed) {
            *size = needed;
            return fail(ERROR_MORE_DATA);
        }
        memcpy(buffer, account.fullName.c_str(), needed);
        *size = needed;
        return TRUE;
    });
}

BOOL SetUserFullName(ServerHandle* server, const char* user, const char* fullName) {
    if (otherMachine(server))
        return fail(ERROR_BAD_NETPATH);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!user || !fullName)
            return fail(ERROR_INVALID_PARAMETER);
        if (tooLong(user) || tooLong(fullName))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::string name;
        // The account is resolved first so that SetFullName gets its stored name; both
        // unknown-user codes come out as NERR_UserNotFound.
        if (DWORD rc = accountName(user, name))
            return fail(rc == ERROR_NONE_MAPPED || rc == ERROR_NO_SUCH_USER ? NERR_UserNotFound
                                                                            : rc);
        const DWORD rc = acc::SetFullName(name, fullName);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

BOOL LogonAccountUser(ServerHandle* server, const char* user, const char* password) {
    if (otherMachine(server))
        return fail(ERROR_BAD_NETPATH);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!user || !password)
            return fail(ERROR_INVALID_PARAMETER);
        if (tooLong(user) || tooLong(password))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::string service;
        // Read on each log-on, so a changed PamService value takes effect without a restart. A
        // refused service name fails the call before the account is looked up.
        if (DWORD rc = pamService(server, service))
            return fail(rc);
        std::string name;
        if (DWORD rc = accountName(user, name))
            return fail(rc);
        const DWORD rc = acc::Logon(service, name, password);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

// When the old password is wrong, the error left by LogonAccountUser is what the caller sees; it
// is not replaced here.
BOOL ChangeUserPassword(ServerHandle* server, const char* user, const char* oldPassword,
                        const char* newPassword) {
    if (otherMachine(server))
        return fail(ERROR_BAD_NETPATH);
    return mv::guard<BOOL>(FALSE, [&] {
        if (!user || !oldPassword || !newPassword)
            return fail(ERROR_INVALID_PARAMETER);
        if (tooLong(user) || tooLong(oldPassword) || tooLong(newPassword))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        if (strcmp(oldPassword, newPassword) == 0)
            return TRUE;
        // PAM run as root changes a password without asking the old one: check it first.
        if (!LogonAccountUser(server, user, oldPassword))
            return FALSE;
        // LogonAccountUser keeps its service and account name to itself, so both are worked out
        // again for the change.
        std::string service;
        if (DWORD rc = pamService(server, service))
            return fail(rc);
        std::string name;
        if (DWORD rc = accountName(user, name))
            return fail(rc);
        const DWORD rc = acc::ChangePassword(service, name, oldPassword, newPassword);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

// Sets a password without knowing the old one. Unlike its neighbours it returns the error code
// itself, 0 for success; only the other-machine refusal also sets the last error.
DWORD SetUserPassword(ServerHandle* server, const char* user, const char* newPassword) {
    if (otherMachine(server)) {
        SetLastError(ERROR_BAD_NETPATH);
        return ERROR_BAD_NETPATH;
    }
    // The fallback is an error code, not FALSE: in a function that returns its status, 0 would
    // read as success.
    return mv::guard<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!user || !newPassword)
            return ERROR_INVALID_PARAMETER;
        if (tooLong(user) || tooLong(newPassword))
            return ERROR_INSUFFICIENT_BUFFER;
        std::string service;
        if (DWORD rc = pamService(server, service))
            return rc;
        std::string name;
        if (DWORD rc = accountName(user, name))
            return rc == ERROR_NONE_MAPPED || rc == ERROR_NO_SUCH_USER ? NERR_UserNotFound : rc;
        // The empty string stands where ChangeUserPassword passes the old password.
        return acc::ChangePassword(service, name, std::string(), newPassword);
    });
}

// Answers with an empty name and TRUE. The handle must be valid here, whereas the account calls
// above also take NULL.
BOOL GetTheDomainControllerName(ServerHandle* server, char* buffer, DWORD size) {
    if (!helmhub::validHandle(server) || !buffer || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    buffer[0] = '\0';
    return TRUE;
}

// Depends on nothing but the handle: TRUE for each valid one, with no lookup made.
BOOL IsDomainController(ServerHandle* server) {
    if (!helmhub::validHandle(server))
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

} // extern "C"
