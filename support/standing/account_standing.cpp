/*
 * Gathers the facts a log-on depended on and decides whether a running session may go on.
 * ReadAccountStanding fills an AccountStanding from one opened mailbox and reports through inHive
 * whether its store is the hive. StandingHolds compares the hive's change token with the confirmed
 * one and calls the caller's unchanged only when that comparison cannot settle the matter.
 * Passwords enter a standing only as digests under a key drawn once per process.
 */
#include "support/standing/account_standing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/random.h>

#include "basekit.h"
#include "realmhub.h"

namespace mvstanding {

namespace {

constexpr DWORD kPrivilegeServer = 2;

// The static is initialised once, even with several threads calling, so marks made at different
// times stay comparable.
const std::array<BYTE, 16>& markKey() {
    static const std::array<BYTE, 16> key = [] {
        std::array<BYTE, 16> k{};
        if (getrandom(k.data(), k.size(), 0) != static_cast<ssize_t>(k.size()))
            k.fill(0);
        return k;
    }();
    return key;
}

} // namespace

std::string SecretMark(std::string_view secret) {
    const auto& key = markKey();
    BYTE digest[16];
    HmacMd5(secret.data(), static_cast<DWORD>(secret.size()), key.data(),
            static_cast<DWORD>(key.size()), digest);
    // The length is given because a digest may contain zero bytes, which would cut a C string
    // short.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string PasswordMark(MailboxHandle* mailbox) {
    char password[256] = "";
    if (!GetMailboxPassword(mailbox, password, sizeof password))
        return "";
    password[sizeof password - 1] = '\0';
    std::string mark = SecretMark(password);
    // Unlike a plain memset, this clearing is not optimised away although the buffer is not read
    // again.
    explicit_bzero(password, sizeof password);
    return mark;
}

bool StoredInHive(MailboxHandle* mailbox) {
    MailboxPluginInfo info{};
    info.Size = sizeof info;
    return GetMailboxPluginInfo(mailbox, &info) && info.PluginNumber == 0;
}

bool ReadAccountStanding(ServerHandle* server, const std::string& name, const std::string& domain,
                         const std::string& suspendedDomain, const StandingRules& rules,
                         AccountStanding& standing, bool& inHive) {
    MailboxHandle* mailbox = OpenMailbox(server, name.c_str(), domain.c_str());
    if (mailbox == nullptr)
        return false;
    inHive = StoredInHive(mailbox);
    DWORD created = 0;
    DWORD size = sizeof created;
    standing.Created =
        GetMailboxProperty(mailbox, "MbxCreationDate", &created, &size, nullptr) ? created : 0;
    DWORD privilege = 0;
    size = sizeof privilege;
    if (GetMailboxProperty(mailbox, "Privilege", &privilege, &size, nullptr))
        standing.Privilege = privilege;
    else
        standing.Privilege =
            GetLastError() == ERROR_FILE_NOT_FOUND ? rules.UnsetPrivilege : ~DWORD{0};
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys);
    standing.RemoteAdmin = keys[AccessKeyRemoteAdmin];
    // With ServerOutlastsSuspension set, privilege 2 or 5 gives min 2, and 2 < 2 is false, so the
    // domain is not asked about; privilege 1 goes on to IsDomainSuspended.
    standing.Suspended = (!rules.ServerOutlastsSuspension ||
                          std::min(privilege, kPrivilegeServer) < kPrivilegeServer) &&
                         IsDomainSuspended(server, suspendedDomain.c_str(), TRUE) != FALSE;
    standing.PasswordMark = PasswordMark(mailbox);
    CloseMailbox(mailbox);
    return true;
}

bool StandingHolds(ServerHandle* server, StandingConfirmed& confirmed,
                   const std::function<bool(bool& inHive)>& unchanged) {
    MvRegChangeToken now{};
    bool steady = GetLocalChangeToken(server, &now);
    if (steady && confirmed.Kept && MvRegSameChangeToken(&confirmed.Under, &now))
        return true;
    // Read after the token: a change meanwhile shows in the next command's token.
    bool inHive = false;
    if (!unchanged(inHive))
        return false;
    // Without a token or with a store outside the hive, Kept stays false and the next command
    // reads the account again. An unrelated hive change costs one such reading, after which the
    // new token serves.
    confirmed.Kept = steady && inHive;
    confirmed.Under = now;
    return true;
}

} // namespace mvstanding
