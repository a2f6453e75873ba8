// What a log-on admitted an account by, and whether that still holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cofferhub.h"
#include "helmhub.h"

namespace mvstanding {

// Any change (privilege, the remote administration key, the domain
// suspended, the password, the mailbox gone or made again under its name)
// ends the account's sessions at their next command.
struct AccountStanding {
    DWORD Created = 0; // MbxCreationDate: which mailbox of the name it is
    DWORD Privilege = 0;
    char RemoteAdmin = '0';
    bool Suspended = false;
    std::string PasswordMark; // keyed digest of the stored password; "" when unreadable
    bool operator==(const AccountStanding&) const = default;
};

// Where the callers read the account differently.
struct StandingRules {
    // The privilege of a mailbox without one; any other failure to read it
    // gives ~0, which no log-on admits.
    DWORD UnsetPrivilege = ~DWORD{0};
    // A server administrator (privilege 2 and above) stays when his domain
    // is suspended.
    bool ServerOutlastsSuspension = false;
};

// A keyed digest of a secret, under this process's own key, so it means
// nothing outside it.
std::string SecretMark(std::string_view secret);
// The mark of the mailbox's stored password; "" when it cannot be read.
std::string PasswordMark(MailboxHandle* mailbox);
// Whether the mailbox's store keeps its accounts in the hive.
bool StoredInHive(MailboxHandle* mailbox);

// The standing of mailbox name@domain as it is now (suspension: of
// suspendedDomain); false when the mailbox does not open.
bool ReadAccountStanding(ServerHandle* server, const std::string& name, const std::string& domain,
                         const std::string& suspendedDomain, const StandingRules& rules,
                         AccountStanding& standing, bool& inHive);

// When a session's standing was last confirmed: under Under, and Kept when
// its store keeps the accounts in the hive, so an equal token means unchanged.
struct StandingConfirmed {
    bool Kept = false;
    MvRegChangeToken Under{};
};

// Whether a session may go on: true at once while the hive's change token
// stands where it was confirmed (a kept standing); else unchanged(inHive)
// reads the account again and compares it with what the log-on recorded.
bool StandingHolds(ServerHandle* server, StandingConfirmed& confirmed,
                   const std::function<bool(bool& inHive)>& unchanged);

} // namespace mvstanding
