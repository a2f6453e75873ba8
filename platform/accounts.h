/*
 * accounts.h - the operating system's user accounts, groups and logons, as
 * the suite sees them: NSS for names, ids, groups and full names, PAM for
 * logons and password changes, usermod for full-name changes.
 *
 * Who includes it: Helmhub's accounts module (C++ only). Nothing here reads
 * /etc/shadow: passwords are checked and changed only through PAM.
 *
 * A user account is a passwd entry whose uid lies in UID_MIN..UID_MAX of
 * /etc/login.defs (1000..60000 when absent); root, daemons and other system
 * entries are not user accounts. Names are Linux's: case matters.
 *
 * Errors: functions answer a Win32 code, ERROR_SUCCESS (0) when they
 * succeeded; an NSS failure is its errno through Win32FromErrno.
 *
 * Threads: every function may be called from any thread. Enumerations read
 * the whole database under one process-wide lock and hand back a snapshot.
 * PAM runs one transaction at a time per process (modules need not be
 * thread-safe). Passwords reach PAM only through its conversation, and a
 * refused conversation wipes the answers it had made.
 */
#ifndef MERVANE_PLATFORM_ACCOUNTS_H
#define MERVANE_PLATFORM_ACCOUNTS_H

#ifndef __cplusplus
#error "platform/accounts.h is for C++ sources only"
#endif

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/win32.h"

namespace mv::accounts {

struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string fullName; // the first GECOS field
};

struct GroupAccount {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members; // the group file's member list
};

// The user account that a name stands for: the exact name, else its
// lower-case form. ERROR_NO_SUCH_USER (1317) for a group or a passwd entry
// outside the user range, ERROR_NONE_MAPPED (1332) when nothing has the name.
DWORD LookupUser(const std::string& name, UserAccount& out);
// The group of that exact name; NERR_GroupNotFound (2220) when none.
DWORD LookupGroup(const std::string& name, GroupAccount& out);

// Snapshots, in database order: every user account; every group.
DWORD ListUsers(std::vector<UserAccount>& out);
DWORD ListGroups(std::vector<std::string>& out);
// The user accounts of a group: its member list, then the users whose
// primary group it is, each once.
DWORD ListGroupMembers(const std::string& group, std::vector<std::string>& out);
// Whether a user account belongs to a group (primary or supplementary, as
// getgrouplist sees it): ERROR_SUCCESS, NERR_UserNotInGroup (2237),
// NERR_GroupNotFound (2220), or NERR_UserNotFound (2221) when the user is
// no user account.
DWORD CheckGroupMember(const std::string& user, const std::string& group);

// PAM: authenticates account (its own name) with password for service and
// checks its account management; PAM_DISALLOW_NULL_AUTHTOK, no fail delay.
// ERROR_LOGON_FAILURE (1326) for a wrong or empty password, 1793 expired,
// 1330 password must change, 1327 not allowed, 1311 no logon source, 1359 other.
DWORD Logon(const std::string& service, const std::string& account, const std::string& password);
// PAM password change: prompts with "new" in them (any case) get the new
// password, others the old one; with no old password (empty) such a prompt
// ends the change with ERROR_ACCESS_DENIED. A wrong old password is
// ERROR_LOGON_FAILURE, a new one the modules refuse ERROR_PASSWORD_RESTRICTION.
DWORD ChangePassword(const std::string& service, const std::string& account,
                     const std::string& oldPassword, const std::string& newPassword);
// Replaces the first GECOS field through /usr/sbin/usermod -c (no shell);
// MERVANE_ACCOUNTS_PREFIX, when set, is passed as --prefix (tests).
// ERROR_INVALID_PARAMETER for ",", ":" or control characters,
// NERR_UserNotFound when usermod knows no such user, else ERROR_ACCESS_DENIED.
DWORD SetFullName(const std::string& account, const std::string& fullName);

// A PAM service name: a plain file name under /etc/pam.d (not empty, no "/",
// no leading ".", no blanks or control characters).
bool ValidServiceName(const std::string& service);
// Tells the system log (facility mail) that a configured service name was refused.
void LogRefusedService(const std::string& service);

} // namespace mv::accounts

#endif
